// The occlusion, reflection, opaque-depth, camera-motion and scene-copy passes on the CPU
// device with synchronisation validation, against NumPy references; the recognition of the
// two reflection passes whose parameters exceed the device's push-constant limit, with a
// larger limit given.

#include <algorithm>
#include <cstdlib>
#include <string>
#include "host_pass_cache_fixture.h"
#include "host_pass_device_fixture.h"
#include "render/vulkan/host_passes/mesh_pass.h"
#include "render/vulkan/host_passes/scene_copy.h"
#include "render/vulkan/host_passes/ssr_passes.h"
#include "shader_translator/frontend/fetch_shader.h"
#include "render/vulkan/vk_shader_util.h"
#include "shaders/host_pass_buffer_params.h"
#include "shaders/host_pass_shaders.h"
#include "vertex_input_mesh.h"
#include "common/env_switch.h"

namespace Render::Vk {
namespace {

using namespace HostPasses;
using namespace HostPassTest;

// The occlusion's horizon term and the mirror composite need the enhanced effects, read once.
[[maybe_unused]] const bool enhanced = [] {
    // The lambda runs while static objects are set up, before a test body starts; the constant
    // exists for that effect and its value is not read. The last argument, 1, replaces a value
    // already in the environment, so the shell the tests start from cannot change their results.
    setenv("VANTOR_EFFECTS", "enhanced", 1);
    Common::ClearEnvSwitchCache(); // the table taken again with it
    return true;
}();

// Push blocks are kept as u32 words even where they hold floats, so a check must reinterpret the
// bits and not convert the number: the word 0x3F800000 reads as 1.0, not as 1065353216.
f32 F(u32 bits) {
    return std::bit_cast<f32>(bits);
}

// Shared by the tests of the passes. A test fills the shader inputs and samplers, puts its images
// in images.inputs, calls Target for the output, then hands the pass function to ExpectDraws,
// which compares the picture, or to Refuses, which looks for the logged reason. SetShaderInputs
// comes before AddSampler in each set-up, because AddSampler appends to what is there.
class SsrPassDevice : public HostPassDevice {
protected:
    /// The reference's constants (its push bytes) as buffer 0 of the game's pixel shader.
    void SetConstantsFromPush(u32 images, const Reference& r, u32 dwords) {
        // The vector starts as zeros and the copy takes the smaller of the two sizes, so a
        // reference with fewer push bytes leaves the rest of the buffer at 0. For the occlusion's
        // 227 dwords at most 908 bytes are copied.
        std::vector<u32> c(dwords);
        std::memcpy(c.data(), r.push.data(), std::min<std::size_t>(r.push.size(), dwords * 4));
        SetShaderInputs(images, c);
    }
    /// Sampler 0 (and more) as inline words: clamp word 0, filter word 2.
    void AddSampler(u32 word0, u32 word2) {
        // The four words stand in the shader description itself, so no guest memory is read for
        // them. The order of the calls gives the sampler its index, and later steps of a test edit
        // the same words in place through ps.samplers[0].inline_words.
        Shader::SamplerResource sampler{};
        sampler.source = Shader::SharpSource::WordByWord;
        sampler.inline_words = {word0, 0, word2, 0};
        ps.samplers.push_back(sampler);
    }
    // Uploads a reference input, widening it where the image has more channels than the data. A
    // one-channel input in a four-channel image goes to red with the other three at 0, so 0.25,
    // 0.5 becomes 0.25, 0, 0, 0, 0.5, 0, 0, 0. A depth image takes the one-channel data as it is.
    Image& Input(VkFormat format, const Reference::Input& in) {
        Image& image = MakeImage(format, in.width, in.height);
        std::vector<float> texels = in.texels;
        if (format == VK_FORMAT_R32G32B32A32_SFLOAT && in.channels == 1) {
            texels.assign(std::size_t{in.width} * in.height * 4, 0.0f);
            for (std::size_t i = 0; i < in.texels.size(); ++i) {
                texels[4 * i] = in.texels[i];
            }
        }
        Upload(image, texels);
        return image;
    }
    /// An R8Uint image of the reference's values.
    Image& StencilInput(const Reference::Input& in) {
        Image& image = MakeImage(VK_FORMAT_R8_UINT, in.width, in.height);
        std::vector<u8> bytes(in.texels.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The reference stores stencil values as floats, and converting a float whose whole
            // part does not fit a u8 is undefined in C++, so the inputs have to be whole numbers
            // from 0 to 255.
            bytes[i] = static_cast<u8>(in.texels[i]);
        }
        // Four bytes a float in Upload: pad to whole floats.
        std::vector<float> packed((bytes.size() + 3) / 4);
        std::memcpy(packed.data(), bytes.data(), bytes.size());
        const u64 size = bytes.size();
        const StagingAllocation staging =
            runtime->staging_pool.Request(size, Render::MemoryUsage::HostUncached, 16);
        std::memcpy(staging.mapped, bytes.data(), size);
        // Vulkan does not allow a buffer-to-image copy inside a rendering instance, so an open one
        // is ended before the barrier and the copy are recorded.
        scheduler->EndRendering();
        runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        // The transition has to reach the command buffer before the copy does, since the copy
        // names TRANSFER_DST_OPTIMAL as the layout the image is already in.
        runtime->FlushBarriers();
        // The two zeros after the offset are the row length and image height, which mean tightly
        // packed rows: a 64x36 stencil is 2304 bytes, one a texel, with no padding between rows.
        const VkBufferImageCopy region{staging.offset, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                       {}, {in.width, in.height, 1}};
        Dispatch().vkCmdCopyBufferToImage(scheduler->CommandBuffer(), staging.buffer->Handle(),
                                          image.Handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                          &region);
        return image;
    }
    // Makes the output image at the reference's size and registers it as the draw's target. The
    // map is turned back into the channel-order setting that yields it: 0x03020100 gives 0 and
    // another value gives 1, whose map is 0x03000102. A reference made with a third map could not
    // be expressed here.
    Image& Target(const Reference& r, u32 map) {
        Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
        images.target = &target;
        SetTarget(r.width, r.height, 14, 7, map == 0x03020100 ? 0 : 1);
        return target;
    }
    /// Runs the pass expecting it to draw, and compares with the reference.
    void ExpectDraws(bool (*run)(HostPassContext*, const HostPassDraw*), const Reference& r,
                     Image& target) {
        const HostPassDraw draw = Draw();
        // The message is built when the assertion fails, and the last log line is then the pass's
        // own reason for refusing. The assertion leaves this helper alone, so the calling test
        // carries on with its next step.
        ASSERT_TRUE(run(&context, &draw)) << log->Lines().back().text;
        // An equality on the low four flag bits: the test fails if GpuModified is missing, and
        // also if another of these bits is still set after the draw.
        EXPECT_EQ(target.flags & 0xF, Image::GpuModified);
        ExpectMatches(r, Download(target));
    }
    // Runs a pass that should hand the draw back, and checks both its answer and its explanation.
    // The refusal itself is reported through the return value, so callers wrap the call in
    // EXPECT_TRUE; a wrong reason also fails in here, with the line that was logged instead.
    bool Refuses(bool (*run)(HostPassContext*, const HostPassDraw*), std::string_view pass,
                 const std::string& reason, u32& counter) {
        // The pass's count of refused draws and the log both start from nothing, so the line found
        // below comes from this call and not from an earlier refusal with the same text.
        counter = 0;
        log->Clear();
        const HostPassDraw draw = Draw();
        const bool refused = !run(&context, &draw);
        const bool logged = log->Contains(fmt::format("Host pass {}: left to the game, {}", pass,
                                                      reason));
        EXPECT_TRUE(logged) << reason << " / "
                            << (log->Lines().empty() ? "" : log->Lines().back().text);
        return refused && logged;
    }
};

// First the picture against its reference, then one broken precondition at a time. Each step puts
// back what the step before it changed, so that the reason logged can have one cause; a new step
// has to follow the same rule.
TEST_F(SsrPassDevice, LinearDepthIsOneOverTheScaledDepth) {
    // With no scheduler there is nothing to record draws on. GTEST_SKIP returns from the test and
    // prints the fixture's reason, so a machine without a usable device reports a skip and not a
    // failure. The same guard opens the other device tests.
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("linear_depth");
    // The pass reads bias, scale and the uv offset as dwords 0-3.
    std::vector<u32> c{r.PushWord(4), r.PushWord(5), r.PushWord(2), r.PushWord(3)};
    SetShaderInputs(1, c);
    AddSampler(0x12, 0);
    ps.pgm_hash = 0xc5589edb;
    vs.pgm_hash = 0xe7376f3c;
    Image& depth = Input(VK_FORMAT_D32_SFLOAT, r.inputs[0]);
    images.inputs = {&depth};
    Image& target = Target(r, 0x03020100);
    ExpectDraws(&RunLinearDepth, r, target);

    u32& counter = GetState().linear_depth.left_to_game;
    // This image has the target's size, so its colour format is the one thing wrong with it and
    // the refusal has to come from the check for a depth source.
    Image& colour = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    images.inputs = {&colour};
    EXPECT_TRUE(Refuses(&RunLinearDepth, "linear_depth", "source not depth", counter));
    images.inputs = {&depth};
    // The clamp word keeps its accepted value 0x12; the filter word alone moves away from point
    // sampling. The pass gives one reason for both faults of a sampler, so the two are not told
    // apart by the text.
    ps.samplers[0].inline_words[2] = 1u << 20;
    EXPECT_TRUE(Refuses(&RunLinearDepth, "linear_depth", "sampler not point, clamped to the edge",
                        counter));
    ps.samplers.clear();
    EXPECT_TRUE(Refuses(&RunLinearDepth, "linear_depth", "no sampler", counter));
    AddSampler(0x12, 0);
    vs.pgm_hash = 0x1234;
    EXPECT_TRUE(Refuses(&RunLinearDepth, "linear_depth", "vertex shader 0x1234", counter));
    vs.pgm_hash = 0xe7376f3c;
    // Three dwords where the pass reads four. The second half of the uv offset lies past the end
    // of the buffer, which must refuse the draw and not read as 0.
    SetShaderInputs(1, {c[0], c[1], c[2]});
    AddSampler(0x12, 0);
    EXPECT_TRUE(Refuses(&RunLinearDepth, "linear_depth", "constants not read", counter));
}

// The constants carry the sampling kernel, and a pipeline is kept for each distinct kernel. The
// test draws a first, a second and again the first kernel, then fills the table to its limit of
// four and goes one beyond it.
TEST_F(SsrPassDevice, OcclusionKeepsOnePipelinePerKernelAndFourKernelsAtMost) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    log->Clear(); // the lines counted here are this test's alone
    ps.pgm_hash = 0xa43fe5bd;
    vs.pgm_hash = 0x3f94c5dc;
    for (const char* name : {"ao_flat_wall", "ao_zero_kernel", "ao_flat_wall"}) {
        SCOPED_TRACE(name);
        const Reference r = Reference::Load(name);
        SetConstantsFromPush(2, r, 227);
        AddSampler(0x12, 0);
        Image& normals = Input(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[0]);
        Image& depth = Input(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[1]);
        images.inputs = {&normals, &depth};
        Image& target = Target(r, 0x03020100);
        ExpectDraws(&RunAmbientOcclusion, r, target);
    }
    // The third draw reused the first kernel's pipeline.
    EXPECT_EQ(GetState().ao_kernels.size(), 2u);
    // The build is logged once a kernel, so a count of 1 after three draws shows that the repeated
    // kernel was found again and not built anew.
    EXPECT_EQ(log->Count("Host pass ambient_occlusion: kernel 1 of 4"), 1u);
    EXPECT_EQ(log->Count("Host pass ambient_occlusion: kernel 2 of 4"), 1u);
    // Kernel 0 has drawn twice into the same format, and its second draw must not have added a
    // pipeline for that format.
    EXPECT_EQ(GetState().ao_kernels[0]->pipeline.PipelineCount(), 1u);

    // Two more kernels are kept; a fifth is left to the game, the first four still run.
    const Reference r = Reference::Load("ao_zero_kernel");
    std::vector<u32> c(227);
    // This copies the full 908 bytes with no bound by the push size, so the reference must hold at
    // least 227 dwords of push data.
    std::memcpy(c.data(), r.push.data(), c.size() * 4);
    Image& normals = Input(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[0]);
    Image& depth = Input(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[1]);
    Target(r, 0x03020100);
    // Dword 24 becomes 0.003, 0.004 and 0.005 in turn, which is enough to make three new kernels.
    // The first two bring the table to 3 and 4 entries and must run; k = 5 finds it full and must
    // be refused.
    for (u32 k = 3; k <= 5; ++k) {
        c[24] = std::bit_cast<u32>(0.001f * static_cast<f32>(k));
        SetShaderInputs(2, c);
        AddSampler(0x12, 0);
        images.inputs = {&normals, &depth};
        const HostPassDraw draw = Draw();
        EXPECT_EQ(RunAmbientOcclusion(&context, &draw), k <= 4) << k;
    }
    EXPECT_TRUE(log->Contains("Host pass ambient_occlusion: left to the game, a fifth kernel"));
    EXPECT_EQ(GetState().ao_kernels.size(), 4u);
    // Setting the dword to 0 gives back a kernel that is in the table, so this draw runs although
    // a new kernel would now be refused. The limit holds for building, not for drawing.
    c[24] = 0;
    SetShaderInputs(2, c);
    AddSampler(0x12, 0);
    const HostPassDraw draw = Draw();
    EXPECT_TRUE(RunAmbientOcclusion(&context, &draw));

    u32& counter = GetState().ambient_occlusion.left_to_game;
    // One dword short of the 227. The next check leaves the buffer short and expects the vertex
    // shader as the reason, which fixes the order: the vertex hash is looked at before the
    // constants are read.
    c.resize(226);
    SetShaderInputs(2, c);
    AddSampler(0x12, 0);
    EXPECT_TRUE(Refuses(&RunAmbientOcclusion, "ambient_occlusion", "constants not read", counter));
    vs.pgm_hash = 0x77;
    EXPECT_TRUE(Refuses(&RunAmbientOcclusion, "ambient_occlusion", "vertex shader 0x77", counter));
}

// The fog's camera rays live in the shared pass state, not in the draw, so they are set before the
// pass runs. The match with the reference then shows that a factor of 1 leaves the kernel's result
// unchanged.
TEST_F(SsrPassDevice, OcclusionHorizonsLeaveADistantWallAlone) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    // With the scene fog's camera rays the horizon term runs; beyond 60000 units it is 1.
    GetState().fog_camera_rays = {{1.0f, 0.0f, 0.0f}, {0.0f, 0.6f, 0.0f}, {0.0f, 0.0f, 1.0f},
                                  true};
    ps.pgm_hash = 0xa43fe5bd;
    vs.pgm_hash = 0x3f94c5dc;
    const Reference r = Reference::Load("ao_far_wall");
    SetConstantsFromPush(2, r, 227);
    AddSampler(0x12, 0);
    Image& normals = Input(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[0]);
    Image& depth = Input(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[1]);
    images.inputs = {&normals, &depth};
    Image& target = Target(r, 0x03020100);
    ExpectDraws(&RunAmbientOcclusion, r, target);
}

TEST_F(SsrPassDevice, OcclusionBlurWeighsTapsByDepthAndTakesTheGamesFilter) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    // No vertex hash is set here, unlike in the occlusion and linear depth tests; the pixel
    // shader's hash, 21 constants and one sampler are what this draw supplies.
    ps.pgm_hash = 0x4b2aa69c;
    const Reference r = Reference::Load("ao_blur");
    SetConstantsFromPush(2, r, 21);
    AddSampler(0x12, 0);
    Image& depth = Input(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[0]);
    Image& occlusion = Input(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[1]);
    images.inputs = {&depth, &occlusion};
    Image& target = Target(r, 0x03020100);
    ExpectDraws(&RunAoBlur, r, target);
    // A point sampler must not cause the linear variant to be built. Checking this before the
    // filter changes is what gives the later check on IsCreated its meaning.
    EXPECT_FALSE(GetState().ao_blur_linear.IsCreated());

    // Bits 20 and 22 set both filter fields, which the pass answers with its second, linear
    // pipeline, made on first use. The reference was made with point sampling, so for this draw
    // the picture is not compared, just that it runs.
    ps.samplers[0].inline_words[2] = 5u << 20;
    const HostPassDraw draw = Draw();
    EXPECT_TRUE(RunAoBlur(&context, &draw));
    EXPECT_TRUE(GetState().ao_blur_linear.IsCreated());
    u32& counter = GetState().ao_blur.left_to_game;
    // The filter word still asks for linear, which was accepted a moment ago, so the clamp word of
    // 0 is the one cause left for a refusal.
    ps.samplers[0].inline_words[0] = 0;
    EXPECT_TRUE(Refuses(&RunAoBlur, "ao_blur", "sampler not clamped to the edge", counter));
}

