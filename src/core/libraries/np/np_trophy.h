#pragma once

// The trophy library's contexts and handles: a context binds a user and a service label to one
// of the game's trophy sets when it is registered; handles carry no state. The set's files are
// those the start-up extracted; the user's progress lives in one file per user and set.

#include <filesystem>
#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Np::NpTrophy {

inline constexpr s32 ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT = static_cast<s32>(0x80551604);
inline constexpr s32 ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE = static_cast<s32>(0x80551608);
inline constexpr s32 ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT = static_cast<s32>(0x80551609);
inline constexpr s32 ORBIS_NP_TROPHY_ERROR_INVALID_TROPHY_ID = static_cast<s32>(0x8055160A);
inline constexpr s32 ORBIS_NP_TROPHY_ERROR_TROPHY_ALREADY_UNLOCKED = static_cast<s32>(0x8055160C);
inline constexpr s32 ORBIS_NP_TROPHY_ERROR_PLATINUM_CANNOT_UNLOCK = static_cast<s32>(0x8055160D);
inline constexpr s32 ORBIS_NP_TROPHY_ERROR_CONTEXT_NOT_REGISTERED = static_cast<s32>(0x8055160F);
inline constexpr s32 ORBIS_NP_TROPHY_ERROR_CONTEXT_ALREADY_REGISTERED =
    static_cast<s32>(0x80551610);
inline constexpr s32 ORBIS_NP_TROPHY_ERROR_CONTEXT_ALREADY_EXISTS = static_cast<s32>(0x80551613);
inline constexpr s32 ORBIS_NP_TROPHY_ERROR_ICON_FILE_NOT_FOUND = static_cast<s32>(0x80551614);
inline constexpr s32 ORBIS_NP_TROPHY_ERROR_TROPHY_NOT_UNLOCKED = static_cast<s32>(0x8055161A);
inline constexpr s32 ORBIS_NP_TROPHY_ERROR_CONTEXT_EXCEEDS_MAX = static_cast<s32>(0x80551623);
inline constexpr s32 ORBIS_NP_TROPHY_ERROR_HANDLE_EXCEEDS_MAX = static_cast<s32>(0x80551624);
inline constexpr s32 ORBIS_NP_TROPHY_ERROR_NP_SERVICE_LABEL_NOT_FOUND =
    static_cast<s32>(0x8055060A);

inline constexpr u32 MaxContexts = 8;
inline constexpr u32 MaxHandles = 4;

/// The paths a registered context reads and writes (empty before registration).
struct TrophyContextPaths {
    std::filesystem::path trophy_text_file;
    std::filesystem::path xml_dir;
    std::filesystem::path user_trophy_file;
    std::filesystem::path icon_dir;
};

s32 sceNpTrophyCreateContext(s32* context, s32 user_id, u32 service_label, u64 options);
s32 sceNpTrophyCreateHandle(s32* handle);
s32 sceNpTrophyDestroyContext(s32 context);
s32 sceNpTrophyDestroyHandle(s32 handle);
s32 sceNpTrophyRegisterContext(s32 context, s32 handle, u64 options);

/// A live context's paths and whether it is registered; false for no such context (tests and
/// the query calls).
bool GetContextPaths(s32 context, TrophyContextPaths& out, bool& registered);

/// Frees every context and handle (tests; the tables otherwise live for the process).
void ResetForTest();

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpTrophy
