/*
 * Translates the guest GPU's register words into Vulkan dynamic state, and into verdicts on single
 * draws: which small shadow or reflection draws may be left out, and which layout the depth target
 * takes. Viewports and scissors take two steps, a packed list first and then a comparison with
 * DynamicState; depth, stencil and primitive state are compared field by field as they are read.
 * Either way a dirty bit is raised only where a value changed. The shadow map scale enters both
 * the viewports and the slope bias, so both must see the same registers. The cull tests read a
 * CullSettings snapshot, and the shadow test also carries a CascadeTracker from draw to draw, so
 * it must see the draws in order.
 */
#include "render/vulkan/vk_rasterizer_state.h"
#include <atomic>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include "common/ab_variant.h"
#include "common/perf.h"
#include "render/amdgpu/log_limited.h"
#include "render/amdgpu/registers.h"
#include "render/live_settings.h"
#include "render/texture_cache/shadow_scale.h"
#include "render/vulkan/liverpool_to_vk.h"
#include "render/vulkan/vk_command_recorder.h"

namespace Render::Vk {

namespace {

namespace Regs = AmdGpu::Regs;

// Registers that sit next to named ones.
constexpr u32 DB_DEPTH_BOUNDS_MAX = Regs::DB_DEPTH_BOUNDS_MIN + 1;
constexpr u32 DB_STENCILREFMASK_BF = Regs::DB_STENCILREFMASK + 1;
// The back face pair follows the front face pair, so its scale is two registers after the front
// scale and its offset three.
constexpr u32 PA_SU_POLY_OFFSET_BACK_SCALE = Regs::PA_SU_POLY_OFFSET_FRONT_SCALE + 2;
constexpr u32 PA_SU_POLY_OFFSET_BACK_OFFSET = Regs::PA_SU_POLY_OFFSET_FRONT_SCALE + 3;
// Each viewport takes six consecutive registers: scale and offset for x, then for y, then for z.
constexpr u32 ViewportStride = 6;

// The width must stay below 32, as the mask shifts a 32-bit one by it. Bits(0x00120034, 16, 8)
// gives 0x12.
constexpr u32 Bits(u32 value, u32 shift, u32 width) {
    return (value >> shift) & ((u32{1} << width) - 1);
}
constexpr bool Bit(u32 value, u32 shift) {
    return ((value >> shift) & 1) != 0;
}
f32 Float(const u32* regs, u32 reg) {
    return std::bit_cast<f32>(regs[reg]);
}

// Console stencil operations that write a value of their own.
constexpr u32 StencilOnes = 2;
constexpr u32 StencilReplaceTest = 3;
constexpr u32 StencilReplaceOp = 4;
// These codes have the same numbers as VkCompareOp, which is why CombineStencilOps can cast the
// compare function without a table.
constexpr u32 CompareNever = 0;
constexpr u32 CompareEqual = 2;
constexpr u32 CompareNotEqual = 5;
constexpr u32 CompareAlways = 7;

bool WritesOwnValue(u32 op) {
    return op == StencilOnes || op == StencilReplaceTest || op == StencilReplaceOp;
}

// Sets both_one only when neither scale enlarges anything. A sun scale other than 1 settles the
// answer at once, and the spot scale is then not looked up.
f32 SunAndSpotScale(bool& both_one) {
    const auto init = [](std::atomic<f32>& scale, const char* name, bool allow_8192) {
        f32 value = scale.load();
        // Zero marks a scale not yet set. The exchange stores the looked-up value only if the
        // scale is still zero, so a value another thread stored meanwhile wins, and the second
        // load returns whichever one stayed.
        if (value == 0.0f) {
            f32 expected = 0.0f;
            scale.compare_exchange_strong(expected, ShadowResolutionScale(name, allow_8192));
            value = scale.load();
        }
        return value;
    };
    const f32 sun = init(g_sun_shadow_scale, "VANTOR_SHADOW_RES", true);
    if (sun != 1.0f) {
        both_one = false;
        return sun;
    }
    const f32 spot = init(g_spot_shadow_scale, "VANTOR_SPOT_SHADOW_RES", false);
    both_one = spot == 1.0f;
    return spot;
}

} // namespace

// Gives the factor by which the draw's depth target is enlarged, or 1 when there is none. The
// viewports, the scissors and the slope bias all rely on this one answer, so they agree for a
// given set of registers.
f32 ShadowScaleOfDraw(const u32* regs) {
    bool both_one = true;
    SunAndSpotScale(both_one);
    // The common case ends here, before any depth register is read.
    if (both_one) {
        return 1.0f;
    }
    const u32 depth_control = regs[Regs::DB_DEPTH_CONTROL];
    if (!Bit(depth_control, 1) || regs[Regs::DB_Z_READ_BASE] == 0 ||
        Bits(regs[Regs::DB_Z_INFO], 0, 2) == 0) {
        return 1.0f;
    }
    DepthTargetRegs target;
    target.z_info = regs[Regs::DB_Z_INFO];
    target.stencil_info = regs[Regs::DB_STENCIL_INFO];
    target.z_read_base = regs[Regs::DB_Z_READ_BASE];
    target.depth_size = regs[Regs::DB_DEPTH_SIZE];
    // The view field holds an index, so one is added to make it a count: a field of 3 passes 4.
    return ShadowMapScale(target, Bits(regs[Regs::DB_DEPTH_VIEW], 13, 11) + 1);
}

ViewportScissorState GetViewportScissorState(const u32* regs, const ViewportContext& context) {
    ViewportScissorState state;
    // A redirected HUD draw has its own scale for each axis, so the shadow scale must not be
    // applied on top of it.
    const f32 s = context.hud_redirected ? 1.0f : ShadowScaleOfDraw(regs);

    const u32 window_offset = regs[Regs::PA_SC_WINDOW_OFFSET];
    const u32 window_tl = regs[Regs::PA_SC_WINDOW_SCISSOR_TL];
    const bool offset_disabled = Bit(window_tl, 31);
    // The offsets are signed 16-bit halves of one register. The disable bit sits in the window
    // scissor's corner, yet it governs the generic scissor below as well.
    const s16 ox = offset_disabled ? 0 : static_cast<s16>(Bits(window_offset, 0, 16));
    const s16 oy = offset_disabled ? 0 : static_cast<s16>(Bits(window_offset, 16, 16));
    const auto add = [](u32 field, s16 offset) { return static_cast<s16>(field + offset); };
    const u32 screen_tl = regs[Regs::PA_SC_SCREEN_SCISSOR_TL];
    const u32 screen_br = regs[Regs::PA_SC_SCREEN_SCISSOR_BR];
    const u32 window_br = regs[Regs::PA_SC_WINDOW_SCISSOR_BR];
    const u32 generic_tl = regs[Regs::PA_SC_GENERIC_SCISSOR_TL];
    const u32 generic_br = regs[Regs::PA_SC_GENERIC_SCISSOR_BR];
    // The scissor is the overlap of three rectangles: the largest of the left and top edges, the
    // smallest of the right and bottom ones. Only the window and generic edges move with the
    // window offset; the screen edges are absolute. A window edge of 100 with an offset of -20
    // counts as 80.
    const s16 left = std::max({static_cast<s16>(Bits(screen_tl, 0, 16)),
                               add(Bits(window_tl, 0, 15), ox), add(Bits(generic_tl, 0, 15), ox)});
    const s16 top = std::max({static_cast<s16>(Bits(screen_tl, 16, 16)),
                              add(Bits(window_tl, 16, 15), oy), add(Bits(generic_tl, 16, 15), oy)});
    const s16 right = std::min({static_cast<s16>(Bits(screen_br, 0, 16)),
                                add(Bits(window_br, 0, 15), ox), add(Bits(generic_br, 0, 15), ox)});
    const s16 bottom = std::min({static_cast<s16>(Bits(screen_br, 16, 16)),
                                 add(Bits(window_br, 16, 15), oy),
                                 add(Bits(generic_br, 16, 15), oy)});

    if (Bit(regs[Regs::PA_SU_SC_MODE_CNTL], 16) && window_offset != 0) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                    "PA_SU_SC_MODE_CNTL.VTX_WINDOW_OFFSET_ENABLE support is not yet implemented.");
    }

    const u32 vte = regs[Regs::PA_CL_VTE_CNTL];
    const u32 clip = regs[Regs::PA_CL_CLIP_CNTL];
    // Such draws ignore the scale and offset registers for x and y. Their viewport starts at 0, 0
    // from the zeroed struct and is as large as the device allows, up to 16384.
    const bool fixed_window = Bit(clip, 16) || regs[Regs::VGT_PRIMITIVE_TYPE] == 17;
    const bool vport_scissor = Bit(regs[Regs::PA_SC_MODE_CNTL_0], 1);
    const f32 max_width = static_cast<f32>(context.max_viewport_width);
    const f32 max_height = static_cast<f32>(context.max_viewport_height);

    for (u32 i = 0; i < 16; ++i) {
        const u32 base = Regs::PA_CL_VPORT_XSCALE + i * ViewportStride;
        // A viewport with a zero x scale counts as unset. The rest are packed without gaps, and
        // each one adds a viewport and a scissor together, so the two counts stay equal.
        if (Float(regs, base) == 0.0f) {
            continue;
        }
        VkViewport viewport{};
        const f32 zscale = Bit(vte, 4) ? Float(regs, base + 4) : 1.0f;
        const f32 zoffset = Bit(vte, 5) ? Float(regs, base + 5) : 0.0f;
        // The clip bit chooses whether clip space depth starts at 0 or at -1. With a scale and
        // offset of 0.5 each, the range is 0.5 to 1 when the bit is set and 0 to 1 when it is
        // clear.
        viewport.minDepth = Bit(clip, 19) ? zoffset : zoffset - zscale;
        viewport.maxDepth = zoffset + zscale;
        if (!context.unrestricted_depth) {
            viewport.minDepth = std::max(viewport.minDepth, 0.0f);
            viewport.maxDepth = std::min(viewport.maxDepth, 1.0f);
        }
        if (fixed_window) {
            viewport.width = std::min(max_width, 16384.0f);
            viewport.height = std::min(max_height, 16384.0f);
        } else {
            const f32 xscale = Bit(vte, 0) ? Float(regs, base) : 1.0f;
            const f32 xoffset = Bit(vte, 1) ? Float(regs, base + 1) : 0.0f;
            const f32 yscale = Bit(vte, 2) ? Float(regs, base + 2) : 1.0f;
            const f32 yoffset = Bit(vte, 3) ? Float(regs, base + 3) : 0.0f;
            // The registers hold a centre and half a size, Vulkan wants a corner and a full size.
            // An x scale and offset of 960 give x 0 and width 1920. A y scale of -540 with an
            // offset of 540 gives y 1080 and height -1080, which draws upwards.
            viewport.x = xoffset - xscale;
            viewport.y = yoffset - yscale;
            viewport.width = 2.0f * xscale;
            viewport.height = 2.0f * yscale;
        }
        if (s != 1.0f) {
            viewport.x *= s;
            viewport.y *= s;
            viewport.width = std::min(viewport.width * s, max_width);
            viewport.height = std::min(viewport.height * s, max_height);
        }
        if (context.hud_redirected && !fixed_window) {
            viewport.x *= context.hud_scale[0];
            viewport.width *= context.hud_scale[0];
            viewport.y *= context.hud_scale[1];
            viewport.height *= context.hud_scale[1];
        }
        // This has to come after all scaling, since either scale can push the rectangle out of the
        // device's limits again.
        FitViewport(viewport, context);
        state.viewports[state.viewport_count++] = viewport;

        s32 tl[2] = {left, top};
        s32 br[2] = {right, bottom};
        if (vport_scissor) {
            const u32 vtl = regs[Regs::PA_SC_VPORT_SCISSOR_0_TL + 2 * i];
            const u32 vbr = regs[Regs::PA_SC_VPORT_SCISSOR_0_BR + 2 * i];
            tl[0] = std::max<s32>(tl[0], Bits(vtl, 0, 15));
            tl[1] = std::max<s32>(tl[1], Bits(vtl, 16, 15));
            // A negative edge is raised to 0 before the minimum is taken, so an empty rectangle
            // ends at 0 and not at a negative position.
            br[0] = std::min<s32>(std::max(br[0], 0), Bits(vbr, 0, 15));
            br[1] = std::min<s32>(std::max(br[1], 0), Bits(vbr, 16, 15));
        }
        VkRect2D scissor{};
        s32 offset[2];
        u32 extent[2];
        for (u32 axis = 0; axis < 2; ++axis) {
            // For a negative start the end is moved by the same amount, which makes up for the
            // offset being raised to 0 below. From -10 to 100 the end becomes 90, the extent 90 +
            // 10 = 100, and the final scissor covers 0 to 100.
            const s32 end = std::max(br[axis], 0) + std::min(tl[axis], 0);
            const f32 k = context.hud_redirected ? context.hud_scale[axis] : s;
            if (context.hud_redirected || s != 1.0f) {
                // The start is rounded down and the end up, so a scaled scissor keeps each pixel
                // it touches in part. From 3 to 5 at 1.5 the start is 4 and the end 8, an extent
                // of 4.
                const f32 start = std::floor(static_cast<f32>(tl[axis]) * k);
                offset[axis] = static_cast<s32>(start);
                extent[axis] = static_cast<u32>(
                    std::max(std::ceil(static_cast<f32>(end) * k) - start, 0.0f));
            } else {
                offset[axis] = tl[axis];
                extent[axis] = static_cast<u32>(std::max(end - tl[axis], 0));
            }
            // The graphics API takes no negative offset: the part left of 0 is cut off.
            offset[axis] = std::max(offset[axis], 0);
        }
        scissor.offset = {offset[0], offset[1]};
        scissor.extent = {extent[0], extent[1]};
        state.scissors[state.scissor_count++] = scissor;
    }
    // Vulkan's set-with-count commands need at least one viewport. This one spans -1 to 0 and its
    // scissor 0 to 1, so the two do not overlap.
    if (state.viewport_count == 0) {
        state.viewports[0] = {-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f};
        state.scissors[0] = {{0, 0}, {1, 1}};
        state.viewport_count = state.scissor_count = 1;
    }
    return state;
}

