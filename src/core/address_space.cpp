#include "core/address_space.h"
// Implementation follows.
