// The host passes on the CPU device with synchronisation validation (a message fails the
// test), against reference images that NumPy computed from what each pass must draw. Guest
// memory and the images of the game's surfaces are doubles; the draws are recorded for real.

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>
#include "host_pass_device_fixture.h"
#include "host_pass_cache_fixture.h"
#include "render/vulkan/vk_pipeline_key.h"
#include "shaders/host_pass_probe_shaders.h"

namespace Render::Vk {
namespace {

using namespace HostPasses;
using namespace HostPassTest;

TEST_F(HostPassDevice, TheFullScreenTriangleShadesEachPixelOnceAtItsCentre) {
    // A null scheduler means the fixture has nothing to record draws with, and *why holds the text
    // for the skip. The check has to come first, because the rest of the body uses the scheduler,
    // the instance and images made on them.
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    // (uv, 1, 0) added onto zeros: red and green are the uv, blue the pixel's invocations.
    constexpr u32 W = 64, H = 36;
    // The tests keep references from MakeImage while they make further images, so the fixture's
    // storage must not move an image that it has already handed out.
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    Upload(target, std::vector<f32>(std::size_t{W} * H * 4, 0.0f));
    PassPipeline probe;
    const VkDevice device = instance->GetDevice();
    CreateClampedLayout(probe, device, 4, {}, 3);
    ImageViewInfo view;
    view.format = target.info.format;
    const PassPipelineHandle handle =
        probe.Get(device, view.format, ProbeShaders::UvProbeFragSpv, "uv_probe.frag");
    const u32 unused = 0;
    probe.DrawFullScreen(context, {}, target, view, handle, &unused, 4);
    const std::vector<f32> got = Download(target);
    u32 misses = 0;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            const f32* texel = &got[(std::size_t{y} * W + x) * 4];
            // The uv passes through interpolation and gets a tolerance. Blue and alpha are
            // compared exactly, since 0 + 1 and 0 + 0 have no rounding in a 32-bit float.
            const bool right = std::abs(texel[0] - (x + 0.5f) / W) <= 1e-6f &&
                               std::abs(texel[1] - (y + 0.5f) / H) <= 1e-6f &&
                               texel[2] == 1.0f && texel[3] == 0.0f;
            // The increment sits behind !right, so it runs for each wrong pixel, while the message
            // is printed for the first five. A fully wrong image thus gives five lines and a count
            // of 2304 rather than 2304 lines.
            if (!right && ++misses <= 5) {
                ADD_FAILURE() << x << "," << y << ": " << texel[0] << " " << texel[1] << " "
                              << texel[2];
            }
        }
    }
    EXPECT_EQ(misses, 0u);
}

// Checks the two outcomes a host pass can have: true after it drew, false when the draw stays with
// the game. The second call changes nothing but the target, so the missing target alone explains
// its refusal.
TEST_F(HostPassDevice, TheProbePaintsColourTargetZeroMagenta) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
    // The starting value 0.25 appears in no channel of magenta, so a texel that the pass skipped
    // cannot be taken for a painted one.
    Upload(target, std::vector<f32>(std::size_t{64} * 36 * 4, 0.25f));
    images.target = &target;
    SetTarget(64, 36, 14, 7, 0);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunProbe(&context, &draw));
    // The low four flag bits are compared as a whole: the GPU bit must be set and the CPU bits
    // that a new image starts with must be gone. Testing the GPU bit alone would miss a pass that
    // leaves the image marked as written by the CPU as well.
    EXPECT_EQ(target.flags & 0xF, Image::GpuModified);
    const std::vector<f32> got = Download(target);
    for (std::size_t i = 0; i < got.size(); i += 4) {
        // Compares whole texels, so one wrong channel stops the test at the first bad texel. The
        // number printed is the texel's index, since i counts floats, four to a texel.
        ASSERT_EQ((std::array<f32, 4>{got[i], got[i + 1], got[i + 2], got[i + 3]}),
                  (std::array<f32, 4>{1.0f, 0.0f, 1.0f, 1.0f}))
            << i / 4;
    }
    // Without a colour target it leaves the draw to the game.
    images.target = nullptr;
    EXPECT_FALSE(RunProbe(&context, &draw));
}

// Runs the pass against two references, one drawn at another size than its input and one at the
// same size. Each reference carries its export map in push word 2, and the registers are set so
// that the pass derives the same map by itself.
TEST_F(HostPassDevice, FinalCopyScalesThroughTheSrgbRoundTripInTheTargetsOrder) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    for (const char* name : {"final_copy_scaled", "final_copy_same"}) {
        SCOPED_TRACE(name);
        const Reference r = Reference::Load(name);
        ASSERT_EQ(r.inputs.size(), 1u);
        const u32 map = r.PushWord(2);
        Image& picture =
            MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[0].width, r.inputs[0].height);
        Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
        Upload(picture, r.inputs[0].texels);
        images.picture = &picture;
        images.target = &target;
        // Format 14 (four 32-bit components), float; swap 1 is the export map 0x03000102.
        SetTarget(r.width, r.height, 14, 7, map == 0x03020100 ? 0 : 1);
        // Checks the test's own setup: the register word that SetTarget wrote must decode to the
        // map the reference was computed with. Without this, a wrong swap would show up as a wrong
        // picture and point at the shader.
        ASSERT_EQ(ExportMap((*regs)[Regs::CB_COLOR0_BASE + 4]), map);
        // Cleared so that the check after the draw means something. The pass binds state of its
        // own, so it has to mark the whole dynamic state dirty for the game's next draw to set it
        // again; the value ~0u can then come from nothing but the pass.
        scheduler->GetDynamicState().dirty = 0;
        const HostPassDraw draw = Draw();
        ASSERT_TRUE(RunFinalCopy(&context, &draw)) << log->Lines().back().text;
        EXPECT_EQ(scheduler->GetDynamicState().dirty, ~0u);
        EXPECT_EQ(target.flags & 0xF, Image::GpuModified);
        ExpectMatches(r, Download(target));
    }
    // Both draws share one pipeline.
    EXPECT_EQ(log->Count("Host pass pipeline final_copy.frag for R32G32B32A32Sfloat"), 1u);
    // The two rounds use different input sizes but the same target format and the same blend
    // state, so the second finds the pipeline of the first.
    EXPECT_EQ(GetState().final_copy.pipeline.PipelineCount(), 1u);
}

