// The progress titles on a real X window: what the window manager side reads back with
// xdotool while a scoped title is shown or shader preparation runs, and the old title once it
// ends.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <gtest/gtest.h>
#include "common/window_title.h"
#include "render/vulkan/vk_generic_compute.h"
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

/// A shown SDL window titled "Vantor Emberlin" on its own X server, its title sink installed.
class WindowTitleOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.Ok()) {
            GTEST_SKIP() << "Xvfb could not be started";
        }
        setenv("DISPLAY", server.Name().c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window = SDL_CreateWindow("Vantor Emberlin", 0, 0, 64, 64, SDL_WINDOW_SHOWN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        SDL_SysWMinfo wm;
        SDL_VERSION(&wm.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(window, &wm)) << SDL_GetError();
        id = wm.info.x11.window;
        sink.emplace(window);
        Common::SetWindowTitleSink(&*sink);
        ASSERT_EQ(NameOnceItIs(id, "Vantor Emberlin"), "Vantor Emberlin");
    }
    void TearDown() override {
        Common::SetWindowTitleSink(nullptr);
        if (window != nullptr) {
            SDL_DestroyWindow(window);
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        }
    }

    const ::Test::Xvfb server{"320x240x24"};
    SDL_Window* window = nullptr;
    unsigned long id = 0;
    std::optional<Frontend::SdlWindowTitleSink> sink;
};

TEST_F(WindowTitleOnX, XdotoolReadsTheProgressTitlesThenTheOldOne) {
    {
        Common::ScopedWindowTitle title;
        for (const char* step : {"Vantor Emberlin - preparing shaders (first launch only) 1 / 2",
                                 "Vantor Emberlin - preparing shaders (first launch only) 2 / 2"}) {
            title.Show(step);
            EXPECT_EQ(NameOnceItIs(id, step), step);
        }
    }
    EXPECT_EQ(NameOnceItIs(id, "Vantor Emberlin"), "Vantor Emberlin");
}

// Shader preparation on one worker: while job i runs the title counts the i jobs done before
// it; when all are done the old title is back.
TEST_F(WindowTitleOnX, ShaderPreparationCountsItsJobsInTheTitle) {
    std::array<std::string, 2> seen;
    Render::Vk::RunWithProgress(
        seen.size(), "preparing shaders (first launch only)",
        [&](u64 i) {
            const std::string want =
                "Vantor Emberlin - preparing shaders (first launch only) " + std::to_string(i) +
                " / 2";
            seen[i] = NameOnceItIs(id, want);
        },
        1);
    EXPECT_EQ(seen[0], "Vantor Emberlin - preparing shaders (first launch only) 0 / 2");
    EXPECT_EQ(seen[1], "Vantor Emberlin - preparing shaders (first launch only) 1 / 2");
    EXPECT_EQ(NameOnceItIs(id, "Vantor Emberlin"), "Vantor Emberlin");
}

} // namespace
