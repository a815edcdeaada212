/*
 * Checks how guest register values become pipeline keys, how keys and stage specialisations turn
 * into Vulkan state, and how both are stored in and read back from cache records. Keys are built
 * in two steps: FillRegisterKey takes what the registers alone decide, then
 * FillColorTargetsAgainstFragment adjusts the colour targets to the outputs the fragment stage
 * writes, which the tests set by hand in between. The record tests write a known key or stage,
 * parse it again, and then truncate or alter it to see it refused. Fixtures build the smallest
 * resource tables and program binaries these paths need.
 */
#include "render/amdgpu/registers.h"
#include "render/vulkan/vk_compute_pipeline.h"
#include "render/vulkan/vk_graphics_pipeline.h"
#include "render/vulkan/vk_pipeline_cache.h"
#include "render/vulkan/vk_pipeline_key.h"
#include "render/vulkan/vk_pipeline_records.h"
#include "render/vulkan/vk_pipeline_stage_record.h"
#include "render/vulkan/vk_shader_variant.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/srt_walker.h"
#include "shader_translator/ir/type.h"
#include "support/host_guest_memory.h"
#include <array>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace Render::Vk {
namespace {

using namespace AmdGpu::Regs;

constexpr u32 X = 4, Y = 5, Z = 6, W = 7;

// Packs one select per byte with red lowest, so Selects(Z, Y, X, W) is 0x07040506. A select of 0
// marks a component without a source.
constexpr u32 Selects(u32 r, u32 g, u32 b, u32 a) {
    return r | g << 8 | b << 16 | a << 24;
}

/// CB_COLORn_INFO with a format, number type and component swap.
constexpr u32 ColorInfo(u32 format, u32 number_type = 0, u32 swap = 0) {
    // The format starts at bit 2, the number type at bit 8 and the swap at bit 11: ColorInfo(10,
    // 2) is 40 | 512, or 0x228.
    return format << 2 | number_type << 8 | swap << 11;
}

/// Registers of one colour target 0 drawn in normal mode with all components enabled.
AmdGpu::RegisterFile OneTarget(u32 info) {
    AmdGpu::RegisterFile regs;
    // The mode field starts at bit 4. Mode 0 would turn colour writes off and leave the target's
    // key fields zero.
    regs[CB_COLOR_CONTROL] = 1 << 4;
    regs[CB_TARGET_MASK] = 0xF;
    regs[ColorTarget(0)] = 0x1000;
    // The info word lies four registers after the target's base address; the word that holds the
    // fragment count, used by later tests, is the fifth.
    regs[ColorTarget(0) + 4] = info;
    return regs;
}

TEST(PipelineKey, ColourTargetSelectsFollowTheSwapAndTheFormat) {
    struct Case {
        u32 format;
        u32 swap;
        u32 selects;
    };
    const Case cases[] = {
        {4, 0, Selects(X, 0, 0, 0)},  // one 32-bit channel
        {4, 3, Selects(X, 0, 0, 0)},  // its W select reads X
        {3, 1, Selects(X, W, 0, 0)},  // two channels, alternate
        {6, 2, Selects(Z, Y, X, 0)},  // three channels reversed
        {7, 0, Selects(Z, Y, X, 0)},  // 11-11-10: red and blue swap
        {10, 0, Selects(X, Y, Z, W)}, // four channels
        {10, 1, Selects(Z, Y, X, W)},
        {10, 3, Selects(W, X, Y, Z)},
        {8, 0, Selects(W, Z, Y, X)},  // 10-10-10-2 reversed
        {19, 0, Selects(Y, Z, W, X)}, // 4-4-4-4 rotated
        {0, 0, 0},                    // no component count: no selects
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " swap " << c.swap);
        // Four-channel format 10 with swap 1 exchanges red and blue: the expected Selects(Z, Y, X,
        // W) takes red from Z and blue from X.
        EXPECT_EQ(ColorBufferSwizzle(ColorInfo(c.format, 0, c.swap)), c.selects);
    }
}

TEST(PipelineKey, RegistersFillTheColourTargetsDepthAndRasterWords) {
    AmdGpu::RegisterFile regs = OneTarget(ColorInfo(14, 0));
    regs[ColorTarget(1)] = 0x2000;
    regs[ColorTarget(1) + 4] = ColorInfo(10, 2); // USCALED
    // Each target has four mask bits, so 0xFF enables every component of targets 0 and 1.
    regs[CB_TARGET_MASK] = 0xFF;
    regs[SPI_SHADER_COL_FORMAT] = 0x94;
    // The sample count is stored as a power of two from bit 2: the 2 here stands for 1 << 2, four
    // samples.
    regs[DB_Z_INFO] = 1 | 2 << 2; // z format 1, four samples
    regs[DB_Z_READ_BASE] = 0x100;
    regs[DB_STENCIL_INFO] = 1; // no stencil read base: no stencil
    regs[DB_RENDER_OVERRIDE] = 1 << 16;
    // Bit 19 selects the clip space from zero to one, and bit 27 is what leaves DepthClipEnable()
    // false below.
    regs[PA_CL_CLIP_CNTL] = 1 << 19 | 1 << 27;
    regs[PA_SU_SC_MODE_CNTL] = 1 << 19;
    regs[VGT_PRIMITIVE_TYPE] = 17;
    // Or-ed in because the same register already holds the normal mode set by OneTarget; a plain
    // assignment would turn colour writes off.
    regs[CB_COLOR_CONTROL] |= 0xCC << 16;
    GraphicsPipelineKey key;
    // Keys are compared and hashed over every byte, so each one starts from a cleared state before
    // fields are filled.
    key.Clear();
    FillRegisterKey(regs, key, false);

    // The bits from 13 up carry the target's four bits of SPI_SHADER_COL_FORMAT: 0x94 gives 4 to
    // target 0 and 9 to target 1.
    EXPECT_EQ(key.color_buffers[0].info, 14u | 4u << 6 | 6u << 10 | 4u << 13); // UNORM 32-bit
    EXPECT_EQ(key.color_buffers[1].info, 10u | 4u << 6 | 1u << 10 | 9u << 13); // USCALED
    EXPECT_EQ(key.color_buffers[1].swizzle, Selects(X, Y, Z, W));
    EXPECT_EQ(key.DepthFormat(), 1u);
    EXPECT_EQ(key.StencilFormat(), 0u);
    EXPECT_FALSE(key.DepthClamp());
    EXPECT_EQ(key.num_samples, 4);
    EXPECT_EQ(key.depth_samples, 4);
    EXPECT_EQ(key.PrimitiveType(), 17u);
    EXPECT_EQ(key.PolygonMode(), 2u); // POLY_MODE off: fill
    EXPECT_TRUE(key.ClipSpaceZeroToOne());
    EXPECT_TRUE(key.ProvokingVertexLast());
    EXPECT_FALSE(key.DepthClipEnable());
    EXPECT_EQ(key.logic_op, 0xCCu);
}

