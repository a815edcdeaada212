// The sprites pass's tables: the game viewport, guest-buffer bindings and their alignment,
// and the two switches.

#include <bit>
#include <memory>
#include <gtest/gtest.h>
#include "render/amdgpu/liverpool.h"
#include "render/vulkan/host_passes/sparks_pass.h"

namespace Render::Vk::HostPasses {
namespace {

// Registers are raw 32-bit words, so a float goes in as its bit pattern; 1.0f becomes 0x3F800000.
u32 Bits(f32 v) {
    return std::bit_cast<u32>(v);
}

// Checks the scale and offset arithmetic: x is offset minus scale and width is twice the scale.
// With 0xF, x is 640 - 640 = 0 and width 1280, while the y scale of -360 gives y = 360 + 360 = 720
// and height -720, a flipped viewport.
TEST(SparksPass, GameViewportFromTheRegisters) {
    auto regs = std::make_unique<AmdGpu::RegisterFile>();
    HostPassContext context;
    context.regs = regs->reg.data();
    auto& r = regs->reg;
    struct Case {
        // 0x5 keeps both scales but drops both offsets: the case's offsets of 100 are ignored and
        // x comes out as 0 - 640.
        u32 vte;
        f32 xscale, xoffset, yscale, yoffset;
        u32 clip, primitive;
        bool ok;
        VkViewport expected;
    };
    const Case cases[] = {
        // Every enable off: scales 1, offsets 0.
        {0, 640, 640, -360, 360, 0, 4, true, {-1, -1, 2, 2, 0, 1}},
        {0xF, 640, 640, -360, 360, 0, 4, true, {0, 720, 1280, -720, 0, 1}},
        {0x5, 640, 100, 360, 100, 0, 4, true, {-640, -360, 1280, 720, 0, 1}},
        {0xF, 0, 640, -360, 360, 0, 4, false, {}},           // no x scale
        {0xF, 640, 640, -360, 360, 1u << 16, 4, false, {}},  // clipping off
        {0xF, 640, 640, -360, 360, 0, 0x11, false, {}},      // a rectangle list
    };
    for (const Case& c : cases) {
        // A case writes all seven registers, so nothing carries over from the case before it.
        r[0xA206] = c.vte;
        r[0xA10F] = Bits(c.xscale);
        r[0xA110] = Bits(c.xoffset);
        r[0xA111] = Bits(c.yscale);
        r[0xA112] = Bits(c.yoffset);
        r[0xA204] = c.clip;
        r[0xC242] = c.primitive;
        VkViewport viewport{};
        ASSERT_EQ(GameViewport(context, viewport), c.ok) << c.vte;
        if (c.ok) {
            EXPECT_EQ(viewport.x, c.expected.x);
            EXPECT_EQ(viewport.y, c.expected.y);
            EXPECT_EQ(viewport.width, c.expected.width);
            EXPECT_EQ(viewport.height, c.expected.height);
            EXPECT_EQ(viewport.minDepth, 0.0f);
            EXPECT_EQ(viewport.maxDepth, 1.0f);
        }
    }
}

/// Serves every range from one buffer at a fixed offset.
class FakeBuffers final : public HostPassBuffers {
public:
    bool Obtain(VAddr address, u64 size, Buffer*& buffer, u64& offset) override {
        // Recorded before the refusal, so a test sees the size asked for even when nothing is
        // served.
        last_size = size;
        if (address == 0 || refuse) {
            return false;
        }
        // A made-up non-null pointer: this double never reads through it, and code under test must
        // not either.
        buffer = reinterpret_cast<Buffer*>(0x1000);
        offset = at;
        return true;
    }
    bool IsStream(const Buffer&) const override { return false; }
    u64 at = 0;
    u64 last_size = 0;
    bool refuse = false;
};

// An offset is rounded down to the alignment, and the bytes gained in front go into the range and
// the first dword. At alignment 16, 0x10C becomes 0x100: 12 bytes more, so 96 grows to 108 and the
// data starts at dword 3.
TEST(SparksPass, GuestBindingsAlignDownAndGrow) {
    EXPECT_EQ(GuestBufferAlignment(1), 4u);
    EXPECT_EQ(GuestBufferAlignment(4), 4u);
    EXPECT_EQ(GuestBufferAlignment(16), 16u);
    EXPECT_EQ(GuestBufferAlignment(256), 256u);
    FakeBuffers buffers;
    struct Case {
        u64 alignment, offset, size;
        u64 offset_out, range, first;
    };
    const Case cases[] = {
        {4, 0x100, 160, 0x100, 160, 0},
        {16, 0x10C, 96, 0x100, 108, 3},
        {256, 0x1F0, 8, 0x100, 248, 60},
        {4, 0x8, 0x1'0000'0010, 0x8, 0x1'0000'0010, 0}, // sizes are 64-bit
    };
    for (const Case& c : cases) {
        buffers.at = c.offset;
        const auto binding = BindGuestBuffer(buffers, c.alignment, 0x4000, c.size);
        ASSERT_TRUE(binding);
        // The buffers are asked for the guest's own size, not for the range grown by the
        // alignment.
        EXPECT_EQ(buffers.last_size, c.size);
        EXPECT_EQ(binding->offset, c.offset_out);
        EXPECT_EQ(binding->range, c.range);
        EXPECT_EQ(binding->first_dword, c.first);
    }
    EXPECT_FALSE(BindGuestBuffer(buffers, 4, 0, 16));
    // The double would serve this address, so the refusal of an empty range has to come from
    // BindGuestBuffer.
    EXPECT_FALSE(BindGuestBuffer(buffers, 4, 0x4000, 0));
    buffers.refuse = true;
    EXPECT_FALSE(BindGuestBuffer(buffers, 4, 0x4000, 16));
}

TEST(SparksPass, Switches) {
    struct Case {
        const char* value;
        f32 strength;
    };
    // The leading number counts and trailing text is ignored. Text without a number, infinity and
    // NaN give 0, a negative value is kept, and an unset variable (null) gives 1.
    const Case strengths[] = {
        {nullptr, 1.0f}, {"2", 2.0f},  {"0.5", 0.5f}, {"1.5 bright", 1.5f}, {"off", 0.0f},
        {"0", 0.0f},     {"", 0.0f},   {"-1", -1.0f}, {"inf", 0.0f},        {"nan", 0.0f},
    };
    for (const Case& c : strengths) {
        EXPECT_EQ(ParsePowerLightsStrength(c.value), c.strength) << (c.value ? c.value : "unset");
    }
    EXPECT_TRUE(SparksOn(nullptr));
    EXPECT_TRUE(SparksOn("1"));
    EXPECT_TRUE(SparksOn("off"));
    EXPECT_TRUE(SparksOn(""));
    // Only a leading digit zero switches the sparks off, so "0ff" does and "off" does not.
    EXPECT_FALSE(SparksOn("0"));
    EXPECT_FALSE(SparksOn("0ff"));
}

} // namespace
} // namespace Render::Vk::HostPasses
