#pragma once

// The console's mouse library: two mouse slots the game opens and reads buffered records
// from, fed by the host's mouse events (PushSDLEvent) while the "use mice as mice" setting is
// on. Host mice take the slots in the order they appear; merged mode puts every mouse on
// slot 0.

#include "common/hook_slot.h"
#include "common/types.h"

union SDL_Event;

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Mouse {

constexpr s32 ORBIS_MOUSE_ERROR_INVALID_ARG = static_cast<s32>(0x80DF0001);
constexpr s32 ORBIS_MOUSE_ERROR_INVALID_HANDLE = static_cast<s32>(0x80DF0003);
constexpr s32 ORBIS_MOUSE_ERROR_ALREADY_OPENED = static_cast<s32>(0x80DF0004);

constexpr s32 MaxReadCount = 64;
constexpr s32 RingSize = 64;

/// One mouse record as the game reads it (40 bytes).
struct OrbisMouseData {
    u64 timestamp;
    u8 connected;
    u8 reserved0[3];
    u32 buttons; ///< bit 0 left, 1 right, 2 middle, 3 and 4 the side buttons
    s32 x;
    s32 y;
    s32 wheel;
    s32 tilt;
    u8 reserved1[8];
};
static_assert(sizeof(OrbisMouseData) == 40);

/// A host mouse event in the library's terms. SDL2 reports one mouse; further mice, their
/// arrival and removal come only from other sources (and tests).
struct MouseEvent {
    enum class Kind { Motion, ButtonDown, ButtonUp, Wheel, Added, Removed };
    Kind kind = Kind::Motion;
    u32 mouse_id = 0;
    float xrel = 0;
    float yrel = 0;
    u8 button = 0; ///< SDL's 1 left, 2 middle, 3 right, 4 and 5 the side buttons
    float wheel_x = 0;
    float wheel_y = 0;
};

/// What the library asks of the game window.
class MouseWindow {
public:
    virtual ~MouseWindow() = default;
    /// Puts the cursor at (1, 1) in the game window and turns relative mouse mode on.
    virtual void CaptureMouse() {}
};
inline Common::HookSlot<MouseWindow> g_mouse_window;

s32 sceMouseInit();
s32 sceMouseOpen(s32 user_id, s32 type, s32 index, const u8* param);
s32 sceMouseClose(s32 handle);
s32 sceMouseRead(s32 handle, OrbisMouseData* data, s32 count);

/// Takes a host mouse event; true when the library used it (the window then drops it).
bool PushSDLEvent(const SDL_Event& event);
bool PushMouseEvent(const MouseEvent& event);

void RegisterEntries(Core::Loader::SymbolsResolver* sym);
void RegisterLib(Core::Loader::SymbolsResolver* sym);

/// Closes every slot, forgets the host mice, empties the rings (tests).
void ResetForTests();

} // namespace Libraries::Mouse
