// Searches bytes for compute shaders as the generic compute preparation searches a game
// archive: read whole or in small windows, the search finds the same entries, and every entry
// names code inside the bytes.
#include "render/vulkan/vk_generic_compute.h"
#include <cstdlib>
#include <cstring>
#include <unordered_set>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Render::Vk;
    const ArchiveReader read = [data, size](u64 offset, std::span<u8> out) {
        if (offset > size || out.size() > size - offset) {
            std::abort(); // the search asked for bytes past the archive
        }
        std::memcpy(out.data(), data + offset, out.size());
        return true;
    };
    std::unordered_set<u64> whole_taken;
    std::unordered_set<u64> window_taken;
    const auto whole = FindArchiveComputeShaders(read, size, 0, whole_taken);
    const auto windows = FindArchiveComputeShaders(read, size, 0, window_taken, 64);
    if (whole != windows) {
        std::abort();
    }
    for (const GenericComputeIndexEntry& e : whole) {
        if (e.code_dwords == 0 || e.code_start > size ||
            u64{e.code_dwords} * 4 > size - e.code_start) {
            std::abort();
        }
    }
    return 0;
}
