// The launcher's look: small drawing primitives over Dear ImGui's draw lists, the backdrop's
// particles and the title art's loader. Every alpha is multiplied by the launcher's global
// alpha, which the frame loop sets before each part of the screen.
#pragma once

#include <filesystem>
#include <imgui.h>
#include <random>
#include <vector>

struct SDL_Renderer;
struct SDL_Texture;

namespace App::Launcher {

/// The opacity everything drawn now is multiplied by (0 to 1).
void SetGlobalAlpha(float alpha);

/// An ImGui colour from RGB and an alpha 0 to 255 (times the global alpha, clamped).
ImU32 Colour(int r, int g, int b, float alpha);

struct Ember {
    float x, y, vx, vy, age, life, size, sway_rate, sway_phase;
};
struct SmokePuff {
    float x, y, radius, vx, vy, phase;
};

/// One uniform number in [0, 1): the top 24 bits of one output.
float Uniform(std::mt19937& rng);

/// A filled rectangle whose colour runs from a (at start) to b (at end).
void DrawGradientRect(ImDrawList* list, ImVec2 min, ImVec2 max, ImU32 a, ImU32 b, float rounding,
                      ImVec2 start, ImVec2 end);
/// Six soft layers in the accent colour around a rectangle.
void DrawGlow(ImDrawList* list, ImVec2 min, ImVec2 max, float strength, float rounding,
              float scale);
/// A dark card with an outline and a top highlight.
void DrawPanel(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, float line_width,
               float opacity);
/// A rounded label in the colour's tint; returns its width.
float DrawKeyCap(ImDrawList* list, ImVec2 pos, const char* text, ImU32 colour, float scale);
/// An animated on/off switch at the cursor; true when clicked this frame (value flipped).
bool ToggleSwitch(const char* id, bool* value, float scale);
/// One ember somewhere in the area (initial: anywhere, else just below it).
void SpawnEmber(Ember& ember, ImVec2 area, float scale, bool initial, std::mt19937& rng);

/// The PNG as a texture of the renderer, or null (nothing left allocated). Files over
/// 32 MiB and images larger than the renderer takes are refused.
SDL_Texture* LoadPngTexture(SDL_Renderer* renderer, const std::filesystem::path& path,
                            int& width, int& height);
/// The same from the file's bytes.
SDL_Texture* LoadPngTextureFromMemory(SDL_Renderer* renderer, const std::vector<unsigned char>& bytes,
                                      int& width, int& height);
/// The largest title art file read.
inline constexpr std::uintmax_t MaxArtFileSize = 32u << 20;

} // namespace App::Launcher
