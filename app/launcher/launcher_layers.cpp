/*
 * Draws groups of ImGui draw lists through a kept SDL target texture, so that a frame with
 * unchanged geometry costs a texture copy or some textured cells. KeptLayer::Draw leads: Prepare
 * makes the texture, DrawListCopy::Changed compares the lists with the last snapshot, Take renews
 * that snapshot, RenderLists fills the texture and CoveredCells picks the cells a transparent
 * layer blends back. Snapshot, texture and quads have to describe the same drawing, so Release
 * drops them together. The exception is the direct mode after a run of wholly changed frames,
 * where the snapshot moves on and the texture does not.
 */
#include "app/launcher/launcher_layers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <backends/imgui_impl_sdlrenderer.h>

namespace App::Launcher {

namespace {

/// Frames in a row with the whole layer changed after which it is drawn straight.
constexpr int WholeFramesBeforeDirect = 8;
/// The side of the cells a transparent layer is laid with, in pixels.
constexpr int CellSize = 32;

// A command with a user callback never equals another, not even an identical one: what the
// callback draws cannot be told from the command, so its layer counts as wholly changed.
bool SameCommand(const ImDrawCmd& a, const ImDrawCmd& b) {
    return a.ClipRect.x == b.ClipRect.x && a.ClipRect.y == b.ClipRect.y &&
           a.ClipRect.z == b.ClipRect.z && a.ClipRect.w == b.ClipRect.w &&
           a.TextureId == b.TextureId && a.VtxOffset == b.VtxOffset &&
           a.IdxOffset == b.IdxOffset && a.ElemCount == b.ElemCount &&
           a.UserCallback == nullptr && b.UserCallback == nullptr;
}

// Changed cuts its rectangle to the layer, so a partial change that grew to cover every pixel
// counts as whole here too.
bool IsWhole(const SDL_Rect& r, SDL_Point size) {
    return r.x <= 0 && r.y <= 0 && r.w >= size.x && r.h >= size.y;
}

} // namespace

// The tests go from shape to content: counts, indices and commands first, vertices last. Once the
// first three match, triangle n of the copy is triangle n of the new list, which is what lets old
// and new corners be paired below. Any mismatch before that gives up on pairing and returns the
// whole layer.
std::optional<SDL_Rect> DrawListCopy::Changed(std::span<ImDrawList* const> lists, ImVec2 origin,
                                              ImVec2 scale, SDL_Point size) const {
    const SDL_Rect whole{0, 0, size.x, size.y};
    if (copies.size() != lists.size()) {
        return whole;
    }
    // An inside-out box: the first point replaces the infinities, and a box that got no point
    // fails the x0 < x1 test at the end.
    constexpr float Inf = std::numeric_limits<float>::infinity();
    float x0 = Inf, y0 = Inf, x1 = -Inf, y1 = -Inf;
    // Scratch space kept between calls for its capacity; assign resets it for each list that needs
    // it.
    static thread_local std::vector<char> changed;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const ImDrawList& list = *lists[i];
        const List& copy = copies[i];
        if (static_cast<std::size_t>(list.VtxBuffer.Size) != copy.vertices.size() ||
            static_cast<std::size_t>(list.IdxBuffer.Size) != copy.indices.size() ||
            static_cast<std::size_t>(list.CmdBuffer.Size) != copy.commands.size()) {
            return whole;
        }
        if (!copy.indices.empty() &&
            std::memcmp(list.IdxBuffer.Data, copy.indices.data(),
                        copy.indices.size() * sizeof(ImDrawIdx)) != 0) {
            return whole;
        }
        for (int c = 0; c < list.CmdBuffer.Size; ++c) {
            if (!SameCommand(list.CmdBuffer[c], copy.commands[c])) {
                return whole;
            }
        }
        // Vertices are compared as bytes, so a new colour or texture coordinate counts as much as
        // a move. A list that matches in one go adds nothing to the box.
        const std::size_t count = copy.vertices.size();
        if (count == 0 ||
            std::memcmp(list.VtxBuffer.Data, copy.vertices.data(), count * sizeof(ImDrawVert)) ==
                0) {
            continue;
        }
        changed.assign(count, 0);
        for (std::size_t v = 0; v < count; ++v) {
            changed[v] = std::memcmp(&list.VtxBuffer.Data[v], &copy.vertices[v],
                                     sizeof(ImDrawVert)) != 0;
        }
        // A triangle with a changed corner changes everywhere it covered or covers now, as
        // far as its command's clip rectangle lets it through.
        for (const ImDrawCmd& cmd : copy.commands) {
            if (std::size_t{cmd.IdxOffset} + cmd.ElemCount > copy.indices.size()) {
                return whole;
            }
            // Indices left over after the last full triple are passed over: with ElemCount 7, t
            // takes 0 and 3 and stops.
            for (unsigned t = 0; t + 2 < cmd.ElemCount; t += 3) {
                std::size_t corner[3];
                bool hit = false;
                for (int k = 0; k < 3; ++k) {
                    // Indices are relative to the command's VtxOffset. Widening to size_t before
                    // the addition keeps the sum from wrapping ahead of the range test.
                    corner[k] = std::size_t{copy.indices[cmd.IdxOffset + t + k]} + cmd.VtxOffset;
                    if (corner[k] >= count) {
                        return whole;
                    }
                    hit = hit || changed[corner[k]];
                }
                if (!hit) {
                    continue;
                }
                float tx0 = Inf, ty0 = Inf, tx1 = -Inf, ty1 = -Inf;
                for (const std::size_t v : corner) {
                    // Both positions go into the box, since the pixels a triangle left need
                    // redrawing too: one that slid from x 100..200 to 110..210 gives 100..210.
                    for (const ImVec2 p : {copy.vertices[v].pos, list.VtxBuffer.Data[v].pos}) {
                        tx0 = std::min(tx0, p.x);
                        ty0 = std::min(ty0, p.y);
                        tx1 = std::max(tx1, p.x);
                        ty1 = std::max(ty1, p.y);
                    }
                }
                // One clip rectangle serves the old and the new triangle, because SameCommand has
                // already found them equal.
                tx0 = std::max(tx0, cmd.ClipRect.x);
                ty0 = std::max(ty0, cmd.ClipRect.y);
                tx1 = std::min(tx1, cmd.ClipRect.z);
                ty1 = std::min(ty1, cmd.ClipRect.w);
                if (tx0 < tx1 && ty0 < ty1) {
                    x0 = std::min(x0, tx0);
                    y0 = std::min(y0, ty0);
                    x1 = std::max(x1, tx1);
                    y1 = std::max(y1, ty1);
                }
            }
        }
    }
    if (!(x0 < x1 && y0 < y1)) {
        return std::nullopt;
    }
    // From display units to the frame's pixels, with a pixel of margin each way: coverage is
    // sampled at pixel centres.
    const int left = std::max(0, static_cast<int>(std::floor((x0 - origin.x) * scale.x)) - 1);
    const int top = std::max(0, static_cast<int>(std::floor((y0 - origin.y) * scale.y)) - 1);
    const int right =
        std::min(size.x, static_cast<int>(std::ceil((x1 - origin.x) * scale.x)) + 1);
    // With origin 0 and a vertical scale of 1.5, a change from y 10.2 to 20.2 spans pixels 15.3 to
    // 30.3, so top becomes 14 and bottom, which is exclusive, becomes 32.
    const int bottom =
        std::min(size.y, static_cast<int>(std::ceil((y1 - origin.y) * scale.y)) + 1);
    // A change that lies outside the frame ends up empty after the clamping and needs no redraw.
    if (left >= right || top >= bottom) {
        return std::nullopt;
    }
    return SDL_Rect{left, top, right - left, bottom - top};
}

