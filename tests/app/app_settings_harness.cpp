// Applies the user folder's settings.ini as a run would, on a machine described by the
// arguments, and prints what came of it: every VANTOR_ switch the readers see, the emulator
// settings' per-game overrides, the Config log lines and whether the process environment was
// written. Run in a child with a clean environment by app_settings_test.
//   app_settings_harness <title id> <processors> <video MB> <GPU name> <auto level> <refresh>
//                        [held|full] [cpu]
// With "full" every atomic write fails as on a full disk. With "held" the graphics cards are
// asked as the program asks them, on a thread of their own
// over a device folder with a card's node, and the answer is held until the settings ask for
// the GPU facts: all the settings do before then runs while the query does. With "cpu" the
// Vulkan device is a software one, that draws on the processor.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include "app/app_settings.h"
#include "common/env_switch.h"
#include "common/logging/backend.h"
#include "common/path_util.h"
#include "common/video_memory.h"
#include "core/emulator_settings.h"
#include "support/failing_writes.h"
#include "support/log_capture.h"

namespace {

struct HeldQuery {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;         ///< the query thread is in the devices' query
    bool settings_asked = false; ///< the settings asked for the GPU facts
    std::pair<u64, std::string> answer;
};

HeldQuery& Held() {
    static HeldQuery held;
    return held;
}

std::pair<u64, std::string> AskHeld() {
    auto& held = Held();
    std::unique_lock lock{held.mutex};
    held.inside = true;
    held.changed.notify_all();
    held.changed.wait_for(lock, std::chrono::seconds{30}, [&] { return held.settings_asked; });
    std::printf("written during the card query %s\n",
                Common::EnvironmentWrittenSinceSnapshot() ? "yes" : "no");
    return held.answer;
}

template <typename T>
void PrintOverride(const char* key, const T& setting) {
    if (const auto value = setting.GetGameSpecific()) {
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, bool>) {
            std::printf("override %s=%s\n", key, *value ? "true" : "false");
        } else if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>) {
            std::printf("override %s=%s\n", key, value->c_str());
        } else {
            std::printf("override %s=%lld\n", key, static_cast<long long>(*value));
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    // As the program does first thing: the player's switches into the table.
    Common::SnapshotEnvSwitches();
    bool held = false;
    bool full = false;
    bool cpu = false;
    for (int i = 7; i < argc; ++i) {
        held = held || std::string_view{argv[i]} == "held";
        full = full || std::string_view{argv[i]} == "full";
        cpu = cpu || std::string_view{argv[i]} == "cpu";
    }
    if (argc < 7 || argc - 7 != int{held} + int{full} + int{cpu} || (held && full)) {
        std::fprintf(stderr,
                     "usage: %s title processors video_mb gpu_name level refresh [held|full] "
                     "[cpu]\n",
                     argv[0]);
        return 2;
    }
    std::optional<Test::FailingAtomicWrites> full_disk;
    if (full) {
        full_disk.emplace();
    }
    const std::string title = argv[1];
    const unsigned processors = static_cast<unsigned>(std::atoi(argv[2]));
    const u64 video_mb = std::strtoull(argv[3], nullptr, 10);
    const std::string gpu = argv[4];
    const int level = std::atoi(argv[5]);
    const u32 refresh = static_cast<u32>(std::atoi(argv[6]));

    Common::FS::SetUserRoot(std::getenv("VANTOR_USER_DIR"));
    Test::LogCapture log;
    App::StartupMachine machine;
    machine.logical_processors = [processors] { return processors; };
    machine.video_memory = [video_mb, gpu] { return std::pair<u64, std::string>{video_mb, gpu}; };
    machine.decide_quality = [level] {
        return App::AutoQualityChoice{level, "a test's choice"};
    };
    machine.begin_quality_session = [] { std::printf("session begun\n"); };
    machine.monitor_refresh = [refresh] { return refresh; };
    machine.software_device = [cpu] { return cpu; };
    std::jthread card_query;
    if (held) {
        const std::filesystem::path dev =
            std::filesystem::path{std::getenv("VANTOR_USER_DIR")} / "dev";
        std::filesystem::create_directories(dev / "dri");
        std::ofstream{dev / "dri" / "card0"};
        Held().answer = {video_mb, gpu};
        SetGraphicsCardsQueryForTesting(dev, &AskHeld);
        machine.video_memory = [] {
            {
                std::scoped_lock lock{Held().mutex};
                Held().settings_asked = true;
            }
            Held().changed.notify_all();
            return QueryVideoMemory();
        };
        card_query = std::jthread{[] { AskTheGraphicsCards(); }};
        std::unique_lock lock{Held().mutex};
        Held().changed.wait(lock, [] { return Held().inside; });
    }
    App::SetStartupMachine(machine);

    App::AppSettings settings;
    settings.Load();
    std::printf("loaded %s\n", settings.loaded ? "true" : "false");
    settings.Apply(title);
    Common::Log::FlushAll();
    std::printf("written %s\n", Common::EnvironmentWrittenSinceSnapshot() ? "yes" : "no");

    for (const auto& [name, value] : Common::ListEnvSwitches()) {
        if (name != Common::FS::UserDirEnv) {
            std::printf("env %s=%s\n", name.c_str(), value.c_str());
        }
    }
    const auto emulator = EmulatorSettingsImpl::GetInstance();
    PrintOverride("full_screen", emulator->gpu.full_screen);
    PrintOverride("full_screen_mode", emulator->gpu.full_screen_mode);
    PrintOverride("window_width", emulator->gpu.window_width);
    PrintOverride("window_height", emulator->gpu.window_height);
    PrintOverride("fps_limit", emulator->gpu.fps_limit);
    PrintOverride("vblank_frequency", emulator->gpu.vblank_frequency);
    PrintOverride("present_mode", emulator->gpu.present_mode);
    PrintOverride("show_fps_counter", emulator->general.show_fps_counter);
    PrintOverride("fsr_enabled", emulator->gpu.fsr_enabled);
    PrintOverride("rcas_enabled", emulator->gpu.rcas_enabled);
    PrintOverride("hdr_allowed", emulator->gpu.hdr_allowed);
    // A captured line is "LEVEL  Class  thread  message", warnings with " (file:line)".
    const std::regex form{R"(^(\S+)\s+(\S+)\s+(\S+)  (.*?)( \([^()]*:[0-9]+\))?$)"};
    for (const auto& line : log.Lines()) {
        std::smatch parts;
        if (line.level >= Common::Log::Level::Info && std::regex_match(line.text, parts, form) &&
            parts[2] == "Config") {
            std::printf("log %s %s\n", line.level == Common::Log::Level::Info ? "I" : "W",
                        parts[4].str().c_str());
        }
    }
    return 0;
}
