// A game that keeps flips in flight, as games with end-of-pipe flips do: every frame it flips
// its one buffer through video out and once more through the submit-and-flip entry, waits for
// one vertical blank and never for a flip to be shown. The flip queue stays full, so when the
// program ends there are flips queued in video out and flips still in the command processor.
// It says "flips in flight" once 20 frames went out (40 flips: the queue is full by then) and
// runs until the program ends it (or for ten minutes or so, then _exit(0)).
#include "display_buffer.h"

extern long sceKernelWrite(int fd, const void* buf, u64 size);
extern int sceGnmSubmitAndFlipCommandBuffers(u32 count, const u64* dcb_addresses,
                                             const u32* dcb_sizes, const u64* ccb_addresses,
                                             const u32* ccb_sizes, u32 video_out_handle,
                                             u32 buffer_index, u32 flip_mode, s64 flip_arg);
extern int sceGnmSubmitDone(void);

enum { Width = 1280, Height = 720, Commands = 4 << 20, Size = 6 << 20 };
// The flip request the driver patches in place: a 64-dword NOP whose marker asks for a plain
// flip. Each frame writes a slot of its own: more slots than flips can be queued, so none is
// rewritten while the command processor may still read it.
enum { RequestDwords = 64, Slots = 64 };

static void Say(const char* text) {
    u64 n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    sceKernelWrite(1, text, n);
}

void _start(void* params, void (*exit_function)(void)) {
    unsigned char* memory = (unsigned char*)MapDisplayMemory(Size);
    u32* requests = (u32*)(memory + Commands);
    const int handle = OpenDisplay(memory, Width, Height);
    for (u64 frame = 0; frame < 60 * 600; ++frame) {
        // A full queue refuses either flip: the game goes on as games do.
        sceVideoOutSubmitFlip(handle, 0, 1, (s64)frame);
        u32* request = requests + (frame % Slots) * RequestDwords;
        request[0] = 0xC03E1000u;
        request[1] = 0x68750777u;
        for (u32 i = 2; i < RequestDwords; ++i) {
            request[i] = 0;
        }
        const u64 address = (u64)request;
        const u32 size = RequestDwords * 4;
        sceGnmSubmitAndFlipCommandBuffers(1, &address, &size, 0, 0, (u32)handle, 0, 1,
                                          (s64)frame);
        sceGnmSubmitDone();
        sceVideoOutWaitVblank(handle);
        if (frame == 20) {
            Say("flips in flight\n");
        }
    }
    _exit(0);
}
