#pragma once

#include "common/types.h"
#include <span>

namespace Common {

/// XXH3-64 (seed 0) of size bytes: the content hash of textures, shaders, pipelines and cache
/// files. The same value `xxhsum -H3` prints.
[[nodiscard]] u64 ComputeHash64(const void* data, std::size_t size) noexcept;

[[nodiscard]] inline u64 ComputeHash64(std::span<const u8> data) noexcept {
    return ComputeHash64(data.data(), data.size());
}

} // namespace Common
