#pragma once

// SPIR-V that comes from files (patch files, the store's modules) is checked by the SPIR-V
// validator before the driver sees it: a driver is not required to survive invalid modules.

#include "common/types.h"
#include <span>
#include <string>

namespace Render::Vk {

/// The validator's first complaint about the words for Vulkan 1.3 ("" when they are valid).
[[nodiscard]] std::string SpirvProblem(std::span<const u32> words);

} // namespace Render::Vk
