// Program entry of this build: checks the command line and the game dump, loads the settings,
// mounts the game, loads and links its executable and modules, and reports what it found.
// Starting the game's code waits for the emulated system libraries it calls; until they exist
// the program stops after linking with a clear message instead of running code that would
// call into missing libraries.
#include "common/elf_info.h"
#include "common/key_manager.h"
#include "common/logging/backend.h"
#include "common/logging/log.h"
#include "common/memory_patcher.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "core/emulator_settings.h"
#include "core/file_format/psf.h"
#include "core/file_sys/handle_table.h"
#include "core/file_sys/mount_table.h"
#include "core/libraries/libs.h"
#include "core/linker.h"
#include "core/loader/elf.h"
#include "core/memory.h"
#include "core/memory_handle_table_lookup.h"
#include "core/signals.h"
#include "core/user_settings.h"
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <filesystem>
#include <string>

namespace {

constexpr std::array SupportedTitleIds{"CUSA51807", "CUSA51826"};
// The splash picture is a screen-sized image; a larger file is not read.
constexpr u64 MaxSplashImageSize = 32_MB;

int Fail(const std::string& message) {
    LOG_CRITICAL(Debug, "{}", message);
    Common::Log::FlushAll();
    return 1;
}

/// The game folder or archive, from a folder, an archive or the path of an eboot.bin.
std::optional<std::filesystem::path> ResolveGame(std::filesystem::path path) {
    if (path.filename() == "eboot.bin") {
        path = path.parent_path();
    }
    return Core::FileSys::FindGameSource(path);
}

} // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Vantor Emberlin, PC edition"};
    std::string game;
    std::string patch_file;
    bool ignore_patch = false;
    bool log_append = false;
    cli.add_option("-g,--game", game, "The game's folder, its .zar archive or its eboot.bin")
        ->required();
    cli.add_option("-p,--patch", patch_file, "Patch file to apply");
    cli.add_flag("-i,--ignore-game-patch", ignore_patch, "Do not use the game's update or patch");
    cli.add_flag("--log-append", log_append, "Append to the run's log");
    CLI11_PARSE(cli, argc, argv);

    Common::SetCurrentThreadName("VantorEmberlin:Main");
    Common::Log::Initialize("startup.log");
    Core::SignalDispatch::Instance();

    KeyManager::GetInstance()->LoadFromFile();
    auto settings = EmulatorSettingsImpl::GetInstance();
    settings->Load();
    UserSettingsImpl::GetInstance()->Load();

    const auto source = ResolveGame(game);
    if (!source) {
        return Fail(fmt::format("No game folder or .zar archive at {}", game));
    }
    Core::FileSys::g_ignore_game_patch = ignore_patch;
    MemoryPatcher::g_patch_file = patch_file;

    auto& mounts = Core::FileSys::GetMountTable();
    mounts.Mount(*source, "/app0", true);
    mounts.Mount(*source, "/hostapp", true);
    if (!mounts.Exists("/app0/eboot.bin") || !mounts.IsDirectory("/app0/sce_sys")) {
        return Fail(fmt::format("{} does not hold eboot.bin and sce_sys",
                                Common::FS::PathToUTF8String(*source)));
    }
    auto& psf = PSF::Instance();
    const auto sfo = mounts.ReadFile("/app0/sce_sys/param.sfo", PSF::MaxFileSize);
    if (!sfo || !psf.Open(*sfo)) {
        return Fail("The game's sce_sys/param.sfo is missing or damaged");
    }
    const std::string title_id{psf.GetString("TITLE_ID").value_or("")};
    if (std::find(SupportedTitleIds.begin(), SupportedTitleIds.end(), title_id) ==
        SupportedTitleIds.end()) {
        return Fail(fmt::format("The game's title ID \"{}\" is not one this program supports "
                                "(CUSA51807 or CUSA51826)",
                                title_id));
    }

    const auto text = [&](std::string_view key) -> std::optional<std::string> {
        if (const auto value = psf.GetString(key)) {
            return std::string{*value};
        }
        return std::nullopt;
    };
    const std::string serial = Common::ElfInfo::SerialFrom(text("CONTENT_ID"), title_id);
    settings->Load(serial);
    const std::string log_name = settings->GetLogSeparate() && !serial.empty()
                                     ? serial + ".log"
                                     : std::string{"VantorEmberlin.log"};
    Common::Log::Setup(log_name, log_append, settings->GetLogConfig());
    LOG_INFO(Loader, "Vantor Emberlin, revision {}", GetBuildRevision());
    LOG_INFO(Loader, "Game: {} ({})", psf.GetString("TITLE").value_or("Unknown title"), title_id);

    auto eboot_file = mounts.OpenFile("/app0/eboot.bin", Common::FS::FileAccessMode::Read);
    Core::Loader::Elf eboot;
    if (!eboot_file || !eboot.Open(*eboot_file, "eboot.bin") || !eboot.IsElfFile()) {
        return Fail(fmt::format("Failed to load game's eboot.bin: {}", eboot.Error()));
    }

    Common::GameParams params;
    params.content_id = text("CONTENT_ID");
    params.title_id = title_id;
    params.title = text("TITLE");
    params.app_version = text("APP_VER");
    params.system_version = psf.GetInteger("SYSTEM_VER");
    params.attributes = psf.GetInteger("ATTRIBUTE");
    params.compiled_sdk_version = eboot.SdkVersion().value_or(0);
    params.game_folder = *source;
    if (auto splash = mounts.ReadFile("/app0/sce_sys/pic1.png", MaxSplashImageSize)) {
        params.splash_image = std::move(*splash);
    } else {
        LOG_INFO(Loader, "No splash image found at /app0/sce_sys/pic1.png");
    }
    Common::ElfInfo::Instance().Fill(params);
    MemoryPatcher::g_game_serial = Common::ElfInfo::Instance().GameSerial();

    Core::FileSys::GetHandleTable().CreateStdHandles();
    Core::MemoryConfig memory_config;
    memory_config.sdk_version = static_cast<s32>(params.compiled_sdk_version);
    memory_config.neo_mode =
        settings->GetNeoMode() && (params.attributes.value_or(0) & 0x800000) != 0;
    memory_config.dev_kit = settings->GetDevKitMode();
    memory_config.extra_dmem_mb = settings->GetExtraDmemInMbytes();
    memory_config.extra_fmem_mb = settings->GetExtraFmemInMbytes();
    Core::SetMemoryConfig(memory_config);
    static Core::HandleTableFileLookup file_lookup;
    Core::GetMemoryManager()->SetFileLookup(&file_lookup);

    auto* linker = Core::Linker::Instance();
    linker->SetGuestFileOpener([](const std::string& path) {
        return Core::FileSys::GetMountTable().OpenFile(path, Common::FS::FileAccessMode::Read);
    });
    Core::SetSystemModulesDir(settings->GetSysModulesDir());
    Libraries::InitHLELibs(&linker->GetHLESymbols());
    if (linker->LoadModule("/app0/eboot.bin") < 0) {
        return Fail("Failed to load game's eboot.bin: see the log for the reason");
    }
    LOG_INFO(Loader, "The game's executable is loaded and linked");
    return Fail("This build loads and links the game but cannot run it yet: the console "
                "libraries the game calls are not emulated in this build");
}
