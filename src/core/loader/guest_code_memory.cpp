/*
 * Implements CodeMemory on top of the memory manager, so that modules and their data become guest
 * mappings. The manager's result codes are turned into the interface's own convention: the mapping
 * calls return an address or 0, and Protect returns whether it succeeded. Sizes to map are rounded
 * up to whole guest pages.
 */
#include "common/alignment.h"
#include "common/logging/log.h"
#include "core/memory.h"
#include "core/module.h"

namespace Core {

namespace {

class GuestCodeMemory final : public CodeMemory {
public:
    explicit GuestCodeMemory(MemoryManager* memory_) : memory(memory_) {}

    VAddr MapCode(VAddr hint, u64 size, std::string_view name) override {
        VAddr out = 0;
        // The mapping starts out writable and executable; Protect can change that afterwards. The
        // caller has to use the returned address, not assume the hint.
        const s32 result = memory->MapMemory(&out, hint, Common::AlignUp(size, GuestPageSize),
                                             MemoryProt::CpuReadWrite | MemoryProt::CpuExec,
                                             MemoryMapFlags::NoFlags, VMAType::Code, name);
        if (result != 0) {
            LOG_ERROR(Core_Linker, "Unable to map {:#x} bytes of code for {}: {:#x}", size, name,
                      static_cast<u32>(result));
            return 0;
        }
        return out;
    }

    bool Protect(VAddr address, u64 size, MemoryProt prot) override {
        return memory->Protect(address, size, prot) == 0;
    }

    VAddr MapData(u64 size, std::string_view name) override {
        VAddr out = 0;
        const s32 result = memory->MapMemory(&out, 0, Common::AlignUp(size, GuestPageSize),
                                             MemoryProt::CpuReadWrite, MemoryMapFlags::NoFlags,
                                             VMAType::Flexible, name);
        return result == 0 ? out : 0;
    }

    VAddr MapLowData(u64 size, std::string_view name) override {
        // The last 256 MiB below 4 GiB: executables with fixed addresses load at the bottom
        // of the area, and their own fixed mappings follow them upwards.
        constexpr VAddr LowSearchStart = 0xF0000000ULL;
        constexpr VAddr Limit = 0x100000000ULL;
        VAddr out = 0;
        const u64 aligned = Common::AlignUp(size, GuestPageSize);
        const s32 result =
            memory->MapMemory(&out, LowSearchStart, aligned, MemoryProt::CpuReadWrite,
                              MemoryMapFlags::NoFlags, VMAType::Flexible, name);
        if (result != 0) {
            return 0;
        }
        // The search start is no upper bound, so the result is checked and given back when it ends
        // too high. At 0xFFFF0000, 0x10000 bytes end exactly at the limit and are kept, while
        // 0x20000 bytes are unmapped.
        if (out + aligned > Limit) {
            memory->UnmapMemory(out, aligned);
            return 0;
        }
        return out;
    }

    void SetupMemoryRegions(u64 flexible_size, bool neo_full_size, bool base_full_size) override {
        memory->SetupMemoryRegions(flexible_size, neo_full_size, base_full_size);
    }

private:
    // Not owned: the manager must outlive this object.
    MemoryManager* memory;
};

} // namespace

std::unique_ptr<CodeMemory> MakeGuestCodeMemory() {
    return std::make_unique<GuestCodeMemory>(GetMemoryManager());
}

} // namespace Core
