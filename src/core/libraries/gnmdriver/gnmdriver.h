#pragma once

// The graphics-driver library's submission path: checks the game's command buffers, queues the
// initial-state buffer at the start of every frame, turns the flip request reserved at the end
// of a submit-and-flip into real packets, paces the game against the GPU and hands every
// buffer and compute-ring span to the command processor under one submit lock.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include "common/types.h"
#include "core/libraries/gnmdriver/submit_spin.h"

namespace AmdGpu {
class Liverpool;
class GuestMemory;
} // namespace AmdGpu
namespace Core::Loader {
class SymbolsResolver;
}
namespace Libraries::Kernel {
struct KEvent;
}
namespace Libraries::VideoOut {
class FramePresenter;
}

namespace Libraries::GnmDriver {

inline constexpr s32 ORBIS_GNM_ERROR_INVALID_ARGUMENT = static_cast<s32>(0x80D11000);
inline constexpr s32 ORBIS_GNM_ERROR_FLIP_QUEUE_FULL = static_cast<s32>(0x80D11081);

/// The flip request area a submit-and-flip reserves at the end of its last draw buffer.
inline constexpr u32 FlipRequestDwords = 64;
inline constexpr u32 FlipRequestHeader = 0xC03E1000;

// Compute-ring mapping statuses.
inline constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_PIPE_ID = static_cast<s32>(0x80D17000);
inline constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID = static_cast<s32>(0x80D17001);
inline constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_SIZE = static_cast<s32>(0x80D17002);
inline constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_BASE_ADDR =
    static_cast<s32>(0x80D17003);
inline constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_READ_PTR_ADDR =
    static_cast<s32>(0x80D17004);
/// Every one of the 56 compute queues is mapped.
inline constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_NO_FREE_QUEUE = static_cast<s32>(0x80D17005);

/// Binds the command processor and the memory it checks (null unbinds): registers the
/// library's constant buffers with the memory and the GPU-idle handler.
void SetGpu(AmdGpu::Liverpool* liverpool, AmdGpu::GuestMemory* memory);

/// The game's compiled SDK version as the library read it at registration (0 if unknown).
[[nodiscard]] u32 CompiledSdkVersion();
void SetCompiledSdkVersion(u32 version);
/// Completed sceGnmSubmitDone calls.
[[nodiscard]] u64 FramesSubmitted();
/// Forgets the per-frame state (tests).
void ResetSubmissionState();

/// The game's compiled SDK version from the kernel's query; 0 when the query fails.
[[nodiscard]] u32 ReadCompiledSdkVersion(s32 (*query)(s32*));

/// Room reserved in each of the graphics queue's copy buffers when buffers are copied.
inline constexpr u32 CopyReserveDwords = 0x80000;
/// Reserves the copy buffers when the command processor copies submissions.
void ReserveCopyBuffers(AmdGpu::Liverpool& liverpool, bool copy_gpu_buffers);

/// The frames-in-flight limit: VANTOR_FRAMES_IN_FLIGHT (0, 1 or 2; larger and negative values
/// give 2), 0 when unset or when the command processor copies buffers. Read once.
[[nodiscard]] u32 FramesInFlight();

/// Makes the presenter for the command processor the registration created (over the guest
/// memory it reads, which both outlive the presenter's Stop); null (or no
/// factory at all) leaves the null presenter, whose flips show nothing. The program sets it
/// before the libraries are registered.
using PresenterFactory = std::function<std::unique_ptr<VideoOut::FramePresenter>(
    AmdGpu::Liverpool& liverpool, AmdGpu::GuestMemory& memory)>;
void SetPresenterFactory(PresenterFactory factory);

/// The registration: creates the command processor over guest memory, then the presenter,
/// binds them and adds the library's entries under their NIDs.
void RegisterLib(Core::Loader::SymbolsResolver* sym);
/// Only the entries (RegisterLib's last step).
void RegisterEntries(Core::Loader::SymbolsResolver* sym);
/// The teardown, in the steps the program's shutdown runs in a flip's order (Emulator::Shutdown
/// holds it). StopFrames: the presenter hands out no frame any more and drops what it is
/// handed. StopVideoOut: the vertical-blank thread is joined and the queued flips' frames go
/// back. StopCommandProcessor: its thread is joined once its draw pipe is replayed (on the GPU
/// thread itself, a fatal stop, that thread and what it writes into are left as they are).
/// StopPresenter: the present thread is joined and the GPU idle (the object stays), then the
/// command processor, the interrupt handlers and memory go.
void StopFrames();
/// The display is gone: the presenter presents on it no more. False when a present still in
/// the window system after `limit` cannot be waited for (the threads behind it neither).
bool LeaveDisplay(std::chrono::milliseconds limit);
void StopVideoOut();
void StopCommandProcessor();
void StopPresenter();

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
s32 sceGnmAreSubmitsAllowed();

void sceGnmDingDong(u32 vqid, u32 next_offset_dw);
void sceGnmDingDongForWorkload(u32 vqid, u32 next_offset_dw, u64 workload);
s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, VAddr ring_base_addr, u32 ring_size_dw,
                          VAddr read_ptr_addr);
s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, VAddr ring_base_addr,
                                      u32 ring_size_dw, VAddr read_ptr_addr, u32 priority);
s32 sceGnmUnmapComputeQueue(u32 vqid);

// Events on the game's event queues (eq is the queue's descriptor, id the interrupt).
s32 sceGnmAddEqEvent(u64 eq, u64 id, void* udata);
s32 sceGnmDeleteEqEvent(u64 eq, u64 id);
u32 sceGnmGetEqEventType(const Kernel::KEvent* ev);

// Fixed answers.
u32 sceGnmGetGpuCoreClockFrequency();
u32 sceGnmGetOffChipTessellationBufferSize();
u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress();
u32 sceGnmLogicalCuMaskToPhysicalCuMask(u32 unused, u32 logical_cu_mask);
s32 sceGnmBeginWorkload(u32 stream, u64* workload);
s32 sceGnmCreateWorkloadStream(const void* name, u32* stream);
s32 sceGnmEndWorkload(u64 workload);

} // namespace Libraries::GnmDriver
