// The pad library. What works: opening pads per user (the player's slot, the idle controller
// for other pad types and the TV remote), reading queued samples as pad-data records,
// controller information, the light bar (user colours, the game's colour, the input
// configuration's override), vibration and orientation reset. Everything else only logs
// "(STUBBED) called" and answers success.
//
// Game threads call in at once: the handle maps have their own lock, taken only around map
// work; a read copies the controller's samples under the controller's lock into a local
// array, converts them outside it and writes the records through the checked guest copy.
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

// The records are filled where they lie: a record built aside out of byte-sized stores and
// then copied whole stalls on every copy, and that was most of a read's cost.
void FillNeutralRecord(OrbisPadData& record, const Input::State& s) {
    record = {};
    record.left_x = record.left_y = record.right_x = record.right_y = 0x80;
    record.orientation[3] = 1.0f;
    record.connected = s.connected;
    record.timestamp = s.timestamp;
    record.connected_count = s.connected_count;
}

void FillTouch(OrbisPadTouch& touch, const Input::TouchPoint& p) {
    touch.x = p.x;
    touch.y = p.y;
    touch.id = p.id;
}

void FillFullRecord(OrbisPadData& record, const Input::State& s, bool touch_time) {
    record = {};
    record.buttons = s.buttons;
    record.left_x = static_cast<u8>(s.axes[0]);
    record.left_y = static_cast<u8>(s.axes[1]);
    record.right_x = static_cast<u8>(s.axes[2]);
    record.right_y = static_cast<u8>(s.axes[3]);
    record.l2 = static_cast<u8>(s.axes[4]);
    record.r2 = static_cast<u8>(s.axes[5]);
    record.orientation[0] = s.orientation.x;
    record.orientation[1] = s.orientation.y;
    record.orientation[2] = s.orientation.z;
    record.orientation[3] = s.orientation.w;
    for (int i = 0; i < 3; ++i) {
        record.acceleration[i] = static_cast<float>(static_cast<double>(s.acceleration[i]) * 0.098);
        record.angular_velocity[i] = s.angular_velocity[i];
    }
    const auto& t = s.touches;
    record.touch_count = static_cast<u8>((t[0].down ? 1 : 0) + (t[1].down ? 1 : 0));
    record.touch_time = touch_time ? static_cast<u32>(s.touch_duration) : 0;
    if (!t[0].down && t[1].down) {
        FillTouch(record.touches[0], t[1]);
    } else {
        FillTouch(record.touches[0], t[0]);
        FillTouch(record.touches[1], t[1]);
    }
    record.connected = s.connected;
    record.timestamp = s.timestamp;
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
    // Room for the samples, left uninitialised: the controller copies whole samples in, and
    // 64 default samples would cost more than the read itself.
    union Samples {
        Samples() {}
        Input::State at[MaxReadCount];
    } samples;
    Input::State* const states = samples.at;
    const s32 read = pad->ReadStates(states, count);
    if (read == 0) {
        return 0;
    }
    std::array<OrbisPadData, MaxReadCount> records;
    s32 written = 0;
    if (!states[0].connected) {
        records[0] = DisconnectedRecord();
        written = 1;
    } else if (ImGui::Core::gamepad_capture_count.load(std::memory_order_relaxed) != 0) {
        for (; written < read; ++written) {
            FillNeutralRecord(records[written], states[written]);
        }
    } else {
        const bool touch_time = FirmwareVersion() >= 0x3500001;
        for (; written < read; ++written) {
            FillFullRecord(records[written], states[written], touch_time);
        }
    }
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
    LOG_ERROR(Lib_Pad, "(STUBBED) called");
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
