/*
 * Builds and dispatches a small compute shader on the test device to check layout sharing,
 * resource binding, replacement and cancelled builds, and the driver cache kept on disk. The
 * fixture owns the layouts, the descriptor heap and the shader module, and TestComputePipeline
 * borrows them and submits its own Build to a compiler as one or two jobs. The dispatch tests make
 * a pipeline, record with Run, call Finish so that the GPU is done, and only then read the mapped
 * buffer. The cache tests build a pipeline through the driver cache so that there is something to
 * save, then look at the file and the log.
 */
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <gtest/gtest.h>
#include "common/assert.h"
#include "render/buffer_cache/buffer.h"
#include "render/vulkan/vk_driver_pipeline_cache.h"
#include "render/vulkan/vk_pipeline_common.h"
#include "support/test_env.h"
#include <fstream>
#include "render/vulkan/vk_resource_pool.h"
#include "render/vulkan/vk_shader_util.h"
#include "shader_translator/info.h"
#include "shader_translator/profile.h"
#include "common/throw_scope.h"
#include "support/spirv_check.h"
#include "support/wait.h"
#include "vk_test_device.h"

namespace Render::Vk {
namespace {

// out[x] = push[0] + x for the four invocations of one group.
constexpr const char* WriteShader =
    "OpCapability Shader\n"
    "OpMemoryModel Logical GLSL450\n"
    "OpEntryPoint GLCompute %main \"main\" %gid %out %pc\n"
    "OpExecutionMode %main LocalSize 4 1 1\n"
    "OpDecorate %gid BuiltIn GlobalInvocationId\n"
    "OpDecorate %rta ArrayStride 4\n"
    "OpMemberDecorate %Out 0 Offset 0\n"
    "OpDecorate %Out Block\n"
    "OpDecorate %out DescriptorSet 0\n"
    "OpDecorate %out Binding 0\n"
    "OpDecorate %arr16 ArrayStride 4\n"
    "OpMemberDecorate %Push 0 Offset 0\n"
    "OpDecorate %Push Block\n"
    "%void = OpTypeVoid\n"
    "%fn = OpTypeFunction %void\n"
    "%uint = OpTypeInt 32 0\n"
    "%v3u = OpTypeVector %uint 3\n"
    "%pv3u = OpTypePointer Input %v3u\n"
    "%gid = OpVariable %pv3u Input\n"
    "%rta = OpTypeRuntimeArray %uint\n"
    "%Out = OpTypeStruct %rta\n"
    "%pOut = OpTypePointer StorageBuffer %Out\n"
    "%out = OpVariable %pOut StorageBuffer\n"
    "%uint16 = OpConstant %uint 16\n"
    "%arr16 = OpTypeArray %uint %uint16\n"
    "%Push = OpTypeStruct %arr16\n"
    "%pPush = OpTypePointer PushConstant %Push\n"
    "%pc = OpVariable %pPush PushConstant\n"
    "%uint0 = OpConstant %uint 0\n"
    "%pPcU = OpTypePointer PushConstant %uint\n"
    "%pSbU = OpTypePointer StorageBuffer %uint\n"
    "%main = OpFunction %void None %fn\n"
    "%entry = OpLabel\n"
    "%g3 = OpLoad %v3u %gid\n"
    "%x = OpCompositeExtract %uint %g3 0\n"
    "%pp0 = OpAccessChain %pPcU %pc %uint0 %uint0\n"
    "%p0 = OpLoad %uint %pp0\n"
    "%val = OpIAdd %uint %p0 %x\n"
    "%dst = OpAccessChain %pSbU %out %uint0 %x\n"
    "OpStore %dst %val\n"
    "OpReturn\n"
    "OpFunctionEnd\n";

// A compute pipeline over one storage buffer, built by a compile job (or two: a first build
// and an "optimised" one that replaces it).
class TestComputePipeline : public Pipeline {
public:
    // The module and the shader info are borrowed, so both have to outlive the pipeline; the
    // fixture keeps them until TearDown.
    TestComputePipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& heap,
                        const Shader::Profile& profile, PipelineLayoutCache& layouts,
                        PipelineCompiler& compiler, VkShaderModule module, bool push_descriptors,
                        bool optimised_build, const Shader::Info* info,
                        VkPipelineCache driver_cache = VK_NULL_HANDLE)
        : Pipeline{instance, scheduler, heap, profile, driver_cache, layouts, true, false},
          module{module} {
        stages[5] = info;
        uses_push_descriptors = push_descriptors;
        // One storage buffer at binding 0, matching the decorations of %out in WriteShader.
        const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                                   VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        // Has to come before the jobs are submitted: Build reads pipeline_layout, and it may run
        // on a worker at once or, with a compiler of zero workers, inside Submit itself.
        UseLayouts(std::span{&binding, 1},
                   push_descriptors ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0,
                   ComputePushStages);
        compile_job = compiler.Submit([this] { pipeline = Build(); }, false);
        if (optimised_build) {
            // The second job fills optimized_pipeline instead of pipeline, so the two builds never
            // write the same handle. Handle later swaps the optimised one in.
            SetOptimizedJob(compiler.Submit([this] { optimized_pipeline = Build(); }, false));
        }
    }