// Forces a viewport into the device's limits. The size is settled first because the allowed range
// of the position depends on it. The bounds must span at least the largest width and height, or
// std::clamp would get a lower limit above its upper one.
void FitViewport(VkViewport& v, const ViewportContext& context) {
    // std::clamp passes NaN through, as each comparison with it is false, so NaN becomes 0 first.
    const auto number = [](f32 x) { return std::isnan(x) ? 0.0f : x; };
    const f32 max_width = static_cast<f32>(context.max_viewport_width);
    const f32 max_height = static_cast<f32>(context.max_viewport_height);
    const f32 low = context.viewport_bounds[0];
    const f32 high = context.viewport_bounds[1];
    v.width = std::clamp(number(v.width), 1.0f, max_width);
    v.height = std::clamp(number(v.height), -max_height, max_height);
    // Negative heights are kept because they flip the image; only zero is replaced.
    if (v.height == 0.0f) {
        v.height = 1.0f;
    }
    v.x = std::clamp(number(v.x), low, high - v.width);
    // A negative height draws upwards from y: both y and y + height lie in the bounds.
    v.y = v.height > 0.0f ? std::clamp(number(v.y), low, high - v.height)
                          : std::clamp(number(v.y), low - v.height, high);
    // In the unrestricted case the range is that of the finite floats, so this clamp still turns
    // an infinite depth into a finite one.
    const f32 depth_limit = std::numeric_limits<f32>::max();
    const f32 depth_low = context.unrestricted_depth ? -depth_limit : 0.0f;
    const f32 depth_high = context.unrestricted_depth ? depth_limit : 1.0f;
    v.minDepth = std::clamp(number(v.minDepth), depth_low, depth_high);
    v.maxDepth = std::clamp(number(v.maxDepth), depth_low, depth_high);
}

