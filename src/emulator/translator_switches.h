#pragma once

// The user's translator switches, read from the settings where the program builds a profile.

namespace Shader {
struct Profile;
}

namespace Core {

/// Copies the settings that steer translation (inline fetch shaders, shader dumps, direct
/// memory access; per-game overrides included) into the profile. Read once, when the profile
/// is built: a translation sees the switches its profile was built with.
void ApplyTranslatorSwitches(Shader::Profile& profile);

} // namespace Core