    // Runs as a compile job, possibly on a worker thread, which is why the counters are atomic. A
    // failed creation fails the test and leaves the handle null, which Run then refuses.
    VkPipeline Build() {
        ++builds;
        ++total_builds;
        VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = module;
        // Must equal the entry point name that WriteShader declares.
        info.stage.pName = "main";
        info.layout = pipeline_layout;
        VkPipeline made = VK_NULL_HANDLE;
        EXPECT_EQ(Dispatch().vkCreateComputePipelines(instance.GetDevice(), pipeline_cache, 1,
                                                      &info, nullptr, &made),
                  VK_SUCCESS);
        return made;
    }

    // Counts the builds of this pipeline alone.
    std::atomic<int> builds{0};
    // Counts builds over all pipelines and outlives each of them, so a test can still ask after
    // the pipeline is destroyed. It is never reset, so compare it with a value taken earlier.
    static inline std::atomic<int> total_builds{0};

private:
    // Not owned; the fixture destroys it after the last Finish.
    VkShaderModule module;
};

// Fixture that holds what a compute pipeline borrows. Tests keep their pipelines as locals, so
// those are gone before TearDown takes the layouts, heap and module away.
class PipelineBase : public Test::RuntimeDevice {
protected:
    void SetUp() override {
        RuntimeDevice::SetUp();
        // After a skip none of the members below are made, and TearDown checks the same condition
        // before it touches them.
        if (IsSkipped()) {
            return;
        }
        device = instance->GetDevice();
        layouts = std::make_unique<PipelineLayoutCache>(device);
        heap = std::make_unique<DescriptorHeap>(*instance, &scheduler->GetMasterSemaphore(),
                                                DefaultDescriptorPoolSizes, 1024);
        code = ::Test::AssembleSpirv(WriteShader);
        module = CompileSPV(code, device);
        info.stage = Shader::HwStage::Compute;
        // Gives the pipeline its debug name: padded to 16 hex digits it reads
        // cs_0x0000000000abcdef.
        info.pgm_hash = 0xABCDEF;
    }
    void TearDown() override {
        if (!IsSkipped()) {
            // The GPU must be done with the recorded dispatches before the objects they use go,
            // and those must go before the base class takes down the device.
            Finish();
            Dispatch().vkDestroyShaderModule(device, module, nullptr);
            heap.reset();
            layouts.reset();
        }
        RuntimeDevice::TearDown();
    }

    std::unique_ptr<TestComputePipeline> Make(PipelineCompiler& compiler, bool push_descriptors,
                                              bool optimised = false) {
        return std::make_unique<TestComputePipeline>(*instance, *scheduler, *heap, profile,
                                                     *layouts, compiler, module,
                                                     push_descriptors, optimised, &info);
    }

