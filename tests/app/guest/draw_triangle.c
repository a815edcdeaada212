// A game that draws one triangle on the GPU: a 1280 x 720 linear A8R8G8B8 (sRGB) display
// buffer in direct memory is filled with dark blue by the CPU, a command buffer draws a
// magenta triangle into it (a vertex stage that fetches its positions from a buffer by vertex
// index, a pixel stage of one colour); each frame for 20 s or so the draw is submitted, the CPU
// waits for its end-of-pipe label and flips the buffer; then _exit(0).
//
// With arguments "FRAMES WRITERS STATUS" it draws FRAMES frames and ends with _exit(STATUS),
// and it writes the vertex buffer's page from the CPU as games update their buffers in place:
// each frame the main thread writes the three vertices again (the same values) before the
// draw, and from the first drawn frame on WRITERS threads (at most 16) each write a float of
// their own into that page every millisecond, until the process ends.
#include "display_buffer.h"

extern int sceKernelUsleep(u32 microseconds);
extern int scePthreadCreate(void** thread, const void* attr, void* (*entry)(void*), void* arg,
                            const char* name);
extern int sceGnmSubmitCommandBuffers(u32 count, const u64* dcb_addresses, const u32* dcb_sizes,
                                      const u64* ccb_addresses, const u32* ccb_sizes);

enum { Width = 1280, Height = 720, Size = 8 << 20 };
enum { Shaders = 4 << 20, Vertices = Shaders + 0x10000, Commands = Shaders + 0x20000,
       Label = Shaders + 0x30000 };

// The two stages as llvm-mc -arch=amdgcn -mcpu=bonaire assembles them:
//   v_lshlrev_b32 v1, 4, v0; buffer_load_dwordx4 v[2:5], v1, s[4:7], 0 offen;
//   s_waitcnt vmcnt(0); exp param0 v2, v3, v4, v5; exp param1 v2, v3, v4, v5;
//   exp pos0 v2, v3, v4, v5 done; s_endpgm
static const u32 vertex_code[] = {0x34020084, 0xe0381000, 0x80010201, 0xbf8c0f70, 0xf800020f,
                                  0x05040302, 0xf800021f, 0x05040302, 0xf80008cf, 0x05040302,
                                  0xbf810000};
//   v_mov_b32 v0, 1.0; v_mov_b32 v1, 0; exp mrt0 v0, v1, v0, v0 done vm; s_endpgm
static const u32 pixel_code[] = {0x7e0002f2, 0x7e020280, 0xf800180f, 0x00000100, 0xbf810000};

/// Writes a program as the console keeps a shader: a jump over the code to the "OrbShdr"
/// block, the code, the block with its hash. Returns the words written.
static u32 PlaceShader(u32* out, const u32* code, u32 count, u32 hash) {
    const u32 literal = (count + 1) / 2;
    const u32 code_words = literal * 2 + 2;
    for (u32 i = 0; i < code_words + 6; ++i) {
        out[i] = 0xBF810000u;
    }
    out[0] = 0xBEEB03FFu;
    out[1] = literal;
    for (u32 i = 0; i < count; ++i) {
        out[2 + i] = code[i];
    }
    u32* block = out + code_words;
    block[0] = 0x5362724F; // "OrbS"
    block[1] = 0x00726468; // "hdr"
    block[2] = (code_words * 4) << 8;
    block[3] = 0;
    block[4] = hash;
    block[5] = 0;
    return code_words + 6;
}

static u32* g_dcb;

static void Packet(u32 opcode, u32 body_dwords) {
    *g_dcb++ = (3u << 30) | ((body_dwords - 1) << 16) | (opcode << 8);
}
static void Regs(u32 opcode, u32 offset, const u32* values, u32 count) {
    Packet(opcode, count + 1);
    *g_dcb++ = offset;
    for (u32 i = 0; i < count; ++i) {
        *g_dcb++ = values[i];
    }
}
#define SH(reg, ...)                                                                          \
    do {                                                                                      \
        const u32 w_[] = {__VA_ARGS__};                                                        \
        Regs(0x76, (reg) - 0x2C00, w_, sizeof(w_) / 4);                                       \
    } while (0)
