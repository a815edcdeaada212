/*
 * Turns a translated compute shader's resource info into descriptor bindings, checks those against
 * the device and the module, and builds the Vulkan pipeline. AppendStageBindings produces the
 * numbered list that both ComputeLayoutFitProblem and the constructor use, so the check and the
 * real layout follow one numbering. The constructor picks where the work runs: on the calling
 * thread, in a queued job, or split between the two. Each of these paths ends in Build, and the
 * handle it returns is published through the atomic `pipeline` with release ordering.
 */
#include "render/vulkan/vk_compute_pipeline.h"

#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "render/vulkan/liverpool_to_vk.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_spirv_interface.h"
#include "shader_translator/info.h"

namespace Render::Vk {

using namespace LiverpoolToVK;

namespace {

// The variable is read once, on the first call, so later changes to the environment have no
// effect. Unset counts as off, and a value is on only when it begins with "1".
bool SyncCompute() {
    static const bool on =
        Common::GetEnvSwitch("VANTOR_SYNC_COMPUTE").value_or("").starts_with("1");
    return on;
}

} // namespace

// The caller owns the running `binding` number, so a call for a further stage goes on where the
// last one stopped. Starting from 0, two buffers, one image of three runtime mip levels and one
// sampler give bindings 0 and 1, then 2 with a count of 3, then 5.
void AppendStageBindings(const Shader::Info& info, VkShaderStageFlags stage, u32& binding,
                         BindingList& out) {
    const auto add = [&](VkDescriptorType type, u32 count) {
        // The list holds more than the device's push and per-stage limits allow together; a
        // stage past it is refused before a pipeline is made (StageLimitReason).
        ASSERT_MSG(out.size() < out.capacity(), "More than {} descriptor bindings", out.capacity());
        out.push_back({binding, type, count, stage, nullptr});
        binding += count;
    };
    for (std::size_t i = 0; i < info.buffers.size(); ++i) {
        add(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1);
    }
    for (const Shader::ImageResource& image : info.images) {
        u32 count = 1;
        if (image.mip_kind == Shader::MipKind::Runtime) {
            // Last level minus base level plus one; a last level below the base binds one.
            const std::array<u32, 8> sharp = image.ReadSharp(info);
            // Both levels are four-bit fields of the fourth word: 0x00053000 gives base 3 and last
            // 5, hence three descriptors. The layout therefore depends on the descriptor values
            // read while the pipeline is being made.
            const u32 base = (sharp[3] >> 12) & 0xF;
            const u32 last = (sharp[3] >> 16) & 0xF;
            count = last >= base ? last - base + 1 : 1;
        }
        // One write is enough to make the image a storage image. StageLimitReason sorts images by
        // the same test, and the two must agree or the wrong limit would be checked.
        add(image.is_written != 0 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                  : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
            count);
    }
    for (std::size_t i = 0; i < info.samplers.size(); ++i) {
        add(VK_DESCRIPTOR_TYPE_SAMPLER, 1);
    }
}

// The limits are tested one after another and the first one exceeded is returned, so a stage over
// several limits names just one. A count equal to its limit passes.
std::string StageLimitReason(const Shader::Info& info, u32 shared_memory_bytes,
                             const PipelineDeviceCaps& caps) {
    u32 storage_images = 0;
    u32 sampled_images = 0;
    // Images are counted per mip level, by the same rule as in AppendStageBindings. If that rule
    // changes there, it has to change here too, or the totals no longer describe the layout that
    // gets built.
    for (const Shader::ImageResource& image : info.images) {
        u32 count = 1;
        if (image.mip_kind == Shader::MipKind::Runtime) {
            const std::array<u32, 8> sharp = image.ReadSharp(info);
            const u32 base = (sharp[3] >> 12) & 0xF;
            const u32 last = (sharp[3] >> 16) & 0xF;
            count = last >= base ? last - base + 1 : 1;
        }
        (image.is_written != 0 ? storage_images : sampled_images) += count;
    }
    const auto over = [](std::string_view what, u64 count, u64 limit) {
        return fmt::format("{} {} a stage, the device allows {}", count, what, limit);
    };
    if (info.buffers.size() > caps.max_storage_buffers_per_stage) {
        return over("storage buffers", info.buffers.size(), caps.max_storage_buffers_per_stage);
    }
    if (storage_images > caps.max_storage_images_per_stage) {
        return over("storage images", storage_images, caps.max_storage_images_per_stage);
    }
    if (sampled_images > caps.max_sampled_images_per_stage) {
        return over("sampled images", sampled_images, caps.max_sampled_images_per_stage);
    }
    if (info.samplers.size() > caps.max_samplers_per_stage) {
        return over("samplers", info.samplers.size(), caps.max_samplers_per_stage);
    }
    // The module declares shared memory only when the stage still accesses it: shared memory
    // the translation moved into a storage buffer (more than the device has) takes none.
    const u64 shared = info.WorkgroupMemoryBytes(shared_memory_bytes);
    if (shared > caps.max_shared_memory) {
        return over("bytes of shared memory", shared, caps.max_shared_memory);
    }
    return {};
}

std::string ComputeLayoutFitProblem(const Shader::Info& info, std::span<const u32> words) {
    std::string problem;
    const std::optional<SpirvInterface> module = ReflectSpirv(words, problem);
    if (!module) {
        return problem;
    }
    // Numbering starts at 0 for the compute stage, exactly as in the constructor, so the module is
    // compared with the bindings its pipeline would be given.
    BindingList bindings;
    u32 binding = 0;
    AppendStageBindings(info, VK_SHADER_STAGE_COMPUTE_BIT, binding, bindings);
    return LayoutFitProblem(*module, {bindings.data(), bindings.size()},
                            VK_SHADER_STAGE_COMPUTE_BIT, PushConstantSize);
}

// Sums descriptors, not list entries: two buffers, an image of three levels and a sampler are four
// entries but six descriptors.
u32 DescriptorCount(std::span<const VkDescriptorSetLayoutBinding> bindings) {
    u32 count = 0;
    for (const VkDescriptorSetLayoutBinding& binding : bindings) {
        count += binding.descriptorCount;
    }
    return count;
}

ComputePipeline::ComputePipeline(const Instance& instance_, Scheduler& scheduler_,
                                 DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                 VkPipelineCache pipeline_cache_,
                                 PipelineLayoutCache& layout_cache_,
                                 const PipelineDeviceCaps& caps_, ComputePipelineKey key_,
                                 const Shader::Info& info, VkShaderModule module_,
                                 bool is_preloaded_, PipelineCompiler* compiler)
    : Pipeline{instance_,       scheduler_,    desc_heap_,          profile_,
               pipeline_cache_, layout_cache_, /*is_compute=*/true, is_preloaded_},
      caps{caps_}, key{key_}, module{module_} {
    // Only the address is kept, so `info` has to outlive the use of `stages`.
    stages[static_cast<std::size_t>(Shader::SwStage::Compute)] = &info;
    debug_name = DebugName();

    BindingList bindings;
    u32 binding = 0;
    AppendStageBindings(info, VK_SHADER_STAGE_COMPUTE_BIT, binding, bindings);
    // The device limit is on descriptors, so an image bound per level weighs as much as its level
    // count. Layouts that do not come in under the limit are made without the push descriptor
    // flag.
    uses_push_descriptors = DescriptorCount(std::span<const VkDescriptorSetLayoutBinding>{
                                bindings.data(), bindings.size()}) < caps.max_push_descriptors;
    // The layouts and the debug name must be in place before the first Build or Submit: Build
    // reads `pipeline_layout` and `debug_name`, and a queued job may start at once.
    UseLayouts(std::span<const VkDescriptorSetLayoutBinding>{bindings.data(), bindings.size()},
               uses_push_descriptors ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0,
               ComputePushStages);

    if (compiler == nullptr) {
        pipeline.store(Build(0), std::memory_order_release);
        return;
    }
    // Preloaded pipelines are queued even when the switch asks for synchronous builds. The
    // constructor then returns before `pipeline` is necessarily filled in.
    if (is_preloaded || !SyncCompute()) {
        compile_job = compiler->Submit(
            [this] { pipeline.store(Build(0), std::memory_order_release); }, false);
        return;
    }
    // Without pipeline cache control the driver cannot be asked for a cached pipeline only, so the
    // full build happens here and the caller waits for it.
    if (!caps.pipeline_cache_control) {
        pipeline.store(Build(0), std::memory_order_release);
        return;
    }
    // With this flag the driver returns a pipeline only if it needs no compile. Null moves on to
    // the two builds below.
    if (const VkPipeline cached = Build(VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT)) {
        pipeline.store(cached, std::memory_order_release);
        return;
    }
    // Queued before the unoptimised build starts, so both can compile at the same time. The job
    // writes `optimized_pipeline` and leaves `pipeline` to this thread.
    SetOptimizedJob(compiler->Submit([this] { optimized_pipeline = Build(0); }, false));
    pipeline.store(Build(VK_PIPELINE_CREATE_DISABLE_OPTIMIZATION_BIT), std::memory_order_release);
}

ComputePipeline::~ComputePipeline() {
    // The jobs write into this object: settle them before the members go.
    if (compile_job) {
        compile_job->Cancel();
    }
    if (optimized_job) {
        optimized_job->Cancel();
    }
}

// May run on this thread and a compiler thread at once for the same object. It therefore hands its
// result back as the return value, and the one member it writes itself is the atomic
// `build_failed`.
VkPipeline ComputePipeline::Build(VkPipelineCreateFlags flags) const {
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup{
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO};
    subgroup.requiredSubgroupSize = 64;
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.flags = flags;
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    // The size is requested only where the device offers size control and reaches 64; elsewhere
    // the driver chooses. The structure can live on the stack because Vulkan reads it only during
    // the create call.
    if (caps.max_subgroup_size >= 64 && caps.subgroup_size_control) {
        info.stage.pNext = &subgroup;
    }
    info.layout = pipeline_layout;
    info.basePipelineIndex = -1;

    const s64 start = Common::SteadyNowNs();
    VkPipeline made = VK_NULL_HANDLE;
    const VkResult result = Dispatch().vkCreateComputePipelines(
        instance.GetDevice(), pipeline_cache, 1, &info, nullptr, &made);
    // This code is not an error but an answer to the cache-only request. It has to be tested
    // before the general check, or a plain cache miss would be logged and set `build_failed`.
    if (result == VK_PIPELINE_COMPILE_REQUIRED) {
        return VK_NULL_HANDLE;
    }
    if (result != VK_SUCCESS) {
        LOG_ERROR(Render_Vulkan, "Failed to create compute pipeline {}: {}", debug_name,
                  ResultName(result));
        // A cache miss and a real failure both return null; this flag is what tells them apart.
        build_failed.store(true, std::memory_order_release);
        return VK_NULL_HANDLE;
    }
    LogPipelineCreation((flags & VK_PIPELINE_CREATE_DISABLE_OPTIMIZATION_BIT) != 0
                            ? "unoptimized compute"
                            : "compute",
                        debug_name, start);
    SetObjectName(instance.GetDevice(), VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<u64>(made),
                  fmt::format("Compute Pipeline {}", debug_name));
    return made;
}

} // namespace Render::Vk
