#pragma once

// Texture packs and texture dumping. A texture is known by its texture key, the XXH3-64 of the
// bytes the game placed in guest memory for it. A pack is a set of .dds pictures (DX10 header)
// named by key; a picture of the texture's own size replaces it in place at upload, a picture
// of another size goes into a scaled backing once its file has been read on the reader
// thread. Dumps write a texture's levels as .dds and its level 0 as .png for pack makers.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include "common/types.h"

namespace Render {

class Image;

namespace Vk {
class Instance;
class Scheduler;
class Runtime;
} // namespace Vk

/// The DXGI number of a Vulkan format for the formats packs and dumps use; 0 for the rest.
u32 ToDxgiFormat(u32 vk_format);
/// Bytes of mip level `level` of a width x height image of the format, by its texel block
/// size and extent; 0 for a format without a block size.
u64 MipLevelSize(u32 vk_format, u32 width, u32 height, u32 level);
/// The format's enumerator name ("Bc7UnormBlock"), "invalid ( 0x.. )" for a number without one.
std::string FormatName(u32 vk_format);
/// Whether a same-layout upload may take a picture of DXGI format `picture` for a texture of
/// DXGI format `texture`: equal numbers, or pairs of one layout that differ in bit 0 only
/// (UNORM and SRGB of BC2 and BC7 and of RGBA8, typeless forms of R8, BC3 and BC1 and so on).
bool SameLayoutDxgi(u32 texture, u32 picture);
/// The size signature of a texture or picture: width, height and the format with bit 0 set.
constexpr u64 SizeSignature(u32 width, u32 height, u32 dxgi) {
    return (u64{width & 0xFFFFFF} << 40) | (u64{height & 0xFFFFFF} << 16) | (dxgi | 1u);
}
/// The texture key a file name begins with: its first 16 characters read as a hexadecimal
/// number (leading blanks and "0x" skipped; reading stops at the first other character).
u64 KeyOfFileName(const std::string& name);

/// Copies guest bytes; pages without backing read as zeros.
using GuestReader = std::function<void(u64 address, u8* dst, u64 size)>;
/// XXH3-64 of guest bytes read through the reader (zeros without one), the texture key.
u64 HashGuestBytes(const GuestReader& read_guest, u64 address, u64 size);
/// Takes one piece of guest memory in place: its bytes, or null for a piece that is not
/// backed (zeros).
using GuestPiece = void (*)(void* context, const u8* bytes, u64 size);
/// Hands guest bytes to the piece function in place, in address order; false, visiting
/// nothing, for a range it cannot read.
using GuestVisitor =
    std::function<bool(u64 address, u64 size, GuestPiece piece, void* context)>;

/// What the replacer is made with besides the device. Empty paths and unset sizes take the
/// program's own: the program's folder, the user folder "Engine", the device's memory.
struct TextureReplacerOptions {
    GuestReader read_guest;
    /// Guest bytes read in place for the texture key (the memory manager's backing, which
    /// stays mapped); without it, or when it refuses a range, they are copied through
    /// read_guest.
    GuestVisitor visit_guest;
    std::filesystem::path program_dir;
    std::filesystem::path engine_dir;
    std::optional<u64> device_local_bytes;
    /// The device-local bytes in use now (none: the budget query, else the allocator's).
    std::function<u64()> device_local_usage;
    /// The texture quality in force (none: the process's).
    std::function<u8()> texture_quality;
};

class TextureReplacer {
public:
    struct PackEntry {
        std::filesystem::path path;
        u32 picture_width = 0;
        u32 picture_height = 0;
        u32 texture_width = 0;
        u32 texture_height = 0;
        u32 scan_format = 0;
        std::shared_ptr<std::vector<u8>> data;
        u32 data_offset = 0;
        u32 mip_levels = 0;
        u32 format = 0;
        bool failed = false;
        bool logged = false;
        bool device_specific = false;

        /// Makes `data` available (the file read once a run); true when the entry is usable.
        bool Load();
        /// Takes the format and mip count of a DX10 header and keeps the bytes.
        bool Parse(std::shared_ptr<std::vector<u8>> bytes);
    };

    struct LoadRequest {
        u32 image_id = 0;
        u64 image_serial = 0;
        u64 key = 0;
        std::filesystem::path path;
    };
    struct LoadedPicture {
        u32 image_id = 0;
        u64 image_serial = 0;
        u64 key = 0;
        u64 size = 0;
        std::shared_ptr<std::vector<u8>> bytes;
    };

    static constexpr u64 ReadAheadBytes = 256ull << 20;
    static constexpr u64 FrameBytes = 8ull << 20;
    static constexpr u32 MaxDumps = 50000;
    static constexpr u64 DumpLimit = 256ull << 20;
    static constexpr u64 TraceDumpLimit = 1ull << 30;