TEST(PipelineKey, TargetsThatAreOffOrIncompleteLeaveTheirFieldsZero) {
    struct Case {
        const char* name;
        u32 control_mode;
        u32 base;
        u32 format;
        u32 mask;
    };
    // Each row breaks a single condition and leaves the other three valid, so no row can pass
    // because of another row's reason.
    const Case cases[] = {{"colour writes off", 0, 0x1000, 10, 0xF},
                          {"no base", 1, 0, 10, 0xF},
                          {"no format", 1, 0x1000, 0, 0xF},
                          {"no mask bits", 1, 0x1000, 10, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AmdGpu::RegisterFile regs = OneTarget(ColorInfo(c.format));
        regs[CB_COLOR_CONTROL] = c.control_mode << 4;
        regs[ColorTarget(0)] = c.base;
        regs[CB_TARGET_MASK] = c.mask;
        // Blending is switched on so that a zero blend control below proves the target was
        // skipped, not that it had nothing to copy.
        regs[CB_BLEND0_CONTROL] = 1u << 30;
        GraphicsPipelineKey key;
        key.Clear();
        FillRegisterKey(regs, key, false);
        // The fragment stage is said to write target 0, which leaves the registers as the only
        // reason for the fields to stay zero.
        key.mrt_mask = 1;
        key.num_color_attachments = 1;
        FillColorTargetsAgainstFragment(regs, key, {}, 0, false);
        EXPECT_EQ(key.color_buffers[0].info, 0u);
        EXPECT_EQ(key.color_buffers[0].swizzle, 0u);
        EXPECT_EQ(key.blend_controls[0], 0u);
        EXPECT_EQ(key.write_masks[0], 0u);
        EXPECT_EQ(key.color_samples[0], 0);
    }
}

TEST(PipelineKey, FragmentOutputsDecideBlendMasksAndSamples) {
    AmdGpu::RegisterFile regs = OneTarget(ColorInfo(8)); // selects W, Z, Y, X
    regs[ColorTarget(1)] = 0x2000;
    regs[ColorTarget(1) + 4] = ColorInfo(10);
    regs[ColorTarget(1) + 5] = 2 << 15; // four fragments
    // Target 0 enables its red component alone, target 1 all four.
    regs[CB_TARGET_MASK] = 0x1 | 0xF << 4;
    regs[CB_BLEND0_CONTROL] = 1u << 30 | 0x12;
    regs[CB_BLEND0_CONTROL + 1] = 1u << 30 | 0x34;
    GraphicsPipelineKey key;
    key.Clear();
    FillRegisterKey(regs, key, false);

    // Target 0 is not written by the fragment stage: its format goes, target 1 blends.
    key.mrt_mask = 0b10;
    key.num_color_attachments = 2;
    // A copy, because the fill clears target 0's format, which the second half of the test still
    // needs in key.
    GraphicsPipelineKey written = key;
    FillColorTargetsAgainstFragment(regs, written, {}, 0, false);
    EXPECT_EQ(written.color_buffers[0].info, 0u);
    EXPECT_EQ(written.blend_controls[1], 1u << 30 | 0x34);
    EXPECT_EQ(written.write_masks[1], 0xFu);
    // The fragment count is a power of two as well: the 2 stored from bit 15 gives 1 << 2, four
    // samples.
    EXPECT_EQ(written.color_samples[1], 4);
    // No depth buffer is bound here, so the pipeline's sample count comes from the written colour
    // target.
    EXPECT_EQ(written.num_samples, 4);

    // Target 0 written: its red output reads W, so the one enabled component writes alpha.
    key.mrt_mask = 0b01;
    key.num_color_attachments = 1;
    FillColorTargetsAgainstFragment(regs, key, {}, 0, false);
    // Red is register mask bit 0 and its select is W, the fourth component, so the bit moves to 1
    // << 3, which is 8.
    EXPECT_EQ(key.write_masks[0], 0x8u);
    EXPECT_EQ(key.blend_controls[0], 1u << 30 | 0x12);
}

TEST(PipelineKey, MixedSampleCountsFollowTheDepthBufferWithoutMixedSupport) {
    AmdGpu::RegisterFile regs = OneTarget(ColorInfo(10));
    regs[ColorTarget(0) + 5] = 2 << 15; // four fragments
    regs[DB_Z_INFO] = 1;                // one sample
    regs[DB_Z_READ_BASE] = 0x100;
    // Builds the key from the same registers each time, so that the two results differ through the
    // device support alone.
    const auto fill = [&](const SampleSupport& support) {
        GraphicsPipelineKey key;
        key.Clear();
        FillRegisterKey(regs, key, false);
        key.mrt_mask = 1;
        key.num_color_attachments = 1;
        FillColorTargetsAgainstFragment(regs, key, support, 0, false);
        return key;
    };
    const GraphicsPipelineKey plain = fill({});
    // The target has four fragments and the depth buffer one sample. Without mixed support both
    // counts drop to the depth buffer's 1.
    EXPECT_EQ(plain.color_samples[0], 1);
    EXPECT_EQ(plain.num_samples, 1);
    const GraphicsPipelineKey nv = fill({.nv_mixed_samples = true});
    // With mixed support the target keeps its own four samples, and the pipeline's count follows
    // the target instead of the depth buffer.
    EXPECT_EQ(nv.color_samples[0], 4);
    EXPECT_EQ(nv.num_samples, 4);
}

TEST(PipelineKey, KeysAreComparedAndHashedByEveryByte) {
    GraphicsPipelineKey a;
    a.Clear();
    a.stage_keys[0] = 0x1234;
    GraphicsPipelineKey b = a;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.Hash(), b.Hash());
    // Target 7 is not in use, yet its byte still counts, so a stray value in an unused field makes
    // a different key.
    b.color_samples[7] = 1;
    EXPECT_FALSE(a == b);
    EXPECT_NE(a.Hash(), b.Hash());
    // The permutation key of index 0 is not the bare hash.
    EXPECT_NE(PermutationKey(0x1234, 0), 0x1234u);
    // The index is mixed into the key, so two permutations of one program do not share a key.
    EXPECT_NE(PermutationKey(0x1234, 0), PermutationKey(0x1234, 1));
}

