/*
 * Checks the pure functions that turn console register values into Vulkan draw state, without a
 * device: stencil faces, viewports and scissors, depth and primitive state, depth target layouts
 * and the culling of small shadow and reflection draws. The stencil tests run a small model of
 * each unit side by side and compare what ends up in memory. The others fill a plain array indexed
 * by register number, call the function and look at the result, so a register left from an earlier
 * step still counts in the next one. The culling tests also carry a cascade tracker from call to
 * call, which makes the order of their draws part of what they check.
 */
#include <bit>
#include <limits>
#include <random>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "common/perf.h"
#include "render/amdgpu/registers.h"
#include "render/live_settings.h"
#include "render/vulkan/vk_command_recorder.h"
#include "render/vulkan/vk_rasterizer_state.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

namespace Regs = AmdGpu::Regs;

// ---- The console's stencil unit, as a model ----

bool Compare(u32 func, u32 reference, u32 stored) {
    // The reference is the left operand and the stored value the right one, as in VkCompareOp. The
    // codes 0 to 7 also follow that enum's order, so this one function can judge both the
    // console's func and the combined state's compare.
    switch (func) {
    case 0: return false;
    case 1: return reference < stored;
    case 2: return reference == stored;
    case 3: return reference <= stored;
    case 4: return reference > stored;
    case 5: return reference != stored;
    case 6: return reference >= stored;
    default: return true;
    }
}

// Two ops replace, with different values: 3 writes the test value T and 4 the op value O. Vulkan
// has one reference per face for both the test and the replace, which is what makes combining them
// hard. Ops 5 and 6 stop at 0xFF and 0, while 8 and the default wrap: 0xFF + 1 gives 0 and 0 - 1
// gives 0xFF.
u32 ConsoleOp(u32 op, u32 s, u32 T, u32 O) {
    switch (op) {
    case 0: return s;
    case 1: return 0;
    case 2: return 0xFF;
    case 3: return T;
    case 4: return O;
    case 5: return std::min(s + 1, 0xFFu);
    case 6: return s == 0 ? 0 : s - 1;
    case 7: return ~s & 0xFF;
    case 8: return (s + 1) & 0xFF;
    default: return (s - 1) & 0xFF;
    }
}

// R serves as the replace value here and as the compare reference in SameOnBothUnits, so a wrong
// choice of reference shows up in one place or the other. The default is decrement and wrap, the
// last of the eight Vulkan ops.
u32 VulkanOp(VkStencilOp op, u32 s, u32 R) {
    switch (op) {
    case VK_STENCIL_OP_KEEP: return s;
    case VK_STENCIL_OP_ZERO: return 0;
    case VK_STENCIL_OP_REPLACE: return R & 0xFF;
    case VK_STENCIL_OP_INCREMENT_AND_CLAMP: return std::min(s + 1, 0xFFu);
    case VK_STENCIL_OP_DECREMENT_AND_CLAMP: return s == 0 ? 0 : s - 1;
    case VK_STENCIL_OP_INVERT: return ~s & 0xFF;
    case VK_STENCIL_OP_INCREMENT_AND_WRAP: return (s + 1) & 0xFF;
    default: return (s - 1) & 0xFF;
    }
}

// One face's setup in console terms: T is the test value, M the compare mask, W the write mask and
// O the op value, then the op codes for ConsoleOp. The cases are filled by position, so changing
// the field order would silently change what they mean.
struct StencilCase {
    u32 func, T, M, W, O, fail, zpass, zfail;
};

