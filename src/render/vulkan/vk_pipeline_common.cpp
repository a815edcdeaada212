/*
 * Carries what graphics and compute pipelines share: layouts reused by content, the recording of
 * push constants and descriptors, and the change from a first build to an optimized one. A
 * pipeline borrows its layouts from the cache, which destroys them, so the cache must outlive
 * their use. Handle() waits for the first build and swaps in a finished optimized one.
 * BindResources() sends its data through a DynamicState that remembers what was last sent, so
 * repeated push constants and repeated graphics push descriptors can be left out. That state comes
 * from the recording thread's context if it has one, otherwise from the scheduler.
 */
#include "render/vulkan/vk_pipeline_common.h"

#include <cstring>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/perf_counters.h"
#include "common/thread.h"
#include "render/vulkan/vk_command_recorder.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_resource_pool.h"
#include "render/vulkan/vk_scheduler.h"
#include "shader_translator/info.h"

namespace Render::Vk {
namespace {

// Appends the raw bytes in host order. Zero bytes are kept, since the string goes by length, so
// keys must not be handled as C strings.
void AppendU32(std::string& key, u32 value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// The push-constant command as a draw worker's list or the recorder ring holds it: layout,
// stages, offset, size and a data area of which the first 64 bytes are the block.
struct PushConstantsRecord {
    VkPipelineLayout layout;
    u32 stages;
    u32 offset;
    u32 size;
    u8 data[260];

    // Reads just the first `size` bytes of data; the rest of the area is padding for the fixed
    // record size.
    void operator()(VkCommandBuffer cmd) const {
        Dispatch().vkCmdPushConstants(cmd, layout, stages, offset, size, data);
    }
};
// An 8-byte handle, three 4-byte fields and 260 data bytes make 280, a multiple of 8, so there is
// no hidden padding. Changing a field stops the build here.
static_assert(sizeof(PushConstantsRecord) == 280);

} // namespace

// Takes no lock, so no thread may still be in Get(). Pipelines hold bare copies of these handles,
// which are dead afterwards.
PipelineLayoutCache::~PipelineLayoutCache() {
    auto& d = Dispatch();
    for (const auto& [key, value] : layouts) {
        d.vkDestroyPipelineLayout(device, value.pipeline_layout, nullptr);
        d.vkDestroyDescriptorSetLayout(device, value.set_layout, nullptr);
    }
}

// This is 64-bit FNV-1a: xor the byte in, then multiply. The cast to u8 matters where char is
// signed, because a byte above 0x7F would otherwise be sign-extended and change the upper bits
// too.
std::size_t PipelineLayoutCache::KeyHash::operator()(const std::string& key) const noexcept {
    u64 hash = 0xCBF29CE484222325ull;
    for (const char c : key) {
        hash = (hash ^ static_cast<u8>(c)) * 0x100000001B3ull;
    }
    return static_cast<std::size_t>(hash);
}

// The key is 8 bytes of flags and stages plus 16 per binding, so three bindings make 56 bytes.
// Binding order counts: the same bindings in another order get a second layout. Immutable samplers
// are not in the key, so callers can't use them to tell layouts apart.
std::string PipelineLayoutCache::MakeKey(std::span<const VkDescriptorSetLayoutBinding> bindings,
                                         VkDescriptorSetLayoutCreateFlags flags,
                                         VkShaderStageFlags push_stages) {
    std::string key;
    key.reserve(8 + bindings.size() * 16);
    AppendU32(key, flags);
    AppendU32(key, push_stages);
    for (const auto& b : bindings) {
        AppendU32(key, b.binding);
        AppendU32(key, static_cast<u32>(b.descriptorType));
        AppendU32(key, b.descriptorCount);
        AppendU32(key, b.stageFlags);
    }
    return key;
}

PipelineLayoutCache::Layouts PipelineLayoutCache::Get(
    std::span<const VkDescriptorSetLayoutBinding> bindings, VkDescriptorSetLayoutCreateFlags flags,
    VkShaderStageFlags push_stages) {
    std::string key = MakeKey(bindings, flags, push_stages);
    // The lock is held through creation, so two threads asking for the same new key can't both
    // make it. The key is built beforehand to keep the locked part short.
    std::scoped_lock lock{mutex};
    if (const auto it = layouts.find(key); it != layouts.end()) {
        return it->second;
    }
    auto& d = Dispatch();
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.flags = flags;
    set_info.bindingCount = static_cast<u32>(bindings.size());
    set_info.pBindings = bindings.data();
    Layouts made;
    VkResult result = d.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &made.set_layout);
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create descriptor set layout: {}",
               ResultName(result));
    // Each layout gets one range from offset 0. Its stages must agree with the ones
    // BindPipelineResources() passes when it pushes, as Vulkan requires the two to match.
    const VkPushConstantRange range{push_stages, 0, PushConstantSize};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &made.set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    result = d.vkCreatePipelineLayout(device, &layout_info, nullptr, &made.pipeline_layout);
    // The set layout is not in the map yet, so the destructor would not reach it; it has to be
    // released here.
    if (result != VK_SUCCESS) {
        d.vkDestroyDescriptorSetLayout(device, made.set_layout, nullptr);
    }
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create pipeline layout: {}", ResultName(result));
    layouts.emplace(std::move(key), made);
    return made;
}

