#include "support/imgui_picture.h"

#include <algorithm>
#include <cmath>

namespace Test {

ImGuiPicture::ImGuiPicture(int width_, int height_, ImU32 clear)
    : width(width_), height(height_),
      pixels(static_cast<size_t>(width_) * height_,
             {static_cast<float>(clear & 0xFF), static_cast<float>((clear >> 8) & 0xFF),
              static_cast<float>((clear >> 16) & 0xFF)}) {}

std::array<float, 3> ImGuiPicture::At(int x, int y) const {
    return pixels[static_cast<size_t>(y) * width + x];
}

void ImGuiPicture::Draw(const ImDrawData& data) {
    unsigned char* texels = nullptr;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&texels, &atlas_width, &atlas_height);
    atlas = texels;
    for (int l = 0; l < data.CmdListsCount; ++l) {
        const ImDrawList& list = *data.CmdLists[l];
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            if (cmd.UserCallback != nullptr) {
                continue;
            }
            for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
                const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset + i;
                const ImDrawVert* v = list.VtxBuffer.Data + cmd.VtxOffset;
                Triangle(v[idx[0]], v[idx[1]], v[idx[2]], cmd.ClipRect);
            }
        }
    }
}

void ImGuiPicture::Triangle(const ImDrawVert& a, const ImDrawVert& b, const ImDrawVert& c,
                            const ImVec4& clip) {
    const auto edge = [](const ImVec2& p, const ImVec2& q, float x, float y) {
        return (q.x - p.x) * (y - p.y) - (q.y - p.y) * (x - p.x);
    };
    const float area = edge(a.pos, b.pos, c.pos.x, c.pos.y);
    if (area == 0.0f) {
        return;
    }
    const int x0 = std::max({0, static_cast<int>(std::floor(std::min({a.pos.x, b.pos.x, c.pos.x}))),
                             static_cast<int>(std::floor(clip.x))});
    const int y0 = std::max({0, static_cast<int>(std::floor(std::min({a.pos.y, b.pos.y, c.pos.y}))),
                             static_cast<int>(std::floor(clip.y))});
    const int x1 = std::min({width - 1, static_cast<int>(std::ceil(std::max({a.pos.x, b.pos.x, c.pos.x}))),
                             static_cast<int>(std::ceil(clip.z)) - 1});
    const int y1 = std::min({height - 1, static_cast<int>(std::ceil(std::max({a.pos.y, b.pos.y, c.pos.y}))),
                             static_cast<int>(std::ceil(clip.w)) - 1});
    const auto channel = [](ImU32 colour, int shift) {
        return static_cast<float>((colour >> shift) & 0xFF);
    };
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            const float px = static_cast<float>(x) + 0.5f;
            const float py = static_cast<float>(y) + 0.5f;
            // Weights of a, b and c; a pixel centre on an edge belongs to the triangle.
            const float wa = edge(b.pos, c.pos, px, py) / area;
            const float wb = edge(c.pos, a.pos, px, py) / area;
            const float wc = edge(a.pos, b.pos, px, py) / area;
            if (wa < 0.0f || wb < 0.0f || wc < 0.0f) {
                continue;
            }
            const float u = wa * a.uv.x + wb * b.uv.x + wc * c.uv.x;
            const float v = wa * a.uv.y + wb * b.uv.y + wc * c.uv.y;
            const int tx = std::clamp(static_cast<int>(u * atlas_width), 0, atlas_width - 1);
            const int ty = std::clamp(static_cast<int>(v * atlas_height), 0, atlas_height - 1);
            const unsigned char* texel = atlas + 4 * (static_cast<size_t>(ty) * atlas_width + tx);
            const auto lerp = [&](int shift) {
                return wa * channel(a.col, shift) + wb * channel(b.col, shift) +
                       wc * channel(c.col, shift);
            };
            const float alpha = lerp(IM_COL32_A_SHIFT) * texel[3] / 255.0f;
            auto& pixel = pixels[static_cast<size_t>(y) * width + x];
            pixel[0] = Over(pixel[0], lerp(IM_COL32_R_SHIFT) * texel[0] / 255.0f, alpha);
            pixel[1] = Over(pixel[1], lerp(IM_COL32_G_SHIFT) * texel[1] / 255.0f, alpha);
            pixel[2] = Over(pixel[2], lerp(IM_COL32_B_SHIFT) * texel[2] / 255.0f, alpha);
        }
    }
}

} // namespace Test