// Takes one draw that the pass would accept, breaks one thing per case and expects false with the
// matching reason in the log. After the loop it checks that none of the refusals left a trace on
// the target or made a pipeline.
TEST_F(HostPassDevice, FinalCopyLeavesWhatItCannotReproduceToTheGame) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    Image& picture = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 32, 18);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, 32, 18);
    images.target = &target;
    SetTarget(64, 36, 14, 7, 0);
    // reason is the text that must follow the pass's name in the log, and it may be just the start
    // of it. prepare makes one change to the shared draw state, which the end of the loop body
    // undoes.
    struct Case {
        const char* reason;
        std::function<void()> prepare;
    };
    // The picture is null whenever a case starts. The first three cases still report their own
    // reasons, so push constants and target are checked before the input; the fourth changes
    // nothing and meets the null picture; the later ones supply a picture to get past that check.
    // An empty prepare is therefore a case of its own and not a gap.
    const Case cases[] = {
        {"push constants 8 bytes, 12 needed", [&] { context.max_push_constants = 8; }},
        {"target not found (draw 64x36)", [&] { images.target = nullptr; }},
        {"target 64x36 (draw 0x0)", [&] { extents[0] = 0; }},
        {"input 0 not found", [] {}},
        {"input 0 is the target", [&] { images.picture = &target; }},
        {"input, targets or samplers not as the game's", [&] { images.picture = &depth; }},
        {"input, targets or samplers not as the game's",
         [&] {
             images.picture = &picture;
             // A second sampler is one more than the pass expects. The resize(1) at the end of the
             // loop body drops it again.
             ps.samplers.push_back(ps.samplers[0]);
         }},
        {"input, targets or samplers not as the game's",
         [&] {
             images.picture = &picture;
             (*regs)[Regs::ColorTarget(1)] = 0x2000;
             (*regs)[Regs::ColorTarget(1) + 4] = 10u << 2;
         }},
        {"input 0 R32G32B32A32Uint an integer format",
         [&] { images.picture = &MakeImage(VK_FORMAT_R32G32B32A32_UINT, 32, 18); }},
        {"target R32G32B32A32Uint (draw 64x36)",
         [&] {
             images.picture = &picture;
             SetTarget(64, 36, 14, 4, 0); // a uint target cannot take a float result
         }},
        {"sampler not bilinear and clamped",
         [&] {
             images.picture = &picture;
             // Bit 22 alone is not enough: the draw that the pass takes has bits 20 and 22 both
             // set. The next case keeps both filter bits and breaks the clamping in word 0
             // instead, so the two halves of the reason are tested apart.
             SetSampler(0x12, 1u << 22);
         }},
        {"sampler not bilinear and clamped",
         [&] {
             images.picture = &picture;
             SetSampler(0x0, (1u << 20) | (1u << 22));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        c.prepare();
        log->Clear();
        GetState().final_copy.left_to_game = 0; // past 8 reports the pass logs no more
        // Built after prepare, so that a draw derived from registers and extents reflects the
        // case's change.
        const HostPassDraw draw = Draw();
        EXPECT_FALSE(RunFinalCopy(&context, &draw));
        EXPECT_TRUE(log->Contains(std::string{"Host pass final_copy: left to the game, "} +
                                  c.reason));
        // Back to a draw the pass takes.
        context.max_push_constants = 128;
        images.target = &target;
        // Back to null rather than to the picture, which the "input 0 not found" case depends on.
        images.picture = nullptr;
        extents[0] = 64 | (36 << 16);
        ps.samplers.resize(1);
        (*regs)[Regs::ColorTarget(1)] = 0;
        SetTarget(64, 36, 14, 7, 0);
        SetSampler(0x12, (1u << 20) | (1u << 22));
    }
    EXPECT_EQ(target.flags & 0xF, Image::CpuModifiedMask) << "a refusal records nothing";
    // The checks run before the pipeline is set up, so a game whose draws are refused one after
    // another pays nothing for the pass.
    EXPECT_FALSE(GetState().final_copy.pipeline.IsCreated());
}

// Spreads the reference's push words over the dwords where the game's shader keeps its constants.
// The two dwords the pass must ignore are 0x7FC00000, a quiet NaN: had the pass read either into
// its arithmetic, the NaN would spread into the picture and fail the comparison. The second half
// tests refusals on the same draw.
TEST_F(HostPassDevice, HalfFarWeighsTheFootprintByItsFarDepth) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("half_far");
    ASSERT_EQ(r.inputs.size(), 2u);
    const u32 map = r.PushWord(0);
    // K0, K1, two constants the pass does not use, K4, K5.
    SetShaderInputs(2, {r.PushWord(1), r.PushWord(2), 0x7FC00000, 0x7FC00000, r.PushWord(3),
                        r.PushWord(4)});
    ps.pgm_hash = 0x3bc5b0b1;
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, r.inputs[0].width, r.inputs[0].height);
    Image& scene =
        MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[1].width, r.inputs[1].height);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(depth, r.inputs[0].texels);
    Upload(scene, r.inputs[1].texels);
    // The order matters: input 0 is the depth and input 1 the scene. The cases below swap in other
    // images by these positions.
    images.inputs = {&depth, &scene};
    images.target = &target;
    SetTarget(r.width, r.height, 14, 7, map == 0x03020100 ? 0 : 1);
    ASSERT_EQ(ExportMap((*regs)[Regs::CB_COLOR0_BASE + 4]), map);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunHalfFar(&context, &draw)) << log->Lines().back().text;
    ExpectMatches(r, Download(target));

    // What it refuses, in check order.
    struct Case {
        const char* reason;
        std::function<void()> prepare;
    };
    // Has the target's own size where the pass wants inputs of twice that size, so it stands for a
    // scene that was not rendered at full resolution.
    Image& small = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    // The loop restores the images but not the constants, so the constants case has to stay last.
    // It passes five dwords where the pass reads a sixth.
    const Case cases[] = {
        {"input 1 is the target", [&] { images.inputs[1] = &target; }},
        {"inputs not depth and scene at twice the size", [&] { images.inputs = {&scene, &scene}; }},
        {"inputs not depth and scene at twice the size", [&] { images.inputs = {&depth, &small}; }},
        {"constants not read",
         [&] { SetShaderInputs(2, {r.PushWord(1), r.PushWord(2), 0, 0, r.PushWord(3)}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        c.prepare();
        log->Clear();
        // The draw is not rebuilt between cases. What prepare changes is looked up while the pass
        // runs, so the same draw value meets different images and constants.
        EXPECT_FALSE(RunHalfFar(&context, &draw));
        EXPECT_TRUE(
            log->Contains(std::string{"Host pass half_far: left to the game, "} + c.reason));
        images.inputs = {&depth, &scene};
    }
}

// The blur direction is nothing but the step in dwords 6 and 7: one texel along x for the first
// reference and one along y for the second. After the two pictures the test probes which steps and
// component orders the pass accepts.
TEST_F(HostPassDevice, PostBlurAlongEitherAxisWeighsTapsByAlpha) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    ps.pgm_hash = 0x6ad2f056;
    for (const char* name : {"post_blur_horizontal", "post_blur_vertical"}) {
        SCOPED_TRACE(name);
        const Reference r = Reference::Load(name);
        SetShaderInputs(1, {0, 0, 0, 0, 0, 0, r.PushWord(0), r.PushWord(1)});
        Image& src = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
        Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
        Upload(src, r.inputs[0].texels);
        images.inputs = {&src};
        images.target = &target;
        SetTarget(r.width, r.height, 14, 7, 1);
        const HostPassDraw draw = Draw();
        ASSERT_TRUE(RunPostBlur(&context, &draw)) << log->Lines().back().text;
        ExpectMatches(r, Download(target));
    }
    // The horizontal reference runs first, so the single line carries its step, 1/64 = 0.015625
    // along x and 0 along y. Swapping the names in the loop above would change the expected text.
    EXPECT_EQ(log->Count("Host pass post_blur: 64x36 R32G32B32A32Sfloat, step 0.015625 0, "
                         "export map 2 1 0 3"),
              1u);
    EXPECT_EQ(log->Count("Host pass post_blur: "), 1u) << "one INFO line, at the first draw";

    // Steps and component orders it does not reproduce: the other refusal line.
    Image& src = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
    images.inputs = {&src};
    images.target = &target;
    // One texel of the 64 wide picture, the step that the pass takes.
    const f32 texel = 1.0f / 64.0f;
    struct Case {
        f32 x, y;
        u32 swap;
        bool taken;
    };
    // The pairs around one texel fix the tolerance: a step 0.09 percent too long is taken and one
    // 0.11 percent too long is not. A step along both axes, a step of two texels and swap 0 are
    // refused. The NaN case matters because comparisons with NaN are false: a check that refuses
    // when the difference is above a limit would let it through.
    const Case cases[] = {
        {texel, 0.0f, 0, false},
        {texel, 0.0f, 1, true},          {texel * 1.0009f, 0.0f, 1, true},
        {texel * 1.0011f, 0.0f, 1, false}, {texel, texel, 1, false},
        {2 * texel, 0.0f, 1, false},     {std::nanf(""), 0.0f, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        SetShaderInputs(1, {0, 0, 0, 0, 0, 0, std::bit_cast<u32>(c.x), std::bit_cast<u32>(c.y)});
        SetTarget(64, 36, 14, 7, c.swap);
        const HostPassDraw draw = Draw();
        EXPECT_EQ(RunPostBlur(&context, &draw), c.taken);
    }
    // Five of the seven cases are refused but four lines appear, which shows the limit. The swap 0
    // case comes first so that its line, with the export map 0 1 2 3, falls within those four.
    EXPECT_EQ(log->Count("Host pass post_blur: left to the game (step "), 4u) << "four lines at most";
    EXPECT_TRUE(log->Contains("export map 0 1 2 3)"));
}

// The same pass must sample by point or bilinearly as the game's sampler says, so there is one
// reference for each filter. The two rounds differ in word 2 of the sampler descriptor, 0 against
// bit 22.
TEST_F(HostPassDevice, CopyScaledTakesTheGamesFilter) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    ps.pgm_hash = 0xbb06bcb3;
    struct Case {
        const char* name;
        u32 word2;
    };
    // Point magnification with bilinear minification counts as bilinear.
    for (const Case& c : {Case{"copy_scaled_point", 0}, Case{"copy_scaled_bilinear", 1u << 22}}) {
        SCOPED_TRACE(c.name);
        const Reference r = Reference::Load(c.name);
        const u32 map = r.PushWord(2);
        SetShaderInputs(1, {});
        Shader::SamplerResource sampler{};
        sampler.source = Shader::SharpSource::WordByWord;
        sampler.inline_words = {0x12, 0, c.word2, 0};
        // The sampler is added after SetShaderInputs, which has to leave the list without the one
        // from the last round: the check after the loop edits samplers[0] and needs that to be the
        // sampler in use.
        ps.samplers.push_back(sampler);
        Image& src = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[0].width, r.inputs[0].height);
        Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
        Upload(src, r.inputs[0].texels);
        images.inputs = {&src};
        images.target = &target;
        SetTarget(r.width, r.height, 14, 7, map == 0x03020100 ? 0 : 1);
        const HostPassDraw draw = Draw();
        ASSERT_TRUE(RunCopyScaled(&context, &draw)) << log->Lines().back().text;
        ExpectMatches(r, Download(target));
    }
    EXPECT_TRUE(log->Contains("Host pass copy_scaled: 64x36 R32G32B32A32Sfloat, export map "
                              "0x03000102, from 40x20, point"));
    EXPECT_TRUE(log->Contains(", from 40x20, bilinear"));

    // A wrapping sampler, then none at all.
    ps.samplers[0].inline_words[0] = 0x10;
    // One draw serves both refusals. The sampler list is changed between the two calls and is read
    // anew by each.
    const HostPassDraw draw = Draw();
    EXPECT_FALSE(RunCopyScaled(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass copy_scaled: left to the game, sampler not clamped to "
                              "the edge"));
    ps.samplers.clear();
    EXPECT_FALSE(RunCopyScaled(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass copy_scaled: left to the game, no sampler"));
}

// The pass blends, so the reference has three inputs: the two that the shader samples and the
// contents of the target before the draw. The constants sit at dword 0 and dwords 4 to 7, and the
// zeros between them fill the gap.
TEST_F(HostPassDevice, BloomAddBlendsDirtTimesBloomOntoTheTarget) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("bloom_add");
    ASSERT_EQ(r.inputs.size(), 3u);
    ps.pgm_hash = 0xa291d5b2;
    SetShaderInputs(2, {r.PushWord(3), 0, 0, 0, r.PushWord(4), r.PushWord(5), r.PushWord(6),
                        r.PushWord(7)});
    Image& dirt = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[0].width, r.inputs[0].height);
    Image& glow = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[1].width, r.inputs[1].height);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(dirt, r.inputs[0].texels);
    Upload(glow, r.inputs[1].texels);
    // Has to happen before the draw, because the result is a sum with these texels. A target left
    // as it was made would give a wrong picture even with a correct shader.
    Upload(target, r.inputs[2].texels);
    images.inputs = {&dirt, &glow};
    images.target = &target;
    SetTarget(r.width, r.height, 14, 7, 1);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunBloomAdd(&context, &draw)) << log->Lines().back().text;
    ExpectMatches(r, Download(target));

    // Seven dwords instead of eight: the last constant lies just past the end. The pass must give
    // the draw back rather than use a made-up value.
    SetShaderInputs(2, {r.PushWord(3), 0, 0, 0, r.PushWord(4), r.PushWord(5), r.PushWord(6)});
    EXPECT_FALSE(RunBloomAdd(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass bloom_add: left to the game, constants not read"));
}

// Copies depth at the same size and from a source of half the size, and compares bit patterns
// instead of values, so a trip through a format of lower precision fails. The registers describe a
// depth-only draw with an always-passing test and depth writes; the cases at the end break these
// one at a time.
TEST_F(HostPassDevice, DepthCopyWritesTheSourceDepthBitForBit) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    ps.pgm_hash = 0x9f350c18;
    SetShaderInputs(1, {});
    (*regs)[Regs::DB_Z_READ_BASE] = 0x4000;
    (*regs)[Regs::DB_Z_INFO] = 3;
    (*regs)[Regs::DB_DEPTH_CONTROL] = (1u << 1) | (1u << 2) | (7u << 4) | 1u; // stencil on
    Image& target = MakeImage(VK_FORMAT_D32_SFLOAT, 64, 36);
    images.depth_target = &target;
    // Scale 1 copies texel for texel. Scale 2 uses a 32x18 source, where one source texel must
    // fill a block of 2x2 target texels without filtering.
    for (const u32 scale : {1u, 2u}) {
        SCOPED_TRACE(scale);
        Image& source = MakeImage(VK_FORMAT_D32_SFLOAT, 64 / scale, 36 / scale);
        std::vector<float> depths(std::size_t{source.info.width} * source.info.height);
        for (std::size_t i = 0; i < depths.size(); ++i) {
            // 0x3F000000 is 0.5 and the remainder stays below 0x7FFFFF, so the depths run from 0.5
            // to just under 1 with scattered mantissa bits. For i = 1 the remainder is 3635949,
            // which gives about 0.71672. The product is taken in 64 bits, as i is a size_t.
            depths[i] = std::bit_cast<float>(0x3F000000u + static_cast<u32>(i * 2654435761u % 0x7FFFFF));
        }
        Upload(source, depths);
        images.inputs = {&source};
        const HostPassDraw draw = Draw();
        ASSERT_TRUE(RunDepthCopy(&context, &draw)) << log->Lines().back().text;
        const std::vector<float> got = Download(target);
        u32 misses = 0;
        for (u32 y = 0; y < 36; ++y) {
            for (u32 x = 0; x < 64; ++x) {
                // Integer division picks the source texel: at scale 2 the target texel x = 5, y =
                // 3 reads column 2 of row 1, which is index 1 * 32 + 2 = 34.
                const float want = depths[(y / scale) * source.info.width + x / scale];
                // Compared as integers because a float comparison treats 0 and -0 as equal and a
                // NaN as unequal to itself.
                misses += std::bit_cast<u32>(got[y * 64 + x]) != std::bit_cast<u32>(want);
            }
        }
        EXPECT_EQ(misses, 0u);
    }
    EXPECT_EQ(log->Count("Host pass depth_copy: 64x36 D32Sfloat from "), 2u);

    struct Case {
        const char* reason;
        std::function<void()> prepare;
    };
    // The cases clear the depth-write bit, choose another comparison than always, bind a stencil
    // surface and bind a colour target. The draws above were taken with the stencil bit set but no
    // stencil surface bound; the third case shows that the bit counts once base and format are
    // there.
    const Case cases[] = {
        {"not a depth-only, always-pass, depth-write draw",
         [&] { (*regs)[Regs::DB_DEPTH_CONTROL] &= ~(1u << 2); }},
        {"not a depth-only, always-pass, depth-write draw",
         [&] { (*regs)[Regs::DB_DEPTH_CONTROL] = (1u << 1) | (1u << 2) | (3u << 4); }},
        {"not a depth-only, always-pass, depth-write draw",
         [&] {
             (*regs)[Regs::DB_STENCIL_READ_BASE] = 0x5000;
             (*regs)[Regs::DB_STENCIL_INFO] = 1;
         }},
        {"not a depth-only, always-pass, depth-write draw", [&] { SetTarget(64, 36, 10, 0, 0); }},
        {"depth format 2", [&] { (*regs)[Regs::DB_Z_INFO] = 2; }},
        {"input 0 is the target", [&] { images.inputs = {&target}; }},
        {"source not depth",
         [&] { images.inputs = {&MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36)}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        c.prepare();
        log->Clear();
        // The pass stops logging after a number of refusals, and the loop expects a line from each
        // case, so the counter starts again every time.
        GetState().depth_copy.left_to_game = 0;
        const HostPassDraw draw = Draw();
        EXPECT_FALSE(RunDepthCopy(&context, &draw));
        EXPECT_TRUE(
            log->Contains(std::string{"Host pass depth_copy: left to the game, "} + c.reason));
        (*regs)[Regs::DB_Z_INFO] = 3;
        (*regs)[Regs::DB_DEPTH_CONTROL] = (1u << 1) | (1u << 2) | (7u << 4) | 1u;
        (*regs)[Regs::DB_STENCIL_READ_BASE] = 0;
        (*regs)[Regs::CB_COLOR0_BASE] = 0;
        images.inputs = {images.inputs[0]};
    }
}

// A depth buffer of two slices is drawn through an array view of SLICE_START..SLICE_MAX: the
// first slice of the view gets the copy, the other keeps its depth.
TEST_F(HostPassDevice, DepthCopyIntoTwoSlicesWritesTheViewsFirstSlice) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    ps.pgm_hash = 0x9f350c18;
    SetShaderInputs(1, {});
    (*regs)[Regs::DB_Z_READ_BASE] = 0x4000;
    (*regs)[Regs::DB_Z_INFO] = 3;
    (*regs)[Regs::DB_DEPTH_CONTROL] = (1u << 1) | (1u << 2) | (7u << 4);
    // The last argument asks for two slices. Upload and Download then take a slice index, which
    // lets the test look at the slice the pass should not touch.
    Image& target = MakeImage(VK_FORMAT_D32_SFLOAT, 64, 36, 2);
    Image& source = MakeImage(VK_FORMAT_D32_SFLOAT, 64, 36);
    std::vector<float> depths(64 * 36);
    for (std::size_t i = 0; i < depths.size(); ++i) {
        depths[i] = static_cast<float>(i) / static_cast<float>(depths.size());
    }
    Upload(source, depths);
    // A flat depth to tell an untouched slice by. The copied depths are a ramp from 0 to
    // 2303/2304, so a slice that received the copy cannot equal this one.
    const std::vector<float> kept(64 * 36, 0.25f);
    images.inputs = {&source};
    images.depth_target = &target;
    struct Case {
        u32 start, max;
    };
    // The first case views slice 1 alone, so a pass that drew into slice 0 of the image rather
    // than of the view would fail. The second views both slices and expects the copy in slice 0,
    // with slice 1 kept although it is part of the view.
    for (const Case c : {Case{1, 1}, Case{0, 1}}) {
        SCOPED_TRACE(::testing::Message() << "slices " << c.start << " to " << c.max);
        // Both slices are filled again in each round, otherwise the copy in slice 1 from the first
        // round would still be there when the second expects 0.25.
        Upload(target, kept, 0);
        Upload(target, kept, 1);
        (*regs)[Regs::DB_DEPTH_VIEW] = c.start | (c.max << 13);
        ImageViewInfo view;
        // Asks the image double directly which view it would hand to the pass. This pins the
        // situation under test: without an array view in the second round the case would repeat
        // the single-slice one.
        ASSERT_EQ(images.FindDepthTarget(context, view), &target);
        EXPECT_EQ(view.type, c.max > c.start ? VK_IMAGE_VIEW_TYPE_2D_ARRAY
                                            : VK_IMAGE_VIEW_TYPE_2D);
        const HostPassDraw draw = Draw();
        ASSERT_TRUE(RunDepthCopy(&context, &draw)) << log->Lines().back().text;
        EXPECT_EQ(Download(target, c.start), depths);
        // With slices numbered 0 and 1, 1 - start is the other slice.
        EXPECT_EQ(Download(target, 1 - c.start), kept);
    }
}

// The taps reach the pass by a different road from the other constants: through a second buffer
// descriptor in the vertex shader's user data. The test builds that descriptor by hand, checks the
// picture, then shortens the buffer by a byte to show that its size is respected.
TEST_F(HostPassDevice, BloomBlurSumsTheGamesTapsAsTheyAre) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("bloom_blur");
    ps.pgm_hash = 0x6d29fb0f;
    // The taps are the vertex shader's constant buffer 1.
    std::vector<u32> taps(28);
    // 112 bytes fill the 28 dwords exactly.
    std::memcpy(taps.data(), r.push.data() + 12, 112);
    // Used here to place the taps in constant memory at ConstantsAddress. The vertex shader's new
    // descriptor below points at the same address, so the words need not be stored twice.
    SetShaderInputs(1, taps);
    Shader::BufferResource second{};
    second.source = Shader::SharpSource::UserData;
    // The descriptor starts at dword 4 of the vertex shader's user data, behind the four dwords of
    // buffer 0. The insert below appends at the end, so the offset is right as long as exactly
    // four dwords are there already.
    second.ud_offsets = {4, 0, 0, 0};
    vs.buffers.push_back(second);
    auto& vs_words = vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
    vs_words.insert(vs_words.end(), {static_cast<u32>(ConstantsAddress), 0, 112, 0x00077FAC});
    Image& src = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(src, r.inputs[0].texels);
    images.inputs = {&src};
    images.target = &target;
    SetTarget(r.width, r.height, 14, 7, 1);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunBloomBlur(&context, &draw)) << log->Lines().back().text;
    ExpectMatches(r, Download(target));

    // Dword 6 is the third of the descriptor that starts at dword 4 and holds the size in bytes.
    // At 111 the last tap constant is cut, so the whole set must be refused.
    vs_words[6] = 111; // buffer 1 one byte short
    EXPECT_FALSE(RunBloomBlur(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass bloom_blur: left to the game, tap constants not read"));
    // The buffer is still a byte short, yet the reason is about the images, so the images are
    // checked before the constants. An input that is also the target comes out under the same text
    // as a missing target.
    images.inputs = {&target};
    EXPECT_FALSE(RunBloomBlur(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass bloom_blur: left to the game, target not found"));
}

// Blends over the existing frame, so the reference's third input goes into the target before the
// draw. Depth is input 0 and the blurred frame input 1.
TEST_F(HostPassDevice, DepthHazeBlendsTheBlurredFrameByDepth) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("depth_haze");
    ps.pgm_hash = 0xf47f183e;
    SetShaderInputs(2, {r.PushWord(3), r.PushWord(4), r.PushWord(5), 0, r.PushWord(6),
                        r.PushWord(7)});
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, r.inputs[0].width, r.inputs[0].height);
    Image& blurred =
        MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[1].width, r.inputs[1].height);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(depth, r.inputs[0].texels);
    Upload(blurred, r.inputs[1].texels);
    Upload(target, r.inputs[2].texels);
    images.inputs = {&depth, &blurred};
    images.target = &target;
    SetTarget(r.width, r.height, 14, 7, 1);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunDepthHaze(&context, &draw)) << log->Lines().back().text;
    ExpectMatches(r, Download(target));

    // Puts the blurred frame in the place of the depth. Its size is 32x18, the size the message
    // reports, so the format is what makes the pass refuse.
    images.inputs = {&blurred, &blurred};
    EXPECT_FALSE(RunDepthHaze(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass depth_haze: left to the game, images: draw 64x36, "
                              "target 64x36, depth 32x18 (not depth)"));
}

