#pragma once

// The processor's extended state (x87, SSE, AVX and whatever else XCR0 enables) as the code
// that runs host code in the middle of guest code keeps it: the trampolines of the thread
// interrupt and the raw system calls, and the game hooks' caves.

#include "common/types.h"
#include <cpuid.h>

namespace Common::Host {

/// Bytes an xsave of every feature XCR0 enables needs (the standard form; the compacted form
/// needs no more), a 64-byte multiple; 0 when the processor or the host lacks xsave, where
/// fxsave's 512 bytes keep the legacy state.
inline u64 XsaveAreaSize() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    constexpr unsigned OsXsave = 1u << 27;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & OsXsave)) {
        return 0;
    }
    if (!__get_cpuid_count(0xD, 0, &eax, &ebx, &ecx, &edx) || ebx < 576) {
        return 0;
    }
    return (static_cast<u64>(ebx) + 63) & ~u64{63};
}

} // namespace Common::Host