#define CTX(reg, ...)                                                                         \
    do {                                                                                      \
        const u32 w_[] = {__VA_ARGS__};                                                        \
        Regs(0x69, (reg) - 0xA000, w_, sizeof(w_) / 4);                                       \
    } while (0)

struct EntryParams {
    int argc;
    u32 padding;
    const char* argv[8];
};

/// Whether the game has a decimal argument at index (without arguments of its own, the
/// program passes the executable's path as the one argument).
static int HasNumber(const struct EntryParams* entry, int index) {
    return entry != 0 && index < entry->argc && index < 8 && entry->argv[index] != 0 &&
           entry->argv[index][0] >= '0' && entry->argv[index][0] <= '9';
}

/// A decimal argument, or fallback when there is none.
static u32 Argument(const struct EntryParams* entry, int index, u32 fallback) {
    if (!HasNumber(entry, index)) {
        return fallback;
    }
    u32 value = 0;
    for (const char* c = entry->argv[index]; *c >= '0' && *c <= '9'; ++c) {
        value = value * 10 + (u32)(*c - '0');
    }
    return value;
}

static volatile float* g_vertices;
static volatile int g_writing;

static void* Writer(void* arg) {
    const u64 slot = 64 + (u64)arg; // past the vertices, in their page
    for (u32 n = 0;; ++n) {
        if (__atomic_load_n(&g_writing, __ATOMIC_ACQUIRE)) {
            g_vertices[slot] = (float)n;
        }
        sceKernelUsleep(1000);
    }
    return 0;
}

static u32 Float(float f) {
    union {
        float f;
        u32 u;
    } v = {f};
    return v.u;
}

