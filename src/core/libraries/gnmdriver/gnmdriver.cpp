#include "core/libraries/gnmdriver/gnmdriver.h"
#include <array>
#include <mutex>
#include "common/logging/log.h"
#include "core/libraries/videoout/video_out.h"
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

namespace {

constexpr u32 MaxSizeInBytes = 0x3FFFFC;

constexpr u32 MarkerFlip = 0x68750777;
constexpr u32 MarkerFlipLabel = 0x68750778;
constexpr u32 MarkerFlipEop = 0x68750780;
constexpr u32 MarkerFlipEopLabel = 0x68750781;
constexpr u32 MarkerPatched = 0x68750776;

std::mutex g_submit_mutex;
AmdGpu::Liverpool* g_liverpool = nullptr;
AmdGpu::GuestMemory* g_memory = nullptr;

s32 CheckSizes(u32 count, const u32* dcb_sizes, const u32* ccb_sizes) {
    for (u32 i = 0; i < count; i++) {
        if (dcb_sizes[i] == 0) {
            LOG_ERROR(Lib_GnmDriver, "Submitting a null DCB {}", i);
            return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
        }
        if (dcb_sizes[i] > MaxSizeInBytes) {
            LOG_ERROR(Lib_GnmDriver, "dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      dcb_sizes[i]);
            return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
        }
        if (ccb_sizes && ccb_sizes[i] > MaxSizeInBytes) {
            LOG_ERROR(Lib_GnmDriver, "ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      ccb_sizes[i]);
            return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
        }
    }
    return 0;
}

void SubmitToLiverpool(u32 count, const VAddr* dcb_addrs, const u32* dcb_sizes,
                       const VAddr* ccb_addrs, const u32* ccb_sizes) {
    if (!g_liverpool) {
        LOG_ERROR(Lib_GnmDriver, "No command processor, {} buffers dropped", count);
        return;
    }
    for (u32 i = 0; i < count; i++) {
        const std::span<const u32> dcb{reinterpret_cast<const u32*>(dcb_addrs[i]),
                                       dcb_sizes[i] / 4};
        std::span<const u32> ccb;
        if (ccb_addrs && ccb_sizes) {
            ccb = {reinterpret_cast<const u32*>(ccb_addrs[i]), ccb_sizes[i] / 4};
        }
        // The command processor refuses (and logs) spans outside mapped memory.
        g_liverpool->SubmitGraphics(dcb, ccb);
    }
}

u32 Low(VAddr address) {
    return static_cast<u32>(address) & ~3u;
}

u32 High(VAddr address) {
    return static_cast<u32>(address >> 32);
}

} // namespace

void SetGpu(AmdGpu::Liverpool* liverpool, AmdGpu::GuestMemory* memory) {
    std::scoped_lock lock{g_submit_mutex};
    g_liverpool = liverpool;
    g_memory = memory;
}

s32 CheckFlipRequest(std::span<const u32> buffer, u32 display_buffer_index) {
    if (buffer.size() < FlipRequestDwords) {
        LOG_ERROR(Lib_GnmDriver, "Last DCB of {} dwords cannot hold a flip request",
                  buffer.size());
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    const auto area = buffer.last(FlipRequestDwords);
    if (area[0] != FlipRequestHeader) {
        LOG_ERROR(Lib_GnmDriver, "Can't find `prepareFlip` packet");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    if (area[1] == MarkerFlipLabel && (area[2] & 3) != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid flip packet");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    if (display_buffer_index == 0xFFFFFFFF) {
        LOG_ERROR(Lib_GnmDriver, "Invalid VO buffer index");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

void PatchFlipRequest(std::span<u32> buffer, VAddr display_label) {
    const auto p = buffer.last(FlipRequestDwords);
    const u32 marker = p[1];
    const VAddr label = p[2] | (u64{p[3]} << 32);
    const u32 value = p[4];
    const u32 f5 = p[5] & 0x3F;
    const u32 f6 = p[6] & 0x3F;

    const std::array<u32, 5> write_display{0xC0033700, 0x00000500, Low(display_label),
                                           High(display_label), 1};
    std::copy(write_display.begin(), write_display.end(), p.begin());
    switch (marker) {
    case MarkerFlip:
        p[5] = 0xC0391000;
        p[6] = MarkerPatched;
        break;
    case MarkerFlipLabel: {
        p[5] = 0xC0341000;
        p[6] = MarkerPatched;
        const std::array<u32, 5> write{0xC0033700, 0x00000500, Low(label), High(label), value};
        std::copy(write.begin(), write.end(), p.begin() + 59);
        break;
    }
    case MarkerFlipEop:
    case MarkerFlipEopLabel: {
        p[5] = 0xC0331000;
        p[6] = MarkerPatched;
        const u32 event = (f6 << 12) | 0x500 | f5;
        const bool with_label = marker == MarkerFlipEopLabel;
        const std::array<u32, 6> eop{
            0xC0044700,
            event,
            with_label ? Low(label) : 0,
            with_label ? ((High(label) & 0xFFFF) | 0x22000000) : 0x01000000,
            with_label ? value : 0,
            0};
        std::copy(eop.begin(), eop.end(), p.begin() + 58);
        break;
    }
    default:
        break;
    }
}

s32 sceGnmSubmitCommandBuffers(u32 count, const VAddr* dcb_gpu_addrs,
                               const u32* dcb_sizes_in_bytes, const VAddr* ccb_gpu_addrs,
                               const u32* ccb_sizes_in_bytes) {
    LOG_DEBUG(Lib_GnmDriver, "called");
    if (!dcb_gpu_addrs || !dcb_sizes_in_bytes) {
        LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs and dcbSizesInBytes must not be NULL");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    if (const s32 status = CheckSizes(count, dcb_sizes_in_bytes, ccb_sizes_in_bytes)) {
        return status;
    }
    std::scoped_lock lock{g_submit_mutex};
    SubmitToLiverpool(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                      ccb_sizes_in_bytes);
    return 0;
}

s32 sceGnmSubmitCommandBuffersForWorkload(u64 workload, u32 count, const VAddr* dcb_gpu_addrs,
                                          const u32* dcb_sizes_in_bytes,
                                          const VAddr* ccb_gpu_addrs,
                                          const u32* ccb_sizes_in_bytes) {
    return sceGnmSubmitCommandBuffers(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                                      ccb_sizes_in_bytes);
}

s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u64 workload, u32 count,
                                                 const VAddr* dcb_gpu_addrs,
                                                 const u32* dcb_sizes_in_bytes,
                                                 const VAddr* ccb_gpu_addrs,
                                                 const u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                 u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    LOG_DEBUG(Lib_GnmDriver, "called [buf = {}]", buf_idx);
    // A flip needs a last draw buffer to patch.
    if (count == 0) {
        LOG_ERROR(Lib_GnmDriver, "A flip needs at least one DCB");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    if (!dcb_gpu_addrs) {
        LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs must not be NULL");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    if (!dcb_sizes_in_bytes) {
        LOG_ERROR(Lib_GnmDriver, "dcbSizesInBytes must not be NULL");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    if (!ccb_gpu_addrs && ccb_sizes_in_bytes) {
        LOG_ERROR(Lib_GnmDriver, "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    if (const s32 status = CheckSizes(count, dcb_sizes_in_bytes, ccb_sizes_in_bytes)) {
        return status;
    }

    std::scoped_lock lock{g_submit_mutex};
    const VAddr last = dcb_gpu_addrs[count - 1];
    const u32 last_dwords = dcb_sizes_in_bytes[count - 1] / 4;
    if (g_memory && !g_memory->IsMapped(last, u64{last_dwords} * 4)) {
        LOG_ERROR(Lib_GnmDriver, "Last DCB {:#x} is not in mapped memory", last);
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    const std::span<u32> buffer{reinterpret_cast<u32*>(last), last_dwords};
    if (const s32 status = CheckFlipRequest(buffer, buf_idx)) {
        return status;
    }
    const s32 vo_status =
        VideoOut::sceVideoOutSubmitEopFlip(static_cast<s32>(vo_handle), buf_idx, flip_mode,
                                           flip_arg, nullptr);
    if (vo_status == VideoOut::ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL) {
        LOG_ERROR(Lib_GnmDriver, "Flip queue is full");
        return ORBIS_GNM_ERROR_FLIP_QUEUE_FULL;
    }
    if (vo_status != 0) {
        LOG_ERROR(Lib_GnmDriver, "Flip request failed");
        return vo_status;
    }
    u64 labels = 0;
    VideoOut::sceVideoOutGetBufferLabelAddress(static_cast<s32>(vo_handle), &labels);
    PatchFlipRequest(buffer, labels + u64{buf_idx} * 8);
    SubmitToLiverpool(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                      ccb_sizes_in_bytes);
    return 0;
}

s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, const VAddr* dcb_gpu_addrs,
                                      const u32* dcb_sizes_in_bytes, const VAddr* ccb_gpu_addrs,
                                      const u32* ccb_sizes_in_bytes, u32 vo_handle,
                                      u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    return sceGnmSubmitAndFlipCommandBuffersForWorkload(0, count, dcb_gpu_addrs,
                                                        dcb_sizes_in_bytes, ccb_gpu_addrs,
                                                        ccb_sizes_in_bytes, vo_handle, buf_idx,
                                                        flip_mode, flip_arg);
}

s32 sceGnmSubmitDone() {
    LOG_DEBUG(Lib_GnmDriver, "called");
    std::scoped_lock lock{g_submit_mutex};
    if (g_liverpool) {
        g_liverpool->SubmitDone();
    }
    return 0;
}

} // namespace Libraries::GnmDriver
