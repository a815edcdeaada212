// A game that leaves a thread in each kind of wait (a vertical blank, an event queue, a
// semaphore, a condition variable, a join and a sleep) and then ends the process with _exit(7).
typedef unsigned long size_t;
typedef unsigned long u64;
extern long sceKernelWrite(int fd, const void* buf, size_t size);
extern int sceKernelUsleep(unsigned int microseconds);
extern int scePthreadCreate(void** thread, const void* attr, void* (*entry)(void*), void* arg,
                            const char* name);
extern int scePthreadJoin(void* thread, void** value);
extern int scePthreadMutexInit(void** mutex, const void* attr, const char* name);
extern int scePthreadMutexLock(void** mutex);
extern int scePthreadCondInit(void** cond, const void* attr, const char* name);
extern int scePthreadCondWait(void** cond, void** mutex);
extern int sceKernelCreateEqueue(void** queue, const char* name);
extern int sceKernelWaitEqueue(void* queue, void* events, int count, int* out, u64* timeout);
extern int sceKernelCreateSema(int* sema, const char* name, unsigned attr, int initial, int max,
                               const void* option);
extern int sceKernelWaitSema(int sema, int need, unsigned* timeout);
extern int sceVideoOutOpen(int user, int bus, int index, const void* param);
extern int sceVideoOutWaitVblank(int handle);
extern void _exit(int status);

static void Say(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    sceKernelWrite(1, text, n);
}

// Counts the threads about to wait: each adds one just before its blocking call, and _start polls
// the total. The additions are atomic because the threads run at the same time.
static volatile int g_waiting = 0;
// _start fills the port, queue, semaphore, mutex and condition variable before it creates the
// threads that use them, so they are read without a lock.
static int g_port = 0;
static void* g_queue = 0;
static int g_sema = 0;
static void* g_mutex = 0;
static void* g_cond = 0;
static void* g_forever = 0;

static void* Vblank(void* arg) {
    __atomic_add_fetch(&g_waiting, 1, __ATOMIC_SEQ_CST);
    // One blank ends only one wait, so the thread goes straight into the next until a call returns
    // nonzero.
    while (sceVideoOutWaitVblank(g_port) == 0) {
    }
    return 0;
}
static void* Equeue(void* arg) {
    // Room for four records of 32 bytes, matching the count of 4 passed to the wait.
    char events[32 * 4];
    int out = 0;
    __atomic_add_fetch(&g_waiting, 1, __ATOMIC_SEQ_CST);
    sceKernelWaitEqueue(g_queue, events, 4, &out, 0);
    return 0;
}
static void* Sema(void* arg) {
    __atomic_add_fetch(&g_waiting, 1, __ATOMIC_SEQ_CST);
    // The semaphore starts at 0 and no thread here signals it, so a need of 1 is not met.
    sceKernelWaitSema(g_sema, 1, 0);
    return 0;
}
static void* Cond(void* arg) {
    // The condition wait needs the mutex held by its caller; it releases it while waiting. No
    // thread here signals g_cond.
    scePthreadMutexLock(&g_mutex);
    __atomic_add_fetch(&g_waiting, 1, __ATOMIC_SEQ_CST);
    scePthreadCondWait(&g_cond, &g_mutex);
    return 0;
}
// Exists to be joined: it never returns, so the join on it cannot finish. It leaves g_waiting
// alone, being no part of the six that _start counts.
static void* Forever(void* arg) {
    for (;;) {
        sceKernelUsleep(1000000);
    }
    return 0;
}
static void* Join(void* arg) {
    __atomic_add_fetch(&g_waiting, 1, __ATOMIC_SEQ_CST);
    scePthreadJoin(g_forever, 0);
    return 0;
}
static void* Sleep(void* arg) {
    __atomic_add_fetch(&g_waiting, 1, __ATOMIC_SEQ_CST);
    sceKernelUsleep(100000000);
    return 0;
}

void _start(void* params, void (*exit_function)(void)) {
    g_port = sceVideoOutOpen(255, 0, 0, 0);
    sceKernelCreateEqueue(&g_queue, "waits");
    sceKernelCreateSema(&g_sema, "waits", 1, 0, 1, 0);
    scePthreadMutexInit(&g_mutex, 0, "waits");
    scePthreadCondInit(&g_cond, 0, "waits");
    void* thread = 0;
    // Created first so that g_forever holds its handle before Join reads it. The other handles all
    // overwrite one variable, since none of those threads is joined.
    scePthreadCreate(&g_forever, 0, Forever, 0, "Forever");
    scePthreadCreate(&thread, 0, Vblank, 0, "Vblank");
    scePthreadCreate(&thread, 0, Equeue, 0, "Equeue");
    scePthreadCreate(&thread, 0, Sema, 0, "Sema");
    scePthreadCreate(&thread, 0, Cond, 0, "Cond");
    scePthreadCreate(&thread, 0, Join, 0, "Join");
    scePthreadCreate(&thread, 0, Sleep, 0, "Sleep");
    // Six is every thread but Forever. A thread counts itself before it makes its call, so
    // reaching six does not yet prove that the last one is blocked; the pause after the loop gives
    // it time.
    while (__atomic_load_n(&g_waiting, __ATOMIC_SEQ_CST) < 6) {
        sceKernelUsleep(1000);
    }
    sceKernelUsleep(50000); // each is inside its wait
    Say("every wait entered\n");
    _exit(7);
}
