// Progress in the window's title: shown for a scope and the old title put back, through the
// SDL window's sink on SDL's dummy video driver, and taken by the null sink without a window.
#include "common/window_title.h"
#include "sdl_window/window_title_sink.h"
#include <SDL.h>
#include <gtest/gtest.h>

namespace {

TEST(WindowTitle, AScopedTitleIsShownAndTheOldOnePutBack) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("Vantor Emberlin", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    Frontend::SdlWindowTitleSink sink{window};
    Common::SetWindowTitleSink(&sink);
    {
        Common::ScopedWindowTitle title;
        title.Show("Vantor Emberlin - preparing shaders (first launch only) 1 / 2");
        EXPECT_STREQ(SDL_GetWindowTitle(window),
                     "Vantor Emberlin - preparing shaders (first launch only) 1 / 2");
        title.Show("Vantor Emberlin - preparing shaders (first launch only) 2 / 2");
        EXPECT_STREQ(SDL_GetWindowTitle(window),
                     "Vantor Emberlin - preparing shaders (first launch only) 2 / 2");
    }
    EXPECT_STREQ(SDL_GetWindowTitle(window), "Vantor Emberlin");
    Common::SetWindowTitleSink(nullptr);
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

TEST(WindowTitle, WithoutAWindowTheNullSinkTakesTheCalls) {
    Common::SetWindowTitleSink(nullptr);
    Common::ScopedWindowTitle title;
    title.Show("nothing to show it in");
    EXPECT_EQ(Common::CurrentWindowTitleSink().Title(), "");
}

} // namespace
