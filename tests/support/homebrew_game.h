#pragma once

// The shared homebrew game made playable in a folder of one's own: a copy under a supported
// serial, the data files its engine reads (a pack file holding a picture archive and the
// pictures, palette and scripts it loads before it draws), all made here, and a copy that draws
// a picture rather than starting as a dedicated server. For the program-level tests and the
// benchmarks that run it; nothing of the fixture itself is changed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Test {

namespace HomebrewDetail {

inline void PutLe32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>(value >> (8 * i));
    }
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

/// A picture lump as the engine reads it: width and height (little-endian), then one palette
/// index a pixel.
inline std::string Picture(std::uint32_t width, std::uint32_t height, char index) {
    std::string pic;
    PutLe32(pic, width);
    PutLe32(pic, height);
    pic.append(static_cast<size_t>(width) * height, index);
    return pic;
}

} // namespace HomebrewDetail

/// A pack file as the homebrew's engine reads it: "PACK", the directory's offset and length,
/// then 64-byte entries (a 56-byte name, offset, length), all little-endian.
inline std::string MakePack(const std::vector<std::pair<std::string, std::string>>& files) {
    using HomebrewDetail::PutLe32;
    std::string data;
    std::string directory;
    for (const auto& [name, bytes] : files) {
        std::string entry = name;
        entry.resize(56, '\0');
        PutLe32(entry, static_cast<std::uint32_t>(12 + data.size()));
        PutLe32(entry, static_cast<std::uint32_t>(bytes.size()));
        directory += entry;
        data += bytes;
    }
    std::string pack = "PACK";
    PutLe32(pack, static_cast<std::uint32_t>(12 + data.size()));
    PutLe32(pack, static_cast<std::uint32_t>(directory.size()));
    return pack + data + directory;
}

struct WadLump {
    std::string name;
    std::string bytes;
    char type = 'D'; ///< 'D' a raw picture (the console font), 'B' a picture with its size
};

/// A picture archive: "WAD2", the lump count and the table's offset, then 32-byte entries
/// (offset, stored size, size, type, compression, two pad bytes, a 16-byte name).
inline std::string MakeWad(const std::vector<WadLump>& lumps) {
    using HomebrewDetail::PutLe32;
    std::string data;
    std::string table;
    for (const WadLump& lump : lumps) {
        PutLe32(table, static_cast<std::uint32_t>(12 + data.size()));
        PutLe32(table, static_cast<std::uint32_t>(lump.bytes.size()));
        PutLe32(table, static_cast<std::uint32_t>(lump.bytes.size()));
        table += std::string{lump.type, '\0', '\0', '\0'};
        std::string padded = lump.name;
        padded.resize(16, '\0');
        table += padded;
        data += lump.bytes;
    }
    std::string wad = "WAD2";
    PutLe32(wad, static_cast<std::uint32_t>(lumps.size()));
    PutLe32(wad, static_cast<std::uint32_t>(12 + data.size()));
    return wad + data + table;
}

/// A copy of the shared homebrew with its serial replaced by a supported one. The copy's files
/// and folders can be written by their owner (the fixture's cannot), so that it can be changed
/// and removed.
inline void CopyHomebrewAsSupportedTitle(const std::filesystem::path& from,
                                         const std::filesystem::path& game) {
    namespace fs = std::filesystem;
    fs::copy(from, game, fs::copy_options::recursive);
    fs::permissions(game, fs::perms::owner_write, fs::perm_options::add);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator{game}) {
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    }
    const fs::path sfo = game / "sce_sys" / "param.sfo";
    std::string bytes = HomebrewDetail::ReadFile(sfo);
    for (auto at = bytes.find("BREW01996"); at != std::string::npos;
         at = bytes.find("BREW01996", at)) {
        bytes.replace(at, 9, "CUSA51807");
    }
    fs::remove(sfo);
    std::ofstream{sfo, std::ios::binary} << bytes;
}

/// The file offset of the branch in the homebrew's executable that makes it a dedicated server
/// when no "-dedicated" is given: a jne, which MakeDrawingHomebrew turns into a jmp.
constexpr std::size_t HomebrewServerBranch = 0x58e1e;

