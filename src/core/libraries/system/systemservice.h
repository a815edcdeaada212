#pragma once

// The system-service library: the system parameters, the event queue and its status record,
// the safe area, the end of the splash screen, and the game's request to run another executable
// in its place (the start-up installs the relaunch that carries it out). Every other function
// of the family is a placeholder.

#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>
#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::SystemService {

inline constexpr s32 ORBIS_SYSTEM_SERVICE_ERROR_INTERNAL = static_cast<s32>(0x80A10001);
inline constexpr s32 ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER = static_cast<s32>(0x80A10003);
inline constexpr s32 ORBIS_SYSTEM_SERVICE_ERROR_NO_EVENT = static_cast<s32>(0x80A10004);

/// The event the add-on scan posts when it has found add-ons.
inline constexpr u32 ORBIS_SYSTEM_SERVICE_EVENT_ENTITLEMENT_UPDATE = 0x10000003;

struct OrbisSystemServiceEvent {
    u32 event_type;
    std::array<u8, 8192> data;
};
static_assert(sizeof(OrbisSystemServiceEvent) == 8196);

/// What sceSystemServiceGetStatus writes: the queued event count and five flags.
struct OrbisSystemServiceStatus {
    s32 event_num;
    u8 is_system_ui_overlaid;
    u8 is_in_background_execution;
    u8 is_cpu_mode_7cpu_normal;
    u8 is_game_live_streaming_on_air;
    u8 is_out_of_vr_play_area;
};
static_assert(sizeof(OrbisSystemServiceStatus) == 12);
inline constexpr std::size_t SystemServiceStatusBytes = 9;

struct OrbisSystemServiceDisplaySafeAreaInfo {
    float ratio;
};

/// The system parameters sceSystemServiceParamGetInt knows.
enum class OrbisSystemServiceParamId : s32 {
    Lang = 1,
    DateFormat = 2,
    TimeFormat = 3,
    TimeZone = 4,
    Summertime = 5,
    SystemName = 6,
    GameParentalLevel = 7,
    EnterButtonAssign = 1000,
};

/// True until the game hides its splash screen; the presenter reads it to keep the splash
/// picture up.
inline std::atomic<bool> splash_screen_visible{true};

/// The game's compiled SDK version, read once by the registration.
inline u32 compiled_sdk_version = 0;

/// The language a game of the given SDK version is told for the language setting (languages
/// its SDK does not know are replaced).
s32 LanguageForSdk(s32 language, u32 sdk_version);

/// Appends a copy of the event (the add-on scan's). Any thread.
void AddSystemServiceEvent(const OrbisSystemServiceEvent& event);
/// Drops every queued event (tests).
void ClearSystemServiceEvents();

s32 sceSystemServiceParamGetInt(s32 param_id, s32* value);
/// Parameter 6 only: the name of the first user bound to player 1 ("Player" when it is empty
/// or there is none).
s32 sceSystemServiceParamGetString(s32 param_id, char* buf, u64 buf_size);
s32 sceSystemServiceReceiveEvent(OrbisSystemServiceEvent* event);
s32 sceSystemServiceGetStatus(OrbisSystemServiceStatus* status);
s32 sceSystemServiceGetDisplaySafeAreaInfo(OrbisSystemServiceDisplaySafeAreaInfo* info);
s32 sceSystemServiceHideSplashScreen();

/// Limits on what a LoadExec request may carry.
inline constexpr u64 MaxPathLength = 1024;
inline constexpr u32 MaxArguments = 256;
inline constexpr u64 MaxArgumentLength = 4096;

/// Starts the program anew with the executable (its host path, or its guest path when it has
/// no host file of its own) and the game's arguments; does not return.
using LoadExecHandler = void (*)(const std::filesystem::path& executable,
                                 const std::vector<std::string>& args);
void SetLoadExecHandler(LoadExecHandler handler);

/// The game's null-terminated argument list, read without faulting: it ends at the first
/// null, unreadable or unterminated entry, or after MaxArguments.
std::vector<std::string> ReadGuestArguments(const char* const* argv);

/// Runs the executable in this process's place with the arguments; a path that names no file
/// ends the process with status 0 (through the kernel's exit handler). Returns only when the
/// path cannot be read (parameter error) or no relaunch is installed.
s32 sceSystemServiceLoadExec(const char* path, const char* const* argv);

/// Reads the compiled SDK version and enters the whole family (libSceSystemService and its 31
/// companions) into the table.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::SystemService
