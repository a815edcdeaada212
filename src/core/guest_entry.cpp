#include "core/guest_entry.h"
#include "common/alignment.h"
#include "common/assert.h"
#include "core/linker.h"
#include "core/tls.h"
#include <cstdlib>
#include <cstring>

namespace Core {

void* SetupGuestThreadTcb(Linker& linker, bool is_primary) {
    const Linker::TlsBlock made = linker.AllocateTlsForThread(is_primary);
    u8* const block = made.block;
    ASSERT_MSG(block, "Unable to allocate guest TCB");
    const u64 static_size = made.static_size;
    std::memset(block, 0, Common::AlignUp(static_size, 32) + sizeof(Tcb));

    const u32 count = linker.max_tls_index;
    auto* dtv = static_cast<u64*>(std::calloc(count + 2, sizeof(u64)));
    ASSERT_MSG(dtv, "Unable to allocate guest TCB");
    dtv[0] = linker.dtv_generation_counter;
    dtv[1] = count;

    auto* tcb = reinterpret_cast<Tcb*>(block + static_size);
    tcb->tcb_self = tcb;
    tcb->tcb_dtv = dtv;
    if (Module* main = linker.GetModule(0); main && main->tls.image_size != 0) {
        u8* tls_block = reinterpret_cast<u8*>(tcb) - main->tls.offset;
        std::memcpy(tls_block, reinterpret_cast<const void*>(main->tls.image_address),
                    main->tls.init_image_size);
        ASSERT(main->tls.index <= count);
        dtv[main->tls.index + 1] = reinterpret_cast<u64>(tls_block);
    }
    SetTcbBase(tcb);
    return tcb;
}

} // namespace Core
