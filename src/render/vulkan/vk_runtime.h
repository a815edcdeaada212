#pragma once

#include <atomic>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>
#include <boost/container/small_vector.hpp>
#include "common/types.h"
#include "render/texture_cache/backing_samples.h"
#include "render/vulkan/transition_memo.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_staging_buffer_pool.h"

namespace Render {
class BlitHelper;
class Buffer;
class Image;
struct ImageInfo;
} // namespace Render

namespace Render::Vk {

class Instance;
class Scheduler;

/// Access classes of buffer accesses (low 32 bits of a synchronization-2 access mask).
inline constexpr u64 ReadAccessMask = 0x8AAE;
inline constexpr u64 WriteAccessMask = 0x2011540;
/// Accesses that a transition must always pass on to the image (writes the memo cannot skip).
inline constexpr u64 ImageMemoBreakerMask = 0x11040;

/// Why render passes were ended and how many barriers were emitted, per thread.
struct RuntimeCounters {
    u64 passes_ended_by_buffer_barriers = 0;
    u64 passes_ended_by_feedback_barriers = 0;
    u64 passes_ended_by_depth_barriers = 0;
    u64 passes_ended_by_colour_barriers = 0;
    u64 passes_ended_by_access_only_barriers = 0;
    u64 barriers = 0;
    u64 copies_tried_ahead = 0;
    u64 copies_recorded_ahead = 0;
};
/// The calling thread's counters.
RuntimeCounters& ThreadRuntimeCounters();

/// Bytes of the buffer that a buffer-image copy region touches from its buffer offset: the
/// last row of the last slice counts only its own width. 0 for a format without block size.
u64 BufferImageCopySpan(const VkBufferImageCopy& region, VkFormat format);
/// Bytes of one texel block of the format; 0 for VK_FORMAT_UNDEFINED (the format tables' answer
/// to a format the guest named and the device lacks), which the format traits refuse.
u32 FormatBlockBytes(VkFormat format);
/// Width and height in texels of one block of the format, at least 1; {1, 1} when undefined.
std::array<u32, 2> FormatBlockExtent(VkFormat format);

/// The source and destination layer counts of one copy region between images of these types
/// (depth: the 3D side's depth at the level), coerced to what the types allow, with a warning.
std::pair<u32, u32> SanitizeCopyLayers(u64 src_type, u16 src_layers, u64 dst_type,
                                       u16 dst_layers, u32 depth);
/// One region per mip level that both images have, each clamped to both images.
boost::container::small_vector<VkImageCopy, 8> CopyImageRegions(const ImageInfo& src,
                                                                 VkImageAspectFlags src_aspect,
                                                                 const ImageInfo& dst,
                                                                 VkImageAspectFlags dst_aspect);

/// The renderer's one owner of pending synchronisation and of transfers. Callers transition
/// images and test buffer ranges against the trackers of the current barrier epoch, call
/// FlushBarriers on a hazard, record, then track their accesses. Not thread-safe: its callers
/// take turns.
class Runtime final : public BackingSampleChanger {
public:
    /// The helper that blits, resolves and reinterprets images for the runtime.
    BlitHelper& GetBlitHelper() const { return *blit_helper; }
    /// Buffer copy regions; four are kept without a heap allocation.
    using CopyList = boost::container::small_vector<VkBufferCopy, 4>;

    /// With the base blit helper, which draws nothing and says so.
    Runtime(const Instance& instance, Scheduler& scheduler);
    /// With the blit helper that draws between sample counts and kinds.
    Runtime(const Instance& instance, Scheduler& scheduler,
            std::unique_ptr<BlitHelper> blit_helper);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    /// Records an access being recorded into the current command buffer.
    void TrackBufferAccess(Buffer& buffer, u64 offset, u64 size, u64 stage, u64 access,
                           bool from_dispatch);
    /// Queues what brings the image (or the range) to the layout for the use; true when at
    /// least one image barrier was queued.
    bool TransitionImage(Image& image, VkImageLayout layout, u64 stage, u64 access,
                         std::optional<SubresourceRange> range = std::nullopt);
    /// Emits everything pending as one pipeline barrier and starts a new epoch.
    void FlushBarriers();

    /// Whether a read of [offset, offset + size) meets a write of this epoch.
    bool ReadHazard(Buffer& buffer, u64 offset, u64 size);
    /// Whether a write of [offset, offset + size) meets a read or write of this epoch.
    bool WriteHazard(Buffer& buffer, u64 offset, u64 size);

    /// The scheduler's current command buffer serial (the use trackers' stamp).
    u64 CurrentSerial() const;

