// A game that plays an AAC file of its own: it reads /app0/tone.aac (ADTS, 48 kHz stereo),
// decodes it a frame per batch through the audio decoder (batches made with the library's job
// builders), hands each 1,024-frame buffer to a stereo audio-out port, waits for the last to be
// taken, lets the device play it and exits 0. It prints the frames it played; any failure
// exits with a code of its own.
typedef unsigned long size_t;
typedef unsigned long long u64;
typedef unsigned int u32;

extern long sceKernelWrite(int fd, const void* buf, size_t size);
extern int sceKernelOpen(const char* path, int flags, unsigned short mode);
extern long sceKernelRead(int fd, void* buf, size_t size);
extern int sceKernelClose(int fd);
extern int sceKernelUsleep(unsigned int microseconds);
extern void _exit(int status);

extern int sceAjmInitialize(long reserved, u32* context);
extern int sceAjmModuleRegister(u32 context, u32 codec, long reserved);
extern int sceAjmInstanceCreate(u32 context, u32 codec, u64 flags, u32* instance);
extern void* sceAjmBatchJobControlBufferRa(void* buffer, u32 instance, u64 flags,
                                           void* input_control, u64 input_control_size,
                                           void* output_control, u64 output_control_size,
                                           void* return_address);
extern void* sceAjmBatchJobRunBufferRa(void* buffer, u32 instance, u64 flags, void* input,
                                       u64 input_size, void* output, u64 output_size,
                                       void* output_control, u64 output_control_size,
                                       void* return_address);
extern int sceAjmBatchStartBuffer(u32 context, const void* batch, u32 size, int priority,
                                  void* error, u32* batch_id);
extern int sceAjmBatchWait(u32 context, u32 batch_id, u32 timeout, void* error);

extern int sceAudioOutInit(void);
extern int sceAudioOutOpen(int user_id, int type, int index, u32 length, u32 rate, u32 param);
extern int sceAudioOutOutput(int handle, const void* buffer);

#define AAC_CODEC 2u
#define FLAG_INIT_PARAMS (1ull << 14)
#define FLAG_STREAM (1ull << 47)
#define FRAMES 1024u

static unsigned char file[1 << 18];
static unsigned char batch[4096] __attribute__((aligned(16)));
static short pcm[FRAMES * 2];

struct Records {
    u32 result;
    int internal;
    int consumed;
    int written;
    u64 samples;
};
static struct Records records;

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

/// Runs the batch from the start of the buffer to end and waits for it.
static int Run(u32 context, const unsigned char* end) {
    u32 id = 0;
    if (sceAjmBatchStartBuffer(context, batch, (u32)(end - batch), 0, 0, &id) != 0) {
        return -1;
    }
    return sceAjmBatchWait(context, id, 0xFFFFFFFFu, 0);
}

void _start(void* params, void (*exit_function)(void)) {
    const int fd = sceKernelOpen("/app0/tone.aac", 0, 0);
    if (fd < 0) {
        _exit(2);
    }
    long size = 0;
    for (;;) {
        const long got = sceKernelRead(fd, file + size, sizeof(file) - (size_t)size);
        if (got <= 0) {
            break;
        }
        size += got;
    }
    sceKernelClose(fd);

    u32 context = 0;
    u32 instance = 0;
    if (sceAjmInitialize(0, &context) != 0 || sceAjmModuleRegister(context, AAC_CODEC, 0) != 0 ||
        sceAjmInstanceCreate(context, AAC_CODEC, 1 | (2 << 3), &instance) != 0) {
        _exit(3);
    }
    // ADTS (configuration type 1), 48 kHz (frequency index 3).
    u32 config[2] = {1, 3};
    unsigned char* end = sceAjmBatchJobControlBufferRa(batch, instance, FLAG_INIT_PARAMS, config,
                                                       sizeof(config), &records, 8, 0);
    if (end == 0 || Run(context, end) != 0 || records.result != 0) {
        _exit(4);
    }

    if (sceAudioOutInit() != 0) {
        _exit(5);
    }
    const int port = sceAudioOutOpen(1, 0, 0, FRAMES, 48000, 1); // Main, S16 stereo
    if (port < 0) {
        _exit(6);
    }
    long offset = 0;
    u32 played = 0;
    while (size - offset >= 7) {
        end = sceAjmBatchJobRunBufferRa(batch, instance, FLAG_STREAM, file + offset,
                                        (u64)(size - offset), pcm, sizeof(pcm), &records, 24, 0);
        if (end == 0 || Run(context, end) != 0) {
            _exit(7);
        }
        if (records.result != 0 || records.consumed <= 0) {
            break;
        }
        offset += records.consumed;
        if (records.written == (int)sizeof(pcm)) {
            if (sceAudioOutOutput(port, pcm) != (int)(FRAMES * 2)) {
                _exit(8);
            }
            ++played;
        }
    }
    sceAudioOutOutput(port, 0);
    SayNumber("played ", played);
    // The device plays what is queued at its own pace.
    sceKernelUsleep(500000);
    _exit(0);
}
