#pragma once

// SPIR-V that comes from files (patch files, the store's modules) is checked by the SPIR-V
// validator before the driver sees it: a driver is not required to survive invalid modules.
// The validator runs in a helper process, bounded in time.
// A module that is valid on its own may still be another stage's: its entry point says which.

#include "common/types.h"
#include <optional>
#include <span>
#include <spirv/unified1/spirv.hpp11>
#include <string>

namespace Render::Vk {

/// The validator's first complaint about the words for Vulkan 1.3 ("" when they are valid).
/// Words whose types are more than the program's own reader walks are refused before the
/// validator sees them, and a module the validator has not judged within its time is refused
/// (SpirvValidator): the caller never waits longer than that.
[[nodiscard]] std::string SpirvProblem(std::span<const u32> words);

/// SPIR-V execution models of the stages a pipeline is made of.
using SpirvModel = spv::ExecutionModel;

/// Why the words cannot serve as the `model` stage of a pipeline ("" when they can): they must
/// declare exactly one entry point, named "main", of that execution model. Reads only the
/// module's header and preamble, bounded by the words; no validator.
[[nodiscard]] std::string SpirvStageProblem(std::span<const u32> words, SpirvModel model);

/// The execution model of the words' one entry point named "main", if they can serve as a
/// stage of that model (SpirvStageProblem is empty for it).
[[nodiscard]] std::optional<SpirvModel> SpirvEntryModel(std::span<const u32> words);

} // namespace Render::Vk
