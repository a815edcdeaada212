#pragma once

// The console's pad library over the emulated controllers (input/controller.h): opening pads
// for users, reading pad-data records, controller information, light bar, vibration and
// orientation. Handles, records and status codes are the console's.

#include "common/types.h"
#include <array>

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Pad {

constexpr s32 ORBIS_PAD_ERROR_INVALID_ARG = static_cast<s32>(0x80920001);
constexpr s32 ORBIS_PAD_ERROR_INVALID_HANDLE = static_cast<s32>(0x80920003);
constexpr s32 ORBIS_PAD_ERROR_ALREADY_OPENED = static_cast<s32>(0x80920004);
constexpr s32 ORBIS_PAD_ERROR_NOT_INITIALIZED = static_cast<s32>(0x80920005);
constexpr s32 ORBIS_PAD_ERROR_INVALID_LIGHTBAR_SETTING = static_cast<s32>(0x80920006);
constexpr s32 ORBIS_PAD_ERROR_DEVICE_NOT_CONNECTED = static_cast<s32>(0x80920008);
constexpr s32 ORBIS_PAD_ERROR_INVALID_USER = static_cast<s32>(0x809B0001);
constexpr s32 ORBIS_PAD_ERROR_NO_SUCH_USER = static_cast<s32>(0x809B0081);

constexpr s32 PadTypeStandard = 0;
constexpr s32 PadTypeSpecial = 2;
constexpr s32 PadTypeRemote = 16;
constexpr s32 RemoteUser = 255;
constexpr s32 MaxReadCount = 64;

struct OrbisPadTouch {
    u16 x;
    u16 y;
    u8 id;
    u8 reserved[3];
};

/// One pad sample as the game reads it (120 bytes).
struct OrbisPadData {
    u32 buttons;
    u8 left_x;
    u8 left_y;
    u8 right_x;
    u8 right_y;
    u8 l2;
    u8 r2;
    u8 padding0[2];
    float orientation[4]; ///< x, y, z, w
    float acceleration[3];
    float angular_velocity[3];
    u8 touch_count;
    u8 reserved0[3];
    u32 touch_time;
    OrbisPadTouch touches[2];
    u8 connected;
    u8 padding1[3];
    u64 timestamp;
    u8 extension_unit_data[16];
    u8 connected_count;
    u8 reserved1[2];
    u8 device_unique_data_len;
    u8 device_unique_data[12];
};
static_assert(sizeof(OrbisPadData) == 120);

/// Controller information (28 bytes).
struct OrbisPadControllerInformation {
    float touch_pixel_density;
    u16 touch_resolution_x;
    u16 touch_resolution_y;
    u8 left_stick_dead_zone;
    u8 right_stick_dead_zone;
    u8 connection_type;
    u8 connected_count;
    u8 connected;
    u8 padding[3];
    s32 device_class;
    u8 reserved[8];
};
static_assert(sizeof(OrbisPadControllerInformation) == 28);

constexpr u64 ExtControllerInformationSize = 44;
constexpr u64 DeviceClassExtendedInformationSize = 20;
constexpr u64 InfoSize = 0x98;

s32 scePadInit();
s32 scePadOpen(s32 user_id, s32 type, s32 index, const void* param);
s32 scePadOpenExt(s32 user_id, s32 type, s32 index, const void* param);
s32 scePadGetHandle(s32 user_id, s32 type, s32 index);
s32 scePadClose(s32 handle);
s32 scePadRead(s32 handle, OrbisPadData* data, s32 count);
s32 scePadReadState(s32 handle, OrbisPadData* data);
s32 scePadGetControllerInformation(s32 handle, OrbisPadControllerInformation* info);
s32 scePadGetExtControllerInformation(s32 handle, void* info);
s32 scePadDeviceClassGetExtendedInformation(s32 handle, void* info);
s32 scePadGetInfo(void* info);
s32 scePadResetOrientation(s32 handle);
s32 scePadResetLightBar(s32 handle);
s32 scePadSetLightBar(s32 handle, const u8* param);
s32 scePadSetLightBarForTracker(s32 handle, const u8* param);
s32 scePadSetVibration(s32 handle, const u8* param);

/// Adds the library's exports to the table.
void RegisterEntries(Core::Loader::SymbolsResolver* sym);
/// Creates the controllers, binds the host's gamepads, stamps samples with the process clock
/// and adds the exports.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

/// Forgets every open pad, the handle counter and the initialisation (tests).
void ResetForTests();

} // namespace Libraries::Pad