/// The viewport and scissor the fill tests hand the pass.
std::optional<std::pair<VkViewport, VkRect2D>> g_viewport;
// Stands in for the context's callback that yields the viewport of the draw. It is a plain
// function, which can capture nothing, so the tests pass their values through g_viewport. An empty
// g_viewport makes it return false and leaves both outputs as they were; the fill must then refuse
// the draw.
bool TestViewport(const HostPassContext&, VkViewport& viewport, VkRect2D& scissor) {
    if (!g_viewport) {
        return false;
    }
    viewport = g_viewport->first;
    scissor = g_viewport->second;
    return true;
}

// SetUp builds a draw that the fill takes in every respect, and each test then changes what it is
// about. The target starts with a known pattern kept in before, so Expected can compute the whole
// image after a fill, including the texels and channels that must stay.
class FillDevice : public HostPassDevice {
protected:
    static constexpr u32 Width = 64, Height = 36;
    static constexpr u32 FillTriangle = 32; ///< float index in the triangle range

    void SetUp() override {
        HostPassDevice::SetUp();
        // The base fixture may have ended without a scheduler. Returning here leaves it to the
        // test body to skip, and avoids making images without a device.
        if (!scheduler) {
            return;
        }
        // The fill's triangle in the vertex shader's constant buffer 2 (buffer 0 holds the
        // post passes' triangle, buffer 1 nothing readable).
        const f32 triangle[12] = {3, -1, 0, 1, -1, 3, 0, 1, -1, -1, 0, 1};
        // Float index 32 is byte 128, and the buffer grows to 176 bytes to hold the 12 floats. The
        // corners are (3, -1), (-1, 3) and (-1, -1), each with w = 1; the long edge runs through
        // (1, 1), so the triangle just covers the clip square from -1 to 1.
        vs_bytes.resize((FillTriangle + 12) * 4);
        std::memcpy(vs_bytes.data() + FillTriangle * 4, triangle, sizeof(triangle));
        // Adds the descriptors for buffers 1 and 2, at user-data dwords 4 and 8. The words
        // inserted below follow in the same order, so the two lists have to be changed together.
        for (u16 i : {1, 2}) {
            Shader::BufferResource buffer{};
            buffer.source = Shader::SharpSource::UserData;
            buffer.ud_offsets = {static_cast<u16>(4 * i), 0, 0, 0};
            vs.buffers.push_back(buffer);
        }
        auto& words = vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
        words.insert(words.end(), {0x100, 0, 48, 0x00077FAC,
                                   static_cast<u32>(TriangleAddress + FillTriangle * 4), 0, 48,
                                   0x00077FAC});
        vs.pgm_hash = 0xfd2a358b;
        ps.pgm_hash = 0xfa2ea78e;
        // The values are chosen for the checks: -2 and 70000 lie outside the range of a unorm
        // target, and 70000 also lies above 65504, where the pass caps the colour.
        SetColour({0.25f, -2.0f, 70000.0f, 0.5f});

        key.Clear();
        key.num_color_attachments = 1;
        key.mrt_mask = 1;
        key.logic_op = 0xCC;
        key.raster = 4 | (2u << 5);
        key.color_samples[0] = 1;
        key.write_masks[0] = 15;
        // The context points at the fixture's own key, so a test that edits key changes what the
        // next RunFill sees without setting the pointer again.
        context.pipeline_key = &key;
        context.current_viewport = &TestViewport;
        g_viewport = {{0, 0, f32{Width}, f32{Height}, 0, 1}, {{0, 0}, {Width, Height}}};
        (*regs)[Regs::VGT_NUM_INDICES] = 3;
        (*regs)[Regs::VGT_NUM_INSTANCES] = 1;
        (*regs)[Regs::VGT_PRIMITIVE_TYPE] = 4;
        (*regs)[Regs::CB_COLOR_CONTROL] = (1u << 4) | (0xCCu << 16);
        SetTarget(Width, Height, 14, 7, 1); // export map 0x03000102
        target = &MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height);
        before.resize(std::size_t{Width} * Height * 4);
        for (std::size_t i = 0; i < before.size(); ++i) {
            // Gives values k/97 below 1. None of them equals 0.25, 0.5, -2 or 65504, so a texel
            // channel that the default colour reached differs from its old value, and one that was
            // wrongly skipped is counted as a miss.
            before[i] = static_cast<f32>(i % 97) / 97.0f;
        }
        Upload(*target, before);
        images.target = target;
    }

    // The colour takes dwords 32 to 35, the last four of the 36 passed. A buffer of 35 dwords
    // therefore loses alpha, which one of the refusal cases uses. The colour is also remembered
    // here for Expected, so tests should change it through this method.
    void SetColour(std::array<f32, 4> rgba) {
        std::vector<u32> constants(36, 0);
        for (u32 i = 0; i < 4; ++i) {
            constants[32 + i] = std::bit_cast<u32>(rgba[i]);
        }
        SetShaderInputs(0, constants);
        colour = rgba;
    }

    /// The target after a fill of colour with the channel mask inside the scissor.
    std::vector<f32> Expected(u32 mask, const VkRect2D& scissor) const {
        // Channel i takes result component (0x03000102 >> 8 i) & 3 of the kept colour.
        const u32 order[4] = {2, 1, 0, 3};
        // Starts from the uploaded pattern and overwrites what the fill may reach. Copying first
        // keeps the rest of the target part of the comparison, so a fill that spills past its
        // scissor is found.
        std::vector<f32> texels = before;
        for (u32 y = scissor.offset.y; y < scissor.offset.y + scissor.extent.height; ++y) {
            for (u32 x = scissor.offset.x; x < scissor.offset.x + scissor.extent.width; ++x) {
                for (u32 c = 0; c < 4; ++c) {
                    // The mask counts target channels, not colour components. With colour (0.25,
                    // -2, 70000, 0.5) and mask 5, red receives component 2, capped to 65504, and
                    // blue receives component 0, 0.25; green and alpha keep the old texel. The cap
                    // is applied at the upper end alone, which is enough while no test compares a
                    // colour below -65504 through this method.
                    if ((mask >> c) & 1) {
                        texels[(std::size_t{y} * Width + x) * 4 + c] =
                            std::min(colour[order[c]], 65504.0f);
                    }
                }
            }
        }
        return texels;
    }

    // Compares exactly, which suits a 32-bit float target that stores the values unrounded. A NaN
    // counts as a miss even against a NaN, so colours with NaN need their own check. want must
    // hold at least as many values as got.
    static u32 Misses(const std::vector<f32>& got, const std::vector<f32>& want) {
        u32 misses = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            misses += got[i] != want[i];
        }
        return misses;
    }

    // Shared with the pass through context.pipeline_key.
    GraphicsPipelineKey key{};
    Image* target = nullptr;
    // The texels uploaded in SetUp; Expected builds on them, so a test that draws more than once
    // uploads them again before it compares.
    std::vector<f32> before;
    std::array<f32, 4> colour{};
};

// Checks the texels, the dirty state and the log for a masked fill in a smaller scissor, then
// counts masked fills across five draws to see when the pass reports them.
TEST_F(FillDevice, WritesTheColourThroughTheMaskViewportAndScissor) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    // Red and blue only, inside a scissor of part of the target; 70000 is kept at 65504.
    key.write_masks[0] = 1 | 4;
    const VkRect2D scissor{{8, 4}, {40, 20}};
    g_viewport->second = scissor;
    scheduler->GetDynamicState().dirty = 0;
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunFill(&context, &draw)) << log->Lines().back().text;
    EXPECT_EQ(scheduler->GetDynamicState().dirty, ~0u);
    EXPECT_EQ(target->flags & 0xF, Image::GpuModified);
    EXPECT_EQ(Misses(Download(*target), Expected(5, scissor)), 0u);
    EXPECT_TRUE(log->Contains("Host pass fill: 64x36 R32G32B32A32Sfloat, export map 0x03000102, "
                              "channel mask 0x5, scissor 40x20"));
    EXPECT_TRUE(log->Contains("Host pass fill: 1 masked draws, latest channel mask 0x5"));

    // The masked count logs at powers of two; an unmasked fill is not counted.
    key.write_masks[0] = 15;
    // The smaller scissor is still in force here. That keeps this fill of all four channels a draw
    // and not a clear, so it makes a pipeline and takes part in the count at the end.
    ASSERT_TRUE(RunFill(&context, &draw));
    key.write_masks[0] = 3;
    // These are masked fills number 2, 3 and 4. Numbers 2 and 4 are powers of two and give a line;
    // number 3 must not.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(RunFill(&context, &draw));
    }
    EXPECT_TRUE(log->Contains("Host pass fill: 2 masked draws, latest channel mask 0x3"));
    EXPECT_FALSE(log->Contains("Host pass fill: 3 masked draws"));
    EXPECT_TRUE(log->Contains("Host pass fill: 4 masked draws"));
    EXPECT_EQ(GetState().masked_fills, 4u);
    // The five draws used the masks 5, 15 and 3; the three with mask 3 share a pipeline.
    EXPECT_EQ(GetState().fill.pipeline.PipelineCount(), 3u) << "one pipeline per write mask";
}

// With upscaling on, a fill of the resolved scene must write all four channels although the game's
// mask is 7. The same draw keeps the game's mask when upscaling is off or when the target is
// another one, so both conditions are tested separately.
TEST_F(FillDevice, TheResolvedSceneWidensToAllChannelsWhileDlssUpscales) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    key.write_masks[0] = 7;
    const HostPassDraw draw = Draw();
    // The key is taken from the draw itself, which makes this fill's target the resolve target.
    // Adding 0x100 to it further down makes them differ again.
    context.resolve_target_key = draw.target_key;
    const VkRect2D whole{{0, 0}, {Width, Height}};
    for (const bool upscaling : {true, false}) {
        SCOPED_TRACE(upscaling);
        context.dlss_upscaling = upscaling;
        Upload(*target, before);
        ASSERT_TRUE(RunFill(&context, &draw)) << log->Lines().back().text;
        // The first round, with mask 15 over the whole target, may be done as a clear; the second,
        // with mask 7, has to be drawn. The expected image is computed the same way for both.
        EXPECT_EQ(Misses(Download(*target), Expected(upscaling ? 15 : 7, whole)), 0u);
    }
    EXPECT_EQ(GetState().masked_fills, 1u) << "only the fill without DLSS is masked";
    // Another target keeps the game's mask.
    context.dlss_upscaling = true;
    context.resolve_target_key = draw.target_key + 0x100;
    Upload(*target, before);
    ASSERT_TRUE(RunFill(&context, &draw));
    EXPECT_EQ(Misses(Download(*target), Expected(7, whole)), 0u);
}

// Tries one deviation at a time from the draw that SetUp builds. Three outcomes are possible:
// refused with a line in the log, refused silently, or taken; the table tells them apart by the
// reason, and after each case the loop rebuilds the accepted state by hand.
TEST_F(FillDevice, LeavesWhatItCannotReproduceToTheGame) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    namespace R = Regs;
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* reason; ///< nullptr: refused without a report; "": taken
    };
    constexpr const char* Unsupported = "unsupported fill geometry or attachment state";
    constexpr const char* NoTriangle = "not the full-screen triangle, or colour not read";
    // Most cases share one reason text, so the case's name in the trace is what tells them apart.
    // "triangle w" flips the lowest bit of the top byte of 1.0, 0x3F800000, and so makes it
    // 0x3E800000, which is 0.25. The depth test without a depth surface is taken: the bits are set
    // but nothing is bound for them to act on.
    const Case cases[] = {
        {"mask 0", [&] { key.write_masks[0] = 0; }, Unsupported},
        {"indexed", [&] { context.is_indexed = true; }, Unsupported},
        {"vertex offset", [&] { context.vertex_offset = 3; }, Unsupported},
        {"six indices", [&] { (*regs)[R::VGT_NUM_INDICES] = 6; }, Unsupported},
        {"two instances", [&] { (*regs)[R::VGT_NUM_INSTANCES] = 2; }, Unsupported},
        {"strip", [&] { (*regs)[R::VGT_PRIMITIVE_TYPE] = 5; }, Unsupported},
        {"cull back", [&] { (*regs)[R::PA_SU_SC_MODE_CNTL] = 2; }, Unsupported},
        {"clip disabled", [&] { (*regs)[R::PA_CL_CLIP_CNTL] = 1u << 16; }, Unsupported},
        {"clip distance", [&] { (*regs)[R::PA_CL_VS_OUT_CNTL] = 1; }, Unsupported},
        {"line polygons", [&] { key.raster = 4 | (1u << 5); }, Unsupported},
        {"two attachments", [&] { key.num_color_attachments = 2; }, Unsupported},
        {"writes target 1", [&] { key.mrt_mask = 3; }, Unsupported},
        {"logic op", [&] { key.logic_op = 0x66; }, Unsupported},
        {"blending", [&] { (*regs)[R::CB_BLEND0_CONTROL] = 1u << 30; }, Unsupported},
        {"colour mode", [&] { (*regs)[R::CB_COLOR_CONTROL] = 0xCCu << 16; }, Unsupported},
        {"uint target", [&] { SetTarget(Width, Height, 14, 4, 1); }, Unsupported},
        {"sint target", [&] { SetTarget(Width, Height, 14, 5, 1); }, Unsupported},
        {"uscaled target", [&] { SetTarget(Width, Height, 14, 2, 1); }, Unsupported},
        {"srgb target", [&] { SetTarget(Width, Height, 10, 6, 1); }, Unsupported},
        {"unorm 32-bit target", [&] { SetTarget(Width, Height, 14, 0, 1); }, Unsupported},
        {"float 32-bit single", [&] { SetTarget(Width, Height, 1, 7, 1); }, Unsupported},
        {"depth bounds", [&] { (*regs)[R::DB_DEPTH_CONTROL] = 8; }, Unsupported},
        {"depth clear", [&] { (*regs)[R::DB_RENDER_CONTROL] = 1; }, Unsupported},
        {"depth test on a bound depth",
         [&] {
             (*regs)[R::DB_DEPTH_CONTROL] = 2;
             (*regs)[R::DB_Z_READ_BASE] = 0x4000;
             (*regs)[R::DB_Z_INFO] = 3;
         },
         Unsupported},
        {"stencil in use",
         [&] {
             (*regs)[R::DB_DEPTH_CONTROL] = 1;
             (*regs)[R::DB_STENCIL_READ_BASE] = 0x5000;
             (*regs)[R::DB_STENCIL_INFO] = 1;
         },
         Unsupported},
        {"another vertex shader", [&] { vs.pgm_hash = 0x1234; }, Unsupported},
        {"depth test without a depth surface", [&] { (*regs)[R::DB_DEPTH_CONTROL] = 6; }, ""},
        {"no viewport", [&] { g_viewport.reset(); }, nullptr},
        {"triangle w", [&] { vs_bytes[(FillTriangle + 3) * 4 + 3] ^= 0x01; }, NoTriangle},
        {"triangle x 3.0001",
         [&] {
             // Just beside the expected 3. The triangle would still cover the screen, but the pass
             // takes the exact vertices and nothing near them.
             const f32 x = 3.0001f;
             std::memcpy(vs_bytes.data() + FillTriangle * 4, &x, 4);
         },
         NoTriangle},
        {"colour short", [&] { SetShaderInputs(0, std::vector<u32>(35, 0)); }, NoTriangle},
        {"another target size", [&] { extents[0] = 32 | (36 << 16); }, nullptr},
        {"cleared CMASK",
         [&] {
             (*regs)[R::CB_COLOR0_CMASK] = 0x3000;
             // The register holds the address without its low eight bits, so 0x3000 there means
             // the address 0x300000, and the double must be given the shifted value to match.
             images.meta_address = u64{0x3000} << 8;
         },
         nullptr},
    };
    // A copy of the whole vertex buffer before any case edits it; two cases change bytes of the
    // triangle and the loop puts this copy back.
    const std::vector<u8> triangle = vs_bytes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        log->Clear();
        GetState().fill.left_to_game = 0;
        const HostPassDraw draw = Draw();
        const bool taken = RunFill(&context, &draw);
        // True just for the empty string. The null check comes first, because a null reason must
        // not be dereferenced.
        EXPECT_EQ(taken, c.reason && !*c.reason);
        if (c.reason && *c.reason) {
            EXPECT_TRUE(log->Contains(std::string{"Host pass fill: left to the game, "} +
                                      c.reason));
        } else {
            // Covers both remaining outcomes: a fill that was taken and one that was refused
            // silently must leave no refusal line.
            EXPECT_FALSE(log->Contains("left to the game"));
        }
        // Back to a fill the pass takes.
        key.write_masks[0] = 15;
        key.num_color_attachments = 1;
        key.mrt_mask = 1;
        key.logic_op = 0xCC;
        key.raster = 4 | (2u << 5);
        context.is_indexed = false;
        context.vertex_offset = 0;
        // A new case that touches another register has to add it to this list or to the
        // assignments below. Otherwise its change stays in force and later cases are refused for
        // the wrong reason.
        for (const u32 r : {R::PA_SU_SC_MODE_CNTL, R::PA_CL_CLIP_CNTL, R::PA_CL_VS_OUT_CNTL,
                            R::CB_BLEND0_CONTROL, R::DB_DEPTH_CONTROL, R::DB_RENDER_CONTROL,
                            R::DB_Z_READ_BASE, R::DB_Z_INFO, R::DB_STENCIL_READ_BASE,
                            R::DB_STENCIL_INFO, R::CB_COLOR0_CMASK}) {
            (*regs)[r] = 0;
        }
        (*regs)[R::VGT_NUM_INDICES] = 3;
        (*regs)[R::VGT_NUM_INSTANCES] = 1;
        (*regs)[R::VGT_PRIMITIVE_TYPE] = 4;
        (*regs)[R::CB_COLOR_CONTROL] = (1u << 4) | (0xCCu << 16);
        SetTarget(Width, Height, 14, 7, 1);
        vs.pgm_hash = 0xfd2a358b;
        g_viewport = {{0, 0, f32{Width}, f32{Height}, 0, 1}, {{0, 0}, {Width, Height}}};
        vs_bytes = triangle;
        // Writes all 36 dwords of constants again, which undoes the case that passed 35.
        SetColour(colour);
        images.meta_address = 0;
    }
}

