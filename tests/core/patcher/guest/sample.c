// A small guest program: imported functions and data, pointers that need relocation,
// thread-local variables and one raw system call.
extern int sceKernelGetpid(void);
extern int sceTestAdd(int a, int b);
extern int g_test_counter;

__thread int tls_value = 7;
__thread char tls_zeroed[32];

static int local_value = 3;
int* local_pointer = &local_value;
int (*imported_pointer)(int, int) = sceTestAdd;
int* imported_data_pointer = &g_test_counter;

long raw_write(void) {
    long result;
    __asm__ volatile("mov $4, %%eax\n\tsyscall" : "=a"(result) : : "rcx", "r11", "memory");
    return result;
}

int _start(void) {
    tls_value += sceTestAdd(*local_pointer, sceKernelGetpid());
    tls_zeroed[3] = (char)tls_value;
    g_test_counter++;
    return tls_value + imported_pointer(1, 2) + (int)raw_write();
}
