// A game that never ends on its own: a worker retries a raw system call in a tight loop (the
// call is refused every time) while the main thread sleeps, so only closing the window ends it.
typedef unsigned long size_t;
extern long sceKernelWrite(int fd, const void* buf, size_t size);
extern int sceKernelUsleep(unsigned int microseconds);
extern int scePthreadCreate(void** thread, const void* attr, void* (*entry)(void*), void* arg,
                            const char* name);

static void Say(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    sceKernelWrite(1, text, n);
}

static void* Retry(void* arg) {
    for (;;) {
        long result;
        __asm__ volatile("syscall" : "=a"(result) : "a"(20L) : "rcx", "r11", "memory");
    }
    return 0;
}

void _start(void* params, void (*exit_function)(void)) {
    Say("idle starts\n");
    void* thread = 0;
    scePthreadCreate(&thread, 0, Retry, 0, "Retry");
    for (;;) {
        sceKernelUsleep(100000);
    }
}
