/*
 * Each call of StepFrame turns the hook's counters, the held keys and some values from the game's
 * memory into one answer, whether something skippable is on, then advances the hold, the prompt
 * and the fade by the frame's time. A full hold starts a cycle of darkening, staying black and
 * brightening; movies are asked to stop and scenes sped up once the picture is black. The cycle's
 * state lives in one SkipState, while speed and volume go out through g_time_scale and
 * g_audio_fade.
 */
#include "core/game_hooks/cutscene_skip_frame.h"

#include "common/host/safe_read.h"
#include "common/logging/log.h"
#include "core/cutscene_skip.h"
#include "core/cutscene_skip_input.h"
#include "core/game_hooks/movie_hook.h"
#include "core/game_hooks/pad_motion.h"
#include "core/game_ui.h"
#include <algorithm>
#include <cstring>

namespace Core::CutsceneSkip {

namespace {

constexpr u64 HandsOffOffset = 0x1D1CB80;
constexpr u64 HideUiOffset = 0x1D1CB90;
constexpr u64 FactorsOffset = 0xE162D4;
constexpr u32 FactorCount = 28;
constexpr u64 ScaleAfter0 = 0xE162C0;
constexpr u64 ScaleAfter7 = 0xE162B0;
constexpr u64 ScaleAfter26 = 0xE162A0;
constexpr u64 ScaleAfter27 = 0xE162D0;
constexpr float HoldSeconds = 1.2f;
constexpr float DrainSeconds = 0.4f;
constexpr float SceneSpeed = 16.0f;
constexpr s64 SprayWindowNs = 400'000'000;

struct SkipState {
    float hold = 0.0f;
    float shown = 0.0f;
    float alpha = 0.0f;
    float black = 0.0f;
    int fade = 0;
    float black_time = 0.0f;
    float settle = 0.0f;
    // Set by a full hold and cleared when the key is up, so a key kept down cannot start a second
    // skip.
    bool fired = false;
    bool scene_skip = false;
    bool speed_applied = false;
    float saved_scale = 1.0f;
    // Set when a scene skip gave up with hands-off still on. Until a player input or the end of
    // hands-off, hidden UI then no longer counts as a cut, so the same scene is not offered again
    // by itself.
    bool waits_for_player = false;
    bool recent_spray = false;
    s64 last_opens = 0;
    bool last_key = false;
    bool was_active = false;
    bool story = false;
    u32 stops_at_fire = 0;
};

SkipState g_state; // the presenter's thread alone

template <typename T>
T GameRead(u8* image, u64 offset) {
    T value{};
    if (image != nullptr) {
        Common::Host::ReadMemorySafely(&value, image + offset, sizeof(T));
    }
    return value;
}

template <typename T>
void GameWrite(u8* image, u64 offset, T value) {
    Common::Host::WriteMemorySafely(image + offset, &value, sizeof(T));
}

// The derived time scales after factors 0, 7, 26 and 27.
void RecomputeScales(u8* image) {
    // low is the smallest factor so far, at most 1; product multiplies just the factors above 1.
    // With factor 0 at 16, factor 5 at 0.5 and the rest at 1, the scale is 16 after factor 0 and 8
    // after 7, 26 and 27.
    float low = 1.0f;
    float product = 1.0f;
    for (u32 j = 0; j < FactorCount; ++j) {
        const float f = GameRead<float>(image, FactorsOffset + 4 * u64{j});
        low = std::min(low, f);
        product *= std::max(1.0f, f);
        const float scale = low * product;
        if (j == 0) {
            GameWrite(image, ScaleAfter0, scale);
        } else if (j == 7) {
            GameWrite(image, ScaleAfter7, scale);
        } else if (j == 26) {
            GameWrite(image, ScaleAfter26, scale);
        } else if (j == 27) {
            GameWrite(image, ScaleAfter27, scale);
        }
    }
}

// Saves factor 0 on the way up and puts it back on the way down. Two fast calls in a row would
// save 16 as the normal value, so callers check speed_applied first.
void SetSpeed(SkipState& s, bool fast) {
    u8* const image = HookedImage();
    if (image != nullptr) {
        if (fast) {
            s.saved_scale = GameRead<float>(image, FactorsOffset);
            GameWrite(image, FactorsOffset, SceneSpeed);
        } else {
            GameWrite(image, FactorsOffset, s.saved_scale);
        }
        // Must follow the write, as it reads factor 0 back from the game's memory.
        RecomputeScales(image);
    }
    g_time_scale.store(fast ? SceneSpeed : 1.0f, std::memory_order_relaxed);
    s.speed_applied = fast;
}

u32 MoviesStopped() {
    MovieMailbox* const mailbox = Mailbox();
    return mailbox != nullptr ? mailbox->movies_stopped.load(std::memory_order_relaxed) : 0;
}

} // namespace

int FadeState() {
    return g_state.fade;
}

PromptState StepFrame(const FrameInput& in) {
    SkipState& s = g_state;
    // A long stall counts as 0.1 s, so one slow frame cannot fill the hold or finish a fade.
    const float dt = std::min(0.1f, std::max(0.0f, in.dt));

    // 1. What is on.
    const s32 open = open_movies.load(std::memory_order_acquire);
    MovieMailbox* const mailbox = Mailbox();
    const u64 head = mailbox != nullptr ? mailbox->first_movie.load(std::memory_order_relaxed) : 0;
    // Without a mailbox the open count alone decides; with one, first_movie must be set as well.
    const bool playing = open > 0 && (mailbox == nullptr || head != 0);
    u8* const image = HookedImage();
    const s32 hands_off = GameRead<s32>(image, HandsOffOffset);
    const s32 hide_ui = GameRead<s32>(image, HideUiOffset);
    const bool input_event = player_input_event.exchange(0, std::memory_order_acq_rel) != 0;
    const bool in_engine = hands_off > 0 && !playing;
    if (input_event || !in_engine) {
        s.waits_for_player = false;
    }
    // The null test matters: a missing image reads as 0 and would pass for stopped time.
    const bool frozen = image != nullptr && GameRead<float>(image, ScaleAfter7) < 0.01f &&
                        GameRead<float>(image, ScaleAfter26) < 0.01f;
    const GameUi::MenuState menu = GameUi::ReadMenuState();
    const bool title = menu.valid && menu.page == GameUi::PageA && menu.page_a_flag == 0;
    // in_engine rules out playing, so an open movie here is one with a mailbox whose first_movie
    // is 0.
    s.story = !title && in_engine && frozen && open > 0;
    // Left as it was while time stands still, so the 0.4 s window does not run out during a pause.
    if (!frozen) {
        const s64 motion = PadMotion::MotionTimeNs();
        s.recent_spray = motion != 0 && in.now_ns - motion < SprayWindowNs;
    }
    const bool cut = hide_ui > 0 && !s.waits_for_player && !s.recent_spray;

    // 2 and 3. The key and the scene.
    bool key = false;
    // The skip action counts anywhere. The pad's skip needs a movie, a story screen or a cut, and
    // confirm needs a story screen, so neither triggers a skip in normal play.
    if (skip_action_held.load(std::memory_order_relaxed) != 0) {
        key = true;
    } else if (playing || s.story || (in_engine && cut)) {
        key = pad_skip_held.load(std::memory_order_relaxed) != 0 ||
              (s.story && confirm_held.load(std::memory_order_relaxed) != 0);
    }
    const bool scene = in_engine && !title && (cut || s.story || key);

    // 4. A new press is logged.
    if (key != s.last_key) {
        s.last_key = key;
        if (key) {
            LOG_INFO(Kernel_Fs,
                     "Skip key down: movie open {}, playing {:#x}, hands-off {}, hide-UI {}, "
                     "paused {}, title {}, story {}, waits for player {}, fade {}",
                     open > 0, head, hands_off, hide_ui, in.menu_mode, title, s.story,
                     s.waits_for_player, s.fade);
        }
    }

    // 5 and 6. Whether the skip is on offer, and since when.
    const bool active = !in.menu_mode && (playing || scene);
    const s64 opens = movies_opened.load(std::memory_order_relaxed);
    if (opens != s.last_opens) {
        s.last_opens = opens;
        s.hold = 0.0f;
        s.shown = 0.0f;
    }
    if (active && !s.was_active) {
        s.hold = 0.0f;
        s.shown = 0.0f;
    }
    s.was_active = active;
    s.shown = active ? s.shown + dt : 0.0f;

    // 7. The hold and the prompt.
    if (key && active && s.fade == 0 && !s.fired) {
        // At a steady 0.1 s per frame the hold fills in about twelve frames.
        s.hold += dt / HoldSeconds;
        if (s.hold >= 1.0f) {
            s.hold = 0.0f;
            s.fired = true;
            s.fade = 1;
            s.black_time = 0.0f;
            s.settle = 0.0f;
            s.stops_at_fire = MoviesStopped();
            s.scene_skip = scene;
            LOG_INFO(Kernel_Fs, "Cutscene skipped ({}, playing movie {:#x}, hands-off {}, hide-UI {})",
                     scene ? "in-engine scene" : "movie", head, hands_off, hide_ui);
        }
    } else {
        if (!key) {
            s.fired = false;
        }
        // Also drains while the key is still down after firing or during a fade; a half-full hold
        // empties in 0.2 s.
        s.hold = std::max(0.0f, s.hold - dt / DrainSeconds);
    }
    // The prompt shows for the first 4 s, and later while a hold builds up or drains. It goes from
    // clear to opaque in 0.25 s.
    const bool brighten = active && s.fade == 0 &&
                          (s.shown < 4.0f || (key && !s.fired) || s.hold > 0.0f);
    s.alpha = std::clamp(s.alpha + (brighten ? 4.0f : -4.0f) * dt, 0.0f, 1.0f);

    // 8. The fade.
    switch (s.fade) {
    case 1:
        s.black = std::min(1.0f, s.black + 4.0f * dt);
        if (s.black >= 1.0f) {
            s.fade = 2;
            // Stopping waits for full black, about 0.25 s after the skip fired, so the jump is not
            // seen.
            RequestStop();
            if (s.scene_skip != s.speed_applied) {
                SetSpeed(s, s.scene_skip);
            }
        }
        break;
    case 2: {
        s.black_time += dt;
        bool speed_wanted = false;
        if (open > 0) {
            // Repeated each frame because another movie may open after the first one stops.
            RequestStop();
            s.settle = 0.0f;
            speed_wanted = s.scene_skip;
        } else if (!s.scene_skip || (hands_off <= 0 && hide_ui <= 0)) {
            s.settle += dt;
        } else {
            s.settle = 0.0f;
            speed_wanted = true;
        }
        if (speed_wanted != s.speed_applied) {
            SetSpeed(s, speed_wanted);
        }
        // The black must outlast 0.8 s of quiet, so a short gap between two movies does not flash
        // the picture. The limit of 9 s or 4 s ends it even if something keeps running.
        const bool ended = s.settle > 0.8f;
        const bool gave_up = s.black_time > (s.scene_skip ? 9.0f : 4.0f);
        if (ended || gave_up) {
            if (s.speed_applied) {
                SetSpeed(s, false);
            }
            s.fade = 3;
            s.waits_for_player = s.settle <= 0.8f && s.scene_skip && hands_off > 0;
            LOG_INFO(Kernel_Fs,
                     "Cutscene skip: black for {:.1f} s, {} movie(s) stopped, {} (hands-off {}, "
                     "hide-UI {})",
                     s.black_time, MoviesStopped() - s.stops_at_fire,
                     ended ? "the cutscene ended" : "gave up waiting for its end", hands_off,
                     hide_ui);
        }
        break;
    }
    case 3:
        s.black = std::max(0.0f, s.black - dt / 0.45f);
        if (s.black <= 0.0f) {
            s.fade = 0;
        }
        break;
    default:
        break;
    }

    // 9. The sound follows the picture.
    g_audio_fade.store(1.0f - s.black, std::memory_order_relaxed);
    return {s.hold, s.alpha, s.black, s.story};
}

void ResetFrameForTesting() {
    g_state = {};
    g_time_scale.store(1.0f);
    g_audio_fade.store(1.0f);
    skip_action_held = 0;
    pad_skip_held = 0;
    confirm_held = 0;
    player_input_event = 0;
    open_movies = 0;
    skip_active = false;
}

} // namespace Core::CutsceneSkip