void _start(void* params, void (*exit_function)(void)) {
    const struct EntryParams* entry = (const struct EntryParams*)params;
    const u32 frames = Argument(entry, 0, 60 * 20);
    u32 writers = Argument(entry, 1, 0);
    const u32 status = Argument(entry, 2, 0);
    writers = writers > 16 ? 16 : writers;
    const int write_buffers = HasNumber(entry, 0);
    void* address = MapDisplayMemory(Size);
    char* base = (char*)address;
    u32* pixels = (u32*)base;
    for (u32 i = 0; i < Width * Height; ++i) {
        pixels[i] = 0xFF000040u;
    }
    const u64 vs = (u64)(base + Shaders);
    const u64 ps = vs + 0x1000;
    PlaceShader((u32*)vs, vertex_code, sizeof(vertex_code) / 4, 0x7E57D001);
    PlaceShader((u32*)ps, pixel_code, sizeof(pixel_code) / 4, 0x7E57D002);
    // Clip-space corners: (-0.5, -0.5), (0.5, -0.5), (0, 0.5): pixels (320, 180), (960, 180),
    // (640, 540) with y down.
    float* vertices = (float*)(base + Vertices);
    const float corners[3][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.0f, 0.5f}};
    for (u32 i = 0; i < 3; ++i) {
        vertices[4 * i + 0] = corners[i][0];
        vertices[4 * i + 1] = corners[i][1];
        vertices[4 * i + 2] = 0.5f;
        vertices[4 * i + 3] = 1.0f;
    }
    volatile u32* label = (volatile u32*)(base + Label);
    *label = 0;

    const u64 v = (u64)vertices;
    g_dcb = (u32*)(base + Commands);
    u32* const dcb_start = g_dcb;
    SH(0x2C48, (u32)(vs >> 8), (u32)(vs >> 40), 1, 8u << 1); // SPI_SHADER_PGM_LO_VS ...
    SH(0x2C08, (u32)(ps >> 8), (u32)(ps >> 40), 1, 0);       // SPI_SHADER_PGM_LO_PS ...
    SH(0x2C4C + 4, (u32)v, (u32)(v >> 32) | 16u << 16, 3,
       4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15); // the vertex buffer in s[4:7]
    CTX(0xA1B3, 2, 2);                                     // SPI_PS_INPUT_ENA, _ADDR
    CTX(0xA1B6, 0);                                        // SPI_PS_IN_CONTROL
    CTX(0xA1C5, 9);                                        // SPI_SHADER_COL_FORMAT
    CTX(0xA202, 1u << 4 | 0xCCu << 16);                    // CB_COLOR_CONTROL: normal, copy
    CTX(0xA08E, 0xF, 0xF);                                 // CB_TARGET_MASK, CB_SHADER_MASK
    CTX(0xA200, 0);                                        // DB_DEPTH_CONTROL
    CTX(0xA205, 0);                                        // PA_SU_SC_MODE_CNTL
    CTX(0xA204, 1u << 19);                                 // PA_CL_CLIP_CNTL: depth 0 to 1
    CTX(0xA206, 0x43F);                                    // PA_CL_VTE_CNTL
    CTX(0xA10F, Float(Width / 2), Float(Width / 2), Float(Height / 2), Float(Height / 2),
        Float(0.5f), Float(0.5f)); // viewport 0
    CTX(0xA00C, 0, Width | Height << 16);           // screen scissor
    CTX(0xA080, 0);                                 // window offset
    CTX(0xA081, 1u << 31, Width | Height << 16);    // window scissor
    CTX(0xA090, 1u << 31, Width | Height << 16);    // generic scissor
    // Colour target 0: the display buffer, linear aligned 8_8_8_8 sRGB, alternate swap.
    CTX(0xA318, (u32)((u64)base >> 8), Width / 8 - 1, Width * Height / 64 - 1, 0,
        10u << 2 | 6u << 8 | 1u << 11, 8);
    Regs(0x79, 0xC242 - 0xC000, (const u32[]){4}, 1); // VGT_PRIMITIVE_TYPE: triangle list
    Packet(0x2D, 2);                                  // DRAW_INDEX_AUTO
    *g_dcb++ = 3;
    *g_dcb++ = 2;
    const u64 l = (u64)label;
    Packet(0x47, 5); // EVENT_WRITE_EOP: label = 1 once the draw is done
    *g_dcb++ = 0x28;
    *g_dcb++ = (u32)l;
    *g_dcb++ = ((u32)(l >> 32) & 0xFFFF) | (1u << 29);
    *g_dcb++ = 1;
    *g_dcb++ = 0;

    const u64 dcb_address = (u64)dcb_start;
    const u32 dcb_size = (u32)((g_dcb - dcb_start) * 4);
    const int handle = OpenDisplay(base, Width, Height);
    g_vertices = vertices;
    for (u32 i = 0; i < writers; ++i) {
        void* thread = 0;
        if (scePthreadCreate(&thread, 0, Writer, (void*)(u64)i, "BufferWriter") != 0) {
            _exit(7);
        }
    }
    // Drawn every frame, as games do: a draw whose shaders are still being translated is left
    // out of that frame.
    for (u32 frame = 0; frame < frames; ++frame) {
        if (write_buffers) {
            for (u32 i = 0; i < 3; ++i) {
                g_vertices[4 * i + 0] = corners[i][0];
                g_vertices[4 * i + 1] = corners[i][1];
            }
        }
        *label = 0;
        if (sceGnmSubmitCommandBuffers(1, &dcb_address, &dcb_size, 0, 0) != 0) {
            _exit(5);
        }
        for (int i = 0; i < 10000 && *label != 1; ++i) {
            sceKernelUsleep(1000);
        }
        if (*label != 1) {
            _exit(6);
        }
        __atomic_store_n(&g_writing, 1, __ATOMIC_RELEASE);
        FlipAndWait(handle, (int)frame);
    }
    _exit((int)status);
}
