// Load-time rewriting of guest code. A linear sweep decodes the segment instruction by
// instruction; where nothing decodes, one byte is skipped and decoding starts again (x86 falls
// back into step within a few bytes, and a byte that does not start a decoded instruction is
// never changed). Two rewrites keep every instruction's length, so no branch target moves.

#include "core/code_patcher.h"
#include "common/host/safe_read.h"
#include "common/host/signals.h"
#include "common/host/vector_state.h"
#include "common/logging/log.h"
#include "core/signals.h"
#include <Zydis/Zydis.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Core {

u32 g_red_zone_patching = 0;

} // namespace Core

extern "C" {
/// Bytes the trampoline's xsave needs, or 0 when it keeps the legacy state with fxsave. Set
/// before the first site is published.
u64 vantor_raw_syscall_xsave_size = 0;
void VantorRawSyscallTrampoline();
u64 VantorRawSyscallDispatch(u64 number, u64* saved);
}

namespace Core {

namespace {

constexpr u8 FsPrefix = 0x64;
constexpr u8 GsPrefix = 0x65;
constexpr u8 Ud2[2] = {0x0F, 0x0B};
constexpr u64 ConsoleEnosys = 78;
constexpr u64 ConsoleEfault = 14;
constexpr u64 CarryFlag = 1;
constexpr u32 SyscallHandlerPriority = 0;

struct SyscallSite {
    VAddr address;
    u8 length;
};

// Sites are looked up from the fault handler, so the published table is immutable and replaced
// whole under the lock (module loads are rare); old tables stay alive until exit.
std::mutex g_sites_mutex;
std::atomic<const std::vector<SyscallSite>*> g_sites{nullptr};
std::vector<std::unique_ptr<const std::vector<SyscallSite>>> g_site_versions;
std::atomic<u64> g_refused{0};
// One bit per call number that has been logged: a game that retries a refused call in a loop
// logs it once. Numbers past the table share its last bit.
constexpr u64 LoggedNumbers = 1024;
std::array<std::atomic<u64>, LoggedNumbers / 64> g_logged_numbers{};

// The calls the kernel answers, by number; read from the fault handler.
std::array<std::atomic<RawSyscallAnswer>, RawSyscallNumbers> g_answers{};

bool FirstRefusal(u64 number) {
    const u64 bit = std::min(number, LoggedNumbers - 1);
    const u64 mask = u64{1} << (bit % 64);
    return (g_logged_numbers[bit / 64].fetch_or(mask, std::memory_order_relaxed) & mask) == 0;
}

// The indirect calls, which carry the call number in rdi and its arguments one register on.
constexpr u64 SysIndirect = 0;
constexpr u64 SysIndirect64 = 198;

bool IsIndirect(u64 number) {
    return number == SysIndirect || number == SysIndirect64;
}

bool Answered(u64 number) {
    return number < RawSyscallNumbers &&
           g_answers[number].load(std::memory_order_acquire) != nullptr;
}

// Refusals per call site, in a table filled without locks (from the fault handler). A site
// that does not find a cell within a few probes is not counted.
struct RetryCell {
    std::atomic<u64> site{0};
    std::atomic<u64> count{0};
};
constexpr u64 RetryCells = 256;
constexpr u64 RetryProbes = 8;
std::array<RetryCell, RetryCells> g_retries{};

/// True once, when the site's refusals reach the bound.
bool CountRefusal(VAddr rip) {
    const u64 start = (rip * 0x9E3779B97F4A7C15ULL) >> 56;
    for (u64 probe = 0; probe < RetryProbes; ++probe) {
        RetryCell& cell = g_retries[(start + probe) % RetryCells];
        u64 site = cell.site.load(std::memory_order_relaxed);
        if (site == 0 && cell.site.compare_exchange_strong(site, rip, std::memory_order_relaxed)) {
            site = rip;
        }
        if (site == rip) {
            return cell.count.fetch_add(1, std::memory_order_relaxed) + 1 == RefusalRetryBound;
        }
    }
    return false;
}

const SyscallSite* FindSite(VAddr address) {
    const auto* sites = g_sites.load(std::memory_order_acquire);
    if (sites == nullptr) {
        return nullptr;
    }
    const auto it = std::lower_bound(sites->begin(), sites->end(), address,
                                     [](const SyscallSite& s, VAddr a) { return s.address < a; });
    return it != sites->end() && it->address == address ? &*it : nullptr;
}

void PublishSites(const std::vector<SyscallSite>& added) {
    std::scoped_lock lock{g_sites_mutex};
    auto next = std::make_unique<std::vector<SyscallSite>>();
    if (const auto* current = g_sites.load(std::memory_order_acquire)) {
        *next = *current;
    }
    next->insert(next->end(), added.begin(), added.end());
    std::sort(next->begin(), next->end(),
              [](const SyscallSite& a, const SyscallSite& b) { return a.address < b.address; });
    next->erase(std::unique(next->begin(), next->end(),
                            [](const SyscallSite& a, const SyscallSite& b) {
                                return a.address == b.address;
                            }),
                next->end());
    g_sites.store(next.get(), std::memory_order_release);
    g_site_versions.push_back(std::move(next));
}

// Answers a replaced system call. One the kernel answers leaves the handler at once: the thread
// resumes in the trampoline, in the state the system call instruction leaves (rcx the address
// after it, r11 the flags), and the answer runs there as ordinary code. Every other number is
// refused in the console kernel's error convention: the error number in rax with the carry
// flag set.
bool OnIllegalInstruction(void* context) {
    using Common::Host::ContextReg;
    const u64 rip = Common::Host::GetContextReg(context, ContextReg::Rip);
    const SyscallSite* site = FindSite(rip);
    if (site == nullptr) {
        return false;
    }
    const u64 number = Common::Host::GetContextReg(context, ContextReg::Rax);
    const u64 answered =
        IsIndirect(number) ? Common::Host::GetContextReg(context, ContextReg::Rdi) : number;
    if (Answered(answered)) {
        Common::Host::SetContextReg(context, ContextReg::Rcx, rip + site->length);
        Common::Host::SetContextReg(context, ContextReg::R11,
                                    Common::Host::GetContextReg(context, ContextReg::Rflags));
        Common::Host::SetContextReg(context, ContextReg::Rip,
                                    reinterpret_cast<u64>(&VantorRawSyscallTrampoline));
        return true;
    }
    g_refused.fetch_add(1, std::memory_order_relaxed);
    // Inside the fault handler: the line is logged later, by the dispatcher's thread.
    if (FirstRefusal(number)) {
        SignalDispatch::Defer(
            [](u64 refused_number, u64 refused_rip, u64) {
                LOG_WARNING(Core,
                            "Raw system call {} from guest code at {:#x} refused (logged once "
                            "per number)",
                            refused_number, refused_rip);
            },
            number, rip);
    }
    if (CountRefusal(rip)) {
        SignalDispatch::Defer(
            [](u64 refused_number, u64 refused_rip, u64) {
                LOG_WARNING(Core,
                            "Raw system call {} from guest code at {:#x} was refused {} times: "
                            "the game keeps retrying it",
                            refused_number, refused_rip, RefusalRetryBound);
            },
            number, rip);
    }
    Common::Host::SetContextReg(context, ContextReg::Rax, ConsoleEnosys);
    const u64 flags = Common::Host::GetContextReg(context, ContextReg::Rflags);
    Common::Host::SetContextReg(context, ContextReg::Rflags, flags | CarryFlag);
    Common::Host::SetContextReg(context, ContextReg::Rip, rip + site->length);
    return true;
}

bool UsesFsMemoryOperand(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* operands) {
    if ((insn.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_FS) == 0) {
        return false;
    }
    for (u8 i = 0; i < insn.operand_count; ++i) {
        if (operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY &&
            operands[i].mem.segment == ZYDIS_REGISTER_FS) {
            return true;
        }
    }
    return false;
}

} // namespace

namespace {

// One PatchGuestCode call: the decoder, the segment and what has been changed so far.
//
// Each offset is decoded at most once. A decode keeps one byte per offset: the instruction's
// length (0 where nothing decodes) and whether it needs a rewrite, ends the flow or has a direct
// branch target inside the segment (kept aside by offset). The passes that find the code's
// extent and the final sweep read these bytes; only the few instructions that are rewritten
// are decoded again, in full. Operands are decoded only where a branch target is wanted.
class Patcher {
public:
    Patcher(VAddr start, u64 size) : start{start}, size{size}, code{reinterpret_cast<u8*>(start)} {
        ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    }