// Copies the computed lists into the dynamic state only when they differ, so repeated draws with
// the same registers raise no dirty bit. Entries beyond the count are neither compared nor
// overwritten.
void UpdateViewportScissorState(const ViewportScissorState& state, DynamicState& dynamic) {
    bool same_viewports = dynamic.viewport_count == state.viewport_count;
    for (u32 i = 0; same_viewports && i < state.viewport_count; ++i) {
        const VkViewport& a = dynamic.viewports[i];
        const VkViewport& b = state.viewports[i];
        same_viewports = a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
                         a.minDepth == b.minDepth && a.maxDepth == b.maxDepth;
    }
    if (!same_viewports) {
        std::copy_n(state.viewports.begin(), state.viewport_count, dynamic.viewports.begin());
        dynamic.viewport_count = state.viewport_count;
        dynamic.dirty |= DynamicState::Viewports;
    }
    // Scissors hold four 32-bit integers without padding, so comparing their bytes is exact. The
    // count is checked first, which keeps stale entries out of the comparison.
    const bool same_scissors =
        dynamic.scissor_count == state.scissor_count &&
        std::memcmp(dynamic.scissors.data(), state.scissors.data(),
                    state.scissor_count * sizeof(VkRect2D)) == 0;
    if (!same_scissors) {
        std::copy_n(state.scissors.begin(), state.scissor_count, dynamic.scissors.begin());
        dynamic.scissor_count = state.scissor_count;
        dynamic.dirty |= DynamicState::Scissors;
    }
}

