/*
 * Works out which shader fixes are on from an environment switch and answers queries from a mask
 * computed once.
 */
#include "shader_translator/frontend/translate/shader_fixes.h"
#include "common/env_switch.h"

namespace Shader {

u32 ShaderFixesMaskFrom(std::optional<std::string_view> text) {
    if (!text) {
        return 3;
    }
    // Text that does not parse counts as 0 and higher bits are dropped, so 5 gives 1.
    return static_cast<u32>(Common::ParseEnvNumber(*text).value_or(0)) & 3;
}

u32 ShaderFixesMask() {
    static const u32 mask = [] {
        const std::optional<std::string> text = Common::GetEnvSwitch("VANTOR_SHADER_FIXES");
        return text ? ShaderFixesMaskFrom(std::string_view{*text}) : ShaderFixesMaskFrom({});
    }();
    return mask;
}

bool ShaderFixEnabled(u32 bit) {
    return (ShaderFixesMask() & bit) != 0;
}

} // namespace Shader
