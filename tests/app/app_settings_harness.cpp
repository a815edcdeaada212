// Applies the user folder's settings.ini as a run would, on a machine described by the
// arguments, and prints what came of it: every VANTOR_ switch of the environment, the
// emulator settings' per-game overrides and the Config log lines. Run in a child with a clean
// environment by app_settings_test.
//   app_settings_harness <title id> <processors> <video MB> <GPU name> <auto level> <refresh>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>
#include "app/app_settings.h"
#include "common/logging/backend.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "support/log_capture.h"

extern char** environ;

namespace {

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
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s title processors video_mb gpu_name level refresh\n",
                     argv[0]);
        return 2;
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
    App::SetStartupMachine(machine);

    App::AppSettings settings;
    settings.Load();
    std::printf("loaded %s\n", settings.loaded ? "true" : "false");
    settings.Apply(title);
    Common::Log::FlushAll();

    std::vector<std::string> switches;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view{*entry}.starts_with("VANTOR_") &&
            !std::string_view{*entry}.starts_with("VANTOR_USER_DIR=")) {
            switches.emplace_back(*entry);
        }
    }
    std::sort(switches.begin(), switches.end());
    for (const auto& line : switches) {
        std::printf("env %s\n", line.c_str());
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
