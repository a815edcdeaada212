// A game that asks for system modules and reads the system services: it loads module 0x000B
// with an argument (a module of its own serial's folder, whose start routine answers), then
// module 0x8000008F, and prints in order the start result, the module's handle, the console
// language, the initial user and the clock's tick resolution (bound only once the start-up
// preload has registered the clock library). Ends with _exit(0), or with a status naming the
// step that failed.
typedef unsigned long size_t;
typedef unsigned long u64;
typedef unsigned int u32;
extern long sceKernelWrite(int fd, const void* buf, size_t size);
extern void _exit(int status);
extern int sceSysmoduleLoadModuleInternalWithArg(u32 id, u64 argc, const void* argp, u32 flags,
                                                 int* start_result);
extern int sceSysmoduleLoadModuleInternal(u32 id);
extern int sceSysmoduleGetModuleHandleInternal(u32 id, int* handle);
extern int sceSysmoduleIsLoadedInternal(u32 id);
extern int sceSystemServiceParamGetInt(int id, int* value);
extern int sceUserServiceGetInitialUser(int* user);
extern u32 sceRtcGetTickResolution(void);

static void Say(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    sceKernelWrite(1, text, n);
}

/// Prints "<label> <value>" with the value in decimal.
static void SayNumber(const char* label, long value) {
    char line[64];
    size_t n = 0;
    while (label[n] != '\0' && n < 40) {
        line[n] = label[n];
        ++n;
    }
    line[n++] = ' ';
    if (value < 0) {
        line[n++] = '-';
        value = -value;
    }
    char digits[20];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        line[n++] = digits[--count];
    }
    line[n++] = '\n';
    line[n] = '\0';
    Say(line);
}

void _start(void* params, void (*exit_function)(void)) {
    static const char argument[2] = {'a', 'b'};
    int start_result = -1;
    const int loaded =
        sceSysmoduleLoadModuleInternalWithArg(0x000B, sizeof(argument), argument, 0, &start_result);
    if (loaded != 0) {
        SayNumber("load failed", loaded);
        _exit(20);
    }
    SayNumber("start result", start_result);
    int handle = -1;
    if (sceSysmoduleGetModuleHandleInternal(0x000B, &handle) != 0) {
        Say("no handle\n");
        _exit(21);
    }
    SayNumber("handle", handle);
    if (sceSysmoduleLoadModuleInternal(0x8000008F) != 0 ||
        sceSysmoduleIsLoadedInternal(0x8000008F) != 0) {
        Say("second load failed\n");
        _exit(22);
    }
    int language = -1;
    if (sceSystemServiceParamGetInt(1, &language) != 0) {
        Say("no language\n");
        _exit(23);
    }
    SayNumber("language", language);
    int user = -1;
    if (sceUserServiceGetInitialUser(&user) != 0) {
        Say("no user\n");
        _exit(24);
    }
    SayNumber("user", user);
    SayNumber("tick resolution", (long)sceRtcGetTickResolution());
    Say("done\n");
    _exit(0);
}
