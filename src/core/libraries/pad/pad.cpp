// The pad library. What works: opening pads per user (the player's slot, the idle controller
// for other pad types and the TV remote), reading queued samples as pad-data records,
// controller information, the light bar (user colours, the game's colour, the input
// configuration's override), vibration and orientation reset. Everything else only logs
// "(STUBBED) called" and answers success.
//
// Game threads call in at once: the handle maps have their own lock, taken only around map
// work; a read turns the controller's samples into records under the controller's lock, in a
// local array, and writes them through the checked guest copy after the lock is let go.
#include "core/libraries/pad/pad.h"

#include "common/elf_info.h"
#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/time.h"
#include "core/libraries/lib_rows.h"
#include "core/libraries/libs.h"
#include "core/user_settings.h"
#include "imgui/imgui_state.h"
#include "input/controller.h"
#include <cstddef>
#include <immintrin.h>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace Libraries::Pad {

namespace {

struct PadKey {
    s32 user_id;
    s32 type;
    s32 index;
    bool operator==(const PadKey&) const = default;
};

struct PadKeyHash {
    std::size_t operator()(const PadKey& key) const noexcept {
        const std::hash<s32> h;
        return h(key.user_id) ^ (h(key.type) << 1) ^ (h(key.index) << 2);
    }
};

struct Library {
    std::mutex mutex;
    bool initialised = false;
    u64 next_handle = 1;
    std::unordered_map<PadKey, s32, PadKeyHash> open_pads;
    std::unordered_map<s32, Input::GameController*> pad_handles;
};

Library& Lib() {
    static Library* const library = new Library;
    return *library;
}

Input::GameController* Controller(s32 handle) {
    auto& lib = Lib();
    std::scoped_lock lock{lib.mutex};
    const auto it = lib.pad_handles.find(handle);
    return it != lib.pad_handles.end() ? it->second : nullptr;
}

UserManager& Users() {
    return UserSettingsImpl::GetInstance()->GetUserManager();
}

u32 FirmwareVersion() {
    const auto& game = Common::ElfInfo::Instance();
    return game.initialized ? game.FirmwareVer() : 0;
}

OrbisPadData DisconnectedRecord() {
    OrbisPadData record{};
    record.orientation[3] = 1.0f;
    return record;
}

constexpr OrbisPadData ZeroRecord{};

/// Zeroes a record with wide stores (assigning an empty record compiles to a string store,
/// whose start-up cost was half of what a read took).
void ClearRecord(OrbisPadData& record) {
    std::memcpy(&record, &ZeroRecord, sizeof(record));
}

// The records are filled where they lie: a record built aside out of byte-sized stores and
// then copied whole stalls on every copy, and that was most of a read's cost. A neutral
// record (the overlay holds the pads) is rarely read.
void FillNeutralRecord(OrbisPadData& record, const Input::State& s) {
    ClearRecord(record);
    record.left_x = record.left_y = record.right_x = record.right_y = 0x80;
    record.orientation[3] = 1.0f;
    record.connected = s.connected;
    record.timestamp = s.timestamp;
    record.connected_count = s.connected_count;
}

// A full record is written in whole words, every byte of it (reserved ones as zero), with no
// zeroing beforehand: a read's cost is mostly the instructions per record.
static_assert(offsetof(OrbisPadData, left_x) == 4 && offsetof(OrbisPadData, l2) == 8 &&
              offsetof(OrbisPadData, orientation) == 12 &&
              offsetof(OrbisPadData, acceleration) == 28 &&
              offsetof(OrbisPadData, angular_velocity) == 40 &&
              offsetof(OrbisPadData, touch_count) == 52 &&
              offsetof(OrbisPadData, touch_time) == 56 && offsetof(OrbisPadData, touches) == 60 &&
              offsetof(OrbisPadData, connected) == 76 && offsetof(OrbisPadData, timestamp) == 80 &&
              offsetof(OrbisPadData, extension_unit_data) == 88 &&
              offsetof(OrbisPadData, connected_count) == 104);
static_assert(sizeof(OrbisPadTouch) == 8 && sizeof(Input::Quaternion) == 16);
static_assert(offsetof(Input::State, angular_velocity) == offsetof(Input::State, acceleration) + 12);

template <typename T>
void Store(void* at, T value) {
    std::memcpy(at, &value, sizeof(value));
}

/// A touch record's eight bytes: x, y, id and its three reserved bytes.
u64 TouchWord(const Input::TouchPoint& p) {
    return u64{p.x} | (u64{p.y} << 16) | (u64{p.id} << 32);
}

void FillFullRecord(OrbisPadData& record, const Input::State& s, bool touch_time) {
    const auto byte = [&](int axis) { return u32{static_cast<u8>(s.axes[axis])}; };
    record.buttons = s.buttons;
    Store(&record.left_x, byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24));
    Store(&record.l2, byte(4) | (byte(5) << 8)); // and the two padding bytes
    std::memcpy(record.orientation, &s.orientation, sizeof(record.orientation));
    // The acceleration in the record's units, each as float(double(a) * 0.098), the three at
    // once: four lanes from the sample (the fourth is the rotation's first value), of which
    // the record keeps three; the rotation written next covers the fourth.
    const char* const sample = reinterpret_cast<const char*>(&s);
    const __m256d wide = _mm256_cvtps_pd(
        _mm_loadu_ps(reinterpret_cast<const float*>(sample + offsetof(Input::State, acceleration))));
    _mm_storeu_ps(record.acceleration, _mm256_cvtpd_ps(_mm256_mul_pd(wide, _mm256_set1_pd(0.098))));
    std::memcpy(record.angular_velocity, s.angular_velocity.data(),
                sizeof(record.angular_velocity));
    const auto& t = s.touches;
    Store(&record.touch_count, u32{(t[0].down ? 1u : 0u) + (t[1].down ? 1u : 0u)});
    record.touch_time = touch_time ? static_cast<u32>(s.touch_duration) : 0;
    if (!t[0].down && t[1].down) {
        Store(&record.touches[0], TouchWord(t[1]));
        Store(&record.touches[1], u64{0});
    } else {
        Store(&record.touches[0], TouchWord(t[0]));
        Store(&record.touches[1], TouchWord(t[1]));
    }
    Store(&record.connected, u32{s.connected ? 1u : 0u}); // and the three padding bytes
    record.timestamp = s.timestamp;
    // The extension data, the connection count and the device data: 32 bytes.
    std::memcpy(record.extension_unit_data, &ZeroRecord.extension_unit_data, 32);
    record.connected_count = s.connected_count;
}

