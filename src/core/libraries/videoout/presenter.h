#pragma once

// What the video-out driver needs of the presenter. Until the Vulkan presenter exists the
// program runs the null presenter: flips complete (counts, events, labels) and show nothing.

#include <chrono>
#include <memory>
#include "common/types.h"

namespace Libraries::VideoOut {

struct BufferAttributeGroup;

/// A presentable frame; the presenter owns it, the driver only passes it along.
struct Frame {
    VAddr address = 0; ///< the display buffer it was made from (0: blank)
    bool blank = false;
};

class FramePresenter {
public:
    virtual ~FramePresenter() = default;
    virtual void RegisterVideoOutSurface(const BufferAttributeGroup& group, VAddr address) = 0;
    virtual Frame* PrepareFrame(const BufferAttributeGroup& group, VAddr address) = 0;
    /// own_scheduler: record on the presenter's own scheduler rather than the renderer's.
    virtual Frame* PrepareBlankFrame(bool own_scheduler) = 0;
    /// The frame presented last, or null.
    virtual Frame* PrepareLastFrame() = 0;
    virtual void Present(Frame* frame, bool reused, bool game_frame) = 0;
    /// Hands back a prepared frame that is not shown (a flip dropped at the shutdown).
    virtual void Drop(Frame* frame) {}
    /// The shutdown's first step on a flip's way: no frame is handed out any more (a
    /// preparation waiting for a free frame returns null, and so does every later one), and a
    /// frame presented from here on goes back unshown. Any thread; idempotent.
    virtual void StopFrames() {}
    /// The display is gone: nothing is acquired or presented on it any more. True once no
    /// present is inside the window system, waiting up to `limit` for one that is; false when
    /// one still is then (a driver's present to a dead connection may never return), and the
    /// thread in it cannot be joined. Any thread; idempotent.
    virtual bool LeaveDisplay(std::chrono::milliseconds limit) { return true; }
    /// Ends presenting for the shutdown (threads joined, GPU idle); later calls do nothing
    /// visible but stay safe.
    virtual void Stop() {}
    virtual bool HdrCapable() const { return false; }
    virtual void SetHdr(bool enable) {}
    virtual void SetGamma(float gamma) {}
};

/// Placeholder frames, no picture, no HDR.
class NullPresenter final : public FramePresenter {
public:
    void RegisterVideoOutSurface(const BufferAttributeGroup&, VAddr) override {}
    Frame* PrepareFrame(const BufferAttributeGroup&, VAddr) override { return &frame; }
    Frame* PrepareBlankFrame(bool) override { return &blank; }
    Frame* PrepareLastFrame() override { return last; }
    // Called on the vertical-blank thread only.
    void Present(Frame* f, bool, bool) override { last = f; }

private:
    Frame frame{};
    Frame blank{0, true};
    Frame* last = nullptr;
};

} // namespace Libraries::VideoOut
