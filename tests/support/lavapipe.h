#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>
#include "common/types.h"
#include "shader_translator/profile.h"

namespace Test {

/// Runs shaders on Mesa's CPU Vulkan device with the validation layers on. Any message from
/// the layers is collected and makes the run fail.
class Lavapipe {
public:
    /// The process's device, made on first use; null when none can be made (see Unavailable).
    static Lavapipe* Get();
    /// Why Get gave null.
    static const std::string& Unavailable();

    ~Lavapipe();

    /// The profile the device's features allow.
    const Shader::Profile& Profile() const {
        return profile;
    }

    struct Result {
        bool ok = false;
        /// Vulkan failures and validation messages, one a line.
        std::string messages;
        std::vector<u8> output;
    };

    /// A compute dispatch: binding 0 is a storage buffer holding `input` (at least 16 bytes),
    /// binding 1 a zeroed storage buffer of `output_size` bytes that is read back. The
    /// 64-byte push block holds `push`, zeros after it.
    Result RunCompute(std::span<const u32> spirv, std::span<const u8> input,
                      std::size_t output_size, u32 groups_x = 1,
                      std::span<const u8> push = {});

    struct Draw {
        std::span<const u32> vertex;
        std::span<const u32> fragment;
        std::span<const u32> tess_control;    ///< Empty: no tessellation.
        std::span<const u32> tess_evaluation; ///< Needed with tess_control.
        u32 patch_control_points = 3;
        u32 vertex_count = 3;
        u32 width = 16;
        u32 height = 16;
        /// A VkFormat of the colour target (RGBA8 UNORM by default); cleared to zero.
        u32 color_format = 37;
        u32 texel_size = 4;
        /// Binding 0 of set 0 for both stages, when not empty: a storage buffer of this data.
        std::span<const u8> storage;
        /// The 64-byte push block: these bytes, zeros after them.
        std::span<const u8> push;
    };
    /// An off-screen draw with dynamic rendering: no vertex buffers, triangle lists (patch
    /// lists with tessellation), culling off. The output is the colour target, row by row.
    Result RunDraw(const Draw& draw);

    struct State;

private:
    Lavapipe();
    bool Init(std::string& why);

    std::unique_ptr<State> state;
    Shader::Profile profile;
};

} // namespace Test