// Later frames are compared with this copy, so Draw calls it just for frames it is about to draw.
// Resizing and assigning reuse the vectors' storage from frame to frame.
void DrawListCopy::Take(std::span<ImDrawList* const> lists) {
    copies.resize(lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const ImDrawList& list = *lists[i];
        List& copy = copies[i];
        copy.vertices.assign(list.VtxBuffer.Data, list.VtxBuffer.Data + list.VtxBuffer.Size);
        copy.indices.assign(list.IdxBuffer.Data, list.IdxBuffer.Data + list.IdxBuffer.Size);
        copy.commands.assign(list.CmdBuffer.Data, list.CmdBuffer.Data + list.CmdBuffer.Size);
    }
}

// The draw data is a shallow copy: display position, size and scale come from the frame, while the
// lists stay the caller's. The totals are counted again because the frame's own cover its own set
// of lists.
void RenderLists(const ImDrawData& frame, std::span<ImDrawList* const> lists) {
    ImDrawData data = frame;
    data.CmdLists = const_cast<ImDrawList**>(lists.data());
    data.CmdListsCount = static_cast<int>(lists.size());
    data.TotalVtxCount = data.TotalIdxCount = 0;
    for (const ImDrawList* list : lists) {
        data.TotalVtxCount += list->VtxBuffer.Size;
        data.TotalIdxCount += list->IdxBuffer.Size;
    }
    ImGui_ImplSDLRenderer_RenderDrawData(&data);
}