    // Decodes and rewrites every instruction of [begin, end) one after the other, skipping a
    // byte where nothing decodes.
    void Sweep(u64 begin, u64 end) {
        u64 offset = begin;
        while (offset < end) {
            const u8 bits = Info(offset);
            const u8 length = bits & LengthMask;
            if (length == 0) {
                ++stats.undecodable;
                ++offset;
                continue;
            }
            ++stats.instructions;
            if (bits & NeedsRewrite) {
                Rewrite(offset);
            }
            offset += length;
        }
    }

    // Collects the direct branch targets of [begin, end) that lie outside it, changing nothing.
    void CollectTargets(u64 begin, u64 end, std::vector<u64>& seeds) {
        u64 offset = begin;
        while (offset < end) {
            const u8 bits = Info(offset);
            const u8 length = bits & LengthMask;
            if (length == 0) {
                ++offset;
                continue;
            }
            if (bits & HasTarget) {
                const u64 target = targets.at(offset);
                if (target < begin || target >= end) {
                    seeds.push_back(target);
                }
            }
            offset += length;
        }
    }

    // Follows the code from each seed along its direct branches until it returns, jumps away
    // through a register or memory, stops decoding or enters [known_lo, known_hi), whose
    // targets are collected already; grows [lo, hi) to all it reached.
    void Follow(std::vector<u64> seeds, u64 known_lo, u64 known_hi, u64& lo, u64& hi) {
        std::vector<bool> seen(size, false);
        while (!seeds.empty()) {
            u64 offset = seeds.back();
            seeds.pop_back();
            while (offset < size && !(offset >= known_lo && offset < known_hi) && !seen[offset]) {
                const u8 bits = Info(offset);
                const u8 length = bits & LengthMask;
                if (length == 0) {
                    break;
                }
                seen[offset] = true;
                lo = std::min(lo, offset);
                hi = std::max(hi, offset + length);
                if (bits & HasTarget) {
                    seeds.push_back(targets.at(offset));
                }
                if (bits & EndsFlowBit) {
                    break;
                }
                offset += length;
            }
        }
    }

