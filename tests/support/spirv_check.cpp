/*
 * Wraps the SPIRV-Tools library for tests, with a new tools object and report string in each call,
 * so calls share no state. The message consumer is set before the work starts, since the library
 * hands over its complaints only while it runs. A failed validation also goes through the
 * disassembler, so one string holds both the complaint and the code it speaks of.
 */
#include <gtest/gtest.h>
#include <spirv-tools/libspirv.hpp>
#include "support/spirv_check.h"

namespace Test {

std::string DisassembleSpirv(std::span<const u32> words) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string report;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t& pos,
                                 const char* message) {
        report += "word " + std::to_string(pos.index) + ": " + message + "\n";
    });
    std::string text;
    if (!tools.Disassemble(words.data(), words.size(), &text,
                           SPV_BINARY_TO_TEXT_OPTION_NO_HEADER | SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES |
                               SPV_BINARY_TO_TEXT_OPTION_INDENT)) {
        // The fixed prefix keeps this text non-empty even if no message came.
        return "(no disassembly) " + report;
    }
    return text;
}

std::string ValidateSpirv(std::span<const u32> words) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string report;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t& pos,
                                 const char* message) {
        report += "word " + std::to_string(pos.index) + ": " + message + "\n";
    });
    spvtools::ValidatorOptions options;
    options.SetScalarBlockLayout(true);
    if (tools.Validate(words.data(), words.size(), options)) {
        // Messages from a passing run are dropped, because an empty string is the sign of success.
        return {};
    }
    return report + DisassembleSpirv(words);
}

std::vector<u32> AssembleSpirv(std::string_view text) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string report;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t& pos,
                                 const char* message) {
        report += "line " + std::to_string(pos.line + 1) + ": " + message + "\n";
    });
    std::vector<u32> words;
    if (!tools.Assemble(text.data(), text.size(), &words)) {
        ADD_FAILURE() << report;
        return {};
    }
    return words;
}

} // namespace Test
