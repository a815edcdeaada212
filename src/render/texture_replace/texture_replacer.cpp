// The texture pack: the scan of its folders, the keys and the candidates, and the replacement
// of textures in place or through scaled backings.

#include "render/texture_replace/texture_replacer.h"

#include <unistd.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <fmt/format.h>
#include <vulkan/vulkan_format_traits.hpp>
#include <xxhash.h>
#include "common/env_switch.h"
#include "common/hash.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/image.h"
#include "render/texture_cache/texture_quality.h"
#include "render/texture_replace/tex_replace.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_staging_buffer_pool.h"

namespace Render {

namespace {

// The bytes before the texel data: 4 of magic, 124 of the DDS header and 20 of the DX10 extension.
// The header reads below use fixed offsets into it: height at 12, width at 16, mip count at 28,
// the format code at 84 and the DXGI format at 128.
constexpr u32 HeaderSize = 148;
constexpr u32 DdsMagic = 0x20534444; // "DDS "
constexpr u32 Dx10Code = 0x30315844; // "DX10"
constexpr u64 GraffitiKey = 0x54ef48c24738b708ull;
constexpr u64 GraffitiPicture = 0xcc2070fa955f1b8eull;
// Shared by PackFileBound, which reads nothing but the header of a larger picture, and by
// TryReplaceScaled, which rejects one. Raising the limit in one place only would leave a picture
// accepted without its texels, or read for nothing.
constexpr u32 MaxPictureSide = 16384;

// Reads past the end give 0 instead of failing, so callers treat 0 as absent: a zero DXGI format
// matches no layout and a zero mip count becomes one level. The bytes are taken in host order,
// which fits the little-endian file only on a little-endian host.
u32 ReadU32(std::span<const u8> bytes, std::size_t offset) {
    u32 v = 0;
    if (offset + 4 <= bytes.size()) {
        std::memcpy(&v, bytes.data() + offset, 4);
    }
    return v;
}

struct DxgiPair {
    u32 vk;
    u32 dxgi;
};
// Vulkan format numbers beside their DXGI numbers. The mapping is not one to one: Vulkan 131 and
// 133, BC1 without and with alpha, both map to DXGI 71, so the way back from DXGI picks the first
// row that fits.
constexpr std::array<DxgiPair, 25> DxgiTable{{
    {9, 61},    {16, 49},   {37, 28},   {43, 29},   {44, 87},   {50, 91},   {64, 24},
    {97, 10},   {100, 41},  {131, 71},  {133, 71},  {132, 72},  {134, 72},  {135, 74},
    {136, 75},  {137, 77},  {138, 78},  {139, 80},  {140, 81},  {141, 83},  {142, 84},
    {143, 95},  {144, 96},  {145, 98},  {146, 99},
}};

/// A Vulkan format whose texels are laid out like the DXGI format's (the first of the table).
u32 VkFormatOfDxgi(u32 dxgi) {
    for (const auto& p : DxgiTable) {
        if (p.dxgi == dxgi || p.dxgi == (dxgi ^ 1u)) {
            return SameLayoutDxgi(p.dxgi, dxgi) ? p.vk : 0;
        }
    }
    return 0;
}

/// The program's own folder, from the link to its file.
std::filesystem::path ProgramFolder() {
    // readlink writes no terminator, so the path is built from the returned length. Where the link
    // cannot be read, the working directory stands in.
    std::array<char, 4096> buffer{};
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) {
        return std::filesystem::current_path();
    }
    return std::filesystem::path{std::string{buffer.data(), static_cast<std::size_t>(n)}}
        .parent_path();
}

/// The bytes a pack file can need: its header and the levels the header names. Pictures
/// over the largest side any rule accepts need nothing past the header.
u64 PackFileBound(std::span<const u8> header) {
    const u32 height = ReadU32(header, 12);
    const u32 width = ReadU32(header, 16);
    // A mip count of 0 means one level. The upper clamp keeps a damaged header from driving the
    // loop below through billions of levels.
    const u32 mips = std::clamp<u32>(ReadU32(header, 28), 1, 32);
    const u32 vk = VkFormatOfDxgi(ReadU32(header, 128));
    u64 bound = HeaderSize;
    if (vk == 0 || width == 0 || height == 0 || width > MaxPictureSide ||
        height > MaxPictureSide) {
        return bound;
    }
    // For a 256x256 BC3 picture with one level this adds 64 x 64 blocks of 16 bytes, 65536, to the
    // 148 of the header, so at most 65684 bytes are read however long the file is.
    for (u32 i = 0; i < mips; ++i) {
        bound += MipLevelSize(vk, width, height, i);
    }
    return bound;
}

/// Reads a pack file: its header and at most the levels the header names. Null when the
/// file is shorter than a header, cannot be read, or its bytes cannot be allocated.
std::shared_ptr<std::vector<u8>> ReadPackFile(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary | std::ios::ate};
    if (!file) {
        return nullptr;
    }
    // The stream was opened at its end, so the position is the file's length; the seek to 0 must
    // come before the header read.
    const std::streamoff end = file.tellg();
    if (end < static_cast<std::streamoff>(HeaderSize)) {
        return nullptr;
    }
    std::array<u8, HeaderSize> header{};
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(header.data()), HeaderSize)) {
        return nullptr;
    }
    // Both operands are at least HeaderSize, so the header always fits the vector. A file shorter
    // than its levels is still returned, cut at its own length; the size checks in TryReplace,
    // TryReplaceScaled and UploadLevels catch it later.
    const u64 size = std::min<u64>(static_cast<u64>(end), PackFileBound(header));
    try {
        auto bytes = std::make_shared<std::vector<u8>>(size);
        std::memcpy(bytes->data(), header.data(), HeaderSize);
        // The stream already stands right after the header, so this read continues there and the
        // header is not read twice.
        if (size > HeaderSize &&
            !file.read(reinterpret_cast<char*>(bytes->data() + HeaderSize),
                       static_cast<std::streamsize>(size - HeaderSize))) {
            return nullptr;
        }
        return bytes;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

/// "%ux%u" with both numbers non-zero and within 32 bits.
bool ParseTextureSize(std::string_view text, u32& width, u32& height) {
    // Takes the leading digits off text and leaves the rest for the next step. With "512x256.dds"
    // the first call yields 512, the 'x' is dropped, the second yields 256, and ".dds" is left
    // over and ignored.
    const auto number = [&text](u32& out) {
        u64 v = 0;
        std::size_t i = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + static_cast<u32>(text[i] - '0');
            // Tested after each digit, so v is below 2^32 before the next multiplication by ten
            // and the 64-bit sum cannot wrap.
            if (v > 0xFFFFFFFFull) {
                return false;
            }
            ++i;
        }
        if (i == 0) {
            return false;
        }
        out = static_cast<u32>(v);
        text.remove_prefix(i);
        return true;
    };
    if (!number(width) || text.empty() || text.front() != 'x') {
        return false;
    }
    text.remove_prefix(1);
    return number(height) && width != 0 && height != 0;
}

