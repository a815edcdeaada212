#include "emulator/emulator.h"

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/logging/backend.h"
#include "common/logging/log.h"
#include "common/memory_patcher.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "core/debug_state_impl.h"
#include "core/emulator_settings.h"
#include "core/file_format/psf.h"
#include "core/file_sys/handle_table.h"
#include "core/file_sys/mount_table.h"
#include "core/file_sys/zar_reader.h"
#include "core/code_patcher.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/libs.h"
#include "core/linker.h"
#include "core/loader/elf.h"
#include "core/memory.h"
#include "core/memory_handle_table_lookup.h"
#include "core/signals.h"
#include "common/host/debugger.h"
#include "common/host/descriptors.h"
#include "common/host/file.h"
#include "common/host/host_info.h"
#include "common/host/process_end.h"
#include "emulator/build_info.h"
#include "emulator/crash_message.h"
#include "emulator/play_time.h"
#include "emulator/presenter_wiring.h"
#include "emulator/translator_faults.h"
#include "emulator/translator_memory.h"
#include "emulator/trophies.h"
#include "render/cache_storage.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_driver_pipeline_cache.h"
#include "render/vulkan/vk_platform.h"
#include "core/user_settings.h"
#include "sdl_window/message_box.h"
#include "input/controller.h"
#include "input/test_script.h"
#include "core/libraries/system/msgdialog.h"
#include "core/libraries/system/msgdialog_ui.h"
#include "core/libraries/system/systemservice.h"
#include "sdl_window/window.h"
#include "sdl_window/window_title_sink.h"
#include "sdl_window/window_services.h"
#include "emulator/input_services.h"
#include "core/game_hooks/dlss_jitter.h"
#include "core/game_hooks/install_order.h"
#include "core/game_ui.h"
#include "imgui/imgui_core.h"
#include "imgui/pc_settings/pc_settings.h"
#include "sdl_window/x11_errors.h"
#include <SDL.h>
#include <thread>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <spawn.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <system_error>
#include "render/renderdoc.h"


// The graphics driver is linked only into the program; its teardown's steps are declared weak
// here.
namespace Libraries::GnmDriver {
[[gnu::weak]] void StopFrames();
[[gnu::weak]] bool LeaveDisplay(std::chrono::milliseconds limit);
[[gnu::weak]] void StopVideoOut();
[[gnu::weak]] void StopCommandProcessor();
[[gnu::weak]] void StopPresenter();
}
// Likewise the save-data library's backup worker and its dialog.
// Likewise video out, whose vertical blank draws its black frames only once the game runs.
namespace Libraries::VideoOut {
[[gnu::weak]] void ShowBlankFrames();
}
namespace Libraries::SaveData::Backup {
[[gnu::weak]] void StopThread();
}
namespace Libraries::Np::NpTrophy {
[[gnu::weak]] void StopPlatinumNotices();
}
// And libSceHttp's request workers.
namespace Libraries::Http {
[[gnu::weak]] bool StopRequestWorkers(std::chrono::milliseconds limit);
}
namespace Libraries::SaveData::Dialog {
[[gnu::weak]] void Shutdown();
[[gnu::weak]] void SetMouseNotifier(void (*notifier)(bool released));
}

namespace Core {

namespace {

// The splash picture is a screen-sized image; a larger file is not read.
constexpr u64 MaxSplashImageSize = 32_MB;
constexpr u64 MaxIconFileSize = 4_MB;
constexpr size_t MaxLoggedGameArgs = 32;
constexpr std::string_view ProgramVersion = "0.1.0";

int SpawnProcess(const char* program, char* const argv[]) {
    pid_t child = 0;
    return ::posix_spawn(&child, program, nullptr, nullptr, argv, environ);
}

u64 CurrentThreadId() {
    return static_cast<u64>(::syscall(SYS_gettid));
}

void ShutdownHook() {
    Emulator::GetInstance().Shutdown();
}

/// A step of the shutdown: what it may wait for (the guard names it) and its call, null when
/// the program does not link it.
struct ShutdownStep {
    const char* waits_for;
    void (*run)();
};

/// The threads on a flip's way, in the order they stop. A game's flip goes through video out
/// to the command processor's thread (or its draw recorder), which takes a free frame from the
/// presenter and prepares it, then climbs back into video out: the vertical-blank thread hands
/// the frame to the presenter's thread, which shows it and frees it again. Each step ends a wait
/// that a later one would otherwise be stuck behind, whatever the game has queued:
std::array<ShutdownStep, 4> FlipPathStops() {
    namespace Gnm = Libraries::GnmDriver;
    return {{
        // 1. The presenter hands out no frame any more: a preparation waiting for one (every
        //    frame queued in video out) leaves with none, and a frame presented from here on
        //    goes back unshown. The flips still on their way are dropped.
        {"the flips waiting for a frame", &Gnm::StopFrames},
        // 2. Video out: the port stops (later flips are refused, vertical-blank waiters leave),
        //    the vertical-blank thread is joined and the frames in its queue go back; a flip
        //    prepared after it is dropped at once.
        {"video out's vertical-blank thread", &Gnm::StopVideoOut},
        // 3. The command processor's thread is joined once its draw pipe has replayed what it
        //    holds (the flips in it find no frame); the game's label waits give up.
        {"the command processor's thread and its draw recorder", &Gnm::StopCommandProcessor},
        // 4. The presenter's thread presents what is pending and is joined, the GPU finishes;
        //    then the command processor, its interrupt handlers and the GPU's memory go.
        {"the presenter's thread and the GPU", &Gnm::StopPresenter},
    }};
}

/// How long the shutdown may take before its guard ends the process.
constexpr auto ShutdownBound = std::chrono::seconds{10};

/// How long the shutdown of a lost display waits for a present that is inside the window
/// system: one at the full screen's size takes a loaded machine up to about 150 ms, but the
/// driver's present to a dead connection may spin for seconds or for good.
constexpr auto LostDisplayPresentWait = std::chrono::milliseconds{500};

/// The shutdown's last guard, for a wait without a stop that no one has found yet: a shutdown
/// that has not ended within ShutdownBound says what it still waits for and ends the process
/// with the code it was to end with (the single-instance lock goes with the process), rather
/// than leaving a frozen window. Ends with the object.
class ShutdownGuard {
public:
    explicit ShutdownGuard(s32 exit_code_)
        : exit_code{exit_code_}, thread{[this](std::stop_token stop) { Watch(stop); }} {}