KeptLayer::~KeptLayer() {
    Release();
}

// Emptying the snapshot is what makes the next Draw fill a new texture completely. The unusable
// and direct flags stay as they were.
void KeptLayer::Release() {
    if (texture != nullptr) {
        SDL_DestroyTexture(texture);
        texture = nullptr;
    }
    texture_size = {0, 0};
    drawn.Clear();
    quads.clear();
    quad_indices.clear();
}

// A change of size goes through Release first, so the new texture, whose content is undefined,
// meets an empty snapshot and is drawn whole.
bool KeptLayer::Prepare(SDL_Renderer* renderer, SDL_Point size) {
    if (texture != nullptr && texture_size.x == size.x && texture_size.y == size.y) {
        return true;
    }
    Release();
    texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_TARGET,
                                size.x, size.y);
    // What the layer holds is colour already weighted by its coverage.
    const SDL_BlendMode premultiplied = SDL_ComposeCustomBlendMode(
        SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD,
        SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD);
    // Drawing onto transparent black has already multiplied colour by alpha. The custom mode
    // therefore adds the stored colour as it is and keeps 1 - alpha of the frame: at alpha 0.5,
    // half of what lies below remains. Plain alpha blending would multiply a second time and
    // darken soft edges. A renderer without the mode fails here.
    if (texture == nullptr ||
        SDL_SetTextureBlendMode(texture, opaque ? SDL_BLENDMODE_NONE : premultiplied) != 0) {
        Release();
        unusable = true; // no second try every frame
        return false;
    }
    texture_size = size;
    return true;
}

