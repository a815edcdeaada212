// The in-game overlay layers and the menu probe: one overlay frame with the keyboard-and-mouse
// guide, a toast and the menu mouse over a list of 30 rows (the pointer on one) against Dear
// ImGui's demo window in the same kind of context; the probe's analysis of a 1080p and a 4K
// options-list frame against a copy of the 1080p frame's bytes; 50 pictures of 256 x 256 through
// the texture manager until each is done, against decoding them with stb_image in place; the
// overlay's renderer recording a frame's draw data against Dear ImGui's own Vulkan back end.
#include <benchmark/benchmark.h>
#include <png.h>
#include <stb_image.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "common/elf_info.h"
#include "common/env_switch.h"
#include "common/perf_counters.h"
#include "common/thread.h"
#include "imgui/game_menu_mouse.h"
#include "imgui/game_menu_mouse_layer.h"
#include "imgui/imgui_core.h"
#include "imgui/imgui_layer.h"
#include "imgui/imgui_texture.h"
#include "imgui/kbm_help.h"
#include "imgui/notifications.h"
#include "ratio_report.h"
#include "render/live_settings.h"
#include "render/menu_probe_analysis.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_scheduler.h"
#include "support/imgui_headless.h"
#include "support/stock_imgui_vulkan.h"

namespace {

namespace MenuMouse = ImGui::GameMenuMouse;

/// A probe result of 30 rows 30 reference pixels apart, row 4 selected, fresh now.
Render::MenuProbe::Result ThirtyRows() {
    Render::MenuProbe::Result r;
    for (int i = 0; i < 30; ++i) {
        const float top = 120.0f + 30.0f * static_cast<float>(i);
        r.rows.push_back({top, top + 18.0f, i < 10, 800.0f, 900.0f, i});
    }
    r.selectedRow = 4;
    r.timeNs = Common::SteadyNowNs();
    return r;
}

void BM_OverlayFrame(benchmark::State& state) {
    auto& info = Common::ElfInfo::Instance();
    info.initialized = true;
    info.game_serial = "CUSA51807";
    ::Test::ImGuiHeadless ui{{1920.0f, 1080.0f}};
    ui.ReadTexts(false);
    ImGui::Layer::AddLayer(&ImGui::KbmHelp::GetKbmHelpLayer());
    ImGui::Layer::AddLayer(&MenuMouse::GetGameMenuMouseLayer());
    ImGui::KbmHelp::ToggleGuide();
    MenuMouse::menuMode = true;
    Common::Perf::FrameCounter().store(100);
    Render::LiveSettings::menu_seen_frame = 100;
    ImGui::GetIO().MousePos = {500.0f, 120.0f + 30.0f * 12 + 9.0f};
    const auto frame = [&] {
        // The probe's result is published anew each frame, as the presenter's worker does
        // while a menu is shown (a result is good for 500 ms).
        Render::MenuProbe::Publish(ThirtyRows());
        ui.Frame();
    };
    // Past the guide's and the toast's fade-in; the toast stays for the whole run.
    Notifications::Notify("Screenshot saved", 1e6f, 0);
    for (int i = 0; i < 60; ++i) {
        frame();
    }
    for (auto _ : state) {
        frame();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
    ImGui::KbmHelp::ToggleGuide();
    ImGui::Layer::RemoveLayer(&MenuMouse::GetGameMenuMouseLayer());
    ImGui::Layer::RemoveLayer(&ImGui::KbmHelp::GetKbmHelpLayer());
    ui.Frame();
    Notifications::ResetForTest();
    MenuMouse::ResetState();
    MenuMouse::ResetLayerForTest();
    Render::MenuProbe::ResetProbe();
    Render::LiveSettings::menu_seen_frame = 0;
    info.initialized = false;
}
BENCHMARK(BM_OverlayFrame)->UseRealTime();

void BM_DemoWindowFrame(benchmark::State& state) {
    ::Test::ImGuiHeadless ui{{1920.0f, 1080.0f}};
    ui.ReadTexts(false);
    struct Demo final : ImGui::Layer::Layer {
        void Draw() override { ImGui::ShowDemoWindow(); }
    } demo;
    ImGui::Layer::AddLayer(&demo);
    for (int i = 0; i < 10; ++i) {
        ui.Frame();
    }
    for (auto _ : state) {
        ui.Frame();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
    ImGui::Layer::RemoveLayer(&demo);
    ui.Frame();
}
BENCHMARK(BM_DemoWindowFrame)->UseRealTime();

/// An options list as the game draws it (a heading, 12 rows, the fourth highlighted, values
/// beside the first six, a scroll thumb), BGRA, at the frame's size.
std::vector<u8> OptionsFrame(u32 width, u32 height) {
    std::vector<u8> bytes(std::size_t{width} * height * 4, 0);
    const float s = static_cast<float>(width) / 1920.0f;
    const auto fill = [&](u32 x0, u32 y0, u32 x1, u32 y1, u8 r, u8 g, u8 b) {
        for (u32 y = static_cast<u32>(y0 * s); y < static_cast<u32>(y1 * s); ++y) {
            for (u32 x = static_cast<u32>(x0 * s); x < static_cast<u32>(x1 * s); ++x) {
                u8* p = &bytes[(std::size_t{y} * width + x) * 4];
                p[0] = b;
                p[1] = g;
                p[2] = r;
                p[3] = 255;
            }
        }
    };
    fill(375, 250, 600, 270, 235, 235, 235);
    for (u32 i = 0; i < 12; ++i) {
        const u32 top = 320 + 55 * i;
        const bool lit = i == 3;
        fill(410, top, 620, top + 20, lit ? 230 : 235, lit ? 160 : 235, lit ? 40 : 235);
        if (i < 6) {
            fill(800, top + 2, 900, top + 18, 235, 235, 235);
        }
    }
    fill(1026, 400, 1040, 460, 120, 120, 125);
    return bytes;
}

void Analyse(benchmark::State& state, u32 width, u32 height) {
    const std::vector<u8> frame = OptionsFrame(width, height);
    for (auto _ : state) {
        Render::MenuProbe::Analyse(frame, width, height, width, Render::MenuProbe::PixelOrder::Bgra,
                                   static_cast<float>(width) / 1920.0f,
                                   static_cast<float>(height) / 1080.0f);
    }
    Render::MenuProbe::ResetProbe();
}
void BM_Analyse1080p(benchmark::State& state) {
    Analyse(state, 1920, 1080);
}
void BM_Analyse4K(benchmark::State& state) {
    Analyse(state, 3840, 2160);
}
BENCHMARK(BM_Analyse1080p)->UseRealTime();
BENCHMARK(BM_Analyse4K)->UseRealTime();

/// The anchor: a copy of the 1080p frame's bytes, as the presenter's read-back hands them over.
void BM_Copy1080p(benchmark::State& state) {
    const std::vector<u8> frame = OptionsFrame(1920, 1080);
    std::vector<u8> copy(frame.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Copy1080p)->UseRealTime();

/// 50 PNGs of 256 x 256, each a gradient of its own (so they compress as pictures do).
const std::vector<std::vector<u8>>& FiftyPngs() {
    static const std::vector<std::vector<u8>> pngs = [] {
        std::vector<std::vector<u8>> out;
        std::vector<u8> pixels(256 * 256 * 4);
        for (u32 n = 0; n < 50; ++n) {
            for (u32 y = 0; y < 256; ++y) {
                for (u32 x = 0; x < 256; ++x) {
                    u8* p = &pixels[(y * 256 + x) * 4];
                    p[0] = static_cast<u8>(x + n);
                    p[1] = static_cast<u8>(y * 2 + n);
                    p[2] = static_cast<u8>((x ^ y) + 3 * n);
                    p[3] = 255;
                }
            }
            png_image image{};
            image.version = PNG_IMAGE_VERSION;
            image.width = image.height = 256;
            image.format = PNG_FORMAT_RGBA;
            png_alloc_size_t size = 0;
            png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
            std::vector<u8> png(size);
            png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr);
            png.resize(size);
            out.push_back(std::move(png));
        }
        return out;
    }();
    return pngs;
}

/// The texture manager from queueing to every picture done (decoded on its worker; no device
/// here, so no upload).
void BM_FiftyPngsToReady(benchmark::State& state) {
    const auto& pngs = FiftyPngs();
    std::vector<ImGui::RefCountedTexture> pictures;
    pictures.reserve(pngs.size());
    for (auto _ : state) {
        pictures.clear();
        for (const auto& png : pngs) {
            pictures.push_back(ImGui::RefCountedTexture::DecodePngMemory(png));
        }
        for (const auto& picture : pictures) {
            while (!picture.Done()) {
                std::this_thread::yield();
            }
        }
    }
}
BENCHMARK(BM_FiftyPngsToReady)->UseRealTime();

/// The anchor: the same 50 decoded one after another by stb_image on the calling thread.
void BM_FiftyPngsStbi(benchmark::State& state) {
    const auto& pngs = FiftyPngs();
    for (auto _ : state) {
        for (const auto& png : pngs) {
            int w = 0, h = 0, channels = 0;
            stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w,
                                                    &h, &channels, 4);
            benchmark::DoNotOptimize(pixels);
            stbi_image_free(pixels);
        }
    }
}
BENCHMARK(BM_FiftyPngsStbi)->UseRealTime();

// The overlay's renderer against Dear ImGui's own Vulkan back end on the CPU device: one frame's
// draw data (the demo window and a 70,080-vertex mesh) recorded into a command buffer by each;
// only the recording is timed (the GPU's work is waited for outside it).

constexpr u32 DrawWidth = 1280;
constexpr u32 DrawHeight = 720;
constexpr VkFormat DrawFormat = VK_FORMAT_R8G8B8A8_UNORM;

struct BusyLayer final : ImGui::Layer::Layer {
    void Draw() override {
        ImGui::SetWindowPos("Dear ImGui Demo", {10, 10});
        ImGui::SetWindowSize("Dear ImGui Demo", {420, 300});
        ImGui::ShowDemoWindow();
        ImDrawList* list = ImGui::GetForegroundDrawList();
        for (int y = 0; y < 73; ++y) {
            for (int x = 0; x < 240; ++x) {
                const ImVec2 a{20.0f + x * 2.5f, 320.0f + y * 2.0f};
                list->AddRectFilled(a, {a.x + 2.0f, a.y + 1.5f},
                                    IM_COL32(x, y * 3, 255 - x, 128 + (x + y) % 128));
            }
        }
    }
};

/// The device, a target, our core with one finished frame of BusyLayer, and the stock back end
/// over the same device and target (a render pass); made once, on first use.
struct DrawBench {
    Render::Vk::Instance* instance = nullptr;
    std::unique_ptr<Render::Vk::Scheduler> scheduler;
    VkImage image = VK_NULL_HANDLE;
    Render::Vk::MemoryAllocator::Allocation* memory = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    ::Test::StockImGuiVulkan stock;
    ImDrawData* draw = nullptr;
    ImTextureID our_font = nullptr;
    BusyLayer layer;

    static DrawBench* Get() {
        static DrawBench* bench = [] {
            auto* b = new DrawBench;
            return b->Make() ? b : nullptr;
        }();
        return bench;
    }

    VkDevice Device() const { return static_cast<VkDevice>(instance->GetDevice()); }

    void Barrier(VkCommandBuffer cmd) const {
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.imageMemoryBarrierCount = 1;
        dependency.pImageMemoryBarriers = &b;
        Render::Vk::Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
    }

    void SubmitAndWait() const {
        const u64 tick = scheduler->CurrentTick();
        scheduler->Flush();
        scheduler->Wait(tick);
    }

    bool Make() {
        std::string why;
        if (!Render::Vk::LoadVulkanLoader(&why)) {
            return false;
        }
        instance = new Render::Vk::Instance(Render::Vk::WindowSystem::Headless, -1, false, false);
        scheduler = std::make_unique<Render::Vk::Scheduler>(*instance);
        auto& d = Render::Vk::Dispatch();
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = DrawFormat;
        info.extent = {DrawWidth, DrawHeight, 1};
        info.mipLevels = info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        if (instance->GetAllocator().CreateImage(info, {}, &image, &memory) != VK_SUCCESS) {
            return false;
        }
        VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view_info.image = image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = DrawFormat;
        view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (d.vkCreateImageView(Device(), &view_info, nullptr, &view) != VK_SUCCESS) {
            return false;
        }
        // Ours: two frames (the first uploads the font picture; windows show from the second).
        ImGui::Core::Initialize(*instance, 3, DrawFormat);
        ImGui::Layer::AddLayer(&layer);
        for (int frame = 0; frame < 2; ++frame) {
            ImGui::Core::NewFrame(false, DrawWidth, DrawHeight);
            const VkCommandBuffer cmd = scheduler->CommandBuffer();
            Barrier(cmd);
            ImGui::Core::Render(cmd, view, {DrawWidth, DrawHeight}, *scheduler);
            SubmitAndWait();
        }
        ImGui::Layer::RemoveLayer(&layer);
        draw = ImGui::GetDrawData();
        ImGuiIO& io = ImGui::GetIO();
        our_font = io.Fonts->TexID;

        // The stock back end, for a render pass into the same image.
        if (!stock.Init(*instance, view, DrawFormat, {DrawWidth, DrawHeight},
                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, scheduler->CommandBuffer())) {
            return false;
        }
        SubmitAndWait();
        return true;
    }
};

void BM_RenderDrawDataOurs(benchmark::State& state) {
    DrawBench* b = DrawBench::Get();
    if (b == nullptr) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    for (auto _ : state) {
        const VkCommandBuffer cmd = b->scheduler->CommandBuffer();
        b->Barrier(cmd);
        const auto start = std::chrono::steady_clock::now();
        ImGui::Core::RenderDrawData(b->draw, cmd, b->view, {DrawWidth, DrawHeight},
                                    *b->scheduler);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        b->SubmitAndWait();
    }
    state.counters["vertices"] = b->draw->TotalVtxCount;
}
// Each round waits for the CPU device to draw the frame (tens of ms) outside the timed part.
BENCHMARK(BM_RenderDrawDataOurs)->UseManualTime()->Iterations(100);

void BM_RenderDrawDataStock(benchmark::State& state) {
    DrawBench* b = DrawBench::Get();
    if (b == nullptr) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    ::Test::StockImGuiVulkan::UseFont(b->draw, b->our_font, b->stock.Font());
    for (auto _ : state) {
        const VkCommandBuffer cmd = b->scheduler->CommandBuffer();
        b->Barrier(cmd);
        const auto start = std::chrono::steady_clock::now();
        b->stock.Draw(b->draw, cmd);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        b->SubmitAndWait();
    }
    ::Test::StockImGuiVulkan::UseFont(b->draw, b->stock.Font(), b->our_font);
    state.counters["vertices"] = b->draw->TotalVtxCount;
}
BENCHMARK(BM_RenderDrawDataStock)->UseManualTime()->Iterations(100);

} // namespace

int main(int argc, char** argv) {
    // The overlay core keeps its settings in the user folder: a folder of the run's own.
    std::string user = (std::filesystem::temp_directory_path() / "vantor-imgui-XXXXXX").string();
    if (Common::GetEnvSwitchText("VANTOR_USER_DIR") == nullptr && mkdtemp(user.data()) != nullptr) {
        Common::SetEnvSwitch("VANTOR_USER_DIR", user);
    }
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_OverlayFrame/real_time", "BM_DemoWindowFrame/real_time", 1.5},
                                 {"BM_RenderDrawDataOurs/iterations:100/manual_time",
                                  "BM_RenderDrawDataStock/iterations:100/manual_time", 1.2},
                                 {"BM_Analyse1080p/real_time", "BM_Copy1080p/real_time", 10.0},
                                 {"BM_Analyse4K/real_time", "BM_Analyse1080p/real_time", 1.5},
                                 {"BM_FiftyPngsToReady/real_time", "BM_FiftyPngsStbi/real_time",
                                  1.5}});
}