// Pipelines that can go on drawing into one render pass: only which targets are written, the
// sample counts, the fragment target mask and depth and stencil presence count.
TEST(PipelineKey, PipelinesDifferingOnlyInShadersAndBlendShareAttachments) {
    GraphicsPipelineKey a;
    a.Clear();
    a.stage_keys = {0x11, 0x22, 0, 0, 0, 0};
    a.num_color_attachments = 3;
    a.write_masks = {15, 15, 7, 0, 0, 0, 0, 0};
    a.mrt_mask = 7;
    a.num_samples = 1;
    a.color_samples = {1, 1, 1, 0, 0, 0, 0, 0};
    // The low bits hold the depth format, bit 2 the stencil and bit 3 the depth clamp, as the
    // cases below change them one at a time.
    a.depth_stencil = 1 | 4; // depth and stencil present
    struct Case {
        const char* change;
        void (*apply)(GraphicsPipelineKey&);
        bool same;
    };
    // What counts for a write mask is whether it is zero: going from 7 to 1 keeps the attachments,
    // going from 15 to 0 does not. For depth the format value itself counts, so 1 to 2 breaks the
    // match.
    for (const Case& c : {
             Case{"other shaders", [](GraphicsPipelineKey& k) { k.stage_keys = {0x33, 0x44}; }, true},
             Case{"other blend and masks", [](GraphicsPipelineKey& k) {
                      k.blend_controls[0] = 0x20001;
                      // Still non-zero, so target 2 remains among the written ones.
                      k.write_masks[2] = 1;
                  }, true},
             Case{"depth clamp", [](GraphicsPipelineKey& k) { k.depth_stencil |= 8; }, true},
             Case{"a fourth colour target written", [](GraphicsPipelineKey& k) {
                      k.write_masks[3] = 15;
                      k.mrt_mask = 15;
                  }, false},
             Case{"a target's mask 0", [](GraphicsPipelineKey& k) { k.write_masks[1] = 0; }, false},
             Case{"four samples", [](GraphicsPipelineKey& k) { k.num_samples = 4; }, false},
             Case{"a target's samples", [](GraphicsPipelineKey& k) { k.color_samples[2] = 4; }, false},
             Case{"no stencil", [](GraphicsPipelineKey& k) { k.depth_stencil = 1; }, false},
             Case{"another depth format", [](GraphicsPipelineKey& k) { k.depth_stencil = 2 | 4; }, false},
         }) {
        GraphicsPipelineKey b = a;
        c.apply(b);
        EXPECT_EQ(a.SameAttachments(b), c.same) << c.change;
        // Asked in both directions, since the answer must not depend on which pipeline was bound
        // first.
        EXPECT_EQ(b.SameAttachments(a), c.same) << c.change;
    }
}

