#pragma once

// Toasts: a card with an optional picture, a title line and an optional detail line that fades
// in at a corner of the screen, stays for its time and slides out. One is on screen at a time;
// the others wait in order. Any thread posts; the overlay frame draws.

#include <string>
#include <string_view>
#include <vector>
#include <imgui.h>
#include "common/types.h"
#include "imgui/imgui_layer.h"
#include "imgui/imgui_texture.h"

namespace Notifications {

/// A queued toast. `kind` places it: 0 top left, 1 top right, 2 bottom left, other bottom right.
struct Notification {
    std::string text; ///< the title; after its first line feed, the detail line
    float duration = 0.0f;
    u32 kind = 0;
    ImGui::RefCountedTexture picture;
};

/// Posts a toast with the program's icon.
void Notify(std::string text, float duration, u32 kind);

/// The one layer that draws the toast on screen. It stays registered while a toast shows and
/// owns that toast's data under the notifications mutex, so nothing it draws is freed under it.
class NotificationsUI final : public ImGui::Layer::Layer {
public:
    /// Posts a toast with a PNG picture (empty bytes: none).
    static void Push(std::string text, float duration, u32 kind, std::vector<u8> png);

    void Draw() override;
    /// True while a toast shows (it animates though the game presents nothing).
    bool NeedsRedraw() const override;
};

/// Where a card stands and how opaque it is at a moment of its life. `code` is a placement
/// code: 0 top right, 1 bottom right, 2 top left, 3 bottom left, 4 top centre, else bottom
/// centre; lengths scale with the viewport's height over 1080.
struct ToastGeometry {
    ImVec2 min;
    ImVec2 max;
    float alpha = 0.0f; ///< 0 draws nothing
    float scale = 1.0f;
    float picture_width = 0.0f;
};
ToastGeometry PlaceToast(u32 code, float elapsed, float remaining, bool has_picture,
                         float aspect, ImVec2 viewport_pos, ImVec2 viewport_size);

/// The placement code of a notification kind.
u32 ToastCode(u32 kind);

/// Draws a card on the main viewport's foreground list. `picture` and `badge` may be null.
void DrawToast(ImFont* font, u32 code, float elapsed, float remaining, ImTextureID picture,
               float aspect, ImTextureID badge, std::string_view title, std::string_view detail);

/// The text as it fits in `width` at `size`: whole, or cut by whole characters and ended with
/// "..." ("..." alone when nothing else fits).
std::string FitText(const ImFont* font, float size, std::string_view text, float width);

/// Drops every toast, shown or waiting (tests).
void ResetForTest();

} // namespace Notifications
