// The program's presenter: made by the graphics driver's registration through the factory set
// here, over the game window and the settings of the run.

#include "emulator/presenter_wiring.h"

#include <memory>
#include <mutex>
#include "common/logging/log.h"
#include "core/address_space.h"
#include "core/devtools/devtools_layer.h"
#include "core/emulator_settings.h"
#include "common/elf_info.h"
#include "core/hang_watch.h"
#include "core/memory.h"
#include "imgui/game_menu_mouse_layer.h"
#include "imgui/imgui_core.h"
#include "imgui/kbm_help.h"
#include "imgui/pc_settings/render_size.h"
#include "common/path_util.h"
#include "common/host/paths.h"
#include "shader_translator/frontend/translate/shader_fixes.h"
#include "emulator/translator_switches.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "render/vulkan/vk_present_window.h"
#include "render/vulkan/vk_presenter.h"
#include "sdl_window/window.h"

// The graphics driver is linked only into the program.
namespace Libraries::GnmDriver {
[[gnu::weak]] void SetPresenterFactory(PresenterFactory factory);
}

namespace Core {

namespace {
/// The fonts StartOverlayFonts started, until the presenter takes them; a build no presenter
/// takes is joined when the process exits (or ends with it).
struct EarlyFonts {
    std::mutex mutex;
    std::unique_ptr<ImGui::Fonts::AtlasBuild> build;
};
EarlyFonts& TheEarlyFonts() {
    static EarlyFonts fonts;
    return fonts;
}
std::unique_ptr<ImGui::Fonts::AtlasBuild> TakeEarlyFonts() {
    std::scoped_lock lock{TheEarlyFonts().mutex};
    return std::move(TheEarlyFonts().build);
}
} // namespace

void StartOverlayFonts() {
    auto started = ImGui::Core::StartFonts();
    std::scoped_lock lock{TheEarlyFonts().mutex};
    TheEarlyFonts().build.swap(started);
}

void InstallPresenterFactory(Frontend::WindowSDL& window) {
    if (&Libraries::GnmDriver::SetPresenterFactory == nullptr) {
        return;
    }
    // The developer overlay is the first overlay layer, under every later one.
    ImGui::Layer::AddLayer(&Core::Devtools::GetLayer());
    ImGui::Layer::AddLayer(&ImGui::KbmHelp::GetKbmHelpLayer());
    ImGui::Layer::AddLayer(&ImGui::GameMenuMouse::GetGameMenuMouseLayer());
    SDL_Window* handle = window.Handle();
    Libraries::GnmDriver::SetPresenterFactory(
        [handle, refusal = window.VulkanRefusal()](AmdGpu::Liverpool& liverpool,
                                                    AmdGpu::GuestMemory& guest_memory)
            -> std::unique_ptr<Libraries::VideoOut::FramePresenter> {
            // The check's instance is kept until the presenter has its own, so that the
            // drivers stay loaded between the two.
            Render::Vk::CheckInstance check;
            if (const std::string why = Render::Vk::PresentationUnavailable(handle, &check);
                !why.empty()) {
                // The one line that says so: the window's making keeps SDL's reason for it.
                LOG_ERROR(Render_Vulkan,
                          "The game's frames cannot be shown: {}{}. The game runs without a "
                          "picture.",
                          why, refusal.empty() ? "" : " (" + refusal + ")");
                return nullptr;
            }
            // The game is loaded: what the PC settings and the upscalers can write into its
            // render size is known before its first frame.
            ImGui::PcSettings::RenderSize::SearchAndInstall();
            const auto settings = EmulatorSettingsImpl::GetInstance();
            Render::Vk::PresenterConfig config;
            config.gpu_id = settings->GetGpuId();
            config.validation = settings->GetVkValidationEnabled();
            config.validation_settings = {settings->GetVkValidationCoreEnabled(),
                                          settings->GetVkValidationSyncEnabled(),
                                          settings->GetVkValidationGpuEnabled()};
            config.crash_diagnostic = settings->GetVkCrashDiagnosticEnabled();
            config.host_markers = settings->GetVkHostMarkers();
            config.fsr_enabled = settings->GetFsrEnabled();
            config.rcas_enabled = settings->GetRcasEnabled();
            config.rcas_attenuation = settings->GetRcasAttenuation();
            config.swapchain.present_mode = [] {
                return EmulatorSettingsImpl::GetInstance()->GetPresentMode();
            };
            config.swapchain.hdr_allowed = settings->GetHdrAllowed();
            config.before_device_creation = &Core::ReleaseDriverVaHole;
            config.on_frame = [] {
                Core::HangWatch::OnFrame();
                ImGui::GameMenuMouse::SyncPause();
            };
            if (settings->GetNullGpu()) {
                config.null_gpu_notice = &Core::Devtools::DrawNullGpuNotice;
            }
            config.overlay_fonts = TakeEarlyFonts();
            config.show_splash = settings->GetShowSplash();
            if (config.show_splash) {
                config.splash_png = Common::ElfInfo::Instance().splash_image;
            }
            // The rasterizer over the memory manager (its observer) and the guest memory the
            // command processor reads, with the caches' settings.
            Render::Vk::RasterizerConfig raster;
            raster.host_markers = settings->GetVkHostMarkers();
            raster.guest_markers = settings->GetVkGuestMarkers();
            raster.null_gpu = settings->GetNullGpu();
            raster.readbacks_mode = settings->GetReadbacksMode();
            raster.readback_linear_images = settings->GetReadbackLinearImagesEnabled();
            raster.memory = Core::TryGetMemoryManager();
            raster.guest_memory = &guest_memory;
            raster.pipelines.shader_dir = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir);
            raster.pipelines.dump_shaders = settings->GetDumpShaders();
            raster.pipelines.patch_shaders = settings->GetPatchShaders();
            raster.pipelines.apply_switches = &Core::ApplyTranslatorSwitches;
            raster.pipelines.collect_shaders = settings->GetShaderCollect();
            raster.pipelines.game_dir = Common::ElfInfo::Instance().game_folder;
            // The pipelines' store, in the Cache folder under the game's serial: what one run
            // builds, the next makes again before the game draws.
            if (const std::string_view serial = Common::ElfInfo::Instance().GameSerial();
                !serial.empty()) {
                Storage::StoreConfig& store = raster.pipelines.store_config;
                store.archived = settings->GetPipelineCacheArchived();
                store.cache_root = Common::FS::GetUserPath(Common::FS::PathType::CacheDir);
                raster.pipelines.mark_key_dir =
                    Common::FS::GetUserPath(Common::FS::PathType::EngineDir);
                store.serial = std::string{serial};
                store.shader_fixes_mask = Shader::ShaderFixesMask();
                store.executable_dir = Common::Host::ExecutableDir().value_or(std::filesystem::path{});
                raster.pipelines.store = &Storage::DataBase::Instance();
                raster.pipelines.wait_for_preload = settings->GetPipelineCacheEnabled();
            }
            config.rasterizer = std::move(raster);
            // The window and its view live to the process's end, as the presenter does.
            static Render::Vk::SdlPresentWindow present_window{handle};
            auto presenter = std::make_unique<Render::Vk::Presenter>(present_window, &liverpool,
                                                                     std::move(config));
            check.Reset();
            Render::Vk::FinishDriverPreload();
            return presenter;
        });
}

} // namespace Core
