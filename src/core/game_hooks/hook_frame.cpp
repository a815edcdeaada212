/*
 * Supplies the low-level steps from a checked game image to a running detour. A site address
 * yields nearby trampoline memory, a generator fills that with a cave, and the patch step encodes
 * a jump from the site to it, refusing before any write when the distance does not fit. The patch
 * belongs last, because from then on game code reaching the site runs the cave. Region lookup and
 * the periodic report thread are independent helpers that share no state with the patching.
 */
#include "core/game_hooks/hook_frame.h"

#include "common/host/code_write.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/linker.h"
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>

namespace Core::GameHooks {

// An empty list of ranges matches.
bool CodeMatches(const u8* base, u64 image_size, std::span<const CodeBytes> ranges) {
    for (const CodeBytes& range : ranges) {
        // Subtracting after the offset check keeps the sum from wrapping: with an image of 0x1000
        // bytes, offset 0xFF0 and 0x20 bytes, 0x20 exceeds the remaining 0x10 and nothing is read.
        if (range.offset > image_size || range.bytes.size() > image_size - range.offset) {
            return false;
        }
        if (std::memcmp(base + range.offset, range.bytes.data(), range.bytes.size()) != 0) {
            return false;
        }
    }
    return true;
}

u8* TakeTrampoline(const u8* site, u64 size) {
    return static_cast<u8*>(AllocTrampolineSpace(reinterpret_cast<VAddr>(site), size));
}

u8* AllocHostBlock(u64 size) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null, so it is translated for callers that
    // test for null.
    return block == MAP_FAILED ? nullptr : static_cast<u8*>(block);
}

bool JumpDisplacement(const u8* site, const void* target, s32& displacement) {
    // The processor counts from the end of the 5-byte jump: a site at 0x1000 and a target at
    // 0x2000 give 0x2000 - 0x1005 = 0xFFB. On failure displacement is left untouched.
    const s64 distance = static_cast<s64>(reinterpret_cast<uintptr_t>(target)) -
                         static_cast<s64>(reinterpret_cast<uintptr_t>(site) + 5);
    if (distance < INT32_MIN || distance > INT32_MAX) {
        return false;
    }
    displacement = static_cast<s32>(distance);
    return true;
}

PatchResult PatchJump(u8* site, const void* cave, std::span<const u8> fill) {
    s32 displacement = 0;
    if (!JumpDisplacement(site, cave, displacement)) {
        return PatchResult::OutOfRange;
    }
    std::array<u8, 32> patch{};
    // The jump takes 5 of the 32 bytes, which leaves at most 27 for the fill.
    if (fill.size() > patch.size() - 5) {
        return PatchResult::ProtectFailed;
    }
    patch[0] = 0xE9;
    std::memcpy(patch.data() + 1, &displacement, sizeof(displacement));
    if (!fill.empty()) {
        std::memcpy(patch.data() + 5, fill.data(), fill.size());
    }
    // Jump and fill go out in one call, so the fill always covers the tail of the replaced
    // instructions together with the jump.
    if (!Common::Host::WriteCodeBytes(site, patch.data(), 5 + fill.size())) {
        return PatchResult::ProtectFailed;
    }
    return PatchResult::Ok;
}

bool WritePointer(u8* slot, const void* value) {
    const u64 word = reinterpret_cast<uintptr_t>(value);
    return Common::Host::WriteCodeBytes(slot, &word, sizeof(word));
}

// Relies on the kernel listing mappings in ascending address order: the first line that holds the
// address opens the region, and adjoining lines after it move its end. Only read and write access
// are compared, so r-x followed by r-- still counts as one region.
bool QueryRegion(const void* address, MemoryRegion& region) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) {
        return false;
    }
    bool found = false;
    char line[512];
    while (std::fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long start = 0;
        unsigned long stop = 0;
        char perms[5] = {};
        // Text that does not parse as a range and permissions is skipped, such as the tail of a
        // line longer than the buffer.
        if (std::sscanf(line, "%lx-%lx %4s", &start, &stop, perms) != 3) {
            continue;
        }
        const bool readable = perms[0] == 'r';
        const bool writable = perms[1] == 'w';
        if (found) {
            // Neighbouring mappings with the same access count as one region.
            if (start != region.end || readable != region.readable ||
                writable != region.writable) {
                break;
            }
            region.end = stop;
            continue;
        }
        if (at >= start && at < stop) {
            region = {start, stop, readable, writable};
            found = true;
        } else if (start > at) {
            // In ascending order, a mapping that starts beyond the address means the address lies
            // in a gap.
            break;
        }
    }
    std::fclose(maps);
    return found;
}

