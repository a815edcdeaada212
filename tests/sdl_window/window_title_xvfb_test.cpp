// The progress titles on a real X window: what the window manager side reads back with
// xdotool while a scoped title is shown, and the old title once it ends.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <gtest/gtest.h>
#include "common/window_title.h"
#include "sdl_window/window_title_sink.h"
#include "support/xvfb.h"
#include <SDL.h>
// After the test framework: the X11 headers behind it define names such as None.
#include <SDL_syswm.h>

namespace {

/// What a command printed, without the last line break.
std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 256> chunk{};
        while (fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) {
            out += chunk.data();
        }
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

/// The window's name as xdotool reads it, once it is `want` or after two seconds.
std::string NameOnceItIs(unsigned long window, const std::string& want) {
    std::string name;
    for (int i = 0; i < 200; ++i) {
        name = Shell("xdotool getwindowname " + std::to_string(window) + " 2>/dev/null");
        if (name == want) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return name;
}

TEST(WindowTitleOnX, XdotoolReadsTheProgressTitlesThenTheOldOne) {
    const ::Test::Xvfb server{"320x240x24"};
    if (!server.Ok()) {
        GTEST_SKIP() << "Xvfb could not be started";
    }
    setenv("DISPLAY", server.Name().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("Vantor Emberlin", 0, 0, 64, 64, SDL_WINDOW_SHOWN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(window, &wm)) << SDL_GetError();
    const unsigned long id = wm.info.x11.window;
    Frontend::SdlWindowTitleSink sink{window};
    Common::SetWindowTitleSink(&sink);
    EXPECT_EQ(NameOnceItIs(id, "Vantor Emberlin"), "Vantor Emberlin");
    {
        Common::ScopedWindowTitle title;
        for (const char* step : {"Vantor Emberlin - preparing shaders (first launch only) 1 / 2",
                                 "Vantor Emberlin - preparing shaders (first launch only) 2 / 2"}) {
            title.Show(step);
            EXPECT_EQ(NameOnceItIs(id, step), step);
        }
    }
    EXPECT_EQ(NameOnceItIs(id, "Vantor Emberlin"), "Vantor Emberlin");
    Common::SetWindowTitleSink(nullptr);
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

} // namespace
