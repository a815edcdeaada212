// A small game whose code holds, at the image offsets the game hooks look at, the camera store
// the mouse-aim hook was made for and the seven motion getters of the pad-motion hook (the link
// places their sections there), and whose image reaches past the mouse aim's last offset and
// holds the game waits' last word (the end section), so that hook looks at its code too. It
// prints the first bytes of each site as it finds them when its entry runs, then _exit(0).
typedef unsigned long size_t;
extern long sceKernelWrite(int fd, const void* buf, size_t size);
extern void _exit(int status);

__asm__(".section .hook_camera,\"ax\",@progbits\n"
        "hook_camera:\n"
        ".byte 0xC5,0xF8,0x11,0x84,0x24,0x00,0x01,0x00,0x00\n"
        ".byte 0xC4,0xC1,0x78,0x11,0x85,0x30,0x03,0x00,0x00\n"
        ".byte 0xC4,0xC1,0x7A,0x7F,0x8D,0x40,0x03,0x00,0x00\n"
        "ret\n"
        ".section .hook_getters,\"ax\",@progbits\n"
        "hook_getters:\n"
        ".irp at,0x0,0x20,0x140,0x160,0x180,0x1A0,0x1C0\n"
        ".org hook_getters+\\at\n"
        ".byte 0x48,0x8B,0x7F,0x28,0x48,0x85,0xFF\n"
        "ret\n"
        ".endr\n"
        ".section .hook_room,\"aw\",@nobits\n"
        ".skip 0x100\n"
        ".section .hook_end,\"aw\",@nobits\n"
        ".skip 4\n"
        ".text\n");

extern const unsigned char hook_camera[];
extern const unsigned char hook_getters[];

static void Hex(const char* name, const unsigned char* at, int count) {
    static const char digits[] = "0123456789ABCDEF";
    char line[64];
    int n = 0;
    while (name[n] != 0) {
        line[n] = name[n];
        ++n;
    }
    for (int i = 0; i < count; ++i) {
        line[n++] = ' ';
        line[n++] = digits[at[i] >> 4];
        line[n++] = digits[at[i] & 15];
    }
    line[n++] = '\n';
    sceKernelWrite(1, line, (size_t)n);
}

void _start(void* params, void (*exit_function)(void)) {
    Hex("camera site:", hook_camera + 9, 9);
    Hex("roll getter:", hook_getters, 7);
    Hex("heading getter:", hook_getters + 0x1C0, 7);
    _exit(0);
}
