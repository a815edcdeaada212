/*
 * Swaps chosen game compute shaders for native ones by handing back another pipeline for the same
 * dispatch. A table pairs each pass with a shader hash and an expected interface, and the registry
 * marks which entries the environment switch turns on. For a dispatch, Run finds the enabled entry
 * with that hash, checks the interface and the device, then returns a pipeline cached per layout,
 * building it on first use; null means the game's pipeline stays. The entry list is fixed after
 * construction, so it is read without a lock, while each entry's mutex guards its pipeline map.
 * Release must come before the device is destroyed.
 */
#include "render/vulkan/host_passes/native_compute.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include "common/ab_variant.h"
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_shader_util.h"
#include "shader_translator/info.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk {

namespace {

// Images 10 ("diffuse_out") and 17 ("frame_out") of the tiled lighting are written.
constexpr NativeComputePass Table[] = {
    {"exposure_meter", 0xa8b68717, Shaders::ExposureMeterCompSpv, 32, 18, 1, 3, 2, 1, 0, false},
    {"tiled_lighting", 0xce1675e0, Shaders::TiledLightingCompSpv, 16, 16, 1, 8, 18, 3,
     (1ull << 10) | (1ull << 17), true},
};

// Compares whole items between commas, without trimming spaces. For
// "exposure_meter,tiled_lighting" and the name "tiled_lighting", the comma is at 14, the first
// item differs, 15 characters are dropped and the rest matches.
bool Listed(std::string_view list, std::string_view name) {
    while (true) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == name) {
            return true;
        }
        // With no comma left, substr above took the whole remainder, so the last item has been
        // compared by now.
        if (comma == std::string_view::npos) {
            return false;
        }
        list.remove_prefix(comma + 1);
    }
}

/// The refusal lines of one pass: its first four only.
bool ReportRefusal(std::atomic<u32>& count) {
    // fetch_add gives the value before the addition: 0 to 3 pass, and the fifth call computes 5
    // and is refused. The count keeps rising after that, so MismatchCount reports refusals that
    // were not logged.
    return count.fetch_add(1, std::memory_order_relaxed) + 1 <= 4;
}

// Handed to the registry as a function, so the choice is read when a pipeline is built rather than
// when the registry is.
bool ProcessEnhanced() {
    return ContactShadowsEnhanced(EnhancedEffects(),
                                  Common::GetEnvSwitchText("VANTOR_CONTACT_SHADOWS"));
}

} // namespace

std::span<const NativeComputePass> NativeComputeTable() {
    return Table;
}

// Only the exact text "0" turns the shadows off; "00" or "off" leave them on. Any effects value
// other than 1 gives false whatever the text says.
bool ContactShadowsEnhanced(int effects, const char* contact_shadows) {
    return effects == 1 && !(contact_shadows && std::strcmp(contact_shadows, "0") == 0);
}

NativeComputeRegistry::NativeComputeRegistry(std::span<const NativeComputePass> table,
                                             const char* passes, EnhancedFn enhanced_fn)
    : enhanced{enhanced_fn} {
    // A string_view must not be built from a null pointer, so null becomes an empty list, which
    // enables nothing.
    const std::string_view list = passes ? std::string_view{passes} : std::string_view{};
    for (const NativeComputePass& pass : table) {
        // Disabled passes get an entry too, which keeps index i equal to the table's row. Entries
        // live on the heap because a mutex and atomics cannot be moved when the vector grows.
        auto entry = std::make_unique<Entry>();
        entry->pass = pass;
        // "all" counts only as the entire text; inside a list it is compared as an ordinary name.
        entry->enabled = !list.empty() && (list == "all" || Listed(list, pass.name));
        if (entry->enabled) {
            LOG_WARNING(Render_Vulkan, "Host pass '{}': cs {:#x} made natively", pass.name,
                        pass.cs_hash);
        }
        entries.push_back(std::move(entry));
    }
}

