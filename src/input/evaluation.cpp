// The pressed list is kept in (kind, code) order, axes in full key order, which is the order a
// combination sorts its keys in; matching a binding walks its keys forward through the list,
// each found only after the previous one, and marks the entries it used so that no later
// binding of the same slot takes them. Bindings come sorted longest first (bindings.h), so a
// combination takes its keys before any binding that needs only part of them.
#include "input/evaluation.h"

#include "common/logging/log.h"
#include "core/cutscene_skip_input.h"
#include "core/emulator_settings.h"
#include "imgui/kbm_help_state.h"
#include "input/controller.h"
#include "render/fast_paths.h"
#include "render/texture_cache/frame_requests.h"
#include <SDL.h>
#include <algorithm>
#include <cmath>
#include <optional>

namespace Input {

namespace {

constexpr DeadZone DefaultDeadZone{1, 127};

// Leaves the pad number out, so the same button held on two pads compares as equal here.
bool KindCodeLess(const KeyId& a, const KeyId& b) {
    if (a.kind != b.kind) {
        return static_cast<s32>(a.kind) < static_cast<s32>(b.kind);
    }
    return a.code < b.code;
}

// Finds where a key stands or belongs in the pressed list. Axes are compared by the full key. For
// the other kinds the result is the first entry of that kind and code, whichever pad it came from,
// so callers must still compare the whole key before taking it as a hit.
std::list<PressedEntry>::iterator LowerBound(const KeyId& key) {
    auto& list = PressedKeys();
    if (key.kind == SourceKind::Axis) {
        return std::lower_bound(
            list.begin(), list.end(), key,
            [](const PressedEntry& e, const KeyId& k) { return e.event.key < k; });
    }
    return std::lower_bound(
        list.begin(), list.end(), key,
        [](const PressedEntry& e, const KeyId& k) { return KindCodeLess(e.event.key, k); });
}

void PushWindowEvent(u32 type) {
    SDL_Event event{};
    event.type = type;
    if (SDL_PushEvent(&event) < 0) {
        LOG_WARNING(Input, "Hotkey event {:#x} was not queued: {}", type, SDL_GetError());
    }
}

// The flip is a load followed by a store, not one atomic step, so it counts on toggles coming from
// a single thread.
void ToggleFastPaths() {
    const bool now = !Render::fast_paths_enabled.load(std::memory_order_relaxed);
    Render::fast_paths_enabled.store(now, std::memory_order_relaxed);
    LOG_INFO(Render, "Fast paths switched {}", now ? "ON" : "OFF");
}

// The new value is stored before the notice is asked for, because the notice call carries no
// volume of its own.
void StepVolume(bool up) {
    auto settings = EmulatorSettingsImpl::GetInstance();
    const s32 v = settings->GetVolumeSlider();
    settings->general.volume_slider.SetValue(up ? VolumeUp(v) : VolumeDown(v));
    g_hotkey_actions.Get().ShowVolumeNotice();
}

/// The window's user event each hotkey asks for (0: the hotkey acts here or not at all).
u32 HotkeyWindowEvent(u32 code) {
    // The event types do not run in step with the hotkey codes (0xF0000003 gives 0x8004,
    // 0xF0000004 gives 0x8009), so the pairs have to be listed and cannot be computed.
    switch (code) {
    case 0xF0000001:
        return 0x8001;
    case 0xF0000002:
        return 0x8002;
    case 0xF0000003:
        return 0x8004;
    case 0xF0000004:
        return 0x8009;
    case 0xF0000006:
        return 0x8006;
    case 0xF0000007:
        return 0x8007;
    case 0xF0000008:
        return 0x8008;
    case 0xF0000009:
        return 0x800D;
    case 0xF000000C:
        return 0x800B;
    case 0xF000000D:
        return 0x800C;
    case 0xF000000E:
        return 0x800E;
    case 0xF0000010:
        return 0x800F;
    case 0xF0000011:
        return 0x8010;
    case 0xF0000016:
        return 0x8014;
    default:
        return 0;
    }
}

// FinalizeUpdate calls this only when a record has changed, so holding a hotkey runs its action
// once, however many evaluations happen meanwhile.
void RunHotkey(u32 code, bool pressed) {
    // This hotkey is a hold, not a trigger: it must see the release too, so it is handled before
    // releases are dropped below.
    if (code == 0xF0000015) {
        Flags().skip_key_held = pressed;
        Core::CutsceneSkip::skip_action_held.store(pressed ? 1 : 0, std::memory_order_relaxed);
        return;
    }
    if (!pressed) {
        return;
    }
    if (const u32 type = HotkeyWindowEvent(code)) {
        PushWindowEvent(type);
        return;
    }
    switch (code) {
    case 0xF0000005:
        g_hotkey_actions.Get().ReloadInputs();
        return;
    case 0xF000000A:
    case 0xF000000B:
        StepVolume(code == 0xF000000A);
        return;
    case 0xF0000012:
        // The texture cache takes the request at its next frame end.
        Render::g_frame_dump_request.fetch_or(1, std::memory_order_relaxed);
        return;
    case 0xF0000013:
        ToggleFastPaths();
        return;
    case 0xF0000014:
        g_hotkey_actions.Get().ToggleDlss();
        return;
    default: // the settings window's hotkey has no action here
        return;
    }
}

DeadZone ZoneOf(const std::array<DeadZone, 4>& zones, u8 slot) {
    // The dead-zone tables hold the four player slots; the idle pad takes the default.
    return slot < zones.size() ? zones[slot] : DefaultDeadZone;
}

// Sends a changed axis record to the pad. Axes 0 to 3 are stick axes, sent as 0 to 255 with 128 as
// the centre; 4 is L2 and the remaining one R2, sent as 0 to 255 from rest. The value may be the
// sum of several bindings and so exceed 127; the rescale brings it back to at most 128 either way.
void ApplyAxis(const PadOutput& r, u8 slot, GameController& pad) {
    const auto& zones = Deadzones();
    s16 value = r.pending_value;
    const s32 a = r.axis;
    if (a >= 0 && a <= 3) {
        const bool left = a <= 1;
        RescaleForDeadzone(value, ZoneOf(left ? zones.left_stick : zones.right_stick, slot));
        const bool half = left ? Flags().left_half_mode.load() : Flags().right_half_mode.load();
        // A full push of 128 is clamped to 127 and sent as 255, and -128 is sent as 0. In half
        // mode the same pushes become 64 and -64, sent as 192 and 64.
        const s32 w = static_cast<s32>((half ? 0.5f : 1.0f) * static_cast<float>(value));
        pad.Axis(a, std::clamp(w, -128, 127) + 128, true);
        return;
    }
    const bool l2 = a == 4;
    RescaleForDeadzone(value, ZoneOf(l2 ? zones.l2 : zones.r2, slot));
    // A negative sum gives 0, and a rescaled 128 would give 257, hence the clamp.
    pad.Axis(a, std::clamp(value * 255 / 127, 0, 255), true);
    // The trigger's button follows the rescaled value, not the raw one: with the default zone a
    // raw 33 becomes 32 and does not press it, while 34 becomes 33 and does.
    pad.Button(l2 ? PadL2 : PadR2, value >= 33);
}

// Commits a record and acts on it if the evaluation left it different from last time. The record's
// code picks the action: a pad button, a touchpad click, a mode flag, a motion override or a
// hotkey; records without a code are axes.
void FinalizeUpdate(PadOutput& r, u8 slot, GameControllers& controllers) {
    if (r.committed_state == r.pending_state && r.committed_value == r.pending_value) {
        return;
    }
    // Committed before the pad is looked up, so a slot without a pad reports a change once and not
    // at each evaluation.
    r.committed_state = r.pending_state;
    r.committed_value = r.pending_value;
    const bool p = r.committed_state;
    // Slots 5 to 8 have no controller, and no binding the configuration makes reaches them.
    GameController* const pad = controllers.At(slot);
    if (pad == nullptr) {
        LOG_DEBUG(Input, "Output {:#x} of slot {} has no pad", r.code, slot);
        return;
    }
    const u32 code = r.code;
    if (code <= 14 && code != 4 && code != 5) {
        pad->Button(PadButtonMask(code), p);
    } else if (code >= 27 && code <= 29) {
        // The three touchpad clicks differ only in where finger 0 rests: a quarter, half or three
        // quarters of the way across, at mid height. The finger is placed before the button goes
        // down, so the click already has a position.
        const float x = code == 27 ? 0.25f : (code == 28 ? 0.5f : 0.75f);
        pad->SetTouchpadState(0, p, x, 0.5f);
        pad->Button(PadTouchpad, p);
    } else if (code == 30) {
        pad->SetTouchpadState(0, p, 0.25f, 0.5f);
        pad->SetTouchpadState(1, p, 0.75f, 0.5f);
        pad->Button(PadTouchpad, p);
    } else if (code == LeftStickHalfMode) {
        Flags().left_half_mode = p;
    } else if (code == RightStickHalfMode) {
        Flags().right_half_mode = p;
    } else if (code == MouseGyroRollMode) {
        Flags().mouse_gyro_roll_mode = p;
    } else if (code == MotionTiltLeft || code == MotionTiltRight) {
        // Pressing a tilt switches the mouse to touchpad mode; letting go ends the tilt but leaves
        // the mode as it is.
        if (p && GetMouseMode() != MouseMode::Touchpad) {
            SetMouseMode(MouseMode::Touchpad);
        }
        pad->SetMotionOverrideAxis(code == MotionTiltLeft ? 0 : 1, p);
    } else if (code == MotionShake) {
        Flags().motion_shaking = p;
        ImGui::KbmHelp::motion_shaking = p;
        pad->SetMotionOverrideMode(p, true);
    } else if (code >= HotkeyFirst && code <= HotkeyLast) {
        RunHotkey(code, p);
    } else if (code == NoCode && r.axis >= 0 && r.axis < AxisCount) {
        ApplyAxis(r, slot, *pad);
    }
}

/// Whether the binding's keys are held (in list order, unused); v is its axis contribution.
bool Match(const Binding& binding, s8& v) {
    // Tries one binding against the pressed list. Keys switched on by a toggle count as held and
    // need no entry; the others must be found unused. Entries are marked used only once the whole
    // combination is found, so a failed attempt takes nothing from later bindings.
    const auto& combo = binding.combo;
    const SourceKind first_kind = combo.keys[0].kind;
    // The parameter holds a signed push in its low byte: 0x81 there reads as -127. A binding that
    // starts with an axis begins at 0 and gets its value from the list entry below.
    v = first_kind != SourceKind::Axis ? static_cast<s8>(binding.parameter & 0xFF) : 0;
    auto& pressed = PressedKeys();
    if (pressed.empty()) {
        v = 0;
        return false;
    }
    const auto& toggled = ToggledKeys();
    std::array<const KeyId*, 3> keys{};
    std::size_t count = 0;
    for (const KeyId& key : combo.keys) {
        if (!key.IsEmpty() && std::find(toggled.begin(), toggled.end(), key) == toggled.end()) {
            keys[count++] = &key;
        }
    }
    if (count == 0) {
        LOG_DEBUG(Input, "No actual inputs to check, returning true");
        return true;
    }
    std::array<PressedEntry*, 3> noted{};
    std::size_t marks = 0;
    auto it = pressed.begin();
    for (std::size_t i = 0; i < count; ++i) {
        while (it != pressed.end() && (it->used || !(it->event.key == *keys[i]))) {
            ++it;
        }
        if (it == pressed.end()) {
            return false;
        }
        // The shared key must be held but is not used up. With "r2 = leftbutton, +rightbutton" and
        // both buttons down, the left one is taken and the right one stays free for "l2 =
        // rightbutton".
        if (!(*keys[i] == binding.shared)) {
            noted[marks++] = &*it;
        }
        // An axis in the combination replaces the fixed push with its own reading; with two axes
        // the later one counts.
        if (it->event.key.kind == SourceKind::Axis) {
            v = it->event.axis_value;
        }
        ++it;
    }
    for (std::size_t i = 0; i < marks; ++i) {
        noted[i]->used = true;
    }
    // Axis entries stay in the list once reported, so logging these matches would repeat the line
    // at each evaluation.
    if (first_kind != SourceKind::Axis) {
        LOG_DEBUG(Input, "Input found: {}", combo.ToString());
    }
    return true;
}

// Switches the key on if it is off and off if it is on, so the list never holds it twice.
void ToggleKeyInList(const KeyId& key) {
    if (key.kind == SourceKind::Axis) {
        LOG_ERROR(Input, "Toggling analog inputs is not supported!");
        return;
    }
    auto& toggled = ToggledKeys();
    const auto it = std::find(toggled.begin(), toggled.end(), key);
    if (it != toggled.end()) {
        toggled.erase(it);
        LOG_DEBUG(Input, "Removed {} from toggled keys", key.ToString());
    } else {
        toggled.push_back(key);
        LOG_DEBUG(Input, "Added {} to toggled keys", key.ToString());
    }
}

// Adds one binding's result to its record's pending state, which FinalizeUpdate compares with the
// committed one after the slot's bindings have all run.
void AddUpdate(const Binding& binding, bool matched, s8 v) {
    PadOutput& r = *binding.output;
    if (r.IsAxis()) {
        // Contributions to an axis add up, so two keys pushing it in opposite directions with
        // equal force cancel out.
        r.pending_value = static_cast<s16>(r.pending_value + (matched ? v : 0));
        return;
    }
    if (r.code == NoCode) {
        return;
    }
    // The toggled list changes at once, so bindings later in the same walk already see the key's
    // new state.
    if (r.code == KeyToggle) {
        if (matched) {
            ToggleKeyInList(binding.toggled);
        }
        return;
    }
    if (binding.combo.keys[0].kind != SourceKind::Axis) {
        // Several bindings may drive one button: a match by one holds it, and a later miss does
        // not let it go.
        r.pending_state = r.pending_state || matched;
        return;
    }
    // Only the positive direction of an axis presses a button.
    if (v >= 65) {
        LOG_DEBUG(Input, "Toggled a button from an axis");
    }
    // The test uses the raw axis value, before a dead zone is applied. An SDL reading of 16640
    // divided by 256 gives 65, just enough to press.
    r.pending_state = r.pending_state || (matched && v >= 65);
}

} // namespace

void HotkeyActions::ReloadInputs() {
    LOG_WARNING(Input, "No input configuration reader to reload");
}

void HotkeyActions::ToggleDlss() {
    LOG_INFO(Render, "DLSS: not running (see the DLSS lines at start-up)");
}

// Created on first use and never freed, as are the other shared objects below, so references to
// them stay valid even while the program shuts down.
std::list<PressedEntry>& PressedKeys() {
    static auto* const list = new std::list<PressedEntry>;
    return *list;
}

std::list<KeyId>& ToggledKeys() {
    static auto* const list = new std::list<KeyId>;
    return *list;
}

// The fill is needed: untouched pairs would be (0, 0), and RescaleForDeadzone turns equal limits
// into no output at all.
DeadZones& Deadzones() {
    static auto* const zones = [] {
        auto* z = new DeadZones;
        z->left_stick.fill(DefaultDeadZone);
        z->right_stick.fill(DefaultDeadZone);
        z->l2.fill(DefaultDeadZone);
        z->r2.fill(DefaultDeadZone);
        return z;
    }();
    return *zones;
}

InputFlags& Flags() {
    static auto* const flags = new InputFlags;
    return *flags;
}

// One event gives one code: vertical movement wins over horizontal, and an event with neither
// gives the unmapped code, which UpdatePressedKeys ignores.
u32 GetMouseWheelCode(float x, float y) {
    if (y > 0) {
        return MouseWheelUp;
    }
    if (y < 0) {
        return MouseWheelDown;
    }
    if (x > 0) {
        return MouseWheelRight;
    }
    if (x < 0) {
        return MouseWheelLeft;
    }
    return UnmappedCode;
}

KeyEvent GetKeyEventFromSdl(const SDL_Event& e, GameControllers& controllers) {
    // Pad numbers start at 1, one above the slot. An open gamepad without a slot gets 0, and one
    // SDL does not hold open gets nothing.
    const auto pad_number = [&](SDL_JoystickID id) -> std::optional<u8> {
        if (SDL_GameControllerFromInstanceID(id) == nullptr) {
            return std::nullopt;
        }
        const s32 slot = controllers.SlotOfJoystick(id);
        return static_cast<u8>(slot >= 0 ? slot + 1 : 0);
    };
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        return {{SourceKind::Kbm, static_cast<u32>(e.key.keysym.sym), 1}, e.type == SDL_KEYDOWN, 0};
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        return {{SourceKind::Kbm, e.button.button, 1}, e.type == SDL_MOUSEBUTTONDOWN, 0};
    case SDL_MOUSEWHEEL:
    case 0x800A: // the wheel's release, a copy of its event
        // The release carries the same amounts as the wheel event it copies, so it gives the same
        // code and removes the very entry the turn added.
        return {{SourceKind::Kbm, GetMouseWheelCode(e.wheel.preciseX, e.wheel.preciseY), 1},
                e.type == SDL_MOUSEWHEEL,
                0};
    case SDL_CONTROLLERAXISMOTION:
        if (const auto pad = pad_number(e.caxis.which)) {
            // Dividing by 256 maps -32768..32767 to -128..127. An axis event counts as pressed
            // even at rest, so it never takes its entry out of the list.
            return {
                {SourceKind::Axis, e.caxis.axis, *pad}, true, static_cast<s8>(e.caxis.value / 256)};
        }
        break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        if (const auto pad = pad_number(e.cbutton.which)) {
            return {{SourceKind::Controller, e.cbutton.button, *pad},
                    e.type == SDL_CONTROLLERBUTTONDOWN,
                    0};
        }
        break;
    default:
        return {};
    }
    // Queued before its gamepad was unplugged: SDL holds it open no longer.
    LOG_DEBUG(Input, "Event {:#x} of a gamepad SDL no longer holds open", e.type);
    return {};
}