// The console can write the test value, a separate operation value or all ones, while Vulkan has
// one reference for both the test and the replace. This looks for one reference, and one Vulkan
// operation for each outcome, that give the same result. The last field of the result tells
// whether that worked.
StencilFaceState CombineStencilOps(u32 compare, u32 refmask, u32 write_mask, u32 fail, u32 zpass,
                                   u32 zfail) {
    const u32 T = refmask & 0xFF;
    const u32 M = (refmask >> 8) & 0xFF;
    const u32 O = refmask >> 24;
    const u32 W = write_mask & 0xFF;
    // Only meaningful for operations that WritesOwnValue accepts; any other code would fall
    // through to the operation value.
    const auto written = [&](u32 op) { return op == StencilOnes ? 0xFFu : op == StencilReplaceTest ? T : O; };

    // zpass, zfail, fail: the value each writes, when it writes one of its own; then T.
    std::array<u32, 4> candidates{};
    u32 count = 0;
    for (const u32 op : {zpass, zfail, fail}) {
        if (WritesOwnValue(op)) {
            candidates[count++] = written(op);
        }
    }
    candidates[count++] = T;

    enum class Outcome { Fail, Pass };
    const auto express = [&](u32 op, u32 R, Outcome outcome) -> std::optional<VkStencilOp> {
        if (!WritesOwnValue(op)) {
            return LiverpoolToVK::StencilOp(op);
        }
        const u32 v = written(op);
        // Only bits under the write mask reach the buffer, so values that differ elsewhere count
        // as equal. With a write mask of 0, each operation that writes its own value becomes a
        // plain replace.
        const u32 need = v & W;
        if ((R & W) == need) {
            return VK_STENCIL_OP_REPLACE;
        }
        if (need == 0) {
            return VK_STENCIL_OP_ZERO;
        }
        // The stored value is known where the test's outcome fixes every written bit.
        const bool known = (W & ~M & 0xFF) == 0 &&
                           (outcome == Outcome::Fail ? compare == CompareNotEqual
                                                     : compare == CompareEqual);
        if (!known) {
            return std::nullopt;
        }
        // From here on the stored bits are known to equal the test value, so an operation that
        // works on the stored value can stand in for a constant. With compare equal, full masks,
        // test value 5 and operation value 6, the reference must stay 5 and the write becomes an
        // increment.
        if (need == (W & T)) {
            return VK_STENCIL_OP_KEEP;
        }
        if (need == (W & ~T & 0xFF)) {
            return VK_STENCIL_OP_INVERT;
        }
        // Counting up or down carries across bits, so it needs the whole stored byte to be known
        // and written.
        if (W == 0xFF && M == 0xFF) {
            if (v == ((T + 1) & 0xFF)) {
                return VK_STENCIL_OP_INCREMENT_AND_WRAP;
            }
            if (v == ((T - 1) & 0xFF)) {
                return VK_STENCIL_OP_DECREMENT_AND_WRAP;
            }
        }
        return std::nullopt;
    };
    for (u32 c = 0; c < count; ++c) {
        const u32 u = candidates[c];
        // Compare never and always ignore the reference, so it can be the candidate itself.
        // Otherwise the bits under the compare mask must stay those of the test value, and only
        // the others are free: candidate 0xAB, test value 0x0C and mask 0x0F give 0xAC.
        const u32 R = compare == CompareNever || compare == CompareAlways ? u
                                                                          : (u & ~M & 0xFF) | (T & M);
        const auto f = express(fail, R, Outcome::Fail);
        const auto p = express(zpass, R, Outcome::Pass);
        const auto z = express(zfail, R, Outcome::Pass);
        // One reference must serve all three outcomes. The first candidate that does is taken, so
        // the pass value has priority.
        if (f && p && z) {
            return {*f, *p, *z, static_cast<VkCompareOp>(compare), R, true};
        }
    }
    const bool uses_op = fail == StencilReplaceOp || zpass == StencilReplaceOp ||
                         zfail == StencilReplaceOp;
    // Nothing fits exactly, so the result is approximate: the operation value is used if any
    // outcome writes it, even though the test then compares against it too.
    const u32 reference = uses_op ? O : T;
    LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                "Stencil func {} test_val {:#x} mask {:#x} can't be combined with ops {}/{}/{} "
                "op_val {:#x} write mask {:#x}; using reference {:#x}",
                compare, T, M, fail, zpass, zfail, O, W, reference);
    return {LiverpoolToVK::StencilOp(fail), LiverpoolToVK::StencilOp(zpass),
            LiverpoolToVK::StencilOp(zfail), static_cast<VkCompareOp>(compare), reference, false};
}

