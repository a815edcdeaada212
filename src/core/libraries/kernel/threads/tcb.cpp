#include "common/alignment.h"
#include "common/assert.h"
#include "common/host/kernel_interrupt.h"
#include "common/host/reserved_memory.h"
#include "common/logging/log.h"
#include "core/guest_entry.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/libs.h"
#include "core/linker.h"
#include "core/memory.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Libraries::Kernel {

namespace {

/// The top of the stack area: the first new stack ends here.
constexpr VAddr StackAreaTop = 0x7EFDF4000ULL;

/// The top of a stack that is cleared in place on reuse: one host page, which every thread
/// writes.
constexpr u64 StackHotTop = 0x1000;

struct TlsIndex {
    u64 ti_module;
    u64 ti_offset;
};

/// Gives a TLS block back to the allocator that made it: the game's heap when it has one,
/// else the host heap.
void ReleaseHeapBlock(VAddr heap_api, void* block) {
    if (heap_api != 0) {
        using FreeFunc = void (*)(void*);
        Common::Host::HostCallScope scope;
        reinterpret_cast<FreeFunc>(reinterpret_cast<const u64*>(heap_api)[1])(block);
    } else {
        std::free(block);
    }
}

// Blocks of primary threads live in guest memory; they are unmapped, never passed to a heap.
void ReleasePrimaryBlock(void* block, u64 size) {
    Core::GetMemoryManager()->UnmapMemory(reinterpret_cast<VAddr>(block),
                                          Common::AlignUp(size, Core::GuestPageSize));
}

void* __tls_get_addr(TlsIndex* index) {
    return Core::Linker::Instance()->TlsGetAddr(index->ti_module, index->ti_offset);
}

} // namespace

Core::Tcb* TcbCtor(Pthread* thread, bool primary) {
    auto* linker = Core::Linker::Instance();
    // The game's allocator runs before the linker's lock is taken.
    const Core::Linker::TlsBlock made = linker->AllocateTlsForThread(primary);
    u8* const block = made.block;
    if (!block) {
        // The game's allocator is out of memory: the thread cannot be made.
        LOG_ERROR(Kernel_Pthread, "Unable to allocate guest TCB");
        return nullptr;
    }
    std::scoped_lock lock{linker->GetMutex()};
    Core::Tcb* tcb = Core::BuildGuestTcb(*linker, block, made.static_size);
    tcb->tcb_thread = thread;
    tcb->tcb_fiber = nullptr;
    thread->tls_block = block;
    thread->tls_heap_api = made.heap_api;
    return tcb;
}

void TcbDtor(Pthread* thread) {
    auto* linker = Core::Linker::Instance();
    Core::Tcb* tcb = thread->tcb;
    u64* dtv = tcb->tcb_dtv;
    const u64 count = dtv[1];
    VAddr heap_api = 0;
    {
        // The game's free runs after the lock is let go.
        std::scoped_lock lock{linker->GetMutex()};
        ASSERT_MSG(count <= linker->max_tls_index, "Out of bounds DTV access");
        heap_api = linker->heap_api.load(std::memory_order_acquire);
    }
    auto* static_start = static_cast<u8*>(thread->tls_block);
    const u64 block_size = static_cast<u64>(reinterpret_cast<u8*>(tcb) - static_start);
    const auto in_static = [&](u64 address) {
        return address >= reinterpret_cast<u64>(static_start) &&
               address < reinterpret_cast<u64>(tcb);
    };
    for (u64 i = 1; i <= count; ++i) {
        const u64 block = dtv[i + 1];
        if (block != 0 && !in_static(block)) {
            ReleaseHeapBlock(heap_api, reinterpret_cast<void*>(block));
        }
    }
    std::free(dtv);
    if (thread->tcb_primary) {
        ReleasePrimaryBlock(static_start, Common::AlignUp(block_size, 32) + sizeof(Core::Tcb));
    } else {
        ReleaseHeapBlock(thread->tls_heap_api, static_start);
    }
    thread->tls_block = nullptr;
}