TEST(PipelineBlend, BlendRulesOfOneTarget) {
    GraphicsPipelineKey key;
    key.Clear();
    key.write_masks[0] = 0x7;
    // Separate alpha with (One, Zero) and max becomes add one, zero.
    key.blend_controls[0] = 1u << 30 | 1u << 29 | 2 | 8u << 8 | 1u << 16 | 3u << 21 | 0u << 24;
    // In the control word the alpha source factor 1 starts at bit 16, the function 3 at bit 21 and
    // the destination factor 0 at bit 24. Vulkan's MAX ignores the factors, while max(a * 1, d *
    // 0) is a for a non-negative a; ADD with ONE and ZERO gives that same a.
    key.cb_shader_mask = 0xF;
    auto state = GraphicsPipeline::BlendAttachment(key, 0, false);
    EXPECT_EQ(state.blendEnable, VK_TRUE);
    EXPECT_EQ(state.alphaBlendOp, VK_BLEND_OP_ADD);
    EXPECT_EQ(state.srcAlphaBlendFactor, VK_BLEND_FACTOR_ONE);
    EXPECT_EQ(state.dstAlphaBlendFactor, VK_BLEND_FACTOR_ZERO);
    EXPECT_EQ(state.colorWriteMask, 0x7u);
    // With the last argument true the attachment enables all four components and the key's mask of
    // 0x7 is left out of it.
    EXPECT_EQ(GraphicsPipeline::BlendAttachment(key, 0, true).colorWriteMask, 0xFu);

    // A shader that writes no alpha: source alpha reads as one, its inverse as zero.
    key.cb_shader_mask = 0x7;
    key.blend_controls[0] = 1u << 30 | 4 | 5u << 8; // SrcAlpha, OneMinusSrcAlpha
    state = GraphicsPipeline::BlendAttachment(key, 0, false);
    // The shader mask 0x7 lacks bit 3, alpha. Source alpha then counts as 1, which makes factor 4
    // ONE and factor 5, one minus source alpha, ZERO.
    EXPECT_EQ(state.srcColorBlendFactor, VK_BLEND_FACTOR_ONE);
    EXPECT_EQ(state.dstColorBlendFactor, VK_BLEND_FACTOR_ZERO);
    // With alpha back in the shader mask the same control word maps to the plain source alpha
    // factors, so the replacement hangs on this mask.
    key.cb_shader_mask = 0xF;
    state = GraphicsPipeline::BlendAttachment(key, 0, false);
    EXPECT_EQ(state.srcColorBlendFactor, VK_BLEND_FACTOR_SRC_ALPHA);
    EXPECT_EQ(state.dstColorBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
}

TEST(PipelineBlend, DynamicStatesOfADeviceWithoutTheOptionalOnes) {
    PipelineDeviceCaps caps;
    EXPECT_EQ(GraphicsPipeline::DynamicStates(caps, 0).size(), 18u);
    // With a second argument of 1 and no dynamic vertex input, the binding stride is the state
    // appended last.
    EXPECT_EQ(GraphicsPipeline::DynamicStates(caps, 1).back(),
              VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE);
    caps.depth_bounds = true;
    caps.dynamic_vertex_input = true;
    const auto states = GraphicsPipeline::DynamicStates(caps, 1);
    // The two capabilities and the second argument of 1 together take the list from 18 states to
    // 21.
    EXPECT_EQ(states.size(), 21u);
    EXPECT_EQ(states.back(), VK_DYNAMIC_STATE_VERTEX_INPUT_EXT);
}

TEST(PipelineStages, OutputSlotGroupsFromTheVertexOutputControl) {
    using Shader::VsOutput;
    struct Case {
        u32 cntl;
        std::vector<Shader::VsOutputMap> groups;
    };
    // Bits 21, 22 and 23 each enable one group of four slots, and the lower bits fill slots in it.
    // In the second row bit 16 puts PointSize in the first slot of bit 21's group and bit 15 lands
    // in the last slot of bit 23's group. In the third row bits 18 and 20 are both set, but the
    // third slot holds KillFlag alone.
    const Case cases[] = {
        {1u << 0 | 1u << 22,
         {{VsOutput::ClipDist0, VsOutput::None, VsOutput::None, VsOutput::None}}},
        {1u << 21 | 1u << 16 | 1u << 23 | 1u << 15,
         {{VsOutput::PointSize, VsOutput::None, VsOutput::None, VsOutput::None},
          {VsOutput::None, VsOutput::None, VsOutput::None, static_cast<VsOutput>(14)}}},
        {1u << 21 | 1u << 20 | 1u << 18,
         {{VsOutput::None, VsOutput::None, VsOutput::KillFlag, VsOutput::None}}},
        {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cntl);
        std::array<Shader::VsOutputMap, 4> groups{};
        // The return value is the number of groups in use, packed from the front, and a control
        // word of 0 uses none. It is asserted because the loop below indexes by it.
        ASSERT_EQ(GatherVsOutputSlots(groups, c.cntl), c.groups.size());
        for (std::size_t i = 0; i < c.groups.size(); ++i) {
            EXPECT_EQ(groups[i], c.groups[i]) << "group " << i;
        }
    }
}

/// An info with one buffer and one image read from its user data.
struct SpecializationFixture {
    Shader::Info info;
    Shader::RuntimeInfo runtime{};
    std::vector<u32> flat = std::vector<u32>(16, 0);

    SpecializationFixture() {
        Shader::BufferResource buffer{};
        buffer.source = Shader::SharpSource::UserData;
        // The first offset places the descriptor in the user data: the buffer takes words 0 to 3,
        // and the image, whose first offset is 4, takes words 4 to 7.
        buffer.ud_offsets = {0, 0, 0, 0};
        info.buffers.push_back(buffer);
        Shader::ImageResource image{};
        image.source = Shader::SharpSource::UserData;
        image.ud_offsets = {4, 0, 0, 0, 0, 0, 0, 0};
        // Marks a short image descriptor of four words instead of eight, which is why the tests
        // fill flat[4] to flat[7] only.
        image.is_r128 = 1;
        info.images.push_back(image);
        runtime.stage = Shader::HwStage::Compute;
        runtime.l_stage = Shader::SwStage::Compute;
    }
    // Has to be called again after each edit of flat: the slot keeps its own copy of the words in
    // flat_user_data, which is refreshed here.
    Shader::StageSpecialization Make() {
        info.CurrentSlot().user_data = std::span<const u32>{flat.data(), 16};
        info.CurrentSlot().flat_user_data = flat;
        return Shader::StageSpecialization{info, runtime, {}};
    }
};

TEST(StageSpecialization, BufferAndImageFieldsThatChangeTheTranslation) {
    SpecializationFixture f;
    // A buffer of stride 16 with X, Y, Z, W selects, 32-bit float data; a 2D image.
    f.flat[0] = 0x1000;
    f.flat[1] = 16u << 16;
    f.flat[2] = 64;
    f.flat[3] = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 7 << 12 | 4 << 15;
    f.flat[4] = 0x2000;
    f.flat[5] = 10u << 20;
    // 0xFAC is the same set of selects as in the buffer's word 3, 4 | 5 << 3 | 6 << 6 | 7 << 9,
    // and the 9 in the top bits makes the image 2D.
    f.flat[7] = 9u << 28 | 0xFAC;
    const Shader::StageSpecialization base = f.Make();
    // The buffers come first in the present bits and the images follow, so bit 0 is the buffer and
    // bit 1 the image.
    ASSERT_TRUE(base.present.test(0));
    ASSERT_TRUE(base.present.test(1));

    f.flat[0] = 0x8000; // another base address
    EXPECT_TRUE(base.Valid(f.Make()));
    f.flat[1] = 32u << 16; // another stride
    EXPECT_FALSE(base.Valid(f.Make()));
    // The old stride goes back in, so that the image's number type is the only difference in the
    // next comparison.
    f.flat[1] = 16u << 16;
    f.flat[5] = 10u << 20 | 9u << 26; // sRGB sampled image
    EXPECT_FALSE(base.Valid(f.Make()));
    f.flat[5] = 10u << 20;
    // A buffer whose words 2 and 3 are zero is not present: whatever it is, it matches.
    f.flat[2] = f.flat[3] = 0;
    // A stride of 99 against the base's 16 would fail the comparison if the absent buffer were
    // still looked at.
    f.flat[1] = 99u << 16;
    EXPECT_TRUE(base.Valid(f.Make()));
}

TEST(StageSpecialization, PerLevelImagesCountTheirLevels) {
    SpecializationFixture f;
    f.info.images[0].mip_kind = Shader::MipKind::Runtime;
    f.flat[4] = 0x2000;
    f.flat[5] = 10u << 20;
    struct Case {
        u32 base;
        u32 last;
        u32 count;
    };
    // The count is last - base + 1 and at least 1: levels 2 to 5 give 4, 0 to 0 gives 1, and the
    // reversed range 5 to 2 also gives 1 instead of a negative number.
    for (const Case c : {Case{2, 5, 4}, Case{0, 0, 1}, Case{5, 2, 1}}) {
        SCOPED_TRACE(testing::Message() << c.base << " to " << c.last);
        // The last level is stored from bit 16 and the base level from bit 12 of the image's
        // fourth word.
        f.flat[7] = 9u << 28 | c.last << 16 | c.base << 12;
        EXPECT_EQ(f.Make().images[0].mip_count, c.count);
        BindingList bindings;
        u32 next = 3;
        // The level count is found through the info, whose user data the Make() call above has
        // just filled; calling this first would see older words.
        AppendStageBindings(f.info, VK_SHADER_STAGE_COMPUTE_BIT, next, bindings);
        ASSERT_EQ(bindings.size(), 2u);
        EXPECT_EQ(bindings[1].binding, 4u);
        EXPECT_EQ(bindings[1].descriptorCount, c.count);
        // The buffer takes binding 3 and the image starts at 4. Each level uses up one number, so
        // for levels 2 to 5 the next free binding is 8.
        EXPECT_EQ(next, 4 + c.count);
    }
}

TEST(StageSpecialization, RuntimeInfoEqualityIgnoresWhatTheTranslationDoesNotRead) {
    Shader::RuntimeInfo a{};
    a.stage = Shader::HwStage::Fragment;
    a.fragment.num_inputs = 1;
    // The low 18 bits are the part the comparison reads, which is why setting bit 20 below changes
    // nothing.
    a.fragment.color_buffers[0] = 0x3FFFF;
    Shader::RuntimeInfo b = a;
    b.fragment.inputs[5].param_index = 3;    // past the input count
    b.fragment.color_buffers[0] |= 1u << 20; // past the key's bits
    b.compute.shared_memory_size = 512;      // another stage's part
    EXPECT_TRUE(Shader::RuntimeInfoEqual(a, b));
    // Input 0 lies below num_inputs, so this change counts, unlike the one to input 5.
    b.fragment.inputs[0].is_flat = 1;
    EXPECT_FALSE(Shader::RuntimeInfoEqual(a, b));
}

TEST(StageLimits, AStageWithMoreBuffersThanTheDeviceAllowsIsRefusedWithItsCount) {
    Shader::Info info;
    info.buffers.resize(33);
    PipelineDeviceCaps caps;
    caps.max_storage_buffers_per_stage = 32;
    caps.max_sampled_images_per_stage = caps.max_storage_images_per_stage = 32;
    caps.max_samplers_per_stage = 32;
    caps.max_shared_memory = 32768;
    EXPECT_EQ(StageLimitReason(info, 0, caps), "33 storage buffers a stage, the device allows 32");
    // Exactly at the limit is allowed; the refusal starts one above it.
    info.buffers.resize(32);
    EXPECT_EQ(StageLimitReason(info, 0, caps), "");
    // Shared memory the translation moved into a buffer is no shared memory of the module.
    EXPECT_EQ(StageLimitReason(info, 32768 + 512, caps), "");
    // A non-zero type mask says that the module itself declares shared memory, and from then on
    // the 32768 + 512 = 33280 bytes are held against the limit.
    info.shared_types = static_cast<u32>(Shader::IR::Type::U32);
    EXPECT_EQ(StageLimitReason(info, 32768 + 512, caps),
              "33280 bytes of shared memory a stage, the device allows 32768");
    // Moved there with a wave scratch in shared memory: the scratch alone counts.
    info.extra_shared_memory_size = 16;
    // The shared types are still set from above. This buffer type alone takes the 33280 bytes out
    // of the sum, leaving the 16 bytes of scratch.
    info.buffers.back().buffer_type = Shader::BufferType::SharedMemory;
    EXPECT_EQ(StageLimitReason(info, 32768 + 512, caps), "");
}

/// Code with the console's binary information block, in host memory the guest memory serves.
struct Binary {
    std::vector<u32> words;

    /// A marked program: the first word's literal places the block behind the code.
    static Binary Marked(u32 body_dwords, u64 hash) {
        Binary b;
        // The block starts at word (literal + 1) * 2. For a body of 5 words the literal is 3 and
        // the code is padded to 8 words, so the block begins at word 8 and the code length is 32
        // bytes.
        const u32 literal = (body_dwords + 1) / 2;
        b.words.assign(literal * 2 + 2, 0xBF810000); // s_endpgm
        b.words[0] = 0xBEEB03FF;
        b.words[1] = literal;
        b.AppendBlock(static_cast<u32>(b.words.size() * 4), hash);
        return b;
    }
    void AppendBlock(u32 length, u64 hash) {
        std::array<u32, 6> block{};
        // Seven characters without the terminator; the eighth byte stays zero from the
        // initialisation.
        std::memcpy(block.data(), "OrbShdr", 7);
        // The length field starts at bit 8 of the third word, and the low byte of that word is
        // left zero.
        block[2] = length << 8;
        std::memcpy(&block[4], &hash, 8);
        words.insert(words.end(), block.begin(), block.end());
    }
    // Valid only until words grows again, so the block has to be appended before the address or
    // the region is handed out.
    u64 Address() const { return reinterpret_cast<u64>(words.data()); }
};

TEST(BinaryInfo, FoundBehindTheMarkerOrByTheScanAndNeverPastReadableMemory) {
    ::Test::HostBuffersOnly memory;
    Binary marked = Binary::Marked(5, 0xAB12);
    memory.AddHostRegion(marked.words.data(), marked.words.size() * 4);
    auto found = SearchBinaryInfo(memory, marked.Address());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->hash, 0xAB12u);
    EXPECT_EQ(found->length_bytes, 8u * 4);

    Binary plain;
    // The first word is not the marker here, so the search has to scan the code for the block: ten
    // words, 40 bytes, lie in front of it.
    plain.words.assign(10, 0xBF810000);
    plain.AppendBlock(40, 0xCD34);
    memory.AddHostRegion(plain.words.data(), plain.words.size() * 4);
    found = SearchBinaryInfo(memory, plain.Address());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->hash, 0xCD34u);

    // The block lies in memory the guest cannot read: not found (and nothing read past it).
    Binary cut;
    cut.words.assign(10, 0xBF810000);
    cut.AppendBlock(40, 0xEF56);
    // Only the ten code words are registered. The block does exist in host memory right behind
    // them, so a search reading past the region would find it and fail the test.
    memory.AddHostRegion(cut.words.data(), 10 * 4);
    EXPECT_FALSE(SearchBinaryInfo(memory, cut.Address()));
    EXPECT_FALSE(SearchBinaryInfo(memory, 0x1000));
    // memory is declared first and outlives the vectors, so the regions are taken out while the
    // words they point to still exist.
    memory.RemoveHostRegion(marked.words.data());
    memory.RemoveHostRegion(plain.words.data());
    memory.RemoveHostRegion(cut.words.data());
}

