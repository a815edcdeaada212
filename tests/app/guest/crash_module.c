// A module whose start routine writes through a null pointer: the fault lies in the module,
// not in the game's executable, and the report names the module and the offset.
int module_start(unsigned long args, const void* argp) {
    *(volatile int*)0x10 = 1;
    return 0;
}