/// The data the homebrew's engine loads before it draws its console: a grey palette, a colormap
/// of identity rows, a picture archive with the console font and the status bar's small
/// pictures, the table of its registered-version check (taken from `eboot`, where the engine
/// keeps the same table), its start-up scripts, the console background and the menus'
/// pictures, all in one pack file. Empty, with `error` set, when `eboot` holds no such table.
inline std::string MakeHomebrewPack(std::string_view eboot, std::string* error) {
    using HomebrewDetail::Picture;
    // The table the engine compares gfx/pop.lmp with: 128 16-bit values, stored little-endian
    // in the executable and big-endian in the lump. It is found by its start: ten zero values,
    // 0x6600, three zero values, 0x6600.
    std::string mark(20, '\0');
    mark += std::string{'\0', '\x66'} + std::string(6, '\0') + std::string{'\0', '\x66'};
    const size_t table = eboot.find(mark);
    constexpr size_t TableSize = 256;
    if (table == std::string_view::npos || eboot.size() - table < TableSize) {
        *error = "the executable holds no registered-version table";
        return {};
    }
    std::string pop{eboot.substr(table, TableSize)};
    for (size_t i = 0; i < TableSize; i += 2) {
        std::swap(pop[i], pop[i + 1]);
    }

    std::vector<std::string> names{
        "disc",       "backtile",    "ram",       "net",       "turtle",    "num_minus",
        "anum_minus", "num_colon",   "num_slash", "sbar",      "ibar",      "scorebar",
        "face_invis", "face_invuln", "face_inv2", "face_quad", "sb_shells", "sb_nails",
        "sb_rocket",  "sb_cells",    "sb_key1",   "sb_key2",   "sb_invis",  "sb_invuln",
        "sb_suit",    "sb_quad",     "pause",     "complete",  "inter",     "loading"};
    for (int n = 0; n < 10; ++n) {
        names.push_back("num_" + std::to_string(n));
        names.push_back("anum_" + std::to_string(n));
    }
    const std::array<const char*, 7> weapons{"shotgun", "sshotgun", "nailgun", "snailgun",
                                             "rlaunch", "srlaunch", "lightng"};
    for (const char* weapon : weapons) {
        names.push_back(std::string{"inv_"} + weapon);
    }
    for (const char* weapon : weapons) {
        names.push_back(std::string{"inv2_"} + weapon);
    }
    for (int k = 1; k <= 5; ++k) {
        for (const char* weapon : weapons) {
            names.push_back("inva" + std::to_string(k) + "_" + weapon);
        }
    }
    for (int k = 1; k <= 3; ++k) {
        names.push_back("sb_armor" + std::to_string(k));
    }
    for (int k = 1; k <= 4; ++k) {
        names.push_back("sb_sigil" + std::to_string(k));
    }
    for (int k = 1; k <= 5; ++k) {
        names.push_back("face" + std::to_string(k));
    }
    for (int k = 1; k <= 5; ++k) {
        names.push_back("face_p" + std::to_string(k));
    }
    names.push_back("face_invul2");
    std::vector<WadLump> lumps{{"conchars", std::string(128 * 128, '\0'), 'D'}};
    for (const std::string& name : names) {
        lumps.push_back({name, Picture(8, 8, 15), 'B'});
    }

    std::string palette;
    for (int k = 0; k < 256; ++k) {
        palette.append(3, static_cast<char>(k));
    }
    std::string colormap;
    for (int row = 0; row < 64; ++row) {
        for (int k = 0; k < 256; ++k) {
            colormap += static_cast<char>(k);
        }
    }
    colormap += '\0';
    std::vector<std::pair<std::string, std::string>> files{
        {"gfx/palette.lmp", palette},
        {"gfx/colormap.lmp", colormap},
        {"gfx.wad", MakeWad(lumps)},
        {"gfx/pop.lmp", pop},
        {"quake.rc", "echo made data\n"},
        {"default.cfg", "\n"},
        {"gfx/conback.lmp", Picture(320, 200, 40)}};
    for (const char* name :
         {"qplaque",  "ttl_main", "mainmenu", "menudot1", "menudot2", "menudot3", "menudot4",
          "menudot5", "menudot6", "pause",    "loading",  "menuplyr", "bigbox",   "p_option",
          "ttl_sgl",  "sp_menu",  "p_load",   "p_save",   "p_multi",  "mp_menu",  "box_tl",
          "box_ml",   "box_bl",   "box_tm",   "box_mm",   "box_mm2",  "box_bm",   "box_tr",
          "box_mr",   "box_br",   "ttl_cstm", "help0",    "vidmodes", "finale",   "ranking",
          "complete", "inter"}) {
        files.emplace_back(std::string{"gfx/"} + name + ".lmp", Picture(8, 8, 15));
    }
    return MakePack(files);
}

/// The shared homebrew at `from` made into a game at `game` that draws: a copy under a
/// supported serial, its executable's server branch made a jmp, and id1/PAK0.PAK of made data.
/// Returns what went wrong, or an empty string.
inline std::string MakeDrawingHomebrew(const std::filesystem::path& from,
                                       const std::filesystem::path& game) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_regular_file(from / "eboot.bin", ec)) {
        return "the homebrew is not at " + from.string();
    }
    CopyHomebrewAsSupportedTitle(from, game);
    const fs::path eboot_path = game / "eboot.bin";
    std::string eboot = HomebrewDetail::ReadFile(eboot_path);
    if (eboot.size() <= HomebrewServerBranch ||
        static_cast<unsigned char>(eboot[HomebrewServerBranch]) != 0x75) {
        return "the homebrew's executable has no jne at the server branch (another build?)";
    }
    eboot[HomebrewServerBranch] = static_cast<char>(0xEB);
    std::string error;
    const std::string pack = MakeHomebrewPack(eboot, &error);
    if (pack.empty()) {
        return error;
    }
    std::ofstream{eboot_path, std::ios::binary | std::ios::trunc} << eboot;
    fs::create_directories(game / "id1");
    std::ofstream pack_file{game / "id1" / "PAK0.PAK", std::ios::binary};
    pack_file << pack;
    if (!pack_file.flush()) {
        return "the pack file could not be written in " + game.string();
    }
    return {};
}

} // namespace Test
