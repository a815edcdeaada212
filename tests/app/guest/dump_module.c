// A module the small game ships in its sce_module folder: its start routine runs before the
// game's entry, and it exports one function the game imports.
static volatile int g_started;

int module_start(unsigned long args, const void* argp) {
    g_started = 30;
    return 0;
}

int dump_module_answer(int value) {
    return value + g_started;
}