// Four passes in the order in which the buffers are made: half size, quarter size, fill, blur.
// Each block loads its own reference, so the passes do not feed one another here. Push word 0 of a
// reference is its export map and goes to Target; the other words are placed at the dwords where
// the game's shader has them.
TEST_F(SsrPassDevice, ReflectionBuffersMatchTheirReferences) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    {
        SCOPED_TRACE("half");
        const Reference r = Reference::Load("ssr_half");
        SetShaderInputs(3, {r.PushWord(1), r.PushWord(2)});
        Image& depth = Input(VK_FORMAT_D32_SFLOAT, r.inputs[0]);
        Image& stencil = StencilInput(r.inputs[1]);
        Image& frame = Input(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[2]);
        images.inputs = {&depth, &stencil, &frame};
        Image& target = Target(r, r.PushWord(0));
        // The draw is checked with good inputs first, so that the refusal below can be put down to
        // the colour image that takes the depth's place.
        ExpectDraws(&RunSsrHalf, r, target);
        // Inputs of the wrong kind or size are described, all three in one line.
        images.inputs = {&frame, &stencil, &frame};
        u32& counter = GetState().ssr_half.left_to_game;
        EXPECT_TRUE(Refuses(&RunSsrHalf, "ssr_half",
                            fmt::format("inputs not depth, stencil, frame at twice the size: {} / "
                                        "{} / {} for 64x36",
                                        DescribeImage(frame), DescribeImage(stencil),
                                        DescribeImage(frame)),
                            counter));
        // The expected text above is built with DescribeImage itself and would match whatever that
        // returns. This line pins the wording: the stencil's description ends in its format name,
        // directly before the separator.
        EXPECT_TRUE(log->Contains("R8Uint / "));
    }
    {
        SCOPED_TRACE("quarter");
        const Reference r = Reference::Load("ssr_quarter");
        // The pass takes its third value from dword 4, so two zeros fill dwords 2 and 3 to put it
        // there.
        SetShaderInputs(1, {r.PushWord(1), r.PushWord(2), 0, 0, r.PushWord(3)});
        Image& half = Input(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[0]);
        images.inputs = {&half};
        Image& target = Target(r, r.PushWord(0));
        ExpectDraws(&RunSsrQuarter, r, target);
    }
    {
        SCOPED_TRACE("fill");
        const Reference r = Reference::Load("ssr_fill");
        std::vector<u32> c(15);
        // Dwords 0 to 12 stay 0: the pass takes its two values from 13 and 14, and the buffer has
        // to reach that far or they could not be read.
        c[13] = r.PushWord(1);
        c[14] = r.PushWord(2);
        SetShaderInputs(2, c);
        Image& quarter = Input(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[0]);
        Image& traced = Input(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[1]);
        images.inputs = {&quarter, &traced};
        Image& target = Target(r, r.PushWord(0));
        ExpectDraws(&RunSsrFill, r, target);
        // The quarter image stays as it was and the traced one becomes 16x9, so a single input of
        // the wrong size is enough to refuse the draw.
        images.inputs = {&quarter, &MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 16, 9)};
        u32& counter = GetState().ssr_fill.left_to_game;
        EXPECT_TRUE(Refuses(&RunSsrFill, "ssr_fill", "inputs not the target's size", counter));
    }
    {
        SCOPED_TRACE("blur");
        const Reference r = Reference::Load("ssr_blur");
        std::vector<u32> c(20);
        // As in the fill, the values sit at the end of the buffer, here dwords 18 and 19 of 20,
        // taken from push words 3 and 4 of the reference.
        c[18] = r.PushWord(3);
        c[19] = r.PushWord(4);
        SetShaderInputs(1, c);
        AddSampler(0x12, 0);
        Image& src = Input(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[0]);
        images.inputs = {&src};
        Image& target = Target(r, r.PushWord(0));
        ExpectDraws(&RunSsrBlur, r, target);
    }
}

// Run first with a matrix that leaves positions where they are and then with a real camera
// movement: the first shows errors in the uv mapping alone, the second those in the use of the
// matrix.
TEST_F(SsrPassDevice, CameraMotionReprojectsThroughTheGamesMatrix) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    ps.pgm_hash = 0x2bb2320e;
    for (const char* name : {"camera_motion_identity", "camera_motion"}) {
        SCOPED_TRACE(name);
        const Reference r = Reference::Load(name);
        std::vector<u32> m(12);
        for (u32 i = 0; i < 12; ++i) {
            // The reference's push block holds the map and one more word before the matrix, so
            // matrix dword i is push word 2 + i, up to word 13 for the last of the twelve.
            m[i] = r.PushWord(2 + i);
        }
        SetShaderInputs(1, m);
        AddSampler(0, 0); // clamp mode does not matter
        Image& depth = Input(VK_FORMAT_D32_SFLOAT, r.inputs[0]);
        images.inputs = {&depth};
        Image& target = Target(r, 0x03020100);
        ExpectDraws(&RunCameraMotion, r, target);
    }
    u32& counter = GetState().camera_motion.left_to_game;
    // The size is that of the references' targets, so the export map is what the pass objects to.
    // The logged text names the depth input and the sampler count too, and those are in order.
    SetTarget(64, 36, 14, 7, 1); // the first two channels swapped
    EXPECT_TRUE(Refuses(&RunCameraMotion, "camera_motion",
                        "depth true, export map 0x03000102, 1 samplers", counter));
    SetTarget(64, 36, 14, 7, 0);
    // The filter bit here is 22, where the linear depth test uses 20: a linear setting in either
    // of the two filter fields has to be seen as not point.
    ps.samplers[0].inline_words[2] = 1u << 22;
    EXPECT_TRUE(Refuses(&RunCameraMotion, "camera_motion", "sampler not point", counter));
}

// The copy is shared between the water draws, which make it, and the lights, which use it up. The
// flag kept is the handshake: set by the copy, cleared by the lights, and while it is set a
// further water draw leaves the copy alone.
TEST_F(SsrPassDevice, OpaqueDepthIsCopiedExactlyOncePerUse) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    ps.pgm_hash = 0x29c851e0;
    SetShaderInputs(5, {});
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, 40, 24);
    std::vector<float> depths(40 * 24);
    for (std::size_t i = 0; i < depths.size(); ++i) {
        // The bit patterns run from 0x3E000000 to just under 0x3F000000, so the depths lie from
        // 0.125 to just below 0.5 and are valid for a depth image. The multiplication scatters the
        // low mantissa bits, so a copy that rounds or passes through a narrower format changes
        // some of them.
        depths[i] = std::bit_cast<float>(0x3E000000u + static_cast<u32>(i * 2654435761u % 0xFFFFFF));
    }
    Upload(depth, depths);
    // The depth stands in slot 4 and the four slots before it are null, so the copy has to work
    // from that one slot and must not need the others.
    images.inputs = {nullptr, nullptr, nullptr, nullptr, &depth};
    KeptOpaqueDepth& kept = GetState().kept_opaque_depth;
    const HostPassDraw draw = Draw();
    // A false answer has a different meaning here than in the other passes: the copy may have been
    // recorded all the same, and the flag kept.kept tells whether it was.
    EXPECT_FALSE(CopyOpaqueDepth(&context, &draw)) << "the water draw always runs";
    EXPECT_EQ(textures.ensured_waves, 1u) << "the waves the water shader samples";
    ASSERT_TRUE(kept.kept);
    EXPECT_EQ(kept.width, 40u);
    EXPECT_EQ(log->Count("Power lights: depth before the water kept, 40x24"), 1u);
    // The view is remembered so that the later check can tell whether a second copy went into the
    // same image or into a new one.
    const VkImageView first = kept.view;
    // A second water draw before the lights took the copy records nothing.
    EXPECT_FALSE(CopyOpaqueDepth(&context, &draw));
    EXPECT_EQ(GetState().opaque_depth.pipeline.PipelineCount(), 1u);

    // Read the copy back through the same texel-for-texel shader into an image of our own.
    Image& readback = MakeImage(VK_FORMAT_R32_SFLOAT, 40, 24);
    PassPipeline reader;
    // Nearest filtering keeps each value as it is stored; a linear filter could blend neighbours
    // and make the comparison of bits meaningless.
    const u32 filters[] = {VK_FILTER_NEAREST};
    CreateClampedLayout(reader, instance->GetDevice(), 4, filters, 0);
    ImageViewInfo readback_view;
    readback_view.format = VK_FORMAT_R32_SFLOAT;
    const PassPipelineHandle pipeline = reader.Get(instance->GetDevice(), VK_FORMAT_R32_SFLOAT,
                                                   Shaders::OpaqueDepthFragSpv, "reader");
    // The copy belongs to the pass state and is reached through its view alone, so the image
    // pointer of the input is null.
    const PassInput copy{nullptr, kept.view};
    const f32 unused = 0.0f;
    reader.DrawFullScreen(context, std::span{&copy, 1}, readback, readback_view, pipeline,
                          &unused, 4);
    const std::vector<float> read = Download(readback);
    std::vector<u32> got(read.size());
    // The values are compared as bits, not as floats, because the claim is an exact copy. The
    // misses are summed so that a copy that is wrong throughout gives one failure and not 960.
    std::memcpy(got.data(), read.data(), got.size() * 4);
    u32 misses = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        misses += got[i] != std::bit_cast<u32>(depths[i]);
    }
    EXPECT_EQ(misses, 0u);

    // The lights take it; the next water draw copies again into the same image; a new size
    // replaces the image.
    kept.kept = false;
    EXPECT_FALSE(CopyOpaqueDepth(&context, &draw));
    EXPECT_TRUE(kept.kept);
    EXPECT_EQ(kept.view, first);
    // Clearing the flag first matters: with it set, the draw below would return without looking at
    // the larger image and the old 40x24 copy would stay.
    kept.kept = false;
    Image& larger = MakeImage(VK_FORMAT_D32_SFLOAT, 64, 36);
    images.inputs[4] = &larger;
    Upload(larger, std::vector<float>(64 * 36, 0.5f));
    EXPECT_FALSE(CopyOpaqueDepth(&context, &draw));
    EXPECT_EQ(kept.width, 64u);
    EXPECT_EQ(log->Count("Power lights: depth before the water kept, 64x36"), 1u);
    // A slot 4 that is not depth copies nothing and leaves the flag as it was.
    kept.kept = false;
    // The flag was cleared just before, so finding it false afterwards shows that the colour image
    // in slot 4 did not set it.
    images.inputs[4] = &MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
    EXPECT_FALSE(CopyOpaqueDepth(&context, &draw));
    EXPECT_FALSE(kept.kept);
}

TEST(SsrSwitches, TextsGiveTheirLevelsAndModes) {
    struct Quality {
        const char* text;
        u32 level;
    };
    // Four names below epic and epic itself are known, in lower case. Another text, an empty one
    // or an unset variable gives level 2, so "High" with a capital gives medium and not high.
    for (const Quality& q : {Quality{"off", 0}, {"low", 1}, {"medium", 2}, {"high", 3},
                             {"epic", 4}, {"High", 2}, {"", 2}, {"ultra", 2}, {nullptr, 2}}) {
        EXPECT_EQ(SsrQualityOf(q.text), q.level) << (q.text ? q.text : "unset");
    }
    // A trace row holds the step length in screen units, the largest number of steps and the
    // number of refining halvings. Level 0 has no steps. Level 4 has steps of 1/360 of the screen,
    // 300 of them, so a ray reaches at most about 0.83 of the screen, and 6 halvings.
    EXPECT_EQ(SsrTraceRow(0)[1], 0.0f);
    EXPECT_EQ(SsrTraceRow(4), (std::array<f32, 3>{0.0027777778f, 300.0f, 6.0f}));
    // The first value of a mirror row is its number of steps: 0 at the low level, where no mirror
    // ray is marched, and 32 at the high one. A level past the table, such as 9, gives the last
    // row, level 4.
    EXPECT_EQ(SsrMirrorRow(1), (std::array<f32, 2>{0.0f, 1.0f}));
    EXPECT_EQ(SsrMirrorRow(3), (std::array<f32, 2>{32.0f, 1.1f}));
    EXPECT_EQ(SsrMirrorRow(9), SsrMirrorRow(4));

    EXPECT_EQ(SsrMirrorMode(nullptr), 1u);
    EXPECT_EQ(SsrMirrorMode("0"), 0u);
    EXPECT_EQ(SsrMirrorMode("2"), 2u);
    EXPECT_EQ(SsrMirrorMode("1"), 1u);
    EXPECT_EQ(SsrMirrorMode("off"), 1u) << "only a leading digit 0 turns it off";

    EXPECT_TRUE(GtaoSwitchOn(nullptr));
    EXPECT_FALSE(GtaoSwitchOn("0"));
    EXPECT_TRUE(GtaoSwitchOn("1"));

    struct Lights {
        const char* text;
        bool off;
    };
    // The table fits one rule: the number at the start of the text counts, a text without one
    // counts as 0, and the lights are off unless the number is above 0. So "2x" leaves them on,
    // while "off" and the empty text turn them off. An unset variable leaves them on.
    for (const Lights& l : {Lights{nullptr, false}, {"1", false}, {"0.5", false}, {"2x", false},
                            {"0", true}, {"-1", true}, {"off", true}, {"", true}, {"0.0", true}}) {
        EXPECT_EQ(PowerLightsOffFor(l.text), l.off) << (l.text ? l.text : "unset");
    }

    // The level in force is one value the settings may change at any frame.
    const u32 before = SsrQuality();
    SetSsrQuality(3);
    EXPECT_EQ(SsrQuality(), 3u);
    SetSsrQuality(17);
    EXPECT_EQ(SsrQuality(), 4u);
    SetSsrQuality(before);
}

TEST_F(SsrPassDevice, ReflectionTraceAndMirrorRefuseBelowTheirPushConstants) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    // The device's 128 bytes: the trace refuses every draw and builds nothing.
    context.max_push_constants = 128;
    ps.pgm_hash = 0x204f45fe;
    u32& trace_counter = GetState().ssr_trace.left_to_game;
    // The needed 236 bytes are the trace's 59 parameter words of four bytes each. The size is
    // checked before a pipeline or a kept constant comes into being, as the two checks below
    // confirm.
    EXPECT_TRUE(Refuses(&RunSsrTrace, "ssr_trace", "push constants 128 bytes, 236 needed",
                        trace_counter));
    EXPECT_FALSE(GetState().ssr_trace.pipeline.IsCreated());
    EXPECT_FALSE(GetState().trace_constants.trace_valid);

    // The mirror consumes both flags before anything else, whatever it then decides.
    GetState().trace_constants.trace_valid = true;
    GetState().gbuffer.extra = true;
    u32& mirror_counter = GetState().ssr_mirror.left_to_game;
    // The reason quotes the flags as they were on entry, true and true, while the checks after it
    // find both cleared. A trace and a G-buffer note therefore serve one composite at most, even
    // one that is refused, and cannot leak into a later frame.
    EXPECT_TRUE(Refuses(&RunSsrMirror, "ssr_composite", "trace true, G-buffer true",
                        mirror_counter));
    EXPECT_FALSE(GetState().trace_constants.trace_valid);
    EXPECT_FALSE(GetState().gbuffer.extra);
    // The flags are not set again before this second call, so it reports what the first one left
    // behind.
    EXPECT_TRUE(Refuses(&RunSsrMirror, "ssr_composite", "trace false, G-buffer false",
                        mirror_counter));
    EXPECT_FALSE(GetState().ssr_mirror.pipeline.IsCreated());
}

