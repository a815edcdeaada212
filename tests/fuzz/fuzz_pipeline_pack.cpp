// Walks a pipeline cache pack and touches every entry it reports.
#include "render/cache_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parsed = Storage::Pack::Parse(std::span<const u8>{data, size});
    volatile u8 sink = 0;
    for (const auto& entry : parsed.entries) {
        for (const char c : entry.name) {
            sink = sink + static_cast<u8>(c);
        }
        for (u64 i = 0; i < entry.size; ++i) {
            sink = sink + entry.data[i];
        }
    }
    return 0;
}