TEST_F(FillDevice, AWholeTargetGetsTheCodesOfTheDrawInOneClear) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    // A fill of all four channels that reaches every texel of a unorm or float target is one
    // clear; it writes what the fill's own draw writes (here drawn in two halves, each of
    // which leaves texels alone), for values between codes, outside the range and beyond the
    // half-float limit. A snorm target is drawn (this device's draw writes -1 as -128, its
    // clear as -127).
    struct Case {
        const char* name;
        VkFormat format;
        u32 cb_format, number;
        bool cleared;
    };
    // cleared says which route the pass must take for the format: a clear for unorm and float, a
    // draw for snorm. The last columns of numbers are the colour format and number type that
    // SetTarget writes into the registers.
    const Case cases[] = {{"unorm 8", VK_FORMAT_R8G8B8A8_UNORM, 10, 0, true},
                          {"snorm 8", VK_FORMAT_R8G8B8A8_SNORM, 10, 1, false},
                          {"float 16", VK_FORMAT_R16G16B16A16_SFLOAT, 12, 7, true},
                          {"float 32", VK_FORMAT_R32G32B32A32_SFLOAT, 14, 7, true}};
    // Scaled to 255, the first value is about 31.48 and lies between two codes; the last is 127.5,
    // exactly half way, where clear and draw would part if they rounded ties differently. The
    // other two lie below and above the range.
    SetColour({0.1234567f, -2.0f, 70000.0f, 127.5f / 255.0f});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image& image = MakeImage(c.format, Width, Height);
        images.target = &image;
        SetTarget(Width, Height, c.cb_format, c.number, 1);
        const HostPassDraw draw = Draw();
        // Downloading first is a way to learn the length: the result is raw memory counted in
        // 32-bit floats, so an 8-bit format of four channels gives one float per texel and a
        // 32-bit one gives four.
        const std::vector<f32> start(Download(image).size(), 0.0f);

        // The clear first: it makes no pipeline (the draw makes one for the format).
        Upload(image, start);
        // The previous round left the scissor on the right half, so it is set back to the whole
        // target before the clear is tested.
        g_viewport->second = {{0, 0}, {Width, Height}};
        scheduler->GetDynamicState().dirty = 0;
        const std::size_t pipelines = GetState().fill.pipeline.PipelineCount();
        ASSERT_TRUE(RunFill(&context, &draw)) << log->Lines().back().text;
        // Shows the route taken: a clear adds no pipeline, the snorm draw adds one.
        EXPECT_EQ(GetState().fill.pipeline.PipelineCount(), pipelines + (c.cleared ? 0 : 1));
        EXPECT_EQ(scheduler->GetDynamicState().dirty, ~0u);
        EXPECT_EQ(image.flags & 0xF, Image::GpuModified);
        const std::vector<f32> cleared = Download(image);

        Upload(image, start);
        // Neither half reaches every texel, so both are drawn, and together they cover the target
        // once without overlap.
        for (const VkRect2D half : {VkRect2D{{0, 0}, {Width / 2, Height}},
                                    VkRect2D{{Width / 2, 0}, {Width / 2, Height}}}) {
            g_viewport->second = half;
            ASSERT_TRUE(RunFill(&context, &draw));
        }
        // One pipeline per format in the end on both routes: the snorm format made its pipeline in
        // the first fill, the others make theirs here.
        EXPECT_EQ(GetState().fill.pipeline.PipelineCount(), pipelines + 1);
        const std::vector<f32> drawn = Download(image);
        ASSERT_EQ(cleared.size(), drawn.size());
        // Bytes are compared rather than floats, because the packed texels of the smaller formats
        // read as floats may form a NaN, which would not equal itself.
        EXPECT_EQ(std::memcmp(cleared.data(), drawn.data(), drawn.size() * 4), 0);
        // Guards against an empty success: two fills that wrote nothing would be equal to each
        // other as well.
        EXPECT_NE(std::memcmp(cleared.data(), start.data(), start.size() * 4), 0);
    }
}

// Non-finite values must reach the target as they are, while the finite -70000 is limited to
// -65504. A plain clamp to the finite range would turn the infinities into 65504 and -65504 and
// fail here.
TEST_F(FillDevice, KeepPassesNanAndInfinitiesAndClampsFiniteValues) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    // A colour that is not all finite is drawn (a clear would not carry it through the
    // shader's clamp); the target is float 32, so every value shows as the shader wrote it.
    SetColour({std::nanf(""), INFINITY, -INFINITY, -70000.0f});
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunFill(&context, &draw)) << log->Lines().back().text;
    const std::vector<f32> got = Download(*target);
    // Channel i takes component (2, 1, 0, 3)[i] of the kept colour.
    for (std::size_t i = 0; i < got.size(); i += 4) {
        ASSERT_EQ(got[i], -INFINITY) << i / 4;
        ASSERT_EQ(got[i + 1], INFINITY) << i / 4;
        // NaN equals nothing, itself included, so this channel needs isnan. It is component 0 of
        // the colour, which the export map sends to blue.
        ASSERT_TRUE(std::isnan(got[i + 2])) << i / 4;
        ASSERT_EQ(got[i + 3], -65504.0f) << i / 4;
    }
}

