#pragma once

#include "common/types.h"

namespace Render::Vk {

/// A range of mip levels and array layers of an image.
struct SubresourceRange {
    u16 base_level = 0;
    u16 base_layer = 0;
    u16 level_count = 1;
    u16 layer_count = 1;

    bool operator==(const SubresourceRange&) const = default;
};

/// The last transition the runtime asked for on one backing of an image.
struct TransitionMemo {
    u32 layout = 0;
    u64 access = 0;
    u64 stage = 0;
    SubresourceRange range{};
    bool has_range = false;
    bool valid = false;
};

} // namespace Render::Vk
