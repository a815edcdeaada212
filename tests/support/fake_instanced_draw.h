#pragma once

// A stand-in for the game's instanced draw function in a synthetic image: the game's own
// prologue and end-of-draw load at their offsets, and a body between them that writes a
// chosen run of PM4 packets into the draw context's command buffer the way the engine does
// (write pointer at context + 0x18, end pointer at + 0x10), with the command buffer in r12 at
// the end. Native draws' tests and benchmark run it hooked and unhooked.

#include "common/types.h"
#include "support/synthetic_image.h"
#include <array>
#include <vector>

namespace Test {

/// What one call of the fake draw writes, and what its body saw.
struct DrawWriter {
    std::vector<u32> words;
    /// The call also takes 0x100 bytes from the end of the buffer (as a call that ran out of
    /// room in its chunk does).
    bool move_end = false;
    /// The five arguments the body got.
    u64 seen[5] = {};
};

/// Offsets of the game function and its end site.
inline constexpr u64 DrawEntry = 0x43D480;
inline constexpr u64 DrawBody = 0x43D486;
inline constexpr u64 DrawEndSite = 0x43D562;
inline constexpr u64 DrawAfterEnd = 0x43D569;
inline constexpr u64 DrawLoadedWord = 0xD9DE00;
/// What the end site's load reads in the fake image.
inline constexpr u64 DrawLoadedValue = 0x1234567890ABCDEF;

/// Where in the draw context the fake draw finds its writer (a slot the hooks do not read).
inline constexpr u64 WriterSlot = 0xC3F0;

/// Places the function in the image; each call takes its packets from the writer its context
/// names, so threads with contexts of their own draw apart.
void PlaceFakeInstancedDraw(SyntheticImage& image);

/// The function at its entry (System V, as the game calls it).
using InstancedDrawFn = void (*)(const u8* draw_state, u8* context, u64 third, u64 instances,
                                 const u8* values);
inline InstancedDrawFn FakeInstancedDraw(const SyntheticImage& image) {
    return reinterpret_cast<InstancedDrawFn>(image.At(DrawEntry));
}

/// The game function's arguments as the engine lays them out: a draw state whose shader pair
/// names a vertex and a pixel shader (stage registers from + 8), a draw context whose own
/// command buffer (at + 8) is its current one, and draw values with the index buffer's address
/// and count.
struct DrawCall {
    explicit DrawCall(DrawWriter& writer);
    DrawCall(const DrawCall&) = delete;
    DrawCall& operator=(const DrawCall&) = delete;

    /// The command buffer: bytes from begin, written from begin + skip.
    void SetBuffer(u8* begin, u64 bytes, u64 skip = 0);
    u8* WritePosition() const;
    u8* EndPointer() const;
    /// Calls the function at the image's draw entry.
    void Run(const SyntheticImage& image, u32 instances, u64 third = 0x3333) const;

    static constexpr u64 IndexAddress = 0x812345600;
    static constexpr u32 IndexCount = 36;

    std::vector<u8> context = std::vector<u8>(0xC400, 0);
    std::array<u8, 0x20> draw_state{};
    std::array<u64, 16> pair{};
    std::array<u32, 16> vs{0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    std::array<u32, 16> ps{0, 0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
                           0xAB, 0xAC};
    std::array<u8, 0x70> values{};
};

} // namespace Test
