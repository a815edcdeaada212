#pragma once

// A frame's ImGui draw data drawn on the CPU into an RGB picture, as a GPU back end draws it:
// each triangle's vertex colours and atlas coordinates interpolated at pixel centres, the
// colour times the font atlas texel (nearest), blended over what is there by its alpha, and
// clipped to each command's rectangle. Lets overlay tests look at pixels without a device.

#include <array>
#include <vector>
#include <imgui.h>

namespace Test {

class ImGuiPicture {
public:
    /// A picture of the size, every pixel the colour (r, g, b; alpha ignored).
    ImGuiPicture(int width, int height, ImU32 clear);

    /// Draws the frame over the picture (the current context's font atlas as texture).
    void Draw(const ImDrawData& data);

    /// Red, green and blue at a pixel, 0 to 255.
    std::array<float, 3> At(int x, int y) const;
    int Width() const { return width; }
    int Height() const { return height; }

private:
    void Triangle(const ImDrawVert& a, const ImDrawVert& b, const ImDrawVert& c,
                  const ImVec4& clip);

    int width;
    int height;
    std::vector<std::array<float, 3>> pixels;
    const unsigned char* atlas = nullptr;
    int atlas_width = 0;
    int atlas_height = 0;
};

/// Straight alpha blending of one 0-255 channel: colour over below at alpha (0 to 255).
inline float Over(float below, float colour, float alpha) {
    return colour * alpha / 255.0f + below * (1.0f - alpha / 255.0f);
}

} // namespace Test