    /// Buffer to buffer copies by the sink rule. Regions are kept inside both buffers.
    void CopyBuffer(Buffer& source, Buffer& destination, std::span<const VkBufferCopy> regions);
    /// The same copy recorded ahead of the current command buffer when nothing in it has used
    /// the destination ranges (no end of the render pass, no barrier); else CopyBuffer.
    void CopyBufferFast(Buffer& source, Buffer& destination,
                        std::span<const VkBufferCopy> regions);
    /// Fills [offset, offset + size) (kept inside the buffer) with the 32-bit value.
    void FillBuffer(Buffer& buffer, u64 offset, u64 size, u32 value);
    /// Copies into the image's own-sample-count backing, recorded directly.
    void CopyBufferToImage(Image& image, Buffer& buffer,
                           std::span<const VkBufferImageCopy> regions);
    void CopyImageToBuffer(Image& image, Buffer& buffer,
                           std::span<const VkBufferImageCopy> regions);

    /// Makes current the image's backing of `samples` samples, creating it on first need;
    /// with `copy` the contents are drawn over from the backing that was current.
    void SetBackingSamples(Image& image, u32 samples, bool copy) override;

    /// Image-to-image transfers on the current backings, recorded into the main command
    /// buffer. Formats are never converted; every copy is clamped to both images.
    /// Every mip level both images have; layers map to slices between 2D and 3D images.
    void CopyImage(Image& src, Image& dst);
    /// The whole source into one level (and layers from base_layer) of a bigger image.
    void ResolveOverlap(Image& src, Image& dst, u32 level, u32 base_layer);
    /// Between a colour and a depth image: a plain copy, a copy through staging memory, or a
    /// draw into a multisampled depth image.
    void CopyColorAndDepth(Image& src, Image& dst);
    /// A layer range of mip level 0 (the range's base layer and count serve both images).
    void CopyImageDirect(Image& src, Image& dst, const SubresourceRange& range);
    /// Resolves (or copies, from a single-sample source) mip level 0 into a single-sample
    /// destination; only the ranges' base layers are read.
    void ResolveImage(Image& src, Image& dst, const SubresourceRange& src_range,
                      const SubresourceRange& dst_range);
    void ClearColorImage(Image& image, const SubresourceRange& range,
                         const VkClearColorValue& color);

    const Instance& instance;
    Scheduler& scheduler;
    const std::unique_ptr<BlitHelper> blit_helper;
    /// Written by the recording thread only; draw workers read both without a lock.
    std::atomic<u64> barrier_epoch = 1;
    bool non_dispatch_access_pending = true;
    std::atomic<u64> untracked_upload_serial = 0;
    boost::container::small_vector<VkImageMemoryBarrier2, 32> image_barriers;
    VkMemoryBarrier2 memory_barrier{};

    struct AccessMemo {
        Buffer* buffer = nullptr;
        u64 offset = 0;
        u64 size = 0;
        u64 epoch = 0;
        u64 serial = 0;
        bool read = false;
        bool write = false;

        bool operator==(const AccessMemo&) const = default;
    };
    std::array<AccessMemo, 64> access_memo{};

    StagingBufferPool staging_pool;

private:
    void CountFlush(bool ending_pass);
    /// CopyBuffer of regions already kept inside both buffers.
    void CopyBufferClamped(Buffer& source, Buffer& destination, const CopyList& list);
    /// The common steps of the buffer-image copies; false when no region was left.
    bool CopyBufferImage(Image& image, Buffer& buffer, std::span<const VkBufferImageCopy> regions,
                         bool to_image);
    /// Source to TRANSFER_SRC, destination to TRANSFER_DST at the stage; flushes when needed.
    void TransitionForCopy(Image& src, Image& dst, u64 stage);
    void CopyThroughStaging(Image& src, Image& dst);
};

/// Tallies of emitted barriers and image barriers, written to the log every 10 s.
class BarrierStatistics {
public:
    static constexpr u64 WriteInterval = 10'000'000'000;

    void Count(bool ending_pass, u64 access, u64 stages,
               std::span<const VkImageMemoryBarrier2> images);
    /// Writes out and empties each tally whose last write is at least 10 s before now.
    void WriteOut(u64 now_ns);

private:
    using BarrierKey = std::tuple<bool, u64, u64, bool>;
    using ImageKey = std::tuple<bool, u32, u32, u64, u64>;
    std::map<BarrierKey, u64> barriers;
    std::map<ImageKey, u64> images;
    u64 barriers_written = 0;
    u64 images_written = 0;
    bool written_once = false;
};

} // namespace Render::Vk