// The comparison function comes from the game's sampler, and the pass holds on to the one it first
// draws with. The test checks that a draw which does not compare leaves this open, that Less
// matches the reference, and that a different function later is refused.
TEST_F(HostPassDevice, BloomBrightChoosesEachTapsRowByItsDepthComparison) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("bloom_bright");
    ASSERT_EQ(r.inputs.size(), 2u);
    ps.pgm_hash = 0x87ad72dc;
    // Taps at dwords 0-1, 4-5, 8-9, 12-13; rows of three at 16, 20, .. 32.
    std::vector<u32> constants(36, 0);
    // The reference packs the tap pairs tightly from push word 3, while the game's buffer gives
    // each tap four dwords. Tap 2 goes from push words 7 and 8 to dwords 8 and 9.
    for (u32 tap = 0; tap < 4; ++tap) {
        constants[4 * tap] = r.PushWord(3 + 2 * tap);
        constants[4 * tap + 1] = r.PushWord(4 + 2 * tap);
    }
    // The rows are packed in threes from push word 11 and spread to a stride of four: row 1, k = 2
    // moves from push word 16 to dword 22. The fourth dword of a row stays 0.
    for (u32 row = 0; row < 5; ++row) {
        for (u32 k = 0; k < 3; ++k) {
            constants[16 + 4 * row + k] = r.PushWord(11 + 3 * row + k);
        }
    }
    // Sets constants and sampler together, since a draw needs both. The comparison function goes
    // into bits 12 and up of the sampler's first word. SetShaderInputs comes first so that the
    // sampler pushed afterwards is the one in use.
    const auto set_compare = [&](u32 function, std::vector<u32> c) {
        SetShaderInputs(2, std::move(c));
        Shader::SamplerResource sampler{};
        sampler.source = Shader::SharpSource::WordByWord;
        sampler.inline_words = {function << 12, 0, 0, 0};
        ps.samplers.push_back(sampler);
    };
    // A first draw that does not compare fixes nothing: the next one's function holds.
    set_compare(0, constants);
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, r.inputs[0].width, r.inputs[0].height);
    Image& frame = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[1].width, r.inputs[1].height);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(depth, r.inputs[0].texels);
    Upload(frame, r.inputs[1].texels);
    images.inputs = {&depth, &frame};
    images.target = &target;
    SetTarget(r.width, r.height, 14, 7, 1);
    const HostPassDraw draw = Draw();
    EXPECT_FALSE(RunBloomBright(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass bloom_bright: left to the game, depth comparison Never"));
    set_compare(1, constants); // less: the tap's depth above the reference 0
    ASSERT_TRUE(RunBloomBright(&context, &draw)) << log->Lines().back().text;
    // The device has no linear filtering of depth: the pass compares at the nearest texel.
    ASSERT_FALSE(instance->GetFormatFeatureFlags(VK_FORMAT_D32_SFLOAT) &
                 VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
    EXPECT_EQ(log->Count("Host pass bloom_bright: D32Sfloat has no linear filtering, sampled by "
                         "nearest"),
              1u);
    EXPECT_TRUE(log->Contains("Host pass bloom_bright: 64x36 R32G32B32A32Sfloat, export map "
                              "0x03000102, taps ("));
    EXPECT_TRUE(log->Contains(") .., rows (1.5 0.6 0.2) .. (0.7 1.2 0.5), compare Less"));
    ExpectMatches(r, Download(target));

    struct Case {
        const char* reason;
        std::function<void()> prepare;
    };
    Image& small_depth = MakeImage(VK_FORMAT_D32_SFLOAT, 32, 18);
    // In the last case 35 dwords contain each value that the reference sets, the last of them at
    // dword 34. The pass still refuses, because it wants the final row as a full group of four, 36
    // dwords in all.
    const Case cases[] = {
        {"no samplers", [&] { ps.samplers.clear(); }},
        {"depth comparison LessOrEqual", [&] { set_compare(3, constants); }},
        {"input 1 is the target", [&] { images.inputs = {&depth, &target}; }},
        {"no depth, or depth and frame of other sizes", [&] { images.inputs = {&frame, &frame}; }},
        {"no depth, or depth and frame of other sizes",
         [&] { images.inputs = {&small_depth, &frame}; }},
        {"constants not read",
         [&] { set_compare(1, std::vector<u32>(constants.begin(), constants.begin() + 35)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        c.prepare();
        log->Clear();
        EXPECT_FALSE(RunBloomBright(&context, &draw));
        EXPECT_TRUE(
            log->Contains(std::string{"Host pass bloom_bright: left to the game, "} + c.reason));
        set_compare(1, constants);
        images.inputs = {&depth, &frame};
    }
    // 1 is the function of the draw that was taken. The refused LessOrEqual draw, function 3, must
    // not have replaced it.
    EXPECT_EQ(GetState().bright_compare, 1u);
}

// Compares a blended result with the reference, then uses flat levels of 1 to check the weights by
// plain arithmetic, and at last tries inputs and constants that do not fit together.
TEST_F(HostPassDevice, BloomCombineSumsTheFourLevelsOverTheTargetByAlpha) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("bloom_combine");
    ASSERT_EQ(r.inputs.size(), 5u);
    ps.pgm_hash = 0xeadaa935;
    std::vector<u32> constants(30, 0);
    // Dwords 8 and 9 hold the size of level 0 and dwords 12 and 13 that of level 3, as floats.
    // They are taken from the images so that they agree; the pass compares the two and refuses
    // when they differ.
    constants[8] = std::bit_cast<u32>(f32(r.inputs[0].width));
    constants[9] = std::bit_cast<u32>(f32(r.inputs[0].height));
    constants[12] = std::bit_cast<u32>(f32(r.inputs[3].width));
    constants[13] = std::bit_cast<u32>(f32(r.inputs[3].height));
    for (u32 i = 0; i < 5; ++i) {
        // The four weights go to dwords 16, 20, 24 and 28. For i = 4 the index stops at 3 and one
        // is added, so alpha lands at 29, right behind the last weight.
        constants[16 + 4 * std::min(i, 3u) + (i == 4)] = r.PushWord(3 + i);
    }
    SetShaderInputs(4, constants);
    std::array<Image*, 4> levels{};
    for (u32 i = 0; i < 4; ++i) {
        levels[i] = &MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[i].width,
                               r.inputs[i].height);
        Upload(*levels[i], r.inputs[i].texels);
        images.inputs[i] = levels[i];
    }
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(target, r.inputs[4].texels);
    images.target = &target;
    SetTarget(r.width, r.height, 14, 7, 1);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunBloomCombine(&context, &draw)) << log->Lines().back().text;
    ExpectMatches(r, Download(target));
    EXPECT_TRUE(log->Contains("Host pass bloom_combine: 64x36 R32G32B32A32Sfloat, export map "
                              "0x03000102, weights 0.4 0.3 0.6 0.8, alpha 0.5"));

    // Constant levels: the sum inside; the Catmull-Rom levels read black outside, so the
    // border darkens. Alpha 0 replaces the target.
    for (u32 i = 0; i < 4; ++i) {
        Upload(*levels[i], std::vector<f32>(r.inputs[i].texels.size(), 1.0f));
    }
    // The bits 0 are the float 0, so nothing of the old target shines through and the result is
    // the weighted sum alone.
    constants[29] = 0;
    SetShaderInputs(4, constants);
    ASSERT_TRUE(RunBloomCombine(&context, &draw));
    const std::vector<f32> got = Download(target);
    // The export map 0x03000102 puts the result's red into the third channel of the target, hence
    // the + 2.
    const auto red = [&](u32 x, u32 y) { return got[(y * r.width + x) * 4 + 2]; };
    // Levels of 1 make the sum of the weights the expected value, 2.1. The point is the centre of
    // the 64x36 target, far enough from the border for the filters to read no black.
    EXPECT_NEAR(red(32, 18), 0.4f + 0.3f + 0.6f + 0.8f, 1e-5f);
    EXPECT_LT(red(0, 18), red(32, 18) - 0.05f);
    EXPECT_LT(red(32, 0), red(32, 18) - 0.05f);

    struct Case {
        const char* reason;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"input 2 not found", [&] { images.inputs[2] = nullptr; }},
        {"input 3 is the target", [&] { images.inputs[3] = &target; }},
        {"level sizes 16x9 / 8x5 vs constants 16.5 9 / 8 5",
         [&] {
             std::vector<u32> c = constants;
             // 16.5 tests a size that is not whole; the next case uses 17, a whole number that
             // disagrees with the 16 texels of the image. An implementation that rounds or
             // truncates before comparing would let 16.5 pass.
             c[8] = std::bit_cast<u32>(16.5f);
             SetShaderInputs(4, c);
         }},
        {"level sizes 16x9 / 8x5 vs constants 17 9 / 8 5",
         [&] {
             std::vector<u32> c = constants;
             c[8] = std::bit_cast<u32>(17.0f);
             SetShaderInputs(4, c);
         }},
        {"constants not read",
         [&] { SetShaderInputs(4, std::vector<u32>(constants.begin(), constants.begin() + 29)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        c.prepare();
        log->Clear();
        EXPECT_FALSE(RunBloomCombine(&context, &draw));
        EXPECT_TRUE(
            log->Contains(std::string{"Host pass bloom_combine: left to the game, "} + c.reason));
        // Restores constants and levels after each case. The constants here have alpha 0, as
        // changed above, which makes no difference to the refusals.
        SetShaderInputs(4, constants);
        for (u32 i = 0; i < 4; ++i) {
            images.inputs[i] = levels[i];
        }
    }
}

// The strength is the thirteenth dword, index 12, and the twelve before it stay 0 because this
// pass takes nothing from them. The reference supplies the strength and the expected picture.
TEST_F(HostPassDevice, MotionPrepScalesAndCapsTheMotion) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("motion_prep");
    ps.pgm_hash = 0xa0b195ed;
    std::vector<u32> constants(13, 0);
    constants[12] = r.PushWord(3);
    SetShaderInputs(1, constants);
    Image& velocity = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(velocity, r.inputs[0].texels);
    images.inputs = {&velocity};
    images.target = &target;
    SetTarget(r.width, r.height, 14, 7, 1);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunMotionPrep(&context, &draw)) << log->Lines().back().text;
    ExpectMatches(r, Download(target));
    EXPECT_TRUE(log->Contains(", strength 0.8"));

    // 48 bytes of constants do not hold the strength; 52 do.
    SetShaderInputs(1, std::vector<u32>(12, 0));
    EXPECT_FALSE(RunMotionPrep(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass motion_prep: left to the game, constants not read"));
}

// The pass reduces blocks of 20x20 velocity texels to one target texel. It infers the block from
// the ratio of the image sizes and from the steps in the constants, so the refusals vary both.
TEST_F(HostPassDevice, MotionTileMaxKeepsTheFirstLongestVectorOfEachTile) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("motion_tile_max");
    ps.pgm_hash = 0x57128c6d;
    const u32 iw = r.inputs[0].width;
    const u32 ih = r.inputs[0].height;
    // Builds the buffer with the steps in x and y at dwords 16 and 17, as float bits.
    const auto constants = [&](f32 sx, f32 sy) {
        std::vector<u32> c(20, 0);
        c[16] = std::bit_cast<u32>(sx);
        c[17] = std::bit_cast<u32>(sy);
        return c;
    };
    // The accepted step is two texels of the input: for an input 320 wide it is 2/320 = 0.00625.
    const f32 sx = 2.0f / static_cast<f32>(iw);
    const f32 sy = 2.0f / static_cast<f32>(ih);
    SetShaderInputs(1, constants(sx, sy));
    Image& velocity = MakeImage(VK_FORMAT_R32G32_SFLOAT, iw, ih);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(velocity, r.inputs[0].texels);
    images.inputs = {&velocity};
    images.target = &target;
    SetTarget(r.width, r.height, 14, 7, 1);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunMotionTileMax(&context, &draw)) << log->Lines().back().text;
    ExpectMatches(r, Download(target));
    EXPECT_TRUE(log->Contains(", block 20"));

    // 19 and 21 times the target's size, and steps of one texel.
    struct Case {
        u32 scale;
        f32 step;
    };
    // The first two have the right step for their size but a ratio of 19 or 21. The third has the
    // ratio 20 with steps of a single texel. The images are not uploaded, as a refused draw reads
    // no texels.
    for (const Case& c : {Case{19, 2}, Case{21, 2}, Case{20, 1}}) {
        SCOPED_TRACE(c.scale);
        Image& other = MakeImage(VK_FORMAT_R32G32_SFLOAT, 16 * c.scale, 9 * c.scale);
        images.inputs = {&other};
        const f32 x = c.step / static_cast<f32>(16 * c.scale);
        const f32 y = c.step / static_cast<f32>(9 * c.scale);
        SetShaderInputs(1, constants(x, y));
        log->Clear();
        EXPECT_FALSE(RunMotionTileMax(&context, &draw));
        EXPECT_TRUE(log->Contains(fmt::format("Host pass motion_tile_max: left to the game, "
                                              "blocks: {}x{} into 16x9, steps {} {}",
                                              16 * c.scale, 9 * c.scale, x, y)));
    }
}

// There is no reference image here; the scene is made so that the result can be told in advance.
// Averaging a flat colour along a motion gives the same colour, so what varies is alpha, 0 in
// still tiles and 1 in moving ones, and column 0, which must stay as it is.
TEST_F(HostPassDevice, MotionGatherKeepsStillTilesAndAveragesAFlatFrame) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    constexpr u32 W = 64, H = 36;
    ps.pgm_hash = 0xae9a2520;
    std::vector<u32> c0(48, 0);
    // Dwords 46 and 47 are the noise scale, as the log line at the end shows with 3 and 2.
    c0[46] = std::bit_cast<u32>(3.0f);
    c0[47] = std::bit_cast<u32>(2.0f);
    SetShaderInputs(5, c0);
    // Constant buffer 1: the depth constants at dwords 20 and 21 (after buffer 0's words).
    std::vector<u32> c1(22, 0);
    c1[20] = std::bit_cast<u32>(0.1f);
    c1[21] = std::bit_cast<u32>(2.0f);
    // Has to follow SetShaderInputs, so that buffer 1 lies right behind the 48 dwords of buffer 0.
    // Its descriptor below uses the address ConstantsAddress + 192 for that reason.
    constant_memory.insert(constant_memory.end(), c1.begin(), c1.end());
    Shader::BufferResource second{};
    second.source = Shader::SharpSource::UserData;
    auto& words = ps.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
    // Taken before the insert: the current size is the index at which the new descriptor will
    // start.
    second.ud_offsets = {static_cast<u16>(words.size()), 0, 0, 0};
    ps.buffers.push_back(second);
    words.insert(words.end(), {static_cast<u32>(ConstantsAddress + 48 * 4), 0, 22 * 4, 0x00077FAC});

    Image& tiles = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 4, 2);
    Image& colour = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    Image& velocity = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    Image& noise = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 8, 8);
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, W, H);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    // The left tiles still, the right ones moving; a flat frame but for its first column.
    std::vector<f32> tile_texels(4 * 2 * 4, 0.0f);
    for (u32 y = 0; y < 2; ++y) {
        // Four tiles over 64 pixels make a tile 16 wide, so tiles 2 and 3 are the pixels from x =
        // 32 on. This agrees with the split at W / 2 in the check below.
        for (u32 x = 2; x < 4; ++x) {
            tile_texels[(y * 4 + x) * 4] = 0.05f;
        }
    }
    std::vector<f32> frame(std::size_t{W} * H * 4);
    std::vector<f32> motion(frame.size(), 0.0f);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // Red, green and blue are 0.25, 0.5 and 0.75 and alpha is 1. Three different values show a
        // swapped channel, which one grey would hide.
        frame[i] = i % 4 == 3 ? 1.0f : 0.25f * static_cast<f32>(i % 4 + 1);
        motion[i] = i % 4 == 0 ? 0.01f : 0.0f;
    }
    for (u32 y = 0; y < H; ++y) {
        // An outlier in a still tile: a pass that averaged here would smear the 9 into its
        // neighbours or pull column 0 down. It is 32 pixels from the nearest moving tile, so the
        // flat average there is not touched.
        frame[y * W * 4] = 9.0f; // column 0, red
    }
    Upload(tiles, tile_texels);
    Upload(colour, frame);
    Upload(velocity, motion);
    Upload(noise, std::vector<f32>(8 * 8 * 4, 0.5f));
    Upload(depth, std::vector<f32>(std::size_t{W} * H, 0.5f));
    images.inputs = {&tiles, &colour, &velocity, &noise, &depth};
    images.target = &target;
    SetTarget(W, H, 14, 7, 0);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunMotionGather(&context, &draw)) << log->Lines().back().text;
    const std::vector<f32> got = Download(target);
    u32 misses = 0;
    for (u32 y = 0; y < H; ++y) {
        // Starts at 1 because column 0 has its own colour and is checked after the inner loop.
        for (u32 x = 1; x < W; ++x) {
            const f32* texel = &got[(std::size_t{y} * W + x) * 4];
            const bool still = x < W / 2;
            for (u32 ch = 0; ch < 3; ++ch) {
                misses += std::abs(texel[ch] - 0.25f * static_cast<f32>(ch + 1)) > 1e-5f;
            }
            misses += texel[3] != (still ? 0.0f : 1.0f);
        }
        // Column 0 of a still tile keeps its own colour.
        misses += got[std::size_t{y} * W * 4] != 9.0f;
    }
    EXPECT_EQ(misses, 0u);
    EXPECT_TRUE(log->Contains(", noise scale 3 2, depth 0.1 2"));

    // The colour image has the target's size, so its format is the reason for this refusal.
    images.inputs[4] = &colour;
    EXPECT_FALSE(RunMotionGather(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass motion_gather: left to the game, inputs not at the "
                              "target's size, or no depth"));
    images.inputs[4] = &depth;
    // The second dword from the end is the size in the descriptor appended last, that of buffer 1.
    // 84 bytes hold dwords 0 to 20 and cut dword 21, the second depth constant.
    words[words.size() - 2] = 21 * 4; // buffer 1 short of dword 21
    EXPECT_FALSE(RunMotionGather(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass motion_gather: left to the game, constants not read"));
}

// The blur is laid over the frame already in the target, so the reference's third input is
// uploaded there. Afterwards a velocity of half the size and an empty constant buffer must both be
// refused.
TEST_F(HostPassDevice, MotionCompositeLaysTheBlurOverTheFrameByTheMotion) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("motion_composite");
    ps.pgm_hash = 0x5acb9dad;
    SetShaderInputs(2, {r.PushWord(3)});
    Image& velocity = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Image& blurred = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(velocity, r.inputs[0].texels);
    Upload(blurred, r.inputs[1].texels);
    Upload(target, r.inputs[2].texels);
    images.inputs = {&velocity, &blurred};
    images.target = &target;
    SetTarget(r.width, r.height, 14, 7, 1);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunMotionComposite(&context, &draw)) << log->Lines().back().text;
    ExpectMatches(r, Download(target));

    Image& half = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width / 2, r.height / 2);
    images.inputs = {&half, &blurred};
    EXPECT_FALSE(RunMotionComposite(&context, &draw));
    images.inputs = {&velocity, &blurred};
    SetShaderInputs(2, {});
    EXPECT_FALSE(RunMotionComposite(&context, &draw));
    // Both refusals share one text, so it is counted rather than searched for; a search would be
    // satisfied by the first of them.
    EXPECT_EQ(log->Count("Host pass motion_composite: left to the game, velocity not at the "
                         "target's size, or no constants"),
              2u);
}

// With the depth the same everywhere, the average along the way to the sun equals the value of a
// single sample, whatever the number and place of the samples. The expected picture is then one
// number computed on the CPU.
TEST_F(HostPassDevice, SunShaftsAverageTheSkyMetTowardsTheSun) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    constexpr u32 W = 64, H = 36;
    ps.pgm_hash = 0x4aa7c29f;
    // Bias, scale, sun (the centre: every sample stays on the screen), aspect, falloff 0,
    // cut, range: one visibility for every depth of 0.5, whatever the noise.
    const f32 bias = 0.2f, scale = 0.6f, cut = 1.2f, range = 0.5f; // visibility 0.4
    const std::vector<u32> constants{
        std::bit_cast<u32>(bias), std::bit_cast<u32>(scale), std::bit_cast<u32>(0.5f),
        std::bit_cast<u32>(0.5f), std::bit_cast<u32>(1.7f), 0,
        std::bit_cast<u32>(cut),  std::bit_cast<u32>(range)};
    // Replaces the sampler list instead of adding to it, so it can be called any number of times.
    // word0 carries the clamping and word2 the filters.
    const auto set_sampler = [&](u32 word0, u32 word2) {
        ps.samplers.clear();
        Shader::SamplerResource sampler{};
        sampler.source = Shader::SharpSource::WordByWord;
        sampler.inline_words = {word0, 0, word2, 0};
        ps.samplers.push_back(sampler);
    };
    SetShaderInputs(1, constants);
    set_sampler(0x12, 0);
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, W, H);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    images.inputs = {&depth};
    images.target = &target;
    SetTarget(W, H, 14, 7, 1);
    const HostPassDraw draw = Draw();
    // For depth 0.5: 1 / (0.6 * 0.5 + 0.2) = 2, times the range 0.5 gives 1, minus 1.2 * 0.5
    // leaves 0.4. The result lies inside 0 to 1, so the clamp does not hide an error in the terms.
    const f32 vis = std::clamp(range * (1.0f / (scale * 0.5f + bias)) - cut * range, 0.0f, 1.0f);
    struct Case {
        f32 depth;
        u32 word2; ///< the game sampler's filters
        f32 expected;
    };
    // Depth 0 is open sky whatever the range terms. A bilinear game sampler meets a depth
    // format the device cannot filter linearly: nearest instead, one line.
    for (const Case& c : {Case{0.5f, 0, vis}, Case{0.0f, 0, 1.0f}, Case{0.5f, 1u << 20, vis}}) {
        SCOPED_TRACE(c.depth);
        Upload(depth, std::vector<f32>(std::size_t{W} * H, c.depth));
        set_sampler(0x12, c.word2);
        ASSERT_TRUE(RunSunShafts(&context, &draw)) << log->Lines().back().text;
        const std::vector<f32> got = Download(target);
        u32 misses = 0;
        // Goes over the raw floats, so all four channels of each texel must hold the visibility
        // and the export map has no influence on the check.
        for (const f32 v : got) {
            misses += std::abs(v - c.expected) > 1e-5f;
        }
        EXPECT_EQ(misses, 0u) << got[0] << " expected " << c.expected;
    }
    EXPECT_TRUE(log->Contains("Host pass sun_shafts: 64x36 R32G32B32A32Sfloat, export map "
                              "0x03000102, depth 64x36 point, sun 0.5 0.5, depth bias 0.2 "
                              "scale 0.6"));
    EXPECT_EQ(log->Count("Host pass sun_shafts: D32Sfloat has no linear filtering, sampled by "
                         "nearest"),
              1u);
    // The bilinear sampler was served by the nearest route, so the linear variant must not have
    // made a pipeline.
    EXPECT_EQ(GetState().sun_shafts_linear.PipelineCount(), 0u);

    struct Refusal {
        const char* reason;
        std::function<void()> prepare;
    };
    Image& colour = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    // The two clamping cases break different parts of word 0. Read three bits at a time, 0x12 is 2
    // and 2, 0x10 is 0 and 2, and 0x0A is 2 and 1, so the pass has to look at both fields. The
    // constants case sets the sampler again after SetShaderInputs, to leave the constants as the
    // one thing that is wrong.
    const Refusal cases[] = {
        {"input 0 is the target", [&] { images.inputs = {&target}; }},
        {"input not depth", [&] { images.inputs = {&colour}; }},
        {"no sampler", [&] { ps.samplers.clear(); }},
        {"sampler not clamped to the edge", [&] { set_sampler(0x10, 0); }},
        {"sampler not clamped to the edge", [&] { set_sampler(0x0A, 0); }},
        {"constants not read",
         [&] {
             SetShaderInputs(1, std::vector<u32>(constants.begin(), constants.begin() + 4));
             set_sampler(0x12, 0);
         }},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.reason);
        c.prepare();
        log->Clear();
        EXPECT_FALSE(RunSunShafts(&context, &draw));
        EXPECT_TRUE(
            log->Contains(std::string{"Host pass sun_shafts: left to the game, "} + c.reason));
        images.inputs = {&depth};
        SetShaderInputs(1, constants);
        set_sampler(0x12, 0);
    }
}

