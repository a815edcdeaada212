// The program with its window on a virtual display of its own: closing the window ends the
// game through the shutdown step, the window keeps its minimum size, a second start raises
// the first, and a scripted run stays hidden and quits by its script.
#include "app/program_runner.h"
#include "shaders/window_run_shaders.h"
#include "support/busy_cores.h"
#include "support/lavapipe.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

/// What a window manager sends when the player clicks the close button; false without a display.
bool RequestClose(unsigned long window);

namespace {

namespace fs = std::filesystem;
using AppTest::Finish;
using AppTest::Launch;
using AppTest::ReadText;
using AppTest::Shell;

/// An Xvfb server for the test suite; DISPLAY points at it while it runs.
class VirtualDisplay {
public:
    /// `screen` as Xvfb takes it ("WxHxD").
    explicit VirtualDisplay(const std::string& screen = "1280x1024x24") : server{screen} {
        if (server.Ok()) {
            setenv("DISPLAY", server.Name().c_str(), 1);
        }
    }
    ~VirtualDisplay() { unsetenv("DISPLAY"); }
    bool Ok() const { return server.Ok(); }
    /// Ends the server at once, as a crashed or killed X server ends.
    void Kill() { server.Kill(); }

private:
    ::Test::Xvfb server;
};

/// The id of the program's visible window, 0 when none shows up within the time.
unsigned long FindWindow(int seconds = 30) {
    const std::string out = Shell("timeout " + std::to_string(seconds) +
                                  " xdotool search --sync --onlyvisible --name 'Vantor Emberlin'"
                                  " 2>/dev/null");
    return out.empty() ? 0 : std::stoul(out);
}

/// The overlay's settings file as a player's own earlier run left it: a window of its own.
constexpr const char* EarlierOverlaySettings =
    "[Window][Earlier tool]\nPos=300,200\nSize=240,120\nCollapsed=0\n\n";

/// The sections of an ini file as Python's configparser reads it, one a line ("Window][Name"
/// for Dear ImGui's "[Window][Name]"), or "unreadable".
std::string IniSections(const fs::path& file) {
    return Shell("/usr/bin/python3 -c 'import configparser, sys\n"
                 "c = configparser.ConfigParser(strict=False, interpolation=None, "
                 "delimiters=(\"=\",))\n"
                 "try:\n"
                 "    c.read_file(open(sys.argv[1]))\n"
                 "    print(\"\\n\".join(sorted(c.sections())))\n"
                 "except Exception as e:\n"
                 "    print(\"unreadable\", e)' " +
                 file.string() + " 2>&1");
}

/// The host's names of the process's threads.
std::set<std::string> ThreadNames(pid_t pid) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it{fs::path{"/proc"} / std::to_string(pid) / "task", ec}, end;
         !ec && it != end; it.increment(ec)) {
        std::string name;
        if (std::getline(std::ifstream{it->path() / "comm"}, name)) {
            names.insert(name);
        }
    }
    return names;
}

class WindowRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display = new VirtualDisplay; }
    static void TearDownTestSuite() {
        delete display;
        display = nullptr;
    }
    void SetUp() override {
        if (!display->Ok()) {
            GTEST_SKIP() << "Xvfb could not be started";
        }
        game = MakeGame("game", IDLE_ELF);
    }
    /// A game folder named `folder` in the work folder around the test executable `elf`.
    fs::path MakeGame(const char* folder, const char* elf) {
        const fs::path path = work.Path() / folder;
        AppTest::MakeGameFolder(path, elf, ::Test::FixturesDir() / "zar" / "param.sfo");
        return path;
    }
    std::string Log() { return ReadText(user.Path() / "Logs" / "VantorEmberlin.log"); }
    /// Where the log first holds `text` at or past `from`, waiting up to 20 s for it; npos when
    /// it never does.
    std::size_t WaitForLog(const std::string& text, std::size_t from = 0) {
        std::size_t at = std::string::npos;
        ::Test::MsUntil(
            [&] {
                at = Log().find(text, from);
                return at != std::string::npos;
            },
            std::chrono::steady_clock::now(), std::chrono::milliseconds{20000});
        return at;
    }
    struct PadRun {
        AppTest::Running run;
        unsigned long window = 0;             ///< 0 when none showed
        std::size_t idle = std::string::npos; ///< where the log says no button is down
    };
    /// Starts a game that prints its pad's buttons (its lines reach the log file as they are
    /// written) and waits until it printed that none is down, with the pointer over the
    /// window.
    PadRun StartPadGame() {
        fs::create_directories(user.Path() / "Engine");
        std::ofstream{user.Path() / "Engine" / "config.json"}
            << R"({"Log": {"flush_level": "info"}})";
        const fs::path pad_game = MakeGame("pad", PAD_ECHO_ELF);
        PadRun pad{Launch({PROGRAM, "--game", pad_game.string()}, user.Path(), work.Path())};
        pad.window = FindWindow();
        if (pad.window != 0) {
            pad.idle = WaitForLog("[stdout] buttons 0x00000000");
            Shell("xdotool mousemove --window " + std::to_string(pad.window) + " 40 40");
        }
        return pad;
    }
    /// Holds the keys (xdotool's names, "ctrl+End") down long enough for the game to see them.
    static void Press(const std::string& keys) {
        Shell("xdotool keydown " + keys + "; sleep 0.3; xdotool keyup " + keys);
    }
    void TearDown() override { unsetenv("VK_LAYER_SETTINGS_PATH"); }
    /// The next run has the Vulkan validation layer on, with its synchronisation checks. The
    /// layer also writes its own messages into a file of the test's, its report of the checks
    /// it was given at the start among them.
    void TurnValidationOn() {
        fs::create_directories(user.Path() / "Engine");
        std::ofstream{user.Path() / "Engine" / "config.json"}
            << R"({"Vulkan": {"vkvalidation_enabled": true, "vkvalidation_sync_enabled": true}})";
        const fs::path settings = work.Path() / "layer_settings";
        fs::create_directories(settings);
        std::ofstream{settings / "vk_layer_settings.txt"}
            << "khronos_validation.report_flags = info,warn,error\n"
               "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
               "khronos_validation.log_filename = "
            << LayerReport().string() << "\n";
        setenv("VK_LAYER_SETTINGS_PATH", settings.c_str(), 1);
    }
    fs::path LayerReport() const { return work.Path() / "validation_layer.txt"; }
    /// The run had the validation layer on, with the synchronisation checks the settings ask
    /// for, and it reported nothing.
    void ExpectValidatedQuietly() {
        const std::string log = Log();
        EXPECT_NE(log.find("Enabled instance layers: VK_LAYER_KHRONOS_validation"),
                  std::string::npos)
            << log;
        const std::string report = ReadText(LayerReport());
        const std::size_t enables = report.find("Current Enables:");
        EXPECT_TRUE(enables != std::string::npos &&
                    report.substr(enables, report.find('\n', enables) - enables)
                            .find("SYNCHRONIZATION_VALIDATION") != std::string::npos)
            << "the layer's report of its checks:\n"
            << report.substr(0, 2000);
        std::istringstream lines{log};
        for (std::string line; std::getline(lines, line);) {
            for (const char* mark : {"VUID-", "UNASSIGNED-", "SYNC-HAZARD", "Validation Error",
                                     "Validation Warning", "Validation Performance Warning"}) {
                EXPECT_EQ(line.find(mark), std::string::npos) << line;
            }
        }
    }

    static VirtualDisplay* display;
    ::Test::TempDir user;
    ::Test::TempDir work;
    fs::path game;
};
VirtualDisplay* WindowRun::display = nullptr;