bool IsNamedVkFormat(u32 f) {
    const auto in = [f](u32 a, u32 b) { return f >= a && f <= b; };
    return in(1, 184) || in(1000054000, 1000054007) || in(1000066000, 1000066013) ||
           in(1000156000, 1000156033) || in(1000288000, 1000288029) ||
           in(1000330000, 1000330003) || in(1000340000, 1000340001) ||
           in(1000460000, 1000460003) || f == 1000464000 || in(1000470000, 1000470001) ||
           in(1000609000, 1000609013);
}

/// Whether the image shows its scaled backing.
bool ShowsScaled(const Image& image) {
    return image.scaled_backing && image.backing == image.scaled_backing.get();
}

void NoteChanged(const Image& image) {
    // The hook is optional. It is told whenever an image is switched to its scaled backing, be it
    // a new one or one kept from before.
    if (g_image_changed_hook) {
        g_image_changed_hook(image);
    }
}

} // namespace

// Returns 0 for a format without a row, and SameLayoutDxgi accepts 0 for neither side, so such
// textures never match a picture.
u32 ToDxgiFormat(u32 vk_format) {
    for (const auto& p : DxgiTable) {
        if (p.vk == vk_format) {
            return p.dxgi;
        }
    }
    return 0;
}

// Equal formats match unless both are 0, the mark for unknown. Otherwise the two must differ in
// the lowest bit alone and their even member must be listed: 28 and 29 match, while 24 and 25 are
// one bit apart but hold different layouts.
bool SameLayoutDxgi(u32 texture, u32 picture) {
    if (texture == picture) {
        return texture != 0;
    }
    if ((texture ^ picture) != 1 || texture == 0) {
        return false;
    }
    // Pairs one bit apart that hold the same bytes: UNORM and SRGB, typeless and typed.
    constexpr std::array<u32, 10> Pairs{28, 74, 98, 60, 70, 76, 48, 82, 94, 90};
    const u32 low = std::min(texture, picture);
    return std::find(Pairs.begin(), Pairs.end(), low) != Pairs.end();
}

// Sizes are counted in whole blocks, rounded up: a 10x10 BC3 level takes 3x3 blocks of 16 bytes,
// 144 bytes. Formats without a known block size give 0, which UploadLevels turns into a refusal.
// The block counts are 64-bit so that the product cannot overflow for large sides.
u64 MipLevelSize(u32 vk_format, u32 width, u32 height, u32 level) {
    const auto format = static_cast<vk::Format>(vk_format);
    const u32 block = vk::blockSize(format);
    if (block == 0) {
        return 0;
    }
    const auto extent = vk::blockExtent(format);
    const u64 bw = std::max<u32>(extent[0], 1);
    const u64 bh = std::max<u32>(extent[1], 1);
    const u64 w = LevelExtent(width, level);
    const u64 h = LevelExtent(height, level);
    return block * ((w + bw - 1) / bw) * ((h + bh - 1) / bh);
}

std::string FormatName(u32 vk_format) {
    return vk::to_string(static_cast<vk::Format>(vk_format));
}

// Parses hexadecimal from the first 16 characters only, skipping leading white space and a "0x",
// and stops at the first other character. "00000000000000ff_64x64.dds" gives 0xff. A "0x" uses up
// two of the 16 characters, and a name with no hex digits gives key 0.
u64 KeyOfFileName(const std::string& name) {
    std::string_view text{name.data(), std::min<std::size_t>(name.size(), 16)};
    while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) {
        text.remove_prefix(1);
    }
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    u64 key = 0;
    for (const char c : text) {
        u32 digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<u32>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<u32>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<u32>(c - 'A' + 10);
        } else {
            break;
        }
        // At most 16 digits of four bits reach this shift, so the key fills 64 bits without losing
        // any.
        key = key << 4 | digit;
    }
    return key;
}

// ---- Pack entries ----

bool TextureReplacer::PackEntry::Load() {
    if (data) {
        return !failed;
    }
    if (failed) {
        return false;
    }
    // Set before the read so that an early return leaves the entry marked; Parse clears it on
    // success.
    failed = true;
    auto bytes = ReadPackFile(path);
    if (!bytes) {
        LOG_ERROR(Render_Vulkan, "Couldn't read texture replacement {}", path.string());
        return false;
    }
    return Parse(std::move(bytes));
}