/// The trace's draw as the game makes it: three images, two samplers, three constant buffers.
class SsrTraceRecognition : public SsrPassDevice {
protected:
    // Fills the three constant buffers with values that tell where they came from: 0.5 + i in the
    // first, 100 + i in the second, 200 + i in the third. A push word of 116 is then the second
    // buffer's dword 16. It also resets what the refusal cases change, so it can be called before
    // each of them.
    void SetUpTrace() {
        std::vector<u32> c0(22), c1(32), c2(35);
        for (u32 i = 0; i < 22; ++i) {
            c0[i] = std::bit_cast<u32>(0.5f + static_cast<f32>(i));
        }
        for (u32 i = 0; i < 32; ++i) {
            c1[i] = std::bit_cast<u32>(100.0f + static_cast<f32>(i));
        }
        for (u32 i = 0; i < 35; ++i) {
            c2[i] = std::bit_cast<u32>(200.0f + static_cast<f32>(i));
        }
        constants = c0;
        constants.insert(constants.end(), c1.begin(), c1.end());
        constants.insert(constants.end(), c2.begin(), c2.end());
        // All 89 dwords are uploaded as one buffer 0; the code below carves the other two out of
        // the same memory by descriptors with offsets, 88 and 216 bytes in.
        SetShaderInputs(3, constants);
        // Buffers 1 and 2 follow buffer 0 in the same guest range.
        auto& words = ps.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
        const u32 offsets[2] = {22 * 4, 54 * 4};
        const u32 sizes[2] = {32 * 4, 35 * 4};
        for (u32 i = 0; i < 2; ++i) {
            Shader::BufferResource buffer{};
            buffer.source = Shader::SharpSource::UserData;
            // The offset is the length of the user data before the four descriptor words are
            // appended, which is where they will start. Taking it after the insert would point
            // past them.
            buffer.ud_offsets = {static_cast<u16>(words.size()), 0, 0, 0};
            ps.buffers.push_back(buffer);
            words.insert(words.end(), {static_cast<u32>(ConstantsAddress) + offsets[i], 0,
                                       sizes[i], 0x00077FAC});
        }
        // Buffer 0's descriptor follows three image descriptors of eight words each, and its word
        // 2 is the size. It was made for 89 dwords and is cut to the 22 that are really its own,
        // so that a read past them is not served from buffer 1.
        words[3 * 8 + 2] = 22 * 4;
        AddSampler(0x12, 0);
        AddSampler(0x12, 5u << 20);
        // The quarter frame and the history have the target's 32x18 and the normals twice that in
        // each direction. The pass checks the sizes of the first two against the target.
        quarter = &MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 32, 18);
        normals = &MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
        history = &MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 32, 18);
        images.inputs = {quarter, normals, history};
        images.target = &MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 32, 18);
        SetTarget(32, 18, 14, 7, 1);
        ps.pgm_hash = 0x204f45fe;
        context.max_push_constants = 256;
    }
    std::vector<u32> constants;
    Image* quarter = nullptr;
    Image* normals = nullptr;
    Image* history = nullptr;
};