// Brings the depth, bias and stencil fields of the dynamic state in line with the registers. Where
// a test is off, its dependent fields keep their old values and raise no dirty bit; they are
// compared again once the test is back on.
void UpdateDepthStencilState(const u32* regs, DynamicState& d) {
    const u32 depth_control = regs[Regs::DB_DEPTH_CONTROL];
    const u32 render_control = regs[Regs::DB_RENDER_CONTROL];
    const auto set = [&d](auto& field, auto value, u32 bit) {
        if (field != value) {
            field = value;
            d.dirty |= bit;
        }
    };
    if (Bit(depth_control, 1)) {
        const bool has_depth =
            Bits(regs[Regs::DB_Z_INFO], 0, 2) != 0 && regs[Regs::DB_Z_READ_BASE] != 0;
        set(d.depth_test_enable, has_depth, DynamicState::DepthTestEnable);
        // A test that is enabled without a bound depth surface ends up disabled, and the write and
        // compare fields are then left alone.
        if (has_depth) {
            set(d.depth_write_enable, Bit(depth_control, 2) && !Bit(render_control, 0),
                DynamicState::DepthWriteEnable);
            set(d.depth_compare_op, Bits(depth_control, 4, 3), DynamicState::DepthCompareOp);
        }
    } else {
        set(d.depth_test_enable, false, DynamicState::DepthTestEnable);
    }

    const bool bounds = Bit(depth_control, 3);
    set(d.depth_bounds_test_enable, bounds, DynamicState::DepthBoundsTestEnable);
    if (bounds) {
        const f32 min = Float(regs, Regs::DB_DEPTH_BOUNDS_MIN);
        const f32 max = Float(regs, DB_DEPTH_BOUNDS_MAX);
        if (d.depth_bounds_min != min || d.depth_bounds_max != max) {
            d.depth_bounds_min = min;
            d.depth_bounds_max = max;
            d.dirty |= DynamicState::DepthBounds;
        }
    }

    const u32 mode = regs[Regs::PA_SU_SC_MODE_CNTL];
    // Vulkan has one bias for both faces. The front registers win when the front bias is on; the
    // back pair is used when only one of the other two bits is set.
    const bool front_bias = Bit(mode, 11);
    const bool bias = front_bias || Bit(mode, 12) || Bit(mode, 13);
    set(d.depth_bias_enable, bias, DynamicState::DepthBiasEnable);
    if (bias) {
        const u32 scale_reg = front_bias ? Regs::PA_SU_POLY_OFFSET_FRONT_SCALE
                                         : PA_SU_POLY_OFFSET_BACK_SCALE;
        const u32 offset_reg = front_bias ? Regs::PA_SU_POLY_OFFSET_FRONT_OFFSET
                                          : PA_SU_POLY_OFFSET_BACK_OFFSET;
        const f32 constant = Float(regs, offset_reg);
        const f32 clamp = Float(regs, Regs::PA_SU_POLY_OFFSET_CLAMP);
        // A register value of 32 gives a slope factor of 2. The shadow scale is multiplied in
        // because an enlarged map has a smaller depth step from texel to texel: at scale 2 the
        // step halves, so the factor doubles to keep the same bias.
        const f32 slope = Float(regs, scale_reg) * 0.0625f * ShadowScaleOfDraw(regs);
        if (d.depth_bias_constant != constant || d.depth_bias_clamp != clamp ||
            d.depth_bias_slope != slope) {
            d.depth_bias_constant = constant;
            d.depth_bias_clamp = clamp;
            d.depth_bias_slope = slope;
            d.dirty |= DynamicState::DepthBias;
        }
    }

    if (!Bit(depth_control, 0)) {
        set(d.stencil_test_enable, false, DynamicState::StencilTestEnable);
        return;
    }
    const bool has_stencil =
        Bit(regs[Regs::DB_STENCIL_INFO], 0) && regs[Regs::DB_STENCIL_READ_BASE] != 0;
    set(d.stencil_test_enable, has_stencil, DynamicState::StencilTestEnable);
    if (!has_stencil) {
        return;
    }
    const bool backface = Bit(depth_control, 7);
    const u32 front_value = regs[Regs::DB_STENCILREFMASK];
    const u32 back_value = backface ? regs[DB_STENCILREFMASK_BF] : front_value;
    const bool clear = Bit(render_control, 1);
    // While this control bit is set both write masks are 0, so the draw leaves the stencil
    // contents as they are.
    const u32 front_write = clear ? 0 : Bits(front_value, 16, 8);
    const u32 back_write = clear ? 0 : Bits(back_value, 16, 8);
    const u32 control = regs[Regs::DB_STENCIL_CONTROL];
    const StencilFaceState front =
        CombineStencilOps(Bits(depth_control, 8, 3), front_value, front_write, Bits(control, 0, 4),
                          Bits(control, 4, 4), Bits(control, 8, 4));
    // With separate back face state off, the back face repeats the front, values and masks
    // included, since Vulkan keeps state for both.
    const StencilFaceState back =
        backface ? CombineStencilOps(Bits(depth_control, 20, 3), back_value, back_write,
                                     Bits(control, 12, 4), Bits(control, 16, 4),
                                     Bits(control, 20, 4))
                 : front;
    const auto store = [&](DynamicState::Stencil& face, const StencilFaceState& state, u32 value,
                           u32 write, u32 ops_bit, u32 reference_bit, u32 write_bit,
                           u32 compare_bit) {
        const DynamicState::Stencil wanted{static_cast<u32>(state.fail), static_cast<u32>(state.pass),
                                           static_cast<u32>(state.depth_fail),
                                           static_cast<u32>(state.compare), state.reference, write,
                                           Bits(value, 8, 8)};
        // The three operations and the compare function share one dirty bit because Vulkan sets
        // them in a single command; the reference and the masks have commands of their own.
        if (face.fail_op != wanted.fail_op || face.pass_op != wanted.pass_op ||
            face.depth_fail_op != wanted.depth_fail_op || face.compare_op != wanted.compare_op) {
            face.fail_op = wanted.fail_op;
            face.pass_op = wanted.pass_op;
            face.depth_fail_op = wanted.depth_fail_op;
            face.compare_op = wanted.compare_op;
            d.dirty |= ops_bit;
        }
        set(face.reference, wanted.reference, reference_bit);
        set(face.write_mask, wanted.write_mask, write_bit);
        set(face.compare_mask, wanted.compare_mask, compare_bit);
    };
    store(d.front, front, front_value, front_write, DynamicState::StencilFrontOps,
          DynamicState::StencilFrontReference, DynamicState::StencilFrontWriteMask,
          DynamicState::StencilFrontCompareMask);
    store(d.back, back, back_value, back_write, DynamicState::StencilBackOps,
          DynamicState::StencilBackReference, DynamicState::StencilBackWriteMask,
          DynamicState::StencilBackCompareMask);
}