// Takes over the bytes and fills in what the later size checks use. ApplyReady calls it with bytes
// from the reader thread and Load with bytes it read itself. Success also clears an earlier
// failure.
bool TextureReplacer::PackEntry::Parse(std::shared_ptr<std::vector<u8>> bytes) {
    if (bytes && ReadU32(*bytes, 84) == Dx10Code) {
        mip_levels = std::max<u32>(ReadU32(*bytes, 28), 1);
        format = ReadU32(*bytes, 128);
        data_offset = HeaderSize;
        data = std::move(bytes);
        failed = false;
        return true;
    }
    LOG_ERROR(Render_Vulkan, "Texture replacement {} needs a DX10 .dds header", path.string());
    failed = true;
    return false;
}

// ---- Construction and the scan ----

TextureReplacer::TextureReplacer(const Vk::Instance& instance_, Vk::Scheduler& scheduler_,
                                 Vk::Runtime& runtime_, TextureReplacerOptions options_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      options{std::move(options_)},
      dump_bytes_in_flight{std::make_shared<std::atomic<u64>>(0)} {
    if (options.device_local_bytes) {
        device_local_bytes = *options.device_local_bytes;
    } else {
        const auto& memory = instance.GetMemoryProperties();
        for (const u32 heap : instance.GetDeviceLocalHeaps()) {
            device_local_bytes += memory.memoryHeaps[heap].size;
        }
    }
    if (options.engine_dir.empty()) {
        options.engine_dir = Common::FS::GetUserPath(Common::FS::PathType::EngineDir);
    }
    if (options.program_dir.empty()) {
        options.program_dir = ProgramFolder();
    }
    const char* dump = Common::GetEnvSwitchText("VANTOR_DUMP_TEXTURES");
    // Only a value that starts with '1' turns dumping on; an unset variable or other text leaves
    // it off.
    dump_enabled = dump != nullptr && dump[0] == '1';
    const std::filesystem::path textures = options.engine_dir / "textures";
    std::error_code ec;
    if (dump_enabled) {
        dump_dir = textures / "dump";
        std::filesystem::create_directories(dump_dir, ec);
        std::error_code list_error;
        // The error_code forms of the constructor and of increment are used so that an unreadable
        // folder ends the loop instead of throwing. Keys found here count as dumped already.
        for (std::filesystem::directory_iterator it{dump_dir, list_error}, end;
             !list_error && it != end; it.increment(list_error)) {
            const std::string name = it->path().filename().string();
            if (name.size() >= 16) {
                dumped_keys.insert(KeyOfFileName(name));
            }
        }
        if (ec || list_error) {
            // A folder that cannot be made or listed: no dumps, not the end of the cache.
            LOG_WARNING(Render_Vulkan, "Texture dumping: cannot use {} ({}) - dumping off",
                        dump_dir.string(), (ec ? ec : list_error).message());
            dump_enabled = false;
            dump_dir.clear();
            dumped_keys.clear();
        } else {
            LOG_INFO(Render_Vulkan, "Dumping textures to {} ({} dumped before)",
                     dump_dir.string(), dumped_keys.size());
        }
    }
    std::filesystem::create_directories(textures / "replace", ec);
    Scan(device_local_bytes);
    // Started last, once the tables and the other members are set up. The thread itself works on
    // the queues and on paths copied into the requests, never on the entry tables.
    reader = std::jthread{[this](std::stop_token stop) { ReaderThread(stop); }};
}

void TextureReplacer::Scan(u64 local_bytes) {
    const char* pack = Common::GetEnvSwitchText("VANTOR_TEXTURE_PACK");
    // Pictures wider than their texture need 5 GiB of device-local memory by default. A non-empty
    // VANTOR_TEXTURE_PACK overrides this: a value starting with '0' leaves them out at any size,
    // any other value admits them and sets pack_forced, which also bypasses the quality setting
    // later.
    bool larger_allowed = (local_bytes >> 30) >= 5;
    if (pack != nullptr && pack[0] != '\0') {
        pack_forced = pack[0] != '0';
        larger_allowed = pack_forced;
    }
    const std::filesystem::path own = options.program_dir / "tex_replace" / "dds";
    // The order matters. Records are appended folder by folder and a later one replaces an earlier
    // one with the same key, so the engine's replace folder wins over the program's own pictures.
    // Index 1 goes to a table of its own, and index 0 marks its entries as device specific.
    const std::array<std::filesystem::path, 3> folders{
        own, own / "xbox", options.engine_dir / "textures" / "replace"};
    std::vector<ScanRecord> records;
    for (u32 folder = 0; folder < folders.size(); ++folder) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it{folders[folder], ec}, end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() >= 16 && name.ends_with(".dds")) {
                records.push_back({folder, it->path()});
            }
        }
    }
    // The headers, on one worker more for every 64 pictures, at most eight.
    const std::size_t workers = std::min<std::size_t>(records.size() / 64, 7) + 1;
    // Workers draw record indices from this counter, so each record is written by one thread only
    // and needs no lock. The vector must not grow while they run. 200 records give 200 / 64 + 1 =
    // 4 workers, and an empty scan still starts one, which ends at once.
    std::atomic<std::size_t> next{0};
    {
        // The jthreads join at the end of this scope, so every header has been read before the
        // loop below looks at the records.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < workers; ++i) {
            threads.emplace_back([&] {
                Common::SetCurrentThreadName("VantorEmberlin:TexPackScan");
                for (std::size_t r = next++; r < records.size(); r = next++) {
                    ScanRecord& record = records[r];
                    std::ifstream file{record.path, std::ios::binary};
                    record.valid =
                        file && file.read(reinterpret_cast<char*>(record.header.data()),
                                          HeaderSize) &&
                        ReadU32(record.header, 0) == DdsMagic &&
                        ReadU32(record.header, 84) == Dx10Code;
                }
            });
        }
    }
    u32 left_out = 0, other_size = 0;
    for (const ScanRecord& record : records) {
        const std::string name = record.path.filename().string();
        const u64 key = KeyOfFileName(name);
        if (!record.valid) {
            LOG_WARNING(Render_Vulkan, "Texture replacement {} isn't a .dds file with a DX10 header",
                        name);
            continue;
        }
        // Only numbers from the header are kept here; the texels are read when a texture asks for
        // them. texture_width and texture_height name the texture to be replaced and equal the
        // picture's size unless the file name says otherwise.
        PackEntry entry;
        entry.path = record.path;
        entry.picture_height = ReadU32(record.header, 12);
        entry.picture_width = ReadU32(record.header, 16);
        entry.scan_format = ReadU32(record.header, 128);
        // Such entries are shown by Find only for a fitting input device. The flag is also what
        // makes TryReplace report the texture through NoteReplaced.
        entry.device_specific = record.folder == 0 || name.find("_kbm.") != std::string::npos ||
                                name.ends_with("_q.dds");
        entry.texture_width = entry.picture_width;
        entry.texture_height = entry.picture_height;
        u32 w = 0, h = 0;
        // "0123456789abcdef_512x512.dds" holding a 1024x1024 picture is meant for a 512x512
        // texture with that key. A suffix that does not parse is ignored, and the picture then
        // counts as the texture's own size.
        if (name.size() >= 18 && name[16] == '_' &&
            ParseTextureSize(std::string_view{name}.substr(17), w, h)) {
            if (w != entry.picture_width) {
                // Leaving the picture out here, before its signature is stored, also keeps it from
                // making textures of that size candidates.
                if (entry.picture_width > w && !larger_allowed) {
                    ++left_out;
                    continue;
                }
                ++other_size;
            } else if (h != entry.picture_height) {
                ++other_size;
            }
            entry.texture_width = w;
            entry.texture_height = h;
        }
        // The signature is built from the size of the texture, not of the picture, because
        // IsCandidate knows only the image at hand. Xbox pictures are included, since Find may
        // hand them out.
        size_signatures.insert(
            SizeSignature(entry.texture_width, entry.texture_height, entry.scan_format));
        auto& table = record.folder == 1 ? xbox_entries : entries;
        table.insert_or_assign(key, std::move(entry));
    }
    if (left_out != 0) {
        LOG_INFO(Render_Vulkan,
                 "{} larger texture replacements left out (under 5 GB of video memory, or "
                 "turned off)",
                 left_out);
    }
    if (!entries.empty()) {
        LOG_INFO(Render_Vulkan, "{} texture replacements in {} ({} of another size)",
                 entries.size(), folders[2].string(), other_size);
    }
}

