#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>
#include "common/types.h"

// The host's replacement of one recognised compute shader of the game, which copies lists of
// element ranges between two buffers: its dispatch becomes buffer copies. This part reads the
// dispatch's command list through checked guest reads, bounds every range by the buffers'
// descriptors and groups the copies into batches whose source and destination each span at
// most 64 MiB, so each batch needs one buffer look-up per side.
namespace AmdGpu {
class GuestMemory;
}
namespace Shader {
struct Info;
}
namespace Render {
class BufferCache;
}

namespace Render::Vk {

/// The recognised shader's hash (the 64-bit hash with its upper half zero).
inline constexpr u64 HleCopyShaderHash = 0xFEFEBF9F;
/// The largest guest range one batch spans on either side.
inline constexpr u64 HleCopyBatchSpan = 0x4000000;

struct HleCopyRegion {
    u64 src_offset; ///< from the source buffer's base address
    u64 dst_offset;
    u64 size;
};

/// One batch: the guest ranges it covers and its regions, rebased to the ranges' starts.
struct HleCopyBatch {
    VAddr src_address;
    u64 src_size;
    VAddr dst_address;
    u64 dst_size;
    u32 first_region;
    u32 region_count;
};

/// The copies of one dispatch; kept by the caller and reused, so steady dispatches allocate
/// nothing.
struct HleCopyPlan {
    std::vector<HleCopyRegion> regions;
    std::vector<HleCopyBatch> batches;
    std::vector<u32> command_words;
};

/// Plans the copies of a dispatch of the recognised shader from its first three buffer
/// descriptors (commands, source, destination) and its group count in X. False, with the
/// reason, when the dispatch must run as an ordinary one: strides that break the shader's
/// layout, commands or ranges outside their buffers, or command words that cannot be read.
/// A count of 0 plans nothing and succeeds.
bool PlanHleCopy(std::span<const std::array<u32, 4>, 3> sharps, u32 groups_x,
                 AmdGpu::GuestMemory& memory, HleCopyPlan& plan, std::string& reason);

class Runtime;

/// Performs a dispatch of the recognised copy shader with buffer copies: the commands are read
/// and planned, each batch's two guest ranges are obtained from the buffer cache (the source
/// read, the destination written) and copied. True when the dispatch was performed here and
/// must not be dispatched; false for any other shader, and for a dispatch that must run as an
/// ordinary one (the plan's reason is logged, at most a few times). `plan` is the caller's,
/// reused from dispatch to dispatch.
bool RunShaderHle(const Shader::Info& info, u32 groups_x, BufferCache& buffer_cache,
                  Runtime& runtime, AmdGpu::GuestMemory& memory, HleCopyPlan& plan);

} // namespace Render::Vk
