// The display-mode row on a real window: an X server of its own, SDL's X11 driver, the change
// made on another thread and carried out where the window's thread runs the posted calls; what
// the server and SDL then report.
#include "imgui/pc_settings/pc_settings.h"

#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <SDL.h>
#include <gtest/gtest.h>
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "support/test_env.h"
#include "support/xvfb.h"
// Last: the X11 headers behind it define names the others use.
#include <SDL_syswm.h>

namespace {

namespace Pc = ImGui::PcSettings;

std::mutex g_queue_mutex;
std::vector<Pc::MainThreadCall> g_queue;
Uint32 g_run_calls = 0;

/// As the window's thread is reached: the call is queued and the thread woken by an event.
void PostToWindow(Pc::MainThreadCall call) {
    {
        std::scoped_lock lock{g_queue_mutex};
        g_queue.push_back(std::move(call));
    }
    SDL_Event event{};
    event.type = g_run_calls;
    SDL_PushEvent(&event);
}

/// The X window's size and place on the screen, as the server reports them.
struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
};
Geometry ServerGeometry(unsigned long window) {
    Geometry g;
    const std::string command = "xwininfo -id " + std::to_string(window) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return g;
    }
    std::string text;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe)) {
        text += buffer;
    }
    pclose(pipe);
    const auto number = [&](const char* label) {
        std::smatch m;
        const std::regex pattern{std::string{label} + R"(:\s*(-?\d+))"};
        return std::regex_search(text, m, pattern) ? std::stoi(m[1].str()) : -1;
    };
    g.x = number("Absolute upper-left X");
    g.y = number("Absolute upper-left Y");
    g.width = number("Width");
    g.height = number("Height");
    return g;
}

class DisplayModeWindowTest : public testing::Test {
protected:
    void SetUp() override {
        if (server.Name().empty()) {
            GTEST_SKIP() << "no X server";
        }
        Common::FS::SetUserRoot(root.Path());
        settings = EmulatorSettingsImpl::GetInstance();
        saved = settings->CaptureGameSpecificValues();
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        g_run_calls = SDL_RegisterEvents(1);
        window = SDL_CreateWindow("display mode", SDL_WINDOWPOS_UNDEFINED,
                                  SDL_WINDOWPOS_UNDEFINED, 640, 360, SDL_WINDOW_SHOWN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(window, &info)) << SDL_GetError();
        x_window = info.info.x11.window;
        Pc::SetMainThreadPoster(&PostToWindow);
        Pc::BuildRows();
    }
    void TearDown() override {
        Pc::SetMainThreadPoster(nullptr);
        if (window) {
            SDL_DestroyWindow(window);
        }
        if (!server.Name().empty()) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            auto& gpu = settings->gpu;
            gpu.full_screen.ResetGameSpecific();
            gpu.full_screen_mode.ResetGameSpecific();
            settings->RestoreGameSpecificValues(saved);
            std::scoped_lock lock{Pc::TableMutex()};
            Pc::rows.clear();
        }
    }

    /// The row's choice made on a thread of its own, then the window's events pumped until the
    /// posted call ran; the thread it ran on.
    std::thread::id Choose(s32 index) {
        std::thread chooser{[index] { Pc::ForceChoice("display_mode", index); }};
        chooser.join();
        std::thread::id ran_on{};
        for (int i = 0; i < 200 && ran_on == std::thread::id{}; ++i) {
            SDL_Event event;
            while (SDL_PollEvent(&event)) {
                if (event.type != g_run_calls) {
                    continue;
                }
                std::vector<Pc::MainThreadCall> calls;
                {
                    std::scoped_lock lock{g_queue_mutex};
                    calls.swap(g_queue);
                }
                for (auto& call : calls) {
                    call(window);
                    ran_on = std::this_thread::get_id();
                }
            }
            SDL_Delay(5);
        }
        return ran_on;
    }
    /// Pumps events until the server shows the geometry or two seconds passed.
    Geometry SettledGeometry(int width, int height) {
        Geometry g;
        for (int i = 0; i < 200; ++i) {
            SDL_PumpEvents();
            g = ServerGeometry(x_window);
            if (g.width == width && g.height == height) {
                break;
            }
            SDL_Delay(10);
        }
        return g;
    }

    ::Test::ScopedEnv driver{"SDL_VIDEODRIVER", "x11"};
    ::Test::Xvfb server{"1280x720x24"};
    ::Test::ScopedEnv display{"DISPLAY", server.Name().c_str()};
    ::Test::TempDir root;
    std::shared_ptr<EmulatorSettingsImpl> settings;
    GameSpecificSnapshot saved;
    SDL_Window* window = nullptr;
    unsigned long x_window = 0;
};

TEST_F(DisplayModeWindowTest, WindowedTakesTheSavedSizeCentredAndBorderlessTheDesktop) {
    settings->SetWindowWidth(800);
    settings->SetWindowHeight(450);
    const std::thread::id main = std::this_thread::get_id();

    // Windowed (index 0): the saved size, centred on the 1280 x 720 screen.
    EXPECT_EQ(Choose(0), main);
    EXPECT_FALSE(settings->GetFullScreen());
    const Geometry windowed = SettledGeometry(800, 450);
    EXPECT_EQ(windowed.width, 800);
    EXPECT_EQ(windowed.height, 450);
    EXPECT_EQ(windowed.x, (1280 - 800) / 2);
    EXPECT_EQ(windowed.y, (720 - 450) / 2);
    EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN, 0u);

    // Borderless (index 1): SDL's full screen on the desktop (without a window manager the
    // server keeps the X window's size).
    EXPECT_EQ(Choose(1), main);
    EXPECT_TRUE(settings->GetFullScreen());
    EXPECT_EQ(settings->GetFullScreenMode(), "Borderless");
    EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP,
              static_cast<Uint32>(SDL_WINDOW_FULLSCREEN_DESKTOP));

    // Back to windowed: full screen off, the saved size again.
    EXPECT_EQ(Choose(0), main);
    EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN, 0u);
    const Geometry again = SettledGeometry(800, 450);
    EXPECT_EQ(again.width, 800);
    EXPECT_EQ(again.height, 450);
}

} // namespace
