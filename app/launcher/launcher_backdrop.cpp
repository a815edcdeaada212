// The launcher's backdrop (the game's art, shades, smoke and embers), its window buttons,
// title block and tab bar.
#include <cmath>
#include <numbers>
#include <vector>
#include "app/launcher/launcher_context.h"

namespace App::Launcher {

namespace {

// The index is the tab number kept in ctx.currentTab, so the order here decides which page a label
// opens. The array is sized by TabCount: a label too many fails to compile, while one too few
// leaves a null pointer that the tab loop would measure and draw.
constexpr const char* TabLabels[TabCount] = {"PLAY",      "DISPLAY",  "GRAPHICS",
                                             "UPSCALING", "CONTROLS", "ADVANCED"};

// Mixes each channel on its own and passes alpha through unmixed. t is not clamped, so callers
// keep it within 0 to 1. A tab label's red at t = 0.5 goes from 158 towards 244 and gives 158 + 86
// * 0.5 = 201.
ImU32 BlendRgb(int r0, int g0, int b0, int r1, int g1, int b1, float t, float alpha) {
    const auto mix = [t](int a, int b) {
        return static_cast<int>(static_cast<float>(a) + static_cast<float>(b - a) * t);
    };
    return Colour(mix(r0, r1), mix(g0, g1), mix(b0, b1), alpha);
}

// The smoke is nine puffs of five large, faint discs, which cover the window about three times
// over: filled disc by disc at the window's size they cost the frame more than everything else
// together. They are drawn instead into a layer a quarter of the window's size each way and
// the layer is laid over the backdrop in one quad, filtered. Every disc has the same colour,
// so the layer keeps that colour and gathers only the discs' coverage, 1 - (1 - a)^n for n
// discs of alpha a; laying it over then blends as the discs one by one would. The discs are
// at least 30 pixels across in the layer and their edges are faint, so the filtered picture
// looks the same, for a sixteenth of the fill.
constexpr int SmokeLayerDivisor = 4;
// Shared by the layer and the direct drawing, so that both give the discs the same outline.
constexpr int DiscSegments = 40;
// Shares of the puff's radius. The discs nearly share a centre, so coverage builds up inwards: at
// alpha 14 of 255 one disc covers about 5 percent at the rim and all five about 25 percent in the
// middle. The disc loops count to a literal 5 and must change with this array.
constexpr float DiscRadii[5] = {1.0f, 0.84f, 0.68f, 0.52f, 0.36f};
// The alpha of 0 is only a placeholder for drawing: each frame takes the three colour channels
// from here and works out its own alpha.
constexpr SDL_Color SmokeColour{6, 4, 8, 0};

// The result is relative to the window's corner. Each disc swings sideways by up to 5 percent of
// the puff's radius (10 pixels for a radius of 200), one radian apart from the next, so the puff's
// shape changes slowly instead of moving as one.
ImVec2 DiscCentre(const SmokePuff& puff, int k) {
    return {puff.x + std::sin(puff.phase + static_cast<float>(k)) * puff.radius * 0.05f, puff.y};
}

// Draws the discs into the layer; false when the renderer cannot (the caller draws them
// directly then).
bool DrawSmokeLayer(LauncherContext& ctx, ImVec2 size, int alpha) {
    SDL_Renderer* renderer = ctx.renderer;
    // This failure leaves fullSizeSmoke alone, unlike those below, so the layer is tried again
    // once the window has a size.
    if (renderer == nullptr || size.x < 1 || size.y < 1) {
        return false;
    }
    // Rounded up so that the layer never falls short of the window: a width of 1282 gives 321
    // texels, which stand for 1284 pixels. The caller crops the surplus.
    const int width = static_cast<int>(std::ceil(size.x / SmokeLayerDivisor));
    const int height = static_cast<int>(std::ceil(size.y / SmokeLayerDivisor));
    // The texture is kept between frames and made anew only when the reduced size changes.
    if (ctx.smokeLayer == nullptr || ctx.smokeLayerWidth != width ||
        ctx.smokeLayerHeight != height) {
        if (ctx.smokeLayer != nullptr) {
            SDL_DestroyTexture(ctx.smokeLayer);
        }
        ctx.smokeLayer = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                           SDL_TEXTUREACCESS_TARGET, width, height);
        if (ctx.smokeLayer == nullptr) {
            ctx.fullSizeSmoke = true; // no second try every frame
            return false;
        }
        SDL_SetTextureBlendMode(ctx.smokeLayer, SDL_BLENDMODE_BLEND);
        SDL_SetTextureScaleMode(ctx.smokeLayer, SDL_ScaleModeLinear);
        ctx.smokeLayerWidth = width;
        ctx.smokeLayerHeight = height;
    }
    // Kept between calls for their capacity: clear() drops the elements but not the memory. Nine
    // puffs need 1845 vertices and 5400 indices every frame.
    static thread_local std::vector<SDL_Vertex> vertices;
    static thread_local std::vector<int> indices;
    vertices.clear();
    indices.clear();
    const SDL_Color colour{SmokeColour.r, SmokeColour.g, SmokeColour.b,
                           static_cast<Uint8>(std::clamp(alpha, 0, 255))};
    constexpr float step = 2.0f * std::numbers::pi_v<float> / DiscSegments;
    for (const SmokePuff& puff : ctx.smoke) {
        for (int k = 0; k < 5; ++k) {
            const ImVec2 centre = DiscCentre(puff, k);
            const float cx = centre.x / SmokeLayerDivisor;
            const float cy = centre.y / SmokeLayerDivisor;
            const float r = puff.radius * DiscRadii[k] / SmokeLayerDivisor;
            // Each disc is a fan: its centre at index first, then 40 rim points. The modulo closes
            // the fan: for i = 39 the triangle is first, first + 40, first + 1. Without it the
            // last triangle would reach for first + 41, the next disc's centre.
            const int first = static_cast<int>(vertices.size());
            vertices.push_back({{cx, cy}, colour, {0, 0}});
            for (int i = 0; i < DiscSegments; ++i) {
                const float a = step * static_cast<float>(i);
                vertices.push_back({{cx + r * std::cos(a), cy + r * std::sin(a)}, colour, {0, 0}});
                indices.insert(indices.end(),
                               {first, first + 1 + i, first + 1 + (i + 1) % DiscSegments});
            }
        }
    }
    // The caller may already be drawing into a texture of its own, so the target is put back
    // afterwards rather than reset to the window.
    SDL_Texture* const previous = SDL_GetRenderTarget(renderer);
    if (SDL_SetRenderTarget(renderer, ctx.smokeLayer) != 0) {
        ctx.fullSizeSmoke = true;
        return false;
    }
    SDL_BlendMode saved_blend = SDL_BLENDMODE_NONE;
    SDL_GetRenderDrawBlendMode(renderer, &saved_blend);
    // Clearing to the smoke's own colour at zero alpha matters: blending a disc over it leaves the
    // colour unchanged and raises only the alpha. Another clear colour would show through at the
    // faint edges.
    SDL_SetRenderDrawColor(renderer, SmokeColour.r, SmokeColour.g, SmokeColour.b, 0);
    SDL_RenderClear(renderer);
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
    // With nothing to draw the cleared layer counts as a success, so a fully faded frame does not
    // switch the layer off for good.
    const bool drawn =
        alpha <= 0 || SDL_RenderGeometry(renderer, nullptr, vertices.data(),
                                         static_cast<int>(vertices.size()), indices.data(),
                                         static_cast<int>(indices.size())) == 0;
    // Blend mode and target are restored before the result is looked at, so a failed draw leaves
    // them as they were too.
    SDL_SetRenderDrawBlendMode(renderer, saved_blend);
    SDL_SetRenderTarget(renderer, previous);
    if (!drawn) {
        ctx.fullSizeSmoke = true;
    }
    return drawn;
}

// Moves value a share of the way to target, rate * dt, so it starts fast and slows down. At rate
// 14 and a frame of 0.016 s the share is 22 percent. The cap at 1 makes a long frame land on the
// target instead of overshooting.
float Approach(float value, float target, float rate, float dt) {
    return value + (target - value) * std::min(rate * dt, 1.0f);
}

// Moves the particles by ctx.dt and then draws them, so it must run once per frame. Positions are
// relative to the window's corner; pos is added only when drawing.
void DrawParticles(LauncherContext& ctx, ImDrawList* list, ImVec2 pos, ImVec2 size) {
    const float s = ctx.scale;
    const float opacity = WindowOpacity(ctx);
    SetGlobalAlpha(opacity);
    // The particles are made on the first call because they need the window's size. The empty
    // ember list stands for the smoke as well: both are filled together.
    if (ctx.embers.empty()) {
        ctx.embers.resize(90);
        for (auto& ember : ctx.embers) {
            SpawnEmber(ember, size, s, true, ctx.rng);
        }
        // The smoke draws from the same generator after the embers, so changing the count or order
        // of these draws changes the whole picture for a given seed.
        ctx.smoke.resize(9);
        for (auto& puff : ctx.smoke) {
            puff.x = size.x * Uniform(ctx.rng);
            puff.y = size.y * (0.35f + 0.75f * Uniform(ctx.rng));
            puff.radius = s * (120 + 140 * Uniform(ctx.rng));
            puff.vx = s * (16 * Uniform(ctx.rng) - 8);
            puff.vy = -s * (6 + 10 * Uniform(ctx.rng));
            puff.phase = 6 * Uniform(ctx.rng);
        }
    }
    for (auto& ember : ctx.embers) {
        ember.age += ctx.dt;
        ember.x += ctx.dt * (18 * s * std::sin(ember.age * ember.sway_rate + ember.sway_phase) +
                             ember.vx);
        ember.y += ctx.dt * ember.vy;
        // An ember that has burnt out or risen 20 pixels above the window is started again in
        // place, so the number of embers stays at 90.
        if (ember.age > ember.life || ember.y < -20) {
            SpawnEmber(ember, size, s, false, ctx.rng);
        }
    }
    for (auto& puff : ctx.smoke) {
        puff.x += ctx.dt * puff.vx;
        puff.y += ctx.dt * puff.vy;
        puff.phase += 0.3f * ctx.dt;
        // A puff is moved only once all of it is out of sight, and it comes back with its top edge
        // at the window's bottom edge, so it never pops in or out. With radius 200 in a window 720
        // high it leaves at y < -240 and returns at y = 920.
        if (puff.y + puff.radius < -40) {
            puff.y = size.y + puff.radius;
            puff.x = size.x * Uniform(ctx.rng);
        }
    }
    // The global alpha already holds the opacity: the colours below give the bare alphas.
    SetGlobalAlpha(1.0f);
    const float smoke_alpha = std::clamp(14 * opacity, 0.0f, 255.0f);
    // When the layer fails, the discs are drawn directly in this same frame, so no frame goes
    // without smoke.
    if (!ctx.fullSizeSmoke && DrawSmokeLayer(ctx, size, static_cast<int>(smoke_alpha))) {
        // The size the layer stands for in window pixels, which may exceed the window by up to a
        // rounding step. The texture coordinates stop at the window's share, 1282 / 1284 in the
        // example above, so the smoke is not squeezed.
        const ImVec2 layer{static_cast<float>(ctx.smokeLayerWidth * SmokeLayerDivisor),
                           static_cast<float>(ctx.smokeLayerHeight * SmokeLayerDivisor)};
        list->AddImage(static_cast<ImTextureID>(ctx.smokeLayer), pos,
                       {pos.x + size.x, pos.y + size.y}, {0, 0},
                       {size.x / layer.x, size.y / layer.y});
    } else {
        for (const auto& puff : ctx.smoke) {
            for (int k = 0; k < 5; ++k) {
                const ImVec2 centre = DiscCentre(puff, k);
                list->AddCircleFilled({pos.x + centre.x, pos.y + centre.y},
                                      puff.radius * DiscRadii[k],
                                      Colour(SmokeColour.r, SmokeColour.g, SmokeColour.b,
                                             smoke_alpha),
                                      DiscSegments);
            }
        }
    }
    for (const auto& ember : ctx.embers) {
        const float f = ember.age / ember.life;
        // Zero at birth and at the end of life and 1 halfway, so embers fade in and out instead of
        // blinking.
        const float envelope = std::sin(f * std::numbers::pi_v<float>);
        // Runs between 0.4 and 1; each ember's own phase keeps them from flickering together.
        const float flicker = 0.7f + 0.3f * std::sin(23 * ember.age + ember.sway_phase);
        const ImVec2 centre{pos.x + ember.x, pos.y + ember.y};
        // The faint wide halo goes first so that the bright core lies on top of it.
        list->AddCircleFilled(
            centre, 3.2f * ember.size,
            Colour(255, 70, 40, std::clamp(34 * opacity * flicker * envelope, 0.0f, 255.0f)), 12);
        // The core cools from pale yellow to orange with age: at half its life it is 255, 180,
        // 104.
        list->AddCircleFilled(
            centre, ember.size,
            BlendRgb(255, 220, 160, 255, 140, 48, std::clamp(f, 0.0f, 1.0f),
                     std::clamp(255 * flicker * envelope * opacity, 0.0f, 255.0f)),
            8);
    }
}

} // namespace

