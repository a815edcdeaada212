// What the made games that show a picture share: the few types and imports of direct memory
// and video out, the display buffer's mapping, its registration and the flip-and-wait loop.
#pragma once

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

/// size bytes of direct memory (whole 2 MiB pages), mapped read-write for CPU and GPU; the
/// game ends with status 2 when there are none.
static void* MapDisplayMemory(u64 size) {
    s64 phys = 0;
    void* address = 0;
    if (sceKernelAllocateDirectMemory(0, 0x100000000L, size, 0x200000, 3, &phys) != 0 ||
        sceKernelMapDirectMemory(&address, size, 0x33, 0, phys, 0x200000) != 0) {
        _exit(2);
    }
    return address;
}

/// The buffer's pixel format: A8R8G8B8 (sRGB) unless the game says otherwise.
#ifndef DISPLAY_PIXEL_FORMAT
#define DISPLAY_PIXEL_FORMAT 0x80000000u
#endif

/// Opens the main port with one linear buffer of width x height at address in
/// DISPLAY_PIXEL_FORMAT; the game ends with status 3 or 4 when either step fails.
static int OpenDisplay(void* address, u32 width, u32 height) {
    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    if (handle < 0) {
        _exit(3);
    }
    BufferAttribute attribute;
    sceVideoOutSetBufferAttribute(&attribute, DISPLAY_PIXEL_FORMAT, 1, 0, width, height, width);
    const u64 addresses[1] = {(u64)address};
    if (sceVideoOutRegisterBuffers(handle, 0, addresses, 1, &attribute) != 0) {
        _exit(4);
    }
    return handle;
}

/// Flips buffer 0 and waits for the vertical blank that shows it.
static void FlipAndWait(int handle, int frame) {
    sceVideoOutSubmitFlip(handle, 0, 1, frame);
    do {
        sceVideoOutWaitVblank(handle);
    } while (sceVideoOutIsFlipPending(handle) > 0);
}
