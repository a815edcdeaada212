#pragma once

// The seam between the trophy notice and the overlay's card drawing. The notice decides what
// the card shows (placement, times, pictures, texts); a drawer paints it: the overlay's toast
// painter (Notifications::DrawToast) unless another is installed, as tests install a
// recording one.

#include <string_view>
#include <imgui.h>
#include "common/types.h"

namespace Libraries::Np::NpTrophy {

/// Where the card sits; the values are the overlay's toast placement codes.
enum class ToastPlacement : u8 {
    TopRight = 0,
    BottomRight = 1,
    TopLeft = 2,
    BottomLeft = 3,
    TopCenter = 4,
    BottomCenter = 5,
};

/// One frame of a card.
struct ToastCard {
    ImFont* font = nullptr; ///< the notice's font (never null when the notice draws)
    ToastPlacement placement = ToastPlacement::TopRight;
    float elapsed = 0.0f;       ///< s since the card opened
    float remaining = 0.0f;     ///< s until it closes
    ImTextureID picture = {};   ///< null: no picture
    float picture_aspect = 1.0f;
    ImTextureID badge = {};     ///< null: no badge
    std::string_view title;
    std::string_view text;
};

class ToastDrawer {
public:
    virtual ~ToastDrawer() = default;
    /// Paints one card into the current ImGui frame (the presenter's thread).
    virtual void DrawToast(const ToastCard& card) = 0;
};

/// Installs the drawer the notice paints with (null: the overlay's painter again). The drawer
/// lives until it is replaced; install it before overlay frames are drawn.
void SetToastDrawer(ToastDrawer* drawer);
ToastDrawer& GetToastDrawer();

} // namespace Libraries::Np::NpTrophy