/// The edges of a picture as the game's edge detection finds them: (left, top) per texel,
/// nothing where neither.
std::vector<std::optional<std::array<f32, 2>>> ExpectedEdges(const std::vector<f32>& picture,
                                                             u32 w, u32 h) {
    // Reads a colour with the coordinates clamped to the picture. A texel in column 0 is its own
    // left neighbour, so its difference is 0 and the border of the picture does not count as an
    // edge; the same holds for row 0 and the top.
    const auto at = [&](int x, int y) {
        x = std::clamp(x, 0, static_cast<int>(w) - 1);
        y = std::clamp(y, 0, static_cast<int>(h) - 1);
        const f32* t = &picture[(std::size_t(y) * w + x) * 4];
        return std::array<f32, 3>{t[0], t[1], t[2]};
    };
    // The largest difference of the three colour channels, so a change in one channel is enough
    // for an edge.
    const auto delta = [](const std::array<f32, 3>& a, const std::array<f32, 3>& b) {
        return std::max(std::abs(a[2] - b[2]), std::max(std::abs(a[0] - b[0]), std::abs(a[1] - b[1])));
    };
    std::vector<std::optional<std::array<f32, 2>>> edges(std::size_t{w} * h);
    for (int y = 0; y < static_cast<int>(h); ++y) {
        for (int x = 0; x < static_cast<int>(w); ++x) {
            const auto here = at(x, y);
            const f32 d_left = delta(here, at(x - 1, y));
            const f32 d_top = delta(here, at(x, y - 1));
            const f32 e_left = d_left >= 0.1f ? 1.0f : 0.0f;
            const f32 e_top = d_top >= 0.1f ? 1.0f : 0.0f;
            // Decided before the suppression below. A texel whose edges are both suppressed
            // afterwards still gets an entry, (0, 0): the pass writes it and marks the stencil,
            // whereas a texel skipped here keeps its old contents.
            if (e_left == 0 && e_top == 0) {
                continue;
            }
            // The strongest difference around the texel, one further step to the left and the top
            // included. An edge survives if it is at least half as strong: beside a difference of
            // 1, one of 0.3 is dropped since 0.6 < 1, and one of 0.5 stays.
            const f32 most = std::max({delta(here, at(x + 1, y)), delta(here, at(x, y + 1)),
                                       delta(here, at(x - 2, y)), delta(here, at(x, y - 2)),
                                       d_left, d_top});
            edges[std::size_t(y) * w + x] =
                std::array<f32, 2>{2 * d_left >= most ? e_left : 0.0f,
                                   2 * d_top >= most ? e_top : 0.0f};
        }
    }
    return edges;
}

// Adds what the anti-aliasing passes need beyond the base fixture: the vertex shader they expect
// with its texel step, and helpers for the stencil registers and the sampler.
class AaDevice : public HostPassDevice {
protected:
    static constexpr u32 W = 64, H = 36;

    void SetUp() override {
        HostPassDevice::SetUp();
        if (!scheduler) {
            return;
        }
        // The edge pass refuses a draw whose vertex shader it does not know or whose step it
        // cannot read, so both are set for all tests of this class.
        SetVertexStep(W, H);
        vs.pgm_hash = 0xb9758f18;
    }

    /// Stencil on: always pass, replace with test value 1 on pass, all bits written.
    void SetStencil(u32 func, u32 zpass, u32 test, u32 op_value) {
        (*regs)[Regs::DB_DEPTH_CONTROL] = 1u | (func << 8);
        (*regs)[Regs::DB_STENCIL_READ_BASE] = 0x5000;
        (*regs)[Regs::DB_STENCIL_INFO] = 1;
        (*regs)[Regs::DB_Z_INFO] = 3;
        (*regs)[Regs::DB_Z_READ_BASE] = 0x4000;
        (*regs)[Regs::DB_STENCIL_CONTROL] = zpass << 4;
        (*regs)[Regs::DB_STENCILREFMASK] = test | (0xFFu << 8) | (0xFFu << 16) | (op_value << 24);
    }

    // Makes the list exactly one sampler long. The filter is whatever word2 says: 0 gives point
    // sampling, and the weights test passes bits that make it bilinear.
    void SetPointSampler(u32 word0, u32 word2) {
        Shader::SamplerResource sampler{};
        sampler.source = Shader::SharpSource::WordByWord;
        sampler.inline_words = {word0, 0, word2, 0};
        ps.samplers.assign(1, sampler);
    }

};

// Compares the pass with ExpectedEdges on a made-up picture, texel by texel, and the stencil with
// it. Where the CPU version finds an edge the target holds the edge values and the stencil 1;
// elsewhere both must be as they were before the draw.
TEST_F(AaDevice, EdgesMarkLeftAndTopEdgesAndTheirStencil) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    ps.pgm_hash = 0xabc3c768;
    SetShaderInputs(1, {});
    SetPointSampler(0x12, 0);
    // Blocks of levels 0, 0.1 (a delta of exactly 0.1 is an edge), 0.3 and 1, and a strong
    // edge beside a weak one that it suppresses.
    std::vector<f32> texels(std::size_t{W} * H * 4, 0.0f);
    const f32 levels[] = {0.0f, 0.1f, 0.3f, 1.0f, 0.05f};
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            // Picks a level from the block, 5 wide and 3 high, and from whether x and y are both
            // odd. For x = 7, y = 4 the index is (7 + 3 + 0) % 5 = 0, and for y = 5 it is 11 % 5 =
            // 1, level 0.1. The mix gives edges of many strengths side by side.
            const f32 v = levels[((x / 5) * 7 + (y / 3) * 3 + (x * y) % 2) % 5];
            for (u32 c = 0; c < 3; ++c) {
                // The full level moves from channel to channel with x while the other two hold
                // half of it, so a detection that looked at a single channel would miss edges.
                texels[(std::size_t{y} * W + x) * 4 + c] = c == x % 3 ? v : v * 0.5f;
            }
            texels[(std::size_t{y} * W + x) * 4 + 3] = 1.0f;
        }
    }
    Image& picture = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT_S8_UINT, W, H);
    Upload(picture, texels);
    // Edge values are 0 or 1, so 0.5 marks a texel that the pass left alone.
    const std::vector<f32> before(texels.size(), 0.5f);
    Upload(target, before);
    UploadStencil(depth, std::vector<u8>(std::size_t{W} * H, 0));
    images.inputs = {&picture};
    images.target = &target;
    images.depth_target = &depth;
    SetTarget(W, H, 14, 7, 1); // export map 0x03000102: left into blue, top into green
    SetStencil(7, 3, 1, 0);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunAaEdges(&context, &draw)) << log->Lines().back().text;
    const std::vector<f32> got = Download(target);
    const std::vector<u8> stencil = DownloadStencil(depth);
    const auto edges = ExpectedEdges(texels, W, H);
    u32 misses = 0, drawn = 0;
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const f32* t = &got[i * 4];
        const std::array<f32, 4> want =
            edges[i] ? std::array<f32, 4>{0, (*edges[i])[1], (*edges[i])[0], 0}
                     : std::array<f32, 4>{0.5f, 0.5f, 0.5f, 0.5f};
        drawn += edges[i].has_value();
        // The comparisons are joined into one truth value, so a texel adds at most 1 however much
        // of it is wrong. The stencil is part of it: 1 where the texel was written, 0 where the
        // pixel was demoted.
        misses += t[0] != want[0] || t[1] != want[1] || t[2] != want[2] || t[3] != want[3] ||
                  stencil[i] != (edges[i] ? 1 : 0);
        if (misses == 1 && (t[1] != want[1] || t[2] != want[2])) {
            ADD_FAILURE() << "texel " << i % W << "," << i / W << ": " << t[2] << " " << t[1];
        }
    }
    EXPECT_EQ(misses, 0u);
    // These two limits keep the picture useful: with hardly any edges, or hardly any texels
    // without one, half of the comparison above would test nothing.
    EXPECT_GT(drawn, 100u);
    EXPECT_LT(drawn, W * H - 100u);
    EXPECT_TRUE(log->Contains("Host pass aa_edges: 64x36 R32G32B32A32Sfloat, export map "
                              "0x03000102, step 0.015625 0.027777778, stencil D32SfloatS8Uint "
                              "compare Always ops Keep/Replace/Keep ref 0x1 mask 0xff write 0xff"));

    // Without the stencil: no stencil test and no text.
    (*regs)[Regs::DB_DEPTH_CONTROL] = 0;
    ASSERT_TRUE(RunAaEdges(&context, &draw));
    EXPECT_EQ(log->Count("Host pass aa_edges: 64x36"), 2u);
    EXPECT_EQ(log->Count("step 0.015625 0.027777778, stencil"), 1u);
    // The stencil state is part of the pipeline, so the draw without it needs a second one.
    EXPECT_EQ(GetState().aa_edges.pipeline.PipelineCount(), 2u);
}

TEST_F(AaDevice, StencilUsesThePassesCannotReproduceAreLeftToTheGame) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    ps.pgm_hash = 0xabc3c768;
    SetShaderInputs(1, {});
    SetPointSampler(0x12, 0);
    Image& picture = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT_S8_UINT, W, H);
    Image& half = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W / 2, H);
    images.inputs = {&picture};
    images.target = &target;
    images.depth_target = &depth;
    SetTarget(W, H, 14, 7, 1);
    struct Case {
        const char* reason; ///< nullptr: taken
        std::function<void()> prepare;
    };
    // Replace and compare share one reference value on the host, whereas the game has a test value
    // and an op value. The first two cases differ in nothing but whether the two are equal. Those
    // after them add depth testing, back faces, a stencil clear and view bits; the rest concern
    // images, samplers and the vertex shader, with the stencil off.
    const Case cases[] = {
        // The op value with a test that uses the test value: one reference only when equal.
        {"stencil: func 3 test 0x1 mask 0xff write 0xff op 0x2, ops 0/4/0, back 0, depth 0, "
         "clear 0",
         [&] { SetStencil(3, 4, 1, 2); }},
        {nullptr, [&] { SetStencil(3, 4, 2, 2); }},
        {"stencil: func 7 test 0x1 mask 0xff write 0xff op 0x0, ops 0/3/0, back 0, depth 1, "
         "clear 0",
         [&] {
             // SetStencil assigns DB_DEPTH_CONTROL outright, so the extra bit must be or-ed in
             // after it.
             SetStencil(7, 3, 1, 0);
             (*regs)[Regs::DB_DEPTH_CONTROL] |= 2;
         }},
        {"back 1",
         [&] {
             SetStencil(7, 3, 1, 0);
             (*regs)[Regs::DB_DEPTH_CONTROL] |= 1u << 7;
         }},
        {"clear 1",
         [&] {
             SetStencil(7, 3, 1, 0);
             (*regs)[Regs::DB_RENDER_CONTROL] = 2;
         }},
        {"stencil: func 7",
         [&] {
             SetStencil(7, 3, 1, 0);
             (*regs)[Regs::DB_DEPTH_VIEW] = 1u << 25;
         }},
        {"depth format 2",
         [&] {
             SetStencil(7, 3, 1, 0);
             (*regs)[Regs::DB_Z_INFO] = 2;
         }},
        {"input 0 is the target", [&] { images.inputs = {&target}; }},
        {"picture 32x36 R32G32B32A32Sfloat, target 64x36", [&] { images.inputs = {&half}; }},
        {"picture 64x36 R32G32B32A32Sfloat, target 64x36, a second target",
         [&] {
             (*regs)[Regs::ColorTarget(1)] = 0x2000;
             (*regs)[Regs::ColorTarget(1) + 4] = 10u << 2;
         }},
        {"2 samplers", [&] { ps.samplers.push_back(ps.samplers[0]); }},
        {"sampler not point and clamped", [&] { SetPointSampler(0x12, 1u << 20); }},
        {"sampler not point and clamped", [&] { SetPointSampler(0x10, 0); }},
        {"vertex shader 0x1234 or its step not read", [&] { vs.pgm_hash = 0x1234; }},
        {"vertex shader 0xb9758f18 or its step not read",
         [&] { vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data[6] = 17 * 4; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason ? c.reason : "taken");
        c.prepare();
        log->Clear();
        GetState().aa_edges.left_to_game = 0;
        const HostPassDraw draw = Draw();
        EXPECT_EQ(RunAaEdges(&context, &draw), c.reason == nullptr);
        if (c.reason) {
            EXPECT_TRUE(log->Contains(c.reason)) << log->Lines().back().text;
        }
        // Clearing DB_DEPTH_CONTROL turns the stencil off. The other stencil registers and the
        // depth format may then keep what a case wrote, since the later cases without stencil are
        // not judged by them, and those with it call SetStencil again.
        for (const u32 r : {Regs::DB_DEPTH_CONTROL, Regs::DB_RENDER_CONTROL, Regs::DB_DEPTH_VIEW,
                            Regs::ColorTarget(1), Regs::ColorTarget(1) + 4}) {
            (*regs)[r] = 0;
        }
        images.inputs = {&picture};
        SetPointSampler(0x12, 0);
        vs.pgm_hash = 0xb9758f18;
        // Dword 6 of the vertex shader's user data is the size in bytes of the buffer that holds
        // the step. 72 bytes reach the end of it; the 68 of the last case cut its second half.
        vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data[6] = 18 * 4;
    }
}

// Decodes an IEEE half. Normal numbers put the hidden bit back and scale by the exponent less 25:
// 0x3C00 has exponent 15 and mantissa 0, so 1024 * 2^-10 = 1. Exponent 0 covers zero and the
// subnormals in steps of 2^-24, and exponent 31 is infinity, or NaN with a mantissa.
f32 HalfToFloat(u16 h) {
    const u32 sign = (h >> 15) & 1, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    const f32 value = exponent == 0    ? std::ldexp(static_cast<f32>(mantissa), -24)
                      : exponent == 31 ? (mantissa ? std::nanf("") : INFINITY)
                                       : std::ldexp(static_cast<f32>(mantissa | 0x400),
                                                    static_cast<int>(exponent) - 25);
    return sign ? -value : value;
}

