/*
 * Decides whether SPIR-V words are valid, and whether they can serve as a given pipeline stage.
 * Validity is put first to a bounded walk over the types and then to the shared validator, while
 * the stage question needs just the header and the leading instructions. The stage of unknown
 * words is found by asking the stage question for one model after another. Problems come back as
 * text, empty when there is none.
 */
#include "render/vulkan/vk_spirv_check.h"

#include "render/vulkan/vk_spirv_interface.h"
#include "render/vulkan/vk_spirv_validator.h"
#include <cstring>
#include <string_view>

namespace Render::Vk {

std::string SpirvProblem(std::span<const u32> words) {
    // The program's own reader first: what it cannot walk within its bounds is not given to
    // the validator, whose walks have none.
    if (std::string problem = SpirvTypeWalkProblem(words); !problem.empty()) {
        return problem;
    }
    return SharedSpirvValidator().Problem(words);
}

std::string SpirvStageProblem(std::span<const u32> words, SpirvModel model) {
    constexpr u32 HeaderWords = 5;
    if (words.size() < HeaderWords || words[0] != spv::MagicNumber) {
        return "no SPIR-V header";
    }
    // The preamble: capabilities, extensions, imports, the memory model, then the entry
    // points. Anything else ends it.
    using spv::Op;
    u32 entry_points = 0;
    std::string problem;
    for (std::size_t at = HeaderWords; at < words.size();) {
        const auto opcode = static_cast<Op>(words[at] & spv::OpCodeMask);
        const u32 count = words[at] >> spv::WordCountShift;
        // The count includes the instruction's first word, so zero would keep the loop in place
        // for ever. Comparing with the words left cannot overflow, as `at` is below the size.
        if (count == 0 || count > words.size() - at) {
            return "an instruction runs past the module's end";
        }
        if (opcode != Op::OpCapability && opcode != Op::OpExtension &&
            opcode != Op::OpExtInstImport && opcode != Op::OpMemoryModel &&
            opcode != Op::OpEntryPoint) {
            break;
        }
        if (opcode == Op::OpEntryPoint) {
            ++entry_points;
            // Execution model, function id, then the name as a nul-terminated literal.
            if (count < 4) {
                return "an entry point without a name";
            }
            const std::span<const u32> literal = words.subspan(at + 3, count - 3);
            const char* name = reinterpret_cast<const char*>(literal.data());
            // The literal span also covers the interface ids behind the name. The nul ends the
            // text before them, and the span's size bounds the search if there is no nul.
            const std::string_view text{name, strnlen(name, literal.size_bytes())};
            if (text != "main") {
                // Kept rather than returned, so that a wrong number of entry points is reported
                // ahead of it.
                problem = "an entry point named other than main";
            } else if (words[at + 1] != static_cast<u32>(model)) {
                problem = "its entry point is of execution model " + std::to_string(words[at + 1]) +
                          ", not " + std::to_string(static_cast<u32>(model));
            }
        }
        at += count;
    }
    if (entry_points != 1) {
        return std::to_string(entry_points) + " entry points";
    }
    return problem;
}

std::optional<SpirvModel> SpirvEntryModel(std::span<const u32> words) {
    for (const SpirvModel model :
         {SpirvModel::Vertex, SpirvModel::TessellationControl, SpirvModel::TessellationEvaluation,
          SpirvModel::Geometry, SpirvModel::Fragment, SpirvModel::GLCompute}) {
        // At most one model can match, because an empty answer means a single entry point of
        // exactly that model.
        if (SpirvStageProblem(words, model).empty()) {
            return model;
        }
    }
    return std::nullopt;
}

} // namespace Render::Vk
