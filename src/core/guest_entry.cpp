/*
 * Prepares a host thread to run guest code and brings control back afterwards. MakeReturnPad maps
 * a page of machine code, and EntryReturnPad hands out addresses inside it. RunOnGuestStack packs
 * a call into a record that RunStackCall unpacks once the stack is switched. BuildGuestTcb fills a
 * linker block, which SetupGuestThreadTcb makes current for the calling thread.
 */
#include "core/guest_entry.h"
#include "common/alignment.h"
#include "common/assert.h"
#include "core/linker.h"
#include "core/tls.h"
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>

namespace Core {

namespace {

// The pad's page starts at a multiple of 4 GiB: its first bytes are a slide of no-ops into an
// absolute jump, so every address from the page start up to the slide's end leads back.
constexpr u64 PadSlide = 64;
constexpr u64 PadPageSize = 4096;

u64 MakeReturnPad() {
    for (u64 high = 0x6000; high < 0x7000; ++high) {
        void* const want = reinterpret_cast<void*>(high << 32);
        // MAP_FIXED_NOREPLACE fails on an occupied range instead of replacing it; a kernel that
        // doesn't know the flag may place the page elsewhere, hence the address check below.
        void* const page = mmap(want, PadPageSize, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (page == MAP_FAILED) {
            continue;
        }
        if (page != want) {
            munmap(page, PadPageSize);
            continue;
        }
        auto* code = static_cast<u8*>(page);
        std::memset(code, 0x90, PadSlide);
        // jmp qword ptr [rip + 0], then the target.
        const u8 jump[] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
        std::memcpy(code + PadSlide, jump, sizeof(jump));
        const u64 target = reinterpret_cast<u64>(&VantorGameEntryReturned);
        // The displacement of 0 counts from the jump's end, so the target must follow directly:
        // the jump fills offsets 64 to 69, the target 70 to 77.
        std::memcpy(code + PadSlide + sizeof(jump), &target, sizeof(target));
        if (mprotect(page, PadPageSize, PROT_READ | PROT_EXEC) != 0) {
            munmap(page, PadPageSize);
            return 0;
        }
        return reinterpret_cast<u64>(page);
    }
    return 0;
}

} // namespace

u64 EntryReturnPad(u32 argc) {
    static const u64 pad = MakeReturnPad();
    if (pad == 0 || argc >= PadSlide) {
        return 0;
    }
    // With argc 3 this is the page plus 3: the low 32 bits of the page's own address are zero.
    return pad + argc;
}

namespace {

struct StackCall {
    u64 func;
    u64 args[3];
};

u64 RunStackCall(u64 record) {
    const auto& call = *reinterpret_cast<const StackCall*>(record);
    using Func = u64 (*)(u64, u64, u64);
    return reinterpret_cast<Func>(call.func)(call.args[0], call.args[1], call.args[2]);
}

} // namespace

u64 RunOnGuestStack(u64 func, u64 arg0, u64 arg1, u64 arg2, void* stack_top) {
    // The record stays in this host frame until the switch returns, so one address carries all the
    // arguments.
    const StackCall call{func, {arg0, arg1, arg2}};
    u64 host_rsp = 0;
    return VantorGuestThreadEnter(reinterpret_cast<u64>(&RunStackCall),
                                  reinterpret_cast<u64>(&call), stack_top, &host_rsp);
}

Tcb* BuildGuestTcb(Linker& linker, u8* block, u64 static_size) {
    std::memset(block, 0, Common::AlignUp(static_size, 32) + sizeof(Tcb));
    const u32 count = linker.max_tls_index;
    // Two header words, then one slot per module: a max_tls_index of 3 takes five words.
    auto* dtv = static_cast<u64*>(std::calloc(count + 2, sizeof(u64)));
    ASSERT_MSG(dtv, "Unable to allocate guest TCB");
    dtv[0] = linker.dtv_generation_counter;
    dtv[1] = count;
    auto* tcb = reinterpret_cast<Tcb*>(block + static_size);
    tcb->tcb_self = tcb;
    tcb->tcb_dtv = dtv;
    linker.InitStaticTls(reinterpret_cast<u8*>(tcb), static_size, dtv);
    return tcb;
}

void* SetupGuestThreadTcb(Linker& linker, bool is_primary) {
    const Linker::TlsBlock made = linker.AllocateTlsForThread(is_primary);
    ASSERT_MSG(made.block, "Unable to allocate guest TCB");
    Tcb* tcb = BuildGuestTcb(linker, made.block, made.static_size);
    SetTcbBase(tcb);
    return tcb;
}

} // namespace Core
