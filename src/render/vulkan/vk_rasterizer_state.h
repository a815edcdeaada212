#pragma once

// The dynamic state of a draw from the console GPU's registers: viewports and scissors (with
// shadow-map and full-size HUD scaling), depth, depth bias, stencil, culling and primitive
// restart. Pure computations over a register array, so every recording thread runs them on its
// own draw context without locks.

#include <array>
#include <optional>
#include <utility>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {

struct DynamicState;

struct ViewportScissorState {
    std::array<VkViewport, 16> viewports{};
    u32 viewport_count = 0;
    std::array<VkRect2D, 16> scissors{};
    u32 scissor_count = 0;
};

/// What the viewport computation needs besides the registers.
struct ViewportContext {
    bool unrestricted_depth = false;
    u32 max_viewport_width = 16384;
    u32 max_viewport_height = 16384;
    /// The draw is redirected into a full-size HUD target, scaled by hud_scale per axis.
    bool hud_redirected = false;
    std::array<f32, 2> hud_scale{1.0f, 1.0f};
};

/// The scale of the draw's depth target when it is a shadow map rendered at another
/// resolution, else 1.0 (the sun and spot scales are set up on first use).
f32 ShadowScaleOfDraw(const u32* regs);

ViewportScissorState GetViewportScissorState(const u32* regs, const ViewportContext& context);
/// Copies each list into the dynamic state, raising its flag, when it differs.
void UpdateViewportScissorState(const ViewportScissorState& state, DynamicState& dynamic);

/// One face's stencil state in the graphics API's terms.
struct StencilFaceState {
    VkStencilOp fail;
    VkStencilOp pass;
    VkStencilOp depth_fail;
    VkCompareOp compare;
    u32 reference;
    /// False when no reference expresses all three operations (a warning was logged).
    bool exact;
};
/// Expresses the console's three stencil operations, which may write all ones, the test value
/// or a separate operation value, with one reference; refmask is the face's DB_STENCILREFMASK.
StencilFaceState CombineStencilOps(u32 compare, u32 refmask, u32 write_mask, u32 fail, u32 zpass,
                                   u32 zfail);

void UpdateDepthStencilState(const u32* regs, DynamicState& dynamic);

/// What the device offers for primitive restart.
struct RestartCaps {
    bool list_restart = false;
    bool patch_list_restart = false;
};
/// Whether face culling applies to a console primitive type.
bool IsPrimitiveCulled(u32 primitive_type);
void UpdatePrimitiveState(const u32* regs, const RestartCaps& caps, DynamicState& dynamic);

} // namespace Render::Vk
