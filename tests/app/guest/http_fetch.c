// A small game that fetches one URL (its last argument) through libSceHttp: it prints the
// status and the body, or the request's error when there is no response, and ends with
// _exit(0).
typedef unsigned long size_t;
extern long sceKernelWrite(int fd, const void* buf, size_t size);
extern void _exit(int status);
extern int sceHttpInit(int libnetMemId, int libsslCtxId, size_t poolSize);
extern int sceHttpTerm(int ctxId);
extern int sceHttpCreateTemplate(int ctxId, const char* userAgent, int httpVer, int autoProxy);
extern int sceHttpCreateConnectionWithURL(int tmplId, const char* url, int keepAlive);
extern int sceHttpCreateRequestWithURL(int connId, int method, const char* url,
                                       unsigned long contentLength);
extern int sceHttpSendRequest(int reqId, const void* postData, size_t size);
extern int sceHttpGetStatusCode(int reqId, int* statusCode);
extern int sceHttpGetLastErrno(int reqId, int* errNum);
extern int sceHttpReadData(int reqId, void* data, size_t size);

// argv begins at offset 8, after two four-byte fields, and has room for eight pointers, which is
// why _start turns away an argc above 8.
struct EntryParams {
    int argc;
    unsigned padding;
    const char* argv[8];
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

// The line buffer must hold the label plus 13 bytes (space, "0x", eight digits, newline, NUL),
// which limits a label to 51 characters.
static void SayHex(const char* label, unsigned value) {
    char line[64];
    size_t n = 0;
    while (label[n] != '\0') {
        line[n] = label[n];
        ++n;
    }
    line[n++] = ' ';
    line[n++] = '0';
    line[n++] = 'x';
    // Takes four bits at a time from the top and keeps leading zeros, so 0x1F prints as
    // 0x0000001f.
    for (int shift = 28; shift >= 0; shift -= 4) {
        line[n++] = "0123456789abcdef"[(value >> shift) & 15];
    }
    line[n++] = '\n';
    line[n] = '\0';
    Say(line);
}

static void SayNumber(const char* label, int value) {
    char digits[16];
    int d = 0;
    // Remainders come lowest digit first: 200 is stored as "002" and copied out from the end
    // below. The body runs before the test so that 0 still yields one digit.
    do {
        digits[d++] = (char)('0' + value % 10);
        value /= 10;
    } while (value > 0 && d < 15);
    char line[64];
    size_t n = 0;
    while (label[n] != '\0') {
        line[n] = label[n];
        ++n;
    }
    line[n++] = ' ';
    while (d > 0) {
        line[n++] = digits[--d];
    }
    line[n++] = '\n';
    line[n] = '\0';
    Say(line);
}

void _start(void* params, void (*exit_function)(void)) {
    const struct EntryParams* entry = (const struct EntryParams*)params;
    // The program passes the game's own arguments without the executable: the URL is the last.
    if (entry == 0 || entry->argc < 1 || entry->argc > 8) {
        Say("no url\n");
        _exit(20);
    }
    const char* url = entry->argv[entry->argc - 1];
    const int ctx = sceHttpInit(1, 1, 64 * 1024);
    const int tmpl = sceHttpCreateTemplate(ctx, "HttpFetch/1", 2, 0);
    const int conn = sceHttpCreateConnectionWithURL(tmpl, url, 1);
    const int req = sceHttpCreateRequestWithURL(conn, 0, url, 0);
    // The ids are tested together, so a negative id from a failed call has already been handed to
    // the calls after it. The || stops at the first failure, so the request is sent only when none
    // of the four ids is negative.
    if (ctx < 0 || tmpl < 0 || conn < 0 || req < 0 || sceHttpSendRequest(req, 0, 0) != 0) {
        Say("setup failed\n");
        _exit(21);
    }
    int status = 0;
    if (sceHttpGetStatusCode(req, &status) != 0) {
        int error = 0;
        sceHttpGetLastErrno(req, &error);
        SayHex("error", (unsigned)error);
    } else {
        SayNumber("status", status);
        char body[256];
        size_t used = 0;
        int got;
        while ((got = sceHttpReadData(req, body + used, 16)) > 0 && used + 16 < sizeof(body)) {
            used += (size_t)got;
        }
        // Say finds the end of its text by the NUL, so one goes after the counted bytes. A zero
        // byte inside the body would end the printed text early.
        body[used] = '\0';
        Say("body ");
        Say(body);
        Say("\n");
    }
    sceHttpTerm(ctx);
    Say("done\n");
    _exit(0);
}
