// A module for the linker tests: its start routine records its argument size and reads an
// object import that nothing provides.
extern void sceTestRecord(long key, long value);
extern long Need_sceLibc;

long _start(long args, const void* argp, void* param) {
    sceTestRecord(200, args);
    sceTestRecord(201, Need_sceLibc);
    return 77;
}