    // Binds, pushes `first` and dispatches one group writing into the buffer.
    void Run(const Pipeline& pipeline, VkBuffer buffer, u32 first) {
        // With a worker thread the build may still be pending at this point, so the tests rely on
        // Handle to return a finished pipeline. When the check fails, only this helper returns,
        // not the calling test.
        const VkPipeline handle = pipeline.Handle();
        ASSERT_NE(handle, VK_NULL_HANDLE);
        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        Dispatch().vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, handle);
        VkDescriptorBufferInfo buffer_info{buffer, 0, VK_WHOLE_SIZE};
        // The destination binding stays at its zero default, the one binding the layout has.
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &buffer_info;
        // Only the first word is set and the other 15 are zero. The block is 16 words because the
        // shader declares an array of that length.
        std::array<u32, 16> push{first};
        pipeline.BindResources(std::span{&write, 1}, push.data());
        // One group of local size 4 gives x = 0 to 3, so four words are written: with first = 100
        // they are 100, 101, 102 and 103.
        Dispatch().vkCmdDispatch(cmd, 1, 1, 1);
    }

    // Reads the first 16 bytes of the mapping, which hold the result only after Finish has waited
    // for the dispatch.
    std::array<u32, 4> Read(const Render::Buffer& buffer) {
        std::array<u32, 4> out{};
        std::memcpy(out.data(), buffer.MappedData(), sizeof(out));
        return out;
    }

    VkDevice device = VK_NULL_HANDLE;
    std::unique_ptr<PipelineLayoutCache> layouts;
    std::unique_ptr<DescriptorHeap> heap;
    std::vector<u32> code;
    VkShaderModule module = VK_NULL_HANDLE;
    Shader::Info info{};
    Shader::Profile profile{};
};