TEST(KeyRecords, TheComputeRecordIsSixteenBytes) {
    const std::vector<u8> record = MakeComputeKeyRecord(0x0123456789ABCDEFull);
    // Version 4 and kind 1 as 32-bit words, then the key with its lowest byte first: 4 + 4 + 8 =
    // 16 bytes.
    const std::vector<u8> golden{4,    0,    0,    0,    1,    0,    0,    0,
                                 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
    EXPECT_EQ(record, golden);
    const auto parsed = ParseKeyRecord(record);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, ComputeRecordKind);
    EXPECT_EQ(parsed->compute_key, 0x0123456789ABCDEFull);
}

TEST(KeyRecords, AGraphicsRecordWithoutHostStagesEndsInThreeZeroCounts) {
    GraphicsPipelineKey key;
    key.Clear();
    key.stage_keys[3] = 0x1111;
    key.raster = 4;
    SerializationSupport support;
    support.samples = VK_SAMPLE_COUNT_4_BIT;
    const std::vector<u8> record = MakeGraphicsKeyRecord(key, support);
    ASSERT_EQ(record.size(), 1600u);
    // Each of the three host stage lists is preceded by an 8-byte count. With all of them empty
    // the record ends in 24 zero bytes.
    EXPECT_EQ(std::vector<u8>(record.end() - 24, record.end()), std::vector<u8>(24, 0));
    EXPECT_EQ(std::memcmp(record.data() + 8, &key, sizeof(key)), 0);
    u32 word = 0;
    std::memcpy(&word, record.data() + 1528, 4);
    EXPECT_EQ(word, 24u); // the multisample create info's structure type
    // The sample count follows the structure type, its padding, the pNext pointer and the flags: 4
    // + 4 + 8 + 4 = 20 bytes in. The whole structure takes 48 bytes, ending at 1576, where the
    // three counts begin.
    std::memcpy(&word, record.data() + 1528 + 20, 4);
    EXPECT_EQ(word, 4u);
}

