// A small game frame: default state, the embedded vertex and pixel shaders, one auto-index
// draw, and a submit-and-flip of display buffer 0 with the flip request reserved at the end of
// the command buffer; each call's result goes to the test library.
typedef unsigned int u32;

extern u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size);
extern int sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 modifier);
extern int sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id);
extern int sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags);
extern int sceGnmSubmitAndFlipCommandBuffers(u32 count, void** dcb_gpu_addrs,
                                             u32* dcb_sizes_in_bytes, void** ccb_gpu_addrs,
                                             u32* ccb_sizes_in_bytes, u32 video_out_handle,
                                             u32 display_buffer_index, u32 flip_mode,
                                             long flip_arg);
extern int sceGnmSubmitDone(void);
extern void sceTestRecord(long key, long value);

static u32 commands[512] __attribute__((aligned(256)));

long _start(void* params, void (*exit_function)(void)) {
    u32 n = 0;
    const u32 state = sceGnmDrawInitDefaultHardwareState350(commands, 256);
    sceTestRecord(1, state);
    n += state;
    sceTestRecord(2, sceGnmSetEmbeddedVsShader(commands + n, 29, 0, 0));
    n += 29;
    sceTestRecord(3, sceGnmSetEmbeddedPsShader(commands + n, 40, 0));
    n += 40;
    sceTestRecord(4, sceGnmDrawIndexAuto(commands + n, 7, 3, 0));
    n += 7;
    // The flip request: a 64-dword NOP whose marker asks for a plain flip.
    commands[n] = 0xC03E1000;
    commands[n + 1] = 0x68750777;
    for (u32 i = 2; i < 64; i++) {
        commands[n + i] = 0;
    }
    n += 64;
    void* dcb[1] = {commands};
    u32 size[1] = {n * 4};
    sceTestRecord(5, sceGnmSubmitAndFlipCommandBuffers(1, dcb, size, 0, 0, 1, 0, 1, 5));
    sceTestRecord(6, sceGnmSubmitDone());
    return 0;
}
