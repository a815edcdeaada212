// A game that keeps its progress in a save slot: it mounts "SAVE0" (creating it when the mount
// finds none),
// reads "progress.dat" back when the slot has one and prints what it holds ("found run N",
// else "new slot"), writes the next run's number and reads it back, finds its slot by a
// directory-name search, and unmounts with a backup, waiting for the backup to finish. When
// /app0/pause.txt exists it stops for a minute half-way through writing (printing "saving"),
// so that a test can end it there. Any failure exits with a code of its own.
typedef unsigned long size_t;
typedef unsigned long long u64;
typedef unsigned int u32;

extern long sceKernelWrite(int fd, const void* buf, size_t size);
extern int sceKernelOpen(const char* path, int flags, unsigned short mode);
extern long sceKernelRead(int fd, void* buf, size_t size);
extern int sceKernelClose(int fd);
extern int sceKernelUsleep(unsigned int microseconds);
extern void _exit(int status);
extern int sceUserServiceGetInitialUser(int* user);
extern int sceSaveDataInitialize3(const void* init);
extern int sceSaveDataMount2(const void* mount, void* result);
extern int sceSaveDataUmountWithBackup(const void* mount_point);
extern int sceSaveDataDirNameSearch(const void* cond, void* result);
extern int sceSaveDataGetEventResult(const void* param, void* event);

#define O_WRONLY 0x1
#define O_CREAT 0x200
#define O_TRUNC 0x400
#define MOUNT_READ_WRITE 0x02
#define MOUNT_CREATE 0x04
#define ERROR_NOT_FOUND ((int)0x809F0008)

struct DirName {
    char data[32];
};
struct Mount2 {
    int user_id;
    int unk1;
    const struct DirName* dir_name;
    u64 blocks;
    u32 mount_mode;
    unsigned char reserved[32];
    int unk2;
};
struct MountResult {
    char mount_point[16];
    u64 required_blocks;
    u32 unused;
    u32 mount_status;
    unsigned char reserved[28];
    int unk1;
};
struct SearchCond {
    int user_id;
    int unk1;
    const void* title_id;
    const struct DirName* dir_name;
    u32 key;
    u32 order;
    unsigned char reserved[32];
};
struct SearchResult {
    u32 hit_num;
    int pad;
    struct DirName* dir_names;
    u32 dir_names_num;
    u32 set_num;
    void* params;
    void* infos;
    unsigned char reserved[12];
    int pad2;
};
struct Event {
    int type;
    int error_code;
    int user_id;
    unsigned char padding[4];
    char title_id[16];
    char dir_name[32];
    unsigned char reserved[40];
};

static void Say(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    sceKernelWrite(1, text, n);
}

static void SayNumber(const char* label, u32 value) {
    char line[48];
    size_t n = 0;
    while (label[n] != '\0') {
        line[n] = label[n];
        ++n;
    }
    char digits[12];
    int d = 0;
    do {
        digits[d++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (d > 0) {
        line[n++] = digits[--d];
    }
    line[n++] = '\n';
    line[n] = '\0';
    Say(line);
}

static void Copy(char* to, const char* from) {
    while ((*to++ = *from++) != '\0') {
    }
}

/// The run number in the slot's progress file: 0 for none, ~0u for a damaged one.
static u32 ReadProgress(const char* path) {
    const int fd = sceKernelOpen(path, 0, 0);
    if (fd < 0) {
        return 0;
    }
    static char text[64];
    const long got = sceKernelRead(fd, text, sizeof(text));
    sceKernelClose(fd);
    // "run N" padded with dots to 48 bytes, then a newline.
    if (got != 49 || text[0] != 'r' || text[1] != 'u' || text[2] != 'n' || text[3] != ' ' ||
        text[48] != '\n') {
        return ~0u;
    }
    u32 value = 0;
    for (int i = 4; i < 48 && text[i] != '.'; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return ~0u;
        }
        value = value * 10 + (u32)(text[i] - '0');
    }
    return value;
}

void _start(void* params, void (*exit_function)(void)) {
    int user = 0;
    if (sceUserServiceGetInitialUser(&user) != 0 || sceSaveDataInitialize3(0) != 0) {
        _exit(2);
    }
    static struct DirName name;
    Copy(name.data, "SAVE0");
    static struct Mount2 mount;
    mount.user_id = user;
    mount.dir_name = &name;
    mount.blocks = 96;
    mount.mount_mode = MOUNT_READ_WRITE;
    static struct MountResult result;
    int mounted = sceSaveDataMount2(&mount, &result);
    if (mounted == ERROR_NOT_FOUND) {
        mount.mount_mode = MOUNT_READ_WRITE | MOUNT_CREATE;
        mounted = sceSaveDataMount2(&mount, &result);
    }
    if (mounted != 0) {
        SayNumber("mount failed ", (u32)mounted);
        _exit(3);
    }
    static char path[64];
    Copy(path, result.mount_point);
    size_t end = 0;
    while (path[end] != '\0') {
        ++end;
    }
    Copy(path + end, "/progress.dat");

    const u32 found = ReadProgress(path);
    if (found == ~0u) {
        Say("damaged progress\n");
        _exit(4);
    }
    if (found == 0) {
        Say("new slot\n");
    } else {
        SayNumber("found run ", found);
    }

    // The next run's record: "run N", dots, a newline (49 bytes), written in two halves.
    static char text[49];
    for (int i = 0; i < 48; ++i) {
        text[i] = '.';
    }
    text[48] = '\n';
    Copy(text, "run ");
    u32 next = found + 1;
    char digits[12];
    int d = 0;
    do {
        digits[d++] = (char)('0' + next % 10);
        next /= 10;
    } while (next != 0);
    for (int i = 0; d > 0; ++i) {
        text[4 + i] = digits[--d];
    }
    const int out = sceKernelOpen(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || sceKernelWrite(out, text, 20) != 20) {
        _exit(5);
    }
    const int pause = sceKernelOpen("/app0/pause.txt", 0, 0);
    if (pause >= 0) {
        sceKernelClose(pause);
        Say("saving\n");
        sceKernelUsleep(60000000);
    }
    if (sceKernelWrite(out, text + 20, 29) != 29 || sceKernelClose(out) != 0) {
        _exit(6);
    }
    if (ReadProgress(path) != found + 1) {
        _exit(7);
    }
    SayNumber("wrote run ", found + 1);

    static struct DirName pattern;
    Copy(pattern.data, "SAVE%");
    static struct SearchCond cond;
    cond.user_id = user;
    cond.dir_name = &pattern;
    static struct DirName names[4];
    static struct SearchResult hits;
    hits.dir_names = names;
    hits.dir_names_num = 4;
    const int searched = sceSaveDataDirNameSearch(&cond, &hits);
    if (searched != 0) {
        SayNumber("search failed ", (u32)searched);
        _exit(8);
    }
    SayNumber("search hits ", hits.hit_num);
    if (names[0].data[0] != 'S' || names[0].data[4] != '0' || names[0].data[5] != '\0') {
        _exit(8);
    }

    if (sceSaveDataUmountWithBackup(result.mount_point) != 0) {
        _exit(9);
    }
    // The backup is made in the background; its end is reported as an event.
    static struct Event event;
    int waited = 0;
    while (sceSaveDataGetEventResult(0, &event) != 0) {
        if (++waited > 1000) {
            _exit(10);
        }
        sceKernelUsleep(10000);
    }
    SayNumber("backup event error ", (u32)event.error_code);
    _exit(0);
}
