#pragma once

// The parts of a huge read-only vertex buffer a draw can read: the windows of each instance,
// merged to a few, and the index range of an indexed draw. Pure computations over their
// inputs, so every recording thread runs them on its own draw without locks.

#include <optional>
#include <utility>
#include <boost/container/small_vector.hpp>
#include "common/types.h"

namespace Render::Vk {

/// Byte-offset pairs [start, end) from the start of the binding.
using BufferWindows = boost::container::small_vector<std::pair<u64, u64>, 8>;

/// A binding of at least this many bytes that its vertex shader only reads is bound by windows.
inline constexpr u64 HugeReadBinding = 0x4000000;
/// The most windows one binding makes resident.
inline constexpr std::size_t MaxBufferWindows = 16;

/// Adds the window of one instance that reads [lo, hi] of a binding of size bytes: dword
/// aligned and cut at the size; nothing when the instance reads nothing inside the binding.
void AddInstanceWindow(u64 lo, u64 hi, u64 size, BufferWindows& windows);

/// Sorts the windows and joins those less than a gap apart: 64 KiB first, then four times
/// wider while more than MaxBufferWindows remain.
void MergeBufferWindows(BufferWindows& windows);

/// The smallest and the largest of count indices (16- or 32-bit) as {smallest, largest};
/// with restart on the all-ones index is left out. None when there is no index to count.
std::optional<std::pair<u32, u32>> IndexRangeOf(const void* indices, u32 count, bool wide,
                                                bool restart);

} // namespace Render::Vk