NativeComputeRegistry::~NativeComputeRegistry() {
    Release();
}

bool NativeComputeRegistry::Any() const {
    for (const auto& entry : entries) {
        if (entry->enabled) {
            return true;
        }
    }
    return false;
}

// Takes the lock because Run may be inserting into the map on another thread. The index must be
// below Size().
std::size_t NativeComputeRegistry::PipelineCount(std::size_t i) const {
    std::scoped_lock lock{entries[i]->mutex};
    return entries[i]->pipelines.size();
}

void NativeComputeRegistry::Release() {
    for (const auto& entry : entries) {
        std::scoped_lock lock{entry->mutex};
        for (auto& [layout, holder] : entry->pipelines) {
            // Run inserts the holder before it calls Make, so a holder can exist without a
            // pipeline.
            if (holder.pipeline) {
                Dispatch().vkDestroyPipeline(holder.device, holder.pipeline, nullptr);
            }
        }
        // Emptying the map makes the next Run build again, which also picks up a changed ENHANCED
        // value.
        entry->pipelines.clear();
    }
}

// The native pipeline is created with the game's layout, so a different count or kind of resource
// would make its shader read the wrong bindings.
bool NativeComputeRegistry::SameInterface(const NativeComputePass& pass, const Shader::Info& info,
                                          u32 x, u32 y, u32 z) {
    if (x != pass.threads_x || y != pass.threads_y || z != pass.threads_z ||
        info.buffers.size() != pass.buffers || info.images.size() != pass.images ||
        info.samplers.size() != pass.samplers) {
        return false;
    }
    // The pass's bindings are numbered one per resource, sampled or storage as it declares
    // them: an image bound per mip level, or read where the pass writes, has another layout.
    for (std::size_t i = 0; i < info.images.size(); ++i) {
        const Shader::ImageResource& image = info.images[i];
        // For the tiled lighting, bits 10 and 17 are set: image 10 must be written by the game
        // shader and image 9 must not be. The counts were compared first, so i stays below the
        // pass's image count, which has to stay within the mask's 64 bits.
        const bool storage = ((pass.storage_images >> i) & 1) != 0;
        if ((image.is_written != 0) != storage || image.mip_kind == Shader::MipKind::Runtime) {
            return false;
        }
    }
    return true;
}

VkPipeline NativeComputeRegistry::Run(const Device& device, const Shader::Info& info,
                                      VkPipelineLayout layout, u32 threads_x, u32 threads_y,
                                      u32 threads_z) {
    // The relaxed flag is tested first, so the variant lookup is skipped outside an off window.
    // Inside one, the game's own pipeline is used for comparison.
    if (Common::Perf::AbOffWindow.load(std::memory_order_relaxed) &&
        Common::IsAbVariant("host_passes")) {
        return VK_NULL_HANDLE;
    }
    Entry* entry = nullptr;
    for (const auto& candidate : entries) {
        if (candidate->enabled && candidate->pass.cs_hash == info.pgm_hash) {
            entry = candidate.get();
            break;
        }
    }
    if (!entry) {
        return VK_NULL_HANDLE;
    }
    const NativeComputePass& pass = entry->pass;
    if (!SameInterface(pass, info, threads_x, threads_y, threads_z)) {
        if (ReportRefusal(entry->mismatch_count)) {
            LOG_WARNING(Render_Vulkan,
                        "Host pass {}: left to the game, interface differs (threads {}x{}x{}, {} "
                        "buffers, {} images, {} samplers)",
                        pass.name, threads_x, threads_y, threads_z, info.buffers.size(),
                        info.images.size(), info.samplers.size());
        }
        return VK_NULL_HANDLE;
    }
    // Tested before any pipeline is made, since a shader that declares this capability may not be
    // used on a device without it. Both refusals share one counter and so one limit of four lines.
    if (pass.needs_16bit_storage && !device.storage_16bit) {
        if (ReportRefusal(entry->mismatch_count)) {
            LOG_WARNING(Render_Vulkan,
                        "Host pass {}: left to the game, the device has no 16-bit storage "
                        "buffer access",
                        pass.name);
        }
        return VK_NULL_HANDLE;
    }
    VkPipeline pipeline = VK_NULL_HANDLE;
    {
        // Held across Make, so two recording threads that meet the same new layout build one
        // pipeline: the second waits and finds it. Other passes have their own mutex and are not
        // held up.
        std::scoped_lock lock{entry->mutex};
        Holder& holder = entry->pipelines[layout];
        if (!holder.pipeline) {
            holder.pipeline = Make(*entry, device.device, layout);
            holder.device = device.device;
        }
        pipeline = holder.pipeline;
    }
    const u64 n = entry->run_count.fetch_add(1, std::memory_order_relaxed) + 1;
    // True for 1, 2, 4, 8 and so on, so a pass used in every frame logs ever more rarely.
    if (std::has_single_bit(n)) {
        LOG_INFO(Render_Vulkan, "Host pass '{}' made {} times", pass.name, n);
    }
    Common::Perf::CurrentThreadCounters().Add(Common::Perf::Counter::HostPassRuns);
    return pipeline;
}