// Checks recognition alone, since the limit of 256 is given to the context and not to the device.
// RecogniseSsrTrace returns the push words and inputs without drawing, and keeps the camera for
// the mirror composite that follows.
TEST_F(SsrTraceRecognition, PushConstantsFollowTheTableAndTheCameraIsKept) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    SetUpTrace();
    SetSsrQuality(3);
    const HostPassDraw draw = Draw();
    auto first = RecogniseSsrTrace(context, draw);
    ASSERT_TRUE(first) << log->Lines().back().text;
    const auto& f = first->push;
    // The block is sent as it lies in memory, so the array must have exactly the size that the
    // pass announces to the device, with no padding.
    EXPECT_EQ(sizeof(f), SsrTracePush);
    EXPECT_EQ(f[0], 0x03000102u);
    EXPECT_EQ(F(f[1]), 20.5f);
    EXPECT_EQ(F(f[2]), 21.5f);
    // Dwords 12 to 14 of the first buffer. The last two are the depth bias and scale, and the
    // checks on the kept constants further down expect the same 13.5 and 14.5.
    EXPECT_EQ(F(f[3]), 12.5f);
    EXPECT_EQ(F(f[4]), 13.5f);
    EXPECT_EQ(F(f[5]), 14.5f);
    for (u32 i = 0; i < 12; ++i) {
        EXPECT_EQ(F(f[6 + i]), 0.5f + static_cast<f32>(i));
    }
    // The inverse matrix comes from the second half of the second buffer, dwords 16 to 31, and the
    // projection from the start of the third. Both are 16 words, one after the other at push words
    // 18 and 34.
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(F(f[18 + i]), 116.0f + static_cast<f32>(i)) << "c1[16 + i]";
        EXPECT_EQ(F(f[34 + i]), 200.0f + static_cast<f32>(i)) << "c2[i]";
    }
    EXPECT_EQ(F(f[50]), 232.0f);
    EXPECT_EQ(F(f[52]), 234.0f);
    EXPECT_EQ(F(f[53]), 1.0f / 32.0f);
    EXPECT_EQ(F(f[54]), 1.0f / 18.0f);
    // The row for level 3, set at the start of the test: a step of 1/270 of the screen, 165 steps
    // and 4 halvings.
    EXPECT_EQ(F(f[55]), 0.0037037036f);
    EXPECT_EQ(F(f[56]), 165.0f);
    EXPECT_EQ(F(f[57]), 4.0f);
    EXPECT_EQ(F(f[58]), 0.0f);
    // The quarter frame is bound twice, at inputs 0 and 2, because the shader reads it in two
    // ways: its depth at the nearest texel and its colour with linear filtering. The game itself
    // gives three images.
    EXPECT_EQ(first->inputs[0].image, quarter);
    EXPECT_EQ(first->inputs[2].image, quarter);
    EXPECT_EQ(first->inputs[3].image, history);
    const TraceConstants& kept = GetState().trace_constants;
    EXPECT_TRUE(kept.trace_valid);
    EXPECT_EQ(kept.inverse[0], 116.0f);
    EXPECT_EQ(kept.projection[15], 215.0f);
    EXPECT_EQ(kept.camera[1], 233.0f);
    EXPECT_EQ(kept.depth_bias, 13.5f);
    EXPECT_EQ(kept.depth_scale, 14.5f);
    // The frame counter moves on with every recognised trace.
    EXPECT_EQ(F(RecogniseSsrTrace(context, draw)->push[58]), 1.0f);
    // Puts back the level the later tests expect, since it is shared by the whole process.
    SetSsrQuality(2);

    // What it refuses, in order.
    struct Case {
        std::string reason;
        std::function<void()> prepare;
    };
    u32& counter = GetState().ssr_trace.left_to_game;
    Image& odd = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 16, 9);
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, 64, 36);
    // Each case changes one thing after a full set-up. A wrong size and a normals image that is a
    // depth image share one reason, as do a wrong filter and a wrong clamp, so the text names the
    // group of conditions and not the single one.
    const Case cases[] = {
        {"input 2 not found", [&] { images.inputs[2] = nullptr; }},
        {"inputs: quarter frame and history not the target's size",
         [&] { images.inputs[2] = &odd; }},
        {"inputs: quarter frame and history not the target's size",
         [&] { images.inputs[1] = &depth; }},
        {"1 samplers", [&] { ps.samplers.resize(1); }},
        {"samplers not point and bilinear, clamped to the edge",
         [&] { ps.samplers[1].inline_words[2] = 1u << 20; }},
        {"samplers not point and bilinear, clamped to the edge",
         [&] { ps.samplers[0].inline_words[0] = 0x09; }},
        {"constants not read",
         [&] {
             auto& words = ps.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
             // The last four words of the user data are buffer 2's descriptor, so the word two
             // from the end is its size. At 34 dwords its dword 34 is cut off, and that is the
             // last of the three camera coordinates.
             words[words.size() - 2] = 34 * 4; // buffer 2 one dword short of the camera
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        SetUpTrace();
        // Cleared before the case runs, because the successful recognition earlier in this test
        // set it; otherwise the last check would see the old value.
        GetState().trace_constants.trace_valid = false;
        c.prepare();
        counter = 0;
        log->Clear();
        EXPECT_FALSE(RecogniseSsrTrace(context, Draw()));
        EXPECT_TRUE(log->Contains("Host pass ssr_trace: left to the game, " + c.reason));
        EXPECT_FALSE(GetState().trace_constants.trace_valid) << "a refusal keeps nothing";
    }
}

/// Draws a pass shader built with its parameters in a storage buffer (binding 8) in place of
/// push constants: the form a device with 128 push-constant bytes can run.
class BufferParamsDevice : public SsrPassDevice {
protected:
    struct In {
        Image* image;
        VkFilter filter;
    };
    // Builds the descriptor layout, pipeline and parameter buffer for one full-screen draw,
    // records and submits it, waits, and destroys them. Input i goes to binding i and the
    // parameters to binding 8, so at most eight inputs fit. Nothing is cached, which is slow but
    // lets a test change shader, inputs and parameters freely between calls.
    void DrawWithParams(std::span<const u32> fragment, std::span<const In> inputs,
                        const std::vector<u32>& params, Image& target) {
        auto& d = Dispatch();
        const VkDevice device = instance->GetDevice();
        std::vector<VkSampler> samplers;
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        for (u32 i = 0; i < inputs.size(); ++i) {
            VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
            info.magFilter = info.minFilter = inputs[i].filter;
            info.addressModeU = info.addressModeV = info.addressModeW =
                VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            VkSampler sampler = VK_NULL_HANDLE;
            ASSERT_EQ(d.vkCreateSampler(device, &info, nullptr, &sampler), VK_SUCCESS);
            samplers.push_back(sampler);
            bindings.push_back({i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
        }
        bindings.push_back(
            {8, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
        VkDescriptorSetLayoutCreateInfo set_info{
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        // The descriptors are written straight into the command buffer with
        // vkCmdPushDescriptorSetKHR, which needs this flag on the layout and does without a
        // descriptor pool.
        set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
        set_info.bindingCount = static_cast<u32>(bindings.size());
        set_info.pBindings = bindings.data();
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        ASSERT_EQ(d.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout),
                  VK_SUCCESS);
        VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        // The layout has a descriptor set and no push-constant range; that is why the device's
        // limit of 128 bytes does not matter to this draw.
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &set_layout;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        ASSERT_EQ(d.vkCreatePipelineLayout(device, &layout_info, nullptr, &layout), VK_SUCCESS);

        const VkShaderModule vert = CompileSPV(Shaders::FullscreenVertSpv, device);
        const VkShaderModule frag = CompileSPV(fragment, device);
        const VkPipelineShaderStageCreateInfo stages[2] = {
            {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
             VK_SHADER_STAGE_VERTEX_BIT, vert, "main", nullptr},
            {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
             VK_SHADER_STAGE_FRAGMENT_BIT, frag, "main", nullptr},
        };
        const VkFormat format = target.info.format;
        VkPipelineRenderingCreateInfo rendering_info{
            VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
        // With dynamic rendering there is no render pass object, so the pipeline learns the
        // target's format from this structure in the pNext chain. It has to match the format of
        // the view bound at draw time.
        rendering_info.colorAttachmentCount = 1;
        rendering_info.pColorAttachmentFormats = &format;
        // Left empty: the draw has three vertices and no vertex buffer, so the vertex shader has
        // to make the triangle from the vertex index.
        VkPipelineVertexInputStateCreateInfo vertex_input{
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        VkPipelineInputAssemblyStateCreateInfo assembly{
            VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo viewport_state{
            VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        // The counts are needed although the viewport and scissor are dynamic; just their values
        // are given later, when the draw is recorded.
        viewport_state.viewportCount = viewport_state.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo raster{
            VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        raster.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo multisample{
            VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineDepthStencilStateCreateInfo depth{
            VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
        VkPipelineColorBlendAttachmentState blend{};
        // The structure starts as zeros, which means no blending and also no channel written;
        // without this mask the target would keep its old contents.
        blend.colorWriteMask = 0xF;
        VkPipelineColorBlendStateCreateInfo blend_state{
            VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        blend_state.attachmentCount = 1;
        blend_state.pAttachments = &blend;
        const VkDynamicState dynamic[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo dynamic_state{
            VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
        dynamic_state.dynamicStateCount = 2;
        dynamic_state.pDynamicStates = dynamic;
        VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        info.pNext = &rendering_info;
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = &vertex_input;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewport_state;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.pDepthStencilState = &depth;
        info.pColorBlendState = &blend_state;
        info.pDynamicState = &dynamic_state;
        info.layout = layout;
        VkPipeline pipeline = VK_NULL_HANDLE;
        ASSERT_EQ(d.vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr,
                                              &pipeline),
                  VK_SUCCESS);
        // Vulkan lets a shader module go once the pipeline is made from it, so the modules need
        // not wait for the draw to finish.
        d.vkDestroyShaderModule(device, vert, nullptr);
        d.vkDestroyShaderModule(device, frag, nullptr);

        Buffer buffer{*instance, 0, params.size() * 4, Render::MemoryUsage::HostUncached};
        ASSERT_GE(buffer.MappedSize(), params.size() * 4);
        std::memcpy(buffer.MappedData(), params.data(), params.size() * 4);
        buffer.SyncMapped(0, params.size() * 4);

        // Barriers for the inputs and target follow, and a new rendering instance after them; both
        // need the scheduler's own rendering to be closed.
        scheduler->EndRendering();
        // Sized at once and not grown, because each descriptor write keeps a pointer to its
        // element. A push_back that moved the storage would leave the earlier writes pointing at
        // freed memory.
        std::vector<VkDescriptorImageInfo> image_infos(inputs.size());
        std::vector<VkWriteDescriptorSet> writes;
        for (u32 i = 0; i < inputs.size(); ++i) {
            Image& image = *inputs[i].image;
            // A depth image is sampled in a layout of its own. The descriptor below names the same
            // value as the transition, and the two must agree.
            const VkImageLayout layout_of = image.info.is_depth
                                                ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                                : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            runtime->TransitionImage(image, layout_of, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                     VK_ACCESS_2_SHADER_READ_BIT);
            ImageViewInfo view;
            view.format = image.info.format;
            image_infos[i] = {samplers[i], image.FindView(view).Handle(), layout_of};
            VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            w.dstBinding = i;
            w.descriptorCount = 1;
            w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            w.pImageInfo = &image_infos[i];
            writes.push_back(w);
        }
        // This structure and the image infos are read when the descriptors are pushed, so they
        // have to stay alive until that call.
        const VkDescriptorBufferInfo buffer_info{buffer.Handle(), 0, params.size() * 4};
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstBinding = 8;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = &buffer_info;
        writes.push_back(w);
        runtime->TransitionImage(target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        runtime->FlushBarriers();
        ImageViewInfo target_view;
        target_view.format = format;
        VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        colour.imageView = target.FindView(target_view).Handle();
        colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // The old contents may be dropped because the triangle is meant to cover the whole target.
        // A test that reads pixels outside the drawn area would need a load or a clear here.
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        const VkRect2D whole{{0, 0}, {target.info.width, target.info.height}};
        const VkViewport viewport{0, 0, static_cast<f32>(target.info.width),
                                  static_cast<f32>(target.info.height), 0, 1};
        VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
        rendering.renderArea = whole;
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &colour;
        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        d.vkCmdSetViewport(cmd, 0, 1, &viewport);
        d.vkCmdSetScissor(cmd, 0, 1, &whole);
        d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0,
                                    static_cast<u32>(writes.size()), writes.data());
        d.vkCmdBeginRendering(cmd, &rendering);
        d.vkCmdDraw(cmd, 3, 1, 0, 0);
        d.vkCmdEndRendering(cmd);
        // The wait has to come first: the pipeline, the samplers and the parameter buffer, which
        // goes when the function returns, must not be destroyed while the GPU may still use them.
        Finish();
        d.vkDestroyPipeline(device, pipeline, nullptr);
        d.vkDestroyPipelineLayout(device, layout, nullptr);
        d.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        for (VkSampler sampler : samplers) {
            d.vkDestroySampler(device, sampler, nullptr);
        }
    }
    // Builds an image from a function of the texel position, rows from the top down. The function
    // gives four values in either case, and a depth image takes the first one. In a colour image
    // 32 wide, texel (3, 2) starts at float (2 * 32 + 3) * 4 = 268.
    Image& Filled(VkFormat format, u32 w, u32 h, const std::function<std::array<float, 4>(u32, u32)>& at) {
        Image& image = MakeImage(format, w, h);
        const u32 channels = format == VK_FORMAT_D32_SFLOAT ? 1 : 4;
        std::vector<float> texels(std::size_t{w} * h * channels);
        for (u32 y = 0; y < h; ++y) {
            for (u32 x = 0; x < w; ++x) {
                const auto v = at(x, y);
                for (u32 c = 0; c < channels; ++c) {
                    texels[(y * w + x) * channels + c] = v[c];
                }
            }
        }
        Upload(image, texels);
        return image;
    }
};

TEST_F(BufferParamsDevice, TraceWithoutAHitKeepsAThirdOfTheHistoryAndStaysFinite) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    // 31x17: the centre pixel sits at uv (0.5, 0.5), where the reflection projects onto the
    // pixel itself (|t| = 0). Every other ray climbs away from the depths it crosses: no hit.
    constexpr u32 W = 31, H = 17;
    // Spreads five kinds of texel over the image so that neighbours differ. Kind 0 has alpha 0 and
    // kind 1 a positive one, both not traced; kinds 2, 3 and 4 are negative, and kind 4 also has
    // the other normal.
    const auto kind = [](u32 x, u32 y) { return (x * 7 + y * 3 + 3) % 5; };
    // Alpha: 0 and positive not traced; negative traced at depth 0.5.
    Image& quarter = Filled(VK_FORMAT_R32G32B32A32_SFLOAT, W, H, [&](u32 x, u32 y) {
        const u32 k = kind(x, y);
        return std::array<float, 4>{0.3f, 0.6f, 0.9f, k == 0 ? 0.0f : k == 1 ? 0.5f : -0.5f};
    });
    // Normals (blue, alpha): up (0, 1, 0) grazes the camera's rays; (0, 0, -1) faces it.
    Image& normals = Filled(VK_FORMAT_R32G32B32A32_SFLOAT, W, H, [&](u32 x, u32 y) {
        const bool facing = kind(x, y) == 4;
        return std::array<float, 4>{0.0f, 0.0f, facing ? 0.5f : 0.5f, facing ? 0.5f : 1.0f};
    });
    // The history holds its own texel coordinates in red and green, so a read from the wrong texel
    // shows up as a wrong number and not just as a wrong shade.
    Image& history = Filled(VK_FORMAT_R32G32B32A32_SFLOAT, W, H, [](u32 x, u32 y) {
        return std::array<float, 4>{static_cast<f32>(x), static_cast<f32>(y), 3.0f, 1.5f};
    });
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    std::vector<u32> f(59, 0);
    const auto put = [&](u32 i, f32 v) { f[i] = std::bit_cast<u32>(v); };
    f[0] = 0x03020100;
    put(1, 1.0f);
    put(2, 1.0f);
    put(3, 1.0f);
    put(4, 1.0f);
    put(5, 0.0f);
    put(6 + 0, 1.0f); // reprojection: previous = (u, v)
    put(6 + 5, 1.0f);
    put(6 + 11, 1.0f);
    put(18 + 0, 1.0f); // the inverse: (u, v, d, 1) as it is
    put(18 + 5, 1.0f);
    put(18 + 10, 1.0f);
    put(18 + 15, 1.0f);
    // With sx and sy at 0 a reflection projects to the screen's centre, so the ray of a pixel runs
    // from its uv towards (0.5, 0.5). Its depth heads from 0.5 to sz / sw = 10, away from the
    // stored depths of 0.5.
    put(34 + 14, 10.0f); // the projection: sx = sy = 0, sz = 10, sw = 1
    put(34 + 15, 1.0f);
    put(50, 0.5f);
    put(51, 0.5f);
    put(52, -10.0f);
    put(53, 1.0f / W);
    put(54, 1.0f / H);
    const auto row = SsrTraceRow(2);
    put(55, row[0]);
    put(56, row[1]);
    put(57, row[2]);
    const In inputs[] = {{&quarter, VK_FILTER_NEAREST},
                         {&normals, VK_FILTER_NEAREST},
                         {&quarter, VK_FILTER_LINEAR},
                         {&history, VK_FILTER_NEAREST}};
    // Three draws: rays that climb away; every reflection ending behind the camera (sw < 0,
    // so sz / sw is -10: unguarded, the rays would march down into the depths and hit); uv scaled
    // so that pixel (0, 0) sits at (0.5, 0.5) exactly, where t is 0.
    for (u32 variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        // Variant 1 flips the sign of sw alone. The projected depth becomes 10 / -1 = -10 and the
        // ray would sink, so a pass that forgot the test for w would find hits here.
        put(34 + 15, variant == 1 ? -1.0f : 1.0f);
        put(53, variant == 2 ? 1.0f : 1.0f / W);
        put(54, variant == 2 ? 1.0f : 1.0f / H);
        DrawWithParams(BufferParamsShaders::SsrTraceFragSpv, inputs, f, target);
        const std::vector<float> got = Download(target);
        u32 misses = 0;
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                // With a uv scale of 1, pixel (0, 0) is at (0.5, 0.5) and the pixels after it lie
                // beyond the screen's edge, so nothing is claimed about them.
                if (variant == 2 && (x != 0 || y != 0)) {
                    continue;
                }
                const u32 k = variant == 2 ? kind(15, 8) : kind(x, y);
                // Kinds 2 and 3 are traced and find no hit. Kind 4 has a negative depth too, but
                // its normal sends the ray back towards the camera and the result is zeros, as for
                // the texels that are not traced.
                const bool traced = k >= 2 && k != 4;
                // Pixel (0, 0) of the last draw reads the history at (0.5, 0.5): texel (15, 8).
                const f32 hx = variant == 2 ? 15.0f : static_cast<f32>(x);
                const f32 hy = variant == 2 ? 8.0f : static_cast<f32>(y);
                const std::array<f32, 4> hist{hx, hy, 3.0f, 1.5f};
                for (u32 c = 0; c < 4; ++c) {
                    // Without a hit the new colour has weight 0 and a third of the history
                    // remains: the alpha of 1.5 becomes 0.5. An untraced pixel gives 0 in all four
                    // channels, history included.
                    const f32 want = traced ? hist[c] * 0.33333334f : 0.0f;
                    const f32 value = got[(y * W + x) * 4 + c];
                    // The comparison is written as "not within the limit" so that a NaN, for which
                    // each comparison is false, counts as a miss. The counter goes up for each
                    // miss, but just the first five are printed.
                    if (!(std::abs(value - want) <= 1e-6f * std::max(1.0f, std::abs(want))) &&
                        ++misses <= 5) {
                        ADD_FAILURE() << x << "," << y << " channel " << c << ": " << value
                                      << ", expected " << want;
                    }
                }
            }
        }
        EXPECT_EQ(misses, 0u);
    }
    // The last variant reads two places for its one pixel: the normal at the pixel itself, (0, 0),
    // and the quarter buffer at uv (0.5, 0.5), texel (15, 8). Both must be of a traced kind or the
    // test would compare zeros: (0 + 0 + 3) % 5 = 3 and (105 + 24 + 3) % 5 = 2.
    EXPECT_EQ(kind(0, 0), 3u) << "pixel (0, 0) is traced";
    EXPECT_EQ(kind(15, 8), 2u) << "the quarter texel pixel (0, 0) reads is traced";
}

/// The reflection trace of one pixel as the algorithm reads (in floats), over a quarter buffer
/// given as texels (rgb, depth in alpha) with normals, a constant history texel at the pixel
/// and the parameters `f`; `margin` is the nearest any decision came to its threshold (a
/// pixel whose margin is tiny may go either way on the device).
struct TraceReference {
    // The size holds for the quarter buffer and the normals alike. The pointers borrow the test's
    // vectors, which must outlive the reference, and are followed anew for each pixel, so later
    // changes to the parameters are seen.
    u32 w = 0, h = 0;
    const std::vector<std::array<f32, 4>>* quarter = nullptr;
    const std::vector<std::array<f32, 4>>* normals = nullptr;
    const std::vector<u32>* f = nullptr;

    f32 F(u32 i) const { return std::bit_cast<f32>((*f)[i]); }
    // Nearest texel at a uv, held at the image's edges. The margin shrinks to the distance from
    // the next texel border: with w = 32, x = 0.4 gives 12.8, so texel 12 and a distance of 0.2.
    // Close to a border the device may round to the other texel.
    const std::array<f32, 4>& Nearest(f32 x, f32 y, f32& margin) const {
        const f32 tx = x * static_cast<f32>(w), ty = y * static_cast<f32>(h);
        margin = std::min({margin, std::abs(tx - std::round(tx)), std::abs(ty - std::round(ty))});
        const u32 ix = static_cast<u32>(std::clamp(std::floor(tx), 0.0f, static_cast<f32>(w - 1)));
        const u32 iy = static_cast<u32>(std::clamp(std::floor(ty), 0.0f, static_cast<f32>(h - 1)));
        return (*quarter)[iy * w + ix];
    }
    // The fraction jumps from 1 to 0 at whole numbers, so a value near either end is a decision
    // that float noise can turn; the distance to both ends goes into the margin.
    static f32 Fract(f32 v, f32& margin) {
        const f32 r = v - std::floor(v);
        margin = std::min({margin, r, 1.0f - r});
        return r;
    }
    // Unfolds two values from 0 to 1 into a unit vector. (0.5, 0.5) gives (0, 0, 1) and (0.5, 1)
    // gives (0, 1, 0). Where z would be negative the corners are folded over, with the signs kept:
    // (1, 1) ends at (0, 0, -1).
    static std::array<f32, 3> Octahedral(f32 ex, f32 ey) {
        const f32 x = 2.0f * ex - 1.0f, y = 2.0f * ey - 1.0f;
        const f32 t = 1.0f - std::abs(x);
        const f32 z = t - std::abs(y);
        f32 nx = x, ny = y;
        if (t < std::abs(y)) {
            const f32 sign = x >= 0.0f ? 1.0f : -1.0f;
            nx = sign - sign * std::abs(y);
            ny = y >= 0.0f ? t : -t;
        }
        const f32 inv = 1.0f / std::sqrt(z * z + ny * ny + nx * nx);
        return {nx * inv, ny * inv, z * inv};
    }

    // The value stays at zeros for a pixel that is not traced or whose reflection points back too
    // far. The steps count from 0, so 0 means that the first point tested was a hit. The margin
    // starts at 1 and only shrinks.
    struct Out {
        std::array<f32, 4> value{};
        bool hit = false;
        u32 steps = 0;
        f32 margin = 1.0f;
    };
    // Follows one pixel: position and normal, the mirrored view ray, its path on the screen, the
    // march and refinement, then the confidence, the fades at the edges and the mix with the
    // history. Each comparison also lowers the margin, so a new decision added here needs its
    // distance recorded too.
    Out Pixel(u32 px, u32 py, const std::array<f32, 4>& hist) const {
        Out out;
        f32& margin = out.margin;
        const f32 fx = static_cast<f32>(px) + 0.5f, fy = static_cast<f32>(py) + 0.5f;
        const f32 u = fx * F(53), v = fy * F(54);
        const f32 s = Nearest(u, v, margin)[3];
        // Written as a negation so that 0, positive values and NaN end here alike. The sign of the
        // alpha is a flag for tracing; its size is the depth.
        if (!(s < 0.0f)) {
            return out;
        }
        const f32 d = std::abs(s);
        // The normal is fetched by whole pixel, not by uv, with the pixel centre times a scale cut
        // to an integer. There is no clamp, so the scaled coordinates must stay inside the image.
        const auto& e = (*normals)[static_cast<u32>(F(2) * fy) * w + static_cast<u32>(F(1) * fx)];
        const auto n = Octahedral(e[2], e[3]);
        // The inverse and projection are column-major; the position is (u, v, d, 1) through it.
        const auto apply = [&](u32 base, const std::array<f32, 4>& a, u32 row) {
            return F(base + row) * a[0] + F(base + 4 + row) * a[1] + F(base + 8 + row) * a[2] +
                   F(base + 12 + row) * a[3];
        };
        const std::array<f32, 4> uvd{u, v, d, 1.0f};
        const f32 pw = apply(18, uvd, 3);
        const std::array<f32, 3> p{apply(18, uvd, 0) / pw, apply(18, uvd, 1) / pw,
                                   apply(18, uvd, 2) / pw};
        std::array<f32, 3> i{p[0] - F(50), p[1] - F(51), p[2] - F(52)};
        const f32 il = std::sqrt(i[0] * i[0] + i[1] * i[1] + i[2] * i[2]);
        for (f32& c : i) {
            c /= il;
        }
        const f32 ni = n[0] * i[0] + n[1] * i[1] + n[2] * i[2];
        const std::array<f32, 3> r{i[0] - 2 * ni * n[0], i[1] - 2 * ni * n[1],
                                   i[2] - 2 * ni * n[2]};
        // For unit vectors this is 1 - 2 (n.i)^2, a measure of how flat the view meets the
        // surface. With n.i = 0.5 it is 0.5 and the ray is traced; with 0.7 it is 0.02, below
        // 0.25, and the pixel gives zeros.
        const f32 facing = r[0] * i[0] + r[1] * i[1] + r[2] * i[2];
        margin = std::min(margin, std::abs(facing - 0.25f));
        if (facing < 0.25f) {
            return out;
        }
        // A point one unit along the reflection is projected, and the line from the pixel to it
        // gives the march its direction on the screen and its change of depth.
        const std::array<f32, 4> q{p[0] + r[0], p[1] + r[1], p[2] + r[2], 1.0f};
        const f32 sx = apply(34, q, 0), sy = apply(34, q, 1), sz = apply(34, q, 2),
                  sw = apply(34, q, 3);
        const f32 tx = 0.5f + 0.5f * sx / sw - u, ty = 0.5f - 0.5f * sy / sw - v;
        const f32 len = std::sqrt(tx * tx + ty * ty);
        f32 conf = 0.0f;
        std::array<f32, 3> colour{};
        f32 end_x = u, end_y = v;
        // The first condition avoids a division by 0 when the reflection projects onto the pixel
        // itself, the second leaves out points behind the camera, whose projection is mirrored. In
        // both cases the confidence stays 0 and the history alone is left.
        if (len >= 1e-6f && sw > 0.0f) {
            const f32 dx = tx / len, dy = ty / len;
            const f32 slope = (sz / sw - d) / len;
            const f32 step = F(55);
            const u32 max_steps = static_cast<u32>(F(56));
            const int refine = static_cast<int>(F(57));
            const std::array<f32, 3> stride{step * dx, step * dy, step * slope};
            // The lower bound of the hit window, a negative number: a ray may lie behind the
            // surface by up to three steps' change of depth. The step counts as at least 1/216, so
            // finer steps do not narrow the window. A slope of 1 gives -0.0139.
            const f32 thickness = -3.0f * std::abs(std::max(step, 0.0046296297f) * slope);
            // The noise pattern is shifted by 5.588238 pixels a frame, so the starting points of
            // the rays differ from frame to frame and the history can average them.
            const f32 gx = fx + 5.588238f * F(58), gy = fy + 5.588238f * F(58);
            const f32 inner = Fract(gx * 0.06711056f + gy * 0.00583715f, margin);
            const f32 jitter = Fract(52.982918f * inner, margin);
            // The start lies 0.5 to 1.5 steps out, and the first point tested is one stride
            // further, 1.5 to 2.5 steps from the pixel. That distance keeps a ray from meeting its
            // own surface at once.
            const f32 lead = step * (0.5f + jitter);
            std::array<f32, 3> current{u + lead * dx, v + lead * dy, d + lead * slope};
            std::array<f32, 3> at{};
            f32 hit_depth = 0.0f;
            for (u32 k = 0; k < max_steps; ++k) {
                const std::array<f32, 3> next{current[0] + stride[0], current[1] + stride[1],
                                              current[2] + stride[2]};
                margin = std::min({margin, std::abs(next[0]), std::abs(next[0] - 1.0f),
                                   std::abs(next[1])});
                // The ray ends at the left, right and top edges but not at the bottom one. Below
                // the screen the nearest lookup holds the last row, so the march goes on against
                // those depths.
                if (next[0] < 0.0f || next[0] > 1.0f || next[1] < 0.0f) {
                    break;
                }
                const f32 there = std::abs(Nearest(next[0], next[1], margin)[3]);
                margin = std::min({margin, std::abs(next[2] - there),
                                   std::abs(next[2] - there - thickness)});
                // A hit needs the ray's depth below the stored one but within the window. With a
                // bound of -0.0139 and a stored depth of 0.5, a ray at 0.49 hits and one at 0.48
                // passes by and marches on.
                if (next[2] < there && next[2] - there > thickness) {
                    out.hit = true;
                    at = next;
                    hit_depth = there;
                    out.steps = k;
                    break;
                }
                current = next;
            }
            if (out.hit) {
                f32 mx = (current[0] + at[0]) * 0.5f, my = (current[1] + at[1]) * 0.5f;
                // Halves the last stride, keeping lo on the side before the surface and hi on the
                // side past it. Four halvings leave a sixteenth of a stride. Without refinement
                // the middle of the stride is used for the colour.
                if (refine > 0) {
                    std::array<f32, 3> lo = current;
                    std::array<f32, 3> hi{at[0], at[1], current[2] + step * slope};
                    for (int k = 0; k < refine; ++k) {
                        const std::array<f32, 3> mid{(lo[0] + hi[0]) * 0.5f,
                                                     (lo[1] + hi[1]) * 0.5f,
                                                     (lo[2] + hi[2]) * 0.5f};
                        const f32 there = std::abs(Nearest(mid[0], mid[1], margin)[3]);
                        margin = std::min(margin, std::abs(mid[2] - there));
                        (mid[2] < there ? hi : lo) = mid;
                    }
                    mx = hi[0];
                    my = hi[1];
                }
                // The quarter buffer's colour is a ramp: red the texel column, green its row,
                // blue 1; its bilinear sample is the ramp at the point, held at the edges.
                colour = {std::clamp(mx * static_cast<f32>(w) - 0.5f, 0.0f, static_cast<f32>(w - 1)),
                          std::clamp(my * static_cast<f32>(h) - 0.5f, 0.0f, static_cast<f32>(h - 1)),
                          1.0f};
                const f32 lin = F(5) * hit_depth + F(4);
                // Full for hits in the first half of the allowed steps, then falling in a line to
                // 0 at the last: at three quarters of the steps it is half. Long rays therefore
                // fade out and do not stop with a visible edge.
                const f32 by_steps =
                    F(3) * std::clamp(1.0f - (static_cast<f32>(out.steps) *
                                                  (2.0f / static_cast<f32>(max_steps)) -
                                              1.0f),
                                      0.0f, 1.0f);
                // With this test's bias of 0 and scale of 0.0005 this is 1 / d - 1.5. A depth of
                // 0.5 gives 0.5 and halves the confidence; at 0.4 and below nothing is left, and
                // from about 0.67 on nothing is taken off.
                const f32 far = 0.0005f * (1.0f / lin) - 1.5000001f;
                conf = by_steps - by_steps * std::clamp(far, 0.0f, 1.0f);
                // The fades at the screen's edges use the point where the march hit, not the
                // refined one, which moves the colour sample alone.
                end_x = at[0];
                end_y = at[1];
            } else {
                end_x = current[0];
                end_y = current[1];
            }
        }
        // Maps the facing value so that the limit of 0.25 gives 0 and 1 gives 1; the reflection
        // then fades in from the cutoff and does not jump.
        const f32 a = conf * (1.3333334f * facing - 0.33333334f);
        const f32 ey = 10.0f * std::clamp(std::max(0.0f, end_y), 0.0f, 1.0f);
        const f32 ex = 2.0f * std::clamp(std::max(0.0f, end_x), 0.0f, 1.0f) - 1.0f;
        const f32 a2 = a * std::clamp(ey, 0.0f, 1.0f);
        // The side fade covers the outer 5 percent of the screen on each side. At x = 0.975, ex is
        // 0.95, a3 is 0.05 of a2 and half of the weight remains; at the edge itself it is 0. The
        // top fade above covers the first 10 percent.
        const f32 a3 = a2 * std::clamp(std::abs(ex) - 0.9f, 0.0f, 1.0f);
        const f32 wgt = a2 - 10.0f * a3;
        for (u32 c = 0; c < 3; ++c) {
            // Two parts of the new colour to one part of the history. A weight of 0 still leaves a
            // third of the history, which is how the misses are told from untraced pixels in the
            // test below.
            out.value[c] = (colour[c] * wgt * 2.0f + hist[c]) * 0.33333334f;
        }
        out.value[3] = (2.0f * wgt + hist[3]) * 0.33333334f;
        return out;
    }
};

// Traced rays that meet the quarter buffer: a depth that grows across the screen and in steps
// down it, normals facing the camera, tilted, or grazing (facing below 0.25: zeros), the
// colour a ramp. With the camera in front of the depths the rays rise and meet their own
// texel at once; from behind them they sink, pass under the depths and meet the next step
// down after some steps. Every pixel against the reference march (at the medium row and at
// the high row, whose refinement moves the colour sample); the few whose decisions lie within
// float noise of their thresholds are left out.
TEST_F(BufferParamsDevice, TraceHitsAsTheReferenceMarch) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    constexpr u32 W = 32, H = 18;
    const auto kind = [](u32 x, u32 y) { return (x * 7 + y * 3 + 3) % 5; };
    std::vector<std::array<f32, 4>> quarter(W * H), normals(W * H), history(W * H);
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            // The division y / 3 is one of whole numbers, so the depth grows in steps of three
            // rows. Over the 32x18 image the depths run from 0.35 to 0.6975.
            const f32 depth = 0.35f + 0.01f * static_cast<f32>(x) + 0.0075f * static_cast<f32>(y / 3);
            const u32 k = kind(x, y);
            quarter[y * W + x] = {static_cast<f32>(x), static_cast<f32>(y), 1.0f,
                                  k == 0 ? 0.0f : k == 1 ? depth : -depth};
            // Four normals in turn: 0 is tilted sideways, 1 slightly the other way in the second
            // value, 2 is straight along z and 3 is along y. The camera looks mostly along y, so
            // the rays of the last are sent back and give zeros.
            const u32 facing = (x + 2 * y) % 4;
            normals[y * W + x] = {0.0f, 0.0f, facing == 0 ? 0.56f : 0.5f,
                                  facing == 3 ? 1.0f : facing == 1 ? 0.47f : 0.5f};
            history[y * W + x] = {static_cast<f32>(x), static_cast<f32>(y), 3.0f, 1.5f};
        }
    }
    const auto image = [&](const std::vector<std::array<f32, 4>>& texels) -> Image& {
        return Filled(VK_FORMAT_R32G32B32A32_SFLOAT, W, H,
                      [&](u32 x, u32 y) { return texels[y * W + x]; });
    };
    Image& quarter_image = image(quarter);
    Image& normals_image = image(normals);
    Image& history_image = image(history);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    std::vector<u32> f(59, 0);
    const auto put = [&](u32 i, f32 v) { f[i] = std::bit_cast<u32>(v); };
    f[0] = 0x03020100;
    put(1, 1.0f);
    put(2, 1.0f);
    put(3, 1.0f);
    put(4, 0.0f); // linear depth 1 / (0.0005 d): far = 1 / d - 1.5
    put(5, 0.0005f);
    put(6 + 0, 1.0f); // reprojection: previous = (u, v)
    put(6 + 5, 1.0f);
    put(6 + 11, 1.0f);
    for (const u32 i : {0u, 5u, 10u, 15u}) {
        put(18 + i, 1.0f); // the inverse: (u, v, d) is the position
    }
    // The projection back to the same pixel and depth: x' = 2x - 1, y' = 1 - 2y, z' = z.
    put(34 + 0, 2.0f);
    put(34 + 12, -1.0f);
    put(34 + 5, -2.0f);
    put(34 + 13, 1.0f);
    put(34 + 10, 1.0f);
    put(34 + 15, 1.0f);
    put(50, 0.5f); // the camera far above the screen
    put(51, -5.0f);
    put(53, 1.0f / W);
    put(54, 1.0f / H);
    // A frame number other than 0, so that the shift of the noise by frame is part of what is
    // compared: 7 frames move the pattern by about 39.1 pixels.
    put(58, 7.0f);
    const In inputs[] = {{&quarter_image, VK_FILTER_NEAREST},
                         {&normals_image, VK_FILTER_NEAREST},
                         {&quarter_image, VK_FILTER_LINEAR},
                         {&history_image, VK_FILTER_NEAREST}};
    // The reference holds pointers, so the camera depth and quality row put into f inside the loop
    // reach the reference and the device's parameter buffer alike.
    const TraceReference reference{W, H, &quarter, &normals, &f};
    struct Case {
        f32 camera_z;
        u32 level;
    };
    // The camera lies in front of the depths at 0.3 and behind them at 0.8, since the depths stay
    // between 0.35 and 0.6975. The third case repeats the second with the finer steps and
    // refinement of the high level.
    for (const Case k : {Case{0.3f, 2}, Case{0.8f, 2}, Case{0.8f, 3}}) {
        SCOPED_TRACE(testing::Message() << "camera z " << k.camera_z << ", level " << k.level);
        put(52, k.camera_z);
        const auto row = SsrTraceRow(k.level);
        put(55, row[0]);
        put(56, row[1]);
        put(57, row[2]);
        DrawWithParams(BufferParamsShaders::SsrTraceFragSpv, inputs, f, target);
        const std::vector<float> got = Download(target);
        u32 compared = 0, hits = 0, late_hits = 0, traced_misses = 0, wrong = 0;
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                const TraceReference::Out want = reference.Pixel(x, y, history[y * W + x]);
                // A pixel that came within 1e-5 of a decision may be settled the other way by the
                // device's rounding and is not compared. The count below keeps this from hiding a
                // real failure.
                if (want.margin < 1e-5f) {
                    continue;
                }
                ++compared;
                hits += want.hit;
                late_hits += want.hit && want.steps > 0;
                // A traced miss keeps a third of the history's alpha, 0.5, while an untraced pixel
                // has 0, so the alpha tells the two apart.
                traced_misses += !want.hit && want.value[3] != 0.0f;
                for (u32 c = 0; c < 4; ++c) {
                    const f32 value = got[(y * W + x) * 4 + c];
                    // The ramp's bilinear weights have 8 fraction bits on this device.
                    const f32 tolerance = (c < 2 ? 0.01f : 1e-5f) + 1e-5f * std::abs(want.value[c]);
                    if (!(std::abs(value - want.value[c]) <= tolerance) && ++wrong <= 5) {
                        ADD_FAILURE() << x << "," << y << " channel " << c << ": " << value
                                      << ", expected " << want.value[c] << (want.hit ? " (hit after " : " (no hit")
                                      << (want.hit ? std::to_string(want.steps) + " steps)" : ")");
                    }
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
        // These lower bounds keep the comparison from passing on an empty or one-sided picture: of
        // the 576 pixels at least 518 must be compared and at least 72 must hit.
        EXPECT_GE(compared, W * H * 9 / 10);
        EXPECT_GE(hits, W * H / 8) << "rays meet the depths";
        // With the camera behind the depths more than nine tenths of the hits must come after the
        // first step; with it in front a single late hit is enough.
        EXPECT_GT(late_hits, k.camera_z > 0.5f ? hits * 9 / 10 : 0u)
            << "sinking rays meet a later step";
        EXPECT_GT(traced_misses, 0u) << "some leave the screen or pass under everything";
    }
}

TEST_F(BufferParamsDevice, MirrorWithoutATraceRecompositesTheGamesReflections) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    constexpr u32 W = 32, H = 18;
    // The game's reflections, constant: GameReflection gives rgb / alpha and the alpha.
    Image& ssr = Filled(VK_FORMAT_R32G32B32A32_SFLOAT, 16, 9, [](u32, u32) {
        return std::array<float, 4>{0.2f, 0.4f, 0.1f, 0.5f};
    });
    // The lit alpha differs between the halves of the screen, and the reflection is scaled by it,
    // so a pass that ignored the alpha would fail in the right half.
    Image& lit = Filled(VK_FORMAT_R32G32B32A32_SFLOAT, W, H, [](u32 x, u32) {
        return std::array<float, 4>{1.0f, 2.0f, 3.0f, x < 16 ? 1.0f : 0.5f};
    });
    Image& normals = Filled(VK_FORMAT_R32G32B32A32_SFLOAT, W, H, [](u32, u32) {
        return std::array<float, 4>{0.5f, 1.0f, 0.5f, 1.0f};
    });
    Image& depth = Filled(VK_FORMAT_D32_SFLOAT, W, H, [](u32, u32) {
        return std::array<float, 4>{0.5f, 0, 0, 0};
    });
    Image& gloss = Filled(VK_FORMAT_R32G32B32A32_SFLOAT, W, H, [](u32, u32) {
        return std::array<float, 4>{0, 0, 0, 1.0f};
    });
    Image& stencil_in = StencilInput(Reference::Input{W, H, 1, std::vector<float>(W * H, 0.0f)});
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    // The mode is word 37 of the parameters: 1 composites, 2 shows the debug view. Both run on the
    // same inputs, so the second tells which contributions the first had.
    for (const f32 mode : {1.0f, 2.0f}) {
        SCOPED_TRACE(mode);
        std::vector<u32> f(46, 0);
        const auto put = [&](u32 i, f32 v) { f[i] = std::bit_cast<u32>(v); };
        put(35, 1.0f / W);
        put(36, 1.0f / H);
        put(37, mode);
        put(38, 1.0f);
        put(39, 1.0f);
        f[40] = 0x03020100;
        const auto row = SsrMirrorRow(1); // low: no mirror trace
        put(41, row[0]);
        put(42, row[1]);
        put(44, 1.0f);
        const In inputs[] = {{&ssr, VK_FILTER_LINEAR},       {&lit, VK_FILTER_NEAREST},
                             {&normals, VK_FILTER_NEAREST},  {&depth, VK_FILTER_NEAREST},
                             {&gloss, VK_FILTER_NEAREST},    {&stencil_in, VK_FILTER_NEAREST}};
        DrawWithParams(BufferParamsShaders::SsrMirrorFragSpv, inputs, f, target);
        const std::vector<float> got = Download(target);
        u32 misses = 0;
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                const f32 a = x < 16 ? 1.0f : 0.5f;
                std::array<f32, 4> want{};
                if (mode > 1.5f) {
                    // Mirror strength, the game's reflections present, no trace; alpha 1.
                    want = {0.4f, 0.4f, 0.0f, 1.0f};
                } else {
                    // The game's reflection 0.2, 0.4, 0.1 over its alpha 0.5 is 0.4, 0.8, 0.2.
                    // Scaled by the lit alpha and added to the lit colour, the red is 1.4 in the
                    // left half and 1.2 in the right. The output alpha is the reflection's own
                    // 0.5.
                    want = {1.0f + 0.4f * a, 2.0f + 0.8f * a, 3.0f + 0.2f * a, 0.5f};
                }
                for (u32 c = 0; c < 4; ++c) {
                    const f32 value = got[(y * W + x) * 4 + c];
                    if (!(std::abs(value - want[c]) <= 1e-5f) && ++misses <= 5) {
                        ADD_FAILURE() << x << "," << y << " channel " << c << ": " << value
                                      << ", expected " << want[c];
                    }
                }
            }
        }
        EXPECT_EQ(misses, 0u);
    }
}

// A real hit of the mirror trace: the camera looks along the screen's y axis, nearly in the
// plane of a flat depth of 0.5 whose normals face +z, so each ray's reflection runs down the
// screen and slowly into the depth, and meets it at once (a grazing hit, graze 1). The debug
// view gives each pixel's confidence k (the mirror strength is 1). Where k >= 0.999 the game's
// reflections (60 here) are skipped: the lit colour at the hit times k (1 + 0.6 k), weight 1;
// below, they are mixed in by 1 - k and the weight is mix(0.5, 1, k); where the ray leaves the
// screen first (k = 0), the game's reflections are composited as without a trace.
TEST_F(BufferParamsDevice, MirrorWithAConfidentHitTakesTheTracedColourAlone) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    constexpr u32 W = 32, H = 18;
    Image& ssr = Filled(VK_FORMAT_R32G32B32A32_SFLOAT, 16, 9, [](u32, u32) {
        // Divided by the alpha of 0.5 this gives 60, far above the lit colours of 1 to 3, so a
        // small share of the game's reflections in the result cannot be missed.
        return std::array<float, 4>{30.0f, 30.0f, 30.0f, 0.5f};
    });
    Image& lit = Filled(VK_FORMAT_R32G32B32A32_SFLOAT, W, H, [](u32, u32) {
        return std::array<float, 4>{1.0f, 2.0f, 3.0f, 1.0f};
    });
    // Octahedral (0.5, 0.5) in both pairs: the normal (0, 0, 1), no ripple, no bend.
    Image& normals = Filled(VK_FORMAT_R32G32B32A32_SFLOAT, W, H, [](u32, u32) {
        return std::array<float, 4>{0.5f, 0.5f, 0.5f, 0.5f};
    });
    Image& depth = Filled(VK_FORMAT_D32_SFLOAT, W, H, [](u32, u32) {
        return std::array<float, 4>{0.5f, 0, 0, 0};
    });
    Image& gloss = Filled(VK_FORMAT_R32G32B32A32_SFLOAT, W, H, [](u32, u32) {
        return std::array<float, 4>{0, 0, 0, 1.0f};
    });
    Image& stencil_in = StencilInput(Reference::Input{W, H, 1, std::vector<float>(W * H, 0.0f)});
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    std::vector<u32> f(46, 0);
    const auto put = [&](u32 i, f32 v) { f[i] = std::bit_cast<u32>(v); };
    // The inverse: (u, v, d) is the position. The projection maps it back to the same pixel
    // and depth: x' = 2x - 1, y' = 1 - 2y, z' = z, w' = 1 (column-major).
    for (const u32 i : {0u, 5u, 10u, 15u}) {
        put(i, 1.0f);
    }
    // The parameters begin with the inverse matrix in words 0 to 15 and the projection in 16 to
    // 31, then the camera in 32 to 34 and the texel size in 35 and 36.
    put(16 + 0, 2.0f);
    put(16 + 12, -1.0f);
    put(16 + 5, -2.0f);
    put(16 + 13, 1.0f);
    put(16 + 10, 1.0f);
    put(16 + 15, 1.0f);
    put(32, 0.5f); // the camera, far above the screen and just behind the depth
    put(33, -5.0f);
    put(34, 0.4f);
    put(35, 1.0f / W);
    put(36, 1.0f / H);
    put(38, 1.0f);
    put(39, 1.0f);
    f[40] = 0x03020100;
    const auto row = SsrMirrorRow(2); // medium: 24 steps
    put(41, row[0]);
    put(42, row[1]);
    put(43, 0.0f);
    put(44, 1.0f);
    const In inputs[] = {{&ssr, VK_FILTER_LINEAR},      {&lit, VK_FILTER_NEAREST},
                         {&normals, VK_FILTER_NEAREST}, {&depth, VK_FILTER_NEAREST},
                         {&gloss, VK_FILTER_NEAREST},   {&stencil_in, VK_FILTER_NEAREST}};
    // Two draws with the same parameters apart from the mode: the debug view first, to learn each
    // pixel's confidence from the device, then the composite, which is checked against the formula
    // with that confidence.
    put(37, 2.0f);
    DrawWithParams(BufferParamsShaders::SsrMirrorFragSpv, inputs, f, target);
    const std::vector<float> shown = Download(target);
    put(37, 1.0f);
    DrawWithParams(BufferParamsShaders::SsrMirrorFragSpv, inputs, f, target);
    const std::vector<float> got = Download(target);
    u32 hits = 0, misses = 0, wrong = 0;
    for (u32 i = 0; i < W * H; ++i) {
        // The debug view scales what it shows by 0.4, so the blue channel over 0.4 is the
        // confidence; the red channel at 0.4 stands for a mirror strength of 1.
        const f32 k = shown[i * 4 + 2] / 0.4f;
        EXPECT_NEAR(shown[i * 4], 0.4f, 1e-6f) << i << ": full mirror strength";
        const bool skip = k >= 0.999f;
        hits += skip;
        misses += k == 0.0f;
        const std::array<f32, 3> colour{1.0f, 2.0f, 3.0f};
        std::array<f32, 4> want{};
        for (u32 c = 0; c < 3; ++c) {
            const f32 from_game = skip ? 0.0f : 60.0f;
            // The traced colour is the lit colour at the hit, which is the same everywhere here.
            // At k = 1 the green is 2 + 2 * 1.6 = 5.2; at k = 0 the game's part alone remains and
            // the red is 1 + 60 = 61.
            want[c] = colour[c] + (from_game + (colour[c] - from_game) * k) * (1.0f + 0.6f * k);
        }
        // At k = 0 the weight is the game's alpha of 0.5, halfway 0.75, and 1 once the game's
        // reflections are skipped.
        want[3] = skip ? 1.0f : 0.5f + 0.5f * k;
        for (u32 c = 0; c < 4; ++c) {
            const f32 value = got[i * 4 + c];
            if (!(std::abs(value - want[c]) <= 1e-4f * std::max(1.0f, std::abs(want[c]))) &&
                ++wrong <= 5) {
                ADD_FAILURE() << i % W << "," << i / W << " channel " << c << ": " << value
                              << ", expected " << want[c] << " (confidence " << k << ")";
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
    // Both outcomes have to occur, at least 144 certain hits and at least a row's worth of 32
    // misses, or one branch of the formula would go unchecked.
    EXPECT_GE(hits, W * H / 4) << "most rays meet the depth";
    EXPECT_GE(misses, W) << "rays from the bottom rows leave the screen";
}

/// Guest ranges served from buffers the test fills.
class TestBuffers final : public HostPassBuffers {
public:
    struct Range {
        VAddr base;
        std::unique_ptr<Buffer> buffer;
    };
    std::vector<Range> ranges;
    // Serves a request from the first range that holds it whole. The order of the two conditions
    // matters: the subtraction is on unsigned addresses and would wrap if the address lay below
    // the base. The buffer stays owned by its range, so clearing the ranges ends the use of a
    // pointer handed out earlier.
    bool Obtain(VAddr address, u64 size, Buffer*& buffer, u64& offset) override {
        for (const Range& r : ranges) {
            if (address >= r.base && address - r.base + size <= r.buffer->SizeBytes()) {
                buffer = r.buffer.get();
                offset = address - r.base;
                return true;
            }
        }
        return false;
    }
    bool IsStream(const Buffer&) const override { return false; }
};

constexpr VAddr IndexAddress = 0x9000000;
constexpr VAddr VertexAddress = 0xA000000;

class SceneCopyDevice : public SsrPassDevice {
protected:
    // Copies the bytes into a buffer standing for guest memory at base. The 64 spare bytes let a
    // request that reaches a little past the data still be served, since Obtain tests against the
    // buffer's size and not the data's.
    void Add(VAddr base, const void* data, u64 size) {
        auto buffer = std::make_unique<Buffer>(*instance, base, size + 64,
                                               Render::MemoryUsage::HostUncached);
        ASSERT_GE(buffer->MappedSize(), size);
        std::memcpy(buffer->MappedData(), data, size);
        buffer->SyncMapped(0, size);
        buffers.ranges.push_back(TestBuffers::Range{base, std::move(buffer)});
    }

    /// Clip-space points (x, y, z in [-1, 1]) as the vertex bytes of a format mode: three
    /// floats and a fourth word (stride 16), or four 16-bit integers (stride 8) that decode to
    /// the point (unsigned: to the point + 1, which the matrix moves back).
    static std::vector<u8> Encode(u32 format_mode, const std::vector<std::array<f32, 3>>& points) {
        std::vector<u8> bytes;
        for (const auto& p : points) {
            if (format_mode == 1) {
                // The fourth float is not part of the position. At 99 it would throw the mesh far
                // off if it were taken for w, so the drawn rectangle also shows that it is
                // ignored.
                const f32 xyzw[4] = {p[0], p[1], p[2], 99.0f};
                const u8* b = reinterpret_cast<const u8*>(xyzw);
                bytes.insert(bytes.end(), b, b + 16);
                continue;
            }
            // Decode(v) = (2v + 1) / 65535.
            const bool is_signed = format_mode == 2;
            // Solves the decoding for v and rounds. A signed 0.5 gives 16383, which decodes to
            // 0.49999; unsigned, 1 is added first and 1.5 gives 49151. The detour through s16
            // keeps the low 16 bits, so one line serves both kinds.
            const auto encode = [&](f32 value) {
                const f32 target = is_signed ? value : value + 1.0f;
                return static_cast<u16>(
                    static_cast<s16>(std::lround((target * 65535.0f - 1.0f) / 2.0f)));
            };
            // A last component of 0x7FFF decodes to (65534 + 1) / 65535 = 1 in both kinds, so a
            // shader that reads it as w gets 1.
            const u16 xyzw[4] = {encode(p[0]), encode(p[1]), encode(p[2]), 0x7FFF};
            const u8* b = reinterpret_cast<const u8*>(xyzw);
            bytes.insert(bytes.end(), b, b + 8);
        }
        return bytes;
    }

    /// The game's mesh draw over a 64x36 target: the vertex bytes of a format mode (the
    /// binding starts 4 bytes before vertex 0), the indices, and the matrix that takes the
    /// decoded positions to clip space unchanged but for depth: z_scale z + 0.25.
    void SetUpMesh(u32 format_mode, u32 index_type, const std::vector<u8>& vertex_bytes,
                   const std::vector<u32>& indices, f32 z_scale = 0.0f) {
        namespace Regs = AmdGpu::Regs;
        ps.pgm_hash = 0xa310f0fe;
        vs.pgm_hash = 0x4ada9d63;
        SetShaderInputs(1, {});
        context.is_indexed = true;
        context.buffers = &buffers;
        auto& r = *regs;
        r[Regs::VGT_PRIMITIVE_TYPE] = 4;
        r[Regs::VGT_NUM_INSTANCES] = 1;
        r[Regs::DB_Z_READ_BASE] = 0x4000;
        r[Regs::DB_Z_INFO] = 3;
        r[Regs::DB_DEPTH_CONTROL] = (1u << 1) | (1u << 2) | (1u << 4); // less, written
        r[Regs::PA_SU_SC_MODE_CNTL] = 0;
        r[Regs::CB_TARGET_MASK] = 0xF;
        r[Regs::PA_CL_VTE_CNTL] = 0x3F;
        // Scale and offset for x, y and depth in turn: x from -1 to 1 covers 0 to 64, y covers 0
        // to 36, and a clip depth of z lands at 0.5 + 0.5 z.
        const float viewport[] = {32.0f, 32.0f, 18.0f, 18.0f, 0.5f, 0.5f};
        for (u32 i = 0; i < 6; ++i) {
            r[Regs::PA_CL_VPORT_XSCALE + i] = std::bit_cast<u32>(viewport[i]);
        }
        r[Regs::PA_CL_CLIP_CNTL] = 1u << 19;
        r[Regs::VGT_DMA_INDEX_TYPE] = index_type;

        const u32 stride = format_mode == 1 ? 16 : 8;
        // The descriptor's data format starts at bit 15 and its number format at bit 12: 13 with 7
        // for the floats, 12 with 5 for the signed and 12 with 4 for the unsigned 16-bit integers.
        const u32 word3 = format_mode == 1 ? (13u << 15) | (7u << 12)
                                           : (12u << 15) | ((format_mode == 2 ? 5u : 4u) << 12);
        matrix = {};
        matrix[0] = 1.0f;
        matrix[5] = 1.0f;
        matrix[10] = z_scale;
        matrix[14] = 0.25f;
        matrix[15] = 1.0f;
        // Unsigned positions arrive one too high in each coordinate. The matrix takes 1 off x and
        // y, and z_scale off the depth term, because z_scale (z + 1) + 0.25 - z_scale is the
        // wanted z_scale z + 0.25.
        if (format_mode == 0) {
            matrix[12] = -1.0f;
            matrix[13] = -1.0f;
            matrix[14] = 0.25f - z_scale;
        }
        // The four bytes before the first vertex make the buffer's base differ from the vertex
        // address, so Obtain returns an offset of 4. A pass that dropped this offset would read
        // the vertices shifted by one component.
        std::vector<u8> vertices(4);
        vertices.insert(vertices.end(), vertex_bytes.begin(), vertex_bytes.end());
        Add(VertexAddress - 4, vertices.data(), vertices.size());
        if (index_type == 0) {
            std::vector<u16> small(indices.begin(), indices.end());
            Add(IndexAddress, small.data(), small.size() * 2);
        } else {
            Add(IndexAddress, indices.data(), indices.size() * 4);
        }
        r[Regs::VGT_DMA_BASE] = static_cast<u32>(IndexAddress);
        r[Regs::VGT_NUM_INDICES] = static_cast<u32>(indices.size());

        // The vertex shader's user data: the constant buffer (the matrix at dwords 44-59),
        // then the vertex descriptor.
        std::vector<u32> constants(60);
        // The matrix takes 16 dwords from 44 on, so it ends exactly at the buffer's 60 dwords or
        // 240 bytes. One of the refusals cuts the size to 236 and so takes off the matrix's last
        // dword.
        std::memcpy(constants.data() + 44, matrix.data(), 64);
        vs_bytes.assign(reinterpret_cast<const u8*>(constants.data()),
                            reinterpret_cast<const u8*>(constants.data()) + 240);
        // The number of records is the number of whole vertices, and it bounds what the indices
        // may reach.
        const u32 records = static_cast<u32>(vertex_bytes.size() / stride);
        vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data = {
            static_cast<u32>(TriangleAddress), 0, 240, 0x00077FAC,
            static_cast<u32>(VertexAddress), stride << 16, records, word3};
        // Reset on each set-up, so a case that changed the attribute does not affect the next. The
        // context keeps a pointer to it, which is why it is a member and not a local.
        attribute = {};
        attribute.table_sgpr = Shader::Gcn::FetchTableInUserData;
        attribute.descriptor_offset = 4;
        attribute.component_count = format_mode == 1 ? 3 : 4;
        context.vertex_attributes = &attribute;
        context.vertex_attribute_count = 1;
    }

    /// The rectangle from pixel (8, 4) to (40, 28) as two triangles, and a third whose last
    /// index lies past the records.
    void SetUpDraw(u32 format_mode, u32 index_type) {
        std::vector<std::array<f32, 3>> corners;
        for (const auto& c : {std::array<f32, 2>{8, 4}, {40, 4}, {40, 28}, {8, 28}}) {
            // From pixels to clip space: column 8 is 8 / 32 - 1 = -0.75 and row 28 is 28 / 18 - 1
            // = 0.556. The edges fall on pixel borders, so the covered pixels are exactly columns
            // 8 to 39 and rows 4 to 27.
            corners.push_back({c[0] / 32.0f - 1.0f, c[1] / 18.0f - 1.0f, 0.5f});
        }
        SetUpMesh(format_mode, index_type, Encode(format_mode, corners),
                  {0, 1, 2, 0, 2, 3, 0, 1, 1000});
    }

    /// The input picture, a target of -1 and a depth image of `depth` at 64x36.
    struct Surfaces {
        Image* input;
        Image* target;
        Image* depth;
    };
    // The target starts at -1, a value the source pictures do not contain, so a pixel the mesh
    // left alone can be told from one it drew.
    Surfaces MakeSurfaces(const std::vector<float>& source, f32 depth_value) {
        Surfaces s{&MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36),
                    &MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36),
                    &MakeImage(VK_FORMAT_D32_SFLOAT, 64, 36)};
        Upload(*s.input, source);
        Upload(*s.target, std::vector<float>(64 * 36 * 4, -1.0f));
        Upload(*s.depth, std::vector<float>(64 * 36, depth_value));
        return s;
    }

    std::array<f32, 16> matrix{};
    TestBuffers buffers;
    Shader::Gcn::FetchAttribute attribute{};
};

// One mesh in three encodings, with 16-bit and 32-bit indices between them, has to give the same
// rectangle. The expected picture is computed here pixel by pixel and compared for equality,
// without a tolerance.
TEST_F(SceneCopyDevice, DrawsTheGamesMeshInEachVertexFormat) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    log->Clear(); // the lines counted here are this test's alone
    struct Case {
        u32 mode, index_type;
    };
    for (const Case c : {Case{1, 0}, Case{0, 1}, Case{2, 0}}) {
        SCOPED_TRACE(c.mode);
        buffers.ranges.clear();
        SetUpDraw(c.mode, c.index_type);
        std::vector<float> source(64 * 36 * 4), initial(64 * 36 * 4, -1.0f);
        for (std::size_t i = 0; i < source.size(); ++i) {
            source[i] = static_cast<float>(i % 977) * 0.01f;
        }
        source[5 * 4] = 70000.0f; // outside the rectangle: never drawn
        // Texel (20, 10) lies inside the rectangle and its green is above 65504, the largest half
        // float. The pass limits colours to that value, so the expected result is cut to it as
        // well.
        source[(10 * 64 + 20) * 4 + 1] = 70000.0f;
        Image& input = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
        Upload(input, source);
        images.inputs = {&input};
        Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
        Upload(target, initial);
        images.target = &target;
        SetTarget(64, 36, 14, 7, 1);
        Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, 64, 36);
        Upload(depth, std::vector<float>(64 * 36, 1.0f));
        images.depth_target = &depth;
        const HostPassDraw draw = Draw();
        ASSERT_TRUE(RunSceneCopy(&context, &draw)) << log->Lines().back().text;
        const std::vector<float> got = Download(target);
        const std::vector<float> depths = Download(depth);
        u32 misses = 0;
        for (u32 y = 0; y < 36; ++y) {
            for (u32 x = 0; x < 64; ++x) {
                const bool inside = x >= 8 && x < 40 && y >= 4 && y < 28;
                const std::size_t i = (y * 64 + x) * 4;
                for (u32 ch = 0; ch < 4; ++ch) {
                    // The export map 0x03000102 swaps red and blue.
                    const u32 from = ch == 0 ? 2 : ch == 2 ? 0 : ch;
                    const float want = inside ? std::min(source[i + from], 65504.0f) : -1.0f;
                    misses += got[i + ch] != want;
                }
                // The z scale is 0 here, so the matrix gives a depth of 0.25 for each vertex and
                // the viewport makes it 0.5 + 0.5 * 0.25 = 0.625. That is less than the 1.0 in the
                // depth image, so the mesh passes and writes it.
                misses += depths[y * 64 + x] != (inside ? 0.625f : 1.0f);
            }
        }
        EXPECT_EQ(misses, 0u);
        // The count stays 1 through the loop: the vertex format is not part of the pipeline's key
        // and is handled inside the shader.
        EXPECT_EQ(GetState().mesh_pass->PipelineCount(), 1u) << "one key for every format";
    }
    EXPECT_EQ(log->Count("Host mesh pipeline scene_copy.frag for R32G32B32A32Sfloat and "
                         "D32Sfloat"),
              1u);
    EXPECT_TRUE(log->Contains(", 9 indices, vertex format 13/7 stride 16, depth D32Sfloat test "
                              "true write true compare Less, cull None, viewport 0 0 64x36 "
                              "depth 0.5-1"));
}

// The mesh covers part of its target and depth: what the CPU wrote into either stays around
// it, and both are the GPU's afterwards.
TEST_F(SceneCopyDevice, KeepsWhatTheCpuWroteAroundTheMesh) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    constexpr VAddr TargetAt = Base + 0x100000;
    constexpr VAddr DepthAt = Base + 0x200000;
    GuestCache guest{*instance, *scheduler, *runtime};
    context.texture_cache = guest.cache.get();
    SetUpDraw(1, 0);
    Image& input = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
    Upload(input, std::vector<float>(64 * 36 * 4, 0.2f));
    images.inputs = {&input};
    Image& target = guest.Target(regs->reg.data(), extents[0], TargetAt, 64, 36);
    ImageViewInfo depth_view;
    Image& depth = guest.Depth(regs->reg.data(), DepthAt, 64, 36, 1.0f, depth_view);
    ASSERT_FALSE(target.IsNull());
    ASSERT_FALSE(depth.IsNull());
    // Both images must still hold CPU data that has not reached the GPU. Without this the test
    // would pass even for a pass that forgets to bring it over before drawing.
    ASSERT_NE(target.flags & Image::CpuModifiedMask, 0u);
    ASSERT_NE(depth.flags & Image::CpuModifiedMask, 0u);
    images.target = &target;
    images.depth_target = &depth;
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunSceneCopy(&context, &draw)) << log->Lines().back().text;
    for (const Image* image : {&target, &depth}) {
        EXPECT_EQ(image->flags & 0xF, Image::GpuModified);
    }
    const std::vector<float> colours = Download(target);
    const std::vector<float> depths = Download(depth);
    u32 lost = 0, outside = 0;
    for (u32 y = 0; y < 36; ++y) {
        for (u32 x = 0; x < 64; ++x) {
            const u32 i = y * 64 + x;
            const bool inside = x >= 8 && x < 40 && y >= 4 && y < 28;
            outside += !inside;
            // The source is 0.2 in each channel, and 0.2 * 255 = 51 = 0x33, so a covered texel is
            // 0x33333333 in either channel order. Outside, the word has to be the one in guest
            // memory.
            const u32 colour = std::bit_cast<u32>(colours[i]);
            lost += inside ? colour != 0x33333333u || depths[i] != 0.625f
                           : colour != guest.Word(TargetAt + 4 * i) || depths[i] != 1.0f;
        }
    }
    EXPECT_EQ(lost, 0u) << "of " << outside << " texels outside the mesh";
    // The two images belong to the guest cache, a local of this test. The GPU has to be done with
    // them, and the fixture's pointers to them and to the cache dropped, before it goes out of
    // scope.
    Finish();
    images.target = images.depth_target = nullptr;
    context.texture_cache = nullptr;
}

TEST_F(SceneCopyDevice, LeavesWhatItCannotDrawToTheGame) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    namespace Regs = AmdGpu::Regs;
    Image& input = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, 64, 36);
    struct Case {
        std::string reason;
        std::function<void()> prepare;
    };
    const std::string not_plain = "not the plain indexed mesh draw (vs 0x4ada9d63)";
    // The first nine changes share one reason, as the pass tests the draw's plain state as a
    // whole. The later ones quote the numbers they found: 18 and 64 bytes, for instance, are nine
    // 16-bit indices and four vertices of 16 bytes.
    const Case cases[] = {
        {not_plain, [&] { context.is_indexed = false; }},
        {not_plain, [&] { (*regs)[Regs::VGT_NUM_INSTANCES] = 2; }},
        {not_plain, [&] { (*regs)[Regs::CB_BLEND0_CONTROL] = 1u << 30; }},
        {not_plain, [&] { (*regs)[Regs::CB_TARGET_MASK] = 7; }},
        {not_plain, [&] { (*regs)[Regs::PA_CL_VPORT_XSCALE] = 0; }},
        {not_plain, [&] { (*regs)[Regs::PA_CL_CLIP_CNTL] |= 1u << 16; }},
        {not_plain, [&] { (*regs)[Regs::VGT_PRIMITIVE_TYPE] = 5; }},
        {not_plain,
         [&] {
             (*regs)[Regs::ColorTarget(1)] = 0x2000;
             (*regs)[Regs::ColorTarget(1) + 4] = 10u << 2;
         }},
        {"input 0 is the target", [&] { images.inputs = {&target}; }},
        {"2 vertex attributes", [&] { context.vertex_attribute_count = 2; }},
        {"vertex descriptor not read",
         [&] {
             attribute.table_sgpr = 6; // a table pointer in user data 6-7: unmapped
             vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data.resize(8);
         }},
        {"vertex format 12 / 0, stride 16",
         [&] { vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data[7] = 12u << 15; }},
        {"vertex format 6 / 7, stride 16",
         [&] {
             vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data[7] =
                 (7u << 15) | (7u << 12);
         }},
        {"vertex format 13 / 7, stride 14",
         [&] {
             vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data[5] = 14u << 16;
         }},
        {"vertex offset 4 of 4 records", [&] { context.vertex_offset = 4; }},
        {"matrix not read",
         [&] { vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data[2] = 236; }},
        {"buffers of 18 and 64 bytes not served", [&] { buffers.ranges.clear(); }},
    };
    u32& counter = GetState().scene_copy.left_to_game;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        buffers.ranges.clear();
        // The set-up is done afresh for each case, since it restores the user data, the attribute,
        // the indexed flag and the mesh registers that a case may have changed.
        SetUpDraw(1, 0);
        images.inputs = {&input};
        images.target = &target;
        images.depth_target = &depth;
        SetTarget(64, 36, 14, 7, 1);
        (*regs)[Regs::ColorTarget(1)] = 0;
        (*regs)[Regs::CB_BLEND0_CONTROL] = 0;
        // SetUpDraw does not write the second colour target, the blend control or the vertex
        // offset. They are reset by hand here, before the case's own change; otherwise one case
        // would carry over into the next.
        context.vertex_offset = 0;
        c.prepare();
        EXPECT_TRUE(Refuses(&RunSceneCopy, "scene_copy", c.reason, counter));
    }
    // A target of another size is left without a report.
    buffers.ranges.clear();
    SetUpDraw(1, 0);
    // The extent packs the width in the low and the height in the high 16 bits, so the target is
    // now 32x36 while the viewport is still 64 wide. The draw is refused silently, so the log is
    // searched for the absence of a reason.
    extents[0] = 32 | (36 << 16);
    log->Clear();
    const HostPassDraw draw = Draw();
    EXPECT_FALSE(RunSceneCopy(&context, &draw));
    EXPECT_FALSE(log->Contains("left to the game"));
}

