// A game that opens its own executable again and again until it is refused, so that the
// process holds every descriptor it may, and ends with _exit(6) holding them all.
extern int sceKernelOpen(const char* path, int flags, unsigned short mode);
extern long sceKernelWrite(int fd, const void* buf, unsigned long size);
extern void _exit(int status);

void _start(void* params, void (*exit_function)(void)) {
    int opened = 0;
    while (opened < 1000000 && sceKernelOpen("/app0/eboot.bin", 0, 0) >= 0) {
        ++opened;
    }
    if (opened == 0) {
        sceKernelWrite(1, "no file opened\n", 15);
        _exit(20);
    }
    sceKernelWrite(1, "every descriptor held\n", 22);
    _exit(6);
}
