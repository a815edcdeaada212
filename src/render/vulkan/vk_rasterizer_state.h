#pragma once

// The dynamic state of a draw from the console GPU's registers: viewports and scissors (with
// shadow-map and full-size HUD scaling), depth, depth bias, stencil, culling and primitive
// restart. Pure computations over a register array, so every recording thread runs them on its
// own draw context without locks.

#include <array>
#include <optional>
#include <utility>
#include "common/types.h"
#include "render/amdgpu/registers.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {

struct DynamicState;

/// Colour target n's registers in the order the image description reads them: base, pitch,
/// slice, view, info, attrib, CMASK base, FMASK base.
inline std::array<u32, 8> ColourTargetRegs(const u32* regs, u32 n) {
    const u32 b = AmdGpu::Regs::ColorTarget(n);
    return {regs[b], regs[b + 1], regs[b + 2], regs[b + 3],
            regs[b + 4], regs[b + 5], regs[b + 7], regs[b + 9]};
}

/// Colour target 0's guest address: its base, with the view's low byte for a linear target.
inline u64 ColourTarget0Address(const u32* regs) {
    using namespace AmdGpu::Regs;
    const bool linear = (regs[CB_COLOR0_INFO] >> 7) & 1;
    return (u64{regs[CB_COLOR0_BASE]} << 8) + (linear ? regs[CB_COLOR0_VIEW] & 0xFF : 0);
}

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
    /// The device's viewport bounds range: where a viewport's corners may lie.
    std::array<f32, 2> viewport_bounds{-32768.0f, 32767.0f};
    /// The draw is redirected into a full-size HUD target, scaled by hud_scale per axis.
    bool hud_redirected = false;
    std::array<f32, 2> hud_scale{1.0f, 1.0f};
};

/// The scale of the draw's depth target when it is a shadow map rendered at another
/// resolution, else 1.0 (the sun and spot scales are set up on first use).
f32 ShadowScaleOfDraw(const u32* regs);

/// The viewports and scissors of the registers, each viewport one the graphics API takes
/// whatever the registers hold (see FitViewport).
ViewportScissorState GetViewportScissorState(const u32* regs, const ViewportContext& context);
/// Brings a viewport made of the game's register values into what the graphics API takes:
/// values that are not numbers become 0; the width is at least 1 and the height not 0, both at
/// most the device's largest viewport; the corners lie in its bounds range; the depth range in
/// 0 to 1 unless the device takes any finite depth. A viewport that fits is kept as it is.
void FitViewport(VkViewport& viewport, const ViewportContext& context);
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

/// The layout a depth target is drawn in and the access the draw makes of it.
struct DepthTargetUse {
    VkImageLayout layout;
    u64 access;
};
/// A depth target that the draw does not write is read-only: in the depth (and stencil)
/// read-only layout, or with stencil writes the depth-read-only-stencil-attachment layout.
/// `has_stencil`: the format has stencil; `depth_written`: the view's depth writes are on;
/// `stencil_enabled`: DB_DEPTH_CONTROL's stencil enable; `keep`: the image, not sampled by the
/// draw, is already wholly in the attachment layout, which it then keeps; `shared_reads`:
/// read-only layouts get read-only access.
DepthTargetUse ChooseDepthTargetLayout(bool has_stencil, bool depth_written, bool stencil_enabled,
                                       bool keep, bool shared_reads);

/// The detail settings' small-object culling: thresholds in triangles (0: off) and switches.
struct CullSettings {
    u32 shadow_threshold = 0;
    u32 reflection_threshold = 0;
    /// The first shadow cascade (from 0) whose small casters are left out.
    s64 first_cascade = 2;
    /// Also thin the cascade before it, at half the threshold.
    bool middle = false;
    bool shadow_active = true;
    bool occlusion_active = true;
    bool reflection_active = true;
};
/// Which cascade of the shadow atlas the draws go to: counted from its first clear in a frame.
struct CascadeTracker {
    u64 depth_address = 0;
    u32 index = 0;
    u64 frame = ~u64{0};
};
enum class ShadowCull : u32 {
    Draw = 0,
    FarCascadeCaster = 1,
    RainOcclusion = 2,
};
/// The thresholds the PC settings chose (−1: not chosen, the environment's switch holds): the
/// settings' live values, written by the settings on their thread and read at each draw.
void SetCullOverrides(s32 shadow, s32 reflection);
/// The culling settings from the overrides, else the switches' thresholds, with the toggles
/// that the A/B comparison of each kind turns off in its off windows.
CullSettings CurrentCullSettings(s64 shadow_switch, s64 reflection_switch, s64 first_cascade,
                                 bool middle);
/// Whether a draw is a small one into the reflection view (depth_hint: the depth buffer's
/// {width, height} when known, else 0).
bool IsReflectionCulled(const u32* regs, u32 depth_hint, const CullSettings& settings);
/// The class of a depth-only draw into the shadow atlas or the rain-occlusion map;
/// written_targets has one bit per colour target the pipeline writes. A cascade's clear moves
/// the tracker on (frame: the flip count).
ShadowCull ShadowCullKind(const u32* regs, u32 written_targets, const CullSettings& settings,
                          CascadeTracker& cascade, u64 frame);

} // namespace Render::Vk
