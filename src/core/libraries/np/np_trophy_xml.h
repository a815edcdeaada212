#pragma once

// The trophy files as the queries and unlocks read and write them: bounded loading, the grade
// of a "ttype", bounded text fields, the progress figure, and the marks an unlock leaves in
// the user's trophy file. No guest memory and no locks here.

#include <filesystem>
#include <string>
#include <string_view>
#include <pugixml.hpp>
#include "common/types.h"

namespace Libraries::Np::NpTrophy::Xml {

/// Trophy files larger than this are refused unread (the game dump is untrusted).
inline constexpr u64 MaxFileBytes = 16ull << 20;

/// Loads path into doc with the given pugixml options and automatic encoding. False with the
/// loader's description of the failure (or of the refusal) in error.
bool Load(const std::filesystem::path& path, pugi::xml_document& doc, std::string& error,
          unsigned options = pugi::parse_default);

/// The options the user's trophy file is loaded with when it is to be written back: the
/// declaration and comments are kept so that saving changes nothing but the marks.
inline constexpr unsigned WriteBackOptions =
    pugi::parse_default | pugi::parse_declaration | pugi::parse_comments;

/// 1 platinum, 2 gold, 3 silver, 4 bronze by the first letter of "ttype", else 0.
s32 Grade(std::string_view ttype);

/// Trophies counted per grade; index 0 is the total, 1 to 4 the grades.
struct GradeCounts {
    u32 count[5] = {};
    void Add(s32 grade) {
        ++count[0];
        if (grade >= 1 && grade <= 4) {
            ++count[grade];
        }
    }
};

/// unlocked * 100 / total in 32-bit arithmetic, truncated; 0 for no trophies.
u32 ProgressPercent(u32 unlocked, u32 total);

/// Copies text into a field of width bytes: its bytes up to the width, the rest zeroed, no
/// terminating zero when the text fills the field.
void CopyText(char* field, std::size_t width, std::string_view text);

/// Marks the trophy id unlocked at time, and the platinum at its time when awarded: only
/// "unlockstate" and "timestamp" of those elements change (appended when missing).
void ApplyUnlock(pugi::xml_document& doc, s32 trophy_id, u64 time, bool platinum_awarded,
                 s32 platinum_id, u64 platinum_time);

/// Saves doc over path through an atomic replace (a reader sees the old file or the new one,
/// never a part), keeping the file's permission bits. 0 or the host errno.
int Save(const pugi::xml_document& doc, const std::filesystem::path& path);

} // namespace Libraries::Np::NpTrophy::Xml
