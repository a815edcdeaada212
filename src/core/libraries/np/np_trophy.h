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

/// The game's records of the queries (the console's layouts). Text fields are filled up to their
/// width with the rest zeroed, without a terminating zero when the text fills them.
struct OrbisNpTrophyGameDetails {
    u64 size; // 1184
    u32 num_groups;
    u32 num_trophies;
    u32 num_platinum;
    u32 num_gold;
    u32 num_silver;
    u32 num_bronze;
    char title[128];
    char description[1024];
};
static_assert(sizeof(OrbisNpTrophyGameDetails) == 1184);

struct OrbisNpTrophyGameData {
    u64 size; // 32
    u32 unlocked_trophies;
    u32 unlocked_platinum;
    u32 unlocked_gold;
    u32 unlocked_silver;
    u32 unlocked_bronze;
    u32 progress_percentage;
};
static_assert(sizeof(OrbisNpTrophyGameData) == 32);

struct OrbisNpTrophyGroupDetails {
    u64 size; // 1184
    s32 group_id;
    u32 num_trophies;
    u32 num_platinum;
    u32 num_gold;
    u32 num_silver;
    u32 num_bronze;
    char title[128];
    char description[1024];
};
static_assert(sizeof(OrbisNpTrophyGroupDetails) == 1184);

struct OrbisNpTrophyGroupData {
    u64 size; // 40
    s32 group_id;
    u32 unlocked_trophies;
    u32 unlocked_platinum;
    u32 unlocked_gold;
    u32 unlocked_silver;
    u32 unlocked_bronze;
    u32 progress_percentage;
    u8 reserved[4];
};
static_assert(sizeof(OrbisNpTrophyGroupData) == 40);

struct OrbisNpTrophyDetails {
    u64 size; // 1176
    s32 trophy_id;
    s32 trophy_grade;
    s32 group_id;
    u8 hidden;
    u8 reserved[3];
    char name[128];
    char description[1024];
};
static_assert(sizeof(OrbisNpTrophyDetails) == 1176);

struct OrbisNpTrophyData {
    u64 size; // 24
    s32 trophy_id;
    u8 unlocked;
    u8 reserved[3];
    u64 timestamp; // Unix time of the unlock, 0 when never unlocked
};
static_assert(sizeof(OrbisNpTrophyData) == 24);

/// Trophy n is bit (n % 32) of word (n / 32).
struct OrbisNpTrophyFlagArray {
    u32 flag_bits[4];
};

/// Grades of a trophy ("ttype"'s first letter); 0 for any other letter.
enum OrbisNpTrophyGrade : s32 {
    ORBIS_NP_TROPHY_GRADE_UNKNOWN = 0,
    ORBIS_NP_TROPHY_GRADE_PLATINUM = 1,
    ORBIS_NP_TROPHY_GRADE_GOLD = 2,
    ORBIS_NP_TROPHY_GRADE_SILVER = 3,
    ORBIS_NP_TROPHY_GRADE_BRONZE = 4,
};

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

s32 sceNpTrophyGetGameInfo(s32 context, s32 handle, OrbisNpTrophyGameDetails* details,
                           OrbisNpTrophyGameData* data);
s32 sceNpTrophyGetGroupInfo(s32 context, s32 handle, s32 group_id,
                            OrbisNpTrophyGroupDetails* details, OrbisNpTrophyGroupData* data);
s32 sceNpTrophyGetTrophyInfo(s32 context, s32 handle, s32 trophy_id, OrbisNpTrophyDetails* details,
                             OrbisNpTrophyData* data);
s32 sceNpTrophyGetTrophyUnlockState(s32 context, s32 handle, OrbisNpTrophyFlagArray* flags,
                                    u32* count);
s32 sceNpTrophyGetGameIcon(s32 context, s32 handle, void* buffer, u64* size);
s32 sceNpTrophyGetTrophyIcon(s32 context, s32 handle, s32 trophy_id, void* buffer, u64* size);

/// Unlocks a trophy: the user's trophy file is marked and saved first; only a saved unlock is
/// announced. A file that cannot be loaded or saved gives ORBIS_NP_TROPHY_ERROR_ICON_FILE_NOT_FOUND
/// (the family's trophy-file status) and no notice.
s32 sceNpTrophyUnlockTrophy(s32 context, s32 handle, s32 trophy_id, s32* platinum_id);

/// Loads the user's trophy file, marks the trophy (and the platinum when awarded) unlocked at
/// the given Unix times and replaces the file atomically. False, with an error line, when the
/// file cannot be loaded or saved; the file is then unchanged.
bool ApplyUnlockToXmlFile(const std::filesystem::path& user_file, s32 trophy_id, u64 time,
                          bool platinum_awarded, s32 platinum_id, u64 platinum_time);

/// Platinum notices still waiting for the first notice to run its course (tests).
u32 PendingPlatinumNotices();

/// Cancels the platinum notices still waiting and joins their threads; later unlocks announce
/// no platinum. Part of the shutdown sequence, and run at the process's exit.
void StopPlatinumNotices();

/// A live context's paths and whether it is registered; false for no such context (tests and
/// the query calls).
bool GetContextPaths(s32 context, TrophyContextPaths& out, bool& registered);

/// Frees every context and handle (tests; the tables otherwise live for the process).
void ResetForTest();

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpTrophy
