/*
 * Builds the launcher's widgets from filled and outlined ImGui shapes and turns PNG data into SDL
 * textures. Fading rests on one shared number, global_alpha: Colour multiplies it in as a colour
 * is made, so SetGlobalAlpha must run before the shapes it should affect. Blend and
 * DrawGradientRect take finished colours and do not apply it again. Painting order matters, since
 * later shapes cover earlier ones: glow, then body, then outline and text. The loader checks the
 * byte count and the dimensions before it decodes, and the texture it returns belongs to the
 * caller.
 */
#include "app/launcher/launcher_draw.h"
#include "common/host/file_stream.h"

#include <SDL.h>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <stb_image.h>
#include <system_error>
#include <vector>

namespace App::Launcher {

namespace {

float global_alpha = 1.0f;

// The texture limit assumed when the renderer reports none (the software renderer).
constexpr int DefaultTextureLimit = 8192;

// Mixes the four bytes separately, alpha included, so the channel order does not matter. The
// fraction is cut off, not rounded: 30 to 255 at t = 0.5 is 142.5 and becomes 142. The clamp keeps
// a t outside 0 to 1 from giving a byte that spills into its neighbours.
ImU32 Blend(ImU32 a, ImU32 b, float t) {
    const auto channel = [&](int shift) {
        const float x = static_cast<float>((a >> shift) & 0xFF);
        const float y = static_cast<float>((b >> shift) & 0xFF);
        return static_cast<ImU32>(std::clamp(x + (y - x) * t, 0.0f, 255.0f)) << shift;
    };
    return channel(0) | channel(8) | channel(16) | channel(24);
}

} // namespace

void SetGlobalAlpha(float alpha) {
    global_alpha = std::clamp(alpha, 0.0f, 1.0f);
}

// The clamp covers alpha alone; r, g and b are shifted into place as they are, so callers must
// keep them within 0 to 255. With a global alpha of 0.5, an alpha of 255 comes out as 127.
ImU32 Colour(int r, int g, int b, float alpha) {
    const int a = static_cast<int>(std::clamp(alpha * global_alpha, 0.0f, 255.0f));
    return IM_COL32(r, g, b, a);
}

float Uniform(std::mt19937& rng) {
    // A float holds 24 significant bits, so the shifted number converts exactly and the largest
    // result, 16777215 / 16777216, stays below 1.
    return static_cast<float>(rng() >> 8) * (1.0f / 16777216.0f);
}

// The rounded fill takes a single colour, so the shape is added in white and the vertices it
// appended are then recoloured by their place along the start-end axis.
void DrawGradientRect(ImDrawList* list, ImVec2 min, ImVec2 max, ImU32 a, ImU32 b, float rounding,
                      ImVec2 start, ImVec2 end) {
    const int first = list->VtxBuffer.Size;
    list->AddRectFilled(min, max, IM_COL32_WHITE, rounding);
    const ImVec2 axis{end.x - start.x, end.y - start.y};
    // The floor avoids a division by zero when start and end coincide.
    const float length2 = std::max(1e-6f, axis.x * axis.x + axis.y * axis.y);
    for (int i = first; i < list->VtxBuffer.Size; ++i) {
        ImDrawVert& v = list->VtxBuffer[i];
        // Projects the vertex on the axis: with start (0, 0) and end (0, 100), a vertex at (50,
        // 25) gives 2500 / 10000 = 0.25. Points beyond either end take that end's colour.
        const float t = std::clamp(
            ((v.pos.x - start.x) * axis.x + (v.pos.y - start.y) * axis.y) / length2, 0.0f, 1.0f);
        const ImU32 blend = Blend(a, b, t);
        // The anti-aliased fringe keeps its own transparency.
        const float own = static_cast<float>((v.col >> 24) & 0xFF) / 255.0f;
        const auto alpha = static_cast<ImU32>(own * static_cast<float>((blend >> 24) & 0xFF));
        v.col = (blend & 0x00FFFFFF) | (alpha << 24);
    }
}

void DrawGlow(ImDrawList* list, ImVec2 min, ImVec2 max, float strength, float rounding,
              float scale) {
    // Runs from the widest, faintest layer inwards. At strength 1 and scale 1 the first reaches 18
    // pixels out with alpha 8, the last 3 pixels with alpha 48. The layers are filled and overlap,
    // so the glow thickens towards the edge and has to be drawn before the shape it surrounds.
    for (int k = 6; k >= 1; --k) {
        const float grow = 3.0f * static_cast<float>(k) * scale;
        const float alpha = strength * (static_cast<float>(7 - k) / 7.0f) * 0.22f * 255.0f;
        list->AddRectFilled({min.x - grow, min.y - grow}, {max.x + grow, max.y + grow},
                            Colour(232, 40, 48, alpha), rounding + grow);
    }
}

void DrawPanel(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, float line_width,
               float opacity) {
    DrawGradientRect(list, min, max, Colour(28, 28, 36, 200 * opacity),
                     Colour(12, 12, 16, 215 * opacity), rounding, min, {min.x, max.y});
    list->AddRect(min, max, Colour(255, 255, 255, 26 * opacity), rounding, 0, line_width);
    // Inset by the rounding so that the highlight stays off the curved corners.
    list->AddLine({min.x + rounding, min.y + 0.5f}, {max.x - rounding, min.y + 0.5f},
                  Colour(255, 255, 255, 46 * opacity), line_width);
}

// Measures with the current font and window font scale, so the caller sets both first. The alpha
// of the passed colour is ignored, and the layout cursor is not moved.
float DrawKeyCap(ImDrawList* list, ImVec2 pos, const char* text, ImU32 colour, float scale) {
    const ImVec2 size = ImGui::CalcTextSize(text);
    const ImVec2 end{pos.x + size.x + 18 * scale, pos.y + size.y + 8 * scale};
    const int r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
    list->AddRectFilled(pos, end, Colour(r, g, b, 0.22f * 255), 20 * scale);
    list->AddRect(pos, end, Colour(r, g, b, 0.75f * 255), 20 * scale, 0, scale);
    list->AddText({pos.x + 9 * scale, pos.y + 4 * scale}, Colour(244, 244, 247, 255), text);
    return end.x - pos.x;
}

bool ToggleSwitch(const char* id, bool* value, float scale) {
    // Read before the button is placed, because InvisibleButton advances the cursor.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float w = 50 * scale, h = 26 * scale;
    const ImGuiID key = ImGui::GetID(id); // the button's own id
    const bool clicked = ImGui::InvisibleButton(id, {w, h});
    if (clicked) {
        *value = !*value;
    }
    const bool hovered = ImGui::IsItemHovered();
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const float target = *value ? 1.0f : 0.0f;
    // The default is the target itself, so a switch seen for the first time appears settled
    // instead of sliding into place.
    float t = storage->GetFloat(key, target);
    // Covers a share of the remaining way each frame, about 23% at 60 frames a second. The cap at
    // 1 stops a long frame from overshooting.
    t += (target - t) * std::min(1.0f, 14.0f * ImGui::GetIO().DeltaTime);
    storage->SetFloat(key, t);

    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 end{pos.x + w, pos.y + h};
    if (t > 0.01f) {
        DrawGlow(list, pos, end, t * 0.5f, h / 2, scale);
    }
    const ImU32 off = IM_COL32(255, 255, 255, hovered ? 54 : 30);
    const ImU32 on = hovered ? IM_COL32(255, 78, 64, 255) : IM_COL32(232, 40, 48, 255);
    const ImU32 track = Blend(off, on, t);
    // The two track colours were built without Colour, so the global alpha is applied here, once,
    // after the mix.
    list->AddRectFilled(pos, end,
                        (track & 0x00FFFFFF) |
                            (static_cast<ImU32>(static_cast<float>(track >> 24) * global_alpha)
                             << 24),
                        h / 2);
    list->AddRect(pos, end, Colour(255, 255, 255, 30), h / 2, 0, scale);
    // At scale 1 the knob's centre travels from 13 to 37 pixels across the 50 pixel track.
    const ImVec2 knob{pos.x + h / 2 + t * (w - h), pos.y + h / 2};
    const float radius = h / 2 - 3 * scale;
    list->AddCircleFilled({knob.x, knob.y + 1.5f * scale}, radius, Colour(0, 0, 0, 70));
    list->AddCircleFilled(knob, radius, Colour(255, 255, 255, 255));
    return clicked;
}

void SpawnEmber(Ember& ember, ImVec2 area, float scale, bool initial, std::mt19937& rng) {
    ember.x = Uniform(rng) * (area.x + 40) - 20;
    ember.y = initial ? Uniform(rng) * area.y : area.y + Uniform(rng) * 40;
    ember.vx = scale * (28 * Uniform(rng) - 14);
    ember.vy = -scale * (62 * Uniform(rng) + 28);
    // Embers of the first batch start part-way through their lives so that they do not all end
    // together. The age stays below 4 and the life is at least 4, so none begins already expired.
    ember.age = initial ? 4 * Uniform(rng) : 0.0f;
    ember.life = 5 * Uniform(rng) + 4;
    ember.size = scale * (1.6f * Uniform(rng) + 0.8f);
    ember.sway_rate = 1.4f * Uniform(rng) + 0.6f;
    ember.sway_phase = 6.28f * Uniform(rng);
}

SDL_Texture* LoadPngTexture(SDL_Renderer* renderer, const std::filesystem::path& path,
                            int& width, int& height) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (ec || size == 0 || size > MaxArtFileSize) {
        return nullptr;
    }
    std::vector<unsigned char> bytes(size);
    Common::Host::FileReadStream file{path};
    if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        return nullptr;
    }
    return LoadPngTextureFromMemory(renderer, bytes, width, height);
}

