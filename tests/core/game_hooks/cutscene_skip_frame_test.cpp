// The cutscene skip's frames: the hold of the key with its prompt, the fade that stops a movie
// (through the hook, or by making its files read as empty without it), and an in-engine scene
// run fast until it ends or the skip gives up.

#include "core/cutscene_skip.h"
#include "core/cutscene_skip_input.h"
#include "core/game_hooks/cutscene_skip_frame.h"
#include "core/game_hooks/movie_hook.h"
#include "hook_fixture.h"

namespace Test {
namespace {

using namespace Core::CutsceneSkip;

// At 20 frames a second the waits below turn into frame counts: 1.2 s is 24 frames, 0.25 s is 5,
// 0.45 s is 9.
constexpr float Dt = 0.05f;

class CutsceneSkipFrameTest : public HookTest {
protected:
    CutsceneSkipFrameTest() { Clear(); }
    // The frame state and the hook outlive a test, so both are reset here. This body runs before
    // the image member is destroyed, so the hook is reset while its memory still exists.
    ~CutsceneSkipFrameTest() override {
        Clear();
        ResetMovieHookForTesting();
    }
    static void Clear() { ResetFrameForTesting(); }

    PromptState Frame() { return StepFrame({Dt, false, 0}); }
    /// Frames until the fade state changes (at most limit); the number run.
    int FramesUntilFadeChanges(int limit = 400) {
        // Taken before the first step, so the frame that makes the change is counted too.
        const int start = FadeState();
        for (int i = 1; i <= limit; ++i) {
            Frame();
            if (FadeState() != start) {
                return i;
            }
        }
        // No change within the limit; as a negative number it also fails the callers' range
        // checks.
        return -1;
    }
    void InstallHook() {
        image.Place(MovieHookCode());
        InstallMovieHook(image.Base(), image.Size());
        ASSERT_NE(Mailbox(), nullptr);
    }
    template <typename T>
    void Poke(u64 offset, T value) {
        // Copying bytes puts no alignment demand on the offset. Callers name T, which fixes the
        // width written.
        std::memcpy(image.At(offset), &value, sizeof(T));
    }
    template <typename T>
    T Peek(u64 offset) {
        T value;
        std::memcpy(&value, image.At(offset), sizeof(T));
        return value;
    }

