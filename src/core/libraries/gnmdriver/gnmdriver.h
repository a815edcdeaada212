#pragma once

// The graphics-driver library's submission path: checks the game's command buffers, turns the
// flip request reserved at the end of a submit-and-flip into real packets, and hands every
// buffer to the command processor under one submit lock.

#include <span>
#include "common/types.h"

namespace AmdGpu {
class Liverpool;
class GuestMemory;
} // namespace AmdGpu

namespace Libraries::GnmDriver {

inline constexpr s32 ORBIS_GNM_ERROR_INVALID_ARGUMENT = static_cast<s32>(0x80D11000);
inline constexpr s32 ORBIS_GNM_ERROR_FLIP_QUEUE_FULL = static_cast<s32>(0x80D11081);

/// The flip request area a submit-and-flip reserves at the end of its last draw buffer.
inline constexpr u32 FlipRequestDwords = 64;
inline constexpr u32 FlipRequestHeader = 0xC03E1000;

/// Binds the command processor and the memory it checks (null unbinds).
void SetGpu(AmdGpu::Liverpool* liverpool, AmdGpu::GuestMemory* memory);

/// Checks the flip request area (the last 64 dwords of area); ERROR-logged invalid argument
/// when it cannot be patched.
s32 CheckFlipRequest(std::span<const u32> buffer, u32 display_buffer_index);
/// Rewrites a checked area for the display buffer's label.
void PatchFlipRequest(std::span<u32> buffer, VAddr display_label);

s32 sceGnmSubmitCommandBuffers(u32 count, const VAddr* dcb_gpu_addrs,
                               const u32* dcb_sizes_in_bytes, const VAddr* ccb_gpu_addrs,
                               const u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitCommandBuffersForWorkload(u64 workload, u32 count, const VAddr* dcb_gpu_addrs,
                                          const u32* dcb_sizes_in_bytes,
                                          const VAddr* ccb_gpu_addrs,
                                          const u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, const VAddr* dcb_gpu_addrs,
                                      const u32* dcb_sizes_in_bytes, const VAddr* ccb_gpu_addrs,
                                      const u32* ccb_sizes_in_bytes, u32 vo_handle,
                                      u32 buf_idx, u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u64 workload, u32 count,
                                                 const VAddr* dcb_gpu_addrs,
                                                 const u32* dcb_sizes_in_bytes,
                                                 const VAddr* ccb_gpu_addrs,
                                                 const u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                 u32 buf_idx, u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitDone();

} // namespace Libraries::GnmDriver
