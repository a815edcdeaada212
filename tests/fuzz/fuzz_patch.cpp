// Patch files: the XML patches (applied to a scratch image the size of a small executable)
// and the patch index, chosen by the input's first byte.
#include "common/memory_patcher.h"
#include <sys/mman.h>

namespace {
constexpr u64 ImageSize = 1_MB;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text{reinterpret_cast<const char*>(data + 1), size - 1};
    std::string error;
    if (data[0] & 1) {
        MemoryPatcher::ParsePatchIndex(text, error);
        return 0;
    }
    const auto patches = MemoryPatcher::ParsePatchXml(text, error);
    if (!patches) {
        return 0;
    }
    static void* image = [] {
        void* p = mmap(nullptr, ImageSize, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }();
    if (image != nullptr) {
        MemoryPatcher::ApplyPatches(*patches, "CUSA51807", reinterpret_cast<u64>(image),
                                    ImageSize);
    }
    return 0;
}
