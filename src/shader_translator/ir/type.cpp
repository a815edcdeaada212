#include "shader_translator/ir/type.h"
#include <array>
#include <string_view>

namespace Shader::IR {

std::string NameOf(Type type) {
    static constexpr std::array<std::string_view, 27> names{
        "Opaque", "ScalarReg", "VectorReg", "VirtualReg", "Attribute", "Patch",         "U1",
        "U8",     "U16",       "U32",       "U64",        "F16",       "F32",           "F64",
        "U32x2",  "U32x3",     "U32x4",     "F16x2",      "F16x3",     "F16x4",         "F32x2",
        "F32x3",  "F32x4",     "F64x2",     "F64x3",      "F64x4",     "StringLiteral",
    };
    const u32 bits = static_cast<u32>(type);
    if (bits == 0) {
        return "Void";
    }
    std::string result;
    for (u32 i = 0; i < names.size(); ++i) {
        if ((bits & (1u << i)) == 0) {
            continue;
        }
        if (!result.empty()) {
            result += '|';
        }
        result += names[i];
    }
    return result;
}

} // namespace Shader::IR
