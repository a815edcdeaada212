#pragma once

#include "common/types.h"

namespace Libraries::Kernel {

/// The SDK version the game was built with (from its process parameters, through the game's
/// identity record). 0x80020016 for a null pointer.
s32 GetCompiledSdkVersion(s32* ver);

} // namespace Libraries::Kernel