// Tells for which console primitive codes the cull bits count. For the others UpdatePrimitiveState
// sets the cull mode to none, whatever the mode register says.
bool IsPrimitiveCulled(u32 type) {
    switch (type) {
    case 4:
    case 5:
    case 6:
    case 9:
    case 12:
    case 13:
    case 19:
    case 20:
    case 21:
        return true;
    default:
        // Points, lines, rectangles, line loops and the codes without a rule.
        return false;
    }
}

void UpdatePrimitiveState(const u32* regs, const RestartCaps& caps, DynamicState& d) {
    const u32 type = regs[Regs::VGT_PRIMITIVE_TYPE];
    bool restart = false;
    if (Bit(regs[Regs::VGT_MULTI_PRIM_IB_RESET_EN], 0)) {
        const VkPrimitiveTopology topology = LiverpoolToVK::PrimitiveType(type);
        const bool list = topology == VK_PRIMITIVE_TOPOLOGY_POINT_LIST ||
                          topology == VK_PRIMITIVE_TOPOLOGY_LINE_LIST ||
                          topology == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST ||
                          topology == VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY ||
                          topology == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY;
        // Restart on list topologies is an optional device feature, so without it the request is
        // dropped. Where it exists, lists go on to the checks below like the rest.
        if (list && !caps.list_restart) {
            restart = false;
        } else if (caps.patch_list_restart) {
            restart = true;
        } else {
            // Without restart for patch lists, these three codes are drawn without it and the
            // others keep it.
            restart = type != 9 && type != 17 && type != 19;
        }
    }
    const auto set = [&d](auto& field, auto value, u32 bit) {
        if (field != value) {
            field = value;
            d.dirty |= bit;
        }
    };
    set(d.primitive_restart_enable, restart, DynamicState::PrimitiveRestartEnable);
    set(d.rasterizer_discard_enable, Bit(regs[Regs::PA_CL_CLIP_CNTL], 22),
        DynamicState::RasterizerDiscardEnable);
    const u32 mode = regs[Regs::PA_SU_SC_MODE_CNTL];
    set(d.cull_mode, IsPrimitiveCulled(type) ? (mode & 3) : 0u, DynamicState::CullMode);
    set(d.front_face, Bits(mode, 2, 1), DynamicState::FrontFace);
}

