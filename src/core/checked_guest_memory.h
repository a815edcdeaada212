#pragma once

// The GPU's view of guest memory over the memory manager, for the program to hand the command
// processor and the shader translator (which know only AmdGpu::GuestMemory).

#include "render/amdgpu/guest_memory.h"

namespace Core {

class MemoryManager;

/// Guest memory through the memory manager's backing.
class CheckedGuestMemory final : public AmdGpu::GuestMemory {
public:
    explicit CheckedGuestMemory(MemoryManager& memory) : memory{memory} {}

protected:
    bool OnIsMapped(VAddr addr, u64 size) override;
    bool OnRead(VAddr addr, void* dst, u64 size) override;
    bool OnWrite(VAddr addr, const void* src, u64 size) override;

private:
    MemoryManager& memory;
};

} // namespace Core