// The same mesh through a vertex-input pipeline with its positions decoded on the CPU: equal
// pixel for pixel, colour and depth, in each vertex format and index size and under each depth
// and cull state (the cull states cover different pixels).
TEST_F(SceneCopyDevice, DrawsAsTheSameMeshThroughVertexInput) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    namespace Regs = AmdGpu::Regs;
    // Sixteen triangles of either winding over each other, at depths across the range.
    std::vector<std::array<f32, 3>> points;
    std::vector<u32> indices;
    u32 seed = 51;
    const auto next = [&] {
        // A small generator with a fixed seed, so the mesh is the same on each run. The top 24
        // bits become a number from 0 up to 1, then one from -0.9 up to 0.9, which keeps the
        // points inside clip space.
        seed = seed * 1664525u + 1013904223u;
        return static_cast<f32>(seed >> 8) / 16777216.0f * 1.8f - 0.9f;
    };
    for (u32 i = 0; i < 48; ++i) {
        // The elements of a braced list are evaluated from left to right, so the three calls fill
        // x, y and z in that order with each compiler.
        points.push_back({next(), next(), next()});
        indices.push_back(i);
    }
    std::vector<float> source(64 * 36 * 4);
    for (std::size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<float>(i % 977) * 0.01f;
    }
    // Bit 1 turns the depth test on, bit 2 the writing, and the three bits from 4 on hold the
    // comparison: 1 is less, 4 greater and 7 always.
    constexpr u32 Less = (1u << 1) | (1u << 2) | (1u << 4);
    struct Case {
        const char* what;
        u32 mode, index_type, depth_control, cull;
    };
    const Case cases[] = {
        {"floats", 1, 0, Less, 0},
        {"unsigned 16-bit, 32-bit indices", 0, 1, Less, 0},
        {"signed 16-bit", 2, 0, Less, 0},
        {"front faces culled", 1, 1, Less, 1},
        {"back faces culled", 1, 1, Less, 2},
        {"back faces culled, clockwise in front", 2, 1, Less, 2 | 4},
        {"no depth test", 1, 0, 0, 0},
        {"greater, written", 0, 0, (1u << 1) | (1u << 2) | (4u << 4), 0},
        {"less, not written", 1, 0, (1u << 1) | (1u << 4), 0},
        {"always", 2, 1, (1u << 1) | (1u << 2) | (7u << 4), 2},
    };
    std::vector<u32> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        buffers.ranges.clear();
        const std::vector<u8> bytes = Encode(c.mode, points);
        SetUpMesh(c.mode, c.index_type, bytes, indices, 0.5f);
        (*regs)[Regs::DB_DEPTH_CONTROL] = c.depth_control;
        (*regs)[Regs::PA_SU_SC_MODE_CNTL] = c.cull;
        // A depth of 0.75 is what a point with z = 0.5 gets from this matrix and viewport, 0.5 +
        // 0.5 (0.25 + 0.25). Some triangles lie in front of it and some behind, so the comparison
        // decides real pixels.
        const Surfaces pass = MakeSurfaces(source, 0.75f);
        images.inputs = {pass.input};
        images.target = pass.target;
        images.depth_target = pass.depth;
        SetTarget(64, 36, 14, 7, 1);
        const HostPassDraw draw = Draw();
        ASSERT_TRUE(RunSceneCopy(&context, &draw)) << log->Lines().back().text;

        // The key is put together here from the register bits, apart from the pass's own reading
        // of them, so a state that the pass misread shows up as a different picture.
        MeshPipelineKey key;
        key.color_format = VK_FORMAT_R32G32B32A32_SFLOAT;
        key.depth_format = VK_FORMAT_D32_SFLOAT;
        key.depth_test = (c.depth_control >> 1) & 1;
        // Without the test Vulkan writes no depth either, so the write bit counts only together
        // with it.
        key.depth_write = key.depth_test && ((c.depth_control >> 2) & 1);
        key.depth_compare = (c.depth_control >> 4) & 7;
        key.cull_mode = c.cull & 3;
        key.front_face = (c.cull >> 2) & 1;
        key.depth_clamp = 1;
        const std::vector<f32> xyz = DecodePositions(bytes, c.mode, c.mode == 1 ? 16 : 8,
                                                     static_cast<u32>(points.size()));
        Buffer positions{*instance, 0, xyz.size() * 4, Render::MemoryUsage::HostUncached};
        std::memcpy(positions.MappedData(), xyz.data(), xyz.size() * 4);
        positions.SyncMapped(0, xyz.size() * 4);
        // Sized for 32-bit indices in either case; with 16-bit ones the first half is filled and
        // the index type given to the draw says how to read it.
        Buffer index_buffer{*instance, 0, indices.size() * 4, Render::MemoryUsage::HostUncached};
        if (c.index_type == 0) {
            const std::vector<u16> small(indices.begin(), indices.end());
            std::memcpy(index_buffer.MappedData(), small.data(), small.size() * 2);
        } else {
            std::memcpy(index_buffer.MappedData(), indices.data(), indices.size() * 4);
        }
        index_buffer.SyncMapped(0, indices.size() * 4);
        std::array<u32, 32> push{};
        std::memcpy(push.data(), matrix.data(), 64);
        // The export map 0x03000102 matches the channel order 1 given to SetTarget, so both
        // pictures have red and blue swapped the same way.
        push[18] = 0x03000102;
        const Surfaces reference = MakeSurfaces(source, 0.75f);
        VertexInputMesh mesh{*instance, key};
        mesh.Draw(*scheduler, *runtime, *reference.input, *reference.target, *reference.depth,
                  VkViewport{0.0f, 0.0f, 64.0f, 36.0f, 0.5f, 1.0f}, positions, index_buffer,
                  c.index_type == 0 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32,
                  static_cast<u32>(indices.size()), push);
        const std::vector<float> got = Download(*pass.target);
        const std::vector<float> want = Download(*reference.target);
        const std::vector<float> got_depth = Download(*pass.depth);
        const std::vector<float> want_depth = Download(*reference.depth);
        u32 misses = 0, drawn = 0;
        for (u32 i = 0; i < 64 * 36; ++i) {
            bool same = got_depth[i] == want_depth[i];
            for (u32 ch = 0; ch < 4; ++ch) {
                same = same && got[4 * i + ch] == want[4 * i + ch];
            }
            // The source has no negative values, so a red that is no longer -1 marks a drawn
            // pixel. The count guards against two empty pictures being equal, and is kept for the
            // comparison of the cull states.
            drawn += want[4 * i] != -1.0f;
            if (!same && ++misses <= 5) {
                ADD_FAILURE() << "pixel " << i % 64 << "," << i / 64 << ": " << got[4 * i]
                              << " depth " << got_depth[i] << ", through vertex input "
                              << want[4 * i] << " depth " << want_depth[i];
            }
        }
        EXPECT_EQ(misses, 0u);
        EXPECT_GT(drawn, 0u);
        covered.push_back(drawn);
    }
    EXPECT_LT(covered[3], covered[0]) << "culling the front faces drops pixels";
    EXPECT_LT(covered[4], covered[0]) << "culling the back faces drops pixels";
    EXPECT_NE(covered[3], covered[4]);
    // Ten cases but eight keys: the first three differ in vertex format and index size alone,
    // which are not in the key, and share one pipeline; the other seven have one each.
    EXPECT_EQ(GetState().mesh_pass->PipelineCount(), 8u) << "one pipeline a key";
}

