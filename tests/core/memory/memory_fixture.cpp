/*
 * Places a test file in guest memory through the caller's callbacks in one of three ways: a view
 * of a host handle, a byte copy into anonymous memory, or a refusal.
 */
#include "core/memory/memory_fixture.h"

namespace Test {

bool TestFile::MapInto(VAddr address, u64 size, u64 offset, Core::MemoryProt prot,
                       const Core::FileMapCallbacks& callbacks) {
    ++map_calls;
    if (on_map) {
        on_map();
    }
    switch (flavour) {
    case Flavour::Host:
        callbacks.map_view(address, size, offset, prot, callbacks.host_handle);
        return true;
    case Flavour::Archive: {
        callbacks.map_anonymous(address, size);
        if (guest_pointer) {
            for (u64 i = 0; i < size; ++i) {
                const u64 at = offset + i;
                *guest_pointer(address + i) = at < data.size() ? data[at] : 0;
            }
        }
        // Set last, after the bytes are written, as prot may not allow writing.
        callbacks.protect(address, size, prot);
        return true;
    }
    case Flavour::Refuses:
        return false;
    }
    return false;
}

} // namespace Test