    // Keeps what each decode found, for the passes that visit an offset again.
    void KeepDecodes() { info.assign(size, 0); }

    CodePatchStats stats;
    std::vector<SyscallSite> sites;

private:
    enum : u8 {
        LengthMask = 0x0F, ///< 1..15 bytes; 0 where nothing decodes
        HasTarget = 0x10,
        NeedsRewrite = 0x20,
        EndsFlowBit = 0x40,
        Known = 0x80,
    };

    u8 Info(u64 offset) {
        if (info.empty()) {
            return Inspect(offset);
        }
        u8& bits = info[offset];
        if ((bits & Known) == 0) {
            bits = Inspect(offset);
        }
        return bits;
    }

    // Decodes the instruction at the offset without its operands, except for direct branches.
    u8 Inspect(u64 offset) {
        ZydisDecoderContext context;
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, &context, code + offset,
                                                        size - offset, &insn))) {
            return Known;
        }
        u8 bits = Known | insn.length;
        if ((insn.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_FS) != 0 ||
            insn.mnemonic == ZYDIS_MNEMONIC_SYSCALL) {
            bits |= NeedsRewrite;
        }
        if (EndsFlow()) {
            bits |= EndsFlowBit;
        }
        if (insn.meta.category == ZYDIS_CATEGORY_COND_BR ||
            insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR ||
            insn.meta.category == ZYDIS_CATEGORY_CALL) {
            if (ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&decoder, &context, &insn, operands,
                                                        insn.operand_count_visible))) {
                if (const auto target = BranchTarget(offset)) {
                    targets[offset] = *target;
                    bits |= HasTarget;
                }
            }
        }
        return bits;
    }

    void Rewrite(u64 offset) {
        if (!ZYAN_SUCCESS(
                ZydisDecoderDecodeFull(&decoder, code + offset, size - offset, &insn, operands))) {
            return;
        }
        u8* const bytes = code + offset;
        if (UsesFsMemoryOperand(insn, operands)) {
            // Legacy prefixes and REX come first, in order, one byte each.
            for (u8 i = 0; i < insn.raw.prefix_count; ++i) {
                if (insn.raw.prefixes[i].type == ZYDIS_PREFIX_TYPE_EFFECTIVE &&
                    insn.raw.prefixes[i].value == FsPrefix && bytes[i] == FsPrefix) {
                    bytes[i] = GsPrefix;
                    ++stats.fs_to_gs;
                }
            }
        } else if (insn.mnemonic == ZYDIS_MNEMONIC_SYSCALL) {
            // The two opcode bytes end the instruction; any prefixes before them stay.
            bytes[insn.length - 2] = Ud2[0];
            bytes[insn.length - 1] = Ud2[1];
            sites.push_back({start + offset, insn.length});
            ++stats.syscalls;
        }
    }

    // The segment offset a direct jump, call or conditional branch goes to, if inside.
    std::optional<u64> BranchTarget(u64 offset) const {
        for (u8 i = 0; i < insn.operand_count_visible; ++i) {
            if (operands[i].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && operands[i].imm.is_relative) {
                ZyanU64 target = 0;
                if (ZYAN_SUCCESS(
                        ZydisCalcAbsoluteAddress(&insn, &operands[i], start + offset, &target)) &&
                    target >= start && target - start < size) {
                    return target - start;
                }
            }
        }
        return std::nullopt;
    }

    bool EndsFlow() const {
        switch (insn.mnemonic) {
        case ZYDIS_MNEMONIC_RET:
        case ZYDIS_MNEMONIC_JMP:
        case ZYDIS_MNEMONIC_UD0:
        case ZYDIS_MNEMONIC_UD1:
        case ZYDIS_MNEMONIC_UD2:
        case ZYDIS_MNEMONIC_INT3:
        case ZYDIS_MNEMONIC_HLT:
            return true;
        default:
            return false;
        }
    }

    VAddr start;
    u64 size;
    u8* code;
    ZydisDecoder decoder;
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    std::vector<u8> info;                 ///< per offset, once KeepDecodes was called
    std::unordered_map<u64, u64> targets; ///< direct branch targets by offset
};

