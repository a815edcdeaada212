#pragma once

#include "shader_translator/frontend/translate.h"
#include "shader_translator/info.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include <initializer_list>
#include <string_view>
#include <vector>

namespace Shader::Test {

/// The entries of the default pass table with these names, in table order.
inline std::vector<TranslationPass> PassesNamed(std::initializer_list<std::string_view> names) {
    std::vector<TranslationPass> picked;
    for (const TranslationPass& pass : DefaultPassTable()) {
        for (std::string_view name : names) {
            if (pass.name == name) {
                picked.push_back(pass);
                break;
            }
        }
    }
    return picked;
}

/// One translation's records.
struct Translation {
    TranslatorPools pools;
    Info info;
    RuntimeInfo runtime_info{};
    Profile profile{};
};

} // namespace Shader::Test