// The return value tells the caller whether there is something to evaluate. Insertions go in at
// the lower bound, which keeps the order Match depends on.
bool UpdatePressedKeys(const KeyEvent& event) {
    const KeyId& key = event.key;
    if (key.code == UnmappedCode) {
        return false;
    }
    auto& list = PressedKeys();
    if (key.kind != SourceKind::Axis) {
        if (event.pressed) {
            const auto at = LowerBound(key);
            // The system repeats a held key's press; the repeat finds its entry here and changes
            // nothing.
            if (at != list.end() && at->event.key == key) {
                LOG_DEBUG(Input, "No change was made!");
                return false;
            }
            list.insert(at, {event, false});
            return true;
        }
        // Compares whole keys from the front, since LowerBound could stop at the same button of
        // another pad.
        const auto it = std::find_if(list.begin(), list.end(),
                                     [&](const PressedEntry& e) { return e.event.key == key; });
        if (it == list.end()) {
            LOG_DEBUG(Input, "No change was made!");
            return false;
        }
        list.erase(it);
        return true;
    }
    const auto at = LowerBound(key);
    if (at != list.end() && at->event.key == key) {
        // The comparison is with the stored value, so slow drift still gets through: from 40, a 41
        // is ignored but a following 42 is stored. A stick at rest may therefore stay at 1, which
        // the default inner limit of 1 turns into 0.
        if (std::abs(at->event.axis_value - event.axis_value) < 2) {
            return false;
        }
        at->event.axis_value = event.axis_value;
        return true;
    }
    list.insert(at, {event, false});
    LOG_DEBUG(Input, "Added axis {} to the input list", key.code);
    return true;
}

