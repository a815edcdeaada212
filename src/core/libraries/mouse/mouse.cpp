// The mouse library. What works: init, open (with merged mode), close, read, and the host
// events that feed the slots' rings. The other ten entries only log "(STUBBED) called".
//
// One lock guards the handles, the slots' host mice, current records and rings: the window's
// thread pushes events while game threads open and read. A read copies its records out of the
// ring under the lock and writes them to the game after letting it go.
#include "core/libraries/mouse/mouse.h"

#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "core/guest_copy.h"
#include "core/libraries/lib_rows.h"
#include "core/libraries/libs.h"
#include "core/user_settings.h"
#include "input/controller.h"
#include <SDL.h>
#include <array>
#include <cmath>
#include <mutex>

namespace Libraries::Mouse {

namespace {

// Both sentinels are -1 because 0 is a real value on either side: open hands out handle 0 for the
// first slot, and a host mouse id can be 0.
constexpr s32 NoHandle = -1;
// Wider than the u32 ids of the host, so no id can equal it: id 0xFFFFFFFF becomes 4294967295 as
// an s64, not -1.
constexpr s64 NoMouse = -1;

// One of the two mice a game can open. The handle and the host mouse are independent: a slot
// collects records for its host mouse whether or not the game has it open, and closing it leaves
// the host mouse in place.
struct Slot {
    s32 handle = NoHandle;
    s64 mouse = NoMouse;
    // The running state of the mouse. Each event edits it and Append copies it into the ring, so
    // held buttons carry over from one record to the next.
    OrbisMouseData current{};
    std::array<OrbisMouseData, RingSize> ring{};
    // Index of the oldest unread record. The next free place is derived from it and ring_count, so
    // there is no separate write index to keep in step.
    u32 ring_read = 0;
    u32 ring_count = 0;

    // Stamps the current state and queues a copy. A full ring loses its oldest record: with
    // ring_read 0 and ring_count 64 the write lands on (0 + 64) % 64 = 0, then ring_read moves to
    // 1 and the count stays 64. The caller holds the library's mutex.
    void Append() {
        current.timestamp = Input::Now();
        ring[(ring_read + ring_count) % RingSize] = current;
        if (ring_count < RingSize) {
            ++ring_count;
        } else {
            ring_read = (ring_read + 1) % RingSize;
        }
    }
};

struct Library {
    std::mutex mutex;
    std::array<Slot, 2> slots;
    bool initialised = false;
    bool merged = false;
    bool mice_as_mice = false;