TEST_F(WindowRun, ClosingTheWindowEndsTheGame) {
    const fs::path overlay_settings = user.Path() / "Engine" / "imgui.ini";
    fs::create_directories(overlay_settings.parent_path());
    std::ofstream{overlay_settings} << EarlierOverlaySettings;
    const auto run = Launch({PROGRAM, "--game", game.string()}, user.Path(), work.Path());
    const unsigned long window = FindWindow();
    ASSERT_NE(window, 0u) << ReadText(work.Path() / "stderr.txt");

    // The program's own threads carry names of their own, as the host shows them, not the
    // name of the program or of the thread that started them.
    const std::set<std::string> own{"InstanceSocket", "MainThreadWatch", "PlayTime",
                                    "TexPackReader"};
    std::set<std::string> names;
    ::Test::MsUntil(
        [&] {
            names = ThreadNames(run.pid);
            return std::includes(names.begin(), names.end(), own.begin(), own.end());
        },
        std::chrono::steady_clock::now(), std::chrono::seconds{30});
    for (const std::string& name : own) {
        EXPECT_TRUE(names.contains(name)) << name;
    }

    Shell("xdotool windowsize " + std::to_string(window) + " 100 100");
    std::string geometry;
    for (int i = 0; i < 100 && geometry.find("640x360") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        geometry = Shell("xdotool getwindowgeometry " + std::to_string(window));
    }
    EXPECT_NE(geometry.find("Geometry: 640x360"), std::string::npos) << geometry;

    // The game's worker retries a refused call all the while; the close still ends it.
    const auto closed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(RequestClose(window));
    const auto result = Finish(run, std::chrono::seconds{120});
    const double after_close =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_LT(after_close, 10.0);
    const std::string log = Log();
    EXPECT_NE(log.find("The game window was closed"), std::string::npos) << log;
    EXPECT_NE(log.find("[stdout] idle starts"), std::string::npos);
    // Its refusal is logged once, and once more when the retries pass the bound.
    for (const char* line : {"refused (logged once per number)",
                             "was refused 1000 times: the game keeps retrying it"}) {
        const auto first = log.find(line);
        EXPECT_NE(first, std::string::npos) << line;
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged more than once";
    }
    // The shutdown step wrote the play time, and the overlay's settings whole: the earlier
    // window kept beside the ones of this run.
    EXPECT_EQ(ReadText(user.Path() / "Engine" / "play_time.txt").rfind("CUSA51807 0:00:", 0), 0u);
    EXPECT_EQ(IniSections(overlay_settings), "Window][Debug##Default\nWindow][Earlier tool\n")
        << ReadText(overlay_settings);
    EXPECT_FALSE(fs::exists(overlay_settings.string() + ".tmp"));
}

// An overlay settings file whose table entry claims more columns than Dear ImGui can hold
// (22 bytes) used to end every start in a crash: the program starts, keeps the file as
// imgui.ini.bad, and the next start meets a sound file.
TEST_F(WindowRun, AnUnsoundOverlaySettingsFileIsSetAsideAndTheProgramStarts) {
    const fs::path waits_game = MakeGame("waits", WAITS_EXIT_ELF);
    const fs::path overlay_settings = user.Path() / "Engine" / "imgui.ini";
    const fs::path aside = user.Path() / "Engine" / "imgui.ini.bad";
    fs::create_directories(overlay_settings.parent_path());
    const std::string hostile = "[Table][0x2,444444444]";
    std::ofstream{overlay_settings} << hostile;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        const auto result = Finish(
            Launch({PROGRAM, "--game", waits_game.string()}, user.Path(), work.Path()),
            std::chrono::seconds{60});
        EXPECT_EQ(result.exit_code, 7) << result.err;
        EXPECT_EQ(ReadText(aside), hostile);
        EXPECT_FALSE(fs::exists(aside.string() + ".1")) << "the second start met a sound file";
        if (fs::exists(overlay_settings)) {
            EXPECT_EQ(IniSections(overlay_settings).find("unreadable"), std::string::npos);
        }
        EXPECT_EQ(Log().find("Kept the overlay settings as") != std::string::npos, start == 0);
    }
}

// What stands at the names of the files the program writes holds neither the start nor the
// end: a FIFO at imgui.ini.tmp (the end used to wait on it for good) and a folder in the place
// of the SPIR-V mark key (every start validated the store again). The game runs to its own end,
// the folder is kept as spirv_marks.key.bad, and both files are written.
TEST_F(WindowRun, WhatStandsAtTheNamesOfItsFilesNeverHoldsTheProgram) {
    const fs::path waits_game = MakeGame("waits", WAITS_EXIT_ELF);
    const fs::path engine = user.Path() / "Engine";
    fs::create_directories(engine / "spirv_marks.key" / "inner");
    ASSERT_EQ(::mkfifo((engine / "imgui.ini.tmp").c_str(), 0600), 0);
    const auto result =
        Finish(Launch({PROGRAM, "--game", waits_game.string()}, user.Path(), work.Path()),
               std::chrono::seconds{60});
    EXPECT_EQ(result.exit_code, 7) << result.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(engine / "imgui.ini")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(engine / "imgui.ini.tmp")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(engine / "spirv_marks.key")));
    EXPECT_TRUE(fs::is_directory(engine / "spirv_marks.key.bad" / "inner"));
    EXPECT_EQ(Log().find("Couldn't keep the SPIR-V mark key"), std::string::npos);
}

