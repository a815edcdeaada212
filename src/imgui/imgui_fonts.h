#pragma once

// The overlay fonts, added to the atlas in a fixed order that overlays pick by index:
//   0  the UI font at 32 px with the language's CJK glyphs (the default font)
//   1  ImGui's built-in font at 32 px
//   2  the UI font at 128 px, without CJK glyphs
//   3  the UI font at 64 px with the language's CJK glyphs
//   4  the large overlay font at 64 px, where one is found (`overlay_font`)
// The UI font is Noto Sans with Arabic, Thai and symbol glyphs merged in (built into the
// program); CJK glyphs come from the system's Noto Sans CJK collection at run time, only for
// Japanese, Korean and the two Chinese languages.

#include "common/types.h"
#include <filesystem>
#include <imgui.h>
#include <memory>
#include <thread>

namespace ImGui::Fonts {

/// The collection face and glyph ranges of a console language's CJK glyphs; false for a
/// language that needs none.
bool CjkFace(s32 language, int* face, const ImWchar** ranges);

struct Added {
    ImFont* overlay = nullptr; ///< font 4, or null
    bool cjk_dropped = false;  ///< font 3 lost its CJK glyphs to fit the atlas
};

/// Adds the fonts to io's atlas and builds it within `max_width` x `max_height` pixels.
/// `overlay_font_file` is tried first for font 4 (a missing file is no error).
Added AddFonts(ImGuiIO& io, s32 language, u32 max_width, u32 max_height,
               const std::filesystem::path& overlay_font_file);

/// AddFonts' work into an atlas of its own, on a thread of its own, so that the renderer's other
/// start-up steps run meanwhile; Take waits for it. Dear ImGui counts every allocation into the
/// current context without a lock, so the thread runs only while there is no context: made
/// while one exists, the atlas is built in the constructor instead. The destructor joins.
class AtlasBuild {
public:
    struct Built {
        std::unique_ptr<ImFontAtlas> atlas;
        ImFont* font_default = nullptr; ///< font 0
        Added added;
    };

    AtlasBuild(s32 language, u32 max_width, u32 max_height,
               std::filesystem::path overlay_font_file);
    ~AtlasBuild();
    AtlasBuild(const AtlasBuild&) = delete;
    AtlasBuild& operator=(const AtlasBuild&) = delete;

    /// The built atlas (once; later calls return an empty Built).
    Built Take();
    /// Whether the atlas is the one AddFonts would build within these limits.
    bool BuiltFor(u32 width, u32 height) const {
        return width == max_width && height == max_height;
    }

private:
    u32 max_width;
    u32 max_height;
    Built built;
    std::thread thread;
};

/// Runs `hook` on every later build's thread before it builds (nullptr: nothing), so that a
/// test can hold a build under way. Tests only.
void SetBeforeBuildForTesting(void (*hook)());

} // namespace ImGui::Fonts