void ProcessBinding(GameControllers& controllers) {
    auto& pressed = PressedKeys();
    auto& tables = OutputTables();
    // Slots 5 to 8 drive no controller, and their bindings listen to pad numbers no event
    // carries: nothing there can match, so they are not walked.
    for (u8 slot = 0; slot < MaxControllers; ++slot) {
        // Use is counted per slot, so one held key can serve a binding in each of them.
        for (auto& entry : pressed) {
            entry.used = false;
        }
        for (auto& record : tables[slot]) {
            record.pending_state = false;
            record.pending_value = 0;
        }
        // The touchpad mode takes the left and right mouse buttons for itself.
        if (GetMouseMode() == MouseMode::Touchpad) {
            for (auto& entry : pressed) {
                const auto& k = entry.event.key;
                if (k.kind == SourceKind::Kbm && (k.code == 1 || k.code == 3)) {
                    entry.used = true;
                }
            }
        }
        // Walked in list order, which puts longer combinations first; a shorter one only gets the
        // keys they left.
        for (const Binding& binding : Bindings()) {
            if (binding.output->slot != slot) {
                continue;
            }
            s8 v = 0;
            const bool matched = Match(binding, v);
            AddUpdate(binding, matched, v);
        }
        // Applied only after the slot's last binding: sums and presses are incomplete before that,
        // and the pad would see states that never held.
        for (auto& record : tables[slot]) {
            FinalizeUpdate(record, slot, controllers);
        }
    }
}

