// A system module a player placed in the folder of the game's serial: its start routine
// answers with the argument's size and first byte, so the game sees that its argument arrived.
int module_start(unsigned long args, const void* argp) {
    return (int)args * 1000 + *(const unsigned char*)argp;
}
