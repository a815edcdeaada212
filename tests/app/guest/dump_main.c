// A small game: writes lines to its standard output, reads a file of its own dump, runs and
// joins a thread, calls the module it ships, and ends with _exit(7).
typedef unsigned long size_t;
extern long sceKernelWrite(int fd, const void* buf, size_t size);
extern int sceKernelOpen(const char* path, int flags, unsigned short mode);
extern long sceKernelRead(int fd, void* buf, size_t size);
extern int sceKernelClose(int fd);
extern int scePthreadCreate(void** thread, const void* attr, void* (*entry)(void*), void* arg,
                            const char* name);
extern int scePthreadJoin(void* thread, void** value);
extern void _exit(int status);
extern int dump_module_answer(int value);

static size_t Length(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    return n;
}

static void Say(const char* text) {
    sceKernelWrite(1, text, Length(text));
}

static volatile int g_thread_value;

static void* ThreadBody(void* arg) {
    g_thread_value = *(int*)arg * 2;
    Say("thread ran\n");
    return (void*)0x55;
}

void _start(void* params, void (*exit_function)(void)) {
    Say("dump starts\n");

    char buffer[64];
    const int fd = sceKernelOpen("/app0/data/message.txt", 0, 0);
    if (fd < 0) {
        Say("open failed\n");
        _exit(20);
    }
    const long got = sceKernelRead(fd, buffer, sizeof(buffer) - 1);
    sceKernelClose(fd);
    if (got <= 0) {
        Say("read failed\n");
        _exit(21);
    }
    buffer[got] = '\0';
    Say("file: ");
    Say(buffer);
    Say("\n");

    void* thread = 0;
    int input = 21;
    if (scePthreadCreate(&thread, 0, ThreadBody, &input, "DumpWorker") != 0) {
        Say("thread create failed\n");
        _exit(22);
    }
    void* value = 0;
    if (scePthreadJoin(thread, &value) != 0 || value != (void*)0x55 || g_thread_value != 42) {
        Say("join failed\n");
        _exit(23);
    }
    Say("joined\n");
    // The shipped module was started before this entry: its answer counts its start.
    if (dump_module_answer(5) != 35) {
        Say("module did not answer\n");
        _exit(24);
    }
    Say("module answered\n");
    _exit(7);
}