void NoteRedZoneRequest() {
    if (g_red_zone_patching != 0) {
        static std::once_flag noted;
        std::call_once(noted, [] {
            LOG_INFO(Core, "Red-zone patching needs no code change: fault handling runs on "
                           "alternate signal stacks");
        });
    }
}

CodePatchStats Finish(Patcher& patcher, VAddr start, u64 size) {
    if (!patcher.sites.empty()) {
        static std::once_flag registered;
        std::call_once(registered, [] {
            vantor_raw_syscall_xsave_size = Common::Host::XsaveAreaSize();
            SignalDispatch::Instance().RegisterIllegalInstructionHandler(OnIllegalInstruction,
                                                                         SyscallHandlerPriority);
        });
        PublishSites(patcher.sites);
    }
    const CodePatchStats& stats = patcher.stats;
    LOG_DEBUG(Core,
              "Patched code at {:#x} ({:#x} bytes): {} instructions, {} fs operands, {} system "
              "calls, {} undecodable bytes",
              start, size, stats.instructions, stats.fs_to_gs, stats.syscalls, stats.undecodable);
    return stats;
}

// Bounds-checked reads from a segment for the unwind tables.
class Reader {
public:
    Reader(std::span<const u8> data, VAddr base) : data{data}, base{base} {}