// A start loads the Vulkan drivers once: the window's creation, the presentation check and
// the renderer's instance share one loading of every installed driver (the check's instance
// used to go, which unloaded them all, and the renderer's instance loaded them again on the
// starting thread). The dynamic linker's own account of the files it maps counts the loadings.
// On a host with a graphics card, the settings' query of the cards loads them once before.
TEST_F(WindowRun, AStartLoadsTheVulkanDriversOnce) {
    const fs::path waits_game = MakeGame("waits", WAITS_EXIT_ELF);
    const auto result =
        Finish(Launch({PROGRAM, "--game", waits_game.string()}, user.Path(), work.Path(),
                      {{"LD_DEBUG", "files"}}),
               std::chrono::seconds{60});
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_NE(Log().find("Start-up times (renderer)"), std::string::npos) << Log();
    // "file=/usr/lib/libvulkan_x.so [0];  dynamically loaded by /usr/lib/libvulkan.so.1 [0]"
    std::map<std::string, int> loadings;
    std::istringstream lines{result.err};
    for (std::string line; std::getline(lines, line);) {
        const std::size_t file = line.find("file=");
        const std::size_t by = line.find(";  dynamically loaded by ");
        if (file == std::string::npos || by == std::string::npos || by < file ||
            line.find("libvulkan.so.1", by) == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(file + 5, line.find(' ', file) - file - 5);
        if (name.find("VkLayer") == std::string::npos) { // layers go with each instance
            ++loadings[name];
        }
    }
    ASSERT_FALSE(loadings.empty()) << "no Vulkan driver was loaded\n" << result.err.substr(0, 4000);
    std::error_code ec;
    const int allowed = fs::exists("/dev/dri", ec) || fs::exists("/dev/nvidia0", ec) ||
                                fs::exists("/dev/dxg", ec)
                            ? 2
                            : 1;
    for (const auto& [name, count] : loadings) {
        EXPECT_LE(count, allowed) << name;
    }
}

// The archive game as a player runs it, with the validation layer: the overlay's fonts and
// atlas are logged, its layers are drawn into presented frames, the game runs to its own end
// (its report of the data it lacks, status 1) through the shutdown step, which writes the
// overlay's settings whole.
TEST_F(WindowRun, TheArchiveGameDrawsTheOverlayAndLeavesItsSettingsWhole) {
    TurnValidationOn();
    const fs::path overlay_settings = user.Path() / "Engine" / "imgui.ini";
    std::ofstream{overlay_settings} << EarlierOverlaySettings;
    const auto run =
        Launch({PROGRAM, "--game", (::Test::FixturesDir() / "zar" / "game.zar").string()},
               user.Path(), work.Path());
    const auto result = Finish(run, std::chrono::seconds{120});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    const std::string log = Log();
    ExpectValidatedQuietly();
    for (const char* line : {"Overlay fonts: Noto Sans (CJK face -1), atlas 16384x",
                             "Overlay frames draw 4 layers",
                             "[stdout] Sys_Error: W_LoadWadFile: couldn't load gfx.wad",
                             "Playing time for CUSA51807"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_TRUE(!log.empty() && log.back() == '\n') << "the log is cut off";
    EXPECT_EQ(IniSections(overlay_settings), "Window][Debug##Default\nWindow][Earlier tool\n")
        << ReadText(overlay_settings);
}

/// The run ended as an ordinary end: exit 0, the reason logged, the log whole to its last line
/// and the shutdown step's work done.
void ExpectOrderlyEnd(const AppTest::RunResult& result, const std::string& log,
                      const char* reason, int exit_code = 0) {
    EXPECT_EQ(result.exit_code, exit_code) << result.err;
    EXPECT_EQ(result.err.find("corrupted"), std::string::npos) << result.err;
    EXPECT_NE(log.find(reason), std::string::npos) << log;
    EXPECT_TRUE(!log.empty() && log.back() == '\n') << "the log is cut off";
}

// A window destroyed from outside, with no window manager asking first, ends the game like a
// closed one (it used to end in an X error and a corrupted heap).
TEST_F(WindowRun, DestroyedWindowEndsTheGameInOrder) {
    const auto run = Launch({PROGRAM, "--game", game.string()}, user.Path(), work.Path());
    const unsigned long window = FindWindow();
    ASSERT_NE(window, 0u) << ReadText(work.Path() / "stderr.txt");
    Shell("xdotool windowclose " + std::to_string(window));
    const auto result = Finish(run, std::chrono::seconds{60});
    ExpectOrderlyEnd(result, Log(), "The game window was closed");
    EXPECT_EQ(ReadText(user.Path() / "Engine" / "play_time.txt").rfind("CUSA51807 0:00:", 0), 0u);
}

/// An RGB picture read from a binary PPM file (what ImageMagick's import writes); empty when
/// the file is not one.
struct Ppm {
    int width = 0;
    int height = 0;
    std::string rgb;
    u_int32_t At(int x, int y) const {
        const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) +
                        (static_cast<std::size_t>(y) * width + x) * 3;
        return u_int32_t{p[0]} << 16 | u_int32_t{p[1]} << 8 | p[2];
    }
};
Ppm ReadPpm(const fs::path& path) {
    const std::string bytes = ReadText(path);
    Ppm ppm;
    int max = 0;
    int used = 0;
    if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &ppm.width, &ppm.height, &max, &used) != 3 ||
        max != 255 || ppm.width <= 0 || ppm.height <= 0) {
        return {};
    }
    const std::size_t size = static_cast<std::size_t>(ppm.width) * ppm.height * 3;
    if (bytes.size() < used + 1 + size) {
        return {};
    }
    ppm.rgb = bytes.substr(used + 1, size);
    return ppm;
}

/// The window's picture (ImageMagick's import), empty when it cannot be read. A window that
/// went meanwhile (the game ended) can leave import waiting for good: it gets 30 s.
Ppm GrabWindow(unsigned long window, const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    Shell("timeout 30 import -window " + std::to_string(window) + " -depth 8 ppm:" + file.string() +
          " 2>&1");
    return ReadPpm(file);
}

/// The largest difference of one channel between two 0xRRGGBB colours.
int ChannelDistance(u_int32_t got, u_int32_t want) {
    int worst = 0;
    for (int shift : {0, 8, 16}) {
        worst = std::max(worst, std::abs(static_cast<int>((got >> shift) & 0xFF) -
                                         static_cast<int>((want >> shift) & 0xFF)));
    }
    return worst;
}

/// The flip-pattern program's buffer at (x, y): every byte value per channel.
u_int32_t FlipPattern(int x, int y) {
    return static_cast<u_int32_t>((x & 0xFF) << 16 | (y & 0xFF) << 8 | ((x + y) & 0xFF));
}

/// A window pixel and the colour it should have.
struct ExpectedPixel {
    int x, y;
    u_int32_t want;
};

/// Pixels of the 1280 x 720 flip pattern across its wraps, with their colours.
std::vector<ExpectedPixel> FlipPatternPixels() {
    constexpr std::pair<int, int> Points[] = {{0, 0},     {255, 17},   {17, 255},   {300, 200},
                                              {640, 360}, {1000, 600}, {1279, 719}, {511, 511}};
    std::vector<ExpectedPixel> pixels;
    for (const auto& [x, y] : Points) {
        pixels.push_back({x, y, FlipPattern(x, y)});
    }
    return pixels;
}

/// Grabs the 1280 x 720 window's picture every half second, at most 60 times, until every
/// pixel is within `steps` per channel of its colour. Empty then, else what the last picture
/// showed.
std::string WaitForPixels(unsigned long window, const fs::path& shot,
                          const std::vector<ExpectedPixel>& pixels, int steps = 1) {
    std::string report = "no picture";
    for (int attempt = 0; attempt < 60 && !report.empty(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds{500});
        const Ppm ppm = GrabWindow(window, shot);
        if (ppm.width != 1280 || ppm.height != 720) {
            report = "window picture " + std::to_string(ppm.width) + "x" +
                     std::to_string(ppm.height);
            continue;
        }
        int worst = 0;
        report.clear();
        for (const auto& [x, y, want] : pixels) {
            const u_int32_t got = ppm.At(x, y);
            worst = std::max(worst, ChannelDistance(got, want));
            char line[96];
            std::snprintf(line, sizeof(line), "(%d, %d): %06x, want %06x\n", x, y, got, want);
            report += line;
        }
        if (worst <= steps) {
            report.clear();
        }
    }
    return report;
}

// The game's own display buffer (a 1280 x 720 linear buffer of every byte value per channel in
// direct memory, flipped at every vertical blank) is what the window shows, within one step
// per channel (the picture is decoded from sRGB and encoded again on its way to the window).
// Presented on a thread of its own, and with VANTOR_SYNC_PRESENT=1 on the vertical-blank thread;
// the validation layer reports nothing.
class FlipRun : public WindowRun, public ::testing::WithParamInterface<bool> {};