TEST(KeyRecords, GraphicsRecordsReadBackAndDamagedOnesGiveNothing) {
    GraphicsPipelineKey key;
    key.Clear();
    key.stage_keys[0] = 0x2222;
    key.num_color_attachments = 1;
    SerializationSupport support;
    // Two attributes and two bindings with different values, so that a reader which repeats the
    // first entry or swaps fields is noticed.
    support.attributes.push_back({0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0});
    support.attributes.push_back({1, 1, VK_FORMAT_R8G8B8A8_UNORM, 4});
    support.bindings.push_back({0, 16, VK_VERTEX_INPUT_RATE_VERTEX});
    support.bindings.push_back({1, 8, VK_VERTEX_INPUT_RATE_INSTANCE});
    support.divisors.push_back({1, 3});
    support.sample_shading = true;
    support.tess_control = {0x07230203, 1, 2};
    support.tess_eval = {0x07230203, 4};
    const std::vector<u8> record = MakeGraphicsKeyRecord(key, support);
    const auto parsed = ParseKeyRecord(record);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->graphics_key == key);
    const SerializationSupport& s = parsed->support;
    ASSERT_EQ(s.attributes.size(), 2u);
    EXPECT_EQ(s.attributes[1].format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(s.attributes[1].offset, 4u);
    ASSERT_EQ(s.bindings.size(), 2u);
    EXPECT_EQ(s.bindings[1].inputRate, VK_VERTEX_INPUT_RATE_INSTANCE);
    ASSERT_EQ(s.divisors.size(), 1u);
    EXPECT_EQ(s.divisors[0].divisor, 3u);
    EXPECT_TRUE(s.sample_shading);
    EXPECT_EQ(s.tess_control, support.tess_control);
    EXPECT_EQ(s.tess_eval, support.tess_eval);
    // A stage that was never filled comes back empty, so a zero count between or after filled
    // lists is read correctly.
    EXPECT_TRUE(s.discard_fragment.empty());

    // Every prefix is refused, never read past.
    for (std::size_t size = 0; size < record.size(); ++size) {
        ASSERT_FALSE(ParseKeyRecord(std::span{record}.first(size))) << size << " bytes";
    }
    // Another version, another kind, an attribute count over 32, a list longer than the rest.
    const auto damaged = [&](std::size_t offset, u64 value, std::size_t width) {
        std::vector<u8> copy = record;
        std::memcpy(copy.data() + offset, &value, width);
        return ParseKeyRecord(copy).has_value();
    };
    EXPECT_FALSE(damaged(0, 5, 4));
    EXPECT_FALSE(damaged(4, 7, 4));
    // The attribute array starts at byte 352 and has room for 32 entries of 16 bytes, so its count
    // lies at 352 + 512 = 864. A count of 33 would read past the array.
    EXPECT_FALSE(damaged(864, 33, 8));
    EXPECT_FALSE(damaged(352 + 8, 0xFFFFF900, 4)); // a format past the enumeration
    // The first host stage list would claim 2^40 entries; the count has to be checked against the
    // bytes left before anything is allocated or copied.
    EXPECT_FALSE(damaged(GraphicsRecordFixedSize, u64{1} << 40, 8));
}

