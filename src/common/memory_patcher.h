#pragma once

#include "common/types.h"
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The memory patcher: writes into the game's code after it is loaded. It applies patch files
// (XML, chosen through the patch index or given on the command line) and hosts the built-in,
// game-specific patches that later parts of the program install and tune while the game runs.
namespace MemoryPatcher {

/// Load address of the game's executable, 0 until it is loaded. Exported from the program so
/// that outside tools can find the game's image.
[[gnu::visibility("default")]] extern u64 g_eboot_address;
/// Size in bytes of the executable's image at g_eboot_address, 0 until it is loaded.
extern u64 g_eboot_size;
/// The "--patch" file: when not empty it is applied instead of the patch folder's files.
extern std::string g_patch_file;
/// The game's serial; patches are chosen by it.
extern std::string g_game_serial;

/// Results of the search for the game's render-size and level-of-detail code (the PC settings'
/// render-size search, run before the game's first frame); nothing is written while false.
extern std::atomic<bool> g_render_size_sites_found;
extern std::atomic<u64> g_game_data_address;
extern std::atomic<bool> g_lod_site_verified;
/// Whether the code of the render size and of the level of detail is known for any build of
/// the game: while it is not, the search finds nothing, and what is shown before the game runs
/// (the launcher, the start's quality line) offers neither.
inline constexpr bool RenderSizeCodeKnown = false;
/// Why the rows of the render resolution and the level of detail cannot be changed while their
/// code is not found.
inline constexpr const char* RenderSizeNotFoundReason = "Not found in this game build";
/// The particle count guard's counter of dropped updates; null until the guard is installed.
extern std::atomic<const u32*> g_particle_guard_counter;

/// Writes into code pages of the game: makes them writable, copies, restores the protection
/// and flushes the instruction cache. Logs and returns false when the pages cannot be written.
bool WriteCode(u64 address, const void* src, u64 size);

/// One write of a patch, at an offset from the executable's load address.
struct PatchWrite {
    u64 offset = 0;
    std::vector<u8> bytes;
    std::vector<u8> expected; ///< when not empty, the bytes that must be there before the write
};

struct Patch {
    std::string name;
    std::vector<std::string> serials; ///< empty: any game
    bool enabled = true;
    std::vector<PatchWrite> writes;
};

/// Limits on untrusted patch files.
inline constexpr u64 MaxPatchFileSize = 4_MB;
inline constexpr u64 MaxWriteSize = 64_KB;
/// Files taken from the patch folder at most; the rest are named in one line and left out.
inline constexpr std::size_t MaxPatchFiles = 256;

/// Parses a patch XML document:
///   <Patches Serial="CUSA51807 CUSA51826">
///     <Patch Name="Faster menus" Enabled="true" Serial="...">
///       <Write Offset="0x5810B8" Type="f32" Value="1.5" Expect="00 00 80 3F"/>
///       <Write Offset="0x1000" Value="90 90"/>          (Type defaults to "bytes")
///     </Patch>
///   </Patches>
/// Types: bytes (hexadecimal pairs, blanks allowed), u8, u16, u32, u64, f32, f64 (little
/// endian). A Patch without Serial takes the root's. Nothing on a malformed document; the
/// reason goes to error.
std::optional<std::vector<Patch>> ParsePatchXml(std::string_view text, std::string& error);

/// Reads and parses one patch file; logs and gives nothing when it is missing or malformed.
std::optional<std::vector<Patch>> LoadPatchFile(const std::filesystem::path& path);

/// One row of the patch index ("patches.json" in the patch folder):
///   {"files": [{"file": "fixes.xml", "enabled": true, "disabled_patches": ["Name"]}]}
struct IndexEntry {
    std::string file; ///< a file name inside the patch folder
    bool enabled = true;
    std::vector<std::string> disabled_patches;
};
inline constexpr std::string_view PatchIndexName = "patches.json";

/// Parses the patch index. Entries whose file name would leave the folder are dropped with an
/// error. Nothing on a malformed document.
std::optional<std::vector<IndexEntry>> ParsePatchIndex(std::string_view text, std::string& error);

/// Applies the enabled patches meant for the serial to the image at [base, base + size).
/// A patch is written whole or not at all: every write is bounds-checked and compared with its
/// expected bytes first. Returns the number of patches applied.
u32 ApplyPatches(const std::vector<Patch>& patches, std::string_view serial, u64 base, u64 size);

/// Called when the game's executable is in memory: records its address and size, then applies
/// g_patch_file when set (a path, or one relative to the patch folder), else, when
/// scan_patch_folder is on, the files the folder's index lists (all its .xml files, in name
/// order, when it has no index). Returns the number of patches applied.
u32 OnGameLoaded(u64 base, u64 size, const std::filesystem::path& patch_folder,
                 bool scan_patch_folder);
/// The same with the user's patch folder (Common::FS::PathType::PatchesDir); scan_patch_folder
/// is the auto_patches_enabled setting.
u32 OnGameLoaded(u64 base, u64 size, bool scan_patch_folder);

/// The game-specific render-size code comes with the PC settings (imgui/pc_settings/
/// render_size.h), whose search the presenter's making runs: it finds the sites, sets
/// g_render_size_sites_found and installs these functions.
struct RenderSizeHooks {
    bool (*write_render_size)(float scale, bool remember) = nullptr;
    bool (*set_dlss_mode)(std::string_view mode) = nullptr;
    void (*refit)(u32 output_width) = nullptr;
};
void SetRenderSizeHooks(const RenderSizeHooks& hooks);

/// Writes the render size for a render scale (0: the game's own 1920x1080 and 3840x2160) into
/// the game's code. Does nothing and returns false while the render-size sites are not found.
bool WriteDlssRenderSize(float scale, bool remember);
/// Writes the render size of a DLSS mode ("dlaa", "quality", "balanced", "performance",
/// "ultra_performance", "false", ...); false, with nothing done, while the sites are not found.
bool SetDlssModeLive(std::string_view mode);
/// Fits the render size to a new output width; nothing for width 0, for the width it fitted
/// last, or while the sites are not found.
void RefitDlssRenderSize(u32 output_width);

} // namespace MemoryPatcher
