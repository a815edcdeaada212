// The launcher: its settings.ini line editor and window scale as tables, and the window itself
// under Xvfb (SDL's software renderer, a fixed frame clock), driven with xdotool and read
// back with xwininfo and ImageMagick.
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <fmt/format.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include "app/launcher/ini_editor.h"
#include "app/launcher/launcher.h"
#include "app/launcher/launcher_facts.h"
#include "app/program_runner.h"
#include "common/types.h"
#include "support/test_env.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using App::Launcher::SetIniValue;

std::vector<std::string> Lines(std::initializer_list<const char*> lines) {
    return {lines.begin(), lines.end()};
}

TEST(LauncherIniEditor, SetsOneKeyAndKeepsEveryOtherLine) {
    struct Case {
        const char* name;
        std::vector<std::string> before;
        const char* section;
        const char* comment;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"a new section after a blank line", Lines({"[Display]", "fps_limit = 60"}), "Launcher",
         "Shown before the game.",
         Lines({"[Display]", "fps_limit = 60", "", "[Launcher]", "; Shown before the game.",
                "show_launcher = false"})},
        {"a new section in an empty file", {}, "Launcher", "",
         Lines({"[Launcher]", "show_launcher = false"})},
        {"no second blank line", Lines({"a = 1", "  "}), "Launcher", "",
         Lines({"a = 1", "  ", "[Launcher]", "show_launcher = false"})},
        {"changed where it stands", Lines({"[Graphics]", "  Show_Launcher=yes\r", "[Launcher]"}),
         "Launcher", "a comment", Lines({"[Graphics]", "show_launcher = false", "[Launcher]"})},
        {"after the section's last key, before its blank lines",
         Lines({" [launcher] ", "x = 1", "", "", "[Other]", "y = 2"}), "Launcher", "",
         Lines({" [launcher] ", "x = 1", "show_launcher = false", "", "", "[Other]", "y = 2"})},
        {"right after an empty section's header", Lines({"[Launcher]", "", "[Other]"}),
         "Launcher", "", Lines({"[Launcher]", "show_launcher = false", "", "[Other]"})},
        {"a commented-out key is not the key",
         Lines({"[Launcher]", "; show_launcher = true"}), "Launcher", "",
         Lines({"[Launcher]", "; show_launcher = true", "show_launcher = false"})},
        {"the last of two lines, the other one gone",
         Lines({"[A]", "show_launcher = 1", "x = 2", "[Launcher]", "show_launcher = 0", "y = 3"}),
         "Launcher", "", Lines({"[A]", "x = 2", "[Launcher]", "show_launcher = false", "y = 3"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = c.before;
        SetIniValue(lines, c.section, "show_launcher", "false", c.comment);
        EXPECT_EQ(lines, c.after);
    }
}

TEST(LauncherWindow, ScaleAndFirstTab) {
    struct Case {
        float content_scale;
        int width, height;
        int want_width, want_height;
    };
    const Case cases[] = {
        {1.0f, 1920, 1080, 1344, 755}, {1.0f, 1280, 720, 1152, 648},
        {1.25f, 1920, 1080, 1600, 900}, {4.0f, 1920, 1080, 1344, 755},
        {0.5f, 1920, 1080, 1344, 755}, {1.0f, 640, 480, 768, 432},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                     std::to_string(c.content_scale));
        const float s = App::Launcher::LauncherScale(c.content_scale, c.width, c.height);
        EXPECT_EQ(static_cast<int>(1280 * s), c.want_width);
        EXPECT_EQ(static_cast<int>(720 * s), c.want_height);
    }
    EXPECT_EQ(App::Launcher::FirstTabFromText(nullptr), 0);
    EXPECT_EQ(App::Launcher::FirstTabFromText("3"), 3);
    EXPECT_EQ(App::Launcher::FirstTabFromText("9"), 5);
    EXPECT_EQ(App::Launcher::FirstTabFromText("-2"), 0);
    EXPECT_EQ(App::Launcher::FirstTabFromText("page"), 0);
}

TEST(LauncherFacts, PlayTime) {
    ::Test::TempDir dir;
    const fs::path file = dir.Path() / "play_time.txt";
    std::ofstream{file} << "CUSA51826 9:59:59 2026-01-01\n"
                           "CUSA51807 oops\n"
                           "CUSA51807\n"
                           "x CUSA51807  3:07:45 2026-01-02 10:00:00\n"
                           "CUSA51807 1:00:00\n";
    EXPECT_EQ(App::Launcher::PlayTimeText(file, "CUSA51807"), "3h 07m played");
    EXPECT_EQ(App::Launcher::PlayTimeText(file, "CUSA51826"), "9h 59m played");
    EXPECT_EQ(App::Launcher::PlayTimeText(file, "CUSA00000"), "");
    std::ofstream{file} << "CUSA51807 0:00:30 x\nCUSA51807 99999999999999999999:00:00\n";
    EXPECT_EQ(App::Launcher::PlayTimeText(file, "CUSA51807"), "0h 00m played");
    std::ofstream{file, std::ios::trunc} << "CUSA51807 99999999999999999999:00:00\n";
    EXPECT_EQ(App::Launcher::PlayTimeText(file, "CUSA51807"), "");
    EXPECT_EQ(App::Launcher::PlayTimeText(dir.Path() / "missing", "CUSA51807"), "");
}

TEST(LauncherFacts, LastSaveInWholeUtcDays) {
    using namespace std::chrono;
    ::Test::TempDir dir;
    const fs::path saves = dir.Path() / "CUSA51807";
    EXPECT_EQ(App::Launcher::SaveText(saves, system_clock::now()), "");
    fs::create_directories(saves / "slot" / "deeper");
    const fs::path file = saves / "slot" / "deeper" / "data.bin";
    std::ofstream{file} << "save";
    std::ofstream{saves / "old.bin"} << "older";
    // 2026-03-01 23:30 UTC.
    const sys_seconds saved = sys_days{year{2026} / 3 / 1} + hours{23} + minutes{30};
    fs::last_write_time(file, file_clock::from_sys(saved));
    fs::last_write_time(saves / "old.bin",
                        file_clock::from_sys(saved - days{30}));
    struct Case {
        sys_seconds now;
        const char* want;
    };
    const Case cases[] = {
        {saved + minutes{20}, "Last saved today"},
        {saved + minutes{40}, "Last saved yesterday"}, // 00:10 the next day
        {saved - hours{2}, "Last saved today"},        // a save "from the future"
        {saved + days{1} + minutes{29}, "Last saved yesterday"},
        {saved + days{1} + minutes{31}, "Last saved 2 days ago"},
        {saved + days{400}, "Last saved 400 days ago"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(App::Launcher::SaveText(saves, c.now), c.want);
    }
}

std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[512];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            out.append(buffer, got);
        }
        ::pclose(pipe);
    }
    return out;
}

