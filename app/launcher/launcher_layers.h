// Parts of the launcher's frame kept drawn in textures of the window's size: most of what the
// launcher draws (the backdrop's shades, the header, cards and text) is the same from one
// frame to the next, while every pixel of it costs fill on software rasterisers. A kept layer
// compares the frame's draw lists with the last ones it drew, draws again only the rectangle
// the changed triangles cover (all of it when the lists' shape changed), and lays the texture
// into the frame in one quad.
#pragma once

#include <SDL.h>
#include <imgui.h>
#include <optional>
#include <span>
#include <vector>

namespace App::Launcher {

/// The draw lists of one layer as they were last drawn: their vertices, indices and commands.
class DrawListCopy {
public:
    /// Where the lists differ from the copy: nothing when they are the same, a rectangle in
    /// the frame's pixels (`origin` is the draw data's display position, `scale` its
    /// framebuffer scale, `size` the frame in pixels) covering every triangle that changed,
    /// before and after, or the whole `size` when their vertex, index or command counts,
    /// indices, textures, clip rectangles or callbacks differ.
    std::optional<SDL_Rect> Changed(std::span<ImDrawList* const> lists, ImVec2 origin,
                                    ImVec2 scale, SDL_Point size) const;
    void Take(std::span<ImDrawList* const> lists);
    void Clear() { copies.clear(); }
    bool Empty() const { return copies.empty(); }

private:
    struct List {
        std::vector<ImDrawVert> vertices;
        std::vector<ImDrawIdx> indices;
        std::vector<ImDrawCmd> commands;
    };
    std::vector<List> copies;
};

/// One kept layer. An opaque layer is cleared to its colour and replaces what the frame had
/// under it; a transparent one holds premultiplied colour and is blended over it.
class KeptLayer {
public:
    enum class Redraw { None, Part, Whole, Direct };

    /// A layer that is not `kept` is always drawn straight into the frame.
    KeptLayer(SDL_Color clear, bool opaque, bool kept = true)
        : clear{clear}, opaque{opaque}, unusable{!kept} {}
    ~KeptLayer();
    KeptLayer(const KeptLayer&) = delete;
    KeptLayer& operator=(const KeptLayer&) = delete;

    /// Draws the lists into the renderer's current target through the layer. When the renderer
    /// cannot keep the layer (no target textures or no premultiplied blending) they are drawn
    /// straight into the frame, the opaque layer's clear included.
    void Draw(SDL_Renderer* renderer, const ImDrawData& frame, std::span<ImDrawList* const> lists);
    /// Drops the texture (before the renderer goes).
    void Release();

    Redraw LastRedraw() const { return last; }

private:
    bool Prepare(SDL_Renderer* renderer, SDL_Point size);

    SDL_Color clear;
    bool opaque;
    /// No texture can be kept (or none is to be): drawn straight.
    bool unusable;
    SDL_Texture* texture = nullptr;
    SDL_Point texture_size{0, 0};
    /// Frames in a row that changed the whole layer: past a few, it is drawn straight (an
    /// animated layer gains nothing from a copy) until a frame leaves it alone or changes
    /// only a part.
    int whole_in_a_row = 0;
    bool direct = false;
    DrawListCopy drawn;
    Redraw last = Redraw::None;
    /// A transparent layer is laid with these quads: the runs of 32-pixel cells its triangles
    /// touch (the rest of it is empty).
    std::vector<SDL_Vertex> quads;
    std::vector<int> quad_indices;
    /// The commands' own clip rectangles while a part is drawn again.
    std::vector<ImVec4> saved_clips;
};

/// The quads (four corners and six indices each, texture coordinates over the whole `size`)
/// that lay a transparent layer: the runs of 32-pixel cells of the frame (in pixels, as for
/// `DrawListCopy::Changed`) that the lists' triangles touch, inside their clip rectangles.
void CoveredCells(std::span<ImDrawList* const> lists, ImVec2 origin, ImVec2 scale,
                  SDL_Point size, std::vector<SDL_Vertex>& quads, std::vector<int>& indices);

/// Draws the lists as one draw data of the frame's size into the current target.
void RenderLists(const ImDrawData& frame, std::span<ImDrawList* const> lists);

} // namespace App::Launcher
