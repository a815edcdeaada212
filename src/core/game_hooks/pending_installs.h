#pragma once

// The installs of the game hooks that this build does not carry yet. Each only says so and
// leaves the game's code as it is; the feature runs in its reduced form or not at all.

#include "common/types.h"

namespace Core::NativeDraws {
void Install(u8* image_base, u64 image_size);
}