    bool ok = true;

    template <typename T>
    T Read(u64& offset) {
        T value{};
        if (offset > data.size() || data.size() - offset < sizeof(T)) {
            ok = false;
            return value;
        }
        std::memcpy(&value, data.data() + offset, sizeof(T));
        offset += sizeof(T);
        return value;
    }

    u64 Uleb(u64& offset) {
        u64 value = 0;
        for (u32 shift = 0; ok && shift < 64; shift += 7) {
            const u8 byte = Read<u8>(offset);
            value |= u64{byte & 0x7Fu} << shift;
            if ((byte & 0x80) == 0) {
                return value;
            }
        }
        ok = false;
        return 0;
    }

    // A pointer in one of the DW_EH_PE encodings; pcrel and datarel applied, as a guest
    // address. Only what compilers emit for these tables is understood.
    std::optional<VAddr> Pointer(u64& offset, u8 encoding, u64 datarel_base, bool apply = true) {
        if (encoding == 0xFF) { // omitted
            return std::nullopt;
        }
        const u64 field = offset;
        s64 value = 0;
        switch (encoding & 0x0F) {
        case 0x00:
        case 0x04:
            value = static_cast<s64>(Read<u64>(offset));
            break;
        case 0x0C:
            value = Read<s64>(offset);
            break;
        case 0x03:
            value = Read<u32>(offset);
            break;
        case 0x0B:
            value = Read<s32>(offset);
            break;
        case 0x02:
            value = Read<u16>(offset);
            break;
        case 0x0A:
            value = Read<s16>(offset);
            break;
        default:
            ok = false;
            return std::nullopt;
        }
        if (!ok) {
            return std::nullopt;
        }
        if (!apply) {
            return static_cast<VAddr>(value);
        }
        switch (encoding & 0x70) {
        case 0x00:
            return static_cast<VAddr>(value);
        case 0x10:
            return base + field + static_cast<u64>(value);
        case 0x30:
            return base + datarel_base + static_cast<u64>(value);
        default:
            ok = false;
            return std::nullopt;
        }
    }

    // Segment offset of a guest address, if inside.
    std::optional<u64> OffsetOf(VAddr address) const {
        if (address < base || address - base >= data.size()) {
            return std::nullopt;
        }
        return address - base;
    }

private:
    std::span<const u8> data;
    VAddr base;
};

// The FDE pointer encoding of a CIE ("zR..." augmentation), or nothing.
std::optional<u8> CieEncoding(Reader& reader, u64 offset) {
    const u32 length = reader.Read<u32>(offset);
    const u32 id = reader.Read<u32>(offset);
    if (!reader.ok || length == 0 || length == 0xFFFFFFFF || id != 0) {
        return std::nullopt;
    }
    const u8 version = reader.Read<u8>(offset);
    std::string augmentation;
    for (char c; reader.ok && (c = static_cast<char>(reader.Read<u8>(offset))) != '\0';) {
        if (augmentation.size() > 16) {
            return std::nullopt;
        }
        augmentation.push_back(c);
    }
    reader.Uleb(offset); // code alignment
    reader.Uleb(offset); // data alignment (its sign does not matter here)
    if (version == 1) {
        reader.Read<u8>(offset);
    } else {
        reader.Uleb(offset);
    }
    if (augmentation.empty() || augmentation[0] != 'z') {
        return reader.ok ? std::optional<u8>{0x00} : std::nullopt;
    }
    reader.Uleb(offset); // augmentation data length
    for (const char c : std::string_view{augmentation}.substr(1)) {
        if (!reader.ok) {
            return std::nullopt;
        }
        if (c == 'R') {
            return reader.Read<u8>(offset);
        }
        if (c == 'P') {
            const u8 encoding = reader.Read<u8>(offset);
            reader.Pointer(offset, encoding & 0x0F, 0, false);
        } else if (c == 'L') {
            reader.Read<u8>(offset);
        } else if (c != 'S' && c != 'B') {
            return std::nullopt;
        }
    }
    return reader.ok ? std::optional<u8>{0x00} : std::nullopt;
}

} // namespace

