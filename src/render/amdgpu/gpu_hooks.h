#pragma once

// The command processor's seams to the game hooks, the diagnostics and the video-out port.
// The defaults are "not installed": no native draws, no frame dump, no port.

#include <chrono>
#include <span>
#include "common/types.h"

namespace AmdGpu {

class Liverpool;

class GpuHooks {
public:
    virtual ~GpuHooks() = default;

    // Native draws of the game hooks.
    virtual bool NativeDrawsInstalled() const { return false; }
    /// Base of the native-draw ring in the game's memory (0 when none).
    virtual VAddr NativeDrawRingBase() const { return 0; }
    virtual bool NativeDrawCheckEnabled() const { return false; }
    virtual void CheckNativeDraw(const u32* packet, u64 index_base, u32 index_count,
                                 u32 instance_count, VAddr vs_address, VAddr ps_address) {}
    virtual void OnNativeDrawMade() {}
    /// The GPU will write value to the label at address.
    virtual void NoteLabelWrite(VAddr address, u32 value) {}

    // Diagnostics.
    virtual bool CollectingFrameDump() const { return false; }
    virtual void PushRegsDump(VAddr dcb_start, const u32* packet, const Liverpool& liverpool) {}
    virtual void PushRegsDumpCompute(VAddr start, const u32* packet,
                                     std::span<const u32> compute_regs) {}
    /// Registers (unregisters) the GPU thread with the stack sampler.
    virtual void OnGpuThreadStart() {}
    virtual void OnGpuThreadStop() {}
    /// Frame capture: asked at the start of each batch; a capture ends with the batch that
    /// follows the end of the frame.
    virtual bool FrameCaptureRequested() { return false; }
    virtual void StartFrameCapture() {}
    virtual void EndFrameCapture() {}
};

/// The video-out port's display-buffer labels, on which a graphics wait may block.
class VideoOutLabelPort {
public:
    virtual ~VideoOutLabelPort() = default;
    /// The address lies between the first and the last buffer label (inclusive).
    virtual bool IsBufferLabel(VAddr address) const = 0;
    /// Waits on the port's label condition (under its own lock) for at most timeout.
    virtual void WaitLabelChange(std::chrono::microseconds timeout) = 0;
};

} // namespace AmdGpu
