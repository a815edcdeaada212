// Load-time rewriting of guest code. A linear sweep decodes the segment instruction by
// instruction; where nothing decodes, one byte is skipped and decoding starts again (x86 falls
// back into step within a few bytes, and a byte that does not start a decoded instruction is
// never changed). Two rewrites keep every instruction's length, so no branch target moves.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <Zydis/Zydis.h>
#include "common/host/signals.h"
#include "common/logging/log.h"
#include "core/code_patcher.h"
#include "core/signals.h"

namespace Core {

u32 g_red_zone_patching = 0;

namespace {

constexpr u8 FsPrefix = 0x64;
constexpr u8 GsPrefix = 0x65;
constexpr u8 Ud2[2] = {0x0F, 0x0B};
constexpr u64 ConsoleEnosys = 78;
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

// Answers a replaced system call: the console kernel's error convention is the error number in
// rax with the carry flag set.
bool OnIllegalInstruction(void* context) {
    using Common::Host::ContextReg;
    const u64 rip = Common::Host::GetContextReg(context, ContextReg::Rip);
    const SyscallSite* site = FindSite(rip);
    if (site == nullptr) {
        return false;
    }
    const u64 number = Common::Host::GetContextReg(context, ContextReg::Rax);
    g_refused.fetch_add(1, std::memory_order_relaxed);
    LOG_ERROR(Core, "Raw system call {} from guest code at {:#x} refused", number, rip);
    Common::Host::SetContextReg(context, ContextReg::Rax, ConsoleEnosys);
    const u64 flags = Common::Host::GetContextReg(context, ContextReg::Rflags);
    Common::Host::SetContextReg(context, ContextReg::Rflags, flags | CarryFlag);
    Common::Host::SetContextReg(context, ContextReg::Rip, rip + site->length);
    return true;
}

bool UsesFsMemoryOperand(const ZydisDecodedInstruction& insn,
                         const ZydisDecodedOperand* operands) {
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

CodePatchStats PatchGuestCode(VAddr start, u64 size) {
    CodePatchStats stats;
    if (g_red_zone_patching != 0) {
        static std::once_flag noted;
        std::call_once(noted, [] {
            LOG_INFO(Core, "Red-zone patching needs no code change: fault handling runs on "
                           "alternate signal stacks");
        });
    }
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);

    u8* const code = reinterpret_cast<u8*>(start);
    std::vector<SyscallSite> sites;
    u64 offset = 0;
    while (offset < size) {
        ZydisDecodedInstruction insn;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code + offset, size - offset, &insn,
                                                 operands))) {
            ++stats.undecodable;
            ++offset;
            continue;
        }
        ++stats.instructions;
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
        offset += insn.length;
    }

    if (!sites.empty()) {
        static std::once_flag registered;
        std::call_once(registered, [] {
            SignalDispatch::Instance().RegisterIllegalInstructionHandler(OnIllegalInstruction,
                                                                         SyscallHandlerPriority);
        });
        PublishSites(sites);
    }
    LOG_DEBUG(Core,
              "Patched code at {:#x} ({:#x} bytes): {} instructions, {} fs operands, {} system "
              "calls, {} undecodable bytes",
              start, size, stats.instructions, stats.fs_to_gs, stats.syscalls, stats.undecodable);
    return stats;
}

bool IsPatchedSyscallSite(VAddr address) {
    return FindSite(address) != nullptr;
}

u64 RefusedSyscallCount() {
    return g_refused.load(std::memory_order_relaxed);
}

} // namespace Core