/// A vertex stage with one of every resource kind and a fetch shader.
struct RecordedStage {
    RecordedStage() {
        info.pgm_hash = 0x1234;
        info.stage = Shader::HwStage::Vertex;
        info.l_stage = Shader::SwStage::Vertex;
        Shader::BufferResource buffer{};
        buffer.buffer_type = Shader::BufferType::Guest;
        buffer.ud_offsets = {4, 5, 6, 7};
        buffer.is_written = 1;
        info.buffers.push_back(buffer);
        Shader::ImageResource image{};
        image.mip_kind = Shader::MipKind::Constant;
        info.images.push_back(image);
        info.samplers.push_back(Shader::SamplerResource{});
        info.vs_inputs.push_back({10, 7, true});
        info.gs_copy_data.attr_map[8] = {1, 2};
        info.loads[3] = 0xF;
        info.uses_dma = 1;
        info.CurrentSlot().flat_user_data.assign(16, 0xAB);
        runtime.l_stage = Shader::SwStage::Vertex;
        runtime.stage = Shader::HwStage::Vertex;
        runtime.num_user_data = 8;
        runtime.vertex.num_outputs = 1;
        // This is a copy, and the record is made from the specialisation. A test that changes the
        // runtime info must therefore change specialization.runtime, not the runtime member.
        specialization.runtime = runtime;
        specialization.bindings = {2, 1};
        // Sets the lowest and the highest of the 128 bits, so a record that cuts or reverses the
        // set does not read back the same.
        specialization.present.set(0).set(127);
        Shader::Gcn::FetchShaderData fetch;
        fetch.code_size = 24;
        fetch.attributes.push_back({4, 4, 104, 8, 0, 0, 0, 0});
        specialization.fetch_shader = fetch;
        specialization.attributes.push_back({0, 2, {4, 5, 6, 7}});
        Shader::BufferSpecialization b;
        b.stride = 16;
        b.formatted = true;
        specialization.buffers.push_back(b);
        specialization.images.push_back({1, 0, 1, 1, {4, 5, 6, 7}, 0, 3});
        specialization.fmasks.push_back({64, 32});
        specialization.samplers.push_back(3);
    }
    std::vector<u8> Record() const {
        // value() throws when the stage cannot be recorded, so tests that expect a refusal at
        // writing call MakeStageRecord directly.
        return MakeStageRecord(PermutationKey(0x1234, 1), 1, specialization, {5, 3}, info).value();
    }
    Shader::Info info;
    Shader::RuntimeInfo runtime{};
    Shader::StageSpecialization specialization;
};

TEST(StageRecords, AStageReadsBackAsTheSamePermutation) {
    const RecordedStage stage;
    const std::vector<u8> record = stage.Record();
    const auto parsed = ParseStageRecord(record);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->stage_key, PermutationKey(0x1234, 1));
    EXPECT_EQ(parsed->permutation, 1u);
    EXPECT_EQ(parsed->bindings_out.next_binding, 5u);
    const Shader::Info& info = *parsed->info;
    EXPECT_EQ(info.pgm_hash, 0x1234u);
    EXPECT_EQ(info.stage, Shader::HwStage::Vertex);
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].ud_offsets[3], 7u);
    EXPECT_EQ(info.buffers[0].is_written, 1u);
    ASSERT_EQ(info.images.size(), 1u);
    EXPECT_EQ(info.images[0].mip_kind, Shader::MipKind::Constant);
    EXPECT_EQ(info.samplers.size(), 1u);
    ASSERT_EQ(info.vs_inputs.size(), 1u);
    EXPECT_TRUE(info.vs_inputs[0].instance_rate);
    EXPECT_EQ(info.gs_copy_data.attr_map.at(8), std::make_pair(1u, 2u));
    EXPECT_EQ(info.loads[3], 0xFu);
    EXPECT_EQ(info.uses_dma, 1u);
    EXPECT_EQ(info.CurrentSlot().flat_user_data, stage.info.CurrentSlot().flat_user_data);
    // The specialisation is the one written, both ways round.
    Shader::StageSpecialization read = parsed->specialization;
    // info is a pointer and is set by hand on both copies, each to its own side's info, before the
    // two are compared.
    read.info = &info;
    Shader::StageSpecialization written = stage.specialization;
    written.info = &stage.info;
    EXPECT_TRUE(read.Valid(written));
    EXPECT_TRUE(written.Valid(read));
    EXPECT_TRUE(read.present.test(127));
    ASSERT_TRUE(read.fetch_shader);
    EXPECT_EQ(read.fetch_shader->code_size, 24u);
    EXPECT_TRUE(read.buffers[0].formatted);

    // A geometry stage keeps its copy shader's words, never their address; one longer than a
    // record holds is not recorded.
    RecordedStage geometry;
    const std::vector<u32> copy{0xBEEB03FF, 1, 0x7E020280, 0xBF810000};
    // A reference into the specialisation, so the changes below reach the next record without
    // another copy.
    Shader::RuntimeInfo& runtime = geometry.specialization.runtime;
    runtime.stage = Shader::HwStage::Geometry;
    runtime.l_stage = Shader::SwStage::Geometry;
    runtime.geometry.copy_shader = copy;
    const auto parsed_geometry = ParseStageRecord(geometry.Record());
    ASSERT_TRUE(parsed_geometry);
    // The words come back in a list owned by the parsed record, while the runtime info's own view
    // stays empty, since it would otherwise refer to memory of the writing process.
    EXPECT_EQ(parsed_geometry->copy_shader, copy);
    EXPECT_TRUE(parsed_geometry->specialization.runtime.geometry.copy_shader.empty());
    // 0x10001 is 65537 words. The refusal comes from the writer, so no record exists that a reader
    // would have to reject.
    const std::vector<u32> long_copy(0x10001, 0xBF810000);
    runtime.geometry.copy_shader = long_copy;
    EXPECT_FALSE(MakeStageRecord(PermutationKey(0x1234, 1), 1, geometry.specialization, {5, 3},
                                 geometry.info));
}

