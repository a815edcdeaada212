#pragma once

// The overlay layers: what the presenter draws in every overlay frame, in the order the layers
// were added. Any thread queues additions and removals; the frame's thread applies them at the
// start of its next frame and then draws the list alone.

#include <vector>
#include "common/types.h"

namespace ImGui::Layer {

/// One overlay drawn every frame, in the order layers were added. A layer's storage must
/// outlive its removal by one frame (the queue applies the removal at the next frame start).
class Layer {
public:
    virtual ~Layer() = default;
    virtual void Draw() = 0;
    /// Whether the layer wants frames drawn while the game presents none. Asked on the
    /// vertical-blank thread: it reads only flags and counters.
    virtual bool NeedsRedraw() const { return false; }
};

/// Queue an addition or removal; applied at the next frame. Any thread. A layer added twice is
/// drawn twice; a removal takes every entry of the layer.
void AddLayer(Layer* layer);
void RemoveLayer(Layer* layer);

/// How many queued changes wait for the next frame.
u32 PendingChangeCount();

/// Applies the queued changes in order and returns the layers to draw. The frame's thread only;
/// the list stays valid until its next call.
std::vector<Layer*>& ApplyChanges();

/// Whether a frame should be drawn though the game presented none: a drawn layer wants one,
/// or at least two changes are queued. The vertical-blank thread; takes the layer mutex.
bool AnyNeedsRedraw();

/// Whether overlay frames are being drawn (the overlay core exists). A host message box that
/// would wait for a player's answer answers at once without them.
bool FramesDrawn();
void SetFramesDrawn(bool drawn);

/// Whether the overlay has drawn a frame since its core started (its first frame reads its
/// settings and makes its context).
bool FrameDrawn();

} // namespace ImGui::Layer
