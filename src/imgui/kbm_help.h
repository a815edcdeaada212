#pragma once

// The keyboard-and-mouse help layer: the guide to the PC controls in the top right corner
// with the mouse-sensitivity slider, the on-screen touchpad while the mouse places the finger
// and the "SHAKING" badge of the spray can. Drawn only for this game's two serials.

#include "common/types.h"
#include "imgui/imgui_layer.h"
#include <imgui.h>

namespace ImGui::KbmHelp {

class KbmHelpLayer final : public ImGui::Layer::Layer {
public:
    void Draw() override;
    bool NeedsRedraw() const override;
};

/// The process's layer (the presenter adds it).
KbmHelpLayer& GetKbmHelpLayer();

/// Flips the guide (the help key).
void ToggleGuide();

/// The on-screen touchpad in the work area: 17% of its width within 220 to 420 pixels, half as
/// high (0.49), centred, its bottom edge at 80% of the height.
struct PadRect {
    ImVec2 min, max;
};
PadRect TouchpadRect(ImVec2 work_pos, ImVec2 work_size);

/// The sensitivity the slider shows: read from the input, written while dragging (not saved)
/// and once more, saved, when a drag that changed it ends. Tests give their own.
struct SensitivityAccess {
    float (*get)();
    void (*set)(float value, bool save);
};
void SetSensitivityAccessForTest(const SensitivityAccess* access);

/// How many frames laid the guide's key table out anew (it is kept while nothing about it
/// changes).
u32 KeyTableLayouts();

} // namespace ImGui::KbmHelp