std::vector<CodeRange> FindUnwindCodeRanges(std::span<const u8> segment, VAddr segment_address,
                                            VAddr eh_frame_hdr) {
    Reader reader{segment, segment_address};
    const auto hdr = reader.OffsetOf(eh_frame_hdr);
    if (!hdr) {
        return {};
    }
    u64 offset = *hdr;
    const u8 version = reader.Read<u8>(offset);
    const u8 frame_encoding = reader.Read<u8>(offset);
    const u8 count_encoding = reader.Read<u8>(offset);
    const u8 table_encoding = reader.Read<u8>(offset);
    reader.Pointer(offset, frame_encoding, *hdr);
    const auto count = reader.Pointer(offset, count_encoding, *hdr, false);
    if (!reader.ok || version != 1 || !count || table_encoding != 0x3B) {
        return {};
    }
    // Each row is two 4-byte values, so the count is bounded by what the segment holds.
    if (*count > (segment.size() - offset) / 8) {
        return {};
    }
    std::vector<CodeRange> ranges;
    std::vector<std::pair<u64, u8>> cies;
    for (u64 row = 0; row < *count; ++row) {
        reader.Pointer(offset, table_encoding, *hdr); // the function start, again in the FDE
        const auto fde_address = reader.Pointer(offset, table_encoding, *hdr);
        const auto fde = fde_address ? reader.OffsetOf(*fde_address) : std::nullopt;
        if (!reader.ok || !fde) {
            return {};
        }
        u64 at = *fde + 4;
        const u64 cie_field = at;
        const u32 cie_delta = reader.Read<u32>(at);
        if (!reader.ok || cie_delta == 0 || cie_delta > cie_field) {
            return {};
        }
        const u64 cie = cie_field - cie_delta;
        const auto known =
            std::find_if(cies.begin(), cies.end(), [cie](const auto& c) { return c.first == cie; });
        u8 encoding;
        if (known != cies.end()) {
            encoding = known->second;
        } else {
            const auto parsed = CieEncoding(reader, cie);
            if (!parsed) {
                return {};
            }
            encoding = *parsed;
            cies.emplace_back(cie, encoding);
        }
        const auto begin = reader.Pointer(at, encoding, *hdr);
        const auto length = reader.Pointer(at, encoding & 0x0F, *hdr, false);
        if (!reader.ok || !begin || !length) {
            return {};
        }
        const VAddr seg_end = segment_address + segment.size();
        if (*begin >= seg_end || *length == 0) {
            continue;
        }
        const VAddr end = *length > seg_end - *begin ? seg_end : *begin + *length;
        const VAddr clipped_begin = std::max(*begin, segment_address);
        if (clipped_begin < end) {
            ranges.push_back({clipped_begin, end});
        }
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const CodeRange& a, const CodeRange& b) { return a.begin < b.begin; });
    return ranges;
}

CodePatchStats PatchGuestCode(VAddr start, u64 size) {
    NoteRedZoneRequest();
    Patcher patcher{start, size};
    patcher.Sweep(0, size);
    return Finish(patcher, start, size);
}