// The pass writes two targets at once: the blended colour, and the length of the motion into a
// target with a single half-float channel. The colour is compared with the reference as elsewhere;
// the second target is unpacked here by hand.
TEST_F(AaDevice, BlendMixesNeighboursInLinearLightAndWritesTheMotionLength) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("aa_blend");
    ASSERT_EQ(r.inputs.size(), 3u);
    ps.pgm_hash = 0x947b9a11;
    std::vector<u32> constants(18, 0);
    constants[16] = r.PushWord(4);
    constants[17] = r.PushWord(5);
    // Rebuilds the list from three pairs of word 0 and word 2, so a case can replace one sampler
    // and keep the other two.
    const auto set_samplers = [&](std::array<std::pair<u32, u32>, 3> words) {
        ps.samplers.clear();
        for (const auto& [word0, word2] : words) {
            Shader::SamplerResource sampler{};
            sampler.source = Shader::SharpSource::WordByWord;
            sampler.inline_words = {word0, 0, word2, 0};
            ps.samplers.push_back(sampler);
        }
    };
    constexpr u32 Bilinear = 5u << 20;
    // The pass wants the weights and the colour sampled bilinearly and the motion by point, all
    // clamped. The sampler cases below break these one by one.
    const std::array<std::pair<u32, u32>, 3> good{
        {{0x12, Bilinear}, {0x12, 0}, {0x12, Bilinear}}};
    SetShaderInputs(3, constants);
    set_samplers(good);
    Image& weights = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Image& motion = MakeImage(VK_FORMAT_R16G16_SFLOAT, r.width, r.height);
    Image& colour = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Image& speed = MakeImage(VK_FORMAT_R16_SFLOAT, r.width, r.height);
    Upload(weights, r.inputs[0].texels);
    Upload(motion, r.inputs[1].texels);
    Upload(colour, r.inputs[2].texels);
    images.inputs = {&weights, &motion, &colour};
    images.target = &target;
    images.target1 = &speed;
    SetTarget(r.width, r.height, 14, 7, 1);
    const u32 cb1 = Regs::ColorTarget(1);
    (*regs)[cb1] = 0x2f4000;
    (*regs)[cb1 + 4] = (2u << 2) | (7u << 8); // one 16-bit float channel
    // The second target has its own extent, width in the low and height in the high 16 bits. It
    // has to match the first for the two to be drawn together.
    extents[1] = r.width | (r.height << 16);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunAaBlend(&context, &draw)) << log->Lines().back().text;
    ExpectMatches(r, Download(target));
    const std::vector<f32> packed = Download(speed);
    // Download returns raw memory as 32-bit floats, and one of those holds two half-float texels.
    // For 64x36 texels that is 1152 floats and 2304 halves.
    std::vector<u16> halves(packed.size() * 2);
    std::memcpy(halves.data(), packed.data(), halves.size() * 2);
    u32 misses = 0;
    for (std::size_t i = 0; i < std::size_t{r.width} * r.height; ++i) {
        // The reference keeps the motion length in its fourth channel, and target 1 receives the
        // same value. The tolerance is mostly relative, as rounding to a half is; the small
        // absolute part covers lengths near 0.
        const f32 want = r.expected[i * 4 + 3];
        misses += std::abs(HalfToFloat(halves[i]) - want) > 1e-3f * std::abs(want) + 1e-4f;
    }
    EXPECT_EQ(misses, 0u);
    EXPECT_EQ(speed.flags & 0xF, Image::GpuModified);
    EXPECT_TRUE(log->Contains("Host pass aa_blend: 0: dst_sel "));
    EXPECT_TRUE(log->Contains("; target 1: data 2 number 7 conversion 0 swizzle 4000"));
    EXPECT_TRUE(log->Contains("Host pass aa_blend: 64x36 R32G32B32A32Sfloat, export map "
                              "0x03000102, target 1 R16Sfloat export map 0x03020100, step "
                              "0.015625 0.027777778"));

    struct Case {
        const char* reason;
        std::function<void()> prepare;
    };
    Image& wide = MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, r.width, r.height);
    // The cases run from images to samplers to constants. A third colour target with a format is
    // reported under the text of target 1. In the constants case the samplers are set again after
    // SetShaderInputs, so that the missing dword 17 is the sole fault.
    const Case cases[] = {
        {"input 1 is the target", [&] { images.inputs[1] = &target; }},
        {"input 2 not found", [&] { images.inputs[2] = nullptr; }},
        {"target 1 not found", [&] { images.target1 = nullptr; }},
        {"target 1 64x36 R32G32B32A32Sfloat", [&] { images.target1 = &target; }},
        {"target 1 64x36 R16Sfloat",
         [&] {
             (*regs)[Regs::ColorTarget(2)] = 0x3f4000;
             (*regs)[Regs::ColorTarget(2) + 4] = 10u << 2;
         }},
        {"inputs 64x36 R32G32B32A32Sfloat, 64x36 R16G16B16A16Sfloat, 64x36 R32G32B32A32Sfloat",
         [&] { images.inputs[1] = &wide; }},
        {"4 samplers", [&] { ps.samplers.push_back(ps.samplers[0]); }},
        {"sampler 0 bilinear, not clamped", [&] { set_samplers({{{0x10, Bilinear}, good[1], good[2]}}); }},
        {"sampler 0 point, not clamped", [&] { set_samplers({{{0x0A, 0}, good[1], good[2]}}); }},
        {"sampler 1 bilinear, clamped", [&] { set_samplers({{good[0], {0x12, Bilinear}, good[2]}}); }},
        {"sampler 2 point, clamped", [&] { set_samplers({{good[0], good[1], {0x12, 0}}}); }},
        {"constants not read",
         [&] {
             SetShaderInputs(3, std::vector<u32>(constants.begin(), constants.begin() + 17));
             set_samplers(good);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        c.prepare();
        log->Clear();
        GetState().aa_blend.left_to_game = 0;
        EXPECT_FALSE(RunAaBlend(&context, &draw));
        EXPECT_TRUE(
            log->Contains(std::string{"Host pass aa_blend: left to the game, "} + c.reason));
        images.inputs = {&weights, &motion, &colour};
        images.target1 = &speed;
        (*regs)[Regs::ColorTarget(2)] = 0;
        (*regs)[Regs::ColorTarget(2) + 4] = 0;
        SetShaderInputs(3, constants);
        set_samplers(good);
    }
    // A colour target 2 without a format does not stop the pass.
    (*regs)[Regs::ColorTarget(2)] = 0x3f4000;
    // The format word of target 2 was set back to 0 at the end of the loop, so this line's draw
    // has an address there but no format, unlike the refused case.
    EXPECT_TRUE(RunAaBlend(&context, &draw));
}

/// The blend-weight computation on the CPU, over an edges image of 0s and 1s, with area and
/// search tables whose texels hold their own coordinates (texel index over size, in r for x and
/// g for y), so that a bilinear read anywhere returns where it read.
class WeightsPort {
public:
    // Keeps a reference to the edges and no copy, so the vector has to outlive the port and must
    // not change while it is in use.
    WeightsPort(const std::vector<f32>& edges, u32 w, u32 h) : edges{edges}, w{w}, h{h} {}

    /// The weights (x, y, z, w) of the pixel.
    std::array<f32, 4> Pixel(u32 px_x, u32 px_y) const {
        const f32 sx = 1.0f / static_cast<f32>(w), sy = 1.0f / static_cast<f32>(h);
        const f32 u = (static_cast<f32>(px_x) + 0.5f) * sx;
        const f32 v = (static_cast<f32>(px_y) + 0.5f) * sy;
        // The starts lie between texel centres on purpose, so that one bilinear read covers two
        // texels of the line. left0 weighs the pixel's own texel with 0.75 and its left neighbour
        // with 0.25, and the row lies an eighth of a texel up, which weighs the own row with 0.875
        // and the row above with 0.125.
        const f32 left0 = u - 0.25f * sx, right0 = u + 1.25f * sx;
        const f32 up0 = v - 0.25f * sy, down0 = v + 1.25f * sy;
        const f32 row = v - 0.125f * sy, column = u - 0.125f * sx;
        // Limits a search to 32 texels to either side, which is 16 steps of two.
        const f32 left_end = left0 - 32 * sx, right_end = right0 + 32 * sx;
        const f32 up_end = up0 - 32 * sy, down_end = down0 + 32 * sy;
        const f32 px = static_cast<f32>(w) * u, py = static_cast<f32>(h) * v;
        const auto e = E(u, v);
        std::array<f32, 4> out{};
        // e is read at the pixel's centre, where the whole weight falls on its own texel, so these
        // are the plain edge flags. Red, the left edge, leads to the vertical search; green, the
        // top edge, to the horizontal one. A pixel may have both and then gets all four weights.
        bool vertical = e[0] > 0;
        if (e[1] > 0) {
            // Edges here are never diagonal (the test lines are straight): no diagonal weight.
            const f32 left = Search(true, row, left0, left_end, -1, sx, 0.0078125f);
            const f32 right = Search(true, row, right0, right_end, 1, sx, 0.5234375f);
            // The distance to the end of the line in whole texels, negative to the left. Rounding
            // removes the small error that the search leaves.
            const f32 dl = Nearest(static_cast<f32>(w) * left - px);
            const f32 dr = Nearest(static_cast<f32>(w) * right - px);
            // Reads the crossing edges a quarter texel above the row, so one value tells which
            // rows have one: 0.25 for the row above, 0.75 for the own row, 1 for both. Times 4 and
            // rounded, this is a code of 0, 1, 3 or 4.
            const f32 e1 = E(left, up0)[0];
            const f32 e2 = E(right + sx, up0)[0];
            // The code picks a block of 16 texels in the 160 wide and 560 high area table, and the
            // root of the distance the texel inside it. Code 3 and distance 4 give 3 * 16 + 2 +
            // 0.5 = 50.5 texels in x, the centre of texel 50.
            const auto a = A(Nearest(4 * e1) * 0.1f + std::sqrt(std::abs(dl)) / 160 + 0.5f / 160,
                             Nearest(4 * e2) * (16.0f / 560) + std::sqrt(std::abs(dr)) / 560 +
                                 0.5f / 560);
            const auto k = Corner(dl, dr);
            // Lowers a weight where the line turns a corner: f1 looks for crossing edges one row
            // below the line's row, f2 two rows above it, at both ends. Corner decides how much
            // each end counts.
            const f32 f1 = 1 - k[0] * E(left, v + sy)[0] - k[1] * E(right + sx, v + sy)[0];
            const f32 f2 = 1 - k[0] * E(left, v - 2 * sy)[0] - k[1] * E(right + sx, v - 2 * sy)[0];
            out[0] = a[0] * std::clamp(f1, 0.0f, 1.0f);
            out[1] = a[1] * std::clamp(f2, 0.0f, 1.0f);
        }
        // The same computation turned by a quarter: x and y change places, red and green too, and
        // the results go to the last two weights.
        if (vertical) {
            const f32 up = Search(false, column, up0, up_end, -1, sy, 0.0078125f);
            const f32 down = Search(false, column, down0, down_end, 1, sy, 0.5234375f);
            const f32 du = Nearest(static_cast<f32>(h) * up - py);
            const f32 dd = Nearest(static_cast<f32>(h) * down - py);
            const auto k = Corner(du, dd);
            const f32 f1 = 1 - k[0] * E(u + sx, up)[1] - k[1] * E(u + sx, down + sy)[1];
            const f32 f2 = 1 - k[0] * E(u - 2 * sx, up)[1] - k[1] * E(u - 2 * sx, down + sy)[1];
            const f32 e1 = E(left0, up)[1];
            const f32 e2 = E(left0, down + sy)[1];
            const auto a = A(Nearest(4 * e1) * 0.1f + std::sqrt(std::abs(du)) / 160 + 0.5f / 160,
                             Nearest(4 * e2) * (16.0f / 560) + std::sqrt(std::abs(dd)) / 560 +
                                 0.5f / 560);
            out[2] = a[0] * std::clamp(f1, 0.0f, 1.0f);
            out[3] = a[1] * std::clamp(f2, 0.0f, 1.0f);
        }
        return out;
    }

    /// What a bilinear read of a coordinate-encoded table of size n returns at t.
    static f32 Encoded(f32 t, u32 n) {
        // The centre of texel i, (i + 0.5) / n, returns i / n. Reads beyond the outer centres are
        // held at 0 and (n - 1) / n, as a sampler clamped to the edge does.
        return std::clamp(t * static_cast<f32>(n) - 0.5f, 0.0f, static_cast<f32>(n - 1)) /
               static_cast<f32>(n);
    }

private:
    // Rounds halves upwards for negative values too: -2.5 gives -2, where std::round would give
    // -3. The distances here can be negative, so the two are not interchangeable.
    static f32 Nearest(f32 t) { return std::floor(t + 0.5f); }
    // Gives the nearer end of the line the whole share of 0.75 and the farther one nothing; ends
    // at equal distance get 0.375 each. Distances 2 and 5 give (0.75, 0). At least one comparison
    // holds for numbers, so the divisor is 1 or 2.
    static std::array<f32, 2> Corner(f32 first, f32 second) {
        const bool a = std::abs(second) >= std::abs(first);
        const bool b = std::abs(first) >= std::abs(second);
        const f32 share = 0.75f / static_cast<f32>(int{a} + int{b});
        return {a ? share : 0.0f, b ? share : 0.0f};
    }
    static std::array<f32, 2> A(f32 x, f32 y) { return {Encoded(x, 160), Encoded(y, 560)}; }
    static f32 SearchOffset(f32 c, f32 a, f32 column) {
        return 3.25f - 2.00787401f * Encoded(0.5f * c + column, 64);
    }
    /// An edge search from `start` towards `end` (`dir` -1 or 1) in steps of two texels, along
    /// the row at y = `across` (horizontal) or the column at x = `across`, while the edge along
    /// the walk holds and none crosses it: where it stopped, moved back by the search table's
    /// offset (`side` picks the table's half).
    f32 Search(bool horizontal, f32 across, f32 start, f32 end, f32 dir, f32 texel,
               f32 side) const {
        // cross and along start as if the line went on, so the first read takes place whenever the
        // start has not passed the end.
        f32 t = start, cross = 0, along = 1;
        // With both texels of the line set, a read gives 0.875, above the limit 0.8281. If either
        // is missing, it falls to 0.65625 or less and the walk stops. A crossing edge of any
        // weight stops it as well.
        while ((dir < 0 ? t > end : t < end) && along > 0.8281f && cross == 0) {
            const auto s = horizontal ? E(t, across) : E(across, t);
            cross = s[horizontal ? 0 : 1];
            along = s[horizontal ? 1 : 0];
            t += dir * 2 * texel;
        }
        // t has already moved past the last read when the loop ends, so the end of the line lies
        // behind it. The table value says how far to go back, at most 3.25 texels.
        return t - dir * texel * SearchOffset(cross, along, side);
    }
    /// Bilinear (r, g) of the edges at (x, y), clamped to the edge.
    std::array<f32, 2> E(f32 x, f32 y) const {
        // In this scale a texel centre is a whole number, so x0 is the left one of the two texels
        // that are mixed and the fraction is the weight of the right one.
        const f32 fx = x * static_cast<f32>(w) - 0.5f, fy = y * static_cast<f32>(h) - 0.5f;
        const f32 x0 = std::floor(fx), y0 = std::floor(fy);
        // The device weighs with 8 fraction bits.
        const f32 ax = std::round((fx - x0) * 256) / 256, ay = std::round((fy - y0) * 256) / 256;
        std::array<f32, 2> sum{};
        for (int j = 0; j < 2; ++j) {
            for (int i = 0; i < 2; ++i) {
                // Each texel index is clamped by itself, so a read outside the image repeats the
                // border texel and the four weights still add up to 1.
                const int tx = std::clamp(static_cast<int>(x0) + i, 0, static_cast<int>(w) - 1);
                const int ty = std::clamp(static_cast<int>(y0) + j, 0, static_cast<int>(h) - 1);
                const f32 weight = (i ? ax : 1 - ax) * (j ? ay : 1 - ay);
                for (int c = 0; c < 2; ++c) {
                    sum[c] += weight * edges[(std::size_t(ty) * w + tx) * 4 + c];
                }
            }
        }
        return sum;
    }

    const std::vector<f32>& edges;
    u32 w, h;
};

// Draws straight lines of known lengths as edges, lets the pass compute the weights and compares
// each pixel with WeightsPort. The input is also the target, so the pass has to work from a copy.
// The refusals then cover the tables, the descriptor of slot 0, the sampler and the constants.
TEST_F(AaDevice, WeightsMeasureLinesThroughTheGamesTables) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    ps.pgm_hash = 0x961c93ba;
    // A height of a power of two: texel centres sample exactly one row (the device rounds
    // v * 36 - 0.5 at some centres onto the next row's weight).
    constexpr u32 H = 32;
    // Constants 12 to 19: the table layers (0) and the texel and target sizes.
    std::vector<u32> constants(20, 0);
    constants[16] = std::bit_cast<u32>(1.0f / W);
    constants[17] = std::bit_cast<u32>(1.0f / H);
    constants[18] = std::bit_cast<u32>(f32{W});
    constants[19] = std::bit_cast<u32>(f32{H});
    SetShaderInputs(3, constants);
    // Slot 0 reads the target: its descriptor's format (32-bit float, four channels) and
    // selects x, y, z, w.
    auto& words = ps.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
    // words is a reference to the live user data, so writing here changes the descriptor the pass
    // will read. Each of the three images takes eight dwords, which puts the constant buffer's
    // descriptor at 24 and its size at 26.
    words[1] = (14u << 20) | (7u << 26);
    words[3] = 0x90000000u | 4 | (5 << 3) | (6 << 6) | (7 << 9);
    SetPointSampler(0x12, 5u << 20);
    // Top edges (green): lines of 1 to 20 texels in rows 2, 5, .. ; left edges (red): lines
    // of 1 to 20 texels in columns 40 and beyond; two lines end at a crossing edge.
    std::vector<f32> edges(std::size_t{W} * H * 4, 0.0f);
    // Channel 1 marks a top edge and channel 0 a left edge, the same meaning the port gives them.
    const auto set = [&](u32 x, u32 y, u32 c) { edges[(std::size_t{y} * W + x) * 4 + c] = 1.0f; };
    // The first line of a pair lies in row 3 * len from column 2, the second in the row above from
    // column 14, or from 24 for the longer ones, so that two lines do not run into each other.
    // With len = 10 the rows are 30 and 29, within the 32 of the target.
    for (u32 len = 1; len <= 10; ++len) {
        for (u32 x = 0; x < len; ++x) {
            set(2 + x, 3 * len, 1);
            set(14 + x + (len > 5 ? 10 : 0), 3 * len - 1, 1);
        }
    }
    // Lengths 11 to 20 go into the columns 40, 42, .. 58 from row 1 downwards; the longest ends in
    // row 20.
    for (u32 len = 11; len <= 20; ++len) {
        for (u32 i = 0; i < len; ++i) {
            set(40 + 2 * (len - 11), 1 + i, 0);
        }
    }
    set(13, 2, 0); // a crossing edge at the end of a line
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    Image& area = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 160, 560);
    Image& search = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 16);
    // Fills a table with its own coordinates, x / w in red and y / h in green. This is what
    // WeightsPort::Encoded assumes about both tables.
    const auto encoded = [](u32 w, u32 h) {
        std::vector<f32> t(std::size_t{w} * h * 4, 0.0f);
        for (u32 y = 0; y < h; ++y) {
            for (u32 x = 0; x < w; ++x) {
                t[(std::size_t{y} * w + x) * 4] = static_cast<f32>(x) / static_cast<f32>(w);
                t[(std::size_t{y} * w + x) * 4 + 1] = static_cast<f32>(y) / static_cast<f32>(h);
            }
        }
        return t;
    };
    Upload(target, edges);
    Upload(area, encoded(160, 560));
    Upload(search, encoded(64, 16));
    // The target comes first in the list as an input. The pass accepts it in this slot and rejects
    // another image there, as the first case below shows.
    images.inputs = {&target, &area, &search};
    images.target = &target;
    SetTarget(W, H, 14, 7, 0);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunAaWeights(&context, &draw)) << log->Lines().back().text;
    const std::vector<f32> got = Download(target);
    const WeightsPort port{edges, W, H};
    u32 misses = 0, weighted = 0;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            const auto want = port.Pixel(x, y);
            const f32* t = &got[(std::size_t{y} * W + x) * 4];
            // The device weighs bilinear reads with 8 fraction bits: a 256th of a texel.
            const f32 tol[4] = {1.0f / (256 * 160), 1.0f / (256 * 560), 1.0f / (256 * 160),
                                1.0f / (256 * 560)};
            bool same = true;
            for (u32 c = 0; c < 4; ++c) {
                // Two times the error of the table read is allowed, plus a little for the
                // arithmetic. x and z come from the 160 wide axis and y and w from the 560 high
                // one, hence the alternating limits.
                same = same && std::abs(t[c] - want[c]) <= 2 * tol[c] + 1e-6f;
            }
            weighted += want[0] + want[1] + want[2] + want[3] > 0;
            if (!same && ++misses <= 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << t[0] << " " << t[1] << " "
                              << t[2] << " " << t[3] << ", expected " << want[0] << " " << want[1]
                              << " " << want[2] << " " << want[3];
            }
        }
    }
    EXPECT_EQ(misses, 0u);
    // Makes sure the lines did produce weights; an image of zeros on both sides would otherwise
    // pass.
    EXPECT_GT(weighted, 100u);
    EXPECT_TRUE(log->Contains("Host pass aa_weights: 64x32 R32G32B32A32Sfloat, export map "
                              "0x03020100, constants 0 0 0 0 0.015625 0.03125 64 32, no "
                              "stencil"));
    // A second run copies the target into the copy the first one made.
    ASSERT_TRUE(RunAaWeights(&context, &draw));
    // The copy is kept and used again for the same target. The target now holds weights instead of
    // edges, so this run is checked for the copy and not for its picture.
    EXPECT_EQ(GetState().target_copies.size(), 1u);

    struct Case {
        const char* reason;
        std::function<void()> prepare;
    };
    Image& other = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    Image& small_area = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 160, 559);
    // Cases change single dwords of the live descriptors. The constants case cuts the buffer from
    // 20 to 19 dwords and so loses the target's height, the last value the pass needs.
    const Case cases[] = {
        {"inputs not the target and the 160x560 and 64x16 tables",
         [&] { images.inputs[0] = &other; }},
        {"inputs not the target and the 160x560 and 64x16 tables",
         [&] { images.inputs[1] = &small_area; }},
        {"inputs not the target and the 160x560 and 64x16 tables",
         [&] { images.inputs[2] = &area; }},
        {"target read as R16G16B16A16Sfloat", [&] { words[1] = (12u << 20) | (7u << 26); }},
        {"2 samplers", [&] { ps.samplers.push_back(ps.samplers[0]); }},
        {"sampler not bilinear and clamped", [&] { SetPointSampler(0x12, 1u << 20); }},
        {"sampler not bilinear and clamped", [&] { SetPointSampler(0x10, 5u << 20); }},
        {"constants not read", [&] { words[26] = 19 * 4; }},
        {"swizzle 0x07060502", [&] { words[3] = 0x90000000u | 2 | (5 << 3) | (6 << 6) | (7 << 9); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        c.prepare();
        log->Clear();
        GetState().aa_weights.left_to_game = 0;
        EXPECT_FALSE(RunAaWeights(&context, &draw));
        EXPECT_TRUE(
            log->Contains(std::string{"Host pass aa_weights: left to the game, "} + c.reason));
        images.inputs = {&target, &area, &search};
        words[1] = (14u << 20) | (7u << 26);
        words[3] = 0x90000000u | 4 | (5 << 3) | (6 << 6) | (7 << 9);
        words[26] = 20 * 4;
        // Replaces the whole list, which also removes the second sampler of the case that added
        // one.
        SetPointSampler(0x12, 5u << 20);
    }
    // A bound colour target 1 leaves the draw to the game without a line.
    (*regs)[Regs::ColorTarget(1)] = 0x2000;
    (*regs)[Regs::ColorTarget(1) + 4] = 10u << 2;
    log->Clear();
    EXPECT_FALSE(RunAaWeights(&context, &draw));
    // The log was cleared just before, so this covers the last draw alone.
    EXPECT_FALSE(log->Contains("left to the game"));
}

// Uses the same pass and the same layout of constants as the ordinary combine test, with a
// reference computed for the other filter. Which filter runs is a setting outside the test, so the
// test skips itself unless that setting is on.
TEST_F(HostPassDevice, EnhancedBloomCombineUpsamplesEveryLevelWithBSplines) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    if (EnhancedEffects() != 1) {
        GTEST_SKIP() << "runs with VANTOR_EFFECTS=enhanced";
    }
    const Reference r = Reference::Load("bloom_combine_enhanced");
    ps.pgm_hash = 0xeadaa935;
    std::vector<u32> constants(30, 0);
    constants[8] = std::bit_cast<u32>(f32(r.inputs[0].width));
    constants[9] = std::bit_cast<u32>(f32(r.inputs[0].height));
    constants[12] = std::bit_cast<u32>(f32(r.inputs[3].width));
    constants[13] = std::bit_cast<u32>(f32(r.inputs[3].height));
    for (u32 i = 0; i < 5; ++i) {
        // Weights at dwords 16, 20, 24 and 28, alpha at 29 behind the last weight.
        constants[16 + 4 * std::min(i, 3u) + (i == 4)] = r.PushWord(3 + i);
    }
    SetShaderInputs(4, constants);
    for (u32 i = 0; i < 4; ++i) {
        Image& level =
            MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[i].width, r.inputs[i].height);
        Upload(level, r.inputs[i].texels);
        images.inputs[i] = &level;
    }
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(target, r.inputs[4].texels);
    images.target = &target;
    SetTarget(r.width, r.height, 14, 7, 1);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunBloomCombine(&context, &draw)) << log->Lines().back().text;
    ExpectMatches(r, Download(target));
}