    /// What the shutdown waits for from now on.
    void Waiting(const char* what) { waits_for.store(what, std::memory_order_release); }

private:
    void Watch(std::stop_token stop) {
        Common::SetCurrentThreadName("ShutdownWatch");
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock{mutex};
        if (wake.wait_for(lock, stop, ShutdownBound, [] { return false; }) ||
            stop.stop_requested()) {
            return;
        }
        const char* what = waits_for.load(std::memory_order_acquire);
        // The log may be what is stuck: the line goes to the error stream as well.
        std::fprintf(stderr,
                     "The shutdown has not ended after %lld s: it still waits for %s; the "
                     "process ends with code %d\n",
                     static_cast<long long>(ShutdownBound.count()), what, exit_code);
        // The line and the flush on a thread of their own, for a bounded time: a stuck log
        // cannot keep the process.
        auto logged = std::make_shared<std::atomic<bool>>(false);
        std::thread{[what, code = exit_code, logged] {
            LOG_CRITICAL(Core,
                         "The shutdown has not ended after {} s: it still waits for {}; the "
                         "process ends with code {}",
                         ShutdownBound.count(), what, code);
            Common::Log::FlushAll();
            logged->store(true, std::memory_order_release);
        }}.detach();
        for (int i = 0; i < 600 && !logged->load(std::memory_order_acquire); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        std::fflush(stdout);
        std::fflush(stderr);
        Common::Host::EndProcessLeavingTeardown(exit_code);
    }

    const s32 exit_code;
    std::atomic<const char*> waits_for{"the open dialogs"};
    std::jthread thread; // last: stopped and joined before the rest goes
};

// The PC settings as the game's menu offers them: the PC Settings page inside its pause menu.
class PcSettingsRows final : public GameUi::PcSettingsSource {
public:
    std::vector<GameUi::PcMenuRow> MenuRows() override {
        std::vector<GameUi::PcMenuRow> rows;
        for (ImGui::PcSettings::MenuRow& row : ImGui::PcSettings::MenuRows()) {
            rows.push_back({row.page, std::move(row.key), std::move(row.label),
                            std::move(row.labels), row.choice, std::move(row.lock_reason)});
        }
        return rows;
    }
    std::vector<std::string> PageTitles() override { return ImGui::PcSettings::PageTitles(); }
    void SetChoice(const std::string& key, s32 index) override {
        ImGui::PcSettings::SetChoice(key, index);
    }
};

pid_t g_crashed_process = 0;

// In a child forked after a crash (the window library shows its message box from one): the
// child ends with the crashed process. Left alone it would outlive it, holding the
// single-instance lock it inherited, and hang in exit() once the display goes.
void EndWithTheCrashedProcess() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != g_crashed_process) {
        ::_exit(1);
    }
}

// The fault report's hook, on the reporting thread: what must not be lost first, then the
// player's message. The process ends after it returns (or after the report's time bound).
void CrashHook() {
    Emulator::GetInstance().Shutdown();
    g_crashed_process = ::getpid();
    ::pthread_atfork(nullptr, nullptr, &EndWithTheCrashedProcess);
    const auto crash = SignalDispatch::LastCrash();
    Frontend::ShowMessage(
        Frontend::MessageKind::Error,
        FormatCrashMessage(crash.kind != nullptr ? crash.kind : "fault",
                           LocateCrashAddress(crash.rip),
                           Common::FS::GetUserPathString(Common::FS::PathType::LogDir)));
}

/// Sleeps until a debugger attaches, saying so at once and every two seconds after.
void WaitForDebugger() {
    constexpr auto Pause = std::chrono::milliseconds{200};
    for (u64 sleeps = 0; !Common::Host::IsDebuggerAttached(); ++sleeps) {
        std::this_thread::sleep_for(Pause);
        if (sleeps % 10 == 0) {
            std::fputs("Waiting for debugger to attach...\n", stderr);
        }
    }
}

void ExitAfterShutdown(s32 status) {
    Emulator::GetInstance().EndProcess(status);
}

void QuitFromScript() {
    Emulator::GetInstance().EndProcess(0);
}

void ShutdownAtExit() {
    auto& emulator = Emulator::GetInstance();
    emulator.Shutdown();
    if (emulator.IsGameRunning()) {
        // A library called exit() while guest threads run (Xlib on a lost display does):
        // the static destructors that would follow pull their state from under them.
        // This thread's own thread-local state is gone already: no log line.
        std::fputs("The process is ending through exit() while the game runs\n", stderr);
        std::fflush(stdout);
        ::_exit(1);
    }
}

std::optional<std::string> Text(const PSF& psf, std::string_view key) {
    if (const auto value = psf.GetString(key)) {
        return std::string{*value};
    }
    return std::nullopt;
}

/// The hexadecimal number after "sdk_ver=" in PUBTOOLINFO, else the firmware version.
u32 PsfSdkVersion(std::string_view pubtoolinfo, u32 firmware) {
    const auto at = pubtoolinfo.find("sdk_ver");
    if (at == std::string_view::npos || at + 8 > pubtoolinfo.size()) {
        return firmware;
    }
    u32 value = 0;
    for (size_t i = at + 8; i < pubtoolinfo.size() && i < at + 16; ++i) {
        const char c = pubtoolinfo[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) {
            break;
        }
        value = value * 16 + static_cast<u32>(digit);
    }
    return value;
}

void LogSettings(const EmulatorSettingsImpl& settings, bool game_specific_used) {
    LOG_INFO(Config, "Game-specific config used: {}", game_specific_used);
    LOG_INFO(Config, "General isNeo: {}", settings.GetNeoMode());
    LOG_INFO(Config, "General isDevKit: {}", settings.GetDevKitMode());
    LOG_INFO(Config, "General isConnectedToNetwork: {}", settings.GetConnectedToNetwork());
    LOG_INFO(Config, "General isOnlineEnabled: {}", settings.GetOnlineEnabled());
    LOG_INFO(Config, "General isRedZonePatchingEnabled: {}", settings.GetRedzonePatches());
    LOG_INFO(Config, "Log skipDuplicate: {}", settings.GetLogSkipDuplicate());
    LOG_INFO(Config, "Log type: {}", settings.GetLogType());
    LOG_INFO(Config, "GPU isNullGpu: {}", settings.GetNullGpu());
    LOG_INFO(Config, "GPU readbacksMode: {}", settings.GetReadbacksMode());
    LOG_INFO(Config, "GPU readbackLinearImages: {}", settings.GetReadbackLinearImagesEnabled());
    LOG_INFO(Config, "GPU directMemoryAccess: {}", settings.GetDirectMemoryAccessEnabled());
    LOG_INFO(Config, "GPU shouldDumpShaders: {}", settings.GetDumpShaders());
    LOG_INFO(Config, "GPU vblankFrequency: {}", settings.GetVblankFrequency());
    LOG_INFO(Config, "GPU shouldCopyGPUBuffers: {}", settings.GetCopyGpuBuffers());
    LOG_INFO(Config, "GPU inlineFetchShader: {}", settings.GetInlineFetchShader());
    LOG_INFO(Config, "GPU asyncShaderCompile: {}", settings.GetAsyncShaderCompile());
    LOG_INFO(Config, "Vulkan gpuId: {}", settings.GetGpuId());
    LOG_INFO(Config, "Vulkan vkValidation: {}", settings.GetVkValidationEnabled());
    LOG_INFO(Config, "Vulkan vkValidationCore: {}", settings.GetVkValidationCoreEnabled());
    LOG_INFO(Config, "Vulkan vkValidationSync: {}", settings.GetVkValidationSyncEnabled());
    LOG_INFO(Config, "Vulkan vkValidationGpu: {}", settings.GetVkValidationGpuEnabled());
    LOG_INFO(Config, "Vulkan crashDiagnostics: {}", settings.GetVkCrashDiagnosticEnabled());
    LOG_INFO(Config, "Vulkan hostMarkers: {}", settings.GetVkHostMarkers());
    LOG_INFO(Config, "Vulkan guestMarkers: {}", settings.GetVkGuestMarkers());
    LOG_INFO(Config, "Vulkan rdocEnable: {}", settings.GetRenderdocEnabled());
    LOG_INFO(Config, "Vulkan PipelineCacheArchived: {}", settings.GetPipelineCacheArchived());
}

/// Below this many open files a game that holds many of them may run out.
constexpr u64 MinOpenFileLimit = 4096;

void LogHost() {
    for (const auto& package : Common::Host::HostCpuPackages()) {
        LOG_INFO(Config, "CPU Model: {}", package.model);
        LOG_INFO(Config, "CPU Physical Cores: {}, Logical Cores: {}", package.physical_cores,
                 package.logical_cores);
    }
    const double gib = static_cast<double>(Common::Host::HostTotalMemory()) / (1ull << 30);
    LOG_INFO(Config, "Total RAM: {} GB", static_cast<u64>(std::llround(gib)));
    LOG_INFO(Config, "Operating System: {}", Common::Host::HostOsName());
    // A game keeps its files open, and the mount table a share of the limit for the folders it
    // remembers: a desktop session's soft limit (often 1,024) is raised to the hard one.
    Common::Host::DescriptorLimit limit;
    const int error = Common::Host::RaiseDescriptorLimit(limit);
    LOG_INFO(Config, "Open file limit: {} (hard limit {})", limit.soft, limit.hard);
    if (limit.soft < MinOpenFileLimit) {
        LOG_WARNING(Config, "Open file limit {} is below {}{}: a game that holds many files open "
                    "may run out", limit.soft, MinOpenFileLimit,
                    error != 0 ? ", raising it failed: " + Common::Host::ErrnoText(error) : "");
    }
}

bool FolderIsEmpty(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::directory_iterator{folder, ec} == std::filesystem::directory_iterator{};
}

} // namespace

