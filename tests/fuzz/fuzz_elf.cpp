// Reads an executable, builds its module and maps, relocates and protects it in host memory,
// as the linker does for the game and its libraries.
#include "common/alignment.h"
#include "core/loader/elf.h"
#include "core/module.h"
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Zeroed host blocks; images larger than a real module are refused as a full address space
// would refuse them.
class HostMemory final : public Core::CodeMemory {
public:
    ~HostMemory() override {
        for (void* block : blocks) {
            std::free(block);
        }
    }
    VAddr MapCode(VAddr, u64 size, std::string_view) override { return Allocate(size); }
    bool Protect(VAddr, u64, Core::MemoryProt) override { return true; }
    VAddr MapData(u64 size, std::string_view) override { return Allocate(size); }

private:
    VAddr Allocate(u64 size) {
        if (size == 0 || size > 256_MB) {
            return 0;
        }
        size = Common::AlignUp(size, 0x4000);
        void* block = std::aligned_alloc(0x4000, size);
        if (block == nullptr) {
            return 0;
        }
        std::memset(block, 0, size);
        blocks.push_back(block);
        return reinterpret_cast<VAddr>(block);
    }
    std::vector<void*> blocks;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Core::Loader::Elf elf;
    if (!elf.Open(std::vector<u8>(data, data + size), "fuzz.bin") || !elf.IsElfFile()) {
        return 0;
    }
    elf.SdkVersion();
    std::string error;
    auto module = Core::Module::Create(std::move(elf), "fuzz.bin", 0, error);
    if (!module) {
        return 0;
    }
    HostMemory memory;
    if (!module->Map(memory, 0, error)) {
        return 0;
    }
    module->Relocate(memory, [](const Core::Module&, const Core::ImportBinding&) {
        return Core::Module::Resolution{.address = 0x1000};
    });
    module->ApplyProtections(memory);
    return 0;
}
