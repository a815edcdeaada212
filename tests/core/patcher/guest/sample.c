// A small guest program: imported functions and data, pointers that need relocation,
// thread-local variables, raw system calls and read-only data that looks like code.
extern int sceKernelGetpid(void);
extern int sceTestAdd(int a, int b);
extern int g_test_counter;

__thread int tls_value = 7;
__thread char tls_zeroed[32];

static int local_value = 3;
int* local_pointer = &local_value;
int (*imported_pointer)(int, int) = sceTestAdd;
int* imported_data_pointer = &g_test_counter;

// Bytes that decode as "mov eax, fs:[rax]" and "syscall"; they are data and must stay.
const unsigned char decoy[] = {0x90, 0x64, 0x8B, 0x00, 0x0F, 0x05, 0x90, 0xC3, 0x5A, 0xA5};

// A system call stub without unwind information, placed ahead of the compiled functions.
__asm__(".section .text.unlikely,\"ax\",@progbits\n"
        ".globl raw_getpid\n"
        "raw_getpid:\n"
        "    mov $20, %eax\n"
        "    syscall\n"
        "    ret\n"
        ".text\n");
long raw_getpid(void);

long raw_write(void) {
    long result;
    __asm__ volatile("mov $4, %%eax\n\tsyscall" : "=a"(result) : : "rcx", "r11", "memory");
    return result;
}

int _start(void) {
    tls_value += sceTestAdd(*local_pointer, sceKernelGetpid());
    tls_zeroed[3] = (char)tls_value;
    g_test_counter++;
    return tls_value + imported_pointer(1, 2) + (int)raw_write() + (int)raw_getpid() + decoy[1];
}
