// A guest program for the linker tests: thread-local variables (reached through fs, which the
// loader moves to gs), calls into a test library registered by NID, one import that nothing
// provides, a raw system call (console numbering: 4 is write) and the program arguments.
extern long sceTestThreadId(void);
extern void sceTestYield(void);
extern void sceTestRecord(long key, long value);
extern long sceKernelUsleep(long microseconds);

__thread long tls_value = 11;
__thread long tls_zeroed[8];

struct EntryParams {
    int argc;
    unsigned padding;
    const char* argv[34];
};

long _start(struct EntryParams* params, void (*exit_function)(void)) {
    const long id = sceTestThreadId();
    tls_value += id;
    tls_zeroed[3] = id * 2;
    sceTestYield();
    const long stub = sceKernelUsleep(10);
    sceTestRecord(id, tls_value + tls_zeroed[3] + stub);
    long raw;
    __asm__ volatile("mov $4, %%eax\n\tsyscall" : "=a"(raw) : : "rcx", "r11", "memory");
    sceTestRecord(300 + id, raw);
    if (params) {
        sceTestRecord(100, params->argc);
        sceTestRecord(101, params->argv[1][0]);
        // Start code that keeps these addresses in 32 bits must still reach them.
        sceTestRecord(102, (long)(((unsigned long)params | (unsigned long)params->argv[1]) >> 32));
    }
    return tls_value;
}
