#include "common/host/virtual_memory.h"
// Implementation follows.