// The 16-bit components decode as (2v + 1) / 65535: three flat triangles side by side at depth
// components of 0, 32767 and 65535 (unsigned) or -32768, 0 and 32767 (signed); the depth each
// writes is 0.5 + 0.5 (0.25 d + c), c the matrix's constant term.
TEST_F(SceneCopyDevice, DecodesSixteenBitComponentsAsTwoVPlusOneOver65535) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    struct Case {
        u32 mode;
        std::array<u16, 3> raw;
        std::array<f32, 3> decoded;
    };
    const Case cases[] = {
        {0, {0, 32767, 65535}, {1.0f / 65535.0f, 1.0f, 131071.0f / 65535.0f}},
        {2, {0x8000, 0, 32767}, {-1.0f, 1.0f / 65535.0f, 1.0f}},
    };
    std::vector<float> source(64 * 36 * 4, 0.5f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        buffers.ranges.clear();
        // Triangle k covers columns 2 + 20k to 18 + 20k of rows 2 to 30 (clip x and y encoded
        // as above; the matrix shifts the unsigned ones back by 1).
        std::vector<u8> bytes;
        std::vector<u32> indices;
        for (u32 k = 0; k < 3; ++k) {
            const f32 left = (2.0f + 20.0f * static_cast<f32>(k)) / 32.0f - 1.0f;
            const f32 right = (18.0f + 20.0f * static_cast<f32>(k)) / 32.0f - 1.0f;
            const std::vector<std::array<f32, 3>> corners{
                {left, 2.0f / 18.0f - 1.0f, 0.0f}, {right, 2.0f / 18.0f - 1.0f, 0.0f},
                {left, 30.0f / 18.0f - 1.0f, 0.0f}};
            std::vector<u8> triangle = Encode(c.mode, corners);
            for (u32 v = 0; v < 3; ++v) {
                // The clip corners were encoded with a depth of 0, and this replaces the third
                // component of each vertex, 4 bytes into its 8, by the raw value under test. All
                // three corners get the same one, so the triangle is flat.
                std::memcpy(triangle.data() + 8 * v + 4, &c.raw[k], 2);
                indices.push_back(3 * k + v);
            }
            bytes.insert(bytes.end(), triangle.begin(), triangle.end());
        }
        SetUpMesh(c.mode, 1, bytes, indices, 0.25f);
        (*regs)[AmdGpu::Regs::DB_DEPTH_CONTROL] = (1u << 1) | (1u << 2) | (7u << 4);
        const Surfaces s = MakeSurfaces(source, 0.0f);
        images.inputs = {s.input};
        images.target = s.target;
        images.depth_target = s.depth;
        SetTarget(64, 36, 14, 7, 1);
        const HostPassDraw draw = Draw();
        ASSERT_TRUE(RunSceneCopy(&context, &draw)) << log->Lines().back().text;
        const std::vector<float> depths = Download(*s.depth);
        for (u32 k = 0; k < 3; ++k) {
            // For the signed -32768 this is 0.5 + 0.5 (0.25 * -1 + 0.25) = 0.5, and for 32767 it
            // is 0.75. Leaving the + 1 out of the decoding would move the depth by about 1.9e-6,
            // well above the tolerance of 1e-7.
            const f32 want = 0.5f + 0.5f * (matrix[10] * c.decoded[k] + matrix[14]);
            // The pixel read lies at column 4 + 20k and row 6, near the right-angled corner of
            // triangle k, so it is covered in each of the three.
            EXPECT_NEAR(depths[6 * 64 + 4 + 20 * k], want, 1e-7f) << "component " << c.raw[k];
        }
    }
}

