#pragma once

// Native compute passes: compute shaders of the program's own that stand in for two of the
// game's (its exposure meter and its tiled lighting). A pass records nothing of its own: it
// gives the rasterizer another pipeline for the game's dispatch, made with the game's pipeline
// layout, so the game's descriptors and workgroup counts stay as they are. A replacement whose
// resource interface differs from the game shader's is refused and the game's pipeline kept.

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Shader {
struct Info;
}

namespace Render::Vk {

class Instance;

/// One native pass: the game shader it replaces and the interface that shader must have.
struct NativeComputePass {
    std::string_view name;
    u64 cs_hash = 0;
    std::span<const u32> spirv;
    u32 threads_x = 0, threads_y = 0;
    u32 threads_z = 0;
    u32 buffers = 0;
    u32 images = 0;
    u32 samplers = 0;
    /// Bit i: image i is a storage image (written); the others are sampled.
    u64 storage_images = 0;
    /// The shader declares 16-bit storage-buffer access.
    bool needs_16bit_storage = false;
};

/// The two passes, in table order: "exposure_meter", "tiled_lighting".
std::span<const NativeComputePass> NativeComputeTable();

/// The value of the ENHANCED specialisation constant for an effects choice (1 enhanced) and
/// the text of VANTOR_CONTACT_SHADOWS (null: unset, which counts as on).
bool ContactShadowsEnhanced(int effects, const char* contact_shadows);

class NativeComputeRegistry {
public:
    /// What the device offers that a pass may need.
    struct Device {
        VkDevice device = VK_NULL_HANDLE;
        bool storage_16bit = false;
    };
    using EnhancedFn = bool (*)();

    /// The table's passes that `passes` names ("all", or a comma-separated list of whole
    /// names; null or empty: none). `enhanced` gives ENHANCED when a pipeline is made.
    NativeComputeRegistry(std::span<const NativeComputePass> table, const char* passes,
                          EnhancedFn enhanced);
    ~NativeComputeRegistry();
    NativeComputeRegistry(const NativeComputeRegistry&) = delete;
    NativeComputeRegistry& operator=(const NativeComputeRegistry&) = delete;

    bool Any() const;
    /// The pipeline to bind in place of the game's for a dispatch of this shader with this
    /// layout and workgroup size, or null to keep the game's. Made on first use per layout.
    VkPipeline Run(const Device& device, const Shader::Info& info, VkPipelineLayout layout,
                   u32 threads_x, u32 threads_y, u32 threads_z);
    /// Destroys every pipeline (the device's work with them must have ended); later runs make
    /// them anew.
    void Release();

    std::size_t Size() const { return entries.size(); }
    const NativeComputePass& Pass(std::size_t i) const { return entries[i]->pass; }
    bool Enabled(std::size_t i) const { return entries[i]->enabled; }
    u64 RunCount(std::size_t i) const { return entries[i]->run_count.load(); }
    u32 MismatchCount(std::size_t i) const { return entries[i]->mismatch_count.load(); }
    std::size_t PipelineCount(std::size_t i) const;

private:
    struct Holder {
        VkDevice device = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
    };
    struct Entry {
        NativeComputePass pass;
        std::mutex mutex;
        std::unordered_map<VkPipelineLayout, Holder> pipelines;
        std::atomic<u64> run_count{0};
        std::atomic<u32> mismatch_count{0};
        bool enabled = false;
    };

    /// Whether the game shader has the pass's interface (workgroup size, resources, kinds).
    static bool SameInterface(const NativeComputePass& pass, const Shader::Info& info, u32 x, u32 y,
                              u32 z);
    VkPipeline Make(Entry& entry, VkDevice device, VkPipelineLayout layout);

    std::vector<std::unique_ptr<Entry>> entries;
    EnhancedFn enhanced;
};

/// The process's compute registry, made on first use from VANTOR_HOST_PASSES.
NativeComputeRegistry& ProcessNativeCompute();
/// Whether any native compute pass is in force.
bool AnyNativeComputePass();
/// The process registry's pipeline for this dispatch, or null for the game's own. Called by
/// the dispatch recording threads.
VkPipeline RunHostComputePass(const Instance& instance, const Shader::Info& info,
                              VkPipelineLayout layout, u32 threads_x, u32 threads_y, u32 threads_z);
/// Destroys the process registry's pipelines; the renderer's shutdown calls it with the GPU
/// idle, before the device goes.
void ReleaseNativeComputePipelines();

} // namespace Render::Vk