    Library() { Reset(); }
    // Takes no lock itself; callers that share the library must hold the mutex. A fresh Slot has a
    // zeroed record, so connected has to be set again afterwards or every record would report an
    // unplugged mouse.
    void Reset() {
        for (auto& slot : slots) {
            slot = Slot{};
            slot.current.connected = 1;
        }
        initialised = merged = mice_as_mice = false;
    }
    // Merged mode answers slot 0 for every id, so the result is null only in unmerged mode, for a
    // mouse that has not taken a slot yet.
    Slot* SlotOfMouse(u32 id) {
        if (merged) {
            return &slots[0];
        }
        for (auto& slot : slots) {
            if (slot.mouse == static_cast<s64>(id)) {
                return &slot;
            }
        }
        return nullptr;
    }
    // Free means that no host mouse feeds the slot; whether the game has it open does not matter.
    // The lower slot is taken first.
    Slot* FreeSlot() {
        for (auto& slot : slots) {
            if (slot.mouse == NoMouse) {
                return &slot;
            }
        }
        return nullptr;
    }
    s32 Index(const Slot* slot) const { return static_cast<s32>(slot - slots.data()); }
};

Library& Lib() {
    // Allocated once and never deleted, so a thread that still pushes or reads while the process
    // exits does not meet a destroyed mutex.
    static auto* const library = new Library;
    return *library;
}

bool MiceAsMice() {
    return EmulatorSettingsImpl::GetInstance()->GetUseMiceAsMice();
}

// SDL numbers the middle button 2 and the right one 3, while the record has right before middle,
// so a plain shift by button - 1 would swap them. SDL_BUTTON_RIGHT gives 1 << 1 = 2. An unknown
// button gives 0, which leaves the mask as it was.
u32 ButtonBit(u8 button) {
    switch (button) {
    case SDL_BUTTON_LEFT:
        return 1u << 0;
    case SDL_BUTTON_RIGHT:
        return 1u << 1;
    case SDL_BUTTON_MIDDLE:
        return 1u << 2;
    case SDL_BUTTON_X1:
        return 1u << 3;
    case SDL_BUTTON_X2:
        return 1u << 4;
    default:
        return 0;
    }
}

// Drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3. The range test comes before the
// cast because converting a float that does not fit an s32 is undefined behaviour.
s32 Truncate(float v) {
    // Motion and wheel amounts fit easily; NaN and anything past 32 bits read as 0.
    return std::isfinite(v) && std::fabs(v) < 2.0e9f ? static_cast<s32>(v) : 0;
}

} // namespace

void ResetForTests() {
    auto& lib = Lib();
    std::scoped_lock lock{lib.mutex};
    lib.Reset();
}

s32 sceMouseInit() {
    const bool on = MiceAsMice();
    if (on) {
        // Runs before the library's mutex is taken, so the window's code is not called under it.
        g_mouse_window.Get().CaptureMouse();
    }
    // SDL2 reports one mouse, whatever is plugged in.
    LOG_INFO(Input, "{} mice are currently connected", 1);
    LOG_INFO(Lib_Mouse, "{}: {} id: {}", 0, "System mouse", 0);
    auto& lib = Lib();
    std::scoped_lock lock{lib.mutex};
    // Reads go by this value as it was at init, while PushMouseEvent asks the setting anew for
    // each event. Calling init again refreshes it and leaves handles and queued records alone.
    lib.mice_as_mice = on;
    lib.initialised = true;
    return 0;
}

s32 sceMouseOpen(s32 user_id, s32 type, s32 index, const u8* param) {
    LOG_WARNING(Lib_Mouse, "(DUMMY) called, uid: {}, type: {}, index: {}", user_id, type, index);
    if (index < 0 || index > 1 || type != 0 ||
        UserSettingsImpl::GetInstance()->GetUserManager().GetUserByID(user_id) == nullptr) {
        LOG_ERROR(Lib_Mouse, "invalid argument");
        return ORBIS_MOUSE_ERROR_INVALID_ARG;
    }
    bool merged = false;
    // The parameter is optional: null means unmerged. Only its first byte is read, and only bit 0
    // counts, so 0x03 opens merged and 0x02 does not.
    if (param != nullptr) {
        u8 flags = 0;
        if (!Core::CopyFromGuest(&flags, param, 1)) {
            LOG_ERROR(Lib_Mouse, "invalid argument");
            return ORBIS_MOUSE_ERROR_INVALID_ARG;
        }
        merged = (flags & 1) != 0;
    }
    // In merged mode all events go to slot 0, so slot 1 would have nothing to deliver.
    if (merged && index != 0) {
        LOG_ERROR(Lib_Mouse, "Only one mouse can be opened in merged mode!");
        return ORBIS_MOUSE_ERROR_ALREADY_OPENED;
    }
    auto& lib = Lib();
    std::scoped_lock lock{lib.mutex};
    lib.merged = merged;
    Slot& slot = lib.slots[index];
    if (slot.handle != NoHandle) {
        LOG_ERROR(Lib_Mouse, "already opened");
        return ORBIS_MOUSE_ERROR_ALREADY_OPENED;
    }
    // The handle is simply the slot's index, 0 or 1. The ring is not cleared here, so records
    // queued before the open can be read after it.
    slot.handle = index;
    LOG_INFO(Lib_Mouse, "out handle: {}", index);
    return index;
}

s32 sceMouseClose(s32 handle) {
    LOG_INFO(Lib_Mouse, "(DUMMY) called, handle: {}", handle);
    // A closed slot stores -1: a negative handle is never open.
    if (handle < 0) {
        return ORBIS_MOUSE_ERROR_INVALID_HANDLE;
    }
    auto& lib = Lib();
    std::scoped_lock lock{lib.mutex};
    for (auto& slot : lib.slots) {
        if (slot.handle == handle) {
            // Only the handle goes. The host mouse and unread records stay with the slot for a
            // later open.
            slot.handle = NoHandle;
            return 0;
        }
    }
    return ORBIS_MOUSE_ERROR_INVALID_HANDLE;
}

s32 sceMouseRead(s32 handle, OrbisMouseData* data, s32 count) {
    LOG_DEBUG(Lib_Mouse, "(DUMMY) called, h: {}, n: {}", handle, count);
    // The upper bound also protects the local array below, which holds exactly MaxReadCount
    // records.
    if (data == nullptr || count < 1 || count > MaxReadCount) {
        return ORBIS_MOUSE_ERROR_INVALID_ARG;
    }
    // Without this test -1 would match the first closed slot in the search below.
    if (handle < 0) {
        return ORBIS_MOUSE_ERROR_INVALID_HANDLE;
    }
    std::array<OrbisMouseData, MaxReadCount> records{};
    s32 written = 0;
    {
        auto& lib = Lib();
        std::scoped_lock lock{lib.mutex};
        Slot* slot = nullptr;
        for (auto& s : lib.slots) {
            if (s.handle == handle) {
                slot = &s;
                break;
            }
        }
        if (slot == nullptr) {
            return ORBIS_MOUSE_ERROR_INVALID_HANDLE;
        }
        // With the setting off at init the game still gets one record, all zeros and so with
        // connected 0, rather than an empty result.
        if (!lib.mice_as_mice) {
            written = 1; // one record of zeros
        } else {
            // Takes the oldest records first and removes them from the ring. With 5 queued and a
            // count of 3 it returns 3 and leaves 2; an empty ring gives 0, which is not an error.
            while (written < count && slot->ring_count > 0) {
                records[written++] = slot->ring[slot->ring_read];
                slot->ring_read = (slot->ring_read + 1) % RingSize;
                --slot->ring_count;
            }
        }
    }
    if (!Core::CopyToGuest(data, records.data(), sizeof(OrbisMouseData) * written)) {
        return ORBIS_MOUSE_ERROR_INVALID_ARG;
    }
    return written;
}

// A false result tells the caller that the event was not used. Before init everything is refused,
// so no slot is taken and nothing is queued.
bool PushMouseEvent(const MouseEvent& event) {
    if (!MiceAsMice()) {
        return false;
    }
    auto& lib = Lib();
    std::scoped_lock lock{lib.mutex};
    if (!lib.initialised) {
        return false;
    }
    Slot* slot = lib.SlotOfMouse(event.mouse_id);
    using Kind = MouseEvent::Kind;
    switch (event.kind) {
    case Kind::Motion:
        // Besides Added, motion is what binds a new mouse to a slot, so a mouse that was never
        // announced still works once it moves. With both slots taken, a third mouse is refused.
        if (slot == nullptr) {
            slot = lib.FreeSlot();
            if (slot == nullptr) {
                return false;
            }
            slot->mouse = event.mouse_id;
            LOG_INFO(Lib_Mouse, "mouse {} = sdl id {}", lib.Index(slot), event.mouse_id);
        }
        // Movement is relative to the previous event, so it is overwritten, not summed. The
        // buttons are left as they are, which is how a drag keeps its button bit.
        slot->current.x = Truncate(event.xrel);
        slot->current.y = Truncate(event.yrel);
        slot->current.wheel = 0;
        slot->Append();
        return true;
    case Kind::ButtonDown:
    case Kind::ButtonUp:
        if (slot == nullptr) {
            return false;
        }
        // A button record carries no movement; without this the last motion would be reported a
        // second time.
        slot->current.x = slot->current.y = slot->current.wheel = 0;
        if (event.kind == Kind::ButtonDown) {
            slot->current.buttons |= ButtonBit(event.button);
        } else {
            slot->current.buttons &= ~ButtonBit(event.button);
        }
        slot->Append();
        return true;
    case Kind::Wheel:
        if (slot == nullptr) {
            return false;
        }
        slot->current.x = slot->current.y = 0;
        slot->current.wheel = Truncate(event.wheel_y);
        slot->current.tilt = Truncate(event.wheel_x);
        slot->Append();
        return true;
    case Kind::Added:
        LOG_INFO(Lib_Mouse, "Mouse added, id: {}", event.mouse_id);
        // Merged mode needs no binding. With both slots taken the mouse stays unbound, yet the
        // event still counts as used.
        if (!lib.merged && slot == nullptr) {
            if (Slot* const free = lib.FreeSlot()) {
                free->mouse = event.mouse_id;
            }
        }
        return true;
    case Kind::Removed:
        LOG_INFO(Lib_Mouse, "Mouse removed, id: {}", event.mouse_id);
        if (lib.merged) {
            return true;
        }
        if (slot == nullptr) {
            return false;
        }
        // The slot becomes free for another mouse while the game's handle stays open. One record
        // with connected 0 is queued to report the loss, then the flag goes back to 1 so that the
        // next mouse's records show it as connected.
        slot->mouse = NoMouse;
        slot->current.connected = 0;
        slot->Append();
        slot->current.connected = 1;
        return true;
    }
    return false;
}

bool PushSDLEvent(const SDL_Event& e) {
    MouseEvent event;
    switch (e.type) {
    case SDL_MOUSEMOTION:
        // The button and wheel fields are not listed and keep their defaults of 0.
        event = {MouseEvent::Kind::Motion, e.motion.which, static_cast<float>(e.motion.xrel),
                 static_cast<float>(e.motion.yrel)};
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        event.kind = e.type == SDL_MOUSEBUTTONDOWN ? MouseEvent::Kind::ButtonDown
                                                   : MouseEvent::Kind::ButtonUp;
        event.mouse_id = e.button.which;
        event.button = e.button.button;
        break;
    case SDL_MOUSEWHEEL:
        event.kind = MouseEvent::Kind::Wheel;
        event.mouse_id = e.wheel.which;
        event.wheel_x = e.wheel.preciseX;
        event.wheel_y = e.wheel.preciseY;
        break;
    default:
        return false;
    }
    // Touches that SDL also reports as mouse events are not a mouse.
    if (event.mouse_id == SDL_TOUCH_MOUSEID) {
        return false;
    }
    return PushMouseEvent(event);
}

#define LIB_ROW(...)
// The export list is included twice. This first pass expands only the stub rows, into their
// function definitions; ordinary rows vanish because their functions are written above.
#define LIB_STUB_ROW(...) LIB_STUB(Lib_Mouse, __VA_ARGS__)
#include "core/libraries/mouse/mouse_exports.inc"
#undef LIB_ROW
#undef LIB_STUB_ROW

void RegisterEntries(Core::Loader::SymbolsResolver* sym) {
    // The second pass turns both kinds of row into table entries, so a row added to the list is
    // registered without a change here.
    static const Export Exports[] = {
#define LIB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
#define LIB_STUB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
#include "core/libraries/mouse/mouse_exports.inc"
#undef LIB_ROW
#undef LIB_STUB_ROW
    };
    RegisterExports(sym, Exports, "libSceMouse", "libSceMouse");
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    RegisterEntries(sym);
}

} // namespace Libraries::Mouse