// Draws back to front: art, shades, then particles. Art and shades go to ctx.backdropList when it
// is set, but the particles, which move every frame, go to the background list in either case.
void DrawBackdrop(LauncherContext& ctx) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 pos = viewport->Pos;
    const ImVec2 size = viewport->Size;
    const float s = ctx.scale;
    const float opacity = WindowOpacity(ctx);
    ImDrawList* const background = ImGui::GetBackgroundDrawList();
    ImDrawList* list = ctx.backdropList != nullptr ? ctx.backdropList : background;
    SetGlobalAlpha(1.0f);
    // The backdrop's layer starts cleared to its colour, #060609, which is the fill: filling
    // the whole window again would only blend the same colour over it.

    if (ctx.art != nullptr && ctx.artWidth > 0 && ctx.artHeight > 0) {
        // The larger of the two ratios, so the art fills the window both ways and is cropped on
        // one axis. Square art of 1000 pixels in 1280 x 720 takes 1.28, not 0.72.
        const float cover = std::max(size.x / static_cast<float>(ctx.artWidth),
                                     size.y / static_cast<float>(ctx.artHeight));
        // Swings between 1.07 and 1.13 about every 52 seconds, with up to 0.04 more while the
        // window fades in. Staying above 1 leaves a margin on both axes for the parallax to move
        // in.
        const float zoom = (1.1f + 0.03f * std::sin(0.12f * ctx.t) + 0.04f * (1 - opacity)) * cover;
        const ImVec2 drawn{static_cast<float>(ctx.artWidth) * zoom,
                           static_cast<float>(ctx.artHeight) * zoom};
        // size - drawn is negative, and the factor is the share of the surplus cut off at the left
        // or top: 62 percent at the left when the parallax is 0. The window stays covered as long
        // as the factor stays within 0 to 1.
        const ImVec2 at{pos.x + (size.x - drawn.x) * (0.62f - 0.08f * ctx.parallax.x),
                        pos.y + (size.y - drawn.y) * (0.5f - 0.12f * ctx.parallax.y)};
        list->AddImage(ctx.art, at, {at.x + drawn.x, at.y + drawn.y}, {0, 0}, {1, 1},
                       IM_COL32(255, 255, 255, static_cast<int>(235 * opacity)));
    }

    const float right = pos.x + size.x, bottom = pos.y + size.y;
    // Corners run clockwise from the top left. This shade ends at alpha 190 where the next one
    // begins with 190 and falls to 0, so no seam shows; a change to one edge needs the same change
    // to the other.
    list->AddRectFilledMultiColor(pos, {pos.x + 780 * s, bottom}, IM_COL32(5, 5, 8, 240),
                                  IM_COL32(5, 5, 8, 190), IM_COL32(5, 5, 8, 190),
                                  IM_COL32(5, 5, 8, 240));
    list->AddRectFilledMultiColor({pos.x + 780 * s, pos.y}, {pos.x + 1140 * s, bottom},
                                  IM_COL32(5, 5, 8, 190), IM_COL32(5, 5, 8, 0),
                                  IM_COL32(5, 5, 8, 0), IM_COL32(5, 5, 8, 190));
    list->AddRectFilledMultiColor({pos.x, bottom - 240 * s}, {right, bottom},
                                  IM_COL32(120, 8, 16, 0), IM_COL32(120, 8, 16, 0),
                                  IM_COL32(170, 18, 22, 95), IM_COL32(170, 18, 22, 95));
    list->AddRectFilledMultiColor(pos, {right, pos.y + 110 * s}, IM_COL32(0, 0, 0, 170),
                                  IM_COL32(0, 0, 0, 170), IM_COL32(0, 0, 0, 0),
                                  IM_COL32(0, 0, 0, 0));
    DrawParticles(ctx, background, pos, size);
}