// Stretches the span between the inner and outer limits to 0..128 and keeps the sign. With (5,
// 127), 66 gives 61 * 128 / 122 = 64 and -66 gives -64; 5 and below give 0, 127 and above give
// 128.
void RescaleForDeadzone(s16& value, DeadZone zone) {
    const auto [inner, outer] = zone;
    const s32 m = std::abs(static_cast<s32>(value));
    // Equal limits would divide by zero below.
    if (m <= inner || outer == inner) {
        value = 0;
        return;
    }
    const s32 scaled = std::clamp(
        static_cast<s32>(static_cast<double>(m - inner) * 128.0 / (outer - inner)), 0, 128);
    value = static_cast<s16>(value < 0 ? -scaled : scaled);
}

s32 VolumeUp(s32 v) {
    // From 495 this gives 500, and a negative setting lands at 0 or a little above: -50 gives 0,
    // -5 gives 5.
    return std::min(std::max(v, -10) + 10, 500);
}

s32 VolumeDown(s32 v) {
    return std::min(std::max(v - 10, 0), 500);
}

void ResetEvaluationForTests() {
    PressedKeys().clear();
    ToggledKeys().clear();
    // Bindings point at output records, and the loop below replaces those records, so the old
    // bindings must go too.
    Bindings().clear();
    auto& flags = Flags();
    flags.left_half_mode = false;
    flags.right_half_mode = false;
    flags.mouse_gyro_roll_mode = false;
    flags.motion_shaking = false;
    flags.skip_key_held = false;
    auto& zones = Deadzones();
    zones.left_stick.fill(DefaultDeadZone);
    zones.right_stick.fill(DefaultDeadZone);
    zones.l2.fill(DefaultDeadZone);
    zones.r2.fill(DefaultDeadZone);
    for (u8 slot = 0; slot < OutputSlots; ++slot) {
        OutputTables()[slot] = MakeOutputTable(slot);
    }
}

} // namespace Input