// Called with the entry's mutex held. It builds from the table's SPIR-V and returns a pipeline
// that the caller stores and Release destroys.
VkPipeline NativeComputeRegistry::Make(Entry& entry, VkDevice device, VkPipelineLayout layout) {
    const NativeComputePass& pass = entry.pass;
    const VkShaderModule module = CompileSPV(pass.spirv, device);
    SetObjectName(device, VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<u64>(module), pass.name);
    // Both shaders take the constant; only the tiled lighting declares it.
    const u32 value = enhanced && enhanced() ? 1 : 0;
    // Maps constant id 0 to the four bytes at offset 0 of value. Both locals are only pointed to,
    // so they must outlive the create call below.
    const VkSpecializationMapEntry map{0, 0, sizeof(u32)};
    const VkSpecializationInfo specialization{1, &map, sizeof(value), &value};
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.stage.pSpecializationInfo = &specialization;
    info.layout = layout;
    info.basePipelineIndex = -1;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult result =
        Dispatch().vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    // A pipeline does not need its module once created. Destroying it before the result is checked
    // frees it on failure as well.
    Dispatch().vkDestroyShaderModule(device, module, nullptr);
    Check(result, "Failed to create host compute pipeline");
    LOG_INFO(Render_Vulkan, "Host pass {}: compute pipeline made", pass.name);
    return pipeline;
}

// The static's initialisation is thread-safe and happens once, so later changes to the environment
// variable have no effect.
NativeComputeRegistry& ProcessNativeCompute() {
    // Never destroyed: the renderer releases the pipelines before its device goes.
    static NativeComputeRegistry* const registry = new NativeComputeRegistry{
        Table, Common::GetEnvSwitchText("VANTOR_HOST_PASSES"), &ProcessEnhanced};
    return *registry;
}

bool AnyNativeComputePass() {
    // The enabled flags do not change after construction, so the answer can be kept.
    static const bool any = ProcessNativeCompute().Any();
    return any;
}

VkPipeline RunHostComputePass(const Instance& instance, const Shader::Info& info,
                              VkPipelineLayout layout, u32 threads_x, u32 threads_y,
                              u32 threads_z) {
    const NativeComputeRegistry::Device device{instance.GetDevice(),
                                               instance.HasStorage16BitAccess()};
    return ProcessNativeCompute().Run(device, info, layout, threads_x, threads_y, threads_z);
}

void ReleaseNativeComputePipelines() {
    // With nothing enabled, Run returns before it makes a pipeline, so there is nothing to
    // destroy.
    if (AnyNativeComputePass()) {
        ProcessNativeCompute().Release();
    }
}

} // namespace Render::Vk
