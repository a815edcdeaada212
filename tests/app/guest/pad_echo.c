// A game that opens player 1's pad and prints its buttons whenever they change, until the
// window is closed.
typedef unsigned long size_t;
extern long sceKernelWrite(int fd, const void* buf, size_t size);
extern int sceKernelUsleep(unsigned int microseconds);
extern int scePadInit(void);
extern int scePadOpen(int user_id, int type, int index, const void* param);
extern int scePadReadState(int handle, void* data);

static void Say(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    sceKernelWrite(1, text, n);
}

// The label may have at most 20 characters: "0x", eight digits, the newline and the NUL take the
// other 12 bytes.
static void SayHex(const char* label, unsigned value) {
    char line[32];
    size_t n = 0;
    while (label[n] != '\0') {
        line[n] = label[n];
        ++n;
    }
    line[n++] = '0';
    line[n++] = 'x';
    for (int shift = 28; shift >= 0; shift -= 4) {
        line[n++] = "0123456789abcdef"[(value >> shift) & 0xF];
    }
    line[n++] = '\n';
    line[n] = '\0';
    Say(line);
}

void _start(void* params, void (*exit_function)(void)) {
    scePadInit();
    const int handle = scePadOpen(1000, 0, 0, 0);
    SayHex("pad handle ", (unsigned)handle);
    // Starts with all bits set so that the first successful read prints even when no button is
    // down (0 differs from it).
    unsigned last = 0xFFFFFFFFu;
    unsigned char data[120];
    for (;;) {
        if (scePadReadState(handle, data) == 0) {
            // Joins the bytes lowest first: 00 40 00 00 gives 0x00004000. The top byte is cast
            // before its shift because 0x80 << 24 does not fit in an int.
            const unsigned buttons = data[0] | (data[1] << 8) | (data[2] << 16) |
                                     ((unsigned)data[3] << 24);
            if (buttons != last) {
                SayHex("buttons ", buttons);
                last = buttons;
            }
        }
        // Outside the test, so a failed read also waits 2 ms before the next try.
        sceKernelUsleep(2000);
    }
}