    SyntheticImage image;
};

TEST_F(CutsceneSkipFrameTest, AHeldKeySkipsAMovieWithoutTheHookAndTheFadeEnds) {
    open_movies = 1;
    // One frame of a 0.25 s fade-in: 0.05 / 0.25 = 0.2.
    EXPECT_EQ(Frame().alpha, 4 * Dt) << "a playing movie shows the prompt";
    skip_action_held = 1;
    const int frames = FramesUntilFadeChanges();
    EXPECT_GE(frames, 24);
    EXPECT_LE(frames, 25) << "1.2 s of holding";
    EXPECT_TRUE(log.Contains("Cutscene skipped (movie, playing movie 0x0"));
    EXPECT_NEAR(FramesUntilFadeChanges(), 5, 1) << "0.25 s to black";
    EXPECT_TRUE(skip_active.load()) << "without the hook the movie's files read as empty";
    EXPECT_EQ(g_audio_fade.load(), 0.0f);
    open_movies = 0; // the game closed the movie
    EXPECT_NEAR(FramesUntilFadeChanges(), 17, 1) << "settled for more than 0.8 s";
    EXPECT_TRUE(log.Contains("0 movie(s) stopped, the cutscene ended"));
    EXPECT_NEAR(FramesUntilFadeChanges(), 9, 1) << "0.45 s back";
    EXPECT_EQ(g_audio_fade.load(), 1.0f);
    // A movie plays again for 60 frames, 3 s, well over the 1.2 s that a fresh hold needs.
    open_movies = 1;
    for (int i = 0; i < 60; ++i) {
        Frame();
    }
    EXPECT_EQ(FadeState(), 0) << "the key still held: no second skip without a new press";
}

TEST_F(CutsceneSkipFrameTest, AReleasedKeyDrainsTheRingAndThePromptFadesAfterFourSeconds) {
    open_movies = 1;
    skip_action_held = 1;
    // 12 frames of 0.05 s fill 0.6 of 1.2 s, half the ring. The released frame then takes off
    // 0.125, leaving 0.375.
    for (int i = 0; i < 12; ++i) {
        Frame();
    }
    skip_action_held = 0;
    const float half = Frame().hold;
    EXPECT_NEAR(half, 0.5f - Dt / 0.4f, 1e-4f) << "drained at 0.4 s per turn";
    skip_action_held = 1;
    EXPECT_NEAR(Frame().hold, half + Dt / 1.2f, 1e-4f) << "a new press goes on from there";
    skip_action_held = 0;
    for (int i = 0; i < 10; ++i) {
        Frame();
    }
    PromptState state{};
    // Starts at 24 because 12 + 1 + 1 + 10 frames have already run since the movie opened.
    for (int shown = 24; shown < 78; ++shown) { // to 3.9 s
        state = Frame();
    }
    EXPECT_EQ(state.alpha, 1.0f) << "shown for the first 4 s";
    int fading = 0;
    // The count includes the few full frames left before 4 s; the bound ends the loop if the
    // prompt never fades.
    while (Frame().alpha > 0.0f && fading < 100) {
        ++fading;
    }
    EXPECT_LE(fading, 7) << "then gone within 0.25 s";
    EXPECT_GE(fading, 5);
    EXPECT_EQ(FadeState(), 0);
}

TEST_F(CutsceneSkipFrameTest, AnInEngineSceneRunsFastAndAnEndlessOneGivesUpAndWaitsForThePlayer) {
    InstallHook();
    for (u32 j = 0; j < 28; ++j) {
        // One factor differs so that the minimum can be told from the others: 0.5 * 16 gives the 8
        // expected below.
        Poke<float>(0xE162D4 + 4 * j, j == 3 ? 0.5f : 1.0f);
    }
    // These two values stay set to the end of the test, so the scene never ends by itself and the
    // skip has to give up.
    Poke<s32>(0x1D1CB80, 1); // hands off
    Poke<s32>(0x1D1CB90, 1); // interface hidden
    pad_skip_held = 1;
    ASSERT_GE(FramesUntilFadeChanges(), 24);
    EXPECT_TRUE(log.Contains("Cutscene skipped (in-engine scene"));
    FramesUntilFadeChanges(); // to black
    EXPECT_EQ(Peek<float>(0xE162D4), 16.0f);
    EXPECT_EQ(Peek<float>(0xE162C0), 16.0f) << "after factor 0";
    EXPECT_EQ(Peek<float>(0xE162B0), 8.0f) << "min 0.5 times the product 16";
    EXPECT_EQ(g_time_scale.load(), 16.0f);
    EXPECT_EQ(Mailbox()->stop_request.load(), 1u);
    // 9 s is 180 frames, inside the helper's default limit of 400.
    const int black = FramesUntilFadeChanges();
    EXPECT_NEAR(black * Dt, 9.0f, 2 * Dt) << "gave up after 9 s";
    EXPECT_TRUE(log.Contains("gave up waiting for its end (hands-off 1, hide-UI 1)"));
    EXPECT_EQ(Peek<float>(0xE162D4), 1.0f) << "the game's speed again";
    EXPECT_EQ(Peek<float>(0xE162C0), 1.0f);
    EXPECT_EQ(g_time_scale.load(), 1.0f);
    FramesUntilFadeChanges();
    // One released frame makes the next hold a new press. Its 40 frames last 2 s, enough to start
    // a skip if one were still offered.
    pad_skip_held = 0;
    Frame();
    pad_skip_held = 1;
    float alpha = 1.0f;
    for (int i = 0; i < 40; ++i) {
        alpha = Frame().alpha;
    }
    EXPECT_EQ(alpha, 0.0f) << "the scene waits for the player: no prompt";
    EXPECT_EQ(FadeState(), 0);
    pad_skip_held = 0;
    player_input_event = 1; // a click
    Frame();
    EXPECT_GT(Frame().alpha, 0.0f) << "the prompt is back";
}

} // namespace
} // namespace Test
