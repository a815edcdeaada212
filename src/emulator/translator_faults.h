#pragma once

// The shader translator's hold on the process: walker faults go to the signal dispatcher, and
// guest mappings restore the walker loads that faulted where memory now exists.

#include "core/memory_observer.h"
#include "shader_translator/ir/srt_walker.h"

namespace Core {

/// Registers the walker's handler with SignalDispatch and defers its log lines to the
/// dispatcher's reporting thread. The start-up installs one with
/// Shader::IR::SetSrtWalkerFaultHost; it lives to the end of the process.
class SrtWalkerFaults final : public Shader::IR::SrtWalkerFaultHost {
public:
    void RegisterHandler(Handler handler) override;
    bool Defer(DeferredWork work, u64 a, u64 b, u64 c) override;
};

/// The shader walkers' memory observer (its own slot, told after the renderer's): a mapping, or
/// memory made readable, restores the walker loads patched over it.
class SrtWalkerMapWatch : public MemoryObserver {
public:
    void MapMemory(VAddr address, u64 size) override;
    void ReprotectRange(VAddr address, u64 size, bool read, bool write, bool execute) override;
};

} // namespace Core