TextureReplacer::~TextureReplacer() {
    // The reader first (its wait ends on the stop request), then the dump writer, which
    // writes what it holds; dumps the GPU finishes later find it closed.
    reader.request_stop();
    if (reader.joinable()) {
        reader.join();
    }
    CloseDumpWriter();
}

// ---- Keys and candidates ----

bool TextureReplacer::IsCandidate(const Image& image) const {
    const ImageInfo& info = image.info;
    if (info.num_samples > 1 || Is3D(info)) {
        return false;
    }
    if (dump_enabled) {
        return true;
    }
    // These pass whatever sizes the pack holds, because Find can exchange a key for another one
    // whose picture has its own size signature.
    if (info.width == 128 && info.height == 128 && info.array_layers == 1 &&
        (info.format == VK_FORMAT_BC3_UNORM_BLOCK || info.format == VK_FORMAT_BC3_SRGB_BLOCK)) {
        return true;
    }
    if (info.array_layers != 1) {
        return false;
    }
    return size_signatures.contains(
        SizeSignature(info.width, info.height, ToDxgiFormat(info.format)));
}

namespace {

/// One streaming XXH3 state a thread, made on first use.
XXH3_state_t* ThreadHashState() {
    thread_local std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state{
        XXH3_createState(), &XXH3_freeState};
    return state.get();
}

// The callback handed to visit_guest, called with consecutive pieces. A null pointer stands for
// that many zero bytes, which are hashed from a static block of 16 KiB: 40 KiB take two full
// blocks and one of 8 KiB. Skipping them would give another key than HashGuestBytes.
void HashPiece(void* context, const u8* bytes, u64 size) {
    auto* const state = static_cast<XXH3_state_t*>(context);
    if (bytes) {
        XXH3_64bits_update(state, bytes, size);
        return;
    }
    static constexpr std::array<u8, 16 << 10> Zeros{};
    for (u64 done = 0; done < size; done += Zeros.size()) {
        XXH3_64bits_update(state, Zeros.data(), std::min<u64>(Zeros.size(), size - done));
    }
}

} // namespace

