/*
 * Overwrites three fields of the caller's profile with the settings' values at the time of the
 * call and leaves its other fields untouched.
 */
#include "emulator/translator_switches.h"
#include "core/emulator_settings.h"
#include "shader_translator/profile.h"

namespace Core {

void ApplyTranslatorSwitches(Shader::Profile& profile) {
    const auto settings = EmulatorSettingsImpl::GetInstance();
    profile.inline_fetch_shader = settings->GetInlineFetchShader();
    profile.dump_shaders = settings->GetDumpShaders();
    profile.direct_memory_access = settings->GetDirectMemoryAccessEnabled();
}

} // namespace Core