/// The read behind scePadRead and scePadReadState: records written or an error.
s32 ReadStates(s32 handle, OrbisPadData* data, s32 count) {
    if (data == nullptr || count < 1 || count > MaxReadCount) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    Input::GameController* const pad = Controller(handle);
    if (pad == nullptr) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    // The samples become records where they lie in the controller's ring, under its lock; the
    // records go to the game after the lock is let go.
    std::array<OrbisPadData, MaxReadCount> records;
    const bool neutral = ImGui::Core::gamepad_capture_count.load(std::memory_order_relaxed) != 0;
    const bool touch_time = FirmwareVersion() >= 0x3500001;
    bool disconnected = false;
    const s32 read = pad->TakeStates(count, [&](const Input::State* samples, s32 n, s32 first) {
        if (first == 0 && !samples[0].connected) {
            records[0] = DisconnectedRecord(); // a read that starts detached gives that record
            disconnected = true;
        }
        if (disconnected) {
            return;
        }
        OrbisPadData* const out = records.data() + first;
        if (neutral) {
            for (s32 i = 0; i < n; ++i) {
                FillNeutralRecord(out[i], samples[i]);
            }
        } else {
            for (s32 i = 0; i < n; ++i) {
                FillFullRecord(out[i], samples[i], touch_time);
            }
        }
    });
    if (read == 0) {
        return 0;
    }
    const s32 written = disconnected ? 1 : read;
    if (!Core::CopyToGuest(data, records.data(), sizeof(OrbisPadData) * written)) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    return written;
}