u64 HashGuestBytes(const GuestReader& read_guest, u64 address, u64 size) {
    // Copied and hashed a slice at a time: each slice is hashed while it is still in the
    // cache, and the scratch buffer stays small. Streaming gives the one-shot hash.
    constexpr u64 Slice = 64 << 10;
    // Kept per thread and never shrunk, so repeated hashes need no allocation. It grows past one
    // slice only when no streaming state could be made and a larger range has to be hashed in one
    // piece.
    thread_local std::vector<u8> scratch;
    XXH3_state_t* const state = ThreadHashState();
    if (size <= Slice || !state) {
        // One piece (also when no streaming state could be made).
        if (scratch.size() < size) {
            scratch.resize(size);
        }
        if (read_guest) {
            read_guest(address, scratch.data(), size);
        } else {
            std::fill_n(scratch.begin(), size, u8{0});
        }
        return Common::ComputeHash64(scratch.data(), size);
    }
    if (scratch.size() < Slice) {
        scratch.resize(Slice);
    }
    XXH3_64bits_reset(state);
    // 150 KiB are hashed as slices of 64, 64 and 22 KiB. The slice size does not affect the
    // digest, only the order of the bytes does.
    for (u64 done = 0; done < size; done += Slice) {
        const u64 n = std::min(Slice, size - done);
        if (read_guest) {
            read_guest(address + done, scratch.data(), n);
        } else {
            std::fill_n(scratch.begin(), n, u8{0});
        }
        XXH3_64bits_update(state, scratch.data(), n);
    }
    return XXH3_64bits_digest(state);
}

u64 TextureReplacer::ContentHash(const Image& image) const {
    const u64 size = image.info.guest_size;
    if (size > 0xFFFFFFFFull) {
        return 0; // never uploaded, never replaced
    }
    // In place where the backing can be read so: the copy would cost as much as the hash.
    if (XXH3_state_t* const state = ThreadHashState(); state && options.visit_guest) {
        XXH3_64bits_reset(state);
        // A visit that returns false may already have fed some pieces into the state. That does no
        // harm: HashGuestBytes uses the same thread's state but resets it before streaming.
        if (options.visit_guest(image.info.guest_address, size, &HashPiece, state)) {
            return XXH3_64bits_digest(state);
        }
    }
    return HashGuestBytes(options.read_guest, image.info.guest_address, size);
}

// Accepts single-layer images with both sides from 8 to max_side. Colour formats must also have
// been sampled; the two 32-bit float depth formats pass without that mark.
bool TextureReplacer::IsDumpable(const Image& image, u32 max_side) {
    const ImageInfo& info = image.info;
    if (LayerCount(info) != 1 || info.width < 8 || info.width > max_side || info.height < 8 ||
        info.height > max_side) {
        return false;
    }
    const u32 format = info.format;
    return ((image.usage_marks & Image::UsageSampled) && IsNamedVkFormat(format)) ||
           format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// ---- Loading and application ----

const TextureReplacer::PackEntry* TextureReplacer::Find(u64 key) const {
    // While the flag's lowest bit is set, one fixed key is exchanged for another before the
    // lookup. TryReplace and TryReplaceScaled come through here too, so they follow the exchange
    // without knowing of it.
    if ((TexReplace::GraffitiFlag() & 1) && key == GraffitiKey) {
        key = GraffitiPicture;
    }
    const auto it = entries.find(key);
    if (it == entries.end()) {
        return nullptr;
    }
    if (!it->second.device_specific) {
        return &it->second;
    }
    switch (TexReplace::LastInputDevice()) {
    case TexReplace::KeyboardMouse:
        return &it->second;
    case TexReplace::Xbox: {
        // An Xbox picture is used only if the main table has a device-specific entry with the same
        // key; without a counterpart in the Xbox table the result is null rather than the keyboard
        // picture.
        const auto x = xbox_entries.find(key);
        return x != xbox_entries.end() ? &x->second : nullptr;
    }
    default:
        return nullptr;
    }
}

namespace {
// Find hands out entries of the replacer's own tables; the loading changes their state.
TextureReplacer::PackEntry* Mutable(const TextureReplacer::PackEntry* entry) {
    return const_cast<TextureReplacer::PackEntry*>(entry);
}

// What a scaled backing can stand in for: a block-compressed 2D colour image with one layer, one
// sample, all its mips and no resolution scale of its own. TryReplaceScaled relies on backings not
// being empty when it copies the first one's create info.
bool ScalableImage(const Image& image) {
    const ImageInfo& info = image.info;
    return info.is_block && !Is3D(info) && !info.is_depth && info.type == ImageType::Color2D &&
           info.array_layers == 1 && info.num_samples == 1 && info.resolution_scale == 1.0f &&
           info.skipped_mips == 0 && !image.backings.empty() && ToDxgiFormat(info.format) != 0;
}
} // namespace

// Answers only for pictures of another size than the image; TryReplace handles equal sizes.
// Nothing is read, so a true result can still end in a rejection once the levels are known.
// Pictures wider than the texture also need quality 3 or a forced pack.
bool TextureReplacer::HasReplacement(const Image& image, u64 key) {
    const PackEntry* e = Find(key);
    if (!e) {
        return false;
    }
    if (e->picture_width > e->texture_width && !pack_forced && TextureQuality() != 3) {
        return false;
    }
    const ImageInfo& info = image.info;
    return (e->picture_width != info.width || e->picture_height != info.height) &&
           e->texture_width == info.width && e->texture_height == info.height && !e->failed &&
           ScalableImage(image);
}

// Copies the first levels of the entry through one staging allocation. With scaled set,
// image.backing must already be the new backing and width, height and levels must be its own,
// since the copy is recorded straight into it.
bool TextureReplacer::UploadLevels(Image& image, PackEntry& entry, u32 width, u32 height,
                                   u32 levels, bool scaled) {
    const u32 format = image.info.format;
    boost::container::small_vector<VkBufferImageCopy, 16> regions;
    u64 total = 0;
    for (u32 i = 0; i < levels; ++i) {
        VkBufferImageCopy region{};
        // Offsets are relative to the picture's data for now, levels lying one after another
        // without padding as in the file. The staging offset is added once it is known.
        region.bufferOffset = total;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        region.imageExtent = {LevelExtent(width, i), LevelExtent(height, i), 1};
        regions.push_back(region);
        total += MipLevelSize(format, width, height, i);
    }
    if (!entry.data || entry.data->size() < total + entry.data_offset || total == 0) {
        return false;
    }
    const u64 block = std::max<u32>(vk::blockSize(static_cast<vk::Format>(format)), 1);
    // Vulkan wants buffer offsets of a copy to be multiples of the texel block size. The
    // allocation is requested with that size, and the levels before each region are whole blocks.
    const Vk::StagingAllocation staging =
        runtime.staging_pool.Request(total, MemoryUsage::HostUncached, block);
    if (!staging.buffer || !staging.mapped) {
        return false;
    }
    std::memcpy(staging.mapped, entry.data->data() + entry.data_offset, total);
    // Non-coherent memory has to be flushed after the write, or the GPU could read stale bytes.
    if (!staging.buffer->IsCoherent()) {
        staging.buffer->SyncMapped(staging.offset, total);
    }
    for (auto& region : regions) {
        region.bufferOffset += staging.offset;
    }
    if (!scaled) {
        runtime.CopyBufferToImage(image, *staging.buffer, {regions.data(), regions.size()});
        return true;
    }
    // The scaled backing's extent and levels are not the image's: the runtime's copy would
    // clamp to the image, so the new backing's one copy is recorded here.
    Image::Backing& b = *image.backing;
    // Copies and this barrier are not allowed inside a rendering scope, so it is ended first, and
    // barriers still queued in the runtime are recorded ahead of the ones written here by hand.
    scheduler.EndRendering();
    runtime.FlushBarriers();
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    const VkImageMemoryBarrier2 to_dst{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2,
                                       nullptr,
                                       b.last_stage,
                                       b.last_access,
                                       VK_PIPELINE_STAGE_2_COPY_BIT,
                                       VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                       static_cast<VkImageLayout>(b.last_layout),
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                       VK_QUEUE_FAMILY_IGNORED,
                                       VK_QUEUE_FAMILY_IGNORED,
                                       b.image.image,
                                       {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1}};
    const VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, 0, 0,
                                      nullptr, 0, nullptr, 1, &to_dst};
    Vk::Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
    Vk::Dispatch().vkCmdCopyBufferToImage(cmd, staging.buffer->Handle(), b.image.image,
                                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                          static_cast<u32>(regions.size()), regions.data());
    runtime.TrackBufferAccess(*staging.buffer, staging.offset, total,
                              VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                              false);
    // The copy bypassed the runtime, so the backing's tracked state is set by hand. Without this
    // the next barrier would start from the wrong layout and would not wait for the transfer
    // write. The per-subresource states go because the whole backing is now in one state.
    b.last_stage = VK_PIPELINE_STAGE_2_COPY_BIT;
    b.last_access = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    b.last_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.subresource_states.clear();
    return true;
}

