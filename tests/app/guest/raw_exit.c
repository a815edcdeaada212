// A program without imports that ends as a bare console program does: the raw exit system
// call with its status, retried should the kernel refuse it.
void _start(void* params, void (*exit_function)(void)) {
    for (;;) {
        __asm__ volatile("syscall" : : "a"(1L), "D"(5L) : "rcx", "r11", "memory");
    }
}
