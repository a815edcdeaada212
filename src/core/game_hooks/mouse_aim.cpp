// The mouse-aim camera hook. The game stores the camera's angle vector (pan, tilt, two more
// lanes) with one instruction each frame; the cave in front of that store takes the pending
// mouse step out of the mailbox in one exchange, adds it to pan and tilt and keeps the new tilt
// inside the game's own limits (never pushing a camera back that is already outside them). The
// window adds motion to the pending step, the mouse polling's tick watches the cave's run count
// (motion only counts while the camera code runs) and holds the game's camera-follow byte while
// the mouse is in use.

#include "core/mouse_aim.h"

#include "common/logging/log.h"
#include "common/thread.h"
#include "core/game_hooks/hook_frame.h"
#include "core/game_hooks/mouse_aim_cave.h"
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Core::MouseAim {

namespace {

using namespace GameHooks;

// The site is the 9-byte store to [r13+0x330]; the return offset is the instruction after it,
// 0x14EBCE + 9 = 0x14EBD7.
constexpr u64 SiteOffset = 0x14EBCE;
constexpr u64 ReturnOffset = 0x14EBD7;
constexpr u64 FollowByteOffset = 0xE16C40;
constexpr u64 ReverseXOffset = 0xEFB3CD;
constexpr u64 ReverseYOffset = 0xEFB3CE;
// The first 64 bytes hold the mailbox, which leaves 192 for the cave's code.
constexpr u64 PieceSize = 256;
constexpr u64 MailboxSize = 64;
// Tested with "less than", so a camera that last ran exactly 250,000,000 ns ago is still live and
// one nanosecond more makes it idle.
constexpr s64 LiveNs = 250'000'001;
// Bound in radians (about 43 degrees) on the pending step of each axis; at the default sensitivity
// about 839 pixels fill it.
constexpr float StepLimit = 0.75f;

// Mailbox fields (offsets in the first 64 bytes of the piece).
constexpr u64 PendingField = 0;
// Two floats, pan at 8 and tilt at 12.
constexpr u64 AnglesField = 8;
constexpr u64 RunCountField = 16;

constexpr u8 ExpectedCamera[] = {
    0xC5, 0xF8, 0x11, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00, // vmovups [rsp+0x100], xmm0
    0xC4, 0xC1, 0x78, 0x11, 0x85, 0x30, 0x03, 0x00, 0x00, // vmovups [r13+0x330], xmm0 (site)
    0xC4, 0xC1, 0x7A, 0x7F, 0x8D, 0x40, 0x03, 0x00, 0x00, // vmovdqu [r13+0x340], xmm1
};
// The check starts one instruction before the site and ends one after it, so the surroundings must
// match as well as the replaced store.
constexpr CodeBytes Ranges[] = {{0x14EBC5, ExpectedCamera}};

// Shared by the install, the motion input and the tick. Every field is atomic, so these may run on
// different threads without a lock.
struct State {
    std::atomic<float> sensitivity{5.12f};
    std::atomic<float> sign_x{-1.0f};
    std::atomic<float> sign_y{1.0f};
    std::atomic<u8*> follow_byte{nullptr};
    std::atomic<u8*> reverse_x{nullptr};
    std::atomic<u8*> reverse_y{nullptr};
    std::atomic<bool> live{false};
    std::atomic<u32> last_count{0};
    std::atomic<s64> last_count_ns{0};
    std::atomic<s64> last_motion_ns{0};
    std::atomic<bool> follow_written{false};
    std::atomic<s64> follow_hold_ns{-1}; // -1: not read yet
};

// Never deleted, so a call arriving during process exit still finds it alive.
State& GetState() {
    static State* const state = new State;
    return *state;
}

// Both steps share one 64-bit word, pan in the low half and tilt in the high half, so a single
// exchange moves them together.
std::atomic_ref<u64> Pending(u8* mailbox) {
    return std::atomic_ref<u64>(*reinterpret_cast<u64*>(mailbox + PendingField));
}

float ReadFloat(u8* mailbox, u64 offset) {
    return std::bit_cast<float>(std::atomic_ref<u32>(*reinterpret_cast<u32*>(mailbox + offset))
                                    .load(std::memory_order_relaxed));
}

// The follow hold, read once: a decimal number of seconds.
s64 FollowHoldNs() {
    State& state = GetState();
    s64 hold = state.follow_hold_ns.load(std::memory_order_relaxed);
    if (hold >= 0) {
        return hold;
    }
    // Stays at 5 s when the variable is missing or is not a number. "0.5" gives 500,000,000 ns; a
    // negative value gives 0, which turns the follow-byte writes off.
    hold = 5'000'000'000;
    if (const auto text = Common::GetEnvSwitch("VANTOR_MOUSE_AIM_FOLLOW_HOLD")) {
        char* end = nullptr;
        const double seconds = std::strtod(text->c_str(), &end);
        if (end != text->c_str() && !std::isnan(seconds)) {
            if (seconds < 0) {
                hold = 0;
            } else if (seconds > 100'000.0) {
                // The cap of 100,000 s is applied before the conversion, because casting a double
                // too large for s64 is undefined.
                hold = 100'000'000'000'000;
            } else {
                hold = static_cast<s64>(seconds * 1e9);
            }
        }
    }
    state.follow_hold_ns.store(hold, std::memory_order_relaxed);
    return hold;
}

void ReadSwitches() {
    State& state = GetState();
    if (const auto text = Common::GetEnvSwitch("VANTOR_MOUSE_AIM_SENS")) {
        char* end = nullptr;
        const double value = std::strtod(text->c_str(), &end);
        // The comparison also rejects NaN. Accepted values are clamped, so "0.1" becomes 0.5.
        if (end != text->c_str() && value > 0) {
            state.sensitivity.store(static_cast<float>(std::clamp(value, 0.5, 100.0)),
                                    std::memory_order_relaxed);
        }
    }
    const auto flip = Common::GetEnvSwitch("VANTOR_MOUSE_AIM_FLIP");
    // Only lower-case letters count, and "xy" flips both axes. Unflipped, pan has the sign -1 and
    // tilt +1.
    const bool flip_x = flip && flip->find('x') != std::string::npos;
    const bool flip_y = flip && flip->find('y') != std::string::npos;
    state.sign_x.store(flip_x ? 1.0f : -1.0f, std::memory_order_relaxed);
    state.sign_y.store(flip_y ? -1.0f : 1.0f, std::memory_order_relaxed);
}

} // namespace

const HookCode& CameraHookCode() {
    // The reverse-Y byte is the highest offset the hook touches, so an image that holds it holds
    // the other offsets too.
    static constexpr HookCode code{"Mouse aim", ReverseYOffset + 1, Ranges};
    return code;
}

// Each step that can fail returns before the mailbox is published, and without a mailbox the
// motion and tick functions do nothing.
void InstallCameraHook(u8* base, u64 image_size) {
    if (IsInstalled()) {
        return;
    }
    if (image_size <= ReverseYOffset) {
        LOG_WARNING(Core, "Mouse aim: the eboot is smaller than expected ({:#x}) - off",
                    image_size);
        return;
    }
    u8* const site = base + SiteOffset;
    if (!CodeMatches(base, image_size, Ranges)) {
        LOG_WARNING(Core, "Mouse aim: the camera code at {:#x} is not the expected one - off",
                    reinterpret_cast<uintptr_t>(site));
        return;
    }
    ReadSwitches();
    u8* const piece = TakeTrampoline(site, PieceSize);
    if (piece == nullptr) {
        LOG_WARNING(Core, "Mouse aim: no trampoline space - off");
        return;
    }
    // Clears the pending step, the angles and the run count before the jump goes in, so the cave
    // starts with no motion and TickAt can recognise the first run by a count of 0.
    std::memset(piece, 0, 24);
    const auto clamp = Common::GetEnvSwitch("VANTOR_MOUSE_AIM_CLAMP");
    // The clamp is on unless the value begins with 0.
    const bool clamp_on = !clamp || !clamp->starts_with("0");
    u8* const cave = piece + MailboxSize;
    std::size_t cave_size = 0;
    if (const int error = GenerateCave<CameraCave>(cave_size, cave, PieceSize - MailboxSize, piece,
                                                   clamp_on, base + ReturnOffset)) {
        LOG_WARNING(Core, "Mouse aim: cave generation failed ({}) - off", error);
        return;
    }
    // The 5-byte jump and the 4-byte fill cover the 9-byte store exactly, so the return offset
    // lands on a whole instruction.
    switch (PatchJump(site, cave, Nop4)) {
    case PatchResult::Ok:
        break;
    case PatchResult::OutOfRange:
        LOG_WARNING(Core, "Mouse aim: cave out of jump range - off");
        return;
    case PatchResult::ProtectFailed:
        LOG_WARNING(Core, "Mouse aim: VirtualProtect failed - off");
        return;
    }
    State& state = GetState();
    state.follow_byte.store(base + FollowByteOffset);
    state.reverse_x.store(base + ReverseXOffset);
    state.reverse_y.store(base + ReverseYOffset);
    // Published last with release order: whoever loads it with acquire also sees the three byte
    // pointers stored above, which AddMouseDeltaAt dereferences without a null check.
    Detail::mailbox.store(piece, std::memory_order_release);
    LOG_INFO(Core,
             "Mouse aim: camera hook at {:#x} -> cave {} ({} bytes), mailbox {}, {:.1f} deg per "
             "100 px, signs x {} y {}, tilt clamp {}, follow byte {}",
             reinterpret_cast<uintptr_t>(site), fmt::ptr(cave), cave_size, fmt::ptr(piece),
             state.sensitivity.load(), state.sign_x.load(), state.sign_y.load(), clamp_on,
             fmt::ptr(base + FollowByteOffset));
}

void AddMouseDelta(float dx, float dy) {
    AddMouseDeltaAt(dx, dy, Common::SteadyNowNs());
}

void AddMouseDeltaAt(float dx, float dy, s64 now_ns) {
    u8* const mailbox = Detail::mailbox.load(std::memory_order_acquire);
    State& state = GetState();
    // Motion dropped here does not update the last motion time either, so moving the mouse while
    // the camera is idle does not start the follow hold.
    if (mailbox == nullptr || (dx == 0.0f && dy == 0.0f) ||
        !state.live.load(std::memory_order_relaxed) || !IsEnabled()) {
        return;
    }
    state.last_motion_ns.store(now_ns, std::memory_order_relaxed);
    // Converts degrees per 100 pixels to radians per pixel: 5.12 gives about 0.000894, so 10
    // pixels to the right change pan by about -0.00894 with the default sign.
    const float k = state.sensitivity.load(std::memory_order_relaxed) * 0.017453292f / 100.0f;
    float step_x = dx * k * state.sign_x.load(std::memory_order_relaxed);
    float step_y = dy * k * state.sign_y.load(std::memory_order_relaxed);
    // Read from the game's memory on each call, so a change there applies from the next motion on.
    if (*state.reverse_x.load(std::memory_order_relaxed) != 0) {
        step_x = -step_x;
    }
    if (*state.reverse_y.load(std::memory_order_relaxed) != 0) {
        step_y = -step_y;
    }
    auto pending = Pending(mailbox);
    u64 old = pending.load(std::memory_order_relaxed);
    u64 next = 0;
    // If the cave takes the step or another caller adds to it meanwhile, the exchange fails and
    // reloads old, and the sum is made again from the fresh value, so no motion is lost or applied
    // twice. A pending pan of 0.70 plus 0.10 is held at 0.75.
    do {
        const float pan = std::bit_cast<float>(static_cast<u32>(old));
        const float tilt = std::bit_cast<float>(static_cast<u32>(old >> 32));
        const float new_pan = std::clamp(pan + step_x, -StepLimit, StepLimit);
        const float new_tilt = std::clamp(tilt + step_y, -StepLimit, StepLimit);
        next = u64{std::bit_cast<u32>(new_pan)} | (u64{std::bit_cast<u32>(new_tilt)} << 32);
    } while (!pending.compare_exchange_weak(old, next, std::memory_order_relaxed));
}

void Tick() {
    TickAt(Common::SteadyNowNs());
}

// Refreshes the time of the last camera run first, because both the discarding of the pending step
// and the live flag depend on its age.
void TickAt(s64 now_ns) {
    u8* const mailbox = Detail::mailbox.load(std::memory_order_acquire);
    if (mailbox == nullptr) {
        return;
    }
    State& state = GetState();
    const u32 count = std::atomic_ref<u32>(*reinterpret_cast<u32*>(mailbox + RunCountField))
                          .load(std::memory_order_relaxed);
    // Tests for a difference, not for growth, so a wrapped counter still counts as a run.
    if (count != state.last_count.load(std::memory_order_relaxed)) {
        if (state.last_count.load(std::memory_order_relaxed) == 0) {
            LOG_INFO(Core, "Mouse aim: the camera hook runs (pan {:.3f}, tilt {:.3f})",
                     ReadFloat(mailbox, AnglesField), ReadFloat(mailbox, AnglesField + 4));
        }
        state.last_count.store(count, std::memory_order_relaxed);
        state.last_count_ns.store(now_ns, std::memory_order_relaxed);
    }
    const s64 age = now_ns - state.last_count_ns.load(std::memory_order_relaxed);
    if (age >= LiveNs) {
        // Repeated on each tick while the camera is idle, so old motion does not turn the view
        // when the camera code resumes.
        Pending(mailbox).store(0, std::memory_order_relaxed);
    }
    const s64 hold = FollowHoldNs();
    if (u8* const follow = state.follow_byte.load(std::memory_order_relaxed);
        follow != nullptr && hold > 0) {
        const s64 last_motion = state.last_motion_ns.load(std::memory_order_relaxed);
        // A last motion time of 0 means no motion yet. With the default hold, motion at 10 s keeps
        // the value true until just before 15 s.
        const bool value = last_motion != 0 && now_ns - last_motion < hold;
        // Writes only on a change: 1 when motion begins and 0 once when the hold runs out. Between
        // these the byte is left alone, and it is not touched before the first motion.
        if (value != state.follow_written.load(std::memory_order_relaxed)) {
            std::atomic_ref<u8>(*follow).store(value ? 1 : 0, std::memory_order_relaxed);
            state.follow_written.store(value, std::memory_order_relaxed);
        }
    }
    const bool live = age < LiveNs;
    if (live != state.live.load(std::memory_order_relaxed)) {
        // This flag gates AddMouseDeltaAt, so motion is accepted only after a tick has seen the
        // run count change.
        state.live.store(live, std::memory_order_relaxed);
        LOG_DEBUG(Core, "Mouse aim: camera {}", live ? "live" : "idle");
    }
}

void ResetHookForTesting() {
    Detail::mailbox.store(nullptr);
    State& state = GetState();
    // Rebuilt in place because GetState keeps handing out the same address. No other hook function
    // may run meanwhile, and the patched site stays as it is.
    state.~State();
    new (&state) State;
}

} // namespace Core::MouseAim