std::filesystem::path GetRelativeExecutablePath(const std::filesystem::path& executable,
                                                const std::filesystem::path& root) {
    std::error_code ec_exe;
    std::error_code ec_root;
    const auto exe = std::filesystem::weakly_canonical(executable, ec_exe);
    const auto base = std::filesystem::weakly_canonical(root, ec_root);
    std::filesystem::path relative;
    if (!ec_exe && !ec_root) {
        relative = exe.lexically_relative(base);
    } else {
        LOG_WARNING(Common_Filesystem,
                    "Failed to canonicalize executable path {} relative to {}: {}. Falling back "
                    "to lexical path resolution.",
                    Common::FS::PathToUTF8String(executable), Common::FS::PathToUTF8String(root),
                    (ec_exe ? ec_exe : ec_root).message());
        relative = executable.lexically_relative(root);
    }
    // A path that climbs out of the root is no path inside it.
    if (!relative.empty() && *relative.begin() == "..") {
        return {};
    }
    if (relative == ".") {
        return {};
    }
    return relative;
}

void ResolveBaseGame(std::filesystem::path& root) {
    const auto base = FileSys::GetOverlayBasePath(root);
    if (!base) {
        return;
    }
    if (const auto found = FileSys::FindGameSource(*base)) {
        LOG_INFO(Loader, "Launched from overlay {}, using base game {} as /app0",
                 Common::FS::PathToUTF8String(root), Common::FS::PathToUTF8String(*found));
        root = *found;
    } else {
        LOG_WARNING(Loader, "Launched from overlay {} but no base game was found",
                    Common::FS::PathToUTF8String(root));
    }
}