/// The device fixture with a texture cache over guest memory of the test's own: a target can
/// be the cache's image of colour target 0.
class HostPassCacheDevice : public HostPassDevice {
protected:
    // The cache is built on the device, scheduler and runtime that the base SetUp made, so it
    // comes second, and not at all when there is no scheduler.
    void SetUp() override {
        HostPassDevice::SetUp();
        if (!scheduler) {
            return;
        }
        guest_cache = std::make_unique<GuestCache>(*instance, *scheduler, *runtime);
        context.texture_cache = guest_cache->cache.get();
    }
    void TearDown() override {
        // A skipped test has no cache, and nothing to undo here.
        if (guest_cache) {
            // The GPU must be done before the cache goes, because recorded draws may still use its
            // images. The pointers in the context and the image double are cleared first, so that
            // the base TearDown, which runs last, finds no pointer into the freed cache.
            Finish();
            context.texture_cache = nullptr;
            images.target = nullptr;
            guest_cache.reset();
        }
        HostPassDevice::TearDown();
    }

    /// Colour target 0 as a linear 8_8_8_8 unorm surface at the address, and the cache's image
    /// of it.
    Image& CachedTarget(VAddr address, u32 width, u32 height) {
        return guest_cache->Target(regs->reg.data(), extents[0], address, width, height);
    }

    // Owns the cache and the guest memory behind it; null when the test is skipped.
    std::unique_ptr<GuestCache> guest_cache;
};

// A pass that blends keeps the target's texels in part: a target the CPU wrote is brought up
// to date from guest memory before the draw (else the CPU's texels would be lost with its
// modified bits), and is the GPU's after it. Bloom add with no strength adds nothing and
// writes alpha 0.
TEST_F(HostPassCacheDevice, ABlendingPassKeepsWhatTheCpuWroteIntoItsTarget) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    constexpr u32 W = 64, H = 36;
    constexpr VAddr Address = Base + 0x100000;
    ps.pgm_hash = 0xa291d5b2;
    // Eight dwords of 0 satisfy the size check and make the added term vanish, so what remains in
    // the colour channels must be what was there before.
    SetShaderInputs(2, std::vector<u32>(8, 0));
    const std::vector<float> zeros(std::size_t{W} * H * 4, 0.0f);
    Image& dirt = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    Image& glow = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    Upload(dirt, zeros);
    Upload(glow, zeros);
    images.inputs = {&dirt, &glow};
    Image& target = CachedTarget(Address, W, H);
    ASSERT_FALSE(target.IsNull());
    ASSERT_EQ(target.info.format, VK_FORMAT_R8G8B8A8_UNORM);
    // The test means something only if the newest texels are still in guest memory at this point,
    // so the starting state is checked and not assumed.
    ASSERT_NE(target.flags & Image::CpuModifiedMask, 0u);
    images.target = &target;
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunBloomAdd(&context, &draw)) << log->Lines().back().text;
    EXPECT_EQ(target.flags & Image::CpuModifiedMask, 0u);
    EXPECT_NE(target.flags & Image::GpuModified, 0u);

    const std::vector<float> got = Download(target);
    u32 misses = 0;
    for (u32 i = 0; i < W * H; ++i) {
        const u32 cpu = guest_cache->Word(Address + 4 * i);
        // A texel of the 8-bit format is one 32-bit word, which Download returns as the bits of a
        // float. The pass writes alpha 0, so the top byte is masked out of the expected word:
        // 0x80402010 becomes 0x00402010.
        misses += std::bit_cast<u32>(got[i]) != (cpu & 0x00FFFFFFu);
    }
    EXPECT_EQ(misses, 0u);
}

// A pass whose shader demotes pixels leaves those texels as they were, with neither blending
// nor a stencil test: the CPU's texels there stay. Edge detection on a flat picture demotes
// every pixel.
TEST_F(HostPassCacheDevice, APassWhoseShaderDemotesKeepsWhatTheCpuWroteWhereItDemoted) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    constexpr u32 W = 64, H = 36;
    constexpr VAddr Address = Base + 0x100000;
    ps.pgm_hash = 0xabc3c768;
    vs.pgm_hash = 0xb9758f18;
    SetVertexStep(W, H);
    SetShaderInputs(1, {});
    Shader::SamplerResource sampler{};
    sampler.source = Shader::SharpSource::WordByWord;
    sampler.inline_words = {0x12, 0, 0, 0};
    ps.samplers.assign(1, sampler);
    Image& picture = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    // A flat picture has no difference between neighbours, so no pixel passes the edge test and
    // each one is demoted.
    Upload(picture, std::vector<float>(std::size_t{W} * H * 4, 0.25f));
    images.inputs = {&picture};
    Image& target = CachedTarget(Address, W, H);
    ASSERT_FALSE(target.IsNull());
    // The CPU's texels must not have been uploaded yet, or the draw could not lose them.
    ASSERT_NE(target.flags & Image::CpuModifiedMask, 0u);
    images.target = &target;
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunAaEdges(&context, &draw)) << log->Lines().back().text;
    EXPECT_EQ(target.flags & Image::CpuModifiedMask, 0u);

    const std::vector<float> got = Download(target);
    u32 lost = 0;
    for (u32 i = 0; i < W * H; ++i) {
        // The full word is compared here, alpha included, since a demoted pixel writes no channel.
        lost += std::bit_cast<u32>(got[i]) != guest_cache->Word(Address + 4 * i);
    }
    EXPECT_EQ(lost, 0u) << "of " << W * H;
}

} // namespace
} // namespace Render::Vk
