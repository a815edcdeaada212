// The SPIR-V validator's helper program: the program starts it and hands it the modules of
// files (shader patches, the stores' modules) on its standard input, so that a module the
// validator never finishes costs the program nothing but the helper, which it ends.
#include "render/vulkan/vk_spirv_validator.h"
#include <unistd.h>

int main() {
    return Render::Vk::ServeSpirvChecks(STDIN_FILENO);
}