// Replaces the texels in place when picture and texture have the same size. Entries for another
// size return false here without being marked as failed, as they belong to the scaled path.
bool TextureReplacer::TryReplace(Image& image, u64 key) {
    const ImageInfo& info = image.info;
    // Looked up directly rather than through Find, so the range is noted even when the current
    // input device has no picture for it.
    if (const auto direct = entries.find(key);
        direct != entries.end() && direct->second.device_specific) {
        TexReplace::NoteReplaced(info.guest_address, static_cast<u32>(info.guest_size));
    }
    PackEntry* e = Mutable(Find(key));
    if (!e || e->picture_width != e->texture_width || e->picture_height != e->texture_height) {
        return false;
    }
    if (!e->Load()) {
        return false;
    }
    const u32 dxgi = ToDxgiFormat(info.format);
    if (info.width == e->picture_width && info.height == e->picture_height &&
        SameLayoutDxgi(dxgi, e->format) && info.array_layers == 1 && info.num_samples == 1) {
        // Only levels that both sides have are copied: a picture with one level leaves the image's
        // smaller levels as they were.
        const u32 levels = std::min<u32>(e->mip_levels, info.mip_levels);
        u64 total = 0;
        for (u32 i = 0; i < levels; ++i) {
            total += MipLevelSize(info.format, info.width, info.height, i);
        }
        if (e->data->size() < total + e->data_offset) {
            LOG_ERROR(Render_Vulkan, "Texture replacement {} is too short for its mips",
                      e->path.filename().string());
            e->failed = true;
            return false;
        }
        // A refused upload does not mark the entry as failed, so a later attempt may succeed once
        // staging memory is available. The bytes stay in the entry after a success, so further
        // uses read no file.
        if (!UploadLevels(image, *e, info.width, info.height, levels, false)) {
            return false;
        }
        if (!e->logged) {
            e->logged = true;
            LOG_INFO(Render_Vulkan, "Replaced texture {:016x} with {}", key,
                     e->path.filename().string());
        }
        return true;
    }
    if (!e->failed) {
        LOG_ERROR(Render_Vulkan, "Texture replacement {} is {}x{} DXGI {}, the texture {}x{} {} (DXGI {})",
                  e->path.filename().string(), e->picture_width, e->picture_height, e->format,
                  info.width, info.height, FormatName(info.format), dxgi);
    }
    e->failed = true;
    return false;
}