TEST_P(FlipRun, TheGamesFlippedBufferIsWhatTheWindowShows) {
    const bool sync = GetParam();
    const fs::path flip_game = MakeGame("flip_game", FLIP_PATTERN_ELF);
    TurnValidationOn();
    const auto run = Launch({PROGRAM, "--game", flip_game.string()}, user.Path(), work.Path(),
                            {{"VANTOR_SYNC_PRESENT", sync ? "1" : "0"}});
    const unsigned long window = FindWindow();
    ASSERT_NE(window, 0u) << ReadText(work.Path() / "stderr.txt");

    const std::string report =
        WaitForPixels(window, work.Path() / "window.ppm", FlipPatternPixels());
    EXPECT_TRUE(report.empty()) << report;

    ASSERT_TRUE(RequestClose(window));
    const auto result = Finish(run, std::chrono::seconds{120});
    const std::string log = Log();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(log.find(sync ? "Presenting on the vblank thread"
                            : "Presenting on a thread of its own"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Present mode: Mailbox"), std::string::npos);
    ExpectValidatedQuietly();
}
INSTANTIATE_TEST_SUITE_P(Presenting, FlipRun, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnVblank" : "OwnThread"; });

// The console shows nothing under the game's picture: whatever alpha the game leaves in its
// display buffer, the window shows the buffer's colours exactly, both where the frame is a
// copy of the buffer (its A8R8G8B8 byte order) and where the post-processing pass draws it
// (A8B8G8R8).
struct AlphaCase {
    const char* name;
    const char* elf;
};
void PrintTo(const AlphaCase& c, std::ostream* out) {
    *out << c.name;
}
class AlphaRun : public WindowRun, public ::testing::WithParamInterface<AlphaCase> {};

TEST_P(AlphaRun, TheWindowShowsTheGamesColoursWhateverItsAlpha) {
    const fs::path flip_game = MakeGame("flip_game", GetParam().elf);
    const auto run = Launch({PROGRAM, "--game", flip_game.string()}, user.Path(), work.Path());
    const unsigned long window = FindWindow();
    ASSERT_NE(window, 0u) << ReadText(work.Path() / "stderr.txt");
    const std::string report =
        WaitForPixels(window, work.Path() / "window.ppm", FlipPatternPixels(), 0);
    EXPECT_TRUE(report.empty()) << report;
    ASSERT_TRUE(RequestClose(window));
    const auto result = Finish(run, std::chrono::seconds{120});
    EXPECT_EQ(result.exit_code, 0) << result.err;
}
constexpr AlphaCase AlphaCases[] = {
    {"HalfCopied", FLIP_PATTERN_HALF_ALPHA_ELF},
    {"ZeroCopied", FLIP_PATTERN_ZERO_ALPHA_ELF},
    {"HalfDrawn", FLIP_PATTERN_HALF_ALPHA_RGBA_ELF},
    {"ZeroDrawn", FLIP_PATTERN_ZERO_ALPHA_RGBA_ELF},
};
INSTANTIATE_TEST_SUITE_P(Alpha, AlphaRun, ::testing::ValuesIn(AlphaCases),
                         [](const auto& info) { return std::string{info.param.name}; });

/// Which of the 1280 x 720 pixels the CPU device covers when it draws the game's triangle
/// itself (its clip-space floats, two shaders of the test's own, no code of the program);
/// empty with `why` set when the device cannot draw.
std::vector<bool> DeviceTriangle(std::string& why) {
    ::Test::Lavapipe* device = ::Test::Lavapipe::Get();
    if (device == nullptr) {
        why = ::Test::Lavapipe::Unavailable();
        return {};
    }
    const float positions[12] = {-0.5f, -0.5f, 0.5f, 1.0f, 0.5f, -0.5f,
                                 0.5f,  1.0f,  0.0f, 0.5f, 0.5f, 1.0f};
    ::Test::Lavapipe::Draw draw;
    draw.vertex = Render::Vk::Shaders::GameTriangleVertSpv;
    draw.fragment = Render::Vk::Shaders::GameTriangleFragSpv;
    draw.width = 1280;
    draw.height = 720;
    draw.vertex_buffers.push_back(
        {{reinterpret_cast<const u8*>(positions), sizeof(positions)}, 16, {{}}});
    const auto result = device->RunDraw(draw);
    if (!result.ok || result.output.size() != std::size_t{1280} * 720 * 4) {
        why = "the device's draw failed: " + result.messages;
        return {};
    }
    std::vector<bool> covered(std::size_t{1280} * 720);
    for (std::size_t p = 0; p < covered.size(); ++p) {
        covered[p] = result.output[4 * p + 3] != 0; // the target starts all zero
    }
    return covered;
}

// A game that draws a triangle on the GPU into its display buffer and flips it: every pixel
// of the window is the magenta the game draws where the CPU device covers the same triangle
// drawn alone, and the CPU's background elsewhere, within one step per channel; the
// validation layer reports nothing.
TEST_F(WindowRun, TheTriangleAGameDrawsIntoItsDisplayBufferIsWhatTheWindowShows) {
    std::string why;
    const std::vector<bool> covered = DeviceTriangle(why);
    ASSERT_FALSE(covered.empty()) << why;
    const fs::path draw_game = MakeGame("draw_game", DRAW_TRIANGLE_ELF);
    TurnValidationOn();
    const auto run = Launch({PROGRAM, "--game", draw_game.string()}, user.Path(), work.Path());
    const unsigned long window = FindWindow();
    ASSERT_NE(window, 0u) << ReadText(work.Path() / "stderr.txt");

    constexpr u_int32_t Magenta = 0xFF00FF;
    constexpr u_int32_t Background = 0x000040;
    // The device covers about a quarter of the window: the triangle is 640 x 360.
    const std::size_t inside = std::count(covered.begin(), covered.end(), true);
    EXPECT_NEAR(static_cast<double>(inside), 640.0 * 360.0 / 2.0, 1000.0);
    std::string report = "no picture";
    for (int attempt = 0; attempt < 60 && !report.empty(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds{500});
        const Ppm ppm = GrabWindow(window, work.Path() / "window.ppm");
        if (ppm.width != 1280 || ppm.height != 720) {
            report = "window picture " + std::to_string(ppm.width) + "x" +
                     std::to_string(ppm.height);
            continue;
        }
        int wrong = 0;
        report.clear();
        for (int y = 0; y < 720; ++y) {
            for (int x = 0; x < 1280; ++x) {
                const u_int32_t want =
                    covered[static_cast<std::size_t>(y) * 1280 + x] ? Magenta : Background;
                const u_int32_t got = ppm.At(x, y);
                if (ChannelDistance(got, want) > 1 && ++wrong <= 8) {
                    char line[96];
                    std::snprintf(line, sizeof(line), "(%d, %d): %06x, want %06x\n", x, y, got,
                                  want);
                    report += line;
                }
            }
        }
        if (wrong != 0) {
            report += std::to_string(wrong) + " pixels differ";
        }
    }
    EXPECT_TRUE(report.empty()) << report;

    ASSERT_TRUE(RequestClose(window));
    const auto result = Finish(run, std::chrono::seconds{120});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    ExpectValidatedQuietly();
}

// The triangle game writing its vertex buffer's page from the CPU (the main thread each
// frame, eight threads every millisecond) while the GPU draws from it: a write to the page
// while it is watched faults into the caches. The run draws 600 frames and ends with the
// game's own status, without a crash report or a validation message.
TEST_F(WindowRun, AGameThatWritesTheBufferItDrawsFromEveryFrameEndsWithItsStatus) {
    const fs::path draw_game = MakeGame("draw_game", DRAW_TRIANGLE_ELF);
    TurnValidationOn();
    const auto result =
        Finish(Launch({PROGRAM, "--game", draw_game.string(), "--", "600", "8", "9"},
                      user.Path(), work.Path()),
               std::chrono::seconds{240});
    EXPECT_EQ(result.exit_code, 9) << result.err;
    EXPECT_FALSE(fs::exists(user.Path() / "Logs" / "crash.dmp")) << result.err;
    EXPECT_EQ(result.err.find("Unhandled"), std::string::npos) << result.err;
    ExpectValidatedQuietly();
}

// The same game, short runs: the writers are still writing the watched page when the game
// calls _exit, so the renderer's shutdown meets their faults. Every run ends with the game's
// status and no crash report.
TEST_F(WindowRun, WritesUnderWayAtTheGamesExitEndItWithItsStatus) {
    const fs::path draw_game = MakeGame("draw_game", DRAW_TRIANGLE_ELF);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ::Test::TempDir run_user;
        const auto result =
            Finish(Launch({PROGRAM, "--game", draw_game.string(), "--", "30", "8", "9"},
                          run_user.Path(), work.Path()),
                   std::chrono::seconds{60});
        ASSERT_EQ(result.exit_code, 9) << result.err;
        ASSERT_FALSE(fs::exists(run_user.Path() / "Logs" / "crash.dmp")) << result.err;
    }
}

// The triangle game's store with its two stored modules swapped, as a player moving files
// about leaves it (the marks moved with them, the marks gone, or the store of another install):
// the start goes on, the game ends with its own status and draws what it drew before (the
// game's buffer as a shot saves it), and the start after that preloads the store again.
TEST_F(WindowRun, AStoreWithItsModulesSwappedDrawsAsBeforeAndIsMadeWholeAgain) {
    const fs::path draw_game = MakeGame("draw_game", DRAW_TRIANGLE_ELF);
    const fs::path script = work.Path() / "script.txt";
    // Shots of the game buffer through the run: a pipeline translated afresh is built while
    // the game goes on, and its draws are skipped until it is ready, so an early frame of a
    // run that had to translate may lack the triangle however the store was read.
    {
        std::ofstream out{script};
        for (int tenths = 2; tenths <= 26; tenths += 4) {
            out << tenths / 10 << '.' << tenths % 10 << " shot\n";
        }
    }
    // A short run of 180 frames ending with status 9; its log and its shots, oldest first.
    const auto start = [&](const fs::path& user_dir) {
        std::error_code ec;
        fs::remove_all(user_dir / "Screenshots", ec);
        const auto result =
            Finish(Launch({PROGRAM, "--game", draw_game.string(), "--", "180", "0", "9"}, user_dir,
                          work.Path(), {{"VANTOR_TEST_SCRIPT", script.string()}}),
                   std::chrono::seconds{120});
        EXPECT_EQ(result.exit_code, 9) << result.err;
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(user_dir / "Screenshots", ec)) {
            if (entry.path().extension() == ".png") {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end()); // the names hold the time and a running number
        std::vector<std::string> shots;
        for (const fs::path& file : files) {
            const fs::path ppm_file = work.Path() / "shot.ppm";
            Shell("convert " + file.string() + " -depth 8 ppm:" + ppm_file.string() + " 2>&1");
            shots.push_back(ReadPpm(ppm_file).rgb);
        }
        EXPECT_FALSE(shots.empty()) << "no shot";
        return std::pair{ReadText(user_dir / "Logs" / "VantorEmberlin.log"), shots};
    };
    // Whether a run drew the untampered run's picture once its pipeline was ready.
    const auto drew = [](const std::vector<std::string>& shots, const std::string& picture) {
        return std::find(shots.begin(), shots.end(), picture) != shots.end();
    };
    const auto store = [](const fs::path& user_dir) { return user_dir / "Cache" / "CUSA51807"; };
    const auto swap_files = [](const fs::path& a, const fs::path& b) {
        const std::string bytes_a = ReadText(a);
        const std::string bytes_b = ReadText(b);
        ASSERT_FALSE(bytes_a.empty()) << a;
        ASSERT_NE(bytes_a, bytes_b);
        std::ofstream{a, std::ios::binary | std::ios::trunc} << bytes_b;
        std::ofstream{b, std::ios::binary | std::ios::trunc} << bytes_a;
    };
    const auto [first_log, first_shots] = start(user.Path());
    ASSERT_FALSE(first_shots.empty());
    const std::string picture = first_shots.back();
    ASSERT_NE(picture.find(std::string_view{"\xFF\x00\xFF", 3}), std::string::npos)
        << "no magenta drawn";
    const std::string vs = "0x000000007e57d001_0";
    const std::string ps = "0x000000007e57d002_0";
    ASSERT_TRUE(fs::exists(store(user.Path()) / (vs + ".spv")));
    const struct {
        const char* what;
        std::function<void(const fs::path&)> marks;
    } cases[] = {
        {"with this install's marks",
         [&](const fs::path& at) { swap_files(at / (vs + "_mark.bin"), at / (ps + "_mark.bin")); }},
        {"without marks",
         [&](const fs::path& at) {
             fs::remove(at / (vs + "_mark.bin"));
             fs::remove(at / (ps + "_mark.bin"));
         }},
        {"in another install's user folder",
         [&](const fs::path& at) {
             swap_files(at / (vs + "_mark.bin"), at / (ps + "_mark.bin"));
             fs::remove(at.parent_path().parent_path() / "Engine" / "spirv_marks.key");
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        ::Test::TempDir run_user;
        fs::copy(user.Path(), run_user.Path(), fs::copy_options::recursive);
        fs::remove(run_user.Path() / "VantorEmberlin.lock");
        const fs::path at = store(run_user.Path());
        ASSERT_NO_FATAL_FAILURE(swap_files(at / (vs + ".spv"), at / (ps + ".spv")));
        ASSERT_NO_FATAL_FAILURE(item.marks(at));
        const auto [tampered_log, tampered_shots] = start(run_user.Path());
        EXPECT_NE(tampered_log.find("is not a module of its stage"), std::string::npos)
            << tampered_log;
        EXPECT_EQ(tampered_log.find("Failed to create"), std::string::npos) << tampered_log;
        EXPECT_TRUE(drew(tampered_shots, picture)) << "the picture differs";
        const auto [next_log, next_shots] = start(run_user.Path());
        EXPECT_NE(next_log.find("Preloaded 1 pipelines"), std::string::npos) << next_log;
        for (const char* unclean : {"not a module", "stale", "Failed to create"}) {
            EXPECT_EQ(next_log.find(unclean), std::string::npos) << unclean;
        }
        EXPECT_TRUE(drew(next_shots, picture)) << "the picture differs";
    }
}

// A 1440 x 1080 buffer in the 1280 x 720 window: 960 x 720 at x = 160 between black bars, the
// picture the buffer scaled by 2/3. A resize of the window makes the swapchain again once and
// each frame once at the new size; the hang watch sees frames all along, and the validation
// layer reports nothing.
TEST_F(WindowRun, AFourByThreeBufferShowsBetweenBlackBarsAndFollowsAResize) {
    const fs::path flip_game = MakeGame("flip_game", FLIP_PATTERN_4X3_ELF);
    TurnValidationOn();
    const auto run = Launch({PROGRAM, "--game", flip_game.string()}, user.Path(), work.Path());
    const unsigned long window = FindWindow();
    ASSERT_NE(window, 0u) << ReadText(work.Path() / "stderr.txt");

    // Frame pixel (fx, fy) samples the buffer at 1.5 f + 0.25 (the display window's linear
    // filter): the pattern's channels there, away from their wrap.
    struct Point {
        int fx, fy;
    };
    const Point points[] = {{100, 100}, {300, 400}, {500, 650}, {700, 100}, {900, 400}};
    const fs::path shot = work.Path() / "window.ppm";
    double worst = 256;
    std::string report;
    for (int attempt = 0; attempt < 60 && worst > 2; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds{500});
        const Ppm ppm = GrabWindow(window, shot);
        if (ppm.width != 1280 || ppm.height != 720) {
            report = "window picture " + std::to_string(ppm.width) + "x" +
                     std::to_string(ppm.height);
            continue;
        }
        worst = 0;
        report.clear();
        for (const auto& [x, y] : std::initializer_list<std::pair<int, int>>{
                 {20, 20}, {150, 360}, {1130, 360}, {1270, 700}}) {
            worst = std::max(worst, ppm.At(x, y) == 0 ? 0.0 : 256.0);
            if (ppm.At(x, y) != 0) {
                report += "bar at (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                          std::to_string(ppm.At(x, y)) + "\n";
            }
        }
        for (const Point& p : points) {
            const double bx = 1.5 * p.fx + 0.25;
            const double by = 1.5 * p.fy + 0.25;
            const double want[3] = {std::fmod(bx, 256.0), std::fmod(by, 256.0),
                                    std::fmod(bx + by, 256.0)};
            const u_int32_t got = ppm.At(160 + p.fx, p.fy);
            for (int c = 0; c < 3; ++c) {
                const double value = (got >> (16 - 8 * c)) & 0xFF;
                worst = std::max(worst, std::abs(value - want[c]));
            }
            char line[96];
            std::snprintf(line, sizeof(line), "frame (%d, %d): %06x\n", p.fx, p.fy, got);
            report += line;
        }
    }
    EXPECT_LE(worst, 2.0) << report;

    // The window at its new size shows the picture over the whole of it (800 x 600 is 4:3).
    Shell("xdotool windowsize " + std::to_string(window) + " 800 600");
    bool resized = false;
    for (int attempt = 0; attempt < 120 && !resized; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds{500});
        const Ppm ppm = GrabWindow(window, shot);
        resized = ppm.width == 800 && ppm.height == 600 && ppm.At(20, 300) != 0 &&
                  ppm.At(780, 300) != 0;
    }
    EXPECT_TRUE(resized) << "the picture does not fill the resized window";
    std::this_thread::sleep_for(std::chrono::seconds{1});
    ASSERT_TRUE(RequestClose(window));
    const auto result = Finish(run, std::chrono::seconds{120});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string log = Log();
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos;
             at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("Swapchain made again at 800x600"), 1u) << log;
    // The picture, which the pass would draw plain, is copied at its own size whatever the
    // window's, and the display window's draw scales it: each frame of the pool is made once at
    // the buffer's size, and none again for the new window size.
    EXPECT_GE(count("made at 1440x1080"), 1u) << log;
    EXPECT_EQ(count("made at 800x600"), 0u) << log;
    for (int id = 0; id < 8; ++id) {
        EXPECT_LE(count("Frame image #" + std::to_string(id) + " made at 1440x1080"), 1u) << id;
    }
    EXPECT_EQ(count("No frame presented for"), 0u) << log;
    ExpectValidatedQuietly();
}

// The test script's "shot" writes the game's buffer as it is, "fullshot" the window as shown;
// read back by ImageMagick. The validation layer reports nothing.
TEST_F(WindowRun, ScriptedShotsSaveTheGamesBufferAndTheWindow) {
    const fs::path flip_game = MakeGame("flip_game", FLIP_PATTERN_ELF);
    TurnValidationOn();
    const fs::path script = work.Path() / "script.txt";
    std::ofstream{script} << "3.0 shot\n"
                             "3.5 fullshot\n"
                             "9.0 quit\n";
    const auto run = Launch({PROGRAM, "--game", flip_game.string()}, user.Path(), work.Path(),
                            {{"VANTOR_TEST_SCRIPT", script.string()}});
    const auto result = Finish(run, std::chrono::seconds{120});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<fs::path> games;
    std::vector<fs::path> huds;
    for (const auto& entry : fs::recursive_directory_iterator(user.Path())) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".png") {
            (name.find("_hud_") != std::string::npos ? huds : games).push_back(entry.path());
        }
    }
    ASSERT_EQ(games.size(), 1u) << Log();
    ASSERT_EQ(huds.size(), 1u) << Log();
    for (const fs::path& png : games) {
        const fs::path ppm_file = work.Path() / "game.ppm";
        Shell("convert " + png.string() + " -depth 8 ppm:" + ppm_file.string() + " 2>&1");
        const Ppm ppm = ReadPpm(ppm_file);
        ASSERT_EQ(ppm.width, 1280) << png;
        ASSERT_EQ(ppm.height, 720) << png;
        int wrong = 0;
        for (int y = 0; y < 720; ++y) {
            for (int x = 0; x < 1280; ++x) {
                wrong += ppm.At(x, y) != FlipPattern(x, y);
            }
        }
        EXPECT_EQ(wrong, 0) << png;
    }
    const fs::path hud_file = work.Path() / "hud.ppm";
    Shell("convert " + huds[0].string() + " -depth 8 ppm:" + hud_file.string() + " 2>&1");
    const Ppm hud = ReadPpm(hud_file);
    ASSERT_EQ(hud.width, 1280);
    ASSERT_EQ(hud.height, 720);
    for (const auto& [x, y] : std::initializer_list<std::pair<int, int>>{
             {0, 0}, {255, 17}, {17, 255}, {640, 360}, {1279, 719}}) {
        EXPECT_LE(ChannelDistance(hud.At(x, y), FlipPattern(x, y)), 1) << x << "," << y;
    }
    ExpectValidatedQuietly();
}

