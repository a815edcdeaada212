/*
 * Keeps the hook installs in one constant table and hands them to the linker as callbacks. The
 * same table serves the list given to callers and the registration, so a new row reaches both, and
 * its position sets its place in the order.
 */
#include "core/game_hooks/install_order.h"

#include "core/game_hooks/dlss_jitter.h"
#include "core/game_hooks/draw_list_census.h"
#include "core/game_hooks/game_ui_hook.h"
#include "core/game_hooks/game_waits.h"
#include "core/game_hooks/movie_hook.h"
#include "core/game_hooks/native_draws.h"
#include "core/game_hooks/native_shadows.h"
#include "core/game_hooks/pad_motion.h"
#include "core/linker.h"
#include "core/mouse_aim.h"

namespace Core::GameHooks {

namespace {

// clang-format off
constexpr Install Order[] = {
    {"mouse aim",         &MouseAim::InstallCameraHook},
    {"game UI",           &GameUi::Install},
    {"cutscene skip",     &CutsceneSkip::InstallMovieHook},
    {"DLSS jitter",       &DlssJitter::Install},
    {"pad motion",        &PadMotion::Install},
    {"native shadows",    &NativeShadows::Install},
    {"draw list census",  &DrawListCensus::Install},
    {"native draws",      &NativeDraws::Install},
    {"game waits",        &GameWaits::Install},
};
// clang-format on

} // namespace

// The span points into the static table and stays valid for the whole run.
std::span<const Install> Installs() {
    return Order;
}

void RegisterInstalls(Linker& linker) {
    for (const Install& install : Order) {
        // Copies the function pointer into the callback and adapts the linker's integer base
        // address to the pointer an install takes.
        linker.AddMainThreadHook(
            [run = install.run](VAddr base, u64 size) { run(reinterpret_cast<u8*>(base), size); });
    }
}

} // namespace Core::GameHooks