GameRoot SettleGameRoot(std::filesystem::path executable,
                        const std::optional<std::filesystem::path>& override_root) {
    std::error_code ec;
    if (std::filesystem::is_directory(executable, ec)) {
        executable /= "eboot.bin";
    }
    std::filesystem::path archive;
    std::filesystem::path inner;
    std::filesystem::path prefix;
    for (const auto& element : executable) {
        if (!archive.empty()) {
            inner /= element;
            continue;
        }
        prefix /= element;
        if (element.extension() == ".zar") {
            archive = prefix;
        }
    }
    GameRoot result;
    if (!archive.empty()) {
        if (inner.empty() && std::filesystem::is_regular_file(archive, ec)) {
            inner = "eboot.bin";
        }
        result.root = archive;
        result.executable = archive / inner;
        result.relative = inner;
        ResolveBaseGame(result.root);
        return result;
    }
    result.executable = executable;
    result.root = override_root ? *override_root : executable.parent_path();
    result.relative = GetRelativeExecutablePath(executable, result.root);
    if (!override_root) {
        ResolveBaseGame(result.root);
    }
    return result;
}

bool IsPlainFolderName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

std::string SerialFolderName(std::string_view serial) {
    return IsPlainFolderName(serial) ? std::string{serial} : std::string{"no_serial"};
}

Emulator& Emulator::GetInstance() {
    // Never destroyed: the at-exit shutdown registered by the constructor runs after the
    // destructors of statics made later, and guest threads may still use it then.
    static Emulator* const instance = new Emulator;
    return *instance;
}

Emulator::Emulator() {
    std::atexit(&ShutdownAtExit);
    Libraries::SystemService::SetLoadExecHandler(
        [](const std::filesystem::path& executable, const std::vector<std::string>& args) {
            GetInstance().BuildRelaunchArgs(executable, args);
        });
    // A dialog over the game gives the player the mouse while it is open.
    Libraries::MsgDialog::SetDialogNotifier(&Frontend::PushDialogMouseEvent);
    if (&Libraries::SaveData::Dialog::SetMouseNotifier != nullptr) {
        Libraries::SaveData::Dialog::SetMouseNotifier(&Frontend::PushDialogMouseEvent);
    }
}

Emulator::~Emulator() = default;

