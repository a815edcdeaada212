#pragma once

// A playgo-chunk.dat made in memory, for the chunk-file reader's and the PlayGo library's tests.

#include <cstring>
#include <vector>
#include "common/types.h"

namespace Test {

namespace Detail {
template <typename T>
void PutLe(std::vector<u8>& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof(T));
}
} // namespace Detail

/// A chunk file with chunks of the given mchunk ids; mchunk m has size (m + 1) * 0x1000.
inline std::vector<u8> MakePlaygo(const std::vector<std::vector<u16>>& chunks, u16 mchunk_count) {
    std::vector<u8> b(256);
    Detail::PutLe<u32>(b, 0, 0x6F676C70);
    Detail::PutLe<u16>(b, 0x0A, static_cast<u16>(chunks.size()));
    Detail::PutLe<u16>(b, 0x0C, mchunk_count);
    const u32 attrs = 256;
    const u32 ids = attrs + static_cast<u32>(chunks.size()) * 32;
    u32 id_count = 0;
    for (const auto& c : chunks) {
        id_count += static_cast<u32>(c.size());
    }
    const u32 mattrs = ids + id_count * 2;
    b.resize(mattrs + mchunk_count * 16);
    Detail::PutLe<u32>(b, 16, static_cast<u32>(b.size()));
    Detail::PutLe<u32>(b, 0xC0, attrs);
    Detail::PutLe<u32>(b, 0xC4, static_cast<u32>(chunks.size()) * 32);
    Detail::PutLe<u32>(b, 0xC8, ids);
    Detail::PutLe<u32>(b, 0xCC, id_count * 2);
    Detail::PutLe<u32>(b, 0xD8, mattrs);
    Detail::PutLe<u32>(b, 0xDC, mchunk_count * 16);
    u32 id_at = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        Detail::PutLe<u16>(b, attrs + i * 32 + 14, static_cast<u16>(chunks[i].size()));
        Detail::PutLe<u32>(b, attrs + i * 32 + 24, id_at * 2);
        for (u16 m : chunks[i]) {
            Detail::PutLe<u16>(b, ids + id_at * 2, m);
            ++id_at;
        }
    }
    for (u16 m = 0; m < mchunk_count; ++m) {
        Detail::PutLe<u64>(b, mattrs + m * 16 + 8, (m + 1) * 0x1000ull);
    }
    return b;
}

} // namespace Test
