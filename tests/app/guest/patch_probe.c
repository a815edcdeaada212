// A game that shows one byte of its own image: it writes its probe line, whose letter a patch
// file may have changed, and ends with _exit(0). The link places the line at image offset
// 0x40000, so the letter lies at 0x40012.
typedef unsigned long size_t;
extern long sceKernelWrite(int fd, const void* buf, size_t size);
extern void _exit(int status);

__attribute__((section(".probe"))) const char g_probe_line[] = "patch probe byte: A\n";

void _start(void* params, void (*exit_function)(void)) {
    sceKernelWrite(1, g_probe_line, sizeof(g_probe_line) - 1);
    _exit(0);
}