    TextureReplacer(const Vk::Instance& instance, Vk::Scheduler& scheduler, Vk::Runtime& runtime,
                    TextureReplacerOptions options = {});
    ~TextureReplacer();
    TextureReplacer(const TextureReplacer&) = delete;
    TextureReplacer& operator=(const TextureReplacer&) = delete;

    // Keys and candidates.
    /// Whether the cache is to compute the image's key and ask for a replacement.
    bool IsCandidate(const Image& image) const;
    /// The texture key: XXH3-64 of the image's guest bytes, read through the guest reader
    /// into a scratch buffer of the calling thread's.
    u64 ContentHash(const Image& image) const;
    /// Whether the image can be dumped at all, with sides up to max_side.
    static bool IsDumpable(const Image& image, u32 max_side);

    // Loading and application (the texture cache's calls, one at a time).
    const PackEntry* Find(u64 key) const;
    bool HasReplacement(const Image& image, u64 key);
    bool TryReplace(Image& image, u64 key);
    bool ApplyLoaded(Image& image, u32 image_id, u64 key);
    std::vector<LoadedPicture> CollectReady();
    bool ApplyReady(Image& image, const LoadedPicture& picture);
    bool TryReplaceScaled(Image& image, u64 key);

    // Dumping (the texture cache's and the rasterizer's calls, one at a time).
    void NoteForDump(Image& image, u64 key);
    void DumpImage(Image& image, u64 number, const std::filesystem::path& folder);
    bool DumpImageLayers(Image& image, u64 number, const std::filesystem::path& folder);

    // Facts, for reports and tests.
    bool DumpEnabled() const { return dump_enabled; }
    const std::filesystem::path& DumpDir() const { return dump_dir; }
    std::size_t DumpedKeys() const { return dumped_keys.size(); }
    u32 DumpCount() const { return dump_count; }
    u64 DumpBytesInFlight() const { return dump_bytes_in_flight->load(); }
    std::size_t Entries() const { return entries.size(); }
    std::size_t XboxEntries() const { return xbox_entries.size(); }
    u32 PicturesLoaded() const { return pictures_loaded; }
    bool PackForced() const { return pack_forced; }
    const std::filesystem::path& PromptsDir() const { return prompts_dir; }
    std::size_t PromptKeys() const { return prompt_keys.size(); }
    /// Tests: starts counts where a long run would be.
    void SetDumpCountForTest(u32 count) { dump_count = count; }
    void AddDumpBytesInFlightForTest(s64 bytes) { dump_bytes_in_flight->fetch_add(bytes); }
    void AddPromptKeysForTest(u32 count);
    /// Waits until every dump recorded so far has its files written (submits and waits for
    /// the GPU first).
    void WaitForDumps();

private:
    struct ScanRecord {
        u32 folder = 0;
        std::filesystem::path path;
        std::array<u8, 148> header{};
        bool valid = false;
    };
    struct DumpJob;
    struct DumpWriter;

    void Scan(u64 device_local_bytes);
    void ReaderThread(std::stop_token stop);
    bool UploadLevels(Image& image, PackEntry& entry, u32 width, u32 height, u32 levels,
                      bool scaled);
    void RejectScaled(PackEntry& entry, const Image& image, std::string_view reason);
    u64 DeviceLocalUsage() const;
    u8 TextureQuality() const;
    bool WriteDump(Image& image, u64 number, const std::filesystem::path& folder, u64 limit,
                   u32 layer);
    void EnsurePromptKeys();
    /// Writes what the dump writer holds, then joins it; later dumps are released unwritten.
    void CloseDumpWriter();

    const Vk::Instance& instance;
    Vk::Scheduler& scheduler;
    Vk::Runtime& runtime;
    TextureReplacerOptions options;
    u64 device_local_bytes = 0;
    bool dump_enabled = false;
    std::filesystem::path dump_dir;
    std::unordered_set<u64> dumped_keys;
    u32 dump_count = 0;
    std::mutex queue_mutex;
    std::condition_variable_any queue_cv;
    std::deque<LoadRequest> requests;
    std::deque<LoadedPicture> ready;
    u64 ready_bytes = 0;
    std::unordered_map<u64, u32> dump_note_counts;
    std::shared_ptr<std::atomic<u64>> dump_bytes_in_flight;
    std::unordered_map<u64, PackEntry> entries;
    std::unordered_map<u64, PackEntry> xbox_entries;
    std::unordered_set<u64> size_signatures;
    u32 pictures_loaded = 0;
    bool vram_full_logged = false;
    bool pack_forced = false;
    bool prompts_made = false;
    std::filesystem::path prompts_dir;
    std::unordered_set<u64> prompt_keys;
    // The dump writer goes before the reader: jobs the GPU finishes after it are released.
    std::shared_ptr<DumpWriter> writer;
    std::jthread reader;
};

} // namespace Render
