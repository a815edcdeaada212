// A game that shows one picture: a linear A8R8G8B8 (sRGB) buffer in direct memory, 1280 x 720
// unless PATTERN_WIDTH and PATTERN_HEIGHT say otherwise, holding every byte value in each
// channel (red = x, green = y, blue = x + y, modulo 256) with alpha PATTERN_ALPHA (0xFF unless
// given), flipped again at the first vertical blank after each flip for 20 s or so, then
// _exit(0). With PATTERN_RGBA the buffer is A8B8G8R8 (red in the lowest byte) instead.
#ifdef PATTERN_RGBA
#define DISPLAY_PIXEL_FORMAT 0x80002200u
#endif
#include "display_buffer.h"

#ifndef PATTERN_WIDTH
#define PATTERN_WIDTH 1280
#define PATTERN_HEIGHT 720
#endif
#ifndef PATTERN_ALPHA
#define PATTERN_ALPHA 0xFF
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
#ifdef PATTERN_RGBA
            pixels[y * Width + x] = (u32)PATTERN_ALPHA << 24 | b << 16 | g << 8 | r;
#else
            pixels[y * Width + x] = (u32)PATTERN_ALPHA << 24 | r << 16 | g << 8 | b;
#endif
        }
    }
    const int handle = OpenDisplay(address, Width, Height);
    for (int frame = 0; frame < 60 * 20; ++frame) {
        FlipAndWait(handle, frame);
    }
    _exit(0);
}