namespace {

// The pitch and height are in 8-pixel tiles less one, as the register stores them: 127 means 1024
// pixels and 255 means 2048.
struct DepthTarget {
    bool depth_enabled;
    bool depth_write;
    u32 depth_function;
    u32 read_base;
    u32 format;
    u32 pitch_tiles;
    u32 height_tiles;
};

DepthTarget DepthOf(const u32* regs) {
    namespace Regs = AmdGpu::Regs;
    const u32 control = regs[Regs::DB_DEPTH_CONTROL];
    const u32 size = regs[Regs::DB_DEPTH_SIZE];
    return {Bits(control, 1, 1) != 0, Bits(control, 2, 1) != 0, Bits(control, 4, 3),
            regs[Regs::DB_Z_READ_BASE], Bits(regs[Regs::DB_Z_INFO], 0, 2), Bits(size, 0, 11),
            Bits(size, 11, 11)};
}

/// Index count x instances (0 instances count as one), in 64 bits.
u64 DrawnIndices(const u32* regs) {
    namespace Regs = AmdGpu::Regs;
    return u64{regs[Regs::VGT_NUM_INDICES]} * std::max<u32>(regs[Regs::VGT_NUM_INSTANCES], 1);
}

constexpr u32 DepthAlways = 7;
constexpr u32 TriangleList = 4;

} // namespace

namespace {
// A negative override means none was chosen, and the switch value applies. A negative switch value
// becomes 0, which turns the culling off, since no draw has fewer than 0 indices.
u32 Threshold(s32 chosen, s64 switch_value) {
    const s64 value = chosen >= 0 ? chosen : switch_value;
    return static_cast<u32>(std::clamp<s64>(value, 0, 0x7FFFFFFF));
}
} // namespace

// Passing a negative value hands control back to the switch. The two stores are independent, so a
// reader may briefly see one new value and one old.
void SetCullOverrides(s32 shadow, s32 reflection) {
    LiveSettings::shadow_cull_threshold.store(shadow, std::memory_order_relaxed);
    LiveSettings::reflection_cull_threshold.store(reflection, std::memory_order_relaxed);
}

CullSettings CurrentCullSettings(s64 shadow_switch, s64 reflection_switch, s64 first_cascade,
                                 bool middle) {
    // The variants are looked up once, on the first call. A feature is inactive only while its
    // variant is selected and the off window is open; without the variant it stays active.
    static const bool ab_shadow = Common::IsAbVariant("shadow_cull");
    static const bool ab_occlusion = Common::IsAbVariant("occlusion_cull");
    static const bool ab_reflection = Common::IsAbVariant("reflection_cull");
    const bool off_window = Common::Perf::AbOffWindow.load(std::memory_order_relaxed);
    CullSettings settings;
    settings.shadow_threshold =
        Threshold(LiveSettings::shadow_cull_threshold.load(std::memory_order_relaxed),
                  shadow_switch);
    settings.reflection_threshold = Threshold(
        LiveSettings::reflection_cull_threshold.load(std::memory_order_relaxed), reflection_switch);
    settings.first_cascade = first_cascade;
    settings.middle = middle;
    settings.shadow_active = !(ab_shadow && off_window);
    settings.occlusion_active = !(ab_occlusion && off_window);
    settings.reflection_active = !(ab_reflection && off_window);
    return settings;
}

// Decides whether a draw into a small depth target that is not square has too few triangles to
// matter. The size comes from the hint when there is one, width in the low half: 0x01680280 is 640
// by 360. Otherwise it comes from the tile counts.
bool IsReflectionCulled(const u32* regs, u32 depth_hint, const CullSettings& settings) {
    namespace Regs = AmdGpu::Regs;
    const DepthTarget depth = DepthOf(regs);
    const u32 width = depth_hint != 0 ? depth_hint & 0xFFFF : (depth.pitch_tiles + 1) * 8;
    const u32 height = depth_hint != 0 ? depth_hint >> 16 : (depth.height_tiles + 1) * 8;
    if (!depth.depth_enabled || depth.read_base == 0 || depth.format == 0 || height > 400 ||
        width > 704 || width == height) {
        return false;
    }
    Common::Perf::CurrentThreadCounters().Add(Common::Perf::Counter::ReflectionDraws);
    // Draws of at most six indices, that is one or two triangles, are kept, and so are draws whose
    // depth test always passes.
    if (depth.depth_function == DepthAlways || regs[Regs::VGT_PRIMITIVE_TYPE] != TriangleList ||
        regs[Regs::VGT_NUM_INDICES] < 7) {
        return false;
    }
    // The threshold counts triangles and the draw counts indices, hence the factor 3: a threshold
    // of 100 culls draws of fewer than 300 indices, all instances together.
    return settings.reflection_active &&
           DrawnIndices(regs) < 3 * u64{settings.reflection_threshold};
}

