// Parses a game's playgo-chunk.dat and asks what the PlayGo library would.
#include "core/file_format/playgo_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PlaygoFile file;
    if (file.Load(std::span<const u8>{data, size})) {
        u64 total = 0;
        for (const auto& chunk : file.GetChunks()) {
            total += chunk.total_size;
        }
        (void)total;
    }
    file.HasChunkFile();
    return 0;
}
