/*
 * Works out which bytes and which indices a draw reads. A caller adds one window per instance with
 * AddInstanceWindow, then passes the whole list to MergeBufferWindows, which sorts it in place and
 * shrinks it to MaxBufferWindows at most. IndexRangeOf is separate: it scans guest indices and
 * returns the lowest and highest value.
 */
#include "render/vulkan/vk_buffer_windows.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Render::Vk {

void AddInstanceWindow(u64 lo, u64 hi, u64 size, BufferWindows& windows) {
    if (lo > hi) {
        return;
    }
    const u64 end = std::min(size, hi);
    if (lo >= end) {
        return;
    }
    // Rounded up to a dword without wrapping at the top of the range.
    const u64 rounded = (end & 3) == 0 ? end : (end | 3) == ~u64{0} ? end : (end | 3) + 1;
    // With size 100, lo 5 and hi 10 give [4, 12). The outer min matters when the size is no
    // multiple of four: size 10 and hi 10 round to 12, cut back to 10.
    windows.emplace_back(lo & ~u64{3}, std::min(size, rounded));
}

void MergeBufferWindows(BufferWindows& windows) {
    std::sort(windows.begin(), windows.end());
    u64 gap = 0x10000;
    for (;;) {
        // The list is compacted in place, since `out` never passes `i`. The max keeps a long
        // window whole when a later, shorter one lies inside it. A wider gap then works on the
        // merged list, which is still sorted.
        std::size_t out = 0;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (out != 0 && windows[i].first <= windows[out - 1].second + gap) {
                windows[out - 1].second = std::max(windows[out - 1].second, windows[i].second);
            } else {
                windows[out++] = windows[i];
            }
        }
        windows.resize(out);
        if (windows.size() <= MaxBufferWindows) {
            return;
        }
        gap *= 4;
    }
}

namespace {

template <typename T>
std::optional<std::pair<u32, u32>> RangeOf(const void* indices, u32 count, bool restart) {
    constexpr T Restart = std::numeric_limits<T>::max();
    T smallest = Restart;
    T largest = 0;
    bool any = false;
    // Unaligned guest bytes are read a block at a time into an aligned copy; the loops over
    // the copy are branch-free so they vectorise.
    constexpr u32 Block = 1024;
    T block[Block];
    const u8* bytes = static_cast<const u8*>(indices);
    for (u32 first = 0; first < count; first += Block) {
        const u32 n = std::min(Block, count - first);
        std::memcpy(block, bytes + u64{first} * sizeof(T), u64{n} * sizeof(T));
        if (restart) {
            T block_max = 0;
            T block_min = Restart;
            u32 kept = 0;
            for (u32 i = 0; i < n; ++i) {
                const bool is_restart = block[i] == Restart;
                block_max = std::max<T>(block_max, is_restart ? T{0} : block[i]);
                // The restart value is the type's maximum, so it cannot lower the minimum and
                // needs no masking here. `kept` tells a block of nothing but restarts from one
                // with real indices.
                block_min = std::min<T>(block_min, block[i]);
                kept += is_restart ? 0 : 1;
            }
            largest = std::max(largest, block_max);
            smallest = std::min(smallest, block_min);
            any = any || kept != 0;
        } else {
            for (u32 i = 0; i < n; ++i) {
                largest = std::max(largest, block[i]);
                smallest = std::min(smallest, block[i]);
            }
            any = true;
        }
    }
    if (!any) {
        return std::nullopt;
    }
    return std::pair<u32, u32>{smallest, largest};
}

} // namespace

std::optional<std::pair<u32, u32>> IndexRangeOf(const void* indices, u32 count, bool wide,
                                                bool restart) {
    if (count == 0) {
        return std::nullopt;
    }
    return wide ? RangeOf<u32>(indices, count, restart) : RangeOf<u16>(indices, count, restart);
}

} // namespace Render::Vk