/// Every stored value and every outcome ends the same on both units (false with a message).
::testing::AssertionResult SameOnBothUnits(const StencilCase& c, const StencilFaceState& state) {
    // A stencil value has 8 bits, so trying all 256 is a full proof for one setup rather than a
    // sample.
    for (u32 s = 0; s < 256; ++s) {
        // Both sides use the same compare mask, so the references may differ in bits outside M
        // without changing the outcome. With M 0xF0, references 0x35 and 0x3A both compare as
        // 0x30.
        const bool console_pass = Compare(c.func, c.T & c.M, s & c.M);
        const bool vulkan_pass = Compare(state.compare, state.reference & c.M, s & c.M);
        if (console_pass != vulkan_pass) {
            return ::testing::AssertionFailure() << "test differs at stored " << s;
        }
        // Bits outside the write mask keep their stored value on both units. An op may therefore
        // differ from the console's in those bits and still count as the same.
        const auto result = [&](u32 op, VkStencilOp vk_op) {
            const u32 console = (s & ~c.W) | (ConsoleOp(op, s, c.T, c.O) & c.W);
            const u32 vulkan = (s & ~c.W) | (VulkanOp(vk_op, s, state.reference) & c.W);
            return std::pair{console & 0xFF, vulkan & 0xFF};
        };
        // Only outcomes this stored value can reach are compared: depth pass or depth fail after a
        // passed stencil test, stencil fail otherwise. That is what allows a replace to become an
        // increment under an equal test, since the op then runs for a single stored value.
        const std::vector<std::pair<u32, u32>> outcomes =
            console_pass ? std::vector{result(c.zpass, state.pass), result(c.zfail, state.depth_fail)}
                         : std::vector{result(c.fail, state.fail)};
        for (const auto& [console, vulkan] : outcomes) {
            if (console != vulkan) {
                return ::testing::AssertionFailure()
                       << fmt::format("stored {:#x}: console {:#x}, Vulkan {:#x}", s, console, vulkan);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Packs the bytes as the reference register holds them: T lowest, then M, W and O. T 0x35, M 0xF0,
// W 0x0F and O 0x0A give 0x0A0FF035. The write mask is handed over a second time as its own
// argument.
StencilFaceState Combine(const StencilCase& c) {
    const u32 refmask = c.T | (c.M << 8) | (c.W << 16) | (c.O << 24);
    return CombineStencilOps(c.func, refmask, c.W, c.fail, c.zpass, c.zfail);
}

TEST(StencilCombination, TheNamedCasesTakeTheirReferenceAndOperations) {
    struct Named {
        const char* name;
        StencilCase c;
        VkStencilOp pass;
        u32 reference;
        bool exact;
    };
    // Worked values: in the first case only a stored 0x10 passes, so writing 0x11 equals adding
    // one and the reference stays free for the test. In the third the test reads the high four
    // bits and the write touches the low four, so one reference holds both: 0x30 from T and 0x0A
    // from O make 0x3A. In the fourth all bits of 0x20 and of 0x40 are to be written, which a
    // single reference can't do. In the last nothing is written, so the ops don't matter.
    const Named cases[] = {
        {"equal, op value one above the test value: increment",
         {2, 0x10, 0xFF, 0xFF, 0x11, 0, 4, 0}, VK_STENCIL_OP_INCREMENT_AND_WRAP, 0x10, true},
        {"always, ones", {7, 0x33, 0xFF, 0xFF, 0, 0, 2, 0}, VK_STENCIL_OP_REPLACE, 0xFF, true},
        {"less, partial masks", {1, 0x35, 0xF0, 0x0F, 0x0A, 0, 4, 0}, VK_STENCIL_OP_REPLACE, 0x3A,
         true},
        {"always, test and op values both written", {7, 0x20, 0xFF, 0xFF, 0x40, 0, 3, 4},
         VK_STENCIL_OP_REPLACE, 0x40, false},
        {"write mask 0: every writer is a replace", {2, 0x20, 0xFF, 0, 0x40, 2, 3, 4},
         VK_STENCIL_OP_REPLACE, 0x20, true},
    };
    ::Test::LogCapture log;
    for (const Named& n : cases) {
        SCOPED_TRACE(n.name);
        const StencilFaceState state = Combine(n.c);
        EXPECT_EQ(state.pass, n.pass);
        EXPECT_EQ(state.reference, n.reference);
        EXPECT_EQ(state.exact, n.exact);
        // An inexact combination is an approximation, so the two units are expected to differ and
        // are not compared.
        if (n.exact) {
            EXPECT_TRUE(SameOnBothUnits(n.c, state));
        }
    }
    // The capture spans the whole loop, so this also shows that the four exact cases gave no such
    // warning.
    EXPECT_EQ(log.Count("can't be combined"), 1u);
}

// The generator has a fixed seed, and the members of a braced list are evaluated from left to
// right, so each run builds the same cases and a failure can be repeated.
TEST(StencilCombination, EveryExactCombinationAgreesWithTheConsoleUnit) {
    std::mt19937 random{1234};
    // A quarter of the bytes are 0xFF, a quarter 0 and half are drawn from the full range. Evenly
    // drawn bytes would hit full and empty masks about once in 256 tries each.
    const auto byte = [&] {
        // Bias towards the values the rules single out.
        switch (random() % 4) {
        case 0: return 0xFFu;
        case 1: return 0u;
        default: return static_cast<u32>(random() & 0xFF);
        }
    };
    u32 exact = 0;
    ::Test::LogCapture log; // the inexact ones warn
    for (int i = 0; i < 20000; ++i) {
        StencilCase c{static_cast<u32>(random() % 8), byte(), byte(), byte(), byte(),
                      static_cast<u32>(random() % 10), static_cast<u32>(random() % 10),
                      static_cast<u32>(random() % 10)};
        // Makes the op value one above the test value in a third of the cases, wrapping 0xFF to 0,
        // because the increment rule depends on that relation and chance would seldom produce it.
        if (random() % 3 == 0) {
            c.O = (c.T + 1) & 0xFF;
        }
        const StencilFaceState state = Combine(c);
        if (!state.exact) {
            continue;
        }
        ++exact;
        ASSERT_TRUE(SameOnBothUnits(c, state))
            << fmt::format("func {} T {:#x} M {:#x} W {:#x} O {:#x} ops {}/{}/{}", c.func, c.T, c.M,
                           c.W, c.O, c.fail, c.zpass, c.zfail);
    }
    // Guards the loop itself: a combiner that called nearly everything inexact would skip the
    // comparison above and pass. More than half of the 20000 cases must have been compared.
    EXPECT_GT(exact, 10000u);
}

// ---- Viewports and scissors ----

class ViewportTest : public ::testing::Test {
protected:
    // The scale is half the size and the offset is the centre, so 640 and 640 give x = 0 and width
    // = 1280. The depth pair of 0.5 and 0.5 with bit 19 set (0..w clip space) gives the range 0.5
    // to 1.0; for -w..w the near end would be offset minus scale.
    ViewportTest() : regs(Regs::NumRegs) {
        // A 1280 x 720 viewport 0 with every enable bit, scissors open.
        SetViewport(0, 640, 640, 360, 360);
        regs[Regs::PA_CL_VTE_CNTL] = 0x3F;
        SetFloat(Regs::PA_CL_VPORT_ZSCALE, 0.5f);
        SetFloat(Regs::PA_CL_VPORT_ZOFFSET, 0.5f);
        regs[Regs::PA_CL_CLIP_CNTL] = 1u << 19;
        regs[Regs::PA_SC_SCREEN_SCISSOR_BR] = 0x7FFF7FFF;
        regs[Regs::PA_SC_WINDOW_SCISSOR_BR] = 0x40004000;
        Scissor(0, 0, 1280, 720);
    }
    // Registers hold the bits of the float, so the value must be copied bit by bit; a plain
    // assignment would convert 0.5 to 0.
    void SetFloat(u32 reg, f32 value) { regs[reg] = std::bit_cast<u32>(value); }
    // Each viewport takes six consecutive registers. The first four are written here and the depth
    // pair is left alone, so a test can move a viewport without losing the depth range it has set.
    void SetViewport(u32 i, f32 xscale, f32 xoffset, f32 yscale, f32 yoffset) {
        const u32 base = Regs::PA_CL_VPORT_XSCALE + 6 * i;
        SetFloat(base, xscale);
        SetFloat(base + 1, xoffset);
        SetFloat(base + 2, yscale);
        SetFloat(base + 3, yoffset);
    }
    // Each corner is x in the low 16 bits and y in the high 16. Right and bottom are exclusive
    // edges, so 0 to 100 is 100 pixels wide.
    void Scissor(u32 left, u32 top, u32 right, u32 bottom) {
        regs[Regs::PA_SC_GENERIC_SCISSOR_TL] = left | (top << 16);
        regs[Regs::PA_SC_GENERIC_SCISSOR_BR] = right | (bottom << 16);
    }
    ViewportScissorState Get(const ViewportContext& context = {}) {
        return GetViewportScissorState(regs.data(), context);
    }
    std::vector<u32> regs;
};

TEST_F(ViewportTest, RegistersGiveTheViewportAndTheCombinedScissor) {
    ViewportScissorState s = Get();
    ASSERT_EQ(s.viewport_count, 1u);
    EXPECT_EQ(s.viewports[0].x, 0.0f);
    EXPECT_EQ(s.viewports[0].width, 1280.0f);
    EXPECT_EQ(s.viewports[0].height, 720.0f);
    EXPECT_EQ(s.viewports[0].minDepth, 0.5f) << "0..w clip space";
    EXPECT_EQ(s.viewports[0].maxDepth, 1.0f);
    EXPECT_EQ(s.scissors[0].extent.width, 1280u);

    // The window offset moves the window and generic corners unless disabled.
    regs[Regs::PA_SC_WINDOW_OFFSET] = 16 | (8u << 16);
    // With the offset of 16 and 8 the corners 0 and 100 become 16 and 116 across, so the rectangle
    // moves and keeps its width of 100.
    Scissor(0, 0, 100, 100);
    s = Get();
    EXPECT_EQ(s.scissors[0].offset.x, 16);
    EXPECT_EQ(s.scissors[0].offset.y, 8);
    EXPECT_EQ(s.scissors[0].extent.width, 100u);
    regs[Regs::PA_SC_WINDOW_SCISSOR_TL] = 1u << 31;
    s = Get();
    EXPECT_EQ(s.scissors[0].offset.x, 0);
    regs[Regs::PA_SC_WINDOW_OFFSET] = 0;

    // A right edge left of the left edge: nothing.
    Scissor(300, 0, 200, 100);
    // 200 - 300 in unsigned arithmetic would be a huge width, so the empty case has to be caught
    // before the subtraction.
    EXPECT_EQ(Get().scissors[0].extent.width, 0u);
    // A negative corner (through the window offset) is cut at 0.
    regs[Regs::PA_SC_WINDOW_SCISSOR_TL] = 0;
    // The offset is a signed 16-bit field. The scissor 0..100 becomes -16..84, and cutting the
    // left edge at 0 leaves a width of 84, not 100. Vulkan does not accept a negative scissor
    // offset.
    regs[Regs::PA_SC_WINDOW_OFFSET] = 0xFFF0; // x offset -16
    Scissor(0, 0, 100, 100);
    s = Get();
    EXPECT_EQ(s.scissors[0].offset.x, 0);
    EXPECT_EQ(s.scissors[0].extent.width, 84u);
}

TEST_F(ViewportTest, EnableBitsDepthRangeAndTheEmptyCase) {
    regs[Regs::PA_CL_VTE_CNTL] = 0x3E; // x scale not enabled: 1.0
    EXPECT_EQ(Get().viewports[0].width, 2.0f);
    regs[Regs::PA_CL_VTE_CNTL] = 0x3F;
    regs[Regs::PA_CL_CLIP_CNTL] = 0; // -w..w clip space
    SetFloat(Regs::PA_CL_VPORT_ZSCALE, 2.0f);
    SetFloat(Regs::PA_CL_VPORT_ZOFFSET, 0.0f);
    // Scale 2 and offset 0 in -w..w space give the range -2 to 2. It is held to 0..1 unless the
    // context allows unrestricted depth, where the -2 comes through.
    EXPECT_EQ(Get().viewports[0].minDepth, 0.0f);
    EXPECT_EQ(Get().viewports[0].maxDepth, 1.0f);
    ViewportContext unrestricted;
    unrestricted.unrestricted_depth = true;
    EXPECT_EQ(Get(unrestricted).viewports[0].minDepth, -2.0f);

    regs[Regs::PA_CL_CLIP_CNTL] = 1u << 16; // clip disabled: the fixed window
    ViewportContext small;
    small.max_viewport_width = 8192;
    // The fixed window is 16384 on each side, and the device limit applies to each side
    // separately: only the width was lowered, so the height stays.
    EXPECT_EQ(Get(small).viewports[0].width, 8192.0f);
    EXPECT_EQ(Get(small).viewports[0].height, 16384.0f);

    // Clipping is still disabled from the step above, yet a viewport without any scale gives the
    // one-pixel placeholder left of the target instead of the fixed window. The count stays 1, so
    // there is still a viewport to set.
    SetViewport(0, 0, 0, 0, 0);
    const ViewportScissorState s = Get();
    ASSERT_EQ(s.viewport_count, 1u);
    EXPECT_EQ(s.viewports[0].x, -1.0f);
    EXPECT_EQ(s.viewports[0].width, 1.0f);
    EXPECT_EQ(s.scissors[0].extent.width, 1u);
    // Each index with a scale counts; the others are skipped.
    SetViewport(3, 10, 10, 10, 10);
    // Viewport 0 still has zero scales, so only 3 and 7 are counted and the list is packed: a
    // position in it is not the register index.
    SetViewport(7, 10, 10, 10, 10);
    EXPECT_EQ(Get().viewport_count, 2u);
}

// Register values no viewport of the graphics API can hold (not numbers, infinite, beyond the
// device's bounds, no size) become the nearest one it takes; a viewport that fits is kept.
TEST_F(ViewportTest, AViewportOfAnyRegisterValuesIsOneTheGraphicsApiTakes) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    struct Case {
        const char* name;
        f32 xscale, xoffset, yscale, yoffset, zscale;
        VkViewport want;
    };
    for (const Case& c : {
             // Where position and size conflict, the size is kept and the position moves: far
             // right gives x = 32767 - 1280, so the right edge lands on the bound. A negative
             // height is valid in Vulkan and reaches upwards from y, hence y = -32768 + 720 for
             // the one far up. A negative width is not valid, so it becomes 1 while x stays at 640
             // + 640 = 1280.
             Case{"fits", 640, 640, 360, 360, 0.5f, {0, 0, 1280, 720, 0.5f, 1}},
             Case{"not numbers", nan, nan, nan, 360, nan, {0, 0, 1, 1, 0.5f, 0}},
             Case{"far right", 640, 1e30f, 360, 360, 0.5f, {32767 - 1280, 0, 1280, 720, 0.5f, 1}},
             Case{"infinite size", inf, 0, -inf, 0, 0.5f, {-32768, 32767, 16384, -16384, 0.5f, 1}},
             Case{"upwards, far up", 640, 640, -360, -1e9f, 0.5f,
                  {0, -32768 + 720, 1280, -720, 0.5f, 1}},
             Case{"no width", -640, 640, 360, 360, 0.5f, {1280, 0, 1, 720, 0.5f, 1}},
         }) {
        SCOPED_TRACE(c.name);
        SetViewport(0, c.xscale, c.xoffset, c.yscale, c.yoffset);
        SetFloat(Regs::PA_CL_VPORT_ZSCALE, c.zscale);
        const VkViewport v = Get().viewports[0];
        EXPECT_EQ(v.x, c.want.x);
        EXPECT_EQ(v.y, c.want.y);
        EXPECT_EQ(v.width, c.want.width);
        EXPECT_EQ(v.height, c.want.height);
        EXPECT_EQ(v.minDepth, c.want.minDepth);
        EXPECT_EQ(v.maxDepth, c.want.maxDepth);
    }
}

TEST_F(ViewportTest, HudRedirectedDrawsScaleTheirViewportsAndScissors) {
    ViewportContext hud;
    hud.hud_redirected = true;
    hud.hud_scale = {1.5f, 1.5f};
    ViewportScissorState s = Get(hud);
    EXPECT_EQ(s.viewports[0].width, 1920.0f);
    EXPECT_EQ(s.viewports[0].height, 1080.0f);
    EXPECT_EQ(s.scissors[0].extent.width, 1920u);
    EXPECT_EQ(s.scissors[0].extent.height, 1080u);
    // Half scale rounds the scissor outwards: 3..7 becomes offset 1, extent 3.
    hud.hud_scale = {0.5f, 0.5f};
    Scissor(3, 3, 7, 7);
    s = Get(hud);
    // The edges are scaled and rounded separately: 3 x 0.5 = 1.5 goes down to 1 and 7 x 0.5 = 3.5
    // goes up to 4. Scaling the width of 4 instead would give 2 and lose covered pixels.
    EXPECT_EQ(s.scissors[0].offset.x, 1);
    EXPECT_EQ(s.scissors[0].extent.width, 3u);
    // The fixed window is not scaled; its scissor is.
    regs[Regs::PA_CL_CLIP_CNTL] = 1u << 16;
    s = Get(hud);
    EXPECT_EQ(s.viewports[0].width, 16384.0f);
    EXPECT_EQ(s.scissors[0].extent.width, 3u);
}

TEST_F(ViewportTest, TheDynamicStateChangesOnlyWhenAListDiffers) {
    DynamicState d;
    // Flags are gathered until someone clears them, so they are cleared before each update to see
    // what that update alone adds.
    d.dirty = 0;
    UpdateViewportScissorState(Get(), d);
    EXPECT_EQ(d.dirty, u32{DynamicState::Viewports | DynamicState::Scissors});
    d.dirty = 0;
    UpdateViewportScissorState(Get(), d);
    EXPECT_EQ(d.dirty, 0u);
    // Only the right edge moves, from 1280 to 640, and the viewport list stays equal, so the
    // scissor flag must come alone.
    Scissor(0, 0, 640, 720);
    UpdateViewportScissorState(Get(), d);
    EXPECT_EQ(d.dirty, u32{DynamicState::Scissors});
}

// ---- Depth, stencil and primitive state ----

TEST(DepthStencilState, DepthNeedsATargetAndBiasTakesTheFaceItNames) {
    std::vector<u32> regs(Regs::NumRegs);
    DynamicState d;
    d.depth_write_enable = true;
    regs[Regs::DB_DEPTH_CONTROL] = 0b110 | (3u << 4); // Z on, writes, less-equal: no target
    UpdateDepthStencilState(regs.data(), d);
    EXPECT_FALSE(d.depth_test_enable);
    regs[Regs::DB_Z_INFO] = 3;
    regs[Regs::DB_Z_READ_BASE] = 0x1000;
    d.dirty = 0;
    UpdateDepthStencilState(regs.data(), d);
    EXPECT_TRUE(d.depth_test_enable);
    EXPECT_EQ(d.depth_compare_op, 3u);
    EXPECT_EQ(d.dirty & DynamicState::DepthWriteEnable, 0u) << "unchanged: no flag";
    regs[Regs::DB_DEPTH_CONTROL] = 0; // Z off: the write enable stays
    UpdateDepthStencilState(regs.data(), d);
    EXPECT_FALSE(d.depth_test_enable);
    EXPECT_TRUE(d.depth_write_enable);

    // The four offset registers are front scale, front offset, back scale and back offset. The
    // scale register counts in sixteenths, so 32 gives a slope of 2, while the constant is taken
    // as it is. The front's 99 is there to show up if the wrong face is read.
    regs[Regs::PA_SU_SC_MODE_CNTL] = 1u << 12; // back-face offset only
    regs[Regs::PA_SU_POLY_OFFSET_FRONT_SCALE + 2] = std::bit_cast<u32>(32.0f);
    regs[Regs::PA_SU_POLY_OFFSET_FRONT_SCALE + 3] = std::bit_cast<u32>(4.0f);
    regs[Regs::PA_SU_POLY_OFFSET_FRONT_SCALE] = std::bit_cast<u32>(99.0f);
    UpdateDepthStencilState(regs.data(), d);
    EXPECT_TRUE(d.depth_bias_enable);
    EXPECT_EQ(d.depth_bias_slope, 2.0f);
    EXPECT_EQ(d.depth_bias_constant, 4.0f);
}

TEST(DepthStencilState, WithoutBackfaceTheBackCopiesTheFrontAndClearsZeroTheWriteMasks) {
    std::vector<u32> regs(Regs::NumRegs);
    regs[Regs::DB_STENCIL_INFO] = 1;
    regs[Regs::DB_STENCIL_READ_BASE] = 0x2000;
    regs[Regs::DB_DEPTH_CONTROL] = 1 | (7u << 8) | (2u << 20); // stencil, always; BF func ignored
    regs[Regs::DB_STENCILREFMASK] = 0x20 | (0xF0u << 8) | (0x3Cu << 16);
    // The back face's own register is filled with ones, and its compare func above differs from
    // the front's, so reading either by mistake would make the comparisons below fail.
    regs[Regs::DB_STENCILREFMASK + 1] = 0xFFFFFFFF;
    regs[Regs::DB_STENCIL_CONTROL] = 3u << 4; // zpass replaces with the test value
    DynamicState d;
    UpdateDepthStencilState(regs.data(), d);
    EXPECT_TRUE(d.stencil_test_enable);
    EXPECT_EQ(d.front.write_mask, 0x3Cu);
    EXPECT_EQ(d.front.compare_mask, 0xF0u);
    EXPECT_EQ(d.front.pass_op, static_cast<u32>(VK_STENCIL_OP_REPLACE));
    EXPECT_EQ(d.back.compare_op, d.front.compare_op);
    EXPECT_EQ(d.back.write_mask, d.front.write_mask);
    EXPECT_EQ(d.back.reference, d.front.reference);
    // Bit 1 marks a stencil clear. The masks must become 0 on both faces although the reference
    // register still asks for 0x3C.
    regs[Regs::DB_RENDER_CONTROL] = 2;
    UpdateDepthStencilState(regs.data(), d);
    EXPECT_EQ(d.front.write_mask, 0u);
    EXPECT_EQ(d.back.write_mask, 0u);
}

// A depth target the draw does not write is read-only, so the same draw may sample it; a
// stencil write keeps the stencil an attachment.
TEST(DepthTargetLayout, OnlyAWrittenOrKeptTargetIsAnAttachment) {
    constexpr u64 Read = VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT;
    constexpr u64 ReadWrite = Read | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    struct Case {
        bool stencil, written, stencil_enabled, keep, shared;
        VkImageLayout layout;
        u64 access;
    };
    // Layout and access are chosen separately: rows three and four differ only in shared, which
    // changes the access and not the layout. Read access alone is expected only where nothing is
    // written, no attachment is kept and shared reads are on.
    const Case cases[] = {
        {false, true, false, false, true, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, ReadWrite},
        {true, true, false, false, true, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, ReadWrite},
        {false, false, false, false, true, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, Read},
        {false, false, false, false, false, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, ReadWrite},
        {true, false, false, false, true, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL, Read},
        // Stencil writes without depth writes, with shared reads on or off.
        {true, false, true, false, true, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL, ReadWrite},
        {true, false, true, false, false, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL, ReadWrite},
        // Stencil enabled on a format without stencil changes nothing.
        {false, false, true, false, true, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, Read},
        // Already an attachment: kept (no barrier) only with shared reads.
        {false, false, false, true, true, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, ReadWrite},
        {false, false, false, true, false, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, ReadWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stencil " << c.stencil << " written " << c.written
                                        << " stencil enabled " << c.stencil_enabled << " keep "
                                        << c.keep << " shared " << c.shared);
        const DepthTargetUse use =
            ChooseDepthTargetLayout(c.stencil, c.written, c.stencil_enabled, c.keep, c.shared);
        EXPECT_EQ(use.layout, c.layout);
        EXPECT_EQ(use.access, c.access);
    }
}

TEST(PrimitiveState, RestartFollowsTheTopologyAndTheDeviceAndRectanglesAreNeverCulled) {
    std::vector<u32> regs(Regs::NumRegs);
    regs[Regs::VGT_MULTI_PRIM_IB_RESET_EN] = 1;
    struct Case {
        u32 type;
        RestartCaps caps;
        bool restart;
    };
    // In the capability pairs the first flag is enough for a triangle list, and the strip restarts
    // with neither. The rectangle list stays without restart even where lists may restart.
    const Case cases[] = {
        {6, {}, true},             // triangle strip
        {19, {}, false},           // quad list without patch-list restart
        {19, {true, true}, true},  // with it
        {4, {}, false},            // triangle list without list restart
        {4, {true, false}, true},
        {17, {true, false}, false}, // rectangle list
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        regs[Regs::VGT_PRIMITIVE_TYPE] = c.type;
        DynamicState d;
        UpdatePrimitiveState(regs.data(), c.caps, d);
        EXPECT_EQ(d.primitive_restart_enable, c.restart);
    }
    regs[Regs::VGT_MULTI_PRIM_IB_RESET_EN] = 0;
    // Asks for both faces to be culled and flips the front face. The same registers then give cull
    // mode 0 for the rectangle list and 3 for the triangle list below, so the difference comes
    // from the topology alone.
    regs[Regs::PA_SU_SC_MODE_CNTL] = 3 | (1u << 2);
    regs[Regs::PA_CL_CLIP_CNTL] = 1u << 22;
    DynamicState d;
    regs[Regs::VGT_PRIMITIVE_TYPE] = 17;
    UpdatePrimitiveState(regs.data(), {}, d);
    EXPECT_FALSE(d.primitive_restart_enable);
    EXPECT_EQ(d.cull_mode, 0u);
    EXPECT_EQ(d.front_face, 1u);
    EXPECT_TRUE(d.rasterizer_discard_enable);
    regs[Regs::VGT_PRIMITIVE_TYPE] = 4;
    UpdatePrimitiveState(regs.data(), {}, d);
    EXPECT_EQ(d.cull_mode, 3u);
}

/// A depth-only draw of a square 32-bit float depth target of tiles x tiles 8-pixel tiles.
class CullTest : public ::testing::Test {
protected:
    void SetUp() override {
        regs[Regs::DB_Z_INFO] = 3;
        regs[Regs::DB_Z_READ_BASE] = 0x1000;
        regs[Regs::VGT_PRIMITIVE_TYPE] = 4;
        Target(255);
        Indices(30);
    }
    // The fields hold one less than the number of tiles, so 255 means 256 x 8 = 2048 pixels a side
    // and 127 means 1024.
    void Target(u32 tiles) { regs[Regs::DB_DEPTH_SIZE] = tiles | tiles << 11; }
    // Also resets the depth control to a test without writes, so that the next draw looks like a
    // caster and not like the clear that begins a cascade.
    void Indices(u32 indices) {
        regs[Regs::DB_DEPTH_CONTROL] = 1u << 1 | 1u << 4; // depth test, less
        regs[Regs::VGT_NUM_INDICES] = indices;
    }
    /// A full-screen clear of one cascade: depth written, the test always passes.
    ShadowCull Clear(u64 frame) {
        // The control is put back afterwards, so a following Kind() sees the caster setup again.
        // Depth writes with compare func 7 are what set the clear apart.
        const u32 control = regs[Regs::DB_DEPTH_CONTROL];
        regs[Regs::DB_DEPTH_CONTROL] = 1u << 1 | 1u << 2 | 7u << 4;
        const ShadowCull kind = Kind(frame);
        regs[Regs::DB_DEPTH_CONTROL] = control;
        return kind;
    }
    // This is more than a query: the tracker moves on when a cascade is cleared and the perf
    // counters rise, so an extra call can change what later expectations see.
    ShadowCull Kind(u64 frame = 1, u32 written_targets = 0) {
        return ShadowCullKind(regs.data(), written_targets, settings, cascade, frame);
    }

    std::vector<u32> regs = std::vector<u32>(Regs::NumRegs);
    // Thresholds count triangles, so 50 stands for 150 indices of a triangle list and 200 for 600.
    CullSettings settings{.shadow_threshold = 50, .reflection_threshold = 200};
    CascadeTracker cascade;
};

TEST_F(CullTest, SmallCastersAreLeftOutFromTheFirstCulledCascadeOfAFrameOn) {
    using enum ShadowCull;
    EXPECT_EQ(Kind(), Draw) << "no cascade begun yet";
    for (u32 index = 0; index < 4; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(Clear(1), Draw);
        EXPECT_EQ(cascade.index, index);
        EXPECT_EQ(Kind(), index >= 2 ? FarCascadeCaster : Draw);
    }
    // The instance register is still 0 here and 150 indices already reach the threshold, so 0
    // instances count as one; multiplying by 0 would make each draw look small.
    Indices(150); // 50 triangles are not fewer than the threshold
    EXPECT_EQ(Kind(), Draw);
    Indices(149);
    EXPECT_EQ(Kind(), FarCascadeCaster);
    Indices(0x80000001);
    regs[Regs::VGT_NUM_INSTANCES] = 2; // the product does not wrap to 2
    EXPECT_EQ(Kind(), Draw);
    regs[Regs::VGT_NUM_INSTANCES] = 0;
    Indices(30);

    // A draw that writes colour, samples into another depth target, has stencil, is not a
    // triangle list, or comes while the toggle is off is drawn.
    struct Case {
        const char* name;
        u32 reg;
        u32 value;
    };
    const Case drawn[] = {
        {"another depth target", Regs::DB_Z_READ_BASE, 0x2000},
        {"a 16-bit depth target", Regs::DB_Z_INFO, 1},
        {"stencil", Regs::DB_STENCIL_READ_BASE, 0x3000},
        {"a triangle strip", Regs::VGT_PRIMITIVE_TYPE, 6},
        {"an atlas of 1024 to 2048 pixels", Regs::DB_DEPTH_SIZE, 200 | 200 << 11},
        {"not square", Regs::DB_DEPTH_SIZE, 255 | 254 << 11},
    };
    // The stencil format alone does not keep a draw from being culled. It takes the address as
    // well, which only the stencil case sets, and the later draws are culled with the format still
    // in place.
    regs[Regs::DB_STENCIL_INFO] = 1;
    for (const Case& c : drawn) {
        SCOPED_TRACE(c.name);
        // One register changes at a time and is restored, so each case fails for its own reason.
        // The tracker keeps its place in cascade 3 throughout, as the culled draw further down
        // shows.
        const u32 old = regs[c.reg];
        regs[c.reg] = c.value;
        EXPECT_EQ(Kind(), Draw);
        regs[c.reg] = old;
    }
    regs[Regs::CB_COLOR_CONTROL] = 1u << 4;
    regs[Regs::CB_COLOR0_BASE + 15] = 0x4000; // target 1
    regs[Regs::CB_COLOR0_INFO + 15] = 1u << 2;
    regs[Regs::CB_TARGET_MASK] = 0xF0;
    // A colour target counts when the shader writes it, its mask lets channels through and it has
    // memory. Target 1 has all of that; its registers lie 15 after those of target 0 and its mask
    // bits are 0xF0.
    EXPECT_EQ(Kind(1, 0b10), Draw) << "it writes colour target 1";
    EXPECT_EQ(Kind(1, 0b01), FarCascadeCaster) << "target 0 has no memory";
    settings.shadow_active = false;
    EXPECT_EQ(Kind(), Draw);
    settings.shadow_active = true;

    // The next frame starts again at cascade 0; so does another atlas.
    EXPECT_EQ(Clear(2), Draw);
    EXPECT_EQ(cascade.index, 0u);
    EXPECT_EQ(Kind(2), Draw);

    // Thinning the cascade before: half the threshold there.
    settings.middle = true;
    EXPECT_EQ(Clear(2), Draw);
    EXPECT_EQ(cascade.index, 1u);
    // Half of 50 is 25 triangles: 70 indices are 23 whole triangles and are left out, 80 are 26
    // and are drawn.
    Indices(70);
    EXPECT_EQ(Kind(2), FarCascadeCaster);
    Indices(80);
    EXPECT_EQ(Kind(2), Draw);
    settings.shadow_threshold = 0;
    Indices(30);
    EXPECT_EQ(Kind(2), Draw) << "off";
}

// The tests count, in the calling thread's counters, the draws they look at: atlas draws,
// cascades begun, draws into a culled cascade (not the thinned one before it) and reflection
// candidates.
TEST_F(CullTest, TheTestsCountTheAtlasDrawsCascadesAndReflectionCandidates) {
    namespace C = Common::Perf::Counter;
    const auto& counters = Common::Perf::CurrentThreadCounters().counters;
    const auto counts = [&] {
        return std::array<u64, 4>{counters[C::ShadowAtlasDraws].load(),
                                  counters[C::ShadowCascades].load(),
                                  counters[C::FarCascadeDraws].load(),
                                  counters[C::ReflectionDraws].load()};
    };
    // Compares differences and not totals, because the counters belong to the thread and may
    // already hold counts from tests that ran before.
    const auto step = [&](const char* name, auto&& run, std::array<u64, 4> added) {
        SCOPED_TRACE(name);
        const auto before = counts();
        run();
        const auto after = counts();
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(after[i] - before[i], added[i]) << "counter " << i;
        }
    };
    step("a draw before any cascade", [&] { Kind(); }, {1, 0, 0, 0});
    // Each clear counts as an atlas draw and as a cascade begun. The third one opens cascade 2 but
    // is not itself counted as a draw into a culled cascade.
    step("three cascades begun", [&] { Clear(1), Clear(1), Clear(1); }, {3, 3, 0, 0});
    step("a draw into cascade 2", [&] { Kind(); }, {1, 0, 1, 0});
    step("a draw into the rain map", [&] { Target(127), Kind(); }, {0, 0, 0, 0});
    Target(255);
    settings.middle = true;
    // Frame 2 starts over, so two clears reach cascade 1. The draw there can be culled by the
    // halved threshold, yet it adds nothing to the far cascade counter.
    step("the thinned cascade 1", [&] { Clear(2), Clear(2), Kind(2); }, {3, 2, 0, 0});
    const u32 hint = 640 | 360u << 16;
    Indices(6);
    step("a reflection candidate too small to cull",
         [&] { IsReflectionCulled(regs.data(), hint, settings); }, {0, 0, 0, 1});
    step("a square target", [&] { IsReflectionCulled(regs.data(), 0, settings); }, {0, 0, 0, 0});
}

TEST(CullSettings, TheSettingsChoiceHoldsOverTheSwitchOnceMade) {
    EXPECT_EQ(CurrentCullSettings(250, 0, 2, false).shadow_threshold, 250u);
    SetCullOverrides(200, 0);
    const CullSettings chosen = CurrentCullSettings(250, 300, 3, true);
    EXPECT_EQ(chosen.shadow_threshold, 200u);
    EXPECT_EQ(chosen.reflection_threshold, 0u) << "0 is a choice too";
    // The overrides replace the two thresholds only; the first cascade and the middle switch still
    // come from the arguments.
    EXPECT_EQ(chosen.first_cascade, 3);
    EXPECT_TRUE(chosen.middle && chosen.shadow_active && chosen.reflection_active);
    // -1 means no choice made. The overrides outlast this test, so they must be taken back for the
    // arguments to count again, as must the live value below.
    SetCullOverrides(-1, -1);
    // The settings' live values are the choice.
    Render::LiveSettings::shadow_cull_threshold.store(50);
    EXPECT_EQ(CurrentCullSettings(250, 0, 2, false).shadow_threshold, 50u);
    Render::LiveSettings::shadow_cull_threshold.store(-1);
    // A negative threshold becomes 0, which is off; converted to unsigned as it is, it would be
    // huge and cull nearly everything.
    EXPECT_EQ(CurrentCullSettings(-5, 300, 2, false).shadow_threshold, 0u);
    EXPECT_EQ(CurrentCullSettings(-5, 300, 2, false).reflection_threshold, 300u);
}

TEST_F(CullTest, RainOcclusionAndReflectionDrawsAreSmallByTheirOwnRules) {
    Target(127);
    EXPECT_EQ(Kind(), ShadowCull::RainOcclusion);
    // 600 indices are 200 triangles. The limit here does not follow the shadow threshold of 50
    // triangles, which only has to be nonzero.
    Indices(600);
    EXPECT_EQ(Kind(), ShadowCull::Draw) << "a fixed limit of 599 indices";
    Indices(6);
    EXPECT_EQ(Kind(), ShadowCull::Draw);
    Indices(30);
    settings.occlusion_active = false;
    EXPECT_EQ(Kind(), ShadowCull::Draw);
    settings.occlusion_active = true;
    settings.shadow_threshold = 0;
    EXPECT_EQ(Kind(), ShadowCull::Draw) << "the threshold switches it on";

    // Width in the low half, height in the high half. The hint takes precedence over the depth
    // size, which still describes a square of 1024 pixels. The shadow threshold left at 0 above
    // has no effect on reflections.
    const u32 hint = 640 | 360u << 16;
    EXPECT_TRUE(IsReflectionCulled(regs.data(), hint, settings));
    EXPECT_FALSE(IsReflectionCulled(regs.data(), 0, settings)) << "a square target";
    // Either side alone can rule a target out: here the height is 401 with an accepted width, in
    // the next line the width is 705 with an accepted height.
    EXPECT_FALSE(IsReflectionCulled(regs.data(), 640 | 401u << 16, settings));
    EXPECT_FALSE(IsReflectionCulled(regs.data(), 705 | 360u << 16, settings));
    // 599 indices hold 199 whole triangles, below the threshold of 200; 600 hold exactly 200 and
    // are drawn.
    Indices(599);
    EXPECT_TRUE(IsReflectionCulled(regs.data(), hint, settings));
    Indices(600);
    EXPECT_FALSE(IsReflectionCulled(regs.data(), hint, settings));
    Indices(6);
    EXPECT_FALSE(IsReflectionCulled(regs.data(), hint, settings));
    Indices(30);
    settings.reflection_active = false;
    EXPECT_FALSE(IsReflectionCulled(regs.data(), hint, settings));
    settings.reflection_active = true;
    // Without a hint the extent comes from the depth size: 88 x 64 pixels.
    regs[Regs::DB_DEPTH_SIZE] = 10 | 7u << 11;
    // The fields 10 and 7 mean 11 and 8 tiles of 8 pixels. The target is small and not square, so
    // it passes as a reflection without a hint.
    EXPECT_TRUE(IsReflectionCulled(regs.data(), 0, settings));
}

} // namespace
} // namespace Render::Vk
