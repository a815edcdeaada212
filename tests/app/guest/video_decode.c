// A game that decodes the H.264 stream of its dump: reads the stream and its index of access
// units (pairs of 64-bit position and size), sends each unit through sceVideodec2Decode, then
// flushes until no picture comes, and prints a hash of every picture's frame-buffer bytes
// ("picture <16 hex digits>"). Each frame buffer starts zero-filled. Ends with _exit(0), or
// with a status naming the step that failed.
typedef unsigned long size_t;
typedef unsigned long u64;
typedef unsigned int u32;
typedef unsigned char u8;
extern long sceKernelWrite(int fd, const void* buf, size_t size);
extern int sceKernelOpen(const char* path, int flags, unsigned short mode);
extern long sceKernelRead(int fd, void* buf, size_t size);
extern int sceKernelClose(int fd);
extern void _exit(int status);
extern int sceVideodec2QueryDecoderMemoryInfo(const void* config, void* info);
extern int sceVideodec2CreateDecoder(const void* config, const void* resource, u64* handle);
extern int sceVideodec2Decode(u64 handle, const void* input, void* frame_buffer, void* output);
extern int sceVideodec2Flush(u64 handle, void* frame_buffer, void* output);
extern int sceVideodec2DeleteDecoder(u64 handle);

static u8 g_stream[1 << 16];
static u64 g_index[2 * 256];
static u8 g_frame[1 << 16];

static void Say(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    sceKernelWrite(1, text, n);
}

static long ReadFile(const char* path, void* buffer, size_t size) {
    const int fd = sceKernelOpen(path, 0, 0);
    if (fd < 0) {
        return -1;
    }
    long total = 0;
    for (;;) {
        const long got = sceKernelRead(fd, (u8*)buffer + total, size - (size_t)total);
        if (got <= 0) {
            break;
        }
        total += got;
    }
    sceKernelClose(fd);
    return total;
}

static void Clear(void* p, size_t n) {
    volatile u8* bytes = (volatile u8*)p;
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = 0;
    }
}

/// Prints the FNV-1a hash of the picture the output record describes.
static void PrintPicture(const u8* output) {
    const u64 size = *(const u64*)(output + 0x28);
    u64 hash = 0xcbf29ce484222325ul;
    for (u64 i = 0; i < size; ++i) {
        hash = (hash ^ g_frame[i]) * 0x100000001b3ul;
    }
    char line[32] = "picture ";
    size_t n = 8;
    for (int shift = 60; shift >= 0; shift -= 4) {
        line[n++] = "0123456789abcdef"[(hash >> shift) & 0xF];
    }
    line[n++] = '\n';
    line[n] = '\0';
    Say(line);
}

void _start(void* params, void (*exit_function)(void)) {
    const long stream_size = ReadFile("/app0/data/video.h264", g_stream, sizeof(g_stream));
    const long index_size = ReadFile("/app0/data/video.idx", g_index, sizeof(g_index));
    if (stream_size <= 0 || index_size <= 0) {
        Say("no stream\n");
        _exit(20);
    }
    u64 config[9] = {72};
    ((u32*)config)[3] = 1; // H.264
    ((u32*)config)[6] = 64;
    ((u32*)config)[7] = 36;
    u64 info[9] = {72};
    u64 resource[9] = {72};
    u64 handle = 0;
    if (sceVideodec2QueryDecoderMemoryInfo(config, info) != 0 || info[7] > sizeof(g_frame) ||
        sceVideodec2CreateDecoder(config, resource, &handle) != 0) {
        Say("no decoder\n");
        _exit(21);
    }
    u64 frame_buffer[4] = {32, (u64)g_frame, info[7], 0};
    u8 output[56];
    const long units = index_size / 16;
    for (long i = 0; i < units; ++i) {
        u64 input[6] = {48, (u64)(g_stream + g_index[2 * i]), g_index[2 * i + 1], 0, 0, (u64)i};
        Clear(g_frame, sizeof(g_frame));
        Clear(output, sizeof(output));
        *(u64*)output = 56;
        if (sceVideodec2Decode(handle, input, frame_buffer, output) != 0) {
            Say("decode failed\n");
            _exit(22);
        }
        if (output[8] == 1) {
            PrintPicture(output);
        }
    }
    for (int i = 0; i < 64; ++i) {
        Clear(g_frame, sizeof(g_frame));
        Clear(output, sizeof(output));
        *(u64*)output = 56;
        if (sceVideodec2Flush(handle, frame_buffer, output) != 0) {
            Say("flush failed\n");
            _exit(23);
        }
        if (output[8] != 1) {
            break;
        }
        PrintPicture(output);
    }
    sceVideodec2DeleteDecoder(handle);
    Say("decoded\n");
    _exit(0);
}