// Marks the cells under each triangle's clipped bounding box, then turns every horizontal run of
// marked cells into one quad. The box may mark cells a slanted triangle misses, which costs only
// some empty fill. The size must be positive, or the clamps below get an upper bound under zero;
// Draw returns early for an empty frame.
void CoveredCells(std::span<ImDrawList* const> lists, ImVec2 origin, ImVec2 scale,
                  SDL_Point size, std::vector<SDL_Vertex>& quads, std::vector<int>& indices) {
    // Rounded up, so a width of 100 gives 4 columns, the last one reaching past the edge.
    const int columns = (size.x + CellSize - 1) / CellSize;
    const int rows = (size.y + CellSize - 1) / CellSize;
    static thread_local std::vector<char> covered;
    covered.assign(static_cast<std::size_t>(columns) * rows, 0);
    for (const ImDrawList* list : lists) {
        const ImDrawVert* vertices = list->VtxBuffer.Data;
        const int count = list->VtxBuffer.Size;
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (std::size_t{cmd.IdxOffset} + cmd.ElemCount >
                static_cast<std::size_t>(list->IdxBuffer.Size)) {
                continue;
            }
            for (unsigned t = 0; t + 2 < cmd.ElemCount; t += 3) {
                constexpr float Inf = std::numeric_limits<float>::infinity();
                float x0 = Inf, y0 = Inf, x1 = -Inf, y1 = -Inf;
                bool in_range = true;
                for (unsigned k = 0; k < 3; ++k) {
                    const unsigned v = list->IdxBuffer.Data[cmd.IdxOffset + t + k] + cmd.VtxOffset;
                    if (v >= static_cast<unsigned>(count)) {
                        in_range = false;
                        break;
                    }
                    x0 = std::min(x0, vertices[v].pos.x);
                    y0 = std::min(y0, vertices[v].pos.y);
                    x1 = std::max(x1, vertices[v].pos.x);
                    y1 = std::max(y1, vertices[v].pos.y);
                }
                if (!in_range) {
                    continue; // the renderer draws nothing sensible of it either
                }
                // The same pixel of margin as in Changed, so that edge pixels do not fall into an
                // unmarked cell.
                x0 = (std::max(x0, cmd.ClipRect.x) - origin.x) * scale.x - 1;
                y0 = (std::max(y0, cmd.ClipRect.y) - origin.y) * scale.y - 1;
                x1 = (std::min(x1, cmd.ClipRect.z) - origin.x) * scale.x + 1;
                y1 = (std::min(y1, cmd.ClipRect.w) - origin.y) * scale.y + 1;
                if (!(x0 < x1 && y0 < y1)) {
                    continue;
                }
                // Pixels 29 to 71 mark columns 0 to 2. The clamp pulls triangles beyond the frame
                // onto its border cells, keeping the writes inside the grid.
                const int c0 = std::clamp(static_cast<int>(x0) / CellSize, 0, columns - 1);
                const int c1 = std::clamp(static_cast<int>(x1) / CellSize, 0, columns - 1);
                const int r0 = std::clamp(static_cast<int>(y0) / CellSize, 0, rows - 1);
                const int r1 = std::clamp(static_cast<int>(y1) / CellSize, 0, rows - 1);
                for (int r = r0; r <= r1; ++r) {
                    std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(r) * columns + c0,
                                c1 - c0 + 1, 1);
                }
            }
        }
    }
    quads.clear();
    indices.clear();
    const float w = static_cast<float>(size.x), h = static_cast<float>(size.y);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns;) {
            if (!covered[static_cast<std::size_t>(r) * columns + c]) {
                ++c;
                continue;
            }
            // Runs do not overlap, so no pixel of the layer is blended twice.
            const int first = c;
            while (c < columns && covered[static_cast<std::size_t>(r) * columns + c]) {
                ++c;
            }
            const float x0 = static_cast<float>(first * CellSize);
            // The last cell is cut at the layer's edge: at a width of 100 it ends at 100 rather
            // than 128, which keeps the texture coordinate at 1.
            const float x1 = std::min(w, static_cast<float>(c * CellSize));
            const float y0 = static_cast<float>(r * CellSize);
            const float y1 = std::min(h, static_cast<float>((r + 1) * CellSize));
            const int base = static_cast<int>(quads.size());
            const SDL_Color white{255, 255, 255, 255};
            quads.push_back({{x0, y0}, white, {x0 / w, y0 / h}});
            quads.push_back({{x1, y0}, white, {x1 / w, y0 / h}});
            quads.push_back({{x1, y1}, white, {x1 / w, y1 / h}});
            quads.push_back({{x0, y1}, white, {x0 / w, y1 / h}});
            indices.insert(indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
        }
    }
}