TEST(StageRecords, DamagedRecordsAndStagesWithWalkersGiveNothing) {
    const std::vector<u8> record = RecordedStage{}.Record();
    // Runs from the empty record to one byte short of the whole; the assertion stops at the first
    // length that is wrongly accepted.
    for (std::size_t size = 0; size < record.size(); ++size) {
        ASSERT_FALSE(ParseStageRecord(std::span{record}.first(size))) << size << " bytes";
    }
    // Damages a fresh stage before it is written. The record itself is still made, or value() in
    // Record() would throw, so the refusal measured here is the reader's.
    const auto refused = [](const std::function<void(RecordedStage&)>& damage) {
        RecordedStage stage;
        damage(stage);
        return !ParseStageRecord(stage.Record()).has_value();
    };
    EXPECT_TRUE(
        refused([](RecordedStage& s) { s.specialization.runtime.l_stage = Shader::SwStage{9}; }));
    EXPECT_TRUE(refused([](RecordedStage& s) { s.specialization.runtime.vertex.num_outputs = 5; }));
    EXPECT_TRUE(
        refused([](RecordedStage& s) { s.info.buffers[0].source = Shader::SharpSource{3}; }));
    EXPECT_TRUE(
        refused([](RecordedStage& s) { s.info.images[0].mip_kind = Shader::MipKind{3}; }));
    EXPECT_TRUE(refused([](RecordedStage& s) { s.specialization.images[0].is_srgb = 2; }));
    EXPECT_TRUE(refused([](RecordedStage& s) { s.info.flat_buffer_size = 8; }));
    // Static, so that the lambda can use it without a capture and the words stay in place while
    // the record is written.
    static const std::array<u32, 2> copy{0xBEEB03FF, 0};
    EXPECT_TRUE(refused([](RecordedStage& s) {
        s.specialization.runtime.geometry.copy_shader = copy;
    })) << "copy shader words for a vertex stage";
    // Versions, and a resource-set text with another character.
    const auto patched = [&](std::size_t offset, char value) {
        std::vector<u8> copy = record;
        copy[offset] = static_cast<u8>(value);
        return ParseStageRecord(copy).has_value();
    };
    EXPECT_FALSE(patched(0, 6));  // the record before copy shaders were kept
    EXPECT_FALSE(patched(4, 10)); // the layout before walkers were kept
    // The copy shader's list (empty) before the set.
    const std::size_t set_text = 4 + 4 + 8 + 8 + 8 + 8 + sizeof(Shader::RuntimeInfo) + 8 + 8;
    // Confirms the offset before anything is damaged: the text is 128 characters with the highest
    // bit first, so character 127 is bit 0, which the fixture sets.
    ASSERT_EQ(record[set_text + 127], '1'); // bit 0, written last
    // Neither 0 nor 1, so the text cannot be read as a set of bits and the whole record is
    // refused.
    EXPECT_FALSE(patched(set_text + 5, '2'));
    // A walker is kept as its description, never as machine code: a walker without one is not
    // recorded; with one, reading the record makes the walker again, and a description that
    // reaches past the flat buffer makes the record stale. The same holds for the info alone.
    RecordedStage walker;
    const u8 code[] = {0xC3};
    walker.info.srt_walker = code;
    // A walker with a size but no description: there is nothing from which a reader could build it
    // again.
    walker.info.srt_walker_size = 1;
    EXPECT_FALSE(MakeStageRecord(1, 0, walker.specialization, {}, walker.info));
    EXPECT_FALSE(WriteShaderInfo(walker.info));
    using namespace Shader::IR::SrtWalkerDesc;
    walker.info.flat_buffer_size = 18;
    // The Copy operand 17 is the last index of a flat buffer of 18 words. Below, 18 is one past
    // the end and makes the record stale.
    walker.info.srt_walker_desc = {Enter, Imm, 0, Copy, 17, Imm, 1, Leave};
    const auto parsed = ParseStageRecord(walker.Record());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->info->srt_walker_desc, walker.info.srt_walker_desc);
    EXPECT_NE(parsed->info->srt_walker, nullptr);
    // The pointer differs from the array above and the size exceeds its single byte, so the code
    // was generated from the description and not carried over.
    EXPECT_NE(parsed->info->srt_walker, code);
    EXPECT_GT(parsed->info->srt_walker_size, 1u);
    Shader::Info alone;
    ASSERT_TRUE(ReadShaderInfo(WriteShaderInfo(walker.info).value(), alone));
    EXPECT_EQ(alone.srt_walker_desc, walker.info.srt_walker_desc);
    EXPECT_NE(alone.srt_walker, nullptr);
    walker.info.srt_walker_desc = {Enter, Imm, 0, Copy, 18, Imm, 1, Leave};
    // Writing still succeeds with this description; the range is checked when the record is read
    // and the walker is rebuilt.
    EXPECT_FALSE(ParseStageRecord(walker.Record()));
    Shader::Info damaged;
    EXPECT_FALSE(ReadShaderInfo(WriteShaderInfo(walker.info).value(), damaged));
}

TEST(StageRecords, TheSmokeAndPositionSwitchesNameTheirProgramsModulesApart) {
    // The hash is padded to sixteen hexadecimal digits and the permutation index follows in
    // decimal after an underscore.
    EXPECT_EQ(SpirvBlobName(0x1234, 2), "0x0000000000001234_2");
    // Both switches are on unless set to 0 (the test runs without them).
    EXPECT_EQ(SpirvBlobName(0xa60c442f, 0), "0x00000000a60c442f_0_pp");
    // The suffix comes after the permutation index, so the module never shares a name with one
    // stored under the plain hash and index.
    EXPECT_EQ(SpirvBlobName(0xdd6806a1, 1), "0x00000000dd6806a1_1_pg");
}

} // namespace
} // namespace Render::Vk
