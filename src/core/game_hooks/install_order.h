#pragma once

// The game hooks' installs in the order the game's main thread runs them, after the system
// modules have started and before the game's entry: each gets the game image's base and size,
// decides for itself (switches, image size, the game's code) and logs why it stayed out.

#include "common/types.h"
#include <span>

namespace Core {
class Linker;
}

namespace Core::GameHooks {

struct Install {
    const char* name;
    void (*run)(u8* image_base, u64 image_size);
};

/// The nine installs, in order.
std::span<const Install> Installs();

/// Registers each install as a main-thread hook of the linker, in order.
void RegisterInstalls(Linker& linker);

} // namespace Core::GameHooks