void KeptLayer::Draw(SDL_Renderer* renderer, const ImDrawData& frame,
                     std::span<ImDrawList* const> lists) {
    const SDL_Point size{static_cast<int>(frame.DisplaySize.x * frame.FramebufferScale.x),
                         static_cast<int>(frame.DisplaySize.y * frame.FramebufferScale.y)};
    const SDL_Rect whole{0, 0, size.x, size.y};
    const auto straight = [&] {
        if (opaque) {
            SDL_SetRenderDrawColor(renderer, clear.r, clear.g, clear.b, clear.a);
            SDL_RenderClear(renderer);
        }
        RenderLists(frame, lists);
    };
    // A frame without pixels leaves the texture and the snapshot alone for when the size returns.
    if (size.x <= 0 || size.y <= 0) {
        last = Redraw::None;
        return;
    }
    if (unusable || !Prepare(renderer, size)) {
        last = Redraw::Direct;
        straight();
        return;
    }
    std::optional<SDL_Rect> change =
        drawn.Empty() ? std::optional<SDL_Rect>{whole}
                      : drawn.Changed(lists, frame.DisplayPos, frame.FramebufferScale, size);
    // The eighth whole change in a row is the first drawn straight; the seven before it went
    // through the texture.
    whole_in_a_row = change && IsWhole(*change, size) ? whole_in_a_row + 1 : 0;
    if (whole_in_a_row >= WholeFramesBeforeDirect) {
        direct = true;
    }
    if (direct) {
        // The snapshot is still renewed while drawing straight, as it is the only way to notice
        // that the layer has settled.
        if (whole_in_a_row > 0) {
            drawn.Take(lists);
            last = Redraw::Direct;
            straight();
            return;
        }
        // Settled: the texture is brought up to date once and kept from now on.
        direct = false;
        // Even if the lists now equal the snapshot, the texture missed the direct frames, so a
        // partial redraw would leave old pixels around it.
        change = whole;
    }
    if (change) {
        const bool part = !IsWhole(*change, size);
        // Taken before the clip rectangles are narrowed below; a copy of the narrowed ones would
        // make the next frame look wholly changed.
        drawn.Take(lists);
        SDL_Texture* const previous = SDL_GetRenderTarget(renderer);
        SDL_BlendMode saved_blend = SDL_BLENDMODE_NONE;
        SDL_GetRenderDrawBlendMode(renderer, &saved_blend);
        SDL_SetRenderTarget(renderer, texture);
        SDL_RenderSetClipRect(renderer, nullptr);
        // Without blending the fill replaces what was there. Blended, a fill of alpha 0 would
        // leave the old pixels standing.
        SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
        SDL_SetRenderDrawColor(renderer, clear.r, clear.g, clear.b, opaque ? clear.a : 0);
        SDL_RenderFillRect(renderer, &*change);
        SDL_SetRenderDrawBlendMode(renderer, saved_blend);
        if (part) {
            // Every command drawn again, clipped to the changed rectangle.
            const ImVec2 scale = frame.FramebufferScale;
            // Back from pixels to display units, the reverse of the conversion in Changed: at
            // scale 1.5 and position 0, pixel 30 becomes 20.
            const ImVec4 limit{frame.DisplayPos.x + static_cast<float>(change->x) / scale.x,
                               frame.DisplayPos.y + static_cast<float>(change->y) / scale.y,
                               frame.DisplayPos.x +
                                   static_cast<float>(change->x + change->w) / scale.x,
                               frame.DisplayPos.y +
                                   static_cast<float>(change->y + change->h) / scale.y};
            saved_clips.clear();
            for (ImDrawList* list : lists) {
                for (ImDrawCmd& cmd : list->CmdBuffer) {
                    saved_clips.push_back(cmd.ClipRect);
                    cmd.ClipRect = {std::max(cmd.ClipRect.x, limit.x),
                                    std::max(cmd.ClipRect.y, limit.y),
                                    std::min(cmd.ClipRect.z, limit.z),
                                    std::min(cmd.ClipRect.w, limit.w)};
                }
            }
            RenderLists(frame, lists);
            // Restored in the order they were saved, and before CoveredCells, which needs the full
            // clip rectangles to find the cells of the entire layer.
            std::size_t k = 0;
            for (ImDrawList* list : lists) {
                for (ImDrawCmd& cmd : list->CmdBuffer) {
                    cmd.ClipRect = saved_clips[k++];
                }
            }
        } else {
            RenderLists(frame, lists);
        }
        // The target has to be put back before the texture is laid, or it would be drawn into
        // itself.
        SDL_SetRenderTarget(renderer, previous);
        if (!opaque) {
            CoveredCells(lists, frame.DisplayPos, frame.FramebufferScale, size, quads,
                         quad_indices);
        }
        last = part ? Redraw::Part : Redraw::Whole;
    } else {
        last = Redraw::None;
    }
    // Runs for unchanged frames as well, with the texture and quads left by the last redraw.
    if (opaque) {
        SDL_RenderCopy(renderer, texture, nullptr, nullptr);
    } else if (!quads.empty()) {
        SDL_RenderGeometry(renderer, texture, quads.data(), static_cast<int>(quads.size()),
                           quad_indices.data(), static_cast<int>(quad_indices.size()));
    }
}

} // namespace App::Launcher