std::size_t PipelineLayoutCache::Size() {
    std::scoped_lock lock{mutex};
    return layouts.size();
}

// Each thread gets its own context, made on its first call. The reference must not be handed to
// another thread.
RecordingThreadContext& RecordingThreadContext::Current() {
    thread_local RecordingThreadContext context;
    return context;
}

// The switch is read once, on the first call, and later changes to the environment have no effect.
// Just the first character counts: "0" turns skipping off, while unset, "1" and even "off" leave
// it on.
bool DescriptorSkipEnabled() {
    static const bool enabled = [] {
        const char* value = Common::GetEnvSwitchText("VANTOR_DESCRIPTOR_SKIP");
        return !(value && value[0] == '0');
    }();
    return enabled;
}

// Flattens the writes into 64-bit words, so that comparing two vectors compares the descriptors
// themselves and not the addresses of the info arrays.
void BuildDescriptorSignature(std::span<const VkWriteDescriptorSet> writes,
                              std::vector<u64>& out) {
    out.clear();
    for (const auto& w : writes) {
        // Binding 3 at array element 2 becomes 0x0000000200000003. The next word packs count and
        // type in the same way.
        out.push_back(u64{w.dstBinding} | (u64{w.dstArrayElement} << 32));
        out.push_back(u64{w.descriptorCount} | (u64{static_cast<u32>(w.descriptorType)} << 32));
        for (u32 i = 0; i < w.descriptorCount; ++i) {
            // The first non-null pointer decides, not the descriptor type, so a caller must leave
            // the pointers it does not use null. Images and buffers add three words per
            // descriptor, texel views one.
            if (w.pImageInfo) {
                const auto& info = w.pImageInfo[i];
                out.push_back(reinterpret_cast<u64>(info.sampler));
                out.push_back(reinterpret_cast<u64>(info.imageView));
                out.push_back(static_cast<u64>(info.imageLayout));
            } else if (w.pBufferInfo) {
                const auto& info = w.pBufferInfo[i];
                out.push_back(reinterpret_cast<u64>(info.buffer));
                out.push_back(info.offset);
                out.push_back(info.range);
            } else if (w.pTexelBufferView) {
                out.push_back(reinterpret_cast<u64>(w.pTexelBufferView[i]));
            }
        }
    }
}

