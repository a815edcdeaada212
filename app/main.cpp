// Program entry: reads the command line, waits for an earlier copy when asked, opens the
// start-up log, finds the game folder, loads the key store, the settings and the users, and
// hands the game to the emulator, which runs it and ends the process itself.
#include "app/app_settings.h"
#include "app/game_folder.h"
#include "app/launcher/launcher.h"
#include "app/single_instance.h"
#include "common/assert.h"
#include "common/auto_quality.h"
#include "common/env_switch.h"
#include "common/host/descriptors.h"
#include "common/key_manager.h"
#include "common/logging/backend.h"
#include "common/logging/log.h"
#include "common/memory_patcher.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "common/video_memory.h"
#include "core/emulator_settings.h"
#include "core/file_sys/mount_table.h"
#include "core/signals.h"
#include "core/user_settings.h"
#include "emulator/emulator.h"
#include "sdl_window/message_box.h"
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    // The player's VANTOR_ variables become the switch table's first values now, before any
    // thread starts; from here on nothing in the program writes the process environment.
    Common::SnapshotEnvSwitches();
    // Every write to a socket or pipe checks its result: a reader that left is an error
    // there, never the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The game's arguments are the ones after the first "--"; the parser sees the rest.
    std::vector<std::string> program_args;
    std::vector<std::string> game_args;
    bool after_separator = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg{argv[i]};
        if (!after_separator && arg == "--") {
            after_separator = true;
        } else if (after_separator) {
            game_args.push_back(arg);
        } else {
            program_args.push_back(arg);
        }
    }

    CLI::App cli{"Vantor Emberlin"};
    cli.name(argc > 0 ? argv[0] : "VantorEmberlin");
    cli.allow_extras();
    std::optional<std::string> game;
    std::optional<std::string> override_root;
    std::optional<int> wait_for_pid;
    std::optional<std::string> patch_file;
    bool wait_for_debugger = false;
    bool ignore_patch = false;
    bool log_append = false;
    cli.description("Runs Vantor Emberlin (title IDs CUSA51807 and CUSA51826) from the console "
                    "game's files.");
    cli.footer("Arguments after -- go to the game.");
    cli.add_option("-g,--game", game,
                   "The game's folder, its .zar archive or its eboot.bin (without it: the folder "
                   "in game_path.txt, else a folder picker asks and remembers the choice)");
    cli.add_option("--override-root", override_root,
                   "A folder to take as the game's root (/app0) in place of the game's folder")
        ->check(CLI::ExistingDirectory);
    cli.add_option("--wait-for-pid", wait_for_pid,
                   "Wait for the process with this id to end before starting");
    cli.add_option("-p,--patch", patch_file,
                   "A patch file to apply in place of those of the patches folder (a relative "
                   "name not found is looked for there)");
    cli.add_flag("--wait-for-debugger", wait_for_debugger,
                 "Wait until a debugger attaches before the game runs");
    cli.add_flag("-i,--ignore-game-patch", ignore_patch,
                 "Leave out the game's <game>-UPDATE or <game>-patch folder");
    cli.add_flag("--log-append", log_append,
                 "Append to the run's log instead of starting it afresh");
    std::vector<std::string> reversed{program_args.rbegin(), program_args.rend()};
    try {
        cli.parse(reversed);
    } catch (const CLI::ParseError& e) {
        return cli.exit(e);
    }
    // A misspelt option or a folder given without --game does not stop the start; the log
    // names what was left out once it is open.
    const std::vector<std::string> ignored_args = cli.remaining();

    if (wait_for_pid) {
        Core::WaitForPid(*wait_for_pid);
    }
    switch (App::EnsureSingleInstance()) {
    case App::InstanceCheck::Go:
        break;
    case App::InstanceCheck::AnotherRuns:
        return 0;
    case App::InstanceCheck::FolderNotWritable:
        return 1;
    }
    // One descriptor is kept aside for the program's own files, so that a game that holds
    // every other one at its end still has its play time, settings and overlay layout written.
    Common::Host::KeepDescriptorReserve();
    // The graphics cards are asked on a thread of their own while the log, the game folder and
    // the settings are read and the game is loaded: loading the drivers is most of the start
    // before the renderer, whose instance then finds them loaded. The drivers read the process
    // environment meanwhile, which is why the settings put their switches in the switch table
    // and never in the environment (setenv on one thread beside getenv on another reads freed
    // memory). On a host without a card's device node the answer is known without the drivers
    // (QueryVideoMemory does not wait), so nothing is asked.
    std::jthread gpu_query;
    if (HasGraphicsDeviceNode("/dev")) {
        gpu_query = std::jthread{[] {
            Common::SetCurrentThreadName("VantorEmberlin:GpuQuery");
            AskTheGraphicsCards();
        }};
    }

    Common::Log::Initialize("startup.log");
    // The full crash report goes beside the run's logs, whatever folder the program started in.
    Core::SignalDispatch::Instance().SetCrashReportPath(Common::FS::PathToUTF8String(
        Common::FS::GetUserPath(Common::FS::PathType::LogDir) / "crash.dmp"));
    std::string run_line;
    for (int i = 0; i < argc; ++i) {
        run_line += (i == 0 ? "" : " ");
        run_line += argv[i];
    }
    LOG_INFO(Debug, "Run: {}", run_line);
    if (!ignored_args.empty()) {
        std::string ignored;
        for (const auto& arg : ignored_args) {
            ignored += (ignored.empty() ? "" : " ") + arg;
        }
        LOG_WARNING(Debug,
                    "Command line: {} ignored: not an option of this program (the game's folder "
                    "goes after --game, the game's own arguments after --)",
                    ignored);
    }

    std::optional<std::filesystem::path> folder;
    if (game) {
        folder = App::ResolveGameFolder(std::filesystem::path{*game});
        if (!folder) {
            const std::string message = fmt::format(
                "The selected path must be the game's folder, its eboot.bin, or a parent with "
                "one supported CUSA folder: {}",
                *game);
            const std::string problem = App::DescribeGameFolderProblem(*game);
            LOG_CRITICAL(Debug, "{}", message);
            LOG_CRITICAL(Debug, "{}", problem);
            Common::Log::FlushAll();
            Frontend::ShowMessage(Frontend::MessageKind::Error, message + "\n" + problem);
            return 1;
        }
    } else {
        const App::PickedFolder picked = App::PickGameFolder();
        folder = picked.folder;
        if (!folder && picked.no_picker) {
            // The player has been told on standard error which file to write the folder into.
            LOG_CRITICAL(Debug, "No game folder known, and no folder picker could be shown");
            Common::Log::FlushAll();
            return 1;
        }
        if (!folder) {
            LOG_INFO(Debug, "No game folder selected");
            Common::Log::FlushAll();
            std::fprintf(stderr, "No game folder selected: start with --game <folder> or "
                                 "write the folder's path into game_path.txt\n");
            return 0;
        }
    }
    LOG_INFO(Debug, "Game folder: {}", Common::FS::PathToUTF8String(*folder));
    const std::string title_id =
        App::GetGameFolderTitleId(*folder).value_or(std::string{App::DefaultTitleId});

    KeyManager::GetInstance()->LoadFromFile();
    EmulatorSettingsImpl::GetInstance()->Load();
    UserSettingsImpl::GetInstance()->Load();

    // The machine the settings ask, for the launcher's GPU facts and its automatic preset too
    // (the GPU facts are read once: a launcher that asked a plain machine would leave the start
    // without the card, and its automatic preset would upscale on a device drawing on the
    // processor).
    App::SetStartupMachine(App::RealStartupMachine());
    // The launcher only when the player did not name the game on the command line.
    if (!game && App::ShouldShowLauncher() && !App::Launcher::RunLauncher(*folder)) {
        LOG_INFO(Frontend, "Launcher closed without playing");
        Common::Log::FlushAll();
        return 0;
    }

    // settings.ini is read now, after the launcher had its say, and applied once the game's
    // own emulator settings and the run's log are in place, before the window exists.
    App::AppSettings app_settings;
    app_settings.Load();
    if (patch_file) {
        MemoryPatcher::g_patch_file = *patch_file;
    }
    if (ignore_patch) {
        Core::FileSys::g_ignore_game_patch = true;
    }

    auto& emulator = Core::Emulator::GetInstance();
    emulator.SetPreStartCallback([&app_settings, title_id] {
        app_settings.Apply(title_id);
        if (Common::EnvironmentWrittenSinceSnapshot()) {
            LOG_ERROR(Config, "The process environment was written after the start: a library "
                              "thread reading it may have read freed memory");
#ifndef NDEBUG
            ASSERT_MSG(false, "the process environment was written after the start");
#endif
        }
    });
    // The automatic quality's last record is written and its writer joined as the run ends.
    emulator.SetExtraShutdownStep([] { AutoQuality::EndSession(); });
    emulator.SetReleaseBeforeExit(&App::ReleaseSingleInstance);
    emulator.SetExecutablePath(argv[0]);
    emulator.SetWaitForDebugger(wait_for_debugger);
    std::optional<std::filesystem::path> root;
    if (override_root) {
        root = std::filesystem::path{*override_root};
    }
    // An archive is its own root; a folder's executable is its eboot.bin.
    emulator.Run(*folder, game_args, root, {}, {}, log_append);
    Common::Log::FlushAll();
    return 0;
}
