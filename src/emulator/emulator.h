// The one object that owns a running game's start-up and its end.
#pragma once

#include "common/types.h"
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace Frontend {
class WindowSDL;
class SdlWindowTitleSink;
}

namespace Core {

class PlayTimeRecord;
class TranslatorGuestMemory;

struct ExtraMount {
    std::filesystem::path host_path;
    std::string guest_path;
};

/// Where a game lies: the folder or archive mounted at "/app0" and the executable inside it.
struct GameRoot {
    std::filesystem::path executable; ///< The executable's host path (or archive path + inner).
    std::filesystem::path root;       ///< The game's folder or its .zar archive.
    std::filesystem::path relative;   ///< The executable's path inside the root; empty: none.
};

/// Settles the root and the executable's path inside it from the path the player gave: a
/// folder means its eboot.bin, a path through a ".zar" archive is split at the archive, else
/// the override root or the executable's folder is the root.
GameRoot SettleGameRoot(std::filesystem::path executable,
                        const std::optional<std::filesystem::path>& override_root);

/// An update, patch or mods folder (or archive) as root becomes its base game when that
/// exists beside it.
void ResolveBaseGame(std::filesystem::path& root);

/// The executable's path relative to the root, empty when it lies outside it.
std::filesystem::path GetRelativeExecutablePath(const std::filesystem::path& executable,
                                                const std::filesystem::path& root);

/// Whether a name from the game's files may name a folder as it stands: not empty, and only
/// letters, digits, '_' and '-' (so never "." or "..", never a path).
bool IsPlainFolderName(std::string_view name);

/// The serial as a folder name when it is plain (IsPlainFolderName); else "no_serial", so
/// that a name from the game's files never climbs out of the user folders.
std::string SerialFolderName(std::string_view serial);

class Emulator {
public:
    static Emulator& GetInstance();

    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    void SetExecutablePath(const char* path) { executable_path = path; }
    void SetWaitForDebugger(bool wait) { wait_for_debugger = wait; }
    void SetPreStartCallback(std::function<void()> callback) { pre_start = std::move(callback); }

    /// Starts the game and ends the process itself. Returns only when the executable's path
    /// inside the game root cannot be derived.
    void Run(std::filesystem::path executable, std::vector<std::string> game_args,
             std::optional<std::filesystem::path> override_root,
             const std::vector<ExtraMount>& extra_mounts, const std::vector<std::string>& env,
             bool log_append);

    /// The command line that starts this game again with another executable: the host path
    /// of the requested executable (or its guest path inside an archive) and its arguments.
    std::vector<std::string> RelaunchArgs(const std::filesystem::path& executable,
                                          const std::vector<std::string>& game_args) const;
    /// RelaunchArgs, then Relaunch: the game's request to run another executable.
    [[noreturn]] void BuildRelaunchArgs(const std::filesystem::path& executable,
                                        const std::vector<std::string>& game_args);
    /// Starts the program anew with the arguments (after this process has ended, which it
    /// then does with exit code 0; 1 when the start failed).
    [[noreturn]] void Relaunch(std::vector<std::string> args);

    /// How Relaunch starts the new process: program, then its argument vector (argv[0] the
    /// program, null-terminated); 0 or an errno value. posix_spawn unless a test sets another.
    using SpawnHook = int (*)(const char* program, char* const argv[]);
    void SetSpawnHook(SpawnHook hook) { spawn = hook; }

    /// Saves what must not be lost (the log first of all). Any thread, any number of times:
    /// only the first call works; a call from inside a running shutdown on the same thread
    /// returns at once, others wait for the first to finish. One that has not ended after 10 s
    /// says what it waits for and ends the process with exit_code.
    void Shutdown(s32 exit_code = 1);

    /// A step Shutdown runs after its own and before the log's flush (on the thread that
    /// shuts down), for a service that stops with the program; null for none.
    void SetExtraShutdownStep(std::function<void()> step) { extra_shutdown_step = std::move(step); }

    /// A step EndProcess runs after the shutdown, as the process ends, for what another start
    /// waits on (the user folder's lock); it frees nothing a running thread can reach and must
    /// be async-signal-safe. Null for none.
    void SetReleaseBeforeExit(void (*step)()) { release_before_exit = step; }

    /// Shutdown, then the process ends with the status (that of the first call, when several
    /// threads end it at once), without static destructors (guest threads may still run).
    /// What the player and another start see goes first: the release step above, then the
    /// connection to the display, which takes the window off the screen; the host gives the
    /// process's memory back after its end (Common::Host::EndProcessLeavingTeardown).
    [[noreturn]] void EndProcess(s32 status);

    /// EndProcess for a display that went while the game ran (its own status): the shutdown
    /// then saves first and does not wait for a present the driver cannot finish.
    [[noreturn]] void EndForLostDisplay();

    /// Whether the game's code has been started.
    bool IsGameRunning() const { return game_running.load(std::memory_order_acquire); }

    /// Whether the shutdown step has completed.
    bool IsShutDown() const { return shut_down.load(std::memory_order_acquire); }

private:
    Emulator();
    ~Emulator();

    /// Ends a start-up that cannot go on: the message to the log (naming the caller's place)
    /// and to standard error.
    [[noreturn]] void Fail(const std::string& message,
                           std::source_location where = std::source_location::current());

    const char* executable_path = nullptr;
    SpawnHook spawn = nullptr;
    bool wait_for_debugger = false;
    std::function<void()> pre_start;
    std::function<void()> extra_shutdown_step;
    void (*release_before_exit)() = nullptr;
    std::unique_ptr<Frontend::WindowSDL> window;
    /// Shows start-up progress (shader preparation) in the window's title.
    std::unique_ptr<Frontend::SdlWindowTitleSink> title_sink;
    std::unique_ptr<PlayTimeRecord> play_time;
    std::unique_ptr<TranslatorGuestMemory> translator_memory;

    std::mutex shutdown_mutex;
    std::atomic<bool> shut_down{false};
    std::atomic<bool> game_running{false};
    std::atomic<u64> shutdown_thread{0};
    /// Set by EndForLostDisplay before its shutdown.
    std::atomic<bool> display_lost{false};
    /// The status of the first EndProcess, which every later one ends with.
    static constexpr s32 NoEndStatus = std::numeric_limits<s32>::min();
    std::atomic<s32> end_status{NoEndStatus};
};

} // namespace Core