// Push constants go first, then descriptors by one of two routes: pushed straight into the command
// stream, or written to a set from the heap. `heap` is used on the second route alone, and
// `push_data` must hold PushConstantSize bytes.
void BindPipelineResources(DynamicState& state, const CommandSink& sink, DescriptorHeap* heap,
                           VkDevice device, bool is_compute, bool uses_push_descriptors,
                           VkPipelineLayout pipeline_layout, VkDescriptorSetLayout set_layout,
                           std::span<VkWriteDescriptorSet> writes, const void* push_data,
                           bool skip) {
    const u32 b = is_compute ? 1 : 0;
    const u32 push_bit = is_compute ? DynamicState::ComputePushConstants
                                    : DynamicState::GraphicsPushConstants;
    auto& memo = state.push_constants[b];
    // The dirty bit means the remembered bytes can't be relied on, so it forces a push even when
    // they are equal. The layout is not compared; this rests on layouts with the same push stages
    // having an identical range, as PipelineLayoutCache::Get() makes them.
    if ((state.dirty & push_bit) || std::memcmp(memo.data(), push_data, PushConstantSize) != 0) {
        PushConstantsRecord record{};
        record.layout = pipeline_layout;
        record.stages = is_compute ? ComputePushStages : GraphicsPushStages;
        record.offset = 0;
        record.size = PushConstantSize;
        std::memcpy(record.data, push_data, PushConstantSize);
        sink.Emit(record);
        std::memcpy(memo.data(), push_data, PushConstantSize);
        state.dirty &= ~push_bit;
    }
    // Leaves the descriptor signature alone, so a draw without descriptors does not make the next
    // one send its set again.
    if (writes.empty()) {
        return;
    }
    const auto bind_point = is_compute ? VK_PIPELINE_BIND_POINT_COMPUTE
                                       : VK_PIPELINE_BIND_POINT_GRAPHICS;
    const auto push = [&] {
        if (sink.recorder || CommandList::Current()) {
            RecordDescriptorWrites(sink, bind_point, pipeline_layout, 0, writes, device,
                                   VK_NULL_HANDLE);
        } else {
            Dispatch().vkCmdPushDescriptorSetKHR(sink.command_buffer, bind_point,
                                                 pipeline_layout, 0,
                                                 static_cast<u32>(writes.size()), writes.data());
        }
    };
    if (uses_push_descriptors) {
        // Compute pushes each time and leaves the signature untouched, because that describes the
        // graphics bind point, which Vulkan keeps separate.
        if (is_compute) {
            push();
            return;
        }
        auto& counters = Common::Perf::CurrentThreadCounters();
        // Counted before the skip test, so a skipped draw is in both counters: ten draws with four
        // repeats give 10 bound and 4 skipped.
        counters.Add(Common::Perf::Counter::DescriptorSetsBound);
        if (skip) {
            BuildDescriptorSignature(writes, state.spare_signature);
            // All three must hold: nothing has invalidated the signature, the layout is the same,
            // and the descriptors are equal.
            if (!(state.dirty & DynamicState::DescriptorSignatureInvalid) &&
                state.descriptor_layout == pipeline_layout &&
                state.spare_signature == state.descriptor_signature) {
                counters.Add(Common::Perf::Counter::DescriptorSetsSkipped);
                return;
            }
            // Swapping keeps the storage of both vectors, so later draws rarely need to allocate.
            state.descriptor_signature.swap(state.spare_signature);
        }
        // With `skip` off the bit is cleared but the signature is not renewed, so `skip` must not
        // vary between calls on one state. DescriptorSkipEnabled() is fixed for the whole process.
        state.dirty &= ~DynamicState::DescriptorSignatureInvalid;
        state.descriptor_layout = pipeline_layout;
        push();
        return;
    }
    const VkDescriptorSet set = heap->Commit(set_layout);
    // An ordinary graphics set replaces the pushed descriptors, so the signature no longer tells
    // what is bound and the next push must go through.
    if (!is_compute) {
        state.dirty |= DynamicState::DescriptorSignatureInvalid;
    }
    sink.PushDescriptorSet(device, bind_point, pipeline_layout, set, writes);
}

std::string_view StageShortName(u32 stage) {
    static constexpr std::array<std::string_view, 7> names{"fs", "vs", "gs", "es",
                                                           "hs", "ls", "cs"};
    return stage < names.size() ? names[stage] : "??";
}