/// The light-bar parameter's three bytes; false when it cannot be read.
bool ReadColour(const u8* param, Input::Colour& colour) {
    u8 rgb[3];
    if (!Core::CopyFromGuest(rgb, param, sizeof(rgb))) {
        return false;
    }
    colour = {rgb[0], rgb[1], rgb[2]};
    return true;
}

bool SpecialPad() {
    return EmulatorSettingsImpl::GetInstance()->GetUseSpecialPad();
}

s32 SpecialPadClass() {
    return EmulatorSettingsImpl::GetInstance()->GetSpecialPadClass();
}

} // namespace

void ResetForTests() {
    auto& lib = Lib();
    std::scoped_lock lock{lib.mutex};
    lib.initialised = false;
    lib.next_handle = 1;
    lib.open_pads.clear();
    lib.pad_handles.clear();
}

s32 scePadInit() {
    LOG_INFO(Lib_Pad, "called");
    auto& lib = Lib();
    std::scoped_lock lock{lib.mutex};
    lib.initialised = true;
    return 0;
}

s32 scePadOpen(s32 user_id, s32 type, s32 index, const void* /*param*/) {
    auto& lib = Lib();
    s32 handle = 0;
    s32 player_index = 0;
    {
        std::scoped_lock lock{lib.mutex};
        if (!lib.initialised) {
            return ORBIS_PAD_ERROR_NOT_INITIALIZED;
        }
        if (user_id < 0) {
            return ORBIS_PAD_ERROR_INVALID_USER;
        }
        const PadKey key{user_id, type, index};
        if (lib.open_pads.contains(key)) {
            return ORBIS_PAD_ERROR_ALREADY_OPENED;
        }
        auto& controllers = Input::GetGameControllers();
        if (user_id == RemoteUser) {
            if (type != PadTypeRemote) {
                return ORBIS_PAD_ERROR_INVALID_USER;
            }
            handle = static_cast<s32>(lib.next_handle++);
            lib.open_pads[key] = handle;
            lib.pad_handles[handle] = &controllers[Input::IdleController];
            LOG_INFO(Lib_Pad, "Opened a TV remote device, out handle: {}", handle);
            return handle;
        }
        if (type == PadTypeRemote) {
            return ORBIS_PAD_ERROR_INVALID_ARG;
        }
        const User* const user = Users().GetUserByID(user_id);
        if (user == nullptr) {
            return ORBIS_PAD_ERROR_NO_SUCH_USER;
        }
        player_index = user->player_index;
        handle = static_cast<s32>(lib.next_handle++);
        lib.open_pads[key] = handle;
        const s32 expected = SpecialPad() ? PadTypeSpecial : PadTypeStandard;
        Input::GameController* pad = nullptr;
        if (type == expected) {
            pad = controllers.At(player_index - 1);
        }
        // A slot outside the players' (or another pad type) reads the idle controller.
        if (pad == nullptr || player_index < 1 || player_index > 4) {
            pad = &controllers[Input::IdleController];
        }
        lib.pad_handles[handle] = pad;
    }
    LOG_INFO(Lib_Pad,
             "called user_id = {}, type = {}, index = {}, player index = {}, out handle = {}",
             user_id, type, index, player_index, handle);
    scePadResetLightBar(handle);
    scePadResetOrientation(handle);
    return handle;
}

s32 scePadOpenExt(s32 user_id, s32 type, s32 index, const void* param) {
    LOG_WARNING(Lib_Pad, "Redirect to scePadOpen");
    return scePadOpen(user_id, type, index, param);
}

