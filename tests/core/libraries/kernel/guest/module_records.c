// A module for the kernel's module services: its start routine records its argument, it
// exports one function and holds thread-local data.
extern void sceTestRecord(long key, long value);

__thread long tls_seed = 5;
__thread long tls_zeroed[4];

long kmem_answer(void) {
    return 42;
}

long _start(long args, const void* argp, void* param) {
    sceTestRecord(500, args);
    return 77;
}
