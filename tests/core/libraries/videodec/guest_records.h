#pragma once

// Helpers of the video-decoder tests: the game's records as byte arrays with typed fields, and
// the comparison of a frame buffer's NV12 picture with a reference picture.

#include "common/types.h"
#include "video_streams.h"
#include <array>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace Test {

/// A record of the game: N bytes starting with its size word (N unless given).
template <std::size_t N>
struct Record {
    alignas(8) std::array<u8, N> bytes{};

    explicit Record(u64 size = N) { Set<u64>(0, size); }
    template <typename T>
    void Set(std::size_t offset, T value) {
        std::memcpy(bytes.data() + offset, &value, sizeof(T));
    }
    template <typename T>
    T Get(std::size_t offset) const {
        T value;
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
        return value;
    }
    void* Ptr() { return bytes.data(); }
    u64 Address() { return reinterpret_cast<u64>(bytes.data()); }
};

inline u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

/// Whether the NV12 picture at buffer (pitch P, aligned height A) holds the reference in its
/// W x H region, every sample within tolerance, and repeats its last rows up to A.
inline ::testing::AssertionResult PictureMatches(const u8* buffer, const VideoFrame& want,
                                                 int tolerance) {
    const u64 w = want.width;
    const u64 h = want.height;
    const u64 pitch = AlignUp(w, 64);
    const u64 aligned = AlignUp(h, 16);
    const u64 chroma_rows = (h + 1) / 2;
    const auto row_matches = [&](const u8* got, const u8* ref, u64 bytes) {
        for (u64 x = 0; x < bytes; ++x) {
            if (std::abs(int{got[x]} - int{ref[x]}) > tolerance) {
                return false;
            }
        }
        return true;
    };
    for (u64 r = 0; r < aligned; ++r) {
        const u32 src = static_cast<u32>(std::min(r, h - 1));
        if (!row_matches(buffer + r * pitch, want.Luma(src), w)) {
            return ::testing::AssertionFailure() << "luma row " << r << " of " << w << "x" << h;
        }
    }
    const u8* chroma = buffer + pitch * aligned;
    for (u64 r = 0; r < aligned / 2; ++r) {
        const u32 src = static_cast<u32>(std::min(r, chroma_rows - 1));
        if (!row_matches(chroma + r * pitch, want.Chroma(src), want.ChromaWidth())) {
            return ::testing::AssertionFailure() << "chroma row " << r << " of " << w << "x" << h;
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace Test
