#pragma once

// A Dear ImGui context without a renderer, for drawing overlay layers in tests: the default
// font, a display of a chosen size, gamepad navigation, and frames that apply the layer queue
// and draw every layer as the presenter does. One at a time, on the test's thread.

#include <string>
#include <string_view>
#include <imgui.h>
#include <imgui_internal.h>

namespace Test {

class ImGuiHeadless {
public:
    explicit ImGuiHeadless(ImVec2 display = {1280.0f, 720.0f});
    ~ImGuiHeadless();
    ImGuiHeadless(const ImGuiHeadless&) = delete;
    ImGuiHeadless& operator=(const ImGuiHeadless&) = delete;

    /// One frame: the layer queue applied, every layer drawn, the frame rendered (and its texts
    /// read back unless that is turned off).
    void Frame();
    /// Whether frames read their texts back (off for timing frames).
    void ReadTexts(bool on) { read_texts = on; }
    /// Presses the mouse's left button at a point of the display and lets it go (three frames).
    void Click(ImVec2 point);
    /// Holds a gamepad navigation input for one frame, then releases it (two frames).
    void Nav(ImGuiNavInput input);

    /// The item that holds the keyboard and gamepad focus.
    [[nodiscard]] ImGuiID FocusedId() const { return GImGui->NavId; }
    /// The glyphs the last frame drew, in drawing order, read back from its draw lists (each
    /// glyph's quad has one corner at the glyph's place in the font picture); blanks are not
    /// drawn and so not listed.
    [[nodiscard]] const std::string& Texts() const { return texts; }
    /// Whether the last frame drew the text (its blanks left out).
    [[nodiscard]] bool Drew(std::string_view text) const;
    /// A window drawn in the last frame, or null.
    [[nodiscard]] ImGuiWindow* Window(const char* name) const;

private:
    ImGuiContext* context = nullptr;
    std::string texts;
    bool read_texts = true;
};

/// The id ImGui gives a button drawn with its label under PushID(push_id) in a window.
ImGuiID ButtonId(const ImGuiWindow* window, int push_id, const char* label);

} // namespace Test
