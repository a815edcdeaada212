// A test program that dies on a fatal signal says where: the signal, the address and the
// thread, then the call stack, on stderr (which CTest keeps), before the default action ends it
// as before. A crash seen once under load is otherwise only "SEGFAULT" in the log. Frames in
// the program itself print as offsets: `addr2line -f -C -e PROGRAM OFFSET` names them.

#include <csignal>
#include <initializer_list>
#include <cstring>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTOR_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VANTOR_TEST_SANITIZED 1
#endif
#endif

namespace {

#ifndef VANTOR_TEST_SANITIZED
/// Appends an unsigned number in hexadecimal; no heap, no streams.
char* AppendHex(char* out, unsigned long long value) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value != 0);
    *out++ = '0';
    *out++ = 'x';
    while (n > 0) {
        *out++ = digits[--n];
    }
    return out;
}

char* AppendText(char* out, const char* text, const char* end) {
    while (*text && out < end) {
        *out++ = *text++;
    }
    return out;
}

void OnFatalSignal(int signal, siginfo_t* info, void*) {
    char line[256];
    char* const end = line + sizeof(line) - 2;
    char* out = AppendText(line, "\n*** fatal signal ", end);
    out = AppendText(out, sigabbrev_np(signal) ? sigabbrev_np(signal) : "?", end);
    out = AppendText(out, " at address ", end);
    out = AppendHex(out, reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr));
    out = AppendText(out, " in thread \"", end);
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    out = AppendText(out, name, end);
    out = AppendText(out, "\"; call stack:\n", end);
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, static_cast<size_t>(out - line));
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    // The default action ends the program as before. The program's own fault dispatcher may
    // have called this handler directly, with the signal still its own: the action is put
    // back here rather than left to SA_RESETHAND. A fault the processor raised comes back by
    // itself when the instruction runs again; a signal sent in software is sent again and
    // arrives once the handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    if (!info || info->si_code <= 0) {
        raise(signal);
    }
}

struct CrashReport {
    CrashReport() {
        // The first call loads the unwinder; a call from the handler must not have to.
        void* frames[2];
        backtrace(frames, 2);
        struct sigaction action {};
        action.sa_sigaction = &OnFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
            struct sigaction previous {};
            // A handler already in place (one of the program's own) is left alone.
            if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL) {
                sigaction(signal, &action, nullptr);
            }
        }
    }
};
const CrashReport g_crash_report;
#endif

} // namespace
