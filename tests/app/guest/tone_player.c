// A game that plays a raw tone of its own: it reads /app0/tone.raw (16-bit stereo at 48 kHz)
// a 1,024-frame buffer at a time and hands each to a stereo audio-out port, waits for the last
// to be taken, lets the device play it and exits 0. It prints the buffers it played; any
// failure exits with a code of its own.
typedef unsigned long size_t;
typedef unsigned int u32;

extern long sceKernelWrite(int fd, const void* buf, size_t size);
extern int sceKernelOpen(const char* path, int flags, unsigned short mode);
extern long sceKernelRead(int fd, void* buf, size_t size);
extern int sceKernelClose(int fd);
extern int sceKernelUsleep(unsigned int microseconds);
extern void _exit(int status);
extern int sceAudioOutInit(void);
extern int sceAudioOutOpen(int user_id, int type, int index, u32 length, u32 rate, u32 param);
extern int sceAudioOutOutput(int handle, const void* buffer);

#define FRAMES 1024u

static short pcm[FRAMES * 2];

static void Say(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    sceKernelWrite(1, text, n);
}

static void SayNumber(const char* label, u32 value) {
    char line[48];
    size_t n = 0;
    while (label[n] != '\0') {
        line[n] = label[n];
        ++n;
    }
    char digits[12];
    int d = 0;
    do {
        digits[d++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (d > 0) {
        line[n++] = digits[--d];
    }
    line[n++] = '\n';
    line[n] = '\0';
    Say(line);
}

/// Fills the buffer from the file; the number of bytes read (short only at its end).
static long ReadBuffer(int fd) {
    long have = 0;
    while (have < (long)sizeof(pcm)) {
        const long got = sceKernelRead(fd, (char*)pcm + have, sizeof(pcm) - (size_t)have);
        if (got <= 0) {
            break;
        }
        have += got;
    }
    return have;
}

void _start(void* params, void (*exit_function)(void)) {
    const int fd = sceKernelOpen("/app0/tone.raw", 0, 0);
    if (fd < 0) {
        _exit(2);
    }
    if (sceAudioOutInit() != 0) {
        _exit(3);
    }
    const int port = sceAudioOutOpen(1, 0, 0, FRAMES, 48000, 1); // Main, S16 stereo
    if (port < 0) {
        _exit(4);
    }
    u32 played = 0;
    while (ReadBuffer(fd) == (long)sizeof(pcm)) {
        if (sceAudioOutOutput(port, pcm) != (int)(FRAMES * 2)) {
            _exit(5);
        }
        ++played;
    }
    sceKernelClose(fd);
    sceAudioOutOutput(port, 0);
    SayNumber("played ", played);
    // The device plays what is queued at its own pace.
    sceKernelUsleep(600000);
    _exit(0);
}