s32 ThreadState::CreateStack(PthreadAttr* attr) {
    if (attr->stackaddr_attr) {
        attr->guardsize_attr = 0;
        attr->flags |= PthreadAttrFlagStackUser;
        return 0;
    }
    const u64 stacksize = Common::AlignUp(attr->stacksize_attr, ThrPageSize);
    const u64 guardsize = Common::AlignUp(attr->guardsize_attr, ThrPageSize);
    attr->flags &= ~PthreadAttrFlagStackUser;
    void* reused = nullptr;
    {
        std::scoped_lock lock{thread_list_lock};
        SpareStack* spare = nullptr;
        if (stacksize == ThrStackDefault && guardsize == ThrPageSize) {
            if (!default_stacks.empty()) {
                spare = default_stacks.back();
                default_stacks.pop_back();
            }
        } else {
            for (auto it = other_stacks.begin(); it != other_stacks.end(); ++it) {
                if ((*it)->stacksize == stacksize && (*it)->guardsize == guardsize) {
                    spare = *it;
                    other_stacks.erase(it);
                    break;
                }
            }
        }
        if (spare) {
            reused = spare->stackaddr;
        }
    }
    if (reused) {
        // A reused stack reads as zero. Its top host page, which every thread writes (and
        // which holds the spare-stack note), is cleared in place: giving it back would only
        // make the next thread fault a fresh one in at once. The pages below go back to the host,
        // which gives zeroed ones on first touch, so only the pages a thread uses are ever written.
        // Outside the list lock: other creations need not wait for it.
        const u64 hot = std::min<u64>(StackHotTop, stacksize);
        auto* const bytes = static_cast<u8*>(reused);
        std::memset(bytes + stacksize - hot, 0, hot);
        if (!Common::Host::DiscardSharedPages(bytes, stacksize - hot)) {
            std::memset(bytes, 0, stacksize - hot);
        }
        attr->stackaddr_attr = reused;
        return 0;
    }
    // New stacks go downward through the stack area, each into the highest free range below
    // the last one, and never over another mapping: the map refuses a range that stopped being
    // free since the search, and the search runs again. Each stack stays a mapping of its own,
    // never merged with the stack next to it.
    auto* memory = Core::GetMemoryManager();
    const u64 total = stacksize + guardsize;
    VAddr mapped = 0;
    s32 result = Core::VmmStatus::NoMemory;
    for (int attempt = 0; attempt < 16 && result != 0; ++attempt) {
        VAddr top;
        {
            std::scoped_lock lock{thread_list_lock};
            top = next_stack != 0 ? next_stack : StackAreaTop;
        }
        const VAddr at = memory->SearchFreeDown(top, total);
        if (at == Core::InvalidAddress) {
            break;
        }
        result = memory->MapMemory(&mapped, at, total, Core::MemoryProt::CpuReadWrite,
                                   Core::MemoryMapFlags::Fixed | Core::MemoryMapFlags::NoOverwrite |
                                       Core::MemoryMapFlags::NoCoalesce,
                                   Core::VMAType::Stack);
    }
    if (result == 0) {
        std::scoped_lock lock{thread_list_lock};
        next_stack = next_stack == 0 ? mapped : std::min(next_stack, mapped);
    } else {
        // The stack area is full: anywhere the map has room.
        result = memory->MapMemory(&mapped, 0, total, Core::MemoryProt::CpuReadWrite,
                                   Core::MemoryMapFlags::NoCoalesce, Core::VMAType::Stack);
    }
    if (result != 0 || mapped == 0) {
        LOG_ERROR(Kernel_Pthread, "Unable to map stack memory: {:#x}", static_cast<u32>(result));
        return -1;
    }
    if (guardsize != 0) {
        const s32 prot = memory->Protect(mapped, guardsize, Core::MemoryProt::NoAccess);
        ASSERT_MSG(prot == 0, "Unable to protect guard page");
    }
    attr->stackaddr_attr = reinterpret_cast<void*>(mapped + guardsize);
    return 0;
}

void ThreadState::FreeStack(PthreadAttr* attr) {
    if (!attr->stackaddr_attr || (attr->flags & PthreadAttrFlagStackUser)) {
        return;
    }
    const u64 stacksize = Common::AlignUp(attr->stacksize_attr, ThrPageSize);
    const u64 guardsize = Common::AlignUp(attr->guardsize_attr, ThrPageSize);
    auto* top = static_cast<u8*>(attr->stackaddr_attr) + stacksize;
    auto* spare = reinterpret_cast<SpareStack*>(top - sizeof(SpareStack));
    spare->stacksize = stacksize;
    spare->guardsize = guardsize;
    spare->stackaddr = attr->stackaddr_attr;
    if (stacksize == ThrStackDefault && guardsize == ThrPageSize) {
        default_stacks.push_back(spare);
    } else {
        other_stacks.push_back(spare);
    }
    attr->stackaddr_attr = nullptr;
}

void RegisterTls(Core::Loader::SymbolsResolver* sym) {
    static const Export Exports[] = {
        LIB_FUNCTION(__tls_get_addr),
    };
    RegisterExports(sym, Exports, "libkernel", "libkernel");
}

} // namespace Libraries::Kernel
