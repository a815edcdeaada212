// A game that connects to the echo server on 127.0.0.1 whose port is its last argument (the
// game arguments given after "--" are the whole argument list), sends a line, reads it back
// and says what came, then exits 0 (1 when anything went wrong).
typedef unsigned long size_t;
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;

extern long sceKernelWrite(int fd, const void* buf, size_t size);
extern void _exit(int status);
extern int sceNetSocket(const char* name, int family, int type, int protocol);
extern int sceNetConnect(int s, const void* addr, u32 addrlen);
extern int sceNetSend(int s, const void* buf, size_t len, int flags);
extern int sceNetRecv(int s, void* buf, size_t len, int flags);
extern int sceNetSocketClose(int s);
extern int sceNetInetPton(int family, const char* src, void* dst);
extern int sceNetCtlGetState(int* state);

// argc and the padding fill eight bytes, so argv starts at offset 8, where eight-byte pointers are
// aligned.
struct EntryParams {
    int argc;
    u32 padding;
    const char* argv[];
};

// The fields add up to 1 + 1 + 2 + 4 + 8 = 16 bytes, the value _start puts into len.
struct Address {
    u8 len;
    u8 family;
    u16 port; // network order
    u32 addr;
    u8 zero[8];
};

static size_t Length(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    return n;
}

static void Say(const char* text) {
    sceKernelWrite(1, text, Length(text));
}

// Digits come out lowest first and are copied back in reverse: -57 stores '7', '5' and prints
// "-57". Beside a sign, 19 digits, the newline and the zero, the 48 bytes leave room for a label
// of at most 26 characters.
static void SayNumber(const char* label, long value) {
    char line[48];
    size_t n = 0;
    for (; label[n] != '\0'; ++n) {
        line[n] = label[n];
    }
    if (value < 0) {
        line[n++] = '-';
        value = -value;
    }
    char digits[24];
    size_t d = 0;
    // The test comes last so that 0 still yields one digit.
    do {
        digits[d++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (d != 0) {
        line[n++] = digits[--d];
    }
    line[n++] = '\n';
    line[n] = '\0';
    Say(line);
}

// _exit does not return, and the callers count on it: after a failed check they have no branch of
// their own.
static void Fail(const char* what, long result) {
    SayNumber(what, result);
    _exit(1);
}

// This is the entry point itself, with no caller to return to, so every path ends in _exit.
void _start(struct EntryParams* params, void (*exit_function)(void)) {
    (void)exit_function;
    if (params == 0 || params->argc < 1) {
        Fail("no port argument, argc ", params != 0 ? params->argc : -1);
    }
    const char* text = params->argv[params->argc - 1];
    long port = 0;
    for (size_t i = 0; text[i] >= '0' && text[i] <= '9'; ++i) {
        port = port * 10 + (text[i] - '0');
    }
    int state = -1;
    SayNumber("get state ", sceNetCtlGetState(&state));
    SayNumber("state ", state);

    // The port's two bytes are swapped by hand into network order: 8080 is 0x1F90 and becomes
    // 0x901F, which a little-endian machine stores as 1F 90.
    struct Address server = {16, 2, (u16)(((port & 0xFF) << 8) | ((port >> 8) & 0xFF)), 0, {0}};
    if (sceNetInetPton(2, "127.0.0.1", &server.addr) != 1) {
        Fail("pton failed ", 0);
    }
    const int s = sceNetSocket("echo", 2, 1, 0);
    if (s < 0) {
        Fail("socket failed ", s);
    }
    const int connected = sceNetConnect(s, &server, sizeof(server));
    if (connected != 0) {
        Fail("connect failed ", connected);
    }
    static const char line[] = "hello from the game";
    const size_t size = sizeof(line) - 1;
    const int sent = sceNetSend(s, line, size, 0);
    if (sent != (int)size) {
        Fail("send failed ", sent);
    }
    char back[64];
    size_t got = 0;
    // A stream may deliver the line in pieces, so reading goes on until all 19 bytes are in. The
    // length passed keeps one byte free for the terminating zero.
    while (got < size) {
        const int n = sceNetRecv(s, back + got, sizeof(back) - 1 - got, 0);
        if (n <= 0) {
            Fail("recv failed ", n);
        }
        got += (size_t)n;
    }
    back[got] = '\0';
    Say("echoed ");
    Say(back);
    Say("\n");
    SayNumber("close ", sceNetSocketClose(s));
    _exit(0);
}