// Returns true only when a request was queued. If the image already owns the backing for this key
// it is shown again at once, and false tells that nothing is on its way.
bool TextureReplacer::ApplyLoaded(Image& image, u32 image_id, u64 key) {
    if (image.scaled_backing && image.scaled_backing->key == key) {
        if (!ShowsScaled(image)) {
            image.backing = image.scaled_backing.get();
            NoteChanged(image);
        }
        return false;
    }
    const PackEntry* e = Find(key);
    if (!e || e->failed) {
        return false;
    }
    image.pending_key = key;
    {
        std::scoped_lock lock{queue_mutex};
        // The path is copied and the image is named by id and serial, so the reader touches
        // neither the entry nor the image, and the image may go away before the picture arrives.
        requests.push_back({image_id, image.serial, key, e->path});
    }
    queue_cv.notify_one();
    return true;
}

void TextureReplacer::ReaderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("VantorEmberlin:TexPackReader");
    while (true) {
        LoadRequest request;
        {
            std::unique_lock lock{queue_mutex};
            // Waits for a request and for room in the read-ahead. The limit is tested before a
            // read, so ready_bytes can pass it by the picture being read. A stop request ends the
            // wait too, and requests still queued are then dropped.
            queue_cv.wait(lock, stop,
                          [&] { return !requests.empty() && ready_bytes < ReadAheadBytes; });
            if (stop.stop_requested()) {
                return;
            }
            request = std::move(requests.front());
            requests.pop_front();
        }
        // Read without the lock, so slow disk access blocks neither ApplyLoaded nor CollectReady.
        auto bytes = ReadPackFile(request.path);
        if (!bytes) {
            LOG_ERROR(Render_Vulkan, "Couldn't read texture replacement {}", request.path.string());
            continue;
        }
        const u64 size = bytes->size();
        std::scoped_lock lock{queue_mutex};
        ready_bytes += size;
        ready.push_back({request.image_id, request.image_serial, request.key, size,
                         std::move(bytes)});
    }
}

std::vector<TextureReplacer::LoadedPicture> TextureReplacer::CollectReady() {
    std::vector<LoadedPicture> out;
    {
        std::scoped_lock lock{queue_mutex};
        u64 total = 0;
        // The first picture is taken whatever its size; otherwise one larger than FrameBytes would
        // stay at the front and block the queue for good. Further ones must fit in the rest of the
        // budget.
        while (!ready.empty() && (out.empty() || total + ready.front().size <= FrameBytes)) {
            total += ready.front().size;
            out.push_back(std::move(ready.front()));
            ready.pop_front();
        }
        ready_bytes -= total;
    }
    if (!out.empty()) {
        // Taking pictures lowered ready_bytes, which may be what the reader is waiting for.
        queue_cv.notify_one();
    }
    return out;
}

// Three sources in order: the function from the options, the heap usage reported by the memory
// budget extension summed over the device-local heaps, and the allocator's own count.
u64 TextureReplacer::DeviceLocalUsage() const {
    if (options.device_local_usage) {
        return options.device_local_usage();
    }
    if (instance.Flags().memory_budget) {
        VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
        VkPhysicalDeviceMemoryProperties2 props{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2, &budget};
        Vk::Dispatch().vkGetPhysicalDeviceMemoryProperties2(instance.GetPhysicalDevice(), &props);
        u64 usage = 0;
        for (const u32 heap : instance.GetDeviceLocalHeaps()) {
            usage += budget.heapUsage[heap];
        }
        return usage;
    }
    // Without the budget extension the structure reads nothing: the allocator's own bytes.
    return instance.GetAllocator().GetStatistics().block_bytes;
}

u8 TextureReplacer::TextureQuality() const {
    return options.texture_quality ? options.texture_quality() : CurrentTextureQuality();
}

bool TextureReplacer::ApplyReady(Image& image, const LoadedPicture& picture) {
    // The serial tells a new image under a reused id from the one that asked, and the pending key
    // drops pictures for contents that have changed since the request.
    if (image.serial != picture.image_serial || image.pending_key != picture.key) {
        return false;
    }
    // Cleared before the checks that follow, so the request is finished even if they turn the
    // picture down.
    image.pending_key = 0;
    if (!pack_forced && TextureQuality() != 3) {
        return false;
    }
    // The limit is 85 percent of the device-local memory; dividing first keeps the product within
    // 64 bits. With 8,000,000,000 bytes, a picture that would bring usage above 6,800,000,000 is
    // left out. The entry is not marked as failed, so it can be asked for again.
    if (DeviceLocalUsage() + picture.size > device_local_bytes / 100 * 85) {
        if (!vram_full_logged) {
            vram_full_logged = true;
            LOG_WARNING(Render_Vulkan,
                        "Texture pack: video memory is nearly full, the rest is left out");
        }
        return false;
    }
    PackEntry* e = Mutable(Find(picture.key));
    if (!e || !e->Parse(picture.bytes)) {
        return false;
    }
    // The bytes now sit in the entry, so Load there finds them and does not read the file on this
    // thread.
    return TryReplaceScaled(image, picture.key);
}

// Marks the entry itself, not the pairing with this image, so the picture is refused for other
// images with the same key as well. Only the first rejection is logged.
void TextureReplacer::RejectScaled(PackEntry& e, const Image& image, std::string_view reason) {
    if (!e.failed) {
        LOG_ERROR(Render_Vulkan, "Texture replacement {} ({}x{} DXGI {}) for {}x{} {}: {}",
                  e.path.filename().string(), e.picture_width, e.picture_height, e.format,
                  image.info.width, image.info.height, FormatName(image.info.format), reason);
    }
    e.failed = true;
}

