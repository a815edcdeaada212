#pragma once

#include "core/checked_guest_memory.h"

namespace Core {

class MemoryManager;

/// The shader translator's reads of guest memory (fetch shaders, descriptor tables): only
/// ranges wholly inside readable mappings of the memory manager (a free area inside the map is
/// refused, not read as zeros). Bound from construction until Unbind or destruction; one at a
/// time.
class TranslatorGuestMemory {
public:
    explicit TranslatorGuestMemory(MemoryManager& memory);
    ~TranslatorGuestMemory();

    TranslatorGuestMemory(const TranslatorGuestMemory&) = delete;
    TranslatorGuestMemory& operator=(const TranslatorGuestMemory&) = delete;

    /// From now on every translator read of guest memory is refused. Translations already
    /// reading may still use this object: keep it alive.
    void Unbind();

private:
    class MappedOnly final : public AmdGpu::GuestMemory {
    public:
        explicit MappedOnly(MemoryManager& memory) : checked{memory} {}

    protected:
        bool OnIsMapped(VAddr addr, u64 size) override;
        bool OnRead(VAddr addr, void* dst, u64 size) override;
        bool OnWrite(VAddr addr, const void* src, u64 size) override;

    private:
        CheckedGuestMemory checked;
    };

    MappedOnly memory;
    bool bound = true;
};

} // namespace Core
