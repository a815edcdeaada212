// A game that shows one picture: a linear A8R8G8B8 (sRGB) buffer in direct memory, 1280 x 720
// unless PATTERN_WIDTH and PATTERN_HEIGHT say otherwise, holding every byte value in each
// channel (red = x, green = y, blue = x + y, modulo 256), flipped again at the first vertical
// blank after each flip for 20 s or so, then _exit(0).
#include "display_buffer.h"

#ifndef PATTERN_WIDTH
#define PATTERN_WIDTH 1280
#define PATTERN_HEIGHT 720
#endif
enum {
    Width = PATTERN_WIDTH,
    Height = PATTERN_HEIGHT,
    // Whole 2 MiB pages.
    Size = (Width * Height * 4 + (2 << 20) - 1) / (2 << 20) * (2 << 20)
};

void _start(void* params, void (*exit_function)(void)) {
    void* address = MapDisplayMemory(Size);
    u32* pixels = (u32*)address;
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            const u32 r = x & 0xFF, g = y & 0xFF, b = (x + y) & 0xFF;
            pixels[y * Width + x] = 0xFF000000u | r << 16 | g << 8 | b;
        }
    }
    const int handle = OpenDisplay(address, Width, Height);
    for (int frame = 0; frame < 60 * 20; ++frame) {
        FlipAndWait(handle, frame);
    }
    _exit(0);
}
