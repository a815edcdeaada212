/*
 * Finds compute shaders inside a game's archives, keeps them in an index file and prepares the
 * register state and buffer checks for running them. ListGameArchives gives a sorted list,
 * ArchiveKey condenses it to the key that an index must carry, and FindGameComputeShaders produces
 * the entries that such an index holds. An entry names its archive by position in that list, so
 * entries and list belong together. RunWithProgress is independent of this and spreads numbered
 * jobs over threads while the caller keeps the window alive.
 */
#include "render/vulkan/vk_generic_compute.h"

#include "common/assert.h"
#include "common/host/atomic_file.h"
#include "common/host/file.h"
#include "common/host/file_stream.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "common/window_title.h"
#include "render/cache_storage.h"
#include "render/vulkan/vk_record_io.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>

namespace Render::Vk {

namespace {

constexpr u64 FnvBasis = 0xCBF29CE484222325ull;
constexpr u64 FnvPrime = 0x100000001B3ull;
constexpr std::array<char, 4> IndexMagic{'G', 'C', 'S', 'I'};
constexpr u32 IndexVersion = 1;
// Two 8-byte fields, four 4-byte ones and four 2-byte ones, the last of them padding, make 40. The
// reader and the writer must both change with it.
constexpr u64 IndexEntryBytes = 40;
constexpr std::string_view HeaderSignature = "OrbShdr";
constexpr u64 HeaderBytes = 28;
// ForEachWindow loads only HeaderBytes past a window, so a record must not be longer than that to
// be read whole at the window's end.
constexpr u64 RecordBytes = 28;
constexpr u64 EndSearchBytes = 4096;
constexpr u32 EndOfProgram = 0xBF810000;
// These three bound the vote: 400 candidates with up to 64 + 4096 code starts each cast at most
// 1664000 votes.
constexpr std::size_t VoteCandidates = 400;
constexpr std::size_t VoteBelow = 64;
constexpr std::size_t VoteAbove = 4096;

u32 Word(const u8* at) {
    u32 value = 0;
    // Copied rather than read through a cast pointer, because a signature can be found at an
    // address that is not aligned for a u32.
    std::memcpy(&value, at, 4);
    return value;
}

/// Byte-by-byte order of paths as unsigned bytes, a prefix first.
bool PathBefore(const GameArchive& a, const GameArchive& b) {
    return std::lexicographical_compare(
        a.relative_path.begin(), a.relative_path.end(), b.relative_path.begin(),
        b.relative_path.end(), [](char x, char y) {
            // Plain char may be signed, which would sort bytes from 0x80 up before ASCII and make
            // the order depend on the platform.
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
}

// What a shader's header tells about its code: the hash stored there and the length in bytes.
struct CodeInfo {
    u64 hash = 0;
    u32 length = 0;
};

// The dwords kept of a possible program record. The second dword is left out because it must be 0.
// `d0` is the code address before the base is added, and `d4` to `d6` are the thread counts.
struct Candidate {
    u32 d0, d2, d3, d4, d5, d6;
};

/// Visits the archive window by window: [start, start + window) with up to EndSearchBytes
/// before it and HeaderBytes after it loaded too. `visit(bytes, bytes_start, start, end)`.
template <typename Visit>
bool ForEachWindow(const ArchiveReader& read, u64 size, u64 window, Visit&& visit) {
    std::vector<u8> bytes;
    for (u64 start = 0; start < size; start += window) {
        const u64 end = std::min(size, start + window);
        // The extra bytes let a visitor look back from a header and read one that crosses the
        // window's end. For a window of 65536, the second visit covers [65536, 131072) and loads
        // [61440, 131100). The buffer is reused, so a visitor must not keep the span. `window`
        // must not be 0, or the loop would not advance.
        const u64 load_start = start >= EndSearchBytes ? start - EndSearchBytes : 0;
        const u64 load_end = std::min(size, end + HeaderBytes);
        bytes.resize(load_end - load_start);
        if (!read(load_start, bytes)) {
            return false;
        }
        visit(std::span<const u8>{bytes}, load_start, start, end);
    }
    return true;
}

} // namespace

std::vector<GameArchive> ListGameArchives(const std::filesystem::path& game_dir) {
    namespace fs = std::filesystem;
    std::vector<GameArchive> archives;
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(game_dir, ec);
    if (ec) {
        return archives;
    }
    fs::recursive_directory_iterator it{root, fs::directory_options::skip_permission_denied, ec};
    // An error while walking ends the loop, and the archives found so far are still returned.
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code status_ec;
        if (!it->is_regular_file(status_ec) || status_ec) {
            continue;
        }
        std::string extension = it->path().extension().string();
        // The character is taken as unsigned because std::tolower is undefined for negative values
        // other than EOF.
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (extension != ".xpps") {
            continue;
        }
        GameArchive archive;
        std::error_code path_ec;
        const fs::path full = fs::weakly_canonical(it->path(), path_ec);
        // Both paths are resolved, so the relative path is right even when the game folder was
        // given through a link. If resolving fails, the path as listed is used.
        archive.relative_path =
            (path_ec ? it->path() : full).lexically_relative(root).generic_string();
        Common::Host::PathStatus status;
        // An archive whose status cannot be read stays in the list, with its size and time at
        // their defaults.
        if (Common::Host::StatNoFollow(it->path().c_str(), status) == 0) {
            archive.size = status.size;
            archive.write_time =
                static_cast<s64>(Storage::Pack::ToPackTime(status.mtime_sec, status.mtime_nsec));
        }
        archives.push_back(std::move(archive));
    }
    // Directory order is unspecified. Sorting keeps the archive numbers and the key the same from
    // one start to the next.
    std::sort(archives.begin(), archives.end(), PathBefore);
    return archives;
}

// A 64-bit FNV-1a hash over text such as "a.xpps|10|5;" for each archive. The separators keep
// neighbouring fields from running together. A renamed, resized or rewritten archive thus changes
// the key, and an empty list gives the basis itself.
u64 ArchiveKey(std::span<const GameArchive> archives) {
    u64 hash = FnvBasis;
    for (const GameArchive& archive : archives) {
        const std::string text =
            fmt::format("{}|{}|{};", archive.relative_path, archive.size, archive.write_time);
        for (const char c : text) {
            hash ^= static_cast<unsigned char>(c);
            hash *= FnvPrime;
        }
    }
    return hash;
}

std::optional<std::vector<GenericComputeIndexEntry>>
ReadGenericComputeIndex(const std::filesystem::path& path, u64 key) {
    Common::Host::FileReadStream file{path};
    if (!file) {
        return std::nullopt;
    }
    // The header is 4 bytes of magic, 4 of version, 8 of key and 8 of count.
    std::array<u8, 24> head{};
    if (!file.read(reinterpret_cast<char*>(head.data()), head.size())) {
        return std::nullopt;
    }
    RecordReader r{head};
    std::array<char, 4> magic{};
    u32 version = 0;
    u64 stored_key = 0;
    u64 count = 0;
    // The checks run in file order and stop at the first mismatch. The count is limited before it
    // is multiplied, so a damaged one cannot ask for a huge buffer.
    if (!r.Get(magic) || magic != IndexMagic || !r.Get(version) || version != IndexVersion ||
        !r.Get(stored_key) || stored_key != key || !r.Get(count) || count > MaxIndexEntries) {
        return std::nullopt;
    }
    std::vector<u8> bytes(count * IndexEntryBytes);
    if (!file.read(reinterpret_cast<char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()))) {
        return std::nullopt;
    }
    RecordReader entries{bytes};
    std::vector<GenericComputeIndexEntry> out(count);
    for (GenericComputeIndexEntry& e : out) {
        // The padding has to be read to reach the next entry; its value is not checked.
        u16 zero = 0;
        if (!entries.Get(e.hash) || !entries.Get(e.code_start) || !entries.Get(e.archive) ||
            !entries.Get(e.code_dwords) || !entries.Get(e.rsrc1) || !entries.Get(e.rsrc2) ||
            !entries.Get(e.threads_x) || !entries.Get(e.threads_y) || !entries.Get(e.threads_z) ||
            !entries.Get(zero)) {
            return std::nullopt;
        }
    }
    return out;
}

// The fields go out one by one in the order ReadGenericComputeIndex takes them. A change of order
// or width needs a new IndexVersion, or old files would be misread.
void WriteGenericComputeIndex(const std::filesystem::path& path, u64 key,
                              std::span<const GenericComputeIndexEntry> entries) {
    RecordWriter w;
    w.bytes.reserve(24 + entries.size() * IndexEntryBytes);
    w.Put(IndexMagic);
    w.Put(IndexVersion);
    w.Put(key);
    w.Put(static_cast<u64>(entries.size()));
    for (const GenericComputeIndexEntry& e : entries) {
        w.Put(e.hash);
        w.Put(e.code_start);
        w.Put(e.archive);
        w.Put(e.code_dwords);
        w.Put(e.rsrc1);
        w.Put(e.rsrc2);
        w.Put(e.threads_x);
        w.Put(e.threads_y);
        w.Put(e.threads_z);
        w.Put(u16{0});
    }
    // A failed write leaves an index the next start cannot use: it searches again.
    Common::Host::WriteFileAtomically(
        path, {reinterpret_cast<const char*>(w.bytes.data()), w.bytes.size()}, 0644);
}

// Works in two passes over the archive. The first finds shader headers and works out where each
// one's code starts; the second collects dwords that look like program records. A vote then finds
// the base that links the two, and only records that land exactly on a known code start become
// entries. A failed read in either pass gives no entries and leaves `taken` unchanged.
std::vector<GenericComputeIndexEntry> FindArchiveComputeShaders(const ArchiveReader& read, u64 size,
                                                                u32 archive,
                                                                std::unordered_set<u64>& taken,
                                                                u64 window) {
    // Rounded down to a multiple of 4 and at least 4, so the record scan stays on dword offsets in
    // every window.
    window = std::max<u64>(4, window & ~u64{3});
    std::unordered_map<u64, CodeInfo> code_map;
    std::vector<u64> starts;
    const std::boyer_moore_horspool_searcher searcher{HeaderSignature.begin(),
                                                      HeaderSignature.end()};
    const bool headers_read = ForEachWindow(
        read, size, window, [&](std::span<const u8> bytes, u64 base, u64 start, u64 end) {
            const auto* const first = reinterpret_cast<const char*>(bytes.data());
            const char* cursor = first + (start - base);
            const char* const last = first + bytes.size();
            while (true) {
                const char* found = std::search(cursor, last, searcher);
                if (found == last) {
                    break;
                }
                const u64 h = base + static_cast<u64>(found - first);
                // A header that starts at or past `end` is only in the extra bytes; the next
                // window handles it, so none is counted twice.
                if (h >= end) {
                    break;
                }
                cursor = found + HeaderSignature.size();
                // A signature too close to the archive's end has no whole header behind it.
                if (h + HeaderBytes > size) {
                    continue;
                }
                const u8* const header = bytes.data() + (h - base);
                const u32 info_word = Word(header + 8);
                const u32 length = info_word >> 8;
                // The length sits above bit 8, so the 0x300 test demands a multiple of four bytes.
                // An info word of 0x12010 passes: its bits 2 to 5 hold 4 and its length is 0x120,
                // or 288 bytes. A length above `h` would put the code's start before the archive.
                if (((info_word >> 2) & 0xF) != 4 || (info_word & 0x300) != 0 || length == 0 ||
                    length > h) {
                    continue;
                }
                std::optional<u64> code_end;
                // Steps back from the header to the nearest end-of-program word; the code ends
                // just after it. With the header at 1000, that word at 992 and a length of 288,
                // the code end is 996 and the start is 708.
                for (u64 back = 4; back <= EndSearchBytes && back <= h; back += 4) {
                    if (Word(bytes.data() + (h - back - base)) == EndOfProgram) {
                        code_end = h - back + 4;
                        break;
                    }
                }
                if (!code_end || length > *code_end) {
                    continue;
                }
                u64 hash = 0;
                std::memcpy(&hash, header + 16, 8);
                const u64 code_start = *code_end - length;
                // The first header to claim a code start wins, which also keeps `starts` free of
                // duplicates.
                if (code_map.try_emplace(code_start, CodeInfo{hash, length}).second) {
                    starts.push_back(code_start);
                }
            }
        });
    if (!headers_read || code_map.empty()) {
        return {};
    }
    // The vote's binary search needs the starts in order.
    std::sort(starts.begin(), starts.end());

    std::vector<Candidate> candidates;
    const bool records_read = ForEachWindow(
        read, size, window, [&](std::span<const u8> bytes, u64 base, u64 start, u64 end) {
            for (u64 i = start; i < end && i + RecordBytes <= size; i += 4) {
                const u8* const at = bytes.data() + (i - base);
                const u32 d0 = Word(at), d1 = Word(at + 4), d2 = Word(at + 8);
                const u32 d4 = Word(at + 16), d5 = Word(at + 20), d6 = Word(at + 24);
                // A loose filter that unrelated data can pass; the vote and the exact lookup below
                // weed that out. The thread counts are limited singly and by product: 8 x 8 x 1
                // passes, while 64 x 64 x 1 gives 4096 and fails.
                if (d6 >= 1 && d6 <= 64 && d4 >= 1 && d4 <= 1024 && d5 >= 1 && d5 <= 1024 &&
                    u64{d4} * d5 * d6 <= 1024 && d1 == 0 && d2 >= 1 && d2 <= 0xFFFFFF && d0 != 0 &&
                    d0 % 16 == 0) {
                    candidates.push_back({d0, d2, Word(at + 12), d4, d5, d6});
                }
            }
        });
    if (!records_read || candidates.empty()) {
        return {};
    }
    // The program address fields count from a base the archive does not state: the
    // difference to the code starts nearby that most candidates share is taken for it (the
    // smallest such difference when several share the highest count).
    std::map<u64, u32> votes;
    for (std::size_t c = 0; c < std::min(candidates.size(), VoteCandidates); ++c) {
        const u64 d0 = candidates[c].d0;
        // The first start not below `d0`; the vote takes up to 64 starts before it and 4096 from
        // it on.
        const std::size_t k0 = static_cast<std::size_t>(
            std::lower_bound(starts.begin(), starts.end(), d0) - starts.begin());
        const std::size_t from = k0 > VoteBelow ? k0 - VoteBelow : 0;
        const std::size_t to = std::min(starts.size(), k0 + VoteAbove);
        for (std::size_t k = from; k < to; ++k) {
            // Wrong pairings scatter while the right base repeats. With `d0` values 0x100 and
            // 0x300 and starts 0x1100 and 0x1300, the difference 0x1000 gets two votes, and 0x1200
            // and 0xE00 get one each. A start below `d0` wraps around, and adding `d0` to the base
            // later wraps it back.
            ++votes[starts[k] - d0];
        }
    }
    u64 base = 0;
    u32 best = 0;
    for (const auto& [difference, count] : votes) {
        // The map runs in ascending order, so the strict comparison keeps the smallest difference
        // on a tie.
        if (count > best) {
            best = count;
            base = difference;
        }
    }
    std::vector<GenericComputeIndexEntry> entries;
    for (const Candidate& c : candidates) {
        const u64 code_start = base + c.d0;
        const auto it = code_map.find(code_start);
        // The lookup comes first, so a hash is marked as taken only when its code was found. Later
        // records or archives with the same hash are then skipped.
        if (it == code_map.end() || !taken.insert(it->second.hash).second) {
            continue;
        }
        entries.push_back({it->second.hash, code_start, archive, it->second.length / 4, c.d2, c.d3,
                           static_cast<u16>(c.d4), static_cast<u16>(c.d5), static_cast<u16>(c.d6)});
    }
    return entries;
}

std::vector<GenericComputeIndexEntry>
FindGameComputeShaders(const std::filesystem::path& game_dir,
                       std::span<const GameArchive> archives) {
    Common::ScopedWindowTitle title;
    std::vector<GenericComputeIndexEntry> entries;
    // Shared by all the archives, so a shader found in several is listed once, under the first
    // archive that yields it.
    std::unordered_set<u64> taken;
    for (std::size_t a = 0; a < archives.size(); ++a) {
        title.Show(fmt::format("Vantor Emberlin - finding shaders in the game files {} / {}", a + 1,
                               archives.size()));
        const GameArchive& archive = archives[a];
        Common::Host::FileReadStream file{game_dir / archive.relative_path};
        // An archive that cannot be opened is passed over, but it keeps its number, so the numbers
        // of the others still match the list.
        if (!file || archive.size == ~u64{0}) {
            continue;
        }
        const ArchiveReader read = [&file](u64 offset, std::span<u8> out) {
            file.clear();
            file.seekg(static_cast<std::streamoff>(offset));
            return static_cast<bool>(file.read(reinterpret_cast<char*>(out.data()),
                                               static_cast<std::streamsize>(out.size())));
        };
        std::vector<GenericComputeIndexEntry> found =
            FindArchiveComputeShaders(read, archive.size, static_cast<u32>(a), taken);
        entries.insert(entries.end(), found.begin(), found.end());
    }
    return entries;
}

// Unpacks the bit fields that are read alike for every stage. An `rsrc1` of 0xC0003 gives (3 + 1)
// * 4 = 16 vgprs and an fp_denorm_mode16_64 of 3, with the other modes 0.
void FillStageRegisters(Shader::RuntimeInfo& info, u32 rsrc1, u32 rsrc2) {
    info.num_user_data = (rsrc2 >> 1) & 0x1F;
    // The register holds the count in units of four, less one, for every stage.
    info.num_allocated_vgprs = ((rsrc1 & 0x3F) + 1) * 4;
    info.fp_denorm_mode32 = (rsrc1 >> 16) & 3;
    info.fp_denorm_mode16_64 = (rsrc1 >> 18) & 3;
    info.fp_round_mode32 = (rsrc1 >> 12) & 3;
    info.fp_round_mode16_64 = (rsrc1 >> 14) & 3;
    info.vgpr_comp_cnt = (rsrc1 >> 24) & 3;
}

Shader::RuntimeInfo GenericRuntimeInfo(u32 rsrc1, u32 rsrc2, u32 threads_x, u32 threads_y,
                                       u32 threads_z) {
    Shader::RuntimeInfo info{};
    info.l_stage = Shader::SwStage::Compute;
    info.stage = Shader::HwStage::Compute;
    // Must run before the component count is set below, because it fills that field from `rsrc1`.
    FillStageRegisters(info, rsrc1, rsrc2);
    // Compute shaders take their thread-id component count from the second register.
    info.vgpr_comp_cnt = (rsrc2 >> 11) & 3;
    info.compute.workgroup_size = {threads_x & 0x3FF, threads_y & 0x3FF, threads_z & 0x3FF};
    info.compute.tgid_enable = {static_cast<u8>((rsrc2 >> 7) & 1),
                                static_cast<u8>((rsrc2 >> 8) & 1),
                                static_cast<u8>((rsrc2 >> 9) & 1)};
    // The field counts blocks of 512 bytes: a value of 4 gives 2048.
    info.compute.shared_memory_size = ((rsrc2 >> 15) & 0x1FF) * 512;
    return info;
}

// Compares the fields that GenericRuntimeInfo fills. A field newly set there needs a comparison
// here too, or a difference in it would go unnoticed.
bool SameComputeRegisters(const Shader::RuntimeInfo& a, const Shader::RuntimeInfo& b) {
    return a.l_stage == b.l_stage && a.stage == b.stage &&
           a.fp_denorm_mode32 == b.fp_denorm_mode32 &&
           a.fp_denorm_mode16_64 == b.fp_denorm_mode16_64 &&
           a.fp_round_mode32 == b.fp_round_mode32 && a.fp_round_mode16_64 == b.fp_round_mode16_64 &&
           a.num_user_data == b.num_user_data && a.vgpr_comp_cnt == b.vgpr_comp_cnt &&
           a.num_allocated_vgprs == b.num_allocated_vgprs &&
           a.compute.workgroup_size == b.compute.workgroup_size &&
           a.compute.tgid_enable == b.compute.tgid_enable &&
           a.compute.shared_memory_size == b.compute.shared_memory_size;
}

BufferRefusal CheckGenericBuffer(const std::array<u32, 4>& sharp, bool read_format,
                                 bool write_format) {
    // Number of components by data format, indexed with the 4-bit `dfmt`, so no index can fall
    // outside the table.
    static constexpr std::array<u32, 16> Components{0, 1, 1, 2, 1, 2, 3, 3, 4, 4, 4, 2, 4, 3, 4, 0};
    BufferRefusal refusal;
    const u32 word3 = sharp[3];
    // Either bit refuses the buffer whatever its format or use, and before the test for an empty
    // one. No format details are given in this case.
    if ((sharp[1] >> 31) != 0 || ((word3 >> 23) & 1) != 0) {
        refusal.refused = true;
        return refusal;
    }
    // An empty buffer is accepted without a look at its format.
    if (sharp[2] == 0) {
        return refusal;
    }
    const u32 dfmt = (word3 >> 15) & 0xF;
    const u32 nfmt = (word3 >> 12) & 0x7;
    const std::array<u32, 4> dst_sel{word3 & 7, (word3 >> 3) & 7, (word3 >> 6) & 7,
                                     (word3 >> 9) & 7};
    // These formats have 1, 2, 3 and 4 components in this order.
    const bool plain_32 = dfmt == 4 || dfmt == 11 || dfmt == 13 || dfmt == 14;
    const bool integer_or_float = nfmt == 4 || nfmt == 5 || nfmt == 7;
    bool ok = true;
    if (write_format) {
        ok = plain_32 && integer_or_float;
        // A formatted write needs its components in their natural order, selectors 4, 5, 6, 7. For
        // `dfmt` 11 only the first two are checked, and they must be 4 and 5.
        for (u32 c = 0; ok && c < Components[dfmt]; ++c) {
            ok = dst_sel[c] == 4 + c;
        }
    }
    if (ok && read_format) {
        // Reads also accept the four-component format 12, except with number formats 2 and 3, and
        // set no rule for the selectors. A buffer used both ways must pass both tests.
        ok = (plain_32 && integer_or_float) || (dfmt == 12 && nfmt != 2 && nfmt != 3);
    }
    if (!ok) {
        refusal = {true, true, dfmt, nfmt, dst_sel};
    }
    return refusal;
}

// Calls `job` once for each number below `count`, from several threads at once and in no fixed
// order of completion, so jobs must not depend on each other. The calling thread does no jobs; it
// updates the title and returns when all have ended.
void RunWithProgress(u64 count, std::string_view label, const std::function<void(u64)>& job,
                     std::optional<u32> workers) {
    Common::ScopedWindowTitle title;
    const u32 hardware = std::thread::hardware_concurrency();
    // Leaves one hardware thread for the caller when there are three or more. An unknown count is
    // reported as 0 and gives one worker; a request for 0 workers is raised to one below.
    const u32 thread_count = workers.value_or(hardware >= 3 ? hardware - 1 : 1);
    std::atomic<u64> next{0};
    std::atomic<u64> ended{0};
    std::vector<std::jthread> threads;
    threads.reserve(thread_count);
    for (u32 t = 0; t < std::max(1u, thread_count); ++t) {
        threads.emplace_back([&] {
            Common::SetCurrentThreadName("VantorEmberlin:ShaderPrep");
            // Each fetch_add hands out a different number, so no job runs twice; a thread ends
            // when its number reaches `count`.
            for (u64 i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
                // An exception leaving the thread would end the program. A job that throws is
                // dropped without a report and still counted as ended, since the wait below would
                // otherwise never finish.
                try {
                    job(i);
                } catch (...) {
                    Common::ThrowOnAssert = false;
                }
                ended.fetch_add(1, std::memory_order_release);
            }
        });
    }
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last_title;
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds{30});
        // Pairs with the release increments, so once the count is reached the caller sees
        // everything the jobs wrote.
        const u64 done = ended.load(std::memory_order_acquire);
        if (done >= count) {
            break;
        }
        Common::CurrentWindowTitleSink().PumpEvents();
        const Clock::time_point now = Clock::now();
        // Events are pumped on each round of about 30 ms, but the title changes at most four times
        // a second.
        if (!last_title || now - *last_title >= std::chrono::milliseconds{250}) {
            last_title = now;
            title.Show(fmt::format("Vantor Emberlin - {} {} / {}", label, done, count));
        }
    }
    // Joins the threads while the counters and `job`, which they hold by reference, still exist.
    threads.clear();
}

} // namespace Render::Vk