CodePatchStats PatchGuestCode(VAddr start, u64 size, const CodeHints& hints) {
    const auto ranges = hints.eh_frame_hdr != 0
                            ? FindUnwindCodeRanges({reinterpret_cast<const u8*>(start), size},
                                                   start, hints.eh_frame_hdr)
                            : std::vector<CodeRange>{};
    if (ranges.empty() && hints.entry_points.empty()) {
        if (hints.eh_frame_hdr != 0) {
            LOG_WARNING(Core,
                        "Unwind table at {:#x} unusable; patching all of {:#x} bytes at {:#x}",
                        hints.eh_frame_hdr, size, start);
        }
        return PatchGuestCode(start, size);
    }
    NoteRedZoneRequest();
    Patcher patcher{start, size};
    patcher.KeepDecodes();
    // The code is one stretch: the unwind table's functions and all that the entry points and
    // direct branches lead to. What lies behind it (read-only data, the unwind tables) stays.
    u64 lo = size, hi = 0;
    if (!ranges.empty()) {
        lo = ranges.front().begin - start;
        for (const auto& range : ranges) {
            hi = std::max(hi, range.end - start);
        }
    }
    std::vector<u64> seeds;
    for (const VAddr entry : hints.entry_points) {
        if (entry >= start && entry - start < size) {
            seeds.push_back(entry - start);
        }
    }
    // Code found in the gaps of the stretch may branch further out: repeat until it stops
    // growing (a few rounds at most in practice; bounded all the same).
    for (u32 round = 0; round < 16; ++round) {
        const u64 known_lo = lo, known_hi = hi;
        if (lo < hi) {
            patcher.CollectTargets(lo, hi, seeds);
        }
        patcher.Follow(std::move(seeds), known_lo, known_hi, lo, hi);
        seeds.clear();
        if (lo == known_lo && hi == known_hi) {
            break;
        }
    }
    if (lo < hi) {
        patcher.Sweep(lo, hi);
    }
    return Finish(patcher, start, size);
}

bool IsPatchedSyscallSite(VAddr address) {
    return FindSite(address) != nullptr;
}

u64 RefusedSyscallCount() {
    return g_refused.load(std::memory_order_relaxed);
}

void SetRawSyscallAnswer(u64 number, RawSyscallAnswer answer) {
    if (number < RawSyscallNumbers) {
        g_answers[number].store(answer, std::memory_order_release);
    }
}

} // namespace Core

/// Called by the trampoline on the calling thread, with the saved block: rbp, rbx, r10, r9, r8,
/// rdi, rsi, rdx, the flags and the resume address, lowest address first, then the 128-byte red
/// zone and the caller's stack. An answer removed since the handler saw it gives ENOSYS, as a
/// refusal would. The indirect calls take the number from rdi and the arguments one register
/// on, the sixth from the caller's stack above its return address, as the console kernel does.
extern "C" u64 VantorRawSyscallDispatch(u64 number, u64* saved) {
    enum : u64 { R10 = 2, R9, R8, Rdi, Rsi, Rdx, Flags, Resume };
    Core::RawSyscallArgs args{saved[Rdi], saved[Rsi], saved[Rdx], saved[R10], saved[R8], saved[R9]};
    std::optional<Core::RawSyscallResult> result;
    if (Core::IsIndirect(number)) {
        number = saved[Rdi];
        const u8* const caller_stack = reinterpret_cast<const u8*>(&saved[Resume + 1]) + 128;
        u64 sixth = 0;
        if (Common::Host::ReadMemorySafely(&sixth, caller_stack + 8, sizeof(sixth)) !=
            sizeof(sixth)) {
            result = Core::RawSyscallResult{Core::ConsoleEfault, true};
        }
        args = {saved[Rsi], saved[Rdx], saved[R10], saved[R8], saved[R9], sixth};
    }
    const Core::RawSyscallAnswer answer =
        number < Core::RawSyscallNumbers ? Core::g_answers[number].load(std::memory_order_acquire)
                                         : nullptr;
    if (!result) {
        result =
            answer != nullptr ? answer(args) : Core::RawSyscallResult{Core::ConsoleEnosys, true};
    }
    saved[Flags] =
        result->failed ? (saved[Flags] | Core::CarryFlag) : (saved[Flags] & ~Core::CarryFlag);
    return result->value;
}
