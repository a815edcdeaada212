#pragma once

// What the game-hook tests share: every built hook with its install, expected code and the
// messages it logs, and a fixture that starts each test with no hook installed.

#include "common/env_switch.h"
#include "core/game_hooks/device_text.h"
#include "core/game_hooks/dlss_jitter.h"
#include "core/game_hooks/draw_list_census.h"
#include "core/game_hooks/game_ui_hook.h"
#include "core/game_hooks/game_waits.h"
#include "core/game_hooks/mouse_aim_cave.h"
#include "core/game_hooks/movie_hook.h"
#include "core/game_hooks/native_draws.h"
#include "core/game_hooks/native_shadows.h"
#include "core/game_hooks/pad_motion.h"
#include "core/game_hooks/script_hooks.h"
#include "core/mouse_aim.h"
#include "support/log_capture.h"
#include "support/synthetic_image.h"
#include "support/test_env.h"
#include <cstring>
#include <gtest/gtest.h>
#include <span>

namespace Test {

struct BuiltHook {
    const char* name;
    const Core::GameHooks::HookCode& (*code)();
    void (*install)(u8* base, u64 size);
    bool (*installed)();
    const char* mismatch;   ///< logged when a byte differs
    const char* no_space;   ///< logged when the trampoline space is full (null: silent)
    const char* success;    ///< logged once it is in
    bool uses_space = true; ///< takes trampoline space (the menu hook changes a pointer)
};

inline const Core::GameHooks::HookCode& MouseAimCode() {
    return Core::MouseAim::CameraHookCode();
}

/// Runs a switched hook's install with its switch set.
template <void (*Install)(u8*, u64)>
void InstallSwitched(const char* name, const char* value, u8* base, u64 size) {
    ScopedEnv on(name, value);
    Common::ClearEnvSwitchCache();
    Install(base, size);
    Common::ClearEnvSwitchCache();
}

inline std::span<const BuiltHook> BuiltHooks() {
    static const BuiltHook hooks[] = {
        {"mouse aim", &MouseAimCode, &Core::MouseAim::InstallCameraHook,
         &Core::MouseAim::IsInstalled, "is not the expected one - off",
         "Mouse aim: no trampoline space - off", "Mouse aim: camera hook at"},
        {"DLSS jitter", &Core::DlssJitter::HookCode, &Core::DlssJitter::Install,
         [] { return Core::DlssJitter::GetBlock() != nullptr; },
         "DLSS jitter: not the expected game code, the game's own two positions stay",
         "DLSS jitter: no memory for the hooks", "DLSS jitter: hooks in"},
        {"pad motion", &Core::PadMotion::HookCode, &Core::PadMotion::Install,
         &Core::PadMotion::IsInstalled, "Pad motion: the getters aren't the code this was made for",
         nullptr, "Pad motion: script getters counted"},
        {"game UI", &Core::GameUi::MenuHookCode, &Core::GameUi::Install, &Core::GameUi::IsInstalled,
         "Game UI: the menu code isn't the one this was made for - pointer uses the picture of "
         "the menu instead",
         nullptr, "Game UI: CMenu input hook in", false},
        {"cutscene skip", &Core::CutsceneSkip::MovieHookCode,
         &Core::CutsceneSkip::InstallMovieHook,
         [] { return Core::CutsceneSkip::Mailbox() != nullptr; },
         "Cutscene skip: no Vantor movie manager here - the skip only hides the picture",
         "Cutscene skip: no trampoline space - the skip only hides the picture",
         "Cutscene skip: movie manager hook at"},
        {"game waits", &Core::GameWaits::HookCode, &Core::GameWaits::Install,
         &Core::GameWaits::IsInstalled,
         "Game waits: the label waits are not the expected code - left alone",
         "Game waits: no trampoline space - left alone", "Game waits: label waits hooked at"},
        // The menu hook's install puts these two in; here each goes in by itself.
        {"script dispatch", &Core::GameUi::DispatchCode,
         [](u8* base, u64 size) {
             if (size >= Core::GameUi::DispatchCode().min_image_size) {
                 Core::GameUi::InstallTracer(base);
             }
         },
         [] { return Core::GameUi::Mailbox() != nullptr; },
         "Game UI: script dispatch not the expected code - no trace",
         "Game UI: no memory for the script hooks", "Game UI: script hooks in"},
        {"text lookup", &Core::GameUi::TextLookupCode,
         [](u8* base, u64 size) {
             if (size >= Core::GameUi::TextLookupCode().min_image_size) {
                 Core::GameUi::InstallTextHook(base);
             }
         },
         [] { return Core::GameUi::Texts() != nullptr; },
         "Game UI: text lookup not the expected code - no PC rows", nullptr,
         "Game UI: text cave"},
        // Switched on for their install; native draws with its entry only (its end has its own
        // tests: a mismatch there leaves the capture).
        {"draw list census", &Core::DrawListCensus::HookCode,
         [](u8* base, u64 size) {
             InstallSwitched<&Core::DrawListCensus::Install>("VANTOR_DRAW_LIST_CENSUS", "1", base,
                                                             size);
         },
         &Core::DrawListCensus::IsInstalled, "Draw list census: the list draw is not at 0x198670",
         "Draw list census: no trampoline space", "Draw list census: list draw hooked at"},
        {"native draws", &Core::NativeDraws::EntryCode,
         [](u8* base, u64 size) {
             InstallSwitched<&Core::NativeDraws::Install>("VANTOR_NATIVE_DRAWS", "1", base, size);
         },
         &Core::NativeDraws::IsInstalled, "Native draws: the instanced draw is not at 0x43d480",
         "Native draws: no trampoline space", "Native draws: capturing the instanced draw at"},
    };
    return hooks;
}

inline void ResetAllHooks() {
    Core::MouseAim::ResetHookForTesting();
    Core::MouseAim::ResetForTesting();
    Core::DlssJitter::ResetForTesting();
    Core::PadMotion::ResetForTesting();
    Core::GameUi::ResetForTesting();
    Core::GameWaits::ResetForTesting();
    Core::CutsceneSkip::ResetMovieHookForTesting();
    Core::DeviceText::ResetForTesting();
    Core::DrawListCensus::ResetForTesting();
    Core::NativeDraws::ResetForTesting();
    Core::NativeShadows::ResetForTesting();
    Common::ClearEnvSwitchCache();
}

class HookTest : public ::testing::Test {
protected:
    HookTest() { ResetAllHooks(); }
    ~HookTest() override { ResetAllHooks(); }

    /// An image with every built hook's code in place.
    void PlaceAll(SyntheticImage& image) {
        for (const BuiltHook& hook : BuiltHooks()) {
            image.Place(hook.code());
        }
        PlaceMenuSlot(image);
    }

    /// The menu's virtual-table slot holds the game's thunk, wherever the image lies.
    static void PlaceMenuSlot(SyntheticImage& image) {
        const u64 thunk = reinterpret_cast<uintptr_t>(image.At(0x27F3B0));
        std::memcpy(image.At(0xCDFF68), &thunk, sizeof(thunk));
    }

    LogCapture log;
};

} // namespace Test
