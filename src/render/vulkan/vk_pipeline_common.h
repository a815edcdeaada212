#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_pipeline_compiler.h"

// The common base of graphics and compute pipelines: the pipeline handle and its background
// build, the descriptor set and pipeline layouts shared through the layout cache, and the bind
// of push constants and descriptors that every draw and dispatch performs after binding the
// pipeline, skipped when nothing changed on the same command buffer.
namespace Shader {
struct Info;
struct Profile;
} // namespace Shader

namespace Render::Vk {

struct CommandSink;
class DescriptorHeap;
class Instance;
class Scheduler;
struct DynamicState;

/// Size of the push-constant block of every translated shader.
inline constexpr u32 PushConstantSize = 64;
/// Push-constant stage flags by bind point: every graphics stage, compute.
inline constexpr VkShaderStageFlags GraphicsPushStages = 0x1F;
inline constexpr VkShaderStageFlags ComputePushStages = 0x20;

/// Descriptor set layouts and pipeline layouts by resource interface: pipelines with equal
/// bindings, flags and push stages share one pair, so their descriptor and push-constant state
/// stays compatible across switches. The pipeline cache owns it and destroys it after its
/// pipelines and before the device; the layouts live as long as the cache.
class PipelineLayoutCache {
public:
    struct Layouts {
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    };

    explicit PipelineLayoutCache(VkDevice device) : device{device} {}
    ~PipelineLayoutCache();
    PipelineLayoutCache(const PipelineLayoutCache&) = delete;
    PipelineLayoutCache& operator=(const PipelineLayoutCache&) = delete;

    /// The layouts for this interface, made on first use (a failure is fatal). Thread-safe.
    Layouts Get(std::span<const VkDescriptorSetLayoutBinding> bindings,
                VkDescriptorSetLayoutCreateFlags flags, VkShaderStageFlags push_stages);

    std::size_t Size();

    /// The key bytes: flags, push stages, then binding, type, count and stages of each binding
    /// (four u32 each). Immutable samplers are not part of it.
    static std::string MakeKey(std::span<const VkDescriptorSetLayoutBinding> bindings,
                               VkDescriptorSetLayoutCreateFlags flags,
                               VkShaderStageFlags push_stages);

private:
    struct KeyHash {
        std::size_t operator()(const std::string& key) const noexcept;
    };

    VkDevice device;
    std::mutex mutex;
    std::unordered_map<std::string, Layouts, KeyHash> layouts;
};

/// What a recording thread binds through when it is not the scheduler's own: a draw worker
/// sets its dynamic state and descriptor heap here for the time it records (its command list
/// is CommandList::Current()).
struct RecordingThreadContext {
    DynamicState* dynamic_state = nullptr;
    DescriptorHeap* desc_heap = nullptr;

    static RecordingThreadContext& Current();
};

/// Whether VANTOR_DESCRIPTOR_SKIP allows skipping unchanged graphics descriptor binds (read
/// once; on unless its value starts with '0').
bool DescriptorSkipEnabled();

/// The descriptor signature of a list of writes (into out, whose storage is reused).
void BuildDescriptorSignature(std::span<const VkWriteDescriptorSet> writes, std::vector<u64>& out);

/// The bind that follows a pipeline bind, on given state: pushes the 64-byte block unless the
/// bind point's memo already holds it on this command buffer, then the writes, as push
/// descriptors (an unchanged graphics push is skipped when `skip` allows) or as a set
/// committed from `heap` (set_layout). `is_compute` is the bind point.
void BindPipelineResources(DynamicState& state, const CommandSink& sink, DescriptorHeap* heap,
                           VkDevice device, bool is_compute, bool uses_push_descriptors,
                           VkPipelineLayout pipeline_layout, VkDescriptorSetLayout set_layout,
                           std::span<VkWriteDescriptorSet> writes, const void* push_data,
                           bool skip);

/// The short names of the stages by stage number, for pipeline names ("fs" ... "cs").
std::string_view StageShortName(u32 stage);

class Pipeline {
public:
    static constexpr std::size_t StageCount = 6;
    /// The Vulkan stage of each stage number, in the order the descriptor set lays them out.
    static constexpr std::array<VkShaderStageFlags, StageCount> StageBits{
        VK_SHADER_STAGE_FRAGMENT_BIT,
        VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
        VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
        VK_SHADER_STAGE_VERTEX_BIT,
        VK_SHADER_STAGE_GEOMETRY_BIT,
        VK_SHADER_STAGE_COMPUTE_BIT};

    Pipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
             const Shader::Profile& profile, VkPipelineCache pipeline_cache,
             PipelineLayoutCache& layout_cache, bool is_compute, bool is_preloaded);
    virtual ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    /// Waits for the build, swaps the optimised build in once it is ready, and returns the
    /// handle to bind (null when the build produced none).
    VkPipeline Handle() const;
    /// Returns once the build has run (running it here when no compiler thread took it).
    void WaitForCompile() const;

    /// Pushes the 64-byte block at push_data and binds writes, on the calling thread's own
    /// dynamic state, list and heap when it has them, else the scheduler's.
    void BindResources(std::span<VkWriteDescriptorSet> writes, const void* push_data) const;

    /// The descriptor words this pipeline's stages would bind with the calling thread's user
    /// data, emptied first: per stage slot its image and sampler sharps into `images` (one word
    /// 0xFFFFFFFF for a slot without a stage), its guest buffer sharps and flattened user data
    /// into `buffers`. Equal words bind equal descriptors while the caches stay the same.
    void GatherStageSharps(std::vector<u32>& images, std::vector<u32>& buffers) const;

    /// "fs_0x...,vs_0x..." from the present stages in slot order.
    std::string DebugName() const;
    /// Logs the build and counts it when it held up a thread other than a compiler's.
    void LogPipelineCreation(std::string_view kind, std::string_view name, s64 start_ns) const;

    VkPipelineLayout GetLayout() const { return pipeline_layout; }
    VkDescriptorSetLayout GetSetLayout() const { return desc_set_layout; }
    bool IsCompute() const { return is_compute != 0; }
    bool IsPreloaded() const { return is_preloaded; }
    /// Whether the build has run (no job, or its job is done).
    bool IsCompiled() const { return !compile_job || compile_job->IsDone(); }
    /// Whether the build has run and the driver refused to make the pipeline (no handle).
    bool BuildFailed() const {
        return IsCompiled() && build_failed.load(std::memory_order_acquire) &&
               pipeline.load(std::memory_order_acquire) == VK_NULL_HANDLE;
    }
    /// Runs the build here when no thread has started it; false when one had.
    bool TryRunCompile() const { return compile_job && compile_job->TryRun(); }
    bool UsesPushDescriptors() const { return uses_push_descriptors; }
    const Shader::Info* Stage(std::size_t slot) const { return stages[slot]; }

protected:
    /// Takes the shared layouts of this interface; called once by each derived constructor.
    void UseLayouts(std::span<const VkDescriptorSetLayoutBinding> bindings,
                    VkDescriptorSetLayoutCreateFlags flags, VkShaderStageFlags push_stages);
    /// Replaces the pipeline with the optimised build; the old one goes to deferred deletion.
    /// Called with swap_mutex held.
    void SwapInOptimized() const;
    /// Keeps the job that builds optimized_pipeline (set once, by the derived constructor).
    void SetOptimizedJob(PipelineCompileJobRef job);

    const Instance& instance;
    Scheduler& scheduler;
    DescriptorHeap& desc_heap;
    const Shader::Profile& profile;
    VkPipelineCache pipeline_cache;
    PipelineLayoutCache& layout_cache;
    /// Written by the build before its job is marked done; replaced by the swap, which several
    /// recording threads may reach at once (swap_mutex decides which one does it).
    mutable std::atomic<VkPipeline> pipeline{VK_NULL_HANDLE};
    PipelineCompileJobRef compile_job;
    /// Set by a build the driver refused, before its job is marked done.
    mutable std::atomic<bool> build_failed{false};
    mutable PipelineCompileJobRef optimized_job;
    mutable std::atomic<bool> has_optimized_job{false};
    mutable VkPipeline optimized_pipeline = VK_NULL_HANDLE;
    mutable std::mutex swap_mutex;
    bool is_preloaded;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout desc_set_layout = VK_NULL_HANDLE;
    std::array<const Shader::Info*, StageCount> stages{};
    bool uses_push_descriptors = false;
    u8 is_compute;
};

} // namespace Render::Vk