s32 scePadGetHandle(s32 user_id, s32 type, s32 index) {
    auto& lib = Lib();
    std::scoped_lock lock{lib.mutex};
    if (!lib.initialised) {
        return ORBIS_PAD_ERROR_NOT_INITIALIZED;
    }
    const auto it = lib.open_pads.find({user_id, type, index});
    if (user_id == -1 || it == lib.open_pads.end()) {
        return ORBIS_PAD_ERROR_DEVICE_NOT_CONNECTED;
    }
    LOG_DEBUG(Lib_Pad, "called, userid: {}, out pad handle: {}", user_id, it->second);
    return it->second;
}

s32 scePadClose(s32 handle) {
    LOG_WARNING(Lib_Pad, "called, handle: {}", handle);
    auto& lib = Lib();
    std::scoped_lock lock{lib.mutex};
    if (lib.pad_handles.erase(handle) == 0) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    for (auto it = lib.open_pads.begin(); it != lib.open_pads.end(); ++it) {
        if (it->second == handle) {
            lib.open_pads.erase(it);
            break;
        }
    }
    return 0;
}

s32 scePadRead(s32 handle, OrbisPadData* data, s32 count) {
    return ReadStates(handle, data, count);
}

s32 scePadReadState(s32 handle, OrbisPadData* data) {
    const s32 result = ReadStates(handle, data, 1);
    return result < 0 ? result : 0;
}

s32 scePadGetControllerInformation(s32 handle, OrbisPadControllerInformation* info) {
    LOG_DEBUG(Lib_Pad, "called handle = {}", handle);
    Input::GameController* const pad = Controller(handle);
    if (pad == nullptr) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    if (info == nullptr) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    const Input::State state = pad->State();
    OrbisPadControllerInformation record{};
    record.touch_pixel_density = 1.0f;
    record.touch_resolution_x = 1920;
    record.touch_resolution_y = 950;
    record.left_stick_dead_zone = 1;
    record.right_stick_dead_zone = 1;
    record.connection_type = 0;
    record.connected_count = state.connected_count;
    record.connected = state.connected;
    record.device_class = state.connected && SpecialPad() ? SpecialPadClass() : 0;
    LOG_DEBUG(Lib_Pad, "c: {} cc: {}, ct: {}, dc: {}", state.connected, state.connected_count,
              record.connection_type, record.device_class);
    return Core::WriteGuestRecord(info, record) ? 0 : ORBIS_PAD_ERROR_INVALID_ARG;
}

s32 scePadGetExtControllerInformation(s32 handle, void* info) {
    LOG_INFO(Lib_Pad, "called handle = {}", handle);
    if (info == nullptr) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    static constexpr std::array<u8, ExtControllerInformationSize> Zero{};
    if (!Core::CopyToGuest(info, Zero.data(), Zero.size())) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    return scePadGetControllerInformation(handle,
                                          static_cast<OrbisPadControllerInformation*>(info));
}

s32 scePadDeviceClassGetExtendedInformation(s32 handle, void* info) {
    if (Controller(handle) == nullptr) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    LOG_ERROR(Lib_Pad, "(STUBBED) called");
    if (info == nullptr) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    std::array<u8, DeviceClassExtendedInformationSize> record{};
    if (SpecialPad()) {
        const s32 device_class = SpecialPadClass();
        std::memcpy(record.data(), &device_class, sizeof(device_class));
    }
    return Core::CopyToGuest(info, record.data(), record.size()) ? 0 : ORBIS_PAD_ERROR_INVALID_ARG;
}

s32 scePadGetInfo(void* info) {
    LOG_WARNING(Lib_Pad, "(DUMMY) called");
    if (info == nullptr) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    std::array<u8, InfoSize> record{};
    const u32 one = 1;
    std::memcpy(record.data() + 0x00, &one, sizeof(one));
    std::memcpy(record.data() + 0x08, &one, sizeof(one));
    record[0x0C] = 1;
    record[0x0D] = 1;
    const Input::Colour colour = Input::GetGameControllers()[0].LightColour();
    record[0x18] = colour.r;
    record[0x19] = colour.g;
    record[0x1A] = colour.b;
    return Core::CopyToGuest(info, record.data(), record.size()) ? 0 : ORBIS_PAD_ERROR_INVALID_ARG;
}

