/*
 * Answers variant queries by comparing the switch's text, after the null check that building a
 * string_view needs.
 */
#include "common/ab_variant.h"
#include "common/env_switch.h"
#include <cstdlib>

namespace Common {

bool IsAbVariant(std::string_view name) {
    const char* value = GetEnvSwitchText("VANTOR_AB");
    return value != nullptr && std::string_view{value} == name;
}

} // namespace Common