SDL_Texture* LoadPngTextureFromMemory(SDL_Renderer* renderer, const std::vector<unsigned char>& bytes,
                                      int& width, int& height) {
    const std::size_t size = bytes.size();
    // Repeated for callers that bring their own bytes; the limit also keeps the casts to int below
    // in range.
    if (size == 0 || size > MaxArtFileSize) {
        return nullptr;
    }
    int w = 0, h = 0, channels = 0;
    // The header first: a huge image is refused before anything is decoded.
    if (!stbi_info_from_memory(bytes.data(), static_cast<int>(size), &w, &h, &channels)) {
        return nullptr;
    }
    SDL_RendererInfo info{};
    int limit_w = DefaultTextureLimit, limit_h = DefaultTextureLimit;
    if (SDL_GetRendererInfo(renderer, &info) == 0 && info.max_texture_width > 0 &&
        info.max_texture_height > 0) {
        limit_w = info.max_texture_width;
        limit_h = info.max_texture_height;
    }
    if (w <= 0 || h <= 0 || w > limit_w || h > limit_h) {
        return nullptr;
    }
    // The final 4 asks for RGBA whatever the file holds; channels still receives the file's own
    // count, so the row length below uses 4 and not that variable.
    stbi_uc* pixels =
        stbi_load_from_memory(bytes.data(), static_cast<int>(size), &w, &h, &channels, 4);
    if (pixels == nullptr) {
        return nullptr;
    }
    SDL_Texture* texture =
        SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, w, h);
    if (texture != nullptr) {
        SDL_UpdateTexture(texture, nullptr, pixels, w * 4);
        SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
        // The caller's width and height are written on success alone and keep their old values
        // otherwise.
        width = w;
        height = h;
    }
    // Reached with or without a texture, so the decoded pixels are released on both paths.
    stbi_image_free(pixels);
    return texture;
}

} // namespace App::Launcher
