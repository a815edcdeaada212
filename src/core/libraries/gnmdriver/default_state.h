#pragma once

// The register state the library puts the GPU into: the initial-state buffers the submission
// path queues at the start of every frame, and the default-state blocks the game copies into
// its own command buffers. All are constant data built once.

#include <span>
#include "common/types.h"

namespace Libraries::GnmDriver {

/// The five initial-state buffers: A for old games, B/D (Neo) and C/E for newer ones.
enum class InitialState : u8 { A, B, C, D, E, Count };

/// A below SDK 0x2000000; up to 0x3FFFFFF B (Neo) or C; above D (Neo) or E.
[[nodiscard]] InitialState SelectInitialState(u32 sdk_version, bool neo);
[[nodiscard]] std::span<const u32> InitialStateBuffer(InitialState which);
/// All five buffers, one after the other (the command processor reads them in place).
[[nodiscard]] std::span<const u32> InitialStateStorage();

// The game's entry points: the number of dwords written, or 0 when the size is refused.
u32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size);
u32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextStateInternalSize();

} // namespace Libraries::GnmDriver