// Takes input as well as drawing: it sets ctx.quit and ctx.currentTab. The layout cursor is left
// below the tab bar for whatever is laid out next.
void DrawHeader(LauncherContext& ctx) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float s = ctx.scale;
    const float opacity = WindowOpacity(ctx);
    SetGlobalAlpha(opacity);
    ImDrawList* list = ImGui::GetWindowDrawList();

    // Window buttons: the window has no system frame. They stand in the window's padding,
    // outside its own clipping.
    const ImVec2 saved_cursor = ImGui::GetCursorScreenPos();
    ImGui::PushClipRect(viewport->Pos,
                        {viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y},
                        false);
    for (int button = 0; button < 2; ++button) {
        const bool close = button == 1;
        // Counted from the window's right edge: close takes the last 46 units, minimise the 46
        // before it.
        const ImVec2 min{viewport->Pos.x + viewport->Size.x - (close ? 46 : 92) * s,
                         viewport->Pos.y};
        const ImVec2 max{min.x + 46 * s, min.y + 32 * s};
        ImGui::SetCursorScreenPos(min);
        const bool clicked = ImGui::InvisibleButton(close ? "close" : "min", {46 * s, 32 * s});
        const bool hovered = ImGui::IsItemHovered();
        if (hovered) {
            list->AddRectFilled(min, max,
                                close ? Colour(0xE8, 0x11, 0x23, 255) : Colour(255, 255, 255, 30));
        }
        const ImU32 ink = hovered ? Colour(0xF4, 0xF4, 0xF7, 255) : Colour(0xC8, 0xC8, 0xCD, 255);
        const ImVec2 c{(min.x + max.x) / 2, (min.y + max.y) / 2};
        const float half = 5 * s;
        if (close) {
            list->AddLine({c.x - half, c.y - half}, {c.x + half, c.y + half}, ink, 1.2f * s);
            list->AddLine({c.x - half, c.y + half}, {c.x + half, c.y - half}, ink, 1.2f * s);
        } else {
            list->AddLine({c.x - half, c.y}, {c.x + half, c.y}, ink, 1.2f * s);
        }
        if (clicked) {
            if (close) {
                // Only raises the flag; the window is still valid for the rest of this frame.
                ctx.quit = true;
            } else {
                SDL_MinimizeWindow(ctx.window);
            }
        }
    }
    ImGui::PopClipRect();
    ImGui::SetCursorScreenPos(saved_cursor);

    // Title block, sliding down into place during the intro.
    ImGui::SetCursorPos({56 * s, 34 * s - 24 * s * (1 - opacity)});
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const char* spaced = "V A N T O R";
    list->AddText(ctx.boldFont, 15 * s, top, Colour(0xE8, 0x28, 0x30, 255), spaced);
    const ImVec2 spaced_size = ctx.boldFont->CalcTextSizeA(15 * s, FLT_MAX, 0, spaced);
    {
        ImGui::PushFont(ctx.boldFont);
        // DrawKeyCap is given no font, so the current one is set to bold at 12 units. The scale
        // belongs to the ImGui window and outlasts PopFont, so it has to go back to 1 below.
        ImGui::SetWindowFontScale(12 * s / ctx.boldFont->FontSize);
        DrawKeyCap(list, {top.x + spaced_size.x + 14 * s, top.y - 2 * s}, "PC EDITION",
                   IM_COL32(255, 140, 48, 255), s);
        ImGui::SetWindowFontScale(1.0f);
        ImGui::PopFont();
    }
    const ImVec2 word_pos{top.x, top.y + spaced_size.y + 4 * s};
    const char* word = "EMBERLIN";
    // The red and cyan copies sit close to the white word and jump apart for about 0.3 s in every
    // 3.7 s, while the sine is above 0.97.
    const float dx = std::sin(1.7f * ctx.t) > 0.97f ? 3 * s : 1.2f * s;
    list->AddText(ctx.displayFont, 66 * s, {word_pos.x - dx, word_pos.y},
                  Colour(0xFF, 0x1E, 0x32, 120), word);
    list->AddText(ctx.displayFont, 66 * s, {word_pos.x + dx, word_pos.y},
                  Colour(0x28, 0xDC, 0xFF, 70), word);
    list->AddText(ctx.displayFont, 66 * s, word_pos, Colour(0xF4, 0xF4, 0xF7, 255), word);
    const ImVec2 word_size = ctx.displayFont->CalcTextSizeA(66 * s, FLT_MAX, 0, word);
    // The underline starts 0.2 s into the run and is complete at 1.1 s. EaseOut clamps its input,
    // so earlier times give 0 and nothing is drawn; at 0.65 s the bar is already 87.5 percent
    // long.
    const float grow = EaseOut((ctx.t - 0.2f) / 0.9f);
    const float bar_top = word_pos.y + word_size.y + 2 * s;
    if (grow > 0) {
        // The last two points span the whole word however far the bar has grown, so growing
        // uncovers the gradient rather than stretching it.
        DrawGradientRect(list, {word_pos.x, bar_top},
                         {word_pos.x + word_size.x * grow, bar_top + 4 * s},
                         Colour(0xE8, 0x28, 0x30, 255), Colour(0xFF, 0x8C, 0x30, 0), 2 * s,
                         word_pos, {word_pos.x + word_size.x, word_pos.y});
    }
    ImGui::SetCursorScreenPos({top.x, bar_top + 6 * s});
    ImGui::Dummy({1, 16 * s});

    // Tab bar.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const float label_size = 15 * s;
    float x = ImGui::GetCursorScreenPos().x;
    const float y = ImGui::GetCursorScreenPos().y;
    float current_left = x, current_width = 0, tab_bottom = y;
    for (int tab = 0; tab < TabCount; ++tab) {
        const ImVec2 text = ctx.boldFont->CalcTextSizeA(label_size, FLT_MAX, 0, TabLabels[tab]);
        const ImVec2 size{text.x + 26 * s, text.y + 16 * s};
        ImGui::SetCursorScreenPos({x, y});
        // Every button is named "tab", so the pushed number is what keeps their ids apart, and the
        // hover key taken below as well.
        ImGui::PushID(tab);
        if (ImGui::InvisibleButton("tab", size)) {
            ctx.currentTab = tab;
        }
        const bool hovered = ImGui::IsItemHovered();
        const ImGuiID key = ImGui::GetID(TabLabels[tab]);
        ImGui::PopID();
        // Read after the button, so a clicked tab is drawn as the current one in the same frame.
        const bool current = ctx.currentTab == tab;
        const float target = hovered || current ? 1.0f : 0.0f;
        // The storage carries the highlight from frame to frame. With no value stored yet the
        // target is the default, so the first frame shows the tabs at rest instead of fading in.
        const float h = Approach(storage->GetFloat(key, target), target, 14, ctx.dt);
        storage->SetFloat(key, h);
        if (h > 0.01f) {
            list->AddRectFilled({x, y}, {x + size.x, y + size.y},
                                Colour(255, 255, 255, h * (current ? 20 : 14)), 8 * s);
        }
        list->AddText(ctx.boldFont, label_size, {x + 13 * s, y + 8 * s},
                      BlendRgb(0x9E, 0xA0, 0xAA, 0xF4, 0xF4, 0xF7, h, 255), TabLabels[tab]);
        if (current) {
            current_left = x;
            current_width = size.x;
        }
        tab_bottom = y + size.y;
        x += size.x + 8 * s;
    }
    const ImGuiID left_key = ImGui::GetID("tab_bar");
    const ImGuiID width_key = left_key + 1;
    // Left edge and width each chase the current tab's box, which makes the bar slide and stretch
    // between tabs. The default again avoids a slide on the first frame.
    const float left = Approach(storage->GetFloat(left_key, current_left), current_left, 16, ctx.dt);
    const float width =
        Approach(storage->GetFloat(width_key, current_width), current_width, 16, ctx.dt);
    storage->SetFloat(left_key, left);
    storage->SetFloat(width_key, width);
    // The inset of 10 units a side is less than the 26 of padding in a tab's width, so at rest the
    // bar is 6 units wider than the label.
    const ImVec2 bar_min{left + 10 * s, tab_bottom + 3 * s};
    const ImVec2 bar_max{left + width - 10 * s, tab_bottom + 6 * s};
    DrawGlow(list, bar_min, bar_max, 0.6f, 2 * s, s);
    DrawGradientRect(list, bar_min, bar_max, Colour(0xE8, 0x28, 0x30, 255),
                     Colour(0xFF, 0x8C, 0x30, 255), 2 * s, {left, bar_min.y},
                     {left + width, bar_min.y});
    // GetCursorStartPos is relative to the ImGui window, so the viewport's position is added to
    // get screen coordinates; this relies on that window standing at the viewport's corner.
    ImGui::SetCursorScreenPos({ImGui::GetCursorStartPos().x + viewport->Pos.x, tab_bottom});
}

} // namespace App::Launcher