TEST_F(SsrPassDevice, MirrorRecognisesTheCompositeWithALargerLimit) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    namespace Regs = AmdGpu::Regs;
    context.max_push_constants = 256;
    ps.pgm_hash = 0x0d08aae1;
    SetShaderInputs(4, std::vector<u32>(18, std::bit_cast<u32>(0.5f)));
    Image& normals = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
    Image& stencil = MakeImage(VK_FORMAT_R8_UINT, 64, 36);
    Image& reflections = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 16, 9);
    Image& lit = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
    Image& gdepth = MakeImage(VK_FORMAT_D32_SFLOAT, 64, 36);
    Image& gloss = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
    images.target = &MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
    SetTarget(64, 36, 14, 7, 0);
    // Notes an image the way the pass state remembers one: by serial, guest address, size and
    // view, with no pointer. The composite has to find the live image again from these, and the
    // serial tells a replaced image from the one that was noted.
    const auto keep = [](const Image& image) {
        ImageViewInfo view;
        view.format = image.info.format;
        return KeptImage{image.serial, image.info.guest_address, image.info.guest_size,
                         image.info.width, image.info.height, view};
    };
    const KeptImage depth_note = keep(gdepth);
    const KeptImage gloss_note = keep(gloss);
    PowerLightsGBuffer& gbuffer = GetState().gbuffer;
    TraceConstants& trace = GetState().trace_constants;
    // Has to run before each recognition, as the composite clears both flags whatever it decides.
    // The numbers it puts into the trace constants differ from one another, so a push word shows
    // which of them it came from.
    const auto prepare = [&] {
        images.inputs = {&normals, &stencil, &reflections, &lit};
        images.live = {&gdepth, &gloss};
        (*regs)[Regs::CB_BLEND0_CONTROL] = 0x40000504;
        (*regs)[Regs::CB_TARGET_MASK] = 0xF;
        gbuffer.extra = true;
        gbuffer.depth = depth_note;
        gbuffer.gloss = gloss_note;
        trace.trace_valid = true;
        trace.inverse[3] = 4.0f;
        trace.projection[15] = 9.0f;
        trace.camera = {1.0f, 2.0f, 3.0f};
        trace.depth_bias = 0.25f;
        trace.depth_scale = 0.75f;
    };
    prepare();
    SetSsrQuality(4);
    auto recognised = RecogniseSsrMirror(context, Draw());
    ASSERT_TRUE(recognised) << log->Lines().back().text;
    const auto& f = recognised->push;
    EXPECT_EQ(sizeof(f), SsrMirrorPush);
    // The inverse starts at word 0 and the projection at word 16, so inverse[3] is word 3 and
    // projection[15] is word 31. The camera follows at 32, with its y at 33.
    EXPECT_EQ(F(f[3]), 4.0f);
    EXPECT_EQ(F(f[31]), 9.0f);
    EXPECT_EQ(F(f[33]), 2.0f);
    EXPECT_EQ(F(f[35]), 1.0f / 64.0f);
    EXPECT_EQ(F(f[37]), 1.0f) << "the mirror mode, not the debug view";
    EXPECT_EQ(F(f[38]), 0.5f);
    EXPECT_EQ(f[40], 0x03020100u);
    // The mirror row for level 4, set above: 40 steps, and 1.085 as its second value.
    EXPECT_EQ(F(f[41]), 40.0f);
    EXPECT_EQ(F(f[42]), 1.085f);
    EXPECT_EQ(F(f[43]), 0.25f);
    EXPECT_EQ(F(f[44]), 0.75f);
    // The shader's order differs from the game's. The game gives normals, stencil, reflections and
    // lit colour, while the composite wants reflections, lit colour, normals, depth, gloss and
    // stencil, with the depth and gloss found from the kept notes.
    EXPECT_EQ(recognised->inputs[0].image, &reflections);
    EXPECT_EQ(recognised->inputs[1].image, &lit);
    EXPECT_EQ(recognised->inputs[2].image, &normals);
    EXPECT_EQ(recognised->inputs[3].image, &gdepth);
    EXPECT_EQ(recognised->inputs[4].image, &gloss);
    EXPECT_EQ(recognised->inputs[5].image, &stencil);
    EXPECT_FALSE(trace.trace_valid);
    EXPECT_FALSE(gbuffer.extra);
    SetSsrQuality(2);

    struct Case {
        std::string reason;
        std::function<void()> change;
    };
    // The blend word 0x40000504 reads as source factor 4, operation 0 and destination factor 5,
    // with bit 30 for enabled; bit 29 would make the alpha separate. The fourth case logs values
    // that are in order throughout, as its cause is the depth image in the lit colour's place.
    const Case cases[] = {
        {"target 1 true, blend true (4 0 5 sep false), mask 0xf",
         [&] {
             (*regs)[Regs::ColorTarget(1)] = 0x2000;
             (*regs)[Regs::ColorTarget(1) + 4] = 10u << 2;
         }},
        {"target 1 false, blend true (4 0 5 sep true), mask 0xf",
         [&] { (*regs)[Regs::CB_BLEND0_CONTROL] |= 1u << 29; }},
        {"target 1 false, blend true (4 0 5 sep false), mask 0x7",
         [&] { (*regs)[Regs::CB_TARGET_MASK] = 7; }},
        {"target 1 false, blend true (4 0 5 sep false), mask 0xf",
         [&] { images.inputs[3] = &gdepth; }},
        {"G-buffer inputs' kinds", [&] { gbuffer.depth = gloss_note; }},
        // The depth image was replaced at its address since the dispatch noted it.
        {"G-buffer images gone", [&] { gbuffer.depth.serial += 1000; }},
        {"trace false, G-buffer true", [&] { trace.trace_valid = false; }},
    };
    u32& counter = GetState().ssr_mirror.left_to_game;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // The preparation leaves the second colour target alone, so the first case's setting of it
        // is undone here before the next change.
        prepare();
        (*regs)[Regs::ColorTarget(1)] = 0;
        c.change();
        counter = 0;
        log->Clear();
        EXPECT_FALSE(RecogniseSsrMirror(context, Draw()));
        EXPECT_TRUE(log->Contains("Host pass ssr_composite: left to the game, " + c.reason))
            << (log->Lines().empty() ? "" : log->Lines().back().text);
    }
}