// Starts no build and picks no layouts; UseLayouts() has to run before BindResources(), which
// reads both layout handles.
Pipeline::Pipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                   const Shader::Profile& profile, VkPipelineCache pipeline_cache,
                   PipelineLayoutCache& layout_cache, bool is_compute, bool is_preloaded)
    : instance{instance}, scheduler{scheduler}, desc_heap{desc_heap}, profile{profile},
      pipeline_cache{pipeline_cache}, layout_cache{layout_cache}, is_preloaded{is_preloaded},
      is_compute{static_cast<u8>(is_compute ? 1 : 0)} {}

Pipeline::~Pipeline() {
    // A build no thread started is dropped; a running one is waited for, so neither job can
    // write a handle after this point.
    if (compile_job) {
        compile_job->Cancel();
    }
    if (optimized_job) {
        optimized_job->Cancel();
    }
    const VkDevice device = instance.GetDevice();
    auto& d = Dispatch();
    // Set here if an optimized build finished but Handle() did not swap it in. Destruction is
    // immediate, unlike in SwapInOptimized(), so the GPU must be done with the pipeline by now.
    if (optimized_pipeline) {
        d.vkDestroyPipeline(device, optimized_pipeline, nullptr);
    }
    optimized_job.reset();
    compile_job.reset();
    if (const VkPipeline handle = pipeline.load(std::memory_order_acquire)) {
        d.vkDestroyPipeline(device, handle, nullptr);
    }
}

void Pipeline::UseLayouts(std::span<const VkDescriptorSetLayoutBinding> bindings,
                          VkDescriptorSetLayoutCreateFlags flags, VkShaderStageFlags push_stages) {
    const auto layouts = layout_cache.Get(bindings, flags, push_stages);
    pipeline_layout = layouts.pipeline_layout;
    desc_set_layout = layouts.set_layout;
}

void Pipeline::SetOptimizedJob(PipelineCompileJobRef job) {
    optimized_job = std::move(job);
    // The flag is stored after the job, with release order, so a thread that sees it set in
    // Handle() also sees the job. swap_mutex is not taken, so no earlier optimized job may still
    // be waiting for its swap.
    has_optimized_job.store(optimized_job != nullptr, std::memory_order_release);
}

void Pipeline::WaitForCompile() const {
    // Leaving early keeps the wait zone below for calls that found the build unfinished.
    if (!compile_job || compile_job->IsDone()) {
        return;
    }
    Common::Perf::ScopedZone zone{Common::Perf::ZoneKind::PipelineWait};
    compile_job->Wait();
}

VkPipeline Pipeline::Handle() const {
    WaitForCompile();
    // The flag spares the usual call the mutex. The job is tested again under the lock, because
    // another thread may have done the swap in the meantime.
    if (has_optimized_job.load(std::memory_order_acquire)) {
        std::scoped_lock lock{swap_mutex};
        if (optimized_job && optimized_job->IsDone()) {
            SwapInOptimized();
        }
    }
    return pipeline.load(std::memory_order_acquire);
}

// Must be called with swap_mutex held and the job done. The flag is cleared even if the build gave
// no pipeline; the first one then stays in use and no retry follows.
void Pipeline::SwapInOptimized() const {
    optimized_job.reset();
    has_optimized_job.store(false, std::memory_order_release);
    if (!optimized_pipeline) {
        return;
    }
    const VkPipeline old = pipeline.exchange(optimized_pipeline, std::memory_order_acq_rel);
    // The handle now lives in `pipeline`; leaving it here too would make the destructor destroy it
    // twice.
    optimized_pipeline = VK_NULL_HANDLE;
    if (old) {
        const VkDevice device = instance.GetDevice();
        // Command buffers already recorded may still use the old pipeline, so its destruction is
        // left to the scheduler. The lambda captures plain values, not `this`, and so does not
        // depend on this object's lifetime.
        scheduler.DeferDelete([device, old] { Dispatch().vkDestroyPipeline(device, old, nullptr); });
    }
}