// A window size past any display (a typo of 4294967295, kept at the setting's bound of 16384)
// makes a window no larger than the display's usable area, here the whole 1280x1024 screen.
TEST_F(WindowRun, AnOversizedWindowIsCutToTheDisplay) {
    std::ofstream{user.Path() / "settings.ini"}
        << "[Display]\ndisplay_mode = Windowed\nwindow_width = 4294967295\n"
           "window_height = 4294967295\n";
    const auto run = Launch({PROGRAM, "--game", game.string()}, user.Path(), work.Path());
    const unsigned long window = FindWindow();
    ASSERT_NE(window, 0u) << ReadText(work.Path() / "stderr.txt");
    const std::string geometry = Shell("xdotool getwindowgeometry " + std::to_string(window));
    EXPECT_NE(geometry.find("Geometry: 1280x1024"), std::string::npos) << geometry;
    ASSERT_TRUE(RequestClose(window));
    EXPECT_EQ(Finish(run, std::chrono::seconds{60}).exit_code, 0);
    EXPECT_NE(Log().find("The window size 16384x16384 is larger than the display's usable "
                         "1280x1024; the window is 1280x1024"),
              std::string::npos)
        << Log();
}

struct LostDisplayCase {
    const char* name;
    const char* folder;
    const char* elf;
    const char* ready_line;    ///< the game's line the end waits for, or null
    const char* screen;        ///< the display's, as Xvfb takes it
    const char* settings;      ///< settings.ini, or null
    int resize_width = 0;      ///< the window is resized to this before the end (0: not)
    int resize_height = 0;
    bool busy = false;         ///< a busy loop on every core from before the end
    int rounds = 1;
    /// The rounds' median from the server's end to the process's (0: no bound): a busy
    /// machine may hold one round back.
    double within_seconds = 0;
};