bool TextureReplacer::TryReplaceScaled(Image& image, u64 key) {
    PackEntry* e = Mutable(Find(key));
    if (!e || !e->Load()) {
        return false;
    }
    const ImageInfo& info = image.info;
    if (!ScalableImage(image)) {
        return false;
    }
    if (!SameLayoutDxgi(ToDxgiFormat(info.format), e->format)) {
        RejectScaled(*e, image, "not the texture's format");
        return false;
    }
    // The power of two between two sides, or nothing when there is none: 512 to 2048 gives 2, 1024
    // to 512 gives -1, equal sides give 0, and 512 to 1536 has no answer because 3 is not a power
    // of two.
    const auto exponent = [](u32 a, u32 b) -> std::optional<s32> {
        if (a == 0 || b == 0) {
            return std::nullopt;
        }
        const u32 big = std::max(a, b), small = std::min(a, b);
        if (big % small != 0 || !std::has_single_bit(big / small)) {
            return std::nullopt;
        }
        const s32 t = std::countr_zero(big / small);
        return b >= a ? t : -t;
    };
    const auto ex = exponent(info.width, e->picture_width);
    const auto ey = exponent(info.height, e->picture_height);
    // Both axes must scale alike, since one level_offset describes the backing: 512x512 to
    // 1024x2048 gives 1 and 2 and is refused.
    if (!ex || !ey || *ex != *ey) {
        RejectScaled(*e, image, "not the same power of two larger or smaller on both sides");
        return false;
    }
    const s32 scale = *ex;
    const u32 larger = std::max(e->picture_width, e->picture_height);
    if (scale < -3 || scale > 2 || larger > MaxPictureSide) {
        RejectScaled(*e, image, "scaled more than 1/8x to 4x a side, or over 16384");
        return false;
    }
    // The width in bits of the larger side is the length of a full mip chain: 1024 gives 11
    // levels, from 1024 down to 1. Vulkan allows no more than that, even if the file claims it.
    const u32 levels = std::min<u32>(std::bit_width(larger), e->mip_levels);
    u64 total = 0;
    for (u32 i = 0; i < levels; ++i) {
        total += MipLevelSize(info.format, e->picture_width, e->picture_height, i);
    }
    if (e->data->size() < total + e->data_offset) {
        RejectScaled(*e, image, "too short for its mips");
        return false;
    }
    if (image.scaled_backing) {
        if (image.scaled_backing->key == key) {
            if (!ShowsScaled(image)) {
                image.backing = image.scaled_backing.get();
                NoteChanged(image);
            }
            return true;
        }
        // The backing kept belongs to another key. The image's cached views go first, since they
        // may refer to it.
        image.ResetViewCache();
        std::shared_ptr<Image::ScaledBacking> old{std::move(image.scaled_backing)};
        // Its views leave the view table now; their Vulkan views and the backing go once the
        // GPU has passed the work that may still use them.
        std::vector<VkImageView> handles;
        if (ImageViews* views = image.views) {
            for (const u32 id : old->view_ids) {
                if (views->IsValid(Common::SlotId{id})) {
                    handles.push_back((*views)[Common::SlotId{id}].Release());
                    views->Erase(Common::SlotId{id});
                }
            }
        }
        old->view_ids.clear();
        old->view_infos.clear();
        const VkDevice device = old->image.device;
        // The views are destroyed before the image they were made from, which old.reset() releases
        // as the last step.
        scheduler.DeferDelete([old, handles = std::move(handles), device]() mutable {
            for (const VkImageView view : handles) {
                if (view != VK_NULL_HANDLE) {
                    Vk::Dispatch().vkDestroyImageView(device, view, nullptr);
                }
            }
            old.reset();
        });
    }
    auto scaled = std::make_unique<Image::ScaledBacking>();
    const Image::Backing& native = image.backings.front();
    // Taking over the native image's create info keeps format, usage and flags the same, so the
    // scaled image can be used wherever the native one was. Only the extent and the number of
    // levels differ.
    VkImageCreateInfo create = native.image.create_info;
    create.extent = {e->picture_width, e->picture_height, 1};
    create.mipLevels = levels;
    scaled->image = UniqueImage{native.image.device, native.image.allocator};
    if (scaled->image.TryCreate(create) != VK_SUCCESS) {
        RejectScaled(*e, image, "no memory for the picture");
        return false;
    }
    scaled->key = key;
    scaled->level_offset = scale;
    scaled->level_count = levels;
    scaled->num_samples = info.num_samples;
    Vk::SetObjectName(native.image.device, VK_OBJECT_TYPE_IMAGE,
                      reinterpret_cast<u64>(scaled->image.image),
                      fmt::format("Image {}x{} {} {:#x} (texture pack {}x{})", info.width,
                                  info.height, FormatName(info.format), info.guest_address,
                                  e->picture_width, e->picture_height));
    image.scaled_backing = std::move(scaled);
    image.backing = image.scaled_backing.get();
    NoteChanged(image);
    UploadLevels(image, *e, e->picture_width, e->picture_height, levels, true);
    // The texels are on their way to the GPU, so the copy in main memory is released. Load reads
    // the file again should another image need it.
    e->data.reset();
    ++pictures_loaded;
    if (!e->logged) {
        e->logged = true;
        // The first 200 pictures are logged one by one, after that only those whose count is a
        // multiple of 100, to keep a large pack from flooding the log. A scale of -1 is printed as
        // "1/2x" and 2 as "4x".
        if (pictures_loaded <= 200 || pictures_loaded % 100 == 0) {
            LOG_INFO(Render_Vulkan,
                     "Replaced texture {:016x} {}x{} with {} at {}x{} ({} levels, {}{}x)", key,
                     info.width, info.height, e->path.filename().string(), e->picture_width,
                     e->picture_height, levels, scale < 0 ? "1/" : "", 1u << std::abs(scale));
        }
    }
    if (pictures_loaded % 500 == 0) {
        LOG_INFO(Render_Vulkan, "Texture pack: {} pictures loaded", pictures_loaded);
    }
    return true;
}

} // namespace Render
