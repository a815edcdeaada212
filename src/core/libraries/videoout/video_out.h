#pragma once

// The emulated video-out library: one port (handle 1) over the process-wide driver.

#include <memory>
#include "common/types.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/driver.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::VideoOut {

/// The process-wide driver (null before registration and after teardown).
VideoOutDriver* GetDriver();
/// Replaces the process-wide driver (tests and registration); null destroys it.
void SetDriver(std::unique_ptr<VideoOutDriver> driver);
/// Stops the driver's production (GPU flips, vertical blanks; waiters leave with an error) and
/// joins its thread; the graphics driver's shutdown calls it before joining the command
/// processor.
void Stop();
/// Stop, then, once the command processor is joined, takes the labels out of the GPU's memory.
/// The driver object stays for the process (game threads may still call video out);
/// SetDriver(nullptr) destroys it.
void Shutdown();
/// The command processor and memory the registration's driver works with (the graphics
/// driver's registration, which runs first, sets them; null clears).
void SetGpu(AmdGpu::Liverpool* liverpool, AmdGpu::GuestMemory* memory);
/// The presenter the registration's driver hands its frames to (the graphics driver's
/// registration sets it; null: the null presenter). It must outlive the driver's use of it.
void SetPresenter(FramePresenter* presenter);

s32 sceVideoOutOpen(s32 user_id, s32 bus_type, s32 index, const void* param);
s32 sceVideoOutClose(s32 handle);
s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, const VAddr* addresses,
                               s32 buffer_num, const BufferAttribute* attribute);
s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index);
s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                           const BufferAttribute* attribute);
void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, u32 pixel_format, u32 tiling_mode,
                                   u32 aspect_ratio, u32 width, u32 height, u32 pitch_in_pixel);
s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, s32 flip_mode, s64 flip_arg);
s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status);
s32 sceVideoOutIsFlipPending(s32 handle);
s32 sceVideoOutGetVblankStatus(s32 handle, VblankStatus* status);
s32 sceVideoOutWaitVblank(s32 handle);
s32 sceVideoOutGetResolutionStatus(s32 handle, ResolutionStatus* status);
s32 sceVideoOutSetFlipRate(s32 handle, s32 rate);
s32 sceVideoOutAddFlipEvent(u64 eq, s32 handle, void* udata);
s32 sceVideoOutAddVblankEvent(u64 eq, s32 handle, void* udata);
s32 sceVideoOutDeleteFlipEvent(u64 eq, s32 handle);
s32 sceVideoOutDeleteVblankEvent(u64 eq, s32 handle);
s32 sceVideoOutGetEventId(const Kernel::KEvent* ev);
s32 sceVideoOutGetEventData(const Kernel::KEvent* ev, s64* data);
s32 sceVideoOutGetEventCount(const Kernel::KEvent* ev);
s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr);
s32 sceVideoOutGetDeviceCapabilityInfo_(s32 handle, u64* info);
s32 sceVideoOutConfigureOutputMode_(s32 handle, s32 reserved, const u8* mode, const void* options);
void sceVideoOutModeSetAny_(u8* mode, u32 size);
s32 sceVideoOutColorSettingsSetGamma_(float* settings, float gamma);
s32 sceVideoOutAdjustColor_(s32 handle, const float* settings);
s32 sceVideoOutSetWindowModeMargins(s32 handle, s32 top, s32 bottom);

/// Called by the graphics driver's submit-and-flip, not by the game.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer_index, u32 flip_mode, s64 flip_arg,
                             void** unused);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::VideoOut