void CaveGenerator::FramePrologue() {
    push(rbp);
    mov(rbp, rsp);
    push(r15);
}

void CaveGenerator::SaveVectorArguments() {
    for (int i = 0; i < 8; ++i) {
        movdqu(ptr[rsp + 16 * i], Xbyak::Xmm(i));
    }
}

void CaveGenerator::RestoreVectorArguments() {
    for (int i = 0; i < 8; ++i) {
        movdqu(Xbyak::Xmm(i), ptr[rsp + 16 * i]);
    }
}

PrologueCallCave::PrologueCallCave(u8* memory, std::size_t capacity, const void* host,
                                   const u8* resume, Third third)
    : CaveGenerator(memory, capacity) {
    using namespace Xbyak::util;
    // The pushes leave the six integer argument registers unchanged, so host receives the
    // function's own arguments; the rest are listed because a System V callee may overwrite them.
    static const Xbyak::Reg64 saved[] = {rdi, rsi, rdx, rcx, r8, r9, rax, r10, r11};
    for (const auto& reg : saved) {
        push(reg);
    }
    constexpr int VectorBytes = 8 * 16;
    // At entry rsp is 8 past a 16-byte boundary; 72 bytes of pushes align it and 128 more keep it
    // aligned. Changing the number of saved registers by one breaks this.
    sub(rsp, VectorBytes); // nine pushes after the return address: aligned for the call
    SaveVectorArguments();
    if (third == Third::ReturnAddress) {
        // The return address lies above both save areas, at rsp + 128 + 72 = rsp + 200.
        mov(rdx, qword[rsp + VectorBytes + 8 * static_cast<int>(std::size(saved))]);
    }
    // The address goes through a register because host code may lie beyond the reach of a 32-bit
    // displacement; rax is already saved.
    mov(rax, reinterpret_cast<uintptr_t>(host));
    call(rax);
    RestoreVectorArguments();
    add(rsp, VectorBytes);
    for (int i = static_cast<int>(std::size(saved)) - 1; i >= 0; --i) {
        pop(saved[i]);
    }
    // Runs only after rsp is back at its entry value, so the function's frame is laid out as
    // without the hook.
    FramePrologue();
    JumpTo(resume);
}

u8* LogMissingSpace(const char* name) {
    LOG_WARNING(Core, "{}: no trampoline space", name);
    return nullptr;
}

void LogCaveError(const char* name, int error) {
    LOG_WARNING(Core, "{}: cave generation failed ({})", name, error);
}

bool PatchJumpLogged(const char* name, u8* site, const void* cave, std::span<const u8> fill) {
    switch (PatchJump(site, cave, fill)) {
    case PatchResult::Ok:
        return true;
    case PatchResult::OutOfRange:
        LOG_WARNING(Core, "{}: cave out of jump range", name);
        return false;
    case PatchResult::ProtectFailed:
        LOG_WARNING(Core, "{}: VirtualProtect failed", name);
        return false;
    }
    return false;
}

void ReportThread::Start(void (*report)(), std::chrono::seconds period) {
    thread = std::jthread([this, report, period](std::stop_token stop) {
        Common::SetCurrentThreadName("VantorEmberlin:HookReport");
        std::unique_lock lock{mutex};
        // The predicate is constantly false, so a spurious wakeup does not trigger a report: the
        // wait ends after a full period or on a stop request. The first report therefore comes one
        // period after the start.
        while (!wake.wait_for(lock, stop, period, [] { return false; })) {
            if (stop.stop_requested()) {
                return;
            }
            // The report runs without the lock. A stop requested meanwhile is noticed at the next
            // wait, which then returns at once.
            lock.unlock();
            report();
            lock.lock();
        }
    });
}

void ReportThread::Stop() {
    if (thread.joinable()) {
        thread.request_stop();
        // Waits for a report in progress to finish, so the report function must not call this
        // itself.
        thread.join();
    }
}

} // namespace Core::GameHooks