s32 scePadResetOrientation(s32 handle) {
    LOG_INFO(Lib_Pad, "scePadResetOrientation called handle = {}", handle);
    Input::GameController* const pad = Controller(handle);
    if (pad == nullptr) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    pad->ResetOrientation();
    return 0;
}

s32 scePadResetLightBar(s32 handle) {
    LOG_DEBUG(Lib_Pad, "called, handle: {}", handle);
    Input::GameController* const pad = Controller(handle);
    if (pad == nullptr) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    const User* const user = Users().GetUserByID(pad->user_id);
    const s64 index = user != nullptr ? static_cast<s64>(user->user_color) - 1 : 0;
    Input::Colour colour = Input::UserColours[0];
    if (index < 0 || index > 3) {
        LOG_ERROR(Lib_Pad, "Invalid user colour value {} for controller {}, falling back to blue",
                  index, handle);
    } else {
        colour = Input::UserColours[index];
    }
    pad->SetLightBar(colour);
    return 0;
}

s32 scePadSetLightBar(s32 handle, const u8* param) {
    Input::GameController* const pad = Controller(handle);
    if (pad == nullptr) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    Input::Colour colour;
    if (param == nullptr || !ReadColour(param, colour)) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    LOG_DEBUG(Lib_Pad, "called handle = {} rgb = {} {} {}", handle, colour.r, colour.g, colour.b);
    if (colour.r <= 12 && colour.g <= 12 && colour.b <= 12) {
        LOG_INFO(Lib_Pad, "Invalid lightbar setting");
        return ORBIS_PAD_ERROR_INVALID_LIGHTBAR_SETTING;
    }
    pad->SetLightBar(colour);
    return 0;
}

s32 scePadSetLightBarForTracker(s32 handle, const u8* param) {
    Input::Colour colour;
    if (param == nullptr || !ReadColour(param, colour)) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    LOG_INFO(Lib_Pad, "called, r: {} g: {} b: {}", colour.r, colour.g, colour.b);
    Input::GameController* const pad = Controller(handle);
    if (pad == nullptr) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    pad->SetLightBar(colour);
    return 0;
}

s32 scePadSetVibration(s32 handle, const u8* param) {
    Input::GameController* const pad = Controller(handle);
    if (pad == nullptr) {
        return ORBIS_PAD_ERROR_INVALID_HANDLE;
    }
    u8 motors[2];
    if (param == nullptr || !Core::CopyFromGuest(motors, param, sizeof(motors))) {
        return ORBIS_PAD_ERROR_INVALID_ARG;
    }
    LOG_DEBUG(Lib_Pad, "scePadSetVibration called handle = {} data = {} , {}", handle, motors[1],
              motors[0]);
    pad->SetVibration(motors[0], motors[1]);
    return 0;
}

#define LIB_ROW(...)
#define LIB_STUB_ROW(...) LIB_STUB(Lib_Pad, __VA_ARGS__)
#include "core/libraries/pad/pad_exports.inc"
#undef LIB_ROW
#undef LIB_STUB_ROW

void RegisterEntries(Core::Loader::SymbolsResolver* sym) {
    static const Export Exports[] = {
#define LIB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
#define LIB_STUB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
#include "core/libraries/pad/pad_exports.inc"
#undef LIB_ROW
#undef LIB_STUB_ROW
    };
    RegisterExports(sym, Exports, "libScePad", "libScePad");
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    Input::SetClock(&Kernel::sceKernelGetProcessTime);
    Input::TryOpenSDLControllers(Input::GetGameControllers());
    RegisterEntries(sym);
}

} // namespace Libraries::Pad
