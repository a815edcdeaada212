// A program without imports that reads a file of its own folder as a bare console program's C
// library does: the raw open, one raw readv into two buffers, a raw writev of what it read to
// its output, and the raw exit with the number of bytes read (100 + the step that failed).
struct Element {
    void* base;
    unsigned long length;
};

// The system call, its error in the carry flag.
static long Raw(long number, long a0, long a1, long a2, int* failed) {
    long result;
    unsigned char carry;
    __asm__ volatile("syscall\n\tsetc %1"
                     : "=a"(result), "=r"(carry)
                     : "a"(number), "D"(a0), "S"(a1), "d"(a2)
                     : "rcx", "r11", "memory");
    *failed = carry;
    return result;
}

static void Exit(long status) {
    int failed;
    for (;;) {
        Raw(1, status, 0, 0, &failed);
    }
}

void _start(void* params, void (*exit_function)(void)) {
    static const char path[] = "/app0/data/message.txt";
    static char head[5];
    static char tail[64];
    static struct Element in[2];
    static struct Element out[5];
    int failed;
    in[0].base = head;
    in[0].length = sizeof(head);
    in[1].base = tail;
    in[1].length = sizeof(tail);
    const long fd = Raw(5, (long)path, 0, 0, &failed);
    if (failed) {
        Exit(101);
    }
    const long got = Raw(120, fd, (long)in, 2, &failed);
    if (failed || got < (long)sizeof(head)) {
        Exit(102);
    }
    out[0].base = "readv [";
    out[0].length = 7;
    out[1].base = head;
    out[1].length = sizeof(head);
    out[2].base = "] [";
    out[2].length = 3;
    out[3].base = tail;
    out[3].length = (unsigned long)got - sizeof(head);
    out[4].base = "]\n";
    out[4].length = 2;
    Raw(121, 1, (long)out, 5, &failed);
    Raw(6, fd, 0, 0, &failed);
    Exit(got);
}
