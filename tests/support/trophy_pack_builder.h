#pragma once

// Trophy packs (".trp") and npbind.dat files built the way the game's own are laid out, for
// the start-up's extraction and the trophy library's tests; and small real PNG pictures.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include "common/types.h"

namespace Test {

struct TrophyPackEntry {
    std::string name; ///< "TROPCONF.SFM", "TROP_05.SFM", "ICON0.PNG", "TROP003.PNG", ...
    std::vector<u8> bytes;
};

/// A pack holding the entries as they are (plain configuration files, no encryption).
std::vector<u8> TrophyPack(const std::vector<TrophyPackEntry>& entries);
/// A pack with one plain TROPCONF.SFM holding config.
std::vector<u8> TrophyPack(std::string_view config);

/// An npbind.dat binding trophy pack n to ids[n].
std::vector<u8> NpBind(const std::vector<std::string>& ids);

/// A PNG of width x height pixels, every pixel (shade, shade, shade, 255).
std::vector<u8> SolidPng(u32 width, u32 height, u8 shade);

std::vector<u8> Bytes(std::string_view text);
/// Writes bytes to path, making its folders.
void StoreFile(const std::filesystem::path& path, const std::vector<u8>& bytes);
std::string ReadWholeFile(const std::filesystem::path& path);

} // namespace Test
