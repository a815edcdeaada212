#pragma once

#include "common/alignment.h"
#include "core/module.h"
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace Test {

/// Code memory on the host heap for loader tests that need neither the guest address window
/// nor executable pages. Records every protection change.
class HostCodeMemory final : public Core::CodeMemory {
public:
    struct ProtectCall {
        VAddr address;
        u64 size;
        Core::MemoryProt prot;
    };

    ~HostCodeMemory() override {
        for (void* block : blocks) {
            std::free(block);
        }
    }

    VAddr MapCode(VAddr, u64 size, std::string_view name) override { return Allocate(size); }
    bool Protect(VAddr address, u64 size, Core::MemoryProt prot) override {
        protects.push_back({address, size, prot});
        return true;
    }
    VAddr MapData(u64 size, std::string_view) override { return Allocate(size); }

    /// The last protection set on the page that holds the address.
    Core::MemoryProt ProtectionAt(VAddr address) const {
        Core::MemoryProt prot = Core::MemoryProt::NoAccess;
        for (const auto& call : protects) {
            if (address >= call.address && address - call.address < call.size) {
                prot = call.prot;
            }
        }
        return prot;
    }

    std::vector<ProtectCall> protects;

private:
    VAddr Allocate(u64 size) {
        size = Common::AlignUp(size, 0x4000);
        void* block = std::aligned_alloc(0x4000, size);
        if (!block) {
            return 0;
        }
        std::memset(block, 0, size);
        blocks.push_back(block);
        return reinterpret_cast<VAddr>(block);
    }

    std::vector<void*> blocks;
};

} // namespace Test
