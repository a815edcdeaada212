// A program whose entry ends the process through the kernel's _exit.
extern void _exit(int status);

void _start(void* params, void (*exit_function)(void)) {
    _exit(3);
}