// The X server going away ends the game in order, with a line saying why, its play time
// written and a status of its own (2), which a program that started the game tells from a
// close (it used to end with 0). A game that keeps flips in flight, its window resized to the
// whole 1920x1080 screen, with every core busy: a present to the dead connection could spin in
// the driver with the graphics queue held, and the end waited for it up to the shutdown's 10 s
// guard (or 4-5 s), the play time since the last periodic save lost; the rounds now end
// within 2 s.
TEST_F(WindowRun, LostDisplayEndsTheGameInOrder) {
    const LostDisplayCase cases[] = {
        {"idle game", "idle", IDLE_ELF, nullptr, "1280x1024x24", nullptr},
        {"flips in flight at the full screen's size after a resize, every core busy", "flips",
         FLIPS_IN_FLIGHT_ELF, "[stdout] flips in flight", "1920x1080x24",
         "[Display]\ndisplay_mode = Windowed\nwindow_width = 1280\nwindow_height = 720\n",
         1920, 1080, true, 3, 2.0},
    };
    // A display of its own for each round, killed below; the suite's comes back at the end.
    struct SuiteDisplay {
        std::string name = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        ~SuiteDisplay() { setenv("DISPLAY", name.c_str(), 1); }
    } suite_display;
    for (const LostDisplayCase& c : cases) {
        const fs::path case_game = MakeGame(c.folder, c.elf);
        std::vector<double> times;
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(std::string{c.name} + ", round " + std::to_string(round));
            ::Test::TempDir run_user;
            const fs::path log_file = run_user.Path() / "Logs" / "VantorEmberlin.log";
            fs::create_directories(run_user.Path() / "Engine");
            std::ofstream{run_user.Path() / "Engine" / "config.json"}
                << R"({"Log": {"flush_level": "info"}})";
            if (c.settings != nullptr) {
                std::ofstream{run_user.Path() / "settings.ini"} << c.settings;
            }
            VirtualDisplay own{c.screen};
            ASSERT_TRUE(own.Ok());
            const auto run =
                Launch({PROGRAM, "--game", case_game.string()}, run_user.Path(), work.Path());
            const unsigned long window = FindWindow();
            ASSERT_NE(window, 0u) << ReadText(work.Path() / "stderr.txt");
            const auto logged = [&](const std::string& text) {
                return ::Test::MsUntil(
                           [&] { return ReadText(log_file).find(text) != std::string::npos; },
                           std::chrono::steady_clock::now(), std::chrono::seconds{60}) >= 0;
            };
            if (c.ready_line != nullptr) {
                ASSERT_TRUE(logged(c.ready_line)) << ReadText(log_file);
            }
            if (c.resize_width != 0) {
                const std::string width = std::to_string(c.resize_width);
                const std::string height = std::to_string(c.resize_height);
                Shell("xdotool windowsize " + std::to_string(window) + " " + width + " " + height);
                ASSERT_TRUE(logged("Swapchain made again at " + width + "x" + height))
                    << ReadText(log_file);
            }
            std::optional<::Test::BusyCores> busy;
            if (c.busy) {
                busy.emplace();
                std::this_thread::sleep_for(std::chrono::milliseconds{500});
            }
            const auto killed_at = std::chrono::steady_clock::now();
            own.Kill();
            const auto result = Finish(run, std::chrono::seconds{60});
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at)
                    .count();
            busy.reset();
            const std::string log = ReadText(log_file);
            ExpectOrderlyEnd(result, log, "The connection to the display was lost", 2);
            EXPECT_NE(log.find("Playing time for CUSA51807: "), std::string::npos) << log;
            EXPECT_EQ(
                ReadText(run_user.Path() / "Engine" / "play_time.txt").rfind("CUSA51807 0:00:", 0),
                0u);
            EXPECT_EQ(log.find("The shutdown has not ended"), std::string::npos) << log;
            times.push_back(seconds);
        }
        if (c.within_seconds > 0) {
            std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
            EXPECT_LT(times[times.size() / 2], c.within_seconds)
                << c.name << ": median s from the server's end to the process's";
        }
    }
}

