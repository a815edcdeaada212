#pragma once

// The overlay layers: what the presenter draws in every overlay frame, in the order the layers
// were added. Any thread queues additions and removals; the frame's thread applies them at the
// start of its next frame and then draws the list alone.

#include <vector>

namespace ImGui::Layer {

/// One overlay drawn every frame, in the order layers were added.
class Layer {
public:
    virtual ~Layer() = default;
    virtual void Draw() = 0;
    /// Whether the layer wants frames drawn while the game presents none.
    virtual bool NeedsRedraw() const { return false; }
};

/// Queue an addition or removal; applied at the next frame. Any thread.
void AddLayer(Layer* layer);
void RemoveLayer(Layer* layer);

/// Applies the queued changes in order and returns the layers to draw. The frame's thread only;
/// the list stays valid until its next call.
std::vector<Layer*>& ApplyChanges();

/// Whether overlay frames are being drawn (the overlay core exists). A host message box that
/// would wait for a player's answer answers at once without them.
bool FramesDrawn();
void SetFramesDrawn(bool drawn);

} // namespace ImGui::Layer