void Pipeline::BindResources(std::span<VkWriteDescriptorSet> writes, const void* push_data) const {
    auto& context = RecordingThreadContext::Current();
    // State and heap fall back separately: a thread context may bring its own state and still use
    // the pipeline's heap.
    DynamicState& state = context.dynamic_state ? *context.dynamic_state
                                                : scheduler.GetDynamicState();
    DescriptorHeap* heap = context.desc_heap ? context.desc_heap : &desc_heap;
    BindPipelineResources(state, scheduler.Sink(), heap, instance.GetDevice(), IsCompute(),
                          uses_push_descriptors, pipeline_layout, desc_set_layout, writes,
                          push_data, DescriptorSkipEnabled());
}

// A stage with one guest buffer, two images and one sampler adds 4 words to `buffers` and 2 * 8 +
// 4 = 20 to `images`. Samplers share the image list, and a flat buffer adds the whole flat user
// data.
void Pipeline::GatherStageSharps(std::vector<u32>& images, std::vector<u32>& buffers) const {
    images.clear();
    buffers.clear();
    for (const Shader::Info* info : stages) {
        if (!info) {
            // An absent stage leaves a marker, so the same sharps under a different set of stages
            // don't give the same image list.
            images.push_back(0xFFFFFFFFu);
            continue;
        }
        const std::vector<u32>& flat = info->CurrentSlot().flat_user_data;
        for (const Shader::BufferResource& buffer : info->buffers) {
            if (buffer.buffer_type == Shader::BufferType::Guest) {
                const std::array<u32, 4> sharp = buffer.ReadSharp(*info);
                buffers.insert(buffers.end(), sharp.begin(), sharp.end());
            } else if (buffer.buffer_type == Shader::BufferType::Flatbuf) {
                buffers.insert(buffers.end(), flat.begin(), flat.end());
            }
        }
        for (const Shader::ImageResource& image : info->images) {
            const std::array<u32, 8> sharp = image.ReadSharp(*info);
            images.insert(images.end(), sharp.begin(), sharp.end());
        }
        for (const Shader::SamplerResource& sampler : info->samplers) {
            const std::array<u32, 4> sharp = sampler.ReadSharp(flat);
            images.insert(images.end(), sharp.begin(), sharp.end());
        }
    }
}

std::string Pipeline::DebugName() const {
    std::string name;
    for (const Shader::Info* info : stages) {
        if (!info) {
            continue;
        }
        if (!name.empty()) {
            name += ',';
        }
        // The width of 18 includes the 0x, so a hash of 0x1234 in stage 1 reads
        // vs_0x0000000000001234. Stages are joined by commas.
        fmt::format_to(std::back_inserter(name), "{}_{:#018x}",
                       StageShortName(static_cast<u32>(info->stage)), info->pgm_hash);
    }
    return name;
}

// `start_ns` must come from Common::SteadyNowNs(), and not from a later moment, since the
// difference is cast to unsigned. The zone is recorded whatever the log level.
void Pipeline::LogPipelineCreation(std::string_view kind, std::string_view name,
                                   s64 start_ns) const {
    const s64 elapsed = Common::SteadyNowNs() - start_ns;
    Common::Perf::RecordZone(Common::Perf::ZoneKind::PipelineCreate, static_cast<u64>(elapsed));
    const double ms = static_cast<double>(elapsed) / 1e6;
    // Builds under 5 ms and preloaded pipelines go to the debug log: 4.9 ms is debug, 5.0 ms is
    // info unless preloaded.
    if (elapsed < 5'000'000 || is_preloaded) {
        LOG_DEBUG(Render_Vulkan, "Created {} pipeline {} in {:.1f} ms", kind, name, ms);
    } else {
        LOG_INFO(Render_Vulkan, "Created {} pipeline {} in {:.1f} ms", kind, name, ms);
    }
}

} // namespace Render::Vk