void Emulator::Shutdown(s32 exit_code) {
    const u64 self = CurrentThreadId();
    if (shutdown_thread.load(std::memory_order_acquire) == self) {
        return; // a fault inside one of the steps below
    }
    std::scoped_lock lock{shutdown_mutex};
    if (shut_down.load(std::memory_order_acquire)) {
        return;
    }
    shutdown_thread.store(self, std::memory_order_release);
    ShutdownGuard guard{exit_code};
    // What is saved, each once, wherever the order below puts it.
    bool play_time_saved = false;
    const auto save_play_time = [&] {
        guard.Waiting("the play time's file");
        if (play_time && !play_time_saved) {
            play_time->Stop();
            play_time->Update();
        }
        play_time_saved = true;
    };
    const auto stop_backups = [&] {
        if (&Libraries::SaveData::Backup::StopThread != nullptr) {
            guard.Waiting("the save-data backup worker");
            Libraries::SaveData::Backup::StopThread();
        }
    };
    // The one shutdown, in order: producers stop before their consumers, and nothing is freed
    // while a thread that can reach it still runs. The game's threads keep running until the
    // process ends (_exit follows), so what they can call stays: their records, the kernel's
    // tables and service thread, the video-out driver and the window live to the
    // process's end, and only the threads that write into what goes are stopped here.
    // 0. Open dialogs finish (result 0, button 0), so a thread waiting in a message box
    //    returns and none waits for frames that no longer come.
    Libraries::MsgDialog::Shutdown();
    if (&Libraries::SaveData::Dialog::Shutdown != nullptr) {
        Libraries::SaveData::Dialog::Shutdown();
    }
    // 0a. With the display gone, a present may be inside the driver for good (its present to
    //     the dead connection spins), holding the queue that the frame end's submission waits
    //     for, which the command processor's stop waits for in turn. So what is saved comes
    //     first: the play time, the save data's backup, the log so far. Then nothing presents
    //     any more; when a present has still not come back from the driver after
    //     LostDisplayPresentWait, the threads on a flip's way are not joined: they stay as
    //     they are until the process ends, right after this shutdown.
    bool join_flip_path = true;
    if (display_lost.load(std::memory_order_acquire)) {
        save_play_time();
        stop_backups();
        guard.Waiting("the log's flush");
        Common::Log::FlushAll();
        guard.Waiting("a present to the lost display");
        if (&Libraries::GnmDriver::LeaveDisplay != nullptr &&
            !Libraries::GnmDriver::LeaveDisplay(LostDisplayPresentWait)) {
            LOG_WARNING(Core,
                        "A present to the lost display has not returned within {} ms: the "
                        "render threads are left to the process's end",
                        LostDisplayPresentWait.count());
            join_flip_path = false;
        }
    }
    // 1. The threads on a flip's way, in their order (FlipPathStops); the presenter stays for
    //    the game threads' calls.
    for (const ShutdownStep& step : FlipPathStops()) {
        if (join_flip_path && step.run != nullptr) {
            guard.Waiting(step.waits_for);
            step.run();
        }
    }
    //    No overlay frame is built any more: the overlay's window settings are written (the
    //    process ends without the overlay's own teardown).
    guard.Waiting("the overlay's settings file");
    ImGui::Core::SaveSettings();
    // 2. No translation reads guest memory from here on; one still reading keeps its object.
    if (translator_memory) {
        translator_memory->Unbind();
    }
    // 3. The pads' light bars show their users' colours again; the save-data backup worker
    //    finishes a copy under way and is joined (queued copies are dropped, each logged); the
    //    HTTP request workers are stopped and joined; the pipeline cache's store is closed, then
    //    the play time; 4. the log goes last so that their lines reach the file.
    guard.Waiting("the pads' light bars");
    Input::GetGameControllers().RestoreUserLightBars();
    //    A platinum notice still waiting for its turn is dropped and its thread joined.
    if (&Libraries::Np::NpTrophy::StopPlatinumNotices != nullptr) {
        guard.Waiting("the platinum notice's thread");
        Libraries::Np::NpTrophy::StopPlatinumNotices();
    }
    stop_backups();
    //    The HTTP request workers: exchanges in flight are cancelled and the workers joined
    //    (one still waiting on the network after the limit ends by itself; its objects live
    //    to the process's end), so none logs after the log's last flush.
    guard.Waiting("the HTTP request workers");
    if (&Libraries::Http::StopRequestWorkers != nullptr &&
        !Libraries::Http::StopRequestWorkers(std::chrono::seconds{2})) {
        LOG_WARNING(Core, "An HTTP request worker was still running at shutdown");
    }
    // The pipeline cache's driver data is saved and its store writes what it has queued and
    // closes. The renderer's destruction in step 1 has done both unless it did not run (a stop
    // on the GPU thread leaves the renderer to the process's end); the process leaves by
    // _exit, which runs no destructor.
    guard.Waiting("the pipeline cache's store");
    Render::Vk::DriverPipelineCache::SaveAll();
    Storage::DataBase::Instance().Close();
    save_play_time();
    if (extra_shutdown_step) {
        guard.Waiting("the program's own last step");
        extra_shutdown_step();
    }
    //    What the fault handlers left for the reporting thread (a system call refused just
    //    before the game's exit) is logged before the last flush, which a loaded machine may
    //    otherwise reach first.
    guard.Waiting("the fault report's thread");
    SignalDispatch::WaitDeferredRun(1'000'000'000);
    guard.Waiting("the log's last flush");
    Common::Log::FlushAll();
    shut_down.store(true, std::memory_order_release);
    shutdown_thread.store(0, std::memory_order_release);
}

void Emulator::EndProcess(s32 status) {
    // The first end names the status: a game that ends itself during the shutdown of a lost
    // display (its video out stopped under it) must not turn that end into an ordinary one.
    s32 unset = NoEndStatus;
    end_status.compare_exchange_strong(unset, status, std::memory_order_acq_rel);
    status = end_status.load(std::memory_order_acquire);
    Shutdown(status);
    std::fflush(stdout);
    std::fflush(stderr);
    // The last steps, in this order: a new start finds the lock free and no copy to ask, and
    // the window leaves the screen, before the host takes back the process's memory.
    if (release_before_exit != nullptr) {
        release_before_exit();
    }
    Frontend::EndDisplayConnection();
    // The status reaches whoever waits for the process as soon as its threads have ended; the
    // host gives its memory back after that, on a helper of its own.
    Common::Host::EndProcessLeavingTeardown(status);
}

void Emulator::EndForLostDisplay() {
    display_lost.store(true, std::memory_order_release);
    EndProcess(Frontend::DisplayLostExitCode);
}

std::vector<std::string> Emulator::RelaunchArgs(const std::filesystem::path& executable,
                                                const std::vector<std::string>& game_args) const {
    std::vector<std::string> args{"--log-append"};
    const auto& root = Common::ElfInfo::Instance().game_folder;
    std::error_code ec;
    const bool archive = !root.empty() && std::filesystem::exists(root, ec) &&
                         !std::filesystem::is_directory(root, ec) && root.extension() == ".zar";
    if (archive) {
        std::string inner = Common::FS::PathToUTF8String(executable);
        for (const std::string_view prefix : {"/app0/", "/hostapp/"}) {
            if (inner.starts_with(prefix)) {
                inner.erase(0, prefix.size());
                break;
            }
        }
        const auto game = inner.empty() || inner == "eboot.bin" ? root : root / inner;
        args.insert(args.end(), {"--game", Common::FS::PathToUTF8String(game)});
    } else {
        args.insert(args.end(),
                    {"--game", Common::FS::PathToUTF8String(executable), "--override-root",
                     Common::FS::PathToUTF8String(FileSys::GetMountTable().ResolveHostPath("/app0"))});
    }
    if (FileSys::g_ignore_game_patch) {
        args.push_back("--ignore-game-patch");
    }
    if (!MemoryPatcher::g_patch_file.empty()) {
        args.insert(args.end(), {"--patch", MemoryPatcher::g_patch_file});
    }
    if (wait_for_debugger) {
        args.push_back("--wait-for-debugger");
    }
    if (!game_args.empty()) {
        args.push_back("--");
        args.insert(args.end(), game_args.begin(), game_args.end());
    }
    return args;
}

void Emulator::BuildRelaunchArgs(const std::filesystem::path& executable,
                                 const std::vector<std::string>& game_args) {
    Relaunch(RelaunchArgs(executable, game_args));
}

void Emulator::Relaunch(std::vector<std::string> args) {
    const auto separator = std::find(args.begin(), args.end(), "--");
    const auto at = args.insert(separator, "--wait-for-pid");
    args.insert(at + 1, std::to_string(::getpid()));
    std::string joined;
    for (const auto& arg : args) {
        joined += (joined.empty() ? "" : " ") + arg;
    }
    LOG_INFO(Common, "Relaunching the game with args: {}", joined);
    // Closed before the new process opens the same files (it appends to them).
    Common::Log::DestroyLoggers();

    const char* program = executable_path != nullptr ? executable_path : "/proc/self/exe";
    std::vector<char*> argv{const_cast<char*>(program)};
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int error =
        spawn != nullptr ? spawn(program, argv.data()) : SpawnProcess(program, argv.data());
    if (error != 0) {
        std::fprintf(stderr, "Failed to restart game: %d\n", error);
        EndProcess(1);
    }
    EndProcess(0);
}

void Emulator::Fail(const std::string& message, std::source_location where) {
    Common::Log::FmtLogMessage(Common::Log::Class::Loader, Common::Log::Level::Critical,
                               where.file_name(), where.line(), where.function_name(), "{}",
                               message);
    std::fprintf(stderr, "%s\n", message.c_str());
    EndProcess(1);
}

void Emulator::Run(std::filesystem::path executable, std::vector<std::string> game_args,
                   std::optional<std::filesystem::path> override_root,
                   const std::vector<ExtraMount>& extra_mounts, const std::vector<std::string>& env,
                   bool log_append) {
    // The main thread's host name is the process's name in the host's process lists.
    Common::SetCurrentThreadName("VantorEmberlin:Main", "VantorEmberlin");
    if (wait_for_debugger) {
        WaitForDebugger();
    }
    // Every end of the game goes through the shutdown step: the game's _exit, a guest crash
    // and a fatal assertion.
    Libraries::Kernel::SetExitHandler(&ExitAfterShutdown);
    SignalDispatch::Instance().SetCrashHook(&CrashHook);
    Common::SetFatalStopHooks(&SignalDispatch::FatalStopHook, &ShutdownHook);
    // The debug state: guest threads list themselves in it from their first instruction on.
    // Never destroyed: guest threads may still reach it while the process ends.
    static auto* const debug_state = new DebugStateImpl;
    SetDebugState(debug_state);

    const GameRoot game = SettleGameRoot(std::move(executable), override_root);
    if (game.relative.empty()) {
        LOG_ERROR(Common_Filesystem, "Failed to derive executable path {} relative to {}",
                  Common::FS::PathToUTF8String(game.executable),
                  Common::FS::PathToUTF8String(game.root));
        return;
    }

    auto& mounts = FileSys::GetMountTable();
    mounts.Mount(game.root, "/app0", true);
    mounts.Mount(game.root, "/hostapp", true);

    auto& psf = PSF::Instance();
    const bool has_psf = mounts.Exists("/app0/sce_sys/param.sfo");
    Common::GameParams params;
    std::string serial;
    u32 psf_sdk = 0;
    if (has_psf) {
        const auto sfo = mounts.ReadFile("/app0/sce_sys/param.sfo", PSF::MaxFileSize);
        if (!sfo || !psf.Open(*sfo)) {
            Fail("Failed to open param.sfo: the game's sce_sys/param.sfo is damaged");
        }
        params.content_id = Text(psf, "CONTENT_ID");
        params.title_id = Text(psf, "TITLE_ID");
        params.title = Text(psf, "TITLE");
        params.app_version = Text(psf, "APP_VER");
        params.system_version = psf.GetInteger("SYSTEM_VER");
        params.attributes = psf.GetInteger("ATTRIBUTE");
        serial = Common::ElfInfo::SerialFrom(params.content_id, params.title_id);
        psf_sdk =
            PsfSdkVersion(Text(psf, "PUBTOOLINFO").value_or("Unknown value"),
                          params.system_version.value_or(Common::ElfInfo::DefaultFirmwareVersion));
    }

    auto settings = EmulatorSettingsImpl::GetInstance();
    const bool game_specific_used = settings->ReloadKeepingGameSpecific(serial);
    const std::string log_name = settings->GetLogSeparate() && !serial.empty()
                                     ? serial + ".log"
                                     : std::string{"VantorEmberlin.log"};
    Common::Log::Setup(log_name, log_append, settings->GetLogConfig());
    if (pre_start) {
        pre_start();
    }
    // The overlay's fonts build while the game is read and the window made.
    StartOverlayFonts();

    const std::string guest_executable = "/app0/" + game.relative.generic_string();
    if (!mounts.Exists(guest_executable)) {
        // An archive that cannot be read mounts as nothing: say what is wrong with it.
        std::error_code archive_ec;
        std::string damage;
        if (game.root.extension() == ".zar" &&
            std::filesystem::is_regular_file(game.root, archive_ec) &&
            !FileSys::ZArchiveReader::Open(game.root, &damage)) {
            Fail(fmt::format("The game archive {} {}", Common::FS::PathToUTF8String(game.root),
                             damage));
        }
        Fail(fmt::format("Guest app's main executable {} does not exist", guest_executable));
    }
    auto eboot_file = mounts.OpenFile(guest_executable, Common::FS::FileAccessMode::Read);
    Loader::Elf eboot;
    if (!eboot_file || !eboot.Open(*eboot_file, game.relative.filename().string()) ||
        !eboot.IsElfFile()) {
        Fail(fmt::format("Failed to load game's eboot.bin: {}", eboot.Error()));
    }
    params.compiled_sdk_version = eboot.SdkVersion().value_or(0);
    params.game_folder = game.root;
    if (auto splash = mounts.ReadFile("/app0/sce_sys/pic1.png", MaxSplashImageSize)) {
        params.splash_image = std::move(*splash);
    } else {
        LOG_INFO(Loader, "No splash image found at /app0/sce_sys/pic1.png");
    }
    auto& info = Common::ElfInfo::Instance();
    info.Fill(params);

    LOG_INFO(Loader, "Starting Vantor Emberlin (PC) v{}", ProgramVersion);
    LOG_INFO(Loader, "Revision {}", GetBuildRevision());
    LOG_INFO(Loader, "Branch {}", GetBuildBranch());
    LOG_INFO(Loader, "Description {}", GetBuildDescription());
    LOG_INFO(Loader, "Remote {}", GetBuildRemote());
    LogSettings(*settings, game_specific_used);
    LogHost();
    if (has_psf) {
        LOG_INFO(Loader, "Game id: {} Title: {}", serial, info.title);
        LOG_INFO(Loader, "Fw: {:#x} App Version: {}", info.raw_firmware_ver, info.app_version);
        LOG_INFO(Loader, "param.sfo SDK version: {:#x}", psf_sdk);
        LOG_INFO(Loader, "eboot SDK version: {:#x}", params.compiled_sdk_version);
        LOG_INFO(Loader, "PSVR Supported: {}", (info.psf_attributes >> 14 & 1) != 0);
        LOG_INFO(Loader, "PSVR Required: {}", (info.psf_attributes >> 26 & 1) != 0);
    }

    if (game_args.empty()) {
        game_args.push_back(guest_executable);
    } else {
        for (size_t i = 0; i < std::min(game_args.size(), MaxLoggedGameArgs); ++i) {
            LOG_INFO(Loader, "Game argument {}: {}", i, game_args[i]);
        }
        if (game_args.size() > MaxLoggedGameArgs) {
            LOG_ERROR(Loader, "Too many game arguments, only passing the first 32");
        }
    }

    const auto mods = FileSys::MakeOverlayPath(game.root, "-mods");
    if (std::error_code mods_ec; std::filesystem::is_directory(mods, mods_ec) && !FolderIsEmpty(mods)) {
        LOG_INFO(Loader, "Files found in game mods folder");
    }

    if (settings->GetRedzonePatches()) {
        g_red_zone_patching = 1;
    }
    FileSys::GetHandleTable().CreateStdHandles();
    MemoryConfig memory_config;
    memory_config.sdk_version = static_cast<s32>(params.compiled_sdk_version);
    memory_config.neo_mode =
        settings->GetNeoMode() && (params.attributes.value_or(0) & 0x800000) != 0;
    memory_config.dev_kit = settings->GetDevKitMode();
    memory_config.extra_dmem_mb = settings->GetExtraDmemInMbytes();
    memory_config.extra_fmem_mb = settings->GetExtraFmemInMbytes();
    SetMemoryConfig(memory_config);
    static HandleTableFileLookup file_lookup;
    GetMemoryManager()->SetFileLookup(&file_lookup);
    // Shader translations read fetch shaders and descriptor tables through the mapped ranges.
    translator_memory = std::make_unique<TranslatorGuestMemory>(*GetMemoryManager());
    // Walkers that read through a bad guest pointer are repaired by the fault dispatcher and
    // restored when memory is mapped there. The map watch has a slot of its own beside the
    // renderer's, and like the memory manager it is never freed: no mapping a thread makes
    // while the process ends can reach it gone.
    static SrtWalkerFaults walker_faults;
    static SrtWalkerMapWatch* const walker_map_watch = new SrtWalkerMapWatch;
    Shader::IR::SetSrtWalkerFaultHost(&walker_faults);
    GetMemoryManager()->SetObserver(walker_map_watch, ObserverSlot::WalkerMapWatch);
    if (!serial.empty()) {
        MemoryPatcher::g_game_serial = serial;
    }

    // The game's writable folders. The temp folder is emptied at every start; its name comes
    // from the game's own file and is used only when it is a plain name.
    const std::string serial_folder = SerialFolderName(serial);
    std::error_code ec;
    const auto data_dir = Common::FS::GetUserPath(Common::FS::PathType::DataDir);
    std::filesystem::create_directories(data_dir, ec);
    mounts.Mount(data_dir, "/data", false);
    const auto temp_dir = Common::FS::GetUserPath(Common::FS::PathType::TempDir) / serial_folder;
    std::filesystem::remove_all(temp_dir, ec);
    std::filesystem::create_directories(temp_dir, ec);
    mounts.Mount(temp_dir, "/temp0", false);
    mounts.Mount(temp_dir, "/temp", false);
    const auto download_dir =
        Common::FS::GetUserPath(Common::FS::PathType::DownloadDir) / serial_folder;
    std::filesystem::create_directories(download_dir, ec);
    mounts.Mount(download_dir, "/download0", false);
    // Frame captures go to their own folder; the capture tool takes it when it is loaded.
    std::filesystem::create_directories(
        Common::FS::GetUserPath(Common::FS::PathType::CapturesDir), ec);
    const auto fonts_dir = settings->GetFontsDir();
    const auto font_dir = fonts_dir / "font";
    const auto font2_dir = fonts_dir / "font2";
    std::filesystem::create_directories(font_dir, ec);
    std::filesystem::create_directories(font2_dir, ec);
    mounts.Mount(font_dir, "/sys/common/font", false);
    mounts.Mount(font2_dir, "/sys/common/font2", false);
    for (const auto& mount : extra_mounts) {
        LOG_INFO(Loader, "Mounting {} to {}", Common::FS::PathToUTF8String(mount.host_path),
                 mount.guest_path);
        mounts.Mount(mount.host_path, mount.guest_path, false);
    }
    if (FolderIsEmpty(font_dir) || FolderIsEmpty(font2_dir)) {
        LOG_WARNING(Loader, "No dumped system fonts, expect missing text or instability");
    }
    for (size_t i = 0; i < std::min<size_t>(env.size(), 63); ++i) {
        LOG_INFO(Loader, "Env {:02}: {}", i, env[i]);
    }

    std::vector<s32> user_ids;
    for (const auto& user : UserSettingsImpl::GetInstance()->GetUserManager().GetValidUsers()) {
        user_ids.push_back(user.user_id);
    }
    const auto& trophy_dir = Common::FS::GetUserPath(Common::FS::PathType::TrophyDir);
    std::filesystem::create_directories(trophy_dir, ec);
    info.trophy_bindings = ExtractTrophies(
        mounts, "/app0/sce_sys/npbind.dat", "/app0/sce_sys/trophy",
        {trophy_dir, settings->GetHomeDir(), std::filesystem::temp_directory_path(ec)}, user_ids);

    // RenderDoc before any Vulkan object exists: its layer hooks the instance. Its captures
    // go under the captures folder, in one named after the game.
    if (Render::RenderDoc::Load(settings->GetRenderdocEnabled())) {
        Render::RenderDoc::SetOutputDir(
            Common::FS::GetUserPath(Common::FS::PathType::CapturesDir), serial);
    }

    // The Vulkan drivers load beside the display's opening: the window's creation and the
    // renderer's instance then find them loaded. The settings put their switches in the switch
    // table (pre_start), never in the environment, which the drivers read.
    Render::Vk::StartDriverPreload();

    // The window exists before the libraries are registered: the renderer takes it from
    // g_window. It hands its input to the bindings; the overlays' services are null ones.
    auto& controllers = Input::GetGameControllers();
    static Input::InputServices input_services{controllers};
    const std::string window_title =
        has_psf ? fmt::format("Vantor Emberlin | {} - {}", serial, info.title)
                : std::string{"Vantor Emberlin"};
    // A lost display ends the game through the one shutdown, on the thread that saw it, with
    // a status of its own: the game did not end, its display went.
    Frontend::SetDisplayLostHandler(
        [] { Emulator::GetInstance().EndForLostDisplay(); }, "the game ends",
        Common::Log::Level::Critical, Frontend::DisplayLostExitCode);
    if (const auto why = Frontend::StartVideo()) {
        Fail(fmt::format("The game window cannot be opened: SDL video failed ({})", *why));
    }
    window = std::make_unique<Frontend::WindowSDL>(
        static_cast<s32>(settings->GetWindowWidth()), static_cast<s32>(settings->GetWindowHeight()),
        controllers, input_services, window_title);
    if (const auto why = window->CreateError()) {
        window.reset();
        Fail(fmt::format("The game window cannot be opened: SDL could not create it ({})", *why));
    }
    Frontend::g_window = window.get();
    // The window lives to the end of the process, and so does its title's sink; long start-up
    // work on this thread (shader preparation) shows its progress there.
    title_sink = std::make_unique<Frontend::SdlWindowTitleSink>(window->Handle());
    Common::SetWindowTitleSink(title_sink.get());
    Input::ReloadInputsForRunningGame();
    if (auto icon = mounts.ReadFile("/app0/sce_sys/icon0.png", MaxIconFileSize)) {
        window->SetIcon(*icon);
    } else {
        window->SetIcon({});
    }
    Input::SetTestScriptQuitHandler(&QuitFromScript);
    // The graphics driver's registration makes the presenter for this window.
    InstallPresenterFactory(*window);

    auto* linker = Linker::Instance();
    // The environment goes into guest memory with the arguments when the game starts.
    linker->SetGuestEnvironment(env, &Libraries::Kernel::g_guest_environ_list,
                                std::size(Libraries::Kernel::g_guest_environ));
    linker->SetGuestFileOpener([](const std::string& path) {
        return FileSys::GetMountTable().OpenFile(path, Common::FS::FileAccessMode::Read);
    });
    SetSystemModulesDir(settings->GetSysModulesDir());
    Libraries::InitHLELibs(&linker->GetHLESymbols());
    linker->SetPatchFolderScan(EmulatorState::GetInstance()->auto_patches_enabled);
    if (linker->LoadModule(guest_executable) < 0) {
        Fail(fmt::format("Failed to load game's eboot.bin: {}", guest_executable));
    }
    linker->LoadGameModules();

    // Play time is kept for a game with a plain serial: the serial is the record's key.
    if (SerialFolderName(serial) == serial) {
        const auto& engine_dir = Common::FS::GetUserPath(Common::FS::PathType::EngineDir);
        std::filesystem::create_directories(engine_dir, ec);
        play_time = std::make_unique<PlayTimeRecord>(engine_dir / "play_time.txt", serial);
        play_time->Start();
    }
    // The game hooks patch the game's code on its main thread, before its entry.
    static PcSettingsRows pc_settings_rows;
    GameUi::SetPcSettings(&pc_settings_rows);
    GameHooks::RegisterInstalls(*linker);
    // The upscaler resolve sets the camera-jitter hook's phase count once the hook is in.
    Render::Vk::UpscaleExchange& upscale = Render::Vk::GetUpscaleExchange();
    upscale.set_jitter_phase_count.store(&DlssJitter::SetPhaseCount);
    upscale.jitter_hook_installed.store([] { return DlssJitter::GetBlock() != nullptr; });
    game_running.store(true, std::memory_order_release);
    if (&Libraries::VideoOut::ShowBlankFrames != nullptr) {
        Libraries::VideoOut::ShowBlankFrames();
    }
    linker->Execute(game_args);
    // A game whose main thread returns without ending the process closes its window, as
    // the console ends such a game. The watcher only waits; the process ends with _exit.
    std::thread{[linker] {
        Common::SetCurrentThreadName("VantorEmberlin:MainThreadWatch");
        linker->WaitForMainThread();
        LOG_INFO(Loader, "The game's main thread returned");
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    }}.detach();

    window->StartInputTimers();
    while (window->IsOpen()) {
        window->WaitEvent();
    }
    LOG_INFO(Frontend, "The game window was closed");
    EndProcess(0);
}

} // namespace Core