TEST(SceneCopyTables, NumberFormatsVertexFormatsViewportsAndKeys) {
    struct Fmt {
        u32 data, raw, want;
    };
    // The number format in the descriptor is not always the one in force. Raw 3 and 6 of data
    // format 12 both read as 5, and raw 0 reads as 4 for the formats 4, 11, 13 and 14 but stays 0
    // for 12.
    const Fmt rows[] = {{12, 0, 0}, {4, 0, 4}, {11, 0, 4}, {13, 0, 4}, {14, 0, 4}, {12, 1, 1},
                        {12, 2, 4}, {12, 3, 5}, {12, 4, 4}, {12, 5, 5}, {12, 6, 5}, {13, 7, 7},
                        {1, 7, 4}};
    for (const Fmt& row : rows) {
        BufferSharp sharp;
        sharp.words[3] = (row.data << 15) | (row.raw << 12);
        EXPECT_EQ(sharp.GetNumberFmt(), row.want) << row.data << "/" << row.raw;
    }
    struct Mode {
        u32 data, number, stride;
        std::optional<u32> mode;
    };
    // An empty mode means that the mesh pass cannot read the layout. The 16-bit kinds need a
    // stride that holds all 8 bytes, and the floats take 12 or 16 but neither 8, which is too
    // short, nor 14.
    const Mode modes[] = {{12, 4, 8, 0},  {12, 4, 6, {}},  {12, 5, 8, 2}, {12, 0, 8, {}},
                          {13, 7, 12, 1}, {13, 7, 16, 1}, {13, 7, 14, {}}, {13, 7, 8, {}},
                          {14, 7, 16, {}}};
    for (const Mode& m : modes) {
        EXPECT_EQ(MeshFormatMode(m.data, m.number, m.stride), m.mode)
            << m.data << "/" << m.number << " stride " << m.stride;
    }

    auto regs = std::make_unique<AmdGpu::RegisterFile>();
    namespace Regs = AmdGpu::Regs;
    // All enables off: the unit viewport and depth -1 to 1 (0 to 1 when restricted, and with
    // the D3D clip space).
    MeshViewport v = MeshViewportOf(regs->reg.data(), true);
    EXPECT_EQ(v.viewport.x, -1.0f);
    EXPECT_EQ(v.viewport.y, -1.0f);
    EXPECT_EQ(v.viewport.width, 2.0f);
    EXPECT_EQ(v.viewport.height, 2.0f);
    EXPECT_EQ(v.viewport.minDepth, -1.0f);
    EXPECT_EQ(v.viewport.maxDepth, 1.0f);
    v = MeshViewportOf(regs->reg.data(), false);
    EXPECT_EQ(v.viewport.minDepth, 0.0f);
    EXPECT_EQ(v.viewport.maxDepth, 1.0f);
    (*regs)[Regs::PA_CL_CLIP_CNTL] = 1u << 19;
    v = MeshViewportOf(regs->reg.data(), true);
    EXPECT_EQ(v.viewport.minDepth, 0.0f);
    // All enables on: the registers (a negative height passes).
    (*regs)[Regs::PA_CL_VTE_CNTL] = 0x3F;
    (*regs)[Regs::PA_CL_CLIP_CNTL] = 0;
    // The corner is the offset less the scale and the size twice the scale: x is 640 - 640 = 0 and
    // 1280 wide, y is 360 - (-360) = 720 and the height 2 * -360 = -720, which turns the picture
    // upside down. The depth runs from 0.5 - 0.5 to 0.5 + 0.5.
    const float values[] = {640.0f, 640.0f, -360.0f, 360.0f, 0.5f, 0.5f};
    for (u32 i = 0; i < 6; ++i) {
        (*regs)[Regs::PA_CL_VPORT_XSCALE + i] = std::bit_cast<u32>(values[i]);
    }
    v = MeshViewportOf(regs->reg.data(), true);
    EXPECT_EQ(v.viewport.x, 0.0f);
    EXPECT_EQ(v.viewport.y, 720.0f);
    EXPECT_EQ(v.viewport.width, 1280.0f);
    EXPECT_EQ(v.viewport.height, -720.0f);
    EXPECT_EQ(v.viewport.minDepth, 0.0f);
    EXPECT_EQ(v.viewport.maxDepth, 1.0f);

    EXPECT_EQ(CullText(0), "None");
    EXPECT_EQ(CullText(1), "{ Front }");
    EXPECT_EQ(CullText(2), "{ Back }");
    EXPECT_EQ(CullText(3), "{ Front | Back }");

    MeshPipelineKey key{VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_D32_SFLOAT, 1, 1, 3, 2, 0, 1};
    // The hash is FNV-1a taken over whole 64-bit values and not over bytes. The order is colour
    // format 97, depth format 126, the three switches packed into one value of 7, the comparison,
    // the cull mode and the front face. A change of order or packing changes the result and fails
    // here.
    u64 h = 0xcbf29ce484222325ull;
    for (const u64 value : {u64{97}, u64{126}, u64{1 + 2 + 4}, u64{3}, u64{2}, u64{0}}) {
        h = (h ^ value) * 0x100000001b3ull;
    }
    EXPECT_EQ(MeshKeyHash(key), h);
    MeshPipelineKey other = key;
    // Keys that differ in the depth write alone must not share a hash, or a draw could be given
    // the pipeline of the other state.
    other.depth_write = 0;
    EXPECT_NE(MeshKeyHash(other), MeshKeyHash(key));
}

} // namespace
} // namespace Render::Vk