// Sorts a depth-only draw by the size of its square target and, for large ones, by the cascade it
// falls in. The tracker is updated by the clears seen here, so leaving out a call for a clear
// would shift the index of each later cascade in that frame.
ShadowCull ShadowCullKind(const u32* regs, u32 written_targets, const CullSettings& settings,
                          CascadeTracker& cascade, u64 frame) {
    namespace Regs = AmdGpu::Regs;
    if (Bits(regs[Regs::CB_COLOR_CONTROL], 4, 3) != 0) {
        for (u32 i = 0; i < 8; ++i) {
            const u32 target = Regs::ColorTarget(i);
            // A colour target counts only if the shader writes it, it has an address and a format,
            // and its mask lets a channel through. One such target is enough to keep the draw.
            if ((written_targets >> i & 1) != 0 && regs[target] != 0 &&
                Bits(regs[target + (Regs::CB_COLOR0_INFO - Regs::CB_COLOR0_BASE)], 2, 5) != 0 &&
                Bits(regs[Regs::CB_TARGET_MASK], i * 4, 4) != 0) {
                return ShadowCull::Draw;
            }
        }
    }
    const DepthTarget depth = DepthOf(regs);
    const bool stencil = regs[Regs::DB_STENCIL_READ_BASE] != 0 &&
                         Bits(regs[Regs::DB_STENCIL_INFO], 0, 1) != 0;
    if (!depth.depth_enabled || depth.read_base == 0 || depth.format != 3 || stencil ||
        depth.pitch_tiles != depth.height_tiles) {
        return ShadowCull::Draw;
    }
    const bool triangles = regs[Regs::VGT_PRIMITIVE_TYPE] == TriangleList;
    // A 1024 by 1024 map. The limit here is fixed at fewer than 200 triangles; the shadow
    // threshold matters only in that 0 turns this off too.
    if (depth.pitch_tiles == 127) {
        const u64 drawn = DrawnIndices(regs);
        return settings.occlusion_active && settings.shadow_threshold != 0 &&
                       depth.depth_function != DepthAlways && triangles &&
                       regs[Regs::VGT_NUM_INDICES] >= 7 && drawn <= 599
                   ? ShadowCull::RainOcclusion
                   : ShadowCull::Draw;
    }
    if (depth.pitch_tiles < 255) {
        return ShadowCull::Draw;
    }
    Common::Perf::ThreadCounters& counters = Common::Perf::CurrentThreadCounters();
    counters.Add(Common::Perf::Counter::ShadowAtlasDraws);
    const u64 address = u64{depth.read_base} << 8;
    // Three such clears of one atlas in a frame give the indices 0, 1 and 2. A new frame or
    // another address starts again at 0. The clear itself is always drawn.
    if (depth.depth_write && depth.depth_function == DepthAlways) {
        counters.Add(Common::Perf::Counter::ShadowCascades);
        // The draw clears a cascade: the next one of this atlas in this frame, else the first.
        cascade.index =
            address == cascade.depth_address && frame == cascade.frame ? cascade.index + 1 : 0;
        cascade.depth_address = address;
        cascade.frame = frame;
        return ShadowCull::Draw;
    }
    // The middle cascade is the one just before the first far one: with a first cascade of 3 it is
    // index 2. A first cascade of 0 has none before it.
    const bool middle = settings.middle && settings.first_cascade != 0 &&
                        s64{cascade.index} + 1 == settings.first_cascade;
    // An atlas other than the one last cleared has no known cascade index, so its draws are kept.
    if (address != cascade.depth_address ||
        (s64{cascade.index} < settings.first_cascade && !middle)) {
        return ShadowCull::Draw;
    }
    if (!middle) {
        counters.Add(Common::Perf::Counter::FarCascadeDraws);
    }
    if (settings.shadow_threshold == 0 || !triangles) {
        return ShadowCull::Draw;
    }
    // The middle cascade gets half the limit, so fewer of its casters are dropped: a threshold of
    // 100 culls below 300 indices in the far cascades and below 150 here. A threshold of 1 halves
    // to 0 and culls nothing there.
    const u64 threshold = middle ? settings.shadow_threshold >> 1 : settings.shadow_threshold;
    return settings.shadow_active && DrawnIndices(regs) < 3 * threshold
               ? ShadowCull::FarCascadeCaster
               : ShadowCull::Draw;
}

DepthTargetUse ChooseDepthTargetLayout(bool has_stencil, bool depth_written, bool stencil_enabled,
                                       bool keep, bool shared_reads) {
    constexpr u64 ReadWrite = VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                              VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    // Written depth needs the full attachment layout. The keep flag asks for the same layout for
    // depth that is only tested, but it has an effect only together with shared reads.
    const bool attach = (shared_reads && keep) || depth_written;
    if (attach) {
        return {has_stencil ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                            : VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                ReadWrite};
    }
    if (has_stencil && stencil_enabled) {
        // The stencil is written while the depth is only tested.
        return {VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL, ReadWrite};
    }
    // Neither aspect is written here, so the layout is read-only. Only with shared reads is the
    // access narrowed to reading as well; otherwise it stays read and write.
    return {has_stencil ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                        : VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
            shared_reads ? u64{VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT} : ReadWrite};
}

} // namespace Render::Vk
