// The overlay's system cursor and input method: the idle rule on an injected clock, and the
// calls it posts carried out on a real SDL window under a virtual X server.
#include <gtest/gtest.h>
#include <SDL.h>
#include <cstdlib>
#include <vector>
#include "imgui/imgui_layer.h"
#include "imgui/imgui_platform.h"
#include "support/imgui_headless.h"
#include "support/xvfb.h"

namespace {

using ImGui::Platform::CursorChoice;
using ImGui::Platform::CursorIdle;
using ImGui::Platform::CursorSettings;

// The injected clock counts nanoseconds, while the timeout in CursorSettings is in seconds.
constexpr s64 Second = 1'000'000'000;

TEST(OverlayCursor, IdleRuleTable) {
    struct Case {
        const char* what;
        // State 1 hides an idle cursor outside menu mode, 0 leaves idleness out of it, and 2 hides
        // it even in menu mode right after a motion.
        s32 state;
        bool menu_mode;
        ImGuiMouseCursor requested;
        bool draws_own;
        s64 still_for; ///< since the last motion
        bool visible;
    };
    const Case cases[] = {
        {"moved 5 s - 1 ns ago", 1, false, ImGuiMouseCursor_Arrow, false, 5 * Second - 1, true},
        {"still for 5 s", 1, false, ImGuiMouseCursor_Arrow, false, 5 * Second, false},
        {"menu mode never hides", 1, true, ImGuiMouseCursor_Arrow, false, 60 * Second, true},
        {"state 0 never hides", 0, false, ImGuiMouseCursor_Arrow, false, 60 * Second, true},
        {"state 2 always hidden", 2, true, ImGuiMouseCursor_Arrow, false, 0, false},
        {"no cursor asked for", 0, false, ImGuiMouseCursor_None, false, 0, false},
        {"ImGui draws its own", 0, true, ImGuiMouseCursor_Arrow, true, 0, false},
    };
    for (const Case& c : cases) {
        // A fresh object for each case, so no motion time or hidden state carries over from the
        // row before.
        CursorIdle idle;
        const CursorSettings settings{c.state, 5};
        idle.NoteMotion(100, 200, 1000, c.state);
        // Motion is noted at 1000, so the first row asks at 1000 + 4,999,999,999 ns, one short of
        // the timeout, and the second exactly on it, which already counts as idle.
        const CursorChoice got =
            idle.Choose(1000 + c.still_for, settings, c.menu_mode, c.requested, c.draws_own);
        EXPECT_EQ(got.visible, c.visible) << c.what;
    }
}

TEST(OverlayCursor, HidesOnceWithAWarpAndShowsOnMotion) {
    CursorIdle idle;
    const CursorSettings settings{1, 5};
    idle.NoteMotion(300, 400, 0, 1);
    EXPECT_TRUE(idle.Choose(Second, settings, false, ImGuiMouseCursor_Hand, false).visible);
    // The last motion was at 0, so this call is the first to reach the 5 s limit and the one that
    // changes visible to hidden.
    const CursorChoice hidden = idle.Choose(5 * Second, settings, false, ImGuiMouseCursor_Arrow,
                                            false);
    EXPECT_FALSE(hidden.visible);
    EXPECT_TRUE(hidden.warp); // put back where it was, once
    EXPECT_EQ(hidden.warp_to.x, 300.0f);
    EXPECT_EQ(hidden.warp_to.y, 400.0f);
    // The warp belongs to the change to hidden; a later call that finds the cursor already hidden
    // must not ask for it again.
    EXPECT_FALSE(idle.Choose(6 * Second, settings, false, ImGuiMouseCursor_Arrow, false).warp);
    // The warp's own motion event lands where the pointer was: no activity.
    idle.NoteMotion(300, 400, 6 * Second, 1);
    // Had the event at 6 s counted as motion, the pointer would have been still for only 1 s here
    // and the cursor would show again.
    EXPECT_FALSE(idle.Choose(7 * Second, settings, false, ImGuiMouseCursor_Arrow, false).visible);
    // One pixel away from the last position is enough to count as motion.
    idle.NoteMotion(301, 400, 7 * Second, 1);
    const CursorChoice back =
        idle.Choose(7 * Second + 1, settings, false, ImGuiMouseCursor_TextInput, false);
    EXPECT_TRUE(back.visible);
    EXPECT_EQ(back.shape, ImGuiMouseCursor_TextInput);
}

TEST(OverlayCursor, TimerStartsAtTheFirstFrameAndEnterCounts) {
    CursorIdle idle;
    const CursorSettings settings{1, 5};
    // No motion before the first frame: the cursor shows for the timeout from then on.
    EXPECT_TRUE(idle.Choose(100 * Second, settings, false, ImGuiMouseCursor_Arrow, false).visible);
    // The first Choose, at 100 s, started the timer, so 105 s is exactly the timeout.
    EXPECT_FALSE(idle.Choose(105 * Second, settings, false, ImGuiMouseCursor_Arrow, false).visible);
    // Entering or leaving the window restarts the timer without a position: at 110 s only 4 s have
    // passed.
    idle.NoteEnterOrLeave(106 * Second);
    EXPECT_TRUE(idle.Choose(110 * Second, settings, false, ImGuiMouseCursor_Arrow, false).visible);
    // A timeout of 0 or below hides at once; a huge one behaves as a day.
    EXPECT_FALSE(idle.Choose(111 * Second, {1, -3}, false, ImGuiMouseCursor_Arrow, false).visible);
    // The pointer has now been still for 94 s, since 106 s, far less than a day.
    EXPECT_TRUE(
        idle.Choose(200 * Second, {1, 2'000'000'000}, false, ImGuiMouseCursor_Arrow, false)
            .visible);
}

// Calls posted for the window's thread; the test's thread is that thread and runs them.
std::vector<ImGui::Platform::MainThreadCall>& Posted() {
    // Shared by all tests in the process, which is why the fixture clears it both before and after
    // each one.
    static std::vector<ImGui::Platform::MainThreadCall> calls;
    return calls;
}
// Only queues the call; nothing reaches SDL until RunPosted(), so a test can look at what was
// posted first.
void Post(ImGui::Platform::MainThreadCall call) {
    Posted().push_back(std::move(call));
}

class OverlayPlatformWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.Ok()) {
            GTEST_SKIP() << "Xvfb could not be started";
        }
        // Both variables must be set before SDL_Init, which picks the video driver and connects to
        // the display.
        setenv("DISPLAY", server.Name().c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window = SDL_CreateWindow("overlay platform", 0, 0, 640, 360, SDL_WINDOW_SHOWN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        Posted().clear();
        ImGui::Platform::SetMainThreadPoster(&Post);
    }
    void TearDown() override {
        ImGui::Platform::SetMainThreadPoster(nullptr);
        Posted().clear();
        // TearDown also runs after a skipped or failed SetUp, when there may be no window.
        if (window) {
            SDL_DestroyWindow(window);
        }
        SDL_Quit();
    }
    void RunPosted() {
        // The calls are moved out before they run, so one that posts another does not grow the
        // vector being walked; the new call waits for the next RunPosted().
        auto calls = std::move(Posted());
        Posted().clear();
        for (auto& call : calls) {
            call(window);
        }
    }

    ::Test::Xvfb server;
    SDL_Window* window = nullptr;
};

TEST_F(OverlayPlatformWindow, CursorHidesWhenIdleAndComesBackOnMotion) {
    ::Test::ImGuiHeadless context;
    ImGui::Platform::Platform platform;
    platform.Install(ImGui::GetIO());
    const CursorSettings settings{1, 5};
    // One whole overlay frame. RunPosted() comes last because the cursor and text input change
    // only when the posted calls run on the window.
    const auto frame = [&](s64 now, bool menu_mode) {
        platform.NewFrame(now, settings, menu_mode, ImGui::GetIO());
        context.Frame();
        platform.EndFrame(ImGui::GetIO());
        RunPosted();
    };
    platform.Idle().NoteMotion(20, 30, 0, 1);
    frame(Second, false);
    // SDL_QUERY reads the cursor's state without changing it.
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    frame(5 * Second - 1, false);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    frame(5 * Second, false);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    // A still frame posts nothing more.
    platform.NewFrame(6 * Second, settings, false, ImGui::GetIO());
    // This frame is begun by hand rather than through the lambda, which would have emptied the
    // queue before it could be checked.
    EXPECT_TRUE(Posted().empty());
    context.Frame();
    platform.Idle().NoteMotion(25, 30, 7 * Second, 1);
    frame(7 * Second + 1, false);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    // Menu mode keeps it however long the mouse rests.
    frame(60 * Second, true);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    platform.Uninstall(ImGui::GetIO());
    // Runs whatever Uninstall posted while the window still exists; TearDown would discard it.
    RunPosted();
}

TEST_F(OverlayPlatformWindow, TextFieldStartsAndStopsTheInputMethodAtItsCursor) {
    ::Test::ImGuiHeadless context;
    ImGui::Platform::Platform platform;
    // SDL2 starts text input with the video; the overlay stops it until a field wants text.
    ASSERT_TRUE(SDL_IsTextInputActive());
    platform.Install(ImGui::GetIO());
    RunPosted();
    EXPECT_FALSE(SDL_IsTextInputActive());

    // Static because a member function of a local class cannot use the enclosing function's
    // automatic variables. For the same reason the layer reaches the field flag through a pointer.
    static char text[64] = "abc";
    bool field = true;
    struct FieldLayer : ImGui::Layer::Layer {
        bool* field = nullptr;
        void Draw() override {
            ImGui::SetNextWindowPos({40, 50});
            ImGui::Begin("field", nullptr, ImGuiWindowFlags_NoSavedSettings);
            if (*field) {
                // Focus is asked for only while no item is active; asking every frame would keep
                // requesting it for a field that already has it.
                if (!ImGui::IsAnyItemActive()) {
                    ImGui::SetKeyboardFocusHere();
                }
                ImGui::InputText("##text", text, sizeof(text));
            }
            ImGui::End();
        }
    } layer;
    layer.field = &field;
    ImGui::Layer::AddLayer(&layer);
    const auto frame = [&] {
        // The clock stands at 0 and state 0 never hides an idle cursor, so the cursor rule stays
        // out of this test.
        platform.NewFrame(0, {0, 5}, false, ImGui::GetIO());
        context.Frame();
        platform.EndFrame(ImGui::GetIO());
        RunPosted();
    };
    // Several frames are needed: ImGui acts on a focus request after the frame that made it, and
    // only an active field reports a text cursor position.
    for (int i = 0; i < 4; ++i) {
        frame();
    }
    EXPECT_TRUE(SDL_IsTextInputActive());
    const auto& ime = platform.LastIme();
    EXPECT_TRUE(ime.wanted);
    // The text cursor sits inside the field, which sits in the window at (40, 50).
    EXPECT_GE(ime.x, 40);
    EXPECT_GE(ime.y, 50);
    EXPECT_LT(ime.y, 120);
    EXPECT_GT(ime.line_height, 0);

    field = false;
    // ImGui lets go of an active item once it is no longer submitted, so the input method stops
    // some frame after the field disappears.
    for (int i = 0; i < 3; ++i) {
        frame();
    }
    EXPECT_FALSE(SDL_IsTextInputActive());
    EXPECT_FALSE(platform.LastIme().wanted);
    // Removal is only queued, so one more frame is run to apply it before the local layer goes out
    // of scope; otherwise the global list would keep a dangling pointer.
    ImGui::Layer::RemoveLayer(&layer);
    frame();
    platform.Uninstall(ImGui::GetIO());
    RunPosted();
}

} // namespace
