// Processor check run from .preinit_array, before any static initialiser of the program or of
// its libraries. The whole program is built for x86-64-v3; this unit alone is built for the
// x86-64 baseline, so that it can still run on an older processor and say what is missing.
// It uses only raw system calls and static buffers: the C run time is not ready yet.
#include <cpuid.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { MissingListSize = 256, MessageSize = 1024 };

static char g_missing[MissingListSize];
static char g_message[MessageSize];

/// Appends text at *pos, never past MessageSize - 2, and terminates the text.
static void AppendCpuMessage(unsigned* pos, const char* text) {
    while (*text != '\0' && *pos < MessageSize - 2) {
        g_message[(*pos)++] = *text++;
    }
    g_message[*pos] = '\0';
}

static void AppendMissing(unsigned* pos, const char* name) {
    const char* parts[2] = {*pos == 0 ? "" : ", ", name};
    for (int i = 0; i < 2; ++i) {
        for (const char* p = parts[i]; *p != '\0' && *pos < MissingListSize - 1; ++p) {
            g_missing[(*pos)++] = *p;
        }
    }
    g_missing[*pos] = '\0';
}

static unsigned long long ReadXcr0(void) {
    unsigned lo = 0;
    unsigned hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return ((unsigned long long)hi << 32) | lo;
}

static void CheckCpuFeatures(int argc, char** argv, char** envp) {
    (void)argc;
    (void)argv;
    (void)envp;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0, eax, ebx, ecx, edx);
    const unsigned highest = eax;
    __cpuid(1, eax, ebx, ecx, edx);
    const unsigned ecx1 = ecx;
    unsigned ebx7 = 0;
    if (highest >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        ebx7 = ebx;
    }
    unsigned ecx_ext = 0;
    __cpuid(0x80000000u, eax, ebx, ecx, edx);
    if (eax >= 0x80000001u) {
        __cpuid(0x80000001u, eax, ebx, ecx, edx);
        ecx_ext = ecx;
    }
    const int os_saves_avx = (ecx1 & (1u << 27)) != 0 && (ReadXcr0() & 0x6) == 0x6;

    const struct {
        const char* name;
        int present;
    } features[] = {
        {"SSE4.2", (ecx1 >> 20) & 1},
        {"POPCNT", (ecx1 >> 23) & 1},
        {"AVX", ((ecx1 >> 28) & 1) && os_saves_avx},
        {"AVX2", ((ebx7 >> 5) & 1) && os_saves_avx},
        {"FMA", (ecx1 >> 12) & 1},
        {"F16C", (ecx1 >> 29) & 1},
        {"BMI1", (ebx7 >> 3) & 1},
        {"BMI2", (ebx7 >> 8) & 1},
        {"LZCNT", (ecx_ext >> 5) & 1},
        {"MOVBE", (ecx1 >> 22) & 1},
    };
    unsigned missing_pos = 0;
    for (size_t i = 0; i < sizeof(features) / sizeof(features[0]); ++i) {
        if (!features[i].present) {
            AppendMissing(&missing_pos, features[i].name);
        }
    }
    if (missing_pos == 0) {
        return;
    }
    unsigned pos = 0;
    AppendCpuMessage(&pos, "This processor lacks instructions the game needs: ");
    AppendCpuMessage(&pos, g_missing);
    AppendCpuMessage(&pos, ".\n\nThe game needs an Intel Core 4th generation (Haswell) / Xeon E5 "
                           "v3 or later, or an AMD Ryzen or later.\n");
    syscall(SYS_write, 2, g_message, (size_t)pos);
    syscall(SYS_exit_group, 1);
}

__attribute__((used, section(".preinit_array"))) static void (*const g_cpu_check)(
    int, char**, char**) = &CheckCpuFeatures;