/// The local time of day in ms, as the log's line stamps give it.
long long MsOfDay(const timespec& at) {
    tm local{};
    localtime_r(&at.tv_sec, &local);
    return ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 1000 +
           at.tv_nsec / 1'000'000;
}

/// The stamp (ms of the day) of the log line holding text; -1 when there is none.
long long LoggedAt(const std::string& log, const std::string& text) {
    const auto at = log.find(text);
    if (at == std::string::npos) {
        return -1;
    }
    const auto line = log.rfind('\n', at);
    int h = 0, m = 0, sec = 0, ms = 0;
    if (std::sscanf(log.c_str() + (line == std::string::npos ? 0 : line + 1), "%d:%d:%d.%d", &h,
                    &m, &sec, &ms) != 4) {
        return -1;
    }
    return ((h * 60LL + m) * 60 + sec) * 1000 + ms;
}

// The game's _exit while its other threads wait, one in each kind of wait: the process ends
// with the game's status every time, within 2 s of the game's last line in the usual run and
// never held for long in any (a vertical-blank waiter used to hold the shutdown for good). A
// loaded machine can stretch a round past 2 s (one took 10.8 s beside a busy build), so that
// bound is the median's; each round has its own, half the time a round is given.
TEST_F(WindowRun, ExitWithThreadsInEveryKindOfWaitEndsWithinTwoSeconds) {
    const fs::path waits_game = MakeGame("waits", WAITS_EXIT_ELF);
    std::vector<long long> times;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ::Test::TempDir run_user;
        const auto result = Finish(
            Launch({PROGRAM, "--game", waits_game.string()}, run_user.Path(), work.Path()),
            std::chrono::seconds{60});
        timespec ended{};
        clock_gettime(CLOCK_REALTIME, &ended);
        const std::string log = ReadText(run_user.Path() / "Logs" / "VantorEmberlin.log");
        ASSERT_EQ(result.exit_code, 7) << result.err;
        const long long waiting_at = LoggedAt(log, "every wait entered");
        ASSERT_GE(waiting_at, 0) << log;
        const long long ms = (MsOfDay(ended) - waiting_at + 86'400'000) % 86'400'000;
        EXPECT_LT(ms, 30'000) << "ms from the game's _exit to the process's end";
        times.push_back(ms);
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    EXPECT_LT(times[times.size() / 2], 2000) << "median ms from the game's _exit to the end";
}

/// Whether a start could reach the copy serving the lock file's socket ("@" for the leading
/// zero byte of an abstract name): a connection the socket takes.
bool InstanceSocketTakesCalls(const fs::path& lock_file) {
    std::ifstream file{lock_file};
    std::string pid, line;
    if (!std::getline(file, pid) || !std::getline(file, line) || !line.starts_with("socket @")) {
        return false;
    }
    const std::string name = line.substr(std::string_view{"socket "}.size());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t size = std::min(name.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, name.data(), size);
    address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool taken =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size)) == 0;
    ::close(fd);
    return taken;
}

// The window leaves the screen and the user folder's lock comes free before the process ends:
// the host's taking back of a process with the game's reserved address space took a busy
// machine 6-10 s, with the window frozen on screen and a new start told the old copy hung. The
// process is held at its end (a ptrace exit stop, before the host takes back its memory and
// its descriptors) while the window, the lock and the instance socket are looked at.
TEST_F(WindowRun, TheWindowAndTheLockGoBeforeTheProcessEnds) {
    const auto run = Launch({PROGRAM, "--game", game.string()}, user.Path(), work.Path());
    const unsigned long window = FindWindow();
    ASSERT_NE(window, 0u) << ReadText(work.Path() / "stderr.txt");
    const fs::path lock_file = user.Path() / "VantorEmberlin.lock";
    ASSERT_TRUE(InstanceSocketTakesCalls(lock_file)) << ReadText(lock_file);
    if (::ptrace(PTRACE_SEIZE, run.pid, nullptr, PTRACE_O_TRACEEXIT) != 0) {
        const int error = errno;
        ASSERT_TRUE(RequestClose(window));
        Finish(run, std::chrono::seconds{60});
        GTEST_SKIP() << "the program cannot be traced here: " << std::strerror(error);
    }
    ASSERT_TRUE(RequestClose(window));
    // Signals on the way are passed on, up to the stop at the end.
    bool at_end = false;
    int status = 0;
    while (!at_end && ::waitpid(run.pid, &status, 0) == run.pid && WIFSTOPPED(status)) {
        at_end = status >> 8 == (SIGTRAP | PTRACE_EVENT_EXIT << 8);
        const bool group_stop = status >> 16 == PTRACE_EVENT_STOP;
        if (!at_end) {
            ::ptrace(PTRACE_CONT, run.pid, nullptr, group_stop ? 0 : WSTOPSIG(status));
        }
    }
    ASSERT_TRUE(at_end) << "status " << status;
    const std::string id = std::to_string(window);
    std::string info;
    ::Test::MsUntil(
        [&] {
            info = Shell("xwininfo -id " + id + " 2>&1");
            return info.find("Map State") == std::string::npos;
        },
        std::chrono::steady_clock::now(), std::chrono::seconds{10});
    EXPECT_EQ(info.find("Map State"), std::string::npos) << "the window is still there\n" << info;
    const int lock = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the lock is still held";
    ::close(lock);
    EXPECT_FALSE(InstanceSocketTakesCalls(lock_file)) << "a new start would wait for an answer";
    ::ptrace(PTRACE_DETACH, run.pid, nullptr, 0);
    EXPECT_EQ(Finish(run, std::chrono::seconds{60}).exit_code, 0);
}