TEST_F(PipelineBase, EqualInterfacesShareLayouts) {
    VkDescriptorSetLayoutBinding bindings[] = {
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
    const auto first = layouts->Get(bindings, 0, ComputePushStages);
    const auto again = layouts->Get(bindings, 0, ComputePushStages);
    EXPECT_EQ(first.pipeline_layout, again.pipeline_layout);
    EXPECT_EQ(first.set_layout, again.set_layout);
    // One field is changed at a time. The count goes back to 2 before the stage flags change, so
    // each new layout differs from the first in a single field.
    bindings[1].descriptorCount = 3;
    const auto other_count = layouts->Get(bindings, 0, ComputePushStages);
    bindings[1].descriptorCount = 2;
    bindings[0].stageFlags = VK_SHADER_STAGE_ALL;
    const auto other_stages = layouts->Get(bindings, 0, ComputePushStages);
    EXPECT_NE(other_count.pipeline_layout, first.pipeline_layout);
    EXPECT_NE(other_stages.pipeline_layout, first.pipeline_layout);
    EXPECT_NE(other_stages.pipeline_layout, other_count.pipeline_layout);
    // Four lookups leave three entries, because the second one found the first.
    EXPECT_EQ(layouts->Size(), 3u);
    // The cache destroys its layouts before the device goes (the layers would report them).
}

TEST_F(PipelineBase, DispatchSeesPushedConstantsAndDescriptors) {
    // The same dispatch has to work through push descriptors and through a set from the heap; the
    // flag given to the layout and the path BindResources takes must agree.
    for (const bool push_descriptors : {true, false}) {
        SCOPED_TRACE(push_descriptors ? "push descriptors" : "descriptor set");
        // Declared before the pipeline so that it is destroyed after it.
        PipelineCompiler compiler{1};
        const auto pipeline = Make(compiler, push_descriptors);
        EXPECT_EQ(pipeline->DebugName(), "cs_0x0000000000abcdef");
        Render::Buffer buffer{*instance, 0, 64, Render::MemoryUsage::HostCached, "pipeline test"};
        Run(*pipeline, buffer.Handle(), 100);
        Finish();
        EXPECT_EQ(Read(buffer), (std::array<u32, 4>{100, 101, 102, 103}));
        // A second dispatch on a new command buffer pushes again although the block is equal.
        std::memset(buffer.MappedData(), 0, 16);
        Run(*pipeline, buffer.Handle(), 100);
        Finish();
        EXPECT_EQ(Read(buffer), (std::array<u32, 4>{100, 101, 102, 103}));
        // Neither the second Run nor its Handle call started another build.
        EXPECT_EQ(pipeline->builds, 1);
    }
}

TEST_F(PipelineBase, OptimisedBuildReplacesTheFirstOnceTheGpuPassedIt) {
    PipelineCompiler compiler{0}; // both builds run inside the constructor
    const auto pipeline = Make(compiler, true, true);
    Render::Buffer buffer{*instance, 0, 64, Render::MemoryUsage::HostCached, "pipeline test"};
    // The first Handle swaps in the optimised build; the replaced one is destroyed only after
    // the GPU passed the tick at which it was replaced (the layers report an early destroy).
    Run(*pipeline, buffer.Handle(), 5);
    // Remembers the handle after the swap; the check after Finish shows that later calls keep
    // returning it.
    const VkPipeline swapped = pipeline->Handle();
    Run(*pipeline, buffer.Handle(), 9);
    Finish();
    EXPECT_EQ(pipeline->Handle(), swapped);
    EXPECT_EQ(Read(buffer), (std::array<u32, 4>{9, 10, 11, 12}));
    // The first build and the optimised one, and nothing more from the later Handle calls.
    EXPECT_EQ(pipeline->builds, 2);
}

TEST_F(PipelineBase, DestroyingBeforeTheBuildStartedNeverRunsIt) {
    PipelineCompiler compiler{1};
    std::atomic<bool> entered{false}, open{false};
    // Occupies the only worker until open is set, so the pipeline's build stays in the queue.
    compiler.Submit(
        [&] {
            entered = true;
            while (!open) {
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
            }
        },
        false);
    // Makes sure the worker is inside the blocking job before anything else is queued.
    ASSERT_GE(::Test::MsUntil([&] { return entered.load(); }), 0);
    const int builds_before = TestComputePipeline::total_builds;
    auto pipeline = Make(compiler, true);
    // The queued build captured a pointer to the pipeline, so destruction has to withdraw it;
    // otherwise the worker would run Build on a dead object.
    pipeline.reset();
    open = true;
    // An empty job queued last. With one worker taking jobs in order, its end means that a build
    // still queued ahead of it would have run by now.
    const auto last = compiler.Submit([] {}, false);
    ASSERT_GE(::Test::MsUntil([&] { return last->IsDone(); }), 0);
    EXPECT_EQ(TestComputePipeline::total_builds, builds_before);
}

TEST_F(PipelineBase, DriverCacheIsSavedWhenItGrewAndReloadedOnThisDevice) {
    ::Test::TempDir dir;
    const auto path = dir.Path() / "driver_pipelines.bin";
    const auto& props = instance->GetProperties();
    {
        DriverPipelineCache driver{device, props, path};
        EXPECT_TRUE(log->Contains("Driver pipeline cache: 0 KiB loaded"));
        // With zero workers the build happens inside the constructor, so the cache already holds
        // the pipeline when Save runs.
        PipelineCompiler compiler{0};
        TestComputePipeline pipeline{*instance, *scheduler, *heap, profile, *layouts, compiler,
                                     module, true, false, &info, driver.Handle()};
        driver.Save();
        ASSERT_TRUE(std::filesystem::exists(path));
        // After a save, Size has to agree with the file byte for byte.
        const u64 saved = driver.Size();
        EXPECT_EQ(saved, std::filesystem::file_size(path));
        driver.Save(); // unchanged: not written again
        EXPECT_EQ(driver.Size(), saved);
    }
    std::string bytes;
    {
        std::ifstream in{path, std::ios::binary};
        // Keeps the good file in memory, since the cases below overwrite it.
        bytes.assign(std::istreambuf_iterator<char>{in}, {});
    }
    {
        // Opened with the same device properties, the whole file is accepted.
        DriverPipelineCache again{device, props, path};
        EXPECT_EQ(again.Size(), bytes.size());
    }
    EXPECT_FALSE(log->Contains("another GPU or driver"));

    // Headers of another device, driver or version, and a file too short for a header.
    struct Case {
        const char* name;
        std::size_t offset; // byte flipped
        std::size_t length; // bytes kept
    };
    // The offsets follow the Vulkan pipeline cache header: version at byte 4, vendor at 8, device
    // at 12, and the UUID from 16 to 31, so a full header takes 32 bytes. The last case keeps 31
    // bytes, and its offset of 99 lies beyond them, so it is cut short without a flipped byte.
    const Case cases[] = {{"version", 4, bytes.size()},  {"vendor", 8, bytes.size()},
                          {"device", 12, bytes.size()},  {"uuid", 31, bytes.size()},
                          {"31 bytes", 99, 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the good bytes, so exactly one thing is wrong with it.
        std::string changed = bytes.substr(0, c.length);
        if (c.offset < changed.size()) {
            changed[c.offset] ^= 0x40;
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the cache opens it.
        std::ofstream{path, std::ios::binary | std::ios::trunc} << changed;
        // Without this the message of an earlier case would satisfy the check.
        log->Clear();
        DriverPipelineCache other{device, props, path};
        EXPECT_TRUE(log->Contains("Driver pipeline cache is from another GPU or driver, starting "
                                  "a new one"));
        // Nothing of the refused file is taken over.
        EXPECT_EQ(other.Size(), 0u);
    }
}

TEST_F(PipelineBase, DriverCacheSaverSavesOnceMoreWhenStopped) {
    ::Test::TempDir dir;
    const auto path = dir.Path() / "driver_pipelines.bin";
    {
        DriverPipelineCache driver{device, instance->GetProperties(), path};
        // An interval of one hour can't pass during the test, so the file has to come from the
        // save made when the saver stops.
        driver.StartSaver(std::chrono::hours{1});
        PipelineCompiler compiler{0};
        // Declared after the cache and so destroyed first; the cache's last save still sees the
        // data this build put in.
        TestComputePipeline pipeline{*instance, *scheduler, *heap, profile, *layouts, compiler,
                                     module, true, false, &info, driver.Handle()};
    }
    EXPECT_TRUE(std::filesystem::exists(path));

    // A save that cannot be written is logged and leaves no temporary file.
    const auto unwritable = dir.Path() / "missing" / "driver_pipelines.bin";
    // The parent directory does not exist, so writing must fail. The last check shows that the
    // failed save did not create it either.
    DriverPipelineCache driver{device, instance->GetProperties(), unwritable};
    PipelineCompiler compiler{0};
    TestComputePipeline pipeline{*instance, *scheduler, *heap, profile, *layouts, compiler,
                                 module, true, false, &info, driver.Handle()};
    log->Clear();
    driver.Save();
    EXPECT_TRUE(log->Contains("Couldn't save the driver pipeline cache"));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "missing"));
}

// The shutdown step saves every living cache that has a file, without destroying any.
TEST_F(PipelineBase, SavingAllCachesSavesEachLivingOneWithAFile) {
    ::Test::TempDir dir;
    const auto path = dir.Path() / "driver_pipelines.bin";
    DriverPipelineCache driver{device, instance->GetProperties(), path};
    // An empty path means a cache without a file, which SaveAll has to pass over.
    const DriverPipelineCache without_file{device, instance->GetProperties(), {}};
    PipelineCompiler compiler{0};
    TestComputePipeline pipeline{*instance, *scheduler, *heap, profile, *layouts, compiler,
                                 module, true, false, &info, driver.Handle()};
    DriverPipelineCache::SaveAll();
    // Both caches are still alive here, so the file can't be the work of a destructor.
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(driver.Size(), std::filesystem::file_size(path));
    EXPECT_EQ(without_file.Size(), 0u);
}

TEST_F(PipelineBase, RefusedModuleFailsTheAssertion) {
    // Turns a failed assertion into an exception while in scope, so the test can catch it.
    TestCommon::ThrowOnAssertScope throwing;
    // Two words can't be a module: a SPIR-V header alone takes five and starts with a magic
    // number.
    const std::array<u32, 2> not_spirv{1, 2};
    EXPECT_THROW(CompileSPV(not_spirv, device), Common::AssertFailure);
}

} // namespace
} // namespace Render::Vk