/// Like Shell, with the command's error output after its own.
std::string ShellWithErrors(const std::string& command) {
    return Shell("{ " + command + " 2>&1; }");
}

TEST(LauncherFacts, PlayTimeAndSaveTextsAgreeWithPythonsDatetime) {
    using namespace std::chrono;
    ::Test::TempDir dir;
    // Save times against launcher start times: midnight edges, leap days, a year's end, the
    // days before 1970 (floored, not truncated), a save "from the future", and a spread of
    // pseudo-random pairs.
    const auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int sec) {
        return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{sec};
    };
    std::vector<std::pair<sys_seconds, sys_seconds>> saves = {
        {at(2026, 3, 1, 23, 30, 0), at(2026, 3, 2, 0, 10, 0)},
        {at(2026, 3, 1, 0, 0, 0), at(2026, 3, 1, 23, 59, 59)},
        {at(2024, 2, 28, 12, 0, 0), at(2024, 3, 1, 0, 0, 0)},
        {at(2025, 2, 28, 12, 0, 0), at(2025, 3, 1, 0, 0, 0)},
        {at(2026, 12, 31, 23, 59, 59), at(2027, 1, 1, 0, 0, 0)},
        {at(1969, 12, 31, 23, 59, 0), at(1970, 1, 1, 0, 1, 0)},
        {at(1969, 12, 30, 0, 0, 1), at(1970, 1, 1, 0, 0, 0)},
        {at(2026, 3, 2, 8, 0, 0), at(2026, 3, 1, 9, 0, 0)},
        {at(2000, 1, 1, 0, 0, 0), at(2026, 12, 29, 1, 0, 0)},
    };
    u64 seed = 12345;
    const auto next = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<s64>(seed >> 33);
    };
    for (int i = 0; i < 24; ++i) {
        const sys_seconds saved{seconds{1'600'000'000 + next() % 200'000'000}};
        saves.emplace_back(saved, saved + seconds{next() % (40 * 86400)});
    }
    const std::vector<s64> played = {0,     30,    59,         60,        3599,
                                     3600,  11265, 86399,      3 * 86400 + 7,
                                     359999, 3600 * 1000 + 61, 123456789};

    const fs::path cases = dir.Path() / "cases.txt";
    {
        std::ofstream out{cases};
        for (const auto& [saved, now] : saves) {
            out << "save " << saved.time_since_epoch().count() << ' '
                << now.time_since_epoch().count() << '\n';
        }
        for (const s64 total : played) {
            out << "play " << total << '\n';
        }
    }
    const fs::path script = dir.Path() / "oracle.py";
    std::ofstream{script}
        << "import datetime, sys\n"
           "utc = datetime.timezone.utc\n"
           "for line in open(sys.argv[1]):\n"
           "    kind, *v = line.split()\n"
           "    if kind == 'save':\n"
           "        saved, now = (datetime.datetime.fromtimestamp(int(x), utc) for x in v)\n"
           "        age = (now.date() - saved.date()).days\n"
           "        print('Last saved today' if age < 1 else 'Last saved yesterday' if age == 1\n"
           "              else f'Last saved {age} days ago')\n"
           "    else:\n"
           "        t = datetime.timedelta(seconds=int(v[0]))\n"
           "        print(f'{t.days * 24 + t.seconds // 3600}h {t.seconds // 60 % 60:02}m played')\n";
    std::istringstream oracle{Shell("/usr/bin/python3 " + script.string() + " " + cases.string())};

    const fs::path folder = dir.Path() / "CUSA51807";
    fs::create_directories(folder / "slot");
    const fs::path file = folder / "slot" / "data.bin";
    std::ofstream{file} << "save";
    std::string want;
    for (const auto& [saved, now] : saves) {
        ASSERT_TRUE(std::getline(oracle, want)) << "the oracle ran short";
        fs::last_write_time(file, file_clock::from_sys(saved));
        EXPECT_EQ(App::Launcher::SaveText(folder, now), want)
            << saved.time_since_epoch().count() << " at " << now.time_since_epoch().count();
    }
    const fs::path play_time = dir.Path() / "play_time.txt";
    for (const s64 total : played) {
        ASSERT_TRUE(std::getline(oracle, want)) << "the oracle ran short";
        std::ofstream{play_time, std::ios::trunc}
            << "CUSA51807 " << fmt::format("{:d}:{:02d}:{:02d}", total / 3600, total / 60 % 60,
                                           total % 60)
            << " 2026-12-29 01:00:00\n";
        EXPECT_EQ(App::Launcher::PlayTimeText(play_time, "CUSA51807"), want) << total;
    }
}

/// An Xvfb server of the given size on a display number of its own; empty name when none
/// came up.
class Xvfb {
public:
    Xvfb(int width, int height)
        : server{std::to_string(width) + "x" + std::to_string(height) + "x24"},
          name{server.Name()} {}

private:
    ::Test::Xvfb server;

public:
    const std::string name;
};

/// The launcher harness in a process of its own on the virtual display.
class LauncherRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(game / "sce_sys");
        std::ofstream{game / "eboot.bin"} << "executable";
        fs::copy_file(::Test::FixturesDir() / "zar" / "param.sfo", game / "sce_sys" / "param.sfo");
        fs::create_directories(user);
    }
    void TearDown() override {
        if (child > 0) {
            kill(child, SIGKILL), waitpid(child, nullptr, 0);
        }
    }

    /// Starts the harness with a fixed clock of `frame_time` seconds a frame.
    void Start(const Xvfb& x, std::vector<std::pair<std::string, std::string>> env = {},
               float frame_time = 0.05f) {
        StartOn(x.name, std::move(env), frame_time);
    }
    void StartOn(const std::string& name, std::vector<std::pair<std::string, std::string>> env,
                 float frame_time = 0.05f) {
        display = name;
        clock_step = frame_time;
        const std::string step = std::to_string(frame_time);
        start_env = env;
        child = fork();
        if (child == 0) {
            const int out = open((dir.Path() / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                 0644);
            dup2(out, 1), dup2(out, 2);
            setenv("DISPLAY", name.c_str(), 1);
            setenv("VANTOR_USER_DIR", user.c_str(), 1);
            setenv("SDL_RENDER_DRIVER", "software", 1);
            // No silent fall-back to SDL's window-less drivers: a failed X connection ends the
            // launcher with SDL's reason.
            setenv("SDL_VIDEODRIVER", "x11", 1);
            unsetenv("VANTOR_TEST_SCRIPT");
            unsetenv("VANTOR_LAUNCHER_PAGE");
            for (const auto& [name, value] : env) {
                setenv(name.c_str(), value.c_str(), 1);
            }
            execl(LAUNCHER_HARNESS, LAUNCHER_HARNESS, game.c_str(), step.c_str(), nullptr);
            _exit(127);
        }
    }
    int Frames() {
        const std::string out = Output();
        const auto at = out.rfind("frame ");
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 6);
    }
    /// Waits (bounded) until the launcher has drawn count more frames: a loaded machine draws
    /// few of them a second with the software renderer.
    /// A launcher that has ended draws no more: the wait ends with it (it is reaped here).
    void WaitFrames(int count) {
        const int until = Frames() + count;
        for (int i = 0; i < 1200 && Frames() < until && child > 0; ++i) {
            if (waitpid(child, nullptr, WNOHANG) == child) {
                child = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
    }
    /// The launcher window's id once it is shown and past its intro, empty when none appears
    /// in time.
    std::string WaitForWindow() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes{2};
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string id =
                Shell("DISPLAY=" + display + " xdotool search --onlyvisible --name 'Vantor Emberlin'");
            if (!id.empty()) {
                const std::string window = id.substr(0, id.find('\n'));
                // No window manager gives it the focus, which its keys and mouse need.
                Shell("DISPLAY=" + display + " xdotool windowfocus --sync " + window);
                // The intro takes 0.55 s of the fixed clock.
                WaitFrames(static_cast<int>(0.6f / clock_step) + 1);
                return window;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
        // Say what the display holds, so a window that never showed can be told from one the
        // search missed.
        ADD_FAILURE() << "No visible launcher window on " << display << "; search without "
                      << "--onlyvisible: '"
                      << Shell("DISPLAY=" + display + " xdotool search --name 'Vantor Emberlin'")
                      << "'; window tree:\n"
                      << ShellWithErrors("DISPLAY=" + display + " xwininfo -root -tree")
                      << "\nlauncher's first lines:\n"
                      << Output().substr(0, 600);
        return {};
    }
    void Key(const std::string& keys) {
        Shell("DISPLAY=" + display + " xdotool key " + keys);
        WaitFrames(3);
    }
    void MouseTo(int x, int y, bool click = false) {
        Shell("DISPLAY=" + display + " xdotool mousemove " + std::to_string(x) + " " +
              std::to_string(y) + (click ? " click 1" : ""));
        WaitFrames(3);
    }
    /// The harness's answer ("true" or "false"), waiting a bounded time for it to end.
    std::string Result() {
        for (int i = 0; i < 1200 && child > 0; ++i) {
            if (waitpid(child, nullptr, WNOHANG) == child) {
                child = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
        const std::string out = Output();
        const auto at = out.find("result ");
        return at == std::string::npos ? "<none>" : out.substr(at + 7, out.find('\n', at) - at - 7);
    }
    std::string Output() { return AppTest::ReadText(dir.Path() / "out.txt"); }
    /// The colour of one screen pixel as "#RRGGBB".
    std::string Pixel(int x, int y) {
        return HexColour(Shell("DISPLAY=" + display + " import -window root -crop 1x1+" +
                               std::to_string(x) + "+" + std::to_string(y) + " txt:-"));
    }
    /// The first colour of ImageMagick's text listing as "#RRGGBB".
    static std::string HexColour(const std::string& text) {
        std::smatch match;
        static const std::regex colour{R"(srgba?\((\d+),(\d+),(\d+))"};
        if (!std::regex_search(text, match, colour)) {
            return "<none>";
        }
        char hex[8];
        std::snprintf(hex, sizeof(hex), "#%02X%02X%02X", std::stoi(match[1]), std::stoi(match[2]),
                      std::stoi(match[3]));
        return hex;
    }
    /// The colour of one pixel of a picture file as "#RRGGBB".
    std::string FilePixel(const fs::path& picture, int x, int y) {
        const std::string text = Shell("convert " + picture.string() + " -crop 1x1+" +
                                       std::to_string(x) + "+" + std::to_string(y) + " txt:-");
        return HexColour(text);
    }
    /// Window geometry from xwininfo: x, y, width, height.
    std::array<int, 4> Geometry(const std::string& id) {
        const std::string info = Shell("DISPLAY=" + display + " xwininfo -id " + id);
        std::array<int, 4> g{};
        const char* keys[] = {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:",
                              "Height:"};
        for (int i = 0; i < 4; ++i) {
            const auto at = info.find(keys[i]);
            if (at != std::string::npos) {
                g[i] = std::stoi(info.substr(at + std::strlen(keys[i])));
            }
        }
        return g;
    }

    ::Test::TempDir dir;
    fs::path game = dir.Path() / "game";
    fs::path user = dir.Path() / "user";
    pid_t child = -1;
    std::string display;
    float clock_step = 0.05f;
    std::vector<std::pair<std::string, std::string>> start_env;
};

TEST_F(LauncherRun, ReturnPlaysAndTheWindowIsSizedToTheDesktop) {
    Xvfb x{1920, 1080};
    ASSERT_FALSE(x.name.empty()) << "Xvfb could not be started";
    Start(x);
    const std::string window = WaitForWindow();
    ASSERT_FALSE(window.empty()) << Output();
    const auto g = Geometry(window);
    EXPECT_EQ(g[2], 1344);
    EXPECT_EQ(g[3], 755);
    Key("Return");
    EXPECT_EQ(Result(), "true");
    EXPECT_NE(Output().find("Launcher: drawn with software"), std::string::npos) << Output();
    // Closing writes the lines back: without a file it is made, with the automatic preset's
    // detail keys the launcher wrote into its rows at start.
    const std::string ini = AppTest::ReadText(user / "settings.ini");
    EXPECT_TRUE(ini.starts_with("[Graphics]\n; Share of 1080p")) << ini;
    EXPECT_NE(ini.find("\neffects_quality = "), std::string::npos) << ini;
    EXPECT_EQ(ini.find("\nquality = "), std::string::npos) << ini;
}

// The footer's Quit button at scale 0.9, from the window's left edge.
constexpr int QuitX = 309;

/// The close fade's times printed by the harness, one per frame of the fade.
std::vector<float> CloseTimes(const std::string& out) {
    std::vector<float> times;
    for (std::size_t at = out.find("closing "); at != std::string::npos;
         at = out.find("closing ", at + 1)) {
        times.push_back(std::strtof(out.c_str() + at + 8, nullptr));
    }
    return times;
}

TEST_F(LauncherRun, ReturnPlaysOnceTheFadeHasRun280Ms) {
    Xvfb x{1280, 720};
    ASSERT_FALSE(x.name.empty()) << "Xvfb could not be started";
    Start(x, {}, 0.02f);
    ASSERT_FALSE(WaitForWindow().empty()) << Output();
    Key("Return");
    EXPECT_EQ(Result(), "true");
    // The frame that took the key starts the fade at 0; every frame adds the clock's 20 ms,
    // and the loop ends at the first frame that starts with 280 ms or more behind it.
    const std::vector<float> times = CloseTimes(Output());
    ASSERT_GE(times.size(), 2u) << Output();
    EXPECT_EQ(times.front(), 0.0f);
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_NEAR(times[i] - times[i - 1], 0.02f, 1e-4f) << i;
    }
    EXPECT_GE(times.back(), 0.28f);
    EXPECT_LT(times[times.size() - 2], 0.28f);
}

TEST_F(LauncherRun, PlayTwiceKeepsTheFadeAndQuitDuringItDoesNotPlay) {
    // A slow fixed clock (4 ms a frame, 70 frames of fade) leaves time for a second click.
    struct Case {
        const char* name;
        bool quit; // the second click is on Quit, not on PLAY
        const char* want;
    };
    for (const Case c : {Case{"PLAY twice", false, "true"}, Case{"PLAY, then Quit", true, "false"}}) {
        SCOPED_TRACE(c.name);
        Xvfb x{1280, 720};
        ASSERT_FALSE(x.name.empty()) << "Xvfb could not be started";
        Start(x, {}, 0.004f);
        const std::string window = WaitForWindow();
        ASSERT_FALSE(window.empty()) << Output();
        const auto g = Geometry(window);
        // At scale 0.9: the PLAY button's left part at (86, 361); the footer's Quit button at
        // (QuitX, 618).
        MouseTo(g[0] + 86, g[1] + 361, true);
        for (int i = 0; i < 200 && CloseTimes(Output()).empty() && child > 0; ++i) {
            WaitFrames(1);
        }
        ASSERT_FALSE(CloseTimes(Output()).empty()) << Output();
        MouseTo(c.quit ? g[0] + QuitX : g[0] + 86, c.quit ? g[1] + 618 : g[1] + 361, true);
        // A second PLAY: still fading after the click was taken, so it came during the fade.
        // (A Quit ends the run at once; its fade times below show it came during the fade.)
        if (!c.quit) {
            ASSERT_GT(child, 0) << "the fade ended before the second click:\n" << Output();
        }
        EXPECT_EQ(Result(), c.want);
        const std::vector<float> times = CloseTimes(Output());
        ASSERT_GE(times.size(), 2u);
        // Never started again: every frame of the fade is 4 ms on from the one before.
        for (std::size_t i = 1; i < times.size(); ++i) {
            EXPECT_NEAR(times[i] - times[i - 1], 0.004f, 1e-4f) << i;
        }
        if (c.quit) {
            EXPECT_LT(times.back(), 0.28f);
        } else {
            EXPECT_GE(times.back(), 0.28f);
        }
        if (child > 0) {
            kill(child, SIGKILL), waitpid(child, nullptr, 0);
            child = -1;
        }
    }
}

TEST_F(LauncherRun, EveryTabCapturedFromTheScreenHasItsUnderlineAndPlayItsGradient) {
    Xvfb x{1280, 720};
    ASSERT_FALSE(x.name.empty()) << "Xvfb could not be started";
    // At scale 0.9 the underline runs 166 below the window's top, under each tab's title:
    // PLAY, DISPLAY, GRAPHICS, UPSCALING, CONTROLS, ADVANCED.
    const int tab_x[6] = {73, 137, 213, 297, 383, 467};
    const auto rgb = [](const std::string& hex) {
        return hex.size() == 7 ? std::stoul(hex.substr(1), nullptr, 16) : 0ul;
    };
    const auto accent = [&](const std::string& hex) {
        const unsigned long c = rgb(hex);
        return (c >> 16) > 200 && ((c >> 8) & 0xFF) < 130 && (c & 0xFF) < 90;
    };
    for (int tab = 0; tab < 6; ++tab) {
        SCOPED_TRACE("tab " + std::to_string(tab));
        Start(x, {{"VANTOR_LAUNCHER_PAGE", std::to_string(tab)}});
        const std::string window = WaitForWindow();
        ASSERT_FALSE(window.empty()) << Output();
        WaitFrames(8); // the page fades in over 280 ms
        const auto g = Geometry(window);
        const fs::path capture = dir.Path() / ("tab" + std::to_string(tab) + ".png");
        Shell("DISPLAY=" + display + " import -window root " + capture.string());
        ASSERT_TRUE(fs::exists(capture));
        const auto at = [&](int dx, int dy) { return FilePixel(capture, g[0] + dx, g[1] + dy); };
        for (int other = 0; other < 6; ++other) {
            EXPECT_EQ(accent(at(tab_x[other], 166)), other == tab)
                << "under tab " << other << ": " << at(tab_x[other], 166);
        }
        // The close button is not hovered: not its red.
        EXPECT_NE(at(g[2] - 38, 4), "#E81123");
        if (tab == 0) {
            // The PLAY button's gradient: bright red on the left, a darker red on the right.
            const unsigned long left = rgb(at(66, 361)), right = rgb(at(346, 361));
            EXPECT_GT(left >> 16, 0xE0u) << at(66, 361);
            EXPECT_LT(right >> 16, 0xC8u) << at(346, 361);
            EXPECT_GT(right >> 16, 0x90u) << at(346, 361);
            EXPECT_LT((right >> 8) & 0xFF, 0x30u) << at(346, 361);
        }
        if (child > 0) {
            kill(child, SIGKILL), waitpid(child, nullptr, 0);
            child = -1;
        }
    }
}

TEST_F(LauncherRun, TheHomePageTellsThePlayTimeAndYesterdaysSave) {
    using namespace std::chrono;
    fs::create_directories(user / "Engine");
    std::ofstream{user / "Engine" / "play_time.txt"}
        << "CUSA51826 9:00:00 2026-12-01 10:00:00\nCUSA51807 3:07:45 2026-12-28 23:30:00\n";
    const fs::path save = user / "Saves" / "CUSA51807" / "slot" / "data.bin";
    fs::create_directories(save.parent_path());
    std::ofstream{save} << "save";
    // 23:30 UTC of the day before today (UTC): "yesterday" however late today it is.
    const auto today = floor<days>(system_clock::now());
    fs::last_write_time(save, file_clock::from_sys(sys_seconds{today - minutes{30}}));
    Xvfb x{1280, 720};
    ASSERT_FALSE(x.name.empty()) << "Xvfb could not be started";
    Start(x);
    ASSERT_FALSE(WaitForWindow().empty()) << Output();
    Key("Escape");
    EXPECT_EQ(Result(), "false");
    EXPECT_NE(Output().find("status '3h 07m played   \xC2\xB7   Last saved yesterday'\n"),
              std::string::npos)
        << Output().substr(0, 400);
}

TEST_F(LauncherRun, EscapeLeavesASettingsTabThenQuits) {
    Xvfb x{1280, 720};
    ASSERT_FALSE(x.name.empty()) << "Xvfb could not be started";
    Start(x, {{"VANTOR_LAUNCHER_PAGE", "2"}});
    const std::string window = WaitForWindow();
    ASSERT_FALSE(window.empty()) << Output();
    const auto g = Geometry(window);
    EXPECT_EQ(g[2], 1152);
    EXPECT_EQ(g[3], 648);
    Key("Escape");
    EXPECT_GT(child, 0); // still open: the first Escape went to the home tab
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);
    Key("Escape");
    EXPECT_EQ(Result(), "false");
}

TEST_F(LauncherRun, TheCloseButtonTurnsRedAndTheSwitchIsWrittenAtClose) {
    std::ofstream{user / "settings.ini"} << "[Display]\r\nfps_limit = 60\r\n";
    Xvfb x{1920, 1080};
    ASSERT_FALSE(x.name.empty()) << "Xvfb could not be started";
    Start(x);
    const std::string window = WaitForWindow();
    ASSERT_FALSE(window.empty()) << Output();
    const auto g = Geometry(window);
    const float s = 1.05f;
    // Hover the close button (top right, 46 x 32 at scale s) and probe its fill away from the
    // cross.
    const int close_x = g[0] + g[2] - static_cast<int>(40 * s);
    const int close_y = g[1] + static_cast<int>(4 * s);
    MouseTo(close_x, close_y + 10);
    EXPECT_EQ(Pixel(close_x, close_y), "#E81123");

    // The "Show at start" switch in the footer: 50 x 26 at (40 + 14, bottom - 54 + 8).
    const int toggle_x = g[0] + static_cast<int>((40 + 14 + 25) * s);
    const int toggle_y = g[1] + g[3] - static_cast<int>((54 - 8 - 13) * s);
    MouseTo(toggle_x, toggle_y, true);
    MouseTo(close_x, close_y + 10, true);
    EXPECT_EQ(Result(), "false");
    const std::string ini = AppTest::ReadText(user / "settings.ini");
    EXPECT_TRUE(ini.starts_with("[Display]\nfps_limit = 60\n\n[Graphics]\n")) << ini;
    EXPECT_TRUE(ini.ends_with("\n\n[Launcher]\n; This window before the game. Off: the game "
                              "starts at once (delete the line to see it again).\n"
                              "show_launcher = false\n"))
        << ini;
}

TEST_F(LauncherRun, TabKeysMoveTheUnderlineAndThePlayButtonIsRed) {
    Xvfb x{1280, 720};
    ASSERT_FALSE(x.name.empty()) << "Xvfb could not be started";
    Start(x, {{"VANTOR_LAUNCHER_PAGE", "2"}});
    const std::string window = WaitForWindow();
    ASSERT_FALSE(window.empty()) << Output();
    const auto g = Geometry(window);
    // At scale 0.9: the tab underline 166 below the window's top, under PLAY at 73 and under
    // GRAPHICS at 213; the PLAY button's left part at (86, 361).
    const auto accent = [&](int dx, int dy) {
        const std::string hex = Pixel(g[0] + dx, g[1] + dy);
        if (hex.size() != 7) {
            return false;
        }
        const unsigned rgb = std::stoul(hex.substr(1), nullptr, 16);
        return (rgb >> 16) > 200 && ((rgb >> 8) & 0xFF) < 130 && (rgb & 0xFF) < 90;
    };
    WaitFrames(8); // the underline slides over 280 ms
    EXPECT_TRUE(accent(213, 166));
    EXPECT_FALSE(accent(73, 166));
    Key("shift+Tab");
    Key("shift+Tab");
    WaitFrames(8);
    EXPECT_TRUE(accent(73, 166));
    EXPECT_FALSE(accent(213, 166));
    EXPECT_TRUE(accent(86, 361)) << "the PLAY button";
    Key("Tab");
    Key("Tab");
    WaitFrames(8);
    EXPECT_TRUE(accent(213, 166));
    Key("Escape");
    Key("Escape");
    EXPECT_EQ(Result(), "false");
}

TEST_F(LauncherRun, ASegmentClickedOnASettingsPageIsWrittenAtClose) {
    std::ofstream{user / "settings.ini"} << "[Display]\nfps_limit = 60\n";
    Xvfb x{1280, 720};
    ASSERT_FALSE(x.name.empty()) << "Xvfb could not be started";
    Start(x, {{"VANTOR_LAUNCHER_PAGE", "1"}});
    const std::string window = WaitForWindow();
    ASSERT_FALSE(window.empty()) << Output();
    WaitFrames(8); // the page fades in over 280 ms
    const auto g = Geometry(window);
    const float s = 0.9f;
    // The first segment ("Windowed") of the first row: the editors start 300 right of the
    // content's left edge (the window's 56 padding), the first row's segments 234 down.
    MouseTo(g[0] + static_cast<int>((56 + 300 + 15) * s), g[1] + static_cast<int>(234 * s),
            true);
    Key("Escape");
    Key("Escape");
    EXPECT_EQ(Result(), "false");
    const std::string ini = AppTest::ReadText(user / "settings.ini");
    EXPECT_TRUE(ini.starts_with("[Display]\nfps_limit = 60\n; Borderless is a fullscreen "
                                "window: instant alt-tab.\ndisplay_mode = Windowed\n"))
        << ini;
}

// settings.ini as Python's configparser reads it: "section.key=value" lines in file order.
std::string ReadWithConfigParser(const fs::path& ini, const fs::path& scratch) {
    const fs::path script = scratch / "read_ini.py";
    std::ofstream{script} << "import configparser,sys\n"
                             "c=configparser.ConfigParser(strict=False,delimiters=('=',),"
                             "interpolation=None)\n"
                             "c.read(sys.argv[1])\n"
                             "for s in c.sections():\n"
                             "  for k,v in c[s].items(): print(s+'.'+k+'='+v)\n";
    return Shell("/usr/bin/python3 " + script.string() + " " + ini.string());
}

TEST_F(LauncherRun, TheSizeChooserAndTheQualityRowsAreWrittenAtClose) {
    std::ofstream{user / "settings.ini"} << "[Display]\ndisplay_mode = Windowed\n";
    Xvfb x{2560, 1440}; // the desktop's size is one of the sizes offered
    ASSERT_FALSE(x.name.empty()) << "Xvfb could not be started";
    Start(x, {{"VANTOR_LAUNCHER_PAGE", "1"}});
    const std::string window = WaitForWindow();
    ASSERT_FALSE(window.empty()) << Output();
    WaitFrames(8); // the page fades in over 280 ms
    const auto g = Geometry(window);
    ASSERT_EQ(g[2], 1792);
    const float s = 1.4f;
    // Points in the launcher's design units; the pointer rests on a control for a few frames
    // before it clicks, as a player's does.
    const auto click = [&](float ux, float uy) {
        const int px = g[0] + static_cast<int>(ux * s);
        const int py = g[1] + static_cast<int>(uy * s);
        MouseTo(px, py);
        MouseTo(px, py, true);
    };
    // The size chooser under the display mode row, then its third size (1280x720, 1920x1080,
    // 2560x1440 in ascending order).
    click(428, 268);
    WaitFrames(4);
    click(386, 368);
    // The GRAPHICS tab, the quality preset's "Low" segment, then three wheel steps down the
    // page (the pointer over the rows' captions) to the texture row's "High".
    click(237, 166);
    WaitFrames(8);
    click(508, 238);
    MouseTo(g[0] + static_cast<int>(107 * s), g[1] + static_cast<int>(428 * s));
    for (int i = 0; i < 3; ++i) {
        Shell("DISPLAY=" + display + " xdotool click 5");
        WaitFrames(3);
    }
    WaitFrames(4);
    click(512, 584);
    Key("Escape");
    Key("Escape");
    EXPECT_EQ(Result(), "false");

    const std::string read = ReadWithConfigParser(user / "settings.ini", dir.Path());
    const auto has = [&](const std::string& line) {
        return read.find(line + "\n") != std::string::npos;
    };
    for (const char* line : {"Display.display_mode=Windowed", "Display.window_width=2560",
                             "Display.window_height=1440",
                             // Low's nine detail keys, with the texture row changed after it
                             "Graphics.render_resolution=67", "Graphics.shadow_detail=medium",
                             "Graphics.reflection_detail=reduced", "Graphics.texture_detail=high",
                             "Graphics.lod_detail=medium", "Graphics.ssr_quality=low",
                             "Graphics.color_grading=original", "Graphics.image_sharpening=off",
                             "Graphics.effects_quality=enhanced",
                             // Low upscales: FSR and its sharpening on
                             "Graphics.fsr=true", "Graphics.sharpening=true",
                             // a detail row changed after the preset makes it custom
                             "Graphics.quality=custom"}) {
        EXPECT_TRUE(has(line)) << line << " in\n" << read;
    }
    const std::string ini = AppTest::ReadText(user / "settings.ini");
    EXPECT_NE(ini.find("; Size of the window when windowed.\nwindow_width = 2560\n"
                       "window_height = 1440\n"),
              std::string::npos)
        << ini;
}

TEST_F(LauncherRun, AnUnreadableSettingsFileIsLeftAlone) {
    std::string big(5u << 20, ';');
    std::ofstream{user / "settings.ini"} << big;
    Xvfb x{1280, 720};
    ASSERT_FALSE(x.name.empty()) << "Xvfb could not be started";
    Start(x);
    ASSERT_FALSE(WaitForWindow().empty()) << Output();
    Key("Escape");
    EXPECT_EQ(Result(), "false");
    EXPECT_EQ(AppTest::ReadText(user / "settings.ini"), big);
    EXPECT_NE(Output().find("settings.ini is larger than the 4194304 bytes it may hold; it is "
                            "left as it is"),
              std::string::npos)
        << Output();
}

// The "Game data folder" button asks xdg-open for the user folder; when that cannot be
// started, or ends with a failure, the log says why.
TEST_F(LauncherRun, TheDataFolderButtonSaysWhyItCouldNotOpenTheFolder) {
    const fs::path bin = dir.Path() / "bin";
    fs::create_directories(bin);
    std::ofstream{bin / "xdg-open"} << "#!/bin/sh\nexit 3\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    struct Case {
        const char* name;
        fs::path path;
        const char* why;
    };
    const Case cases[] = {
        {"no file manager", bin, "xdg-open ended with status 3 (no program to open folders with "
                                 "was found)"},
        {"no xdg-open", dir.Path() / "nothing", "xdg-open could not be started (No such file or "
                                                "directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Xvfb x{1280, 720};
        ASSERT_FALSE(x.name.empty()) << "Xvfb could not be started";
        Start(x, {{"PATH", c.path.string()}});
        const std::string window = WaitForWindow();
        ASSERT_FALSE(window.empty()) << Output();
        const auto g = Geometry(window);
        const float s = 0.9f;
        // The button's caption, right of "Show at start" in the footer.
        MouseTo(g[0] + static_cast<int>(255 * s), g[1] + g[3] - static_cast<int>(33 * s), true);
        WaitFrames(10);
        Key("Escape");
        EXPECT_EQ(Result(), "false");
        EXPECT_NE(Output().find("Launcher: couldn't open " + user.string() + ": " + c.why),
                  std::string::npos)
            << Output();
    }
}

TEST_F(LauncherRun, WithoutVideoTheGameStarts) {
    Xvfb x{1280, 720};
    ASSERT_FALSE(x.name.empty()) << "Xvfb could not be started";
    Start(x, {{"SDL_VIDEODRIVER", "nosuch"}});
    EXPECT_EQ(Result(), "true");
    EXPECT_NE(Output().find("Launcher: SDL video failed ("), std::string::npos) << Output();
    EXPECT_NE(Output().find("), starting the game"), std::string::npos);
}

TEST_F(LauncherRun, WithoutADisplayTheGameStarts) {
    // No X server and no driver asked for: SDL falls back to a driver that shows nothing.
    StartOn("", {{"SDL_VIDEODRIVER", ""}});
    EXPECT_EQ(Result(), "true");
    EXPECT_NE(Output().find("Launcher: SDL video failed ("), std::string::npos) << Output();
    EXPECT_EQ(Output().find("\nframe "), std::string::npos) << Output();
}

/// The program as a player starts it: no --game, the game remembered in game_path.txt.
class PlayerRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(user.Path() / "Engine");
        std::ofstream{user.Path() / "Engine" / "game_path.txt"}
            << (::Test::FixturesDir() / "zar" / "game.zar").string();
    }
    AppTest::Running Start(const std::string& display) {
        return AppTest::Launch({PROGRAM}, user.Path(), work.Path(),
                               {{"DISPLAY", display}, {"SDL_RENDER_DRIVER", "software"}});
    }
    bool WaitForLauncher(const std::string& display) {
        for (int i = 0; i < 1200; ++i) {
            const std::string id = Shell("DISPLAY=" + display +
                                         " xdotool search --onlyvisible --name 'Vantor Emberlin'");
            if (!id.empty()) {
                Shell("DISPLAY=" + display + " xdotool windowfocus --sync " +
                      id.substr(0, id.find('\n')));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
        return false;
    }
    std::string Logs() {
        std::string text;
        for (const auto& entry : fs::directory_iterator{user.Path() / "Logs"}) {
            text += AppTest::ReadText(entry.path());
        }
        return text;
    }

    ::Test::TempDir user;
    ::Test::TempDir work;
};

TEST_F(PlayerRun, PlayFromTheLauncherStartsTheGameWithTheSettingsApplied) {
    Xvfb x{1920, 1080};
    ASSERT_FALSE(x.name.empty());
    auto run = Start(x.name);
    ASSERT_TRUE(WaitForLauncher(x.name)) << AppTest::ReadText(work.Path() / "stderr.txt");
    Shell("DISPLAY=" + x.name + " xdotool key Return");
    const auto result = AppTest::Finish(run, std::chrono::seconds{120});
    const std::string log = Logs();
    EXPECT_NE(log.find("Launcher: drawn with software"), std::string::npos) << log;
    EXPECT_NE(log.find("Quality auto: medium (0 MB of video memory on unknown)"),
              std::string::npos);
    // The launcher left a settings.ini with the automatic preset's detail keys behind, which
    // is then read.
    EXPECT_NE(log.find("Settings from " + (user.Path() / "settings.ini").string() + " applied"),
              std::string::npos);
    // The game ran to its own end: its report of the data it lacks, then its exit.
    EXPECT_NE(log.find("[stdout] Sys_Error: W_LoadWadFile: couldn't load gfx.wad"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.exit_code, 1) << result.err;
    const std::string ini = AppTest::ReadText(user.Path() / "settings.ini");
    EXPECT_TRUE(ini.starts_with("[Graphics]\n; Share of 1080p")) << ini;
    // This machine's Vulkan device draws on the processor: the launcher's automatic preset, as
    // the start's, leaves FSR 1 off.
    EXPECT_EQ(ini.find("fsr = true"), std::string::npos) << ini;
    EXPECT_NE(log.find("Quality auto: FSR 1 and its sharpening stay off"), std::string::npos)
        << log;
}

// The X server going away under the launcher ends the program as it ends the game: a line in
// the log, the settings written, code 0 (it used to end in Xlib's own exit, code 1).
TEST_F(PlayerRun, ALostDisplayEndsTheLauncherInOrder) {
    ::Test::Xvfb server{"1280x720x24"};
    ASSERT_TRUE(server.Ok());
    auto run = Start(server.Name());
    ASSERT_TRUE(WaitForLauncher(server.Name())) << AppTest::ReadText(work.Path() / "stderr.txt");
    server.Kill();
    const auto result = AppTest::Finish(run, std::chrono::seconds{60});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string log = Logs();
    const auto said = log.find("The connection to the display was lost: the launcher ends "
                               "without starting the game");
    ASSERT_NE(said, std::string::npos) << log << result.err;
    // An ordinary end (the player's session went), not a fault.
    const auto line = log.rfind('\n', said) + 1;
    EXPECT_EQ(log.substr(line + 13, 5), "INFO ") << log.substr(line, said - line);
    EXPECT_FALSE(fs::exists(user.Path() / "Logs" / "VantorEmberlin.log")) << "the game started";
    EXPECT_TRUE(AppTest::ReadText(user.Path() / "settings.ini").starts_with("[Graphics]\n"));
}

// A video driver that cannot start: the launcher steps aside, and the game's window cannot be
// made either; the reason goes to standard error and to the log, and the run ends with code 1
// (it used to abort).
TEST_F(PlayerRun, AVideoDriverThatCannotStartEndsWithItsReason) {
    const auto result = AppTest::Finish(
        AppTest::Launch({PROGRAM}, user.Path(), work.Path(),
                        {{"DISPLAY", ":nowhere"}, {"SDL_VIDEODRIVER", "nosuch"}}),
        std::chrono::seconds{60});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    const std::string reason = "The game window cannot be opened: SDL video failed (";
    EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
    const std::string log = Logs();
    EXPECT_NE(log.find("Launcher: SDL video failed ("), std::string::npos) << log;
    EXPECT_NE(log.find(reason), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(user.Path() / "Logs" / "crash.dmp"));
}

// SDL's video starts but refuses to make a window (here X11 is told to use a visual the server
// does not have): the launcher steps aside, and the game's window ends the run with code 1 and
// SDL's reason on standard error and in the log, as a video driver that cannot start does; the
// settings and saves stay as they were, and no crash report is written (it used to abort).
TEST_F(PlayerRun, AWindowSdlCannotMakeEndsWithItsReason) {
    Xvfb x{1280, 720};
    ASSERT_FALSE(x.name.empty());
    const std::string settings = "[Display]\nfps_limit = 60\n";
    std::ofstream{user.Path() / "settings.ini"} << settings;
    const fs::path save = user.Path() / "Saves" / "CUSA00001" / "SLOT0" / "data.bin";
    fs::create_directories(save.parent_path());
    std::ofstream{save} << "progress";
    const auto result = AppTest::Finish(
        AppTest::Launch({PROGRAM}, user.Path(), work.Path(),
                        {{"DISPLAY", x.name}, {"SDL_VIDEO_X11_WINDOW_VISUALID", "0x7ffffff"}}),
        std::chrono::seconds{60});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    const std::string reason = "The game window cannot be opened: SDL could not create it (";
    EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
    const std::string log = Logs();
    // SDL gives no reason for this one; an error left from an earlier call is not shown as it.
    EXPECT_NE(log.find("Launcher: no window (SDL gave no reason)"), std::string::npos) << log;
    EXPECT_NE(log.find(reason + "SDL gave no reason)"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(user.Path() / "Logs" / "crash.dmp"));
    EXPECT_EQ(AppTest::ReadText(user.Path() / "settings.ini"), settings);
    EXPECT_EQ(AppTest::ReadText(save), "progress");
}

TEST_F(PlayerRun, QuitEndsWithoutPlaying) {
    Xvfb x{1280, 720};
    ASSERT_FALSE(x.name.empty());
    auto run = Start(x.name);
    ASSERT_TRUE(WaitForLauncher(x.name)) << AppTest::ReadText(work.Path() / "stderr.txt");
    Shell("DISPLAY=" + x.name + " xdotool key Escape");
    const auto result = AppTest::Finish(run, std::chrono::seconds{60});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(Logs().find("Launcher closed without playing"), std::string::npos) << Logs();
    EXPECT_FALSE(fs::exists(user.Path() / "Logs" / "VantorEmberlin.log"));
}

} // namespace