TEST_F(WindowRun, SecondStartRaisesTheFirst) {
    const auto first = Launch({PROGRAM, "--game", game.string()}, user.Path(), work.Path());
    const unsigned long window = FindWindow();
    ASSERT_NE(window, 0u);
    const auto second =
        Finish(Launch({PROGRAM, "--game", game.string()}, user.Path(), work.Path(), {}, "2"),
               std::chrono::seconds{30}, "2");
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(second.out.find("already running"), std::string::npos) << second.out;
    ASSERT_TRUE(RequestClose(window));
    EXPECT_EQ(Finish(first, std::chrono::seconds{60}).exit_code, 0);
    EXPECT_NE(Log().find("Another start of the program asked for this window"),
              std::string::npos);
}

TEST_F(WindowRun, ScriptedRunStaysHiddenAndQuits) {
    const fs::path script = work.Path() / "script.txt";
    std::ofstream{script} << "# drives the virtual pad, then ends the run\n"
                             "0.2 padconnect\n"
                             "0.3 pad a 50\n"
                             "0.4 key Return 20\n"
                             "0.5 mark scripted\n"
                             "1.0 quit\n"
                             "5.0 mark never\n";
    const auto run = Launch({PROGRAM, "--game", game.string()}, user.Path(), work.Path(),
                            {{"VANTOR_TEST_SCRIPT", script.string()}});
    EXPECT_EQ(FindWindow(3), 0u) << "a scripted run showed its window";
    const auto result = Finish(run, std::chrono::seconds{60});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string log = Log();
    EXPECT_NE(log.find("Test script: 6 steps from"), std::string::npos);
    EXPECT_NE(log.find("Test script: virtual Xbox pad"), std::string::npos);
    EXPECT_NE(log.find("Test script: scripted"), std::string::npos);
    EXPECT_NE(log.find("Test script: quitting"), std::string::npos);
    EXPECT_EQ(log.find("Test script: never"), std::string::npos);
}

// A game that prints its pad's buttons: a key of the title's bindings and a wheel step bound
// there reach it through the bindings (the file carries the preset's marker, so it is read as
// it stands).
TEST_F(WindowRun, KeysAndWheelStepsReachTheGamesPad) {
    fs::create_directories(user.Path() / "Controls");
    std::ofstream{user.Path() / "Controls" / "CUSA51807.ini"}
        << "# Vantor Emberlin KBM preset v12\ncross = space\npad_up = mousewheelup\n";
    const PadRun pad = StartPadGame();
    ASSERT_NE(pad.window, 0u) << ReadText(work.Path() / "stderr.txt");
    ASSERT_NE(pad.idle, std::string::npos) << Log();
    Press("space");
    const auto cross = WaitForLog("[stdout] buttons 0x00004000", pad.idle);
    ASSERT_NE(cross, std::string::npos) << Log();
    const auto released = WaitForLog("[stdout] buttons 0x00000000", cross);
    EXPECT_NE(released, std::string::npos) << Log();
    Shell("xdotool click 4");
    const auto up = WaitForLog("[stdout] buttons 0x00000010", released);
    ASSERT_NE(up, std::string::npos) << Log();
    EXPECT_NE(WaitForLog("[stdout] buttons 0x00000000", up), std::string::npos)
        << "the wheel step is let go again";
    ASSERT_TRUE(RequestClose(pad.window));
    EXPECT_EQ(Finish(pad.run, std::chrono::seconds{60}).exit_code, 0);
}

// Escape is the game's Options button, but while the quit prompt is open it cancels the
// prompt and reaches nothing else: the game's pause menu must not open behind the prompt. The
// title's preset makes Left Ctrl square and Left Shift R1: the quit key's chord may press them
// on the way, and lets go of them when it fires; Left Ctrl alone still presses square.
TEST_F(WindowRun, TheQuitPromptsKeysDoNotReachTheGame) {
    const PadRun pad = StartPadGame();
    ASSERT_NE(pad.window, 0u) << ReadText(work.Path() / "stderr.txt");
    ASSERT_NE(pad.idle, std::string::npos) << Log();
    Press("Escape");
    const auto options = WaitForLog("[stdout] buttons 0x00000008", pad.idle);
    ASSERT_NE(options, std::string::npos) << Log();
    const auto released = WaitForLog("[stdout] buttons 0x00000000", options);
    ASSERT_NE(released, std::string::npos) << Log();
    // The quit key opens the prompt, Escape closes it; then a key the prompt does not take.
    Press("ctrl+shift+End");
    Press("Escape");
    Press("space");
    const auto cross = WaitForLog("[stdout] buttons 0x00004000", released);
    ASSERT_NE(cross, std::string::npos) << Log();
    std::istringstream lines{Log().substr(released, cross - released)};
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("[stdout] buttons 0x");
        if (at != std::string::npos) {
            EXPECT_EQ(std::stoul(line.substr(at + 19), nullptr, 16) & 0x8u, 0u)
                << "Options: " << line;
        }
    }
    // Left Ctrl alone is still the game's square, held and then let go.
    Press("ctrl");
    const auto square = WaitForLog("[stdout] buttons 0x00008000", cross);
    ASSERT_NE(square, std::string::npos) << Log();
    EXPECT_NE(WaitForLog("[stdout] buttons 0x00000000", square), std::string::npos) << Log();
    ASSERT_TRUE(RequestClose(pad.window));
    EXPECT_EQ(Finish(pad.run, std::chrono::seconds{60}).exit_code, 0);
}

// A misspelt key in the global file's quit line keeps the quit chord: Ctrl+Shift+End opens
// the prompt and Enter ends the game, with 0.
TEST_F(WindowRun, AMisspeltQuitLineStillQuits) {
    fs::create_directories(user.Path() / "Controls");
    std::ofstream{user.Path() / "Controls" / "global.ini"} << "hotkey_quit = lctrl, lshfit, end\n";
    const PadRun pad = StartPadGame();
    ASSERT_NE(pad.window, 0u) << ReadText(work.Path() / "stderr.txt");
    ASSERT_NE(pad.idle, std::string::npos) << Log();
    EXPECT_NE(Log().find("hotkey_quit keeps its default keys: lctrl, lshift, end"),
              std::string::npos);
    Press("ctrl+shift+End");
    Press("Return");
    EXPECT_EQ(Finish(pad.run, std::chrono::seconds{60}).exit_code, 0) << Log();
}

} // namespace
