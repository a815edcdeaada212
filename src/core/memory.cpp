#include "core/memory.h"
// Implementation follows.
