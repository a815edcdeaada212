// A game that shows one picture: a linear A8R8G8B8 (sRGB) buffer in direct memory, 1280 x 720
// unless PATTERN_WIDTH and PATTERN_HEIGHT say otherwise, holding every byte value in each
// channel (red = x, green = y, blue = x + y, modulo 256), flipped again at the first vertical
// blank after each flip for 20 s or so, then _exit(0).
typedef unsigned long u64;
typedef unsigned int u32;
typedef long s64;

typedef struct {
    u32 pixel_format;
    u32 tiling_mode;
    u32 aspect_ratio;
    u32 width;
    u32 height;
    u32 pitch_in_pixel;
    u32 option;
    u32 reserved0;
    u64 reserved1;
} BufferAttribute;

extern int sceKernelAllocateDirectMemory(s64 start, s64 end, u64 len, u64 alignment, int type,
                                         s64* phys);
extern int sceKernelMapDirectMemory(void** addr, u64 len, int prot, int flags, s64 phys,
                                    u64 alignment);
extern int sceVideoOutOpen(int user, int bus, int index, const void* param);
extern void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, u32 pixel_format,
                                          u32 tiling_mode, u32 aspect_ratio, u32 width,
                                          u32 height, u32 pitch_in_pixel);
extern int sceVideoOutRegisterBuffers(int handle, int start, const u64* addresses, int count,
                                      const BufferAttribute* attribute);
extern int sceVideoOutSubmitFlip(int handle, int index, int mode, s64 arg);
extern int sceVideoOutWaitVblank(int handle);
extern int sceVideoOutIsFlipPending(int handle);
extern void _exit(int status);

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
    s64 phys = 0;
    void* address = 0;
    if (sceKernelAllocateDirectMemory(0, 0x100000000L, Size, 0x200000, 3, &phys) != 0 ||
        sceKernelMapDirectMemory(&address, Size, 0x33, 0, phys, 0x200000) != 0) {
        _exit(2);
    }
    u32* pixels = (u32*)address;
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            const u32 r = x & 0xFF, g = y & 0xFF, b = (x + y) & 0xFF;
            pixels[y * Width + x] = 0xFF000000u | r << 16 | g << 8 | b;
        }
    }
    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    if (handle < 0) {
        _exit(3);
    }
    BufferAttribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, Width, Height, Width);
    const u64 addresses[1] = {(u64)address};
    if (sceVideoOutRegisterBuffers(handle, 0, addresses, 1, &attribute) != 0) {
        _exit(4);
    }
    for (int frame = 0; frame < 60 * 20; ++frame) {
        sceVideoOutSubmitFlip(handle, 0, 1, frame);
        do {
            sceVideoOutWaitVblank(handle);
        } while (sceVideoOutIsFlipPending(handle) > 0);
    }
    _exit(0);
}
