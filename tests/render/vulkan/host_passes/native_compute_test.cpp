// The native compute passes on the CPU device: the registry's choice, refusals, counts and
// pipelines per layout, and each shader through a layout made as the translated game shader's
// is (set 0: its buffers, images and samplers in order; the 64-byte push block), against the
// NumPy references.

#include <algorithm>
#include <cstdlib>
#include <map>
#include "common/env_switch.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "host_pass_device_fixture.h"
#include "render/vulkan/host_passes/native_compute.h"
#include "render/vulkan/vk_compute_pipeline.h"
#include "render/vulkan/vk_pipeline_common.h"
#include "render/vulkan/vk_rasterizer.h"

namespace Render::Vk::HostPassTest {
namespace {

// The registry compares this with `pgm_hash`: an Info made with another hash, such as 0x1234
// further down, gets a null pipeline back even when its interface fits.
constexpr u64 ExposureHash = 0xa8b68717;

/// A case file of the reference script: named arrays of 32-bit or 16-bit elements.
class Case {
public:
    // Reads a count of arrays, then for each its key length, key, kind, element count and raw
    // elements. Kind 2 means two bytes an element and anything else four, so 10 elements take 20
    // or 40 bytes. Lengths are clamped to 64 characters and 2^26 elements, so a damaged file
    // cannot ask for an unbounded allocation.
    explicit Case(const std::string& name) {
        std::ifstream file{std::string{NATIVE_COMPUTE_REFERENCE_DIR} + "/" + name + ".bin",
                           std::ios::binary};
        EXPECT_TRUE(file.good()) << name;
        const auto word = [&] {
            // Starting from zero makes a read that gets nothing return 0, so a missing or empty
            // file gives a count of 0 and no arrays.
            u32 w = 0;
            file.read(reinterpret_cast<char*>(&w), 4);
            return w;
        };
        const u32 count = word();
        for (u32 i = 0; i < count && file.good(); ++i) {
            std::string key(std::min(word(), 64u), '\0');
            file.read(key.data(), static_cast<std::streamsize>(key.size()));
            const u32 kind = word();
            const u32 n = std::min(word(), 1u << 26);
            // A key that occurs twice keeps only its later array, because the same entry is
            // resized and overwritten.
            std::vector<u8>& bytes = arrays[key];
            bytes.resize(std::size_t{n} * (kind == 2 ? 2 : 4));
            file.read(reinterpret_cast<char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        // Reading exactly to the last byte leaves the stream good, while a file cut short sets its
        // fail bit. The check is an EXPECT because googletest's ASSERT macros return from the
        // function and cannot be used in a constructor.
        EXPECT_TRUE(file.good()) << name;
    }
    // Copies the raw bytes out as elements of `T`; the stored kind is not kept, so the caller must
    // ask for the type the file was written with. A missing key fails the test but returns an
    // empty vector, so callers check sizes or use `at` before they index.
    template <typename T>
    std::vector<T> Get(const std::string& key) const {
        const auto it = arrays.find(key);
        EXPECT_NE(it, arrays.end()) << key;
        if (it == arrays.end()) {
            return {};
        }
        std::vector<T> out(it->second.size() / sizeof(T));
        std::memcpy(out.data(), it->second.data(), out.size() * sizeof(T));
        return out;
    }

private:
    std::map<std::string, std::vector<u8>> arrays;
};

/// The interface of a translated shader: counts of buffers, images (bit i of `written`: a
/// storage image) and samplers.
Shader::Info MakeInfo(u64 hash, u32 buffers, u32 images, u32 samplers, u64 written = 0) {
    // Bit i of `written` marks image i, so 0b10 makes image 1 of 2 a storage image and leaves
    // image 0 sampled. The shift limits this to 64 images.
    Shader::Info info;
    info.pgm_hash = hash;
    info.stage = Shader::HwStage::Compute;
    info.buffers.resize(buffers);
    info.images.resize(images);
    for (u32 i = 0; i < images; ++i) {
        info.images[i].is_written = static_cast<u8>((written >> i) & 1);
    }
    info.samplers.resize(samplers);
    return info;
}

// A plain function, since the registry takes its ENHANCED choice as a function pointer. It is the
// default of MakeRegistry.
bool NotEnhanced() {
    return false;
}

class NativeCompute : public HostPassDevice {
protected:
    // Order matters: the submitted work is finished first, as it may still use the pipelines,
    // samplers and layouts destroyed next. The buffers were made from the instance, so they go
    // before the base class tears down. Without a scheduler there is no work to finish, and that
    // block is skipped.
    void TearDown() override {
        if (scheduler) {
            Finish();
            registry.reset();
            for (VkSampler sampler : samplers) {
                Dispatch().vkDestroySampler(instance->GetDevice(), sampler, nullptr);
            }
            layouts.reset();
        }
        buffers.clear();
        HostPassDevice::TearDown();
    }

    // Replaces any registry made before, together with its pipelines, so handles from an earlier
    // Run must no longer be used. `passes` may be null, which enables nothing.
    void MakeRegistry(const char* passes,
                      NativeComputeRegistry::EnhancedFn enhanced = &NotEnhanced) {
        registry = std::make_unique<NativeComputeRegistry>(NativeComputeTable(), passes, enhanced);
    }

    // Returned by value, so a test can clear `storage_16bit` in its own copy to act as a device
    // that lacks it.
    NativeComputeRegistry::Device DeviceOf() const {
        return {instance->GetDevice(), instance->HasStorage16BitAccess()};
    }

    /// The layout the translated shader of `info` gets (push descriptors, the compute push
    /// block).
    VkPipelineLayout LayoutOf(const Shader::Info& info) {
        // The cache is made on first use and keeps the layouts until TearDown, so callers destroy
        // nothing. Numbering starts at binding 0 and runs on through buffers, images and samplers;
        // Run relies on the same order when it numbers its writes.
        if (!layouts) {
            layouts = std::make_unique<PipelineLayoutCache>(instance->GetDevice());
        }
        BindingList bindings;
        u32 binding = 0;
        AppendStageBindings(info, VK_SHADER_STAGE_COMPUTE_BIT, binding, bindings);
        return layouts
            ->Get({bindings.data(), bindings.size()},
                  VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR, ComputePushStages)
            .pipeline_layout;
    }

    Buffer& MakeBuffer(u64 size) {
        auto& buffer = buffers.emplace_back(
            std::make_unique<Buffer>(*instance, 0, size, Render::MemoryUsage::HostCached));
        // Words that a test does not fill are therefore zero, not leftovers of the allocation.
        std::memset(buffer->MappedData(), 0, size);
        return *buffer;
    }

    // Without mips `maxLod` is 0, which pins sampling to the base level; with them the whole chain
    // is open and levels are blended. The handle is recorded so that TearDown can destroy it.
    VkSampler MakeSampler(VkFilter filter, VkSamplerAddressMode mode, bool mips) {
        VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        info.magFilter = info.minFilter = filter;
        info.mipmapMode = mips ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
        info.addressModeU = info.addressModeV = info.addressModeW = mode;
        info.maxLod = mips ? VK_LOD_CLAMP_NONE : 0.0f;
        VkSampler sampler = VK_NULL_HANDLE;
        Check(Dispatch().vkCreateSampler(instance->GetDevice(), &info, nullptr, &sampler),
              "sampler");
        samplers.push_back(sampler);
        return sampler;
    }

    /// Binds the pipeline, the writes (one per binding, in order) and the push block, and
    /// dispatches; the host then reads the buffers.
    void Run(VkPipeline pipeline, VkPipelineLayout layout, std::vector<VkWriteDescriptorSet> writes,
             const PushData& push, std::array<u32, 3> groups) {
        // A dispatch may not be recorded inside a rendering scope, so that ends first. The flush
        // then puts the image transitions asked for by ImageWrite ahead of the dispatch that
        // depends on them.
        scheduler->EndRendering();
        runtime->FlushBarriers();
        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        // `writes` is a copy, so the common fields are filled in here and the position in the
        // vector becomes the binding. For the exposure meter that gives buffers 0 to 2, images 3
        // and 4 and the sampler 5; a write out of order would land on a binding of another type.
        // `dstSet` stays null, as push descriptors ignore it.
        for (u32 i = 0; i < writes.size(); ++i) {
            writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
        }
        Dispatch().vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        Dispatch().vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0,
                                             static_cast<u32>(writes.size()), writes.data());
        Dispatch().vkCmdPushConstants(cmd, layout, ComputePushStages, 0, sizeof(push), &push);
        Dispatch().vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
        // Makes the shader's writes visible both to host reads of the mapped buffers and to
        // copies, which the later image downloads need.
        const VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2,
                                       nullptr,
                                       VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                       VK_ACCESS_2_SHADER_WRITE_BIT,
                                       VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_COPY_BIT,
                                       VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_TRANSFER_READ_BIT};
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.memoryBarrierCount = 1;
        dependency.pMemoryBarriers = &barrier;
        Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
        Finish();
        // Host-cached memory need not be coherent, so each buffer is synced once the work is
        // finished and before a test reads it through MappedData. Tests do the same after filling
        // buffers, before the dispatch.
        for (const auto& buffer : buffers) {
            buffer->SyncMapped(0, buffer->SizeBytes());
        }
    }

    // The write keeps a pointer to `info`, so the caller's array must stay in place until Run has
    // recorded the descriptors. The binding covers the whole buffer from byte 0; where the data
    // starts inside it is told by the push block instead.
    static VkWriteDescriptorSet BufferWrite(const Buffer& buffer, VkDescriptorBufferInfo& info) {
        info = {buffer.Handle(), 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet write{};
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &info;
        return write;
    }

    // Views all layers and levels of the image and asks for the layout the descriptor names:
    // GENERAL for storage, read-only for sampling. Call it before Run, which flushes the
    // transition. `info` must outlive the recording, as for buffers.
    VkWriteDescriptorSet ImageWrite(Image& image, VkImageViewType type, bool storage,
                                    VkDescriptorImageInfo& info) {
        ImageViewInfo view;
        view.type = type;
        view.format = image.info.format;
        view.layer_count = static_cast<u16>(image.info.array_layers);
        view.level_count = static_cast<u16>(image.info.mip_levels);
        view.is_storage = storage;
        const VkImageLayout layout =
            storage ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        runtime->TransitionImage(image, layout, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                 storage ? VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT
                                         : VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        info = {VK_NULL_HANDLE, image.FindView(view).Handle(), layout};
        VkWriteDescriptorSet write{};
        write.descriptorType =
            storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        write.pImageInfo = &info;
        return write;
    }

    // A separate sampler descriptor has no image, so the view is null and the layout is ignored.
    static VkWriteDescriptorSet SamplerWrite(VkSampler sampler, VkDescriptorImageInfo& info) {
        info = {sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
        VkWriteDescriptorSet write{};
        write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
        write.pImageInfo = &info;
        return write;
    }

    std::unique_ptr<NativeComputeRegistry> registry;
    std::unique_ptr<PipelineLayoutCache> layouts;
    // Held by pointer so that the references MakeBuffer hands out stay valid when the vector
    // grows.
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::vector<VkSampler> samplers;
};

// Names are compared whole and with their case: "All" and the name with a leading space enable
// nothing. Unknown and empty entries are passed over, so "exposure_meter,,x" still enables the
// exposure meter.
TEST_F(NativeCompute, TheSwitchChoosesByWholeNames) {
    const struct {
        const char* passes;
        bool exposure, lighting;
    } cases[] = {
        {nullptr, false, false},
        {"", false, false},
        {"all", true, true},
        {"All", false, false},
        {"exposure_meter", true, false},
        {"fill,tiled_lighting", false, true},
        {" exposure_meter", false, false},
        {"exposure_meter,,x", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passes ? c.passes : "unset");
        MakeRegistry(c.passes);
        for (std::size_t i = 0; i < registry->Size(); ++i) {
            // Every pass other than the exposure meter is held to the `lighting` column, so a
            // further pass in the table would need a column of its own.
            const bool want = registry->Pass(i).name == "exposure_meter" ? c.exposure : c.lighting;
            EXPECT_EQ(registry->Enabled(i), want) << registry->Pass(i).name;
        }
        // The size check covers a table that holds the exposure meter alone, where a list naming
        // only the lighting leaves nothing enabled.
        EXPECT_EQ(registry->Any(), c.exposure || (c.lighting && registry->Size() > 1));
        const Shader::Info info = MakeInfo(ExposureHash, 3, 2, 1);
        // The interface and thread counts fit here, so the null handle can come only from the pass
        // being switched off.
        if (!c.exposure) {
            EXPECT_EQ(registry->Run(DeviceOf(), info, LayoutOf(info), 32, 18, 1),
                      VkPipeline{VK_NULL_HANDLE});
        }
    }
}

// The effects setting must be 1; with 0 or -1 the second value does not matter. With effects on,
// only the exact string "0" turns the result off: unset, empty and "00" all leave it on.
TEST_F(NativeCompute, EnhancedFollowsTheEffectsAndContactShadows) {
    const struct {
        int effects;
        const char* contact;
        bool enhanced;
    } cases[] = {{1, nullptr, true}, {1, "0", false},     {1, "00", true},      {1, "1", true},
                 {1, "", true},      {0, nullptr, false}, {-1, nullptr, false}, {-1, "1", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(ContactShadowsEnhanced(c.effects, c.contact), c.enhanced)
            << c.effects << " " << (c.contact ? c.contact : "unset");
    }
}

TEST_F(NativeCompute, RunsAreCountedAndLoggedAtPowersOfTwo) {
    MakeRegistry("all");
    const Shader::Info info = MakeInfo(ExposureHash, 3, 2, 1);
    const VkPipelineLayout layout = LayoutOf(info);
    // The counter and the log may already hold entries when the test starts, so the checks compare
    // differences from these values.
    const u64 slot_before = Common::Perf::SumCounter(Common::Perf::Counter::HostPassRuns);
    const std::size_t made_before = log->Count("Host pass exposure_meter: compute pipeline made");
    const auto count_line = [&](u32 n) {
        return log->Count(fmt::format("Host pass 'exposure_meter' made {} times", n));
    };
    const VkPipeline first = registry->Run(DeviceOf(), info, layout, 32, 18, 1);
    ASSERT_NE(first, VkPipeline{VK_NULL_HANDLE});
    EXPECT_EQ(log->Count("Host pass exposure_meter: compute pipeline made"), made_before + 1);
    EXPECT_EQ(count_line(1), 1u);
    // The same layout gives back the same pipeline. The runs go on counting, with a line at 1, 2
    // and 4 but none at 3, while the line about the pipeline being made does not come again.
    EXPECT_EQ(registry->Run(DeviceOf(), info, layout, 32, 18, 1), first);
    EXPECT_EQ(count_line(2), 1u);
    EXPECT_EQ(registry->Run(DeviceOf(), info, layout, 32, 18, 1), first);
    EXPECT_EQ(count_line(3), 0u);
    EXPECT_EQ(registry->Run(DeviceOf(), info, layout, 32, 18, 1), first);
    EXPECT_EQ(count_line(4), 1u);
    EXPECT_EQ(log->Count("Host pass exposure_meter: compute pipeline made"), made_before + 1);
    // Index 0 is the exposure meter's place in the table, and index 1 further down is the tiled
    // lighting's.
    EXPECT_EQ(registry->RunCount(0), 4u);
    EXPECT_EQ(Common::Perf::SumCounter(Common::Perf::Counter::HostPassRuns), slot_before + 4);

    // Another layout of the same shader gets a pipeline of its own.
    Shader::Info other = MakeInfo(ExposureHash, 3, 2, 1);
    // The bindings are the same as before, but the set layout is made with flags 0 in place of the
    // push descriptor bit. That alone yields a different pipeline layout, which shows that
    // pipelines are kept by layout and not just by shader.
    BindingList bindings;
    u32 binding = 0;
    AppendStageBindings(other, VK_SHADER_STAGE_COMPUTE_BIT, binding, bindings);
    const VkPipelineLayout set_layout =
        layouts->Get({bindings.data(), bindings.size()}, 0, ComputePushStages).pipeline_layout;
    ASSERT_NE(set_layout, layout);
    const VkPipeline second = registry->Run(DeviceOf(), other, set_layout, 32, 18, 1);
    EXPECT_NE(second, VkPipeline{VK_NULL_HANDLE});
    EXPECT_NE(second, first);
    EXPECT_EQ(registry->PipelineCount(0), 2u);

    // Released pipelines are made anew on the next run.
    registry->Release();
    EXPECT_EQ(registry->PipelineCount(0), 0u);
    // Only a non-null handle is asked for, without comparing it to `first`: a driver may give a
    // new pipeline the handle value of a destroyed one.
    EXPECT_NE(registry->Run(DeviceOf(), info, layout, 32, 18, 1), VkPipeline{VK_NULL_HANDLE});
    EXPECT_EQ(registry->PipelineCount(0), 1u);
}

TEST_F(NativeCompute, AnInterfaceThatDiffersKeepsTheGamesPipeline) {
    MakeRegistry("all");
    const u64 slot_before = Common::Perf::SumCounter(Common::Perf::Counter::HostPassRuns);
    Shader::Info per_mip = MakeInfo(ExposureHash, 3, 2, 1);
    per_mip.images[1].mip_kind = Shader::MipKind::Constant;
    // Each case departs in one property from what the pass accepts: 32x18x1 threads, 3 buffers, 2
    // sampled images and 1 sampler. Each refusal can therefore be traced to that property.
    const struct {
        const char* what;
        Shader::Info info;
        std::array<u32, 3> threads;
    } cases[] = {
        {"threads", MakeInfo(ExposureHash, 3, 2, 1), {16, 16, 1}},
        {"buffers", MakeInfo(ExposureHash, 2, 2, 1), {32, 18, 1}},
        {"images", MakeInfo(ExposureHash, 3, 3, 1), {32, 18, 1}},
        {"samplers", MakeInfo(ExposureHash, 3, 2, 0), {32, 18, 1}},
        {"a written image", MakeInfo(ExposureHash, 3, 2, 1, 0b10), {32, 18, 1}},
        {"threads z", MakeInfo(ExposureHash, 3, 2, 1), {32, 18, 2}},
    };
    // The line reports the interface that was found, not the one wanted. Only the first case has
    // 16x16x1 threads, so it must occur exactly once.
    const std::string line =
        "Host pass exposure_meter: left to the game, interface differs (threads 16x16x1, 3 "
        "buffers, 2 images, 1 samplers)";
    const std::size_t before = log->Count("left to the game, interface differs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(registry->Run(DeviceOf(), c.info, LayoutOf(c.info), c.threads[0], c.threads[1],
                                c.threads[2]),
                  VkPipeline{VK_NULL_HANDLE});
    }
    EXPECT_EQ(log->Count(line), 1u);
    // Logged for the first four refusals only, counted for all.
    EXPECT_EQ(log->Count("left to the game, interface differs"), before + 4);
    // All six refusals are counted although four are logged, and a refusal makes no pipeline and
    // adds nothing to the run count or the perf counter.
    EXPECT_EQ(registry->MismatchCount(0), 6u);
    EXPECT_EQ(registry->RunCount(0), 0u);
    EXPECT_EQ(registry->PipelineCount(0), 0u);
    EXPECT_EQ(Common::Perf::SumCounter(Common::Perf::Counter::HostPassRuns), slot_before);
    // An image read at a constant level still takes one binding: not refused.
    EXPECT_NE(registry->Run(DeviceOf(), per_mip, LayoutOf(per_mip), 32, 18, 1),
              VkPipeline{VK_NULL_HANDLE});
    // Another shader's hash is not the pass's.
    const Shader::Info other = MakeInfo(0x1234, 3, 2, 1);
    EXPECT_EQ(registry->Run(DeviceOf(), other, LayoutOf(other), 32, 18, 1),
              VkPipeline{VK_NULL_HANDLE});
}

TEST_F(NativeCompute, TheAbOffWindowKeepsTheGamesPipeline) {
    MakeRegistry("all");
    const Shader::Info info = MakeInfo(ExposureHash, 3, 2, 1);
    const VkPipelineLayout layout = LayoutOf(info);
    // Two things must hold for the passes to step aside: the switch names "host_passes" and the
    // off window is open. The second half of the test keeps the window open and changes only the
    // name.
    Common::SetEnvSwitchForTesting("VANTOR_AB", "host_passes");
    Common::Perf::AbOffWindow.store(true);
    const u64 slot_before = Common::Perf::SumCounter(Common::Perf::Counter::HostPassRuns);
    EXPECT_EQ(registry->Run(DeviceOf(), info, layout, 32, 18, 1), VkPipeline{VK_NULL_HANDLE});
    EXPECT_EQ(Common::Perf::SumCounter(Common::Perf::Counter::HostPassRuns), slot_before);
    // Another variant's window leaves the passes on.
    Common::SetEnvSwitchForTesting("VANTOR_AB", "native_draws");
    EXPECT_NE(registry->Run(DeviceOf(), info, layout, 32, 18, 1), VkPipeline{VK_NULL_HANDLE});
    // Both settings are shared by the whole process, so they are put back for later tests. The
    // checks in between are EXPECTs, which do not return early and skip this.
    Common::Perf::AbOffWindow.store(false);
    Common::SetEnvSwitchForTesting("VANTOR_AB", std::nullopt);
    // One run, not two: the call made in the off window was not counted.
    EXPECT_EQ(registry->RunCount(0), 1u);
}

TEST_F(NativeCompute, ExposureMeterSumsTheTilesAsTheReference) {
    const Case reference{"exposure_meter"};
    const auto bloom_texels = reference.Get<float>("bloom");
    const auto frame_texels = reference.Get<float>("frame");
    const auto constants = reference.Get<u32>("constants");
    const auto groups = reference.Get<u32>("groups");
    const auto bound = reference.Get<u32>("bound");
    const auto expected = reference.Get<float>("expected");
    const auto written = reference.Get<u32>("written");
    // Fatal checks, as `groups` is indexed below and the upload needs a full 256 x 128 image of
    // four floats a texel, 131072 in all.
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(bloom_texels.size(), 256u * 128 * 4);

    MakeRegistry("exposure_meter");
    const Shader::Info info = MakeInfo(ExposureHash, 3, 2, 1);
    const VkPipelineLayout layout = LayoutOf(info);
    // Run of the registry only picks or makes the pipeline; binding and dispatching it is left to
    // the caller, here the fixture's own Run.
    const VkPipeline pipeline = registry->Run(DeviceOf(), info, layout, 32, 18, 1);
    ASSERT_NE(pipeline, VkPipeline{VK_NULL_HANDLE});

    Image& bloom = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 256, 128);
    Image& frame = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 256, 128);
    Upload(bloom, bloom_texels);
    Upload(frame, frame_texels);
    // The constants start 16 bytes into their buffer, the results 8 bytes into theirs: the
    // push block's offset bytes say so.
    Buffer& constant_buffer = MakeBuffer(16 + constants.size() * 4);
    std::memcpy(constant_buffer.MappedData() + 16, constants.data(), constants.size() * 4);
    Buffer& result = MakeBuffer(64);
    // The 16 words start as a sentinel, so a word the shader never stores to can be told from one
    // it sets to zero.
    std::fill_n(reinterpret_cast<u32*>(result.MappedData()), 16, 0xDEADBEEFu);
    Buffer& user_data = MakeBuffer(256);
    // Word 26, at byte 104, is the only one of the 64 that the case sets; the others stay zero.
    reinterpret_cast<u32*>(user_data.MappedData())[26] = bound.at(0);
    for (const auto& buffer : buffers) {
        buffer->SyncMapped(0, buffer->SizeBytes());
    }
    const VkSampler linear =
        MakeSampler(VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, false);

    VkDescriptorBufferInfo buffer_infos[3];
    // Three entries for two images and one sampler, because sampler writes also go through an
    // image info.
    VkDescriptorImageInfo image_infos[3];
    std::vector<VkWriteDescriptorSet> writes{
        BufferWrite(constant_buffer, buffer_infos[0]),
        BufferWrite(result, buffer_infos[1]),
        BufferWrite(user_data, buffer_infos[2]),
        ImageWrite(bloom, VK_IMAGE_VIEW_TYPE_2D, false, image_infos[0]),
        ImageWrite(frame, VK_IMAGE_VIEW_TYPE_2D, false, image_infos[1]),
        SamplerWrite(linear, image_infos[2]),
    };
    PushData push;
    push.SetBufferOffset(0, 16);
    push.SetBufferOffset(1, 8);
    Run(pipeline, layout, writes, push, {groups[0], groups[1], 1});

    const u32* words = reinterpret_cast<const u32*>(result.MappedData());
    EXPECT_EQ(words[0], 0xDEADBEEFu);
    EXPECT_EQ(words[1], 0xDEADBEEFu);
    // The results start at byte 8, so group g is found in word 2 + g, and the two words before
    // must keep the sentinel. With 16 words in the buffer there is room for 14 groups.
    for (std::size_t g = 0; g < expected.size(); ++g) {
        SCOPED_TRACE(g);
        const u32 got = words[2 + g];
        if (written[g] == 0) {
            EXPECT_EQ(got, 0xDEADBEEFu);
            continue;
        }
        const float sum = std::bit_cast<float>(got);
        // The tolerance is relative: an expected sum of 1000 allows 0.01. The next check keeps
        // each expected value above 1 in size, so that a result of zero could never pass.
        EXPECT_NEAR(sum, expected[g], std::abs(expected[g]) * 1e-5f);
        EXPECT_GT(std::abs(expected[g]), 1.0f);
    }
}

constexpr u64 LightingHash = 0xce1675e0;
// Bits 10 and 17, 0x20400 together: image 10 receives the diffuse light and image 17 the frame.
// RunCase uses the same mask to pick storage descriptors, so the layout and the writes agree.
constexpr u64 LightingWritten = (1ull << 10) | (1ull << 17);

TEST_F(NativeCompute, TiledLightingNeedsItsStorageImagesAnd16BitStorage) {
    MakeRegistry("tiled_lighting");
    const Shader::Info info = MakeInfo(LightingHash, 8, 18, 3, LightingWritten);
    const VkPipelineLayout layout = LayoutOf(info);
    // Only the tiled lighting is in force: the exposure meter's hash keeps its pipeline.
    const Shader::Info exposure = MakeInfo(ExposureHash, 3, 2, 1);
    EXPECT_EQ(registry->Run(DeviceOf(), exposure, LayoutOf(exposure), 32, 18, 1),
              VkPipeline{VK_NULL_HANDLE});
    // The frame written where the pass reads it.
    const Shader::Info swapped = MakeInfo(LightingHash, 8, 18, 3, (1ull << 10) | (1ull << 16));
    EXPECT_EQ(registry->Run(DeviceOf(), swapped, LayoutOf(swapped), 16, 16, 1),
              VkPipeline{VK_NULL_HANDLE});
    const std::size_t no_16bit = log->Count("has no 16-bit storage buffer access");
    NativeComputeRegistry::Device without = DeviceOf();
    without.storage_16bit = false;
    EXPECT_EQ(registry->Run(without, info, layout, 16, 16, 1), VkPipeline{VK_NULL_HANDLE});
    EXPECT_EQ(log->Count("Host pass tiled_lighting: left to the game, the device has no 16-bit "
                         "storage buffer access"),
              no_16bit + 1);
    // The two are the swapped images and the missing 16-bit access. The exposure meter's shader is
    // not a mismatch of this pass, as its hash belongs to another.
    EXPECT_EQ(registry->MismatchCount(1), 2u);
    ASSERT_TRUE(instance->HasStorage16BitAccess());
    EXPECT_NE(registry->Run(DeviceOf(), info, layout, 16, 16, 1), VkPipeline{VK_NULL_HANDLE});
    EXPECT_EQ(registry->RunCount(1), 1u);
}

/// The tiled lighting's scene of one reference case, bound as the game binds it.
class TiledLighting : public NativeCompute {
protected:
    /// An image of `layers` layers whose texels (rows top first, layer after layer) are
    /// `texels` elements of `texel_bytes` bytes each.
    Image& MakeFilled(VkFormat format, u32 width, u32 height, u32 layers, const void* texels,
                      u64 bytes) {
        // `bytes` is the size of the whole upload, width x height x layers x texel size, and
        // `texels` must hold that much. The image has a single mip level.
        const ImageInfo info = Vk::Test::MakeImageInfo(ImageType::Color2D, format, width, height, 1,
                                                       1, static_cast<u16>(layers));
        Image& image =
            *owned.emplace_back(std::make_unique<Image>(*instance, info, &views, runtime.get()));
        // Aligned to 16 because a copy's buffer offset must be a multiple of the texel size, which
        // is 16 bytes for four floats.
        const StagingAllocation staging =
            runtime->staging_pool.Request(bytes, Render::MemoryUsage::HostUncached, 16);
        std::memcpy(staging.mapped, texels, bytes);
        scheduler->EndRendering();
        // The transition has to be flushed before the copy is recorded. The image stays in the
        // transfer layout afterwards; ImageWrite moves it on to the one its descriptor needs.
        runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        runtime->FlushBarriers();
        // Zero row length and image height mean tightly packed texels, so a single region fills
        // every layer, one after another.
        const VkBufferImageCopy region{
            staging.offset,    0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers}, {},
            {width, height, 1}};
        Dispatch().vkCmdCopyBufferToImage(scheduler->CommandBuffer(), staging.buffer->Handle(),
                                          image.Handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                          &region);
        return image;
    }

    /// A 4 x 4 array whose every layer is one colour of `colours` (four floats a layer).
    Image& MakeLayers(const std::vector<float>& colours) {
        // 24 floats make 6 layers, each repeated over its 16 texels. As a layer has one colour
        // throughout, a sample within it does not depend on the coordinates or the filter, only on
        // the layer chosen.
        const u32 layers = static_cast<u32>(colours.size() / 4);
        std::vector<float> texels;
        for (u32 layer = 0; layer < layers; ++layer) {
            for (u32 i = 0; i < 16; ++i) {
                texels.insert(texels.end(), colours.begin() + 4 * layer,
                              colours.begin() + 4 * layer + 4);
            }
        }
        return MakeFilled(VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4, layers, texels.data(),
                          texels.size() * 4);
    }

    Buffer& FilledBuffer(const std::vector<u32>& words, u64 at_least = 0) {
        // At least 4 bytes, since Vulkan does not allow a buffer of size zero and a case may have
        // an empty array. What lies past the words stays zero.
        Buffer& buffer = MakeBuffer(std::max<u64>(words.size() * 4, std::max<u64>(at_least, 4)));
        std::memcpy(buffer.MappedData(), words.data(), words.size() * 4);
        return buffer;
    }

    // The vectors stay empty when RunCase gives up early, which is how the tests notice it before
    // they compare anything.
    struct Outputs {
        std::vector<float> diffuse, frame;
        std::vector<u16> lists;
        u32 width = 0, height = 0;
    };

    /// Runs the case through a pipeline of the registry (ENHANCED as the case says).
    Outputs RunCase(const Case& c) {
        Outputs out;
        const auto size = c.Get<u32>("size");
        const auto groups = c.Get<u32>("groups");
        const auto offsets = c.Get<u32>("offsets");
        const bool enhanced = c.Get<u32>("enhanced").at(0) != 0;
        // Fatal googletest checks need a function returning void, so the sizes are checked with
        // EXPECT and then tested again to return early.
        EXPECT_EQ(size.size(), 2u);
        EXPECT_EQ(offsets.size(), 8u);
        if (size.size() != 2 || offsets.size() != 8 || groups.size() != 2) {
            return out;
        }
        out.width = size[0];
        out.height = size[1];
        const u32 w = size[0], h = size[1];
        // The unary plus turns the lambda into a function pointer, giving both branches of the
        // conditional the same type.
        MakeRegistry("all", enhanced ? +[] { return true; } : &NotEnhanced);
        const Shader::Info info = MakeInfo(LightingHash, 8, 18, 3, LightingWritten);
        const VkPipelineLayout layout = LayoutOf(info);
        const VkPipeline pipeline = registry->Run(DeviceOf(), info, layout, 16, 16, 1);
        EXPECT_NE(pipeline, VkPipeline{VK_NULL_HANDLE});
        if (!pipeline) {
            return out;
        }

        // Tile lists: 128 entries a tile past the offset, and as many again after the last
        // tile, all first a sentinel.
        const u32 tiles = groups[0] * groups[1];
        // `offsets` is in bytes and the entries are 16 bits wide, hence the halving. An offset of
        // 8 bytes with 2 tiles gives 4 + 256 + 128 = 388 entries, the last 128 being a guard that
        // no tile may write to.
        const u32 list_entries = offsets[3] / 2 + tiles * 128 + 128;
        std::vector<u32> user_data(256, 0);
        user_data[182] = c.Get<u32>("bound").at(0);
        // The order is that of bindings 0 to 7. Slot 3 holds the tile lists, the one buffer read
        // back afterwards, and `offsets[3]` goes with it.
        Buffer* bufs[8] = {
            &FilledBuffer(c.Get<u32>("frame_c")),      &FilledBuffer(c.Get<u32>("cull_lights")),
            &FilledBuffer(c.Get<u32>("cull_volumes")), &MakeBuffer(u64{list_entries} * 2),
            &FilledBuffer(c.Get<u32>("lights")),       &FilledBuffer(c.Get<u32>("probes")),
            &FilledBuffer(c.Get<u32>("cards")),        &FilledBuffer(user_data),
        };
        std::fill_n(reinterpret_cast<u16*>(bufs[3]->MappedData()), list_entries, u16{0xBEEF});
        for (const auto& buffer : buffers) {
            buffer->SyncMapped(0, buffer->SizeBytes());
        }

        const auto plane = [&](const char* key, VkFormat format, u32 layers = 1) -> Image& {
            const auto texels = c.Get<float>(key);
            return MakeFilled(format, w, h, layers, texels.data(), texels.size() * 4);
        };
        // The case file has no 8-bit kind, so stencil values are stored as 32-bit words and
        // narrowed to the byte a texel of R8_UINT takes.
        const auto stencil_words = c.Get<u32>("stencil");
        std::vector<u8> stencil_bytes(stencil_words.begin(), stencil_words.end());
        // Fills the two output images with -7, so that pixels the shader leaves alone stay
        // recognisable in the comparison.
        const std::vector<float> sentinel(std::size_t{w} * h * 4, -7.0f);
        // Image i takes binding 8 + i, after the eight buffers. Slots 10 and 17 are the outputs,
        // matching LightingWritten.
        Image* images[18] = {
            &plane("depth", VK_FORMAT_R32_SFLOAT),
            &plane("gbuffer0", VK_FORMAT_R32G32B32A32_SFLOAT),
            &plane("gbuffer1", VK_FORMAT_R32G32B32A32_SFLOAT),
            &plane("sun_shadow", VK_FORMAT_R32_SFLOAT),
            &plane("gbuffer2", VK_FORMAT_R32G32B32A32_SFLOAT),
            &MakeFilled(VK_FORMAT_R8_UINT, w, h, 1, stencil_bytes.data(), stencil_bytes.size()),
            &plane("spot_shadows", VK_FORMAT_R32_SFLOAT, 2),
            &MakeLayers(c.Get<float>("irradiance")),
            &plane("ambient", VK_FORMAT_R32G32B32A32_SFLOAT),
            nullptr,
            &MakeFilled(VK_FORMAT_R32G32B32A32_SFLOAT, w, h, 1, sentinel.data(),
                        sentinel.size() * 4),
            &MakeLayers(c.Get<float>("probe_cubes")),
            &MakeLayers(c.Get<float>("sky")),
            &MakeLayers(c.Get<float>("card_ramps")),
            &MakeLayers(c.Get<float>("card_colour")),
            &MakeLayers(c.Get<float>("card_alpha")),
            &plane("frame_in", VK_FORMAT_R32G32B32A32_SFLOAT),
            &MakeFilled(VK_FORMAT_R32G32B32A32_SFLOAT, w, h, 1, sentinel.data(),
                        sentinel.size() * 4),
        };
        const auto lut = c.Get<float>("brdf_lut");
        // The lookup table is 16 x 16 and not the size of the frame, so `plane` cannot make it.
        // Slot 9 must be filled before the loop below, which dereferences every entry.
        images[9] =
            &MakeFilled(VK_FORMAT_R32G32B32A32_SFLOAT, 16, 16, 1, lut.data(), lut.size() * 4);
        const VkSampler clamp =
            MakeSampler(VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, false);
        const VkSampler mips =
            MakeSampler(VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, true);
        const VkSampler wrap = MakeSampler(VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT, false);

        VkDescriptorBufferInfo buffer_infos[8];
        VkDescriptorImageInfo image_infos[21];
        std::vector<VkWriteDescriptorSet> writes;
        for (u32 i = 0; i < 8; ++i) {
            writes.push_back(BufferWrite(*bufs[i], buffer_infos[i]));
        }
        for (u32 i = 0; i < 18; ++i) {
            const bool storage = ((LightingWritten >> i) & 1) != 0;
            // The view type must match what the shader declares even when the case supplies a
            // single layer, so images 7 and 11 to 15 are bound as arrays whatever their count.
            // Image 6 becomes one through its two layers.
            const bool array = images[i]->info.array_layers > 1 || (i >= 11 && i <= 15) || i == 7;
            writes.push_back(ImageWrite(*images[i],
                                        array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D,
                                        storage, image_infos[i]));
        }
        // The samplers take bindings 26 to 28 in this order, after 8 buffers and 18 images; their
        // infos follow the images' in the same array.
        writes.push_back(SamplerWrite(clamp, image_infos[18]));
        writes.push_back(SamplerWrite(mips, image_infos[19]));
        writes.push_back(SamplerWrite(wrap, image_infos[20]));
        PushData push;
        for (u32 i = 0; i < 8; ++i) {
            // Each offset is kept in one byte, so the case's offsets must stay below 256.
            push.SetBufferOffset(i, static_cast<u8>(offsets[i]));
        }
        Run(pipeline, layout, writes, push, {groups[0], groups[1], 1});

        out.diffuse = Download(*images[10]);
        out.frame = Download(*images[17]);
        out.lists.resize(list_entries);
        std::memcpy(out.lists.data(), bufs[3]->MappedData(), out.lists.size() * 2);
        // Kept for ExpectLists, which reads the lists relative to them.
        lists_offset = offsets[3] / 2;
        bound = user_data[182];
        return out;
    }

    /// Each tile's region against the counts and the light kinds of the reference: lit,
    /// shadowed, 65535, coarse, 65535, the rest untouched; entries at or past the bound are
    /// never written, nothing outside the tiles' regions is.
    void ExpectLists(const Case& c, const Outputs& out) {
        // `counts` holds four values a tile (base, lit, shadowed, coarse), `kinds` one value per
        // light for each tile, and `lists_overflow` three flags a tile. The number of lights
        // follows from the size of `kinds`.
        const auto counts = c.Get<u32>("counts");
        const auto kinds = c.Get<u32>("kinds");
        const auto overflow = c.Get<u32>("lists_overflow");
        const u32 tiles = static_cast<u32>(counts.size() / 4);
        ASSERT_GT(tiles, 0u);
        const u32 lights = static_cast<u32>(kinds.size() / tiles);
        std::vector<bool> in_region(out.lists.size(), false);
        for (u32 t = 0; t < tiles; ++t) {
            SCOPED_TRACE(::testing::Message() << "tile " << t);
            const u32 base = counts[4 * t], lit = counts[4 * t + 1];
            const u32 shadowed = counts[4 * t + 2], coarse = counts[4 * t + 3];
            // The 2 stands for the two 65535 terminators. The check also keeps the writes to
            // `expected` and `kind_at` below inside their 128 elements.
            ASSERT_LE(lit + shadowed + coarse + 2, 128u);
            // With 3 lit, 2 shadowed and 1 coarse light, entries 0 to 2 are kind 1, 3 and 4 kind
            // 2, 5 is 65535, 6 is kind 3, 7 is 65535, and 8 to 127 keep the sentinel.
            std::vector<u32> expected(128, 0xBEEF);
            std::vector<u32> kind_at(128, 0);
            for (u32 i = 0; i < lit; ++i) {
                kind_at[i] = 1;
            }
            for (u32 i = 0; i < shadowed; ++i) {
                kind_at[lit + i] = 2;
            }
            expected[lit + shadowed] = 65535;
            for (u32 i = 0; i < coarse; ++i) {
                kind_at[lit + shadowed + 1 + i] = 3;
            }
            expected[lit + shadowed + 1 + coarse] = 65535;
            std::array<std::vector<u32>, 4> seen;
            for (u32 j = 0; j < 128; ++j) {
                const u32 entry = base + j;
                in_region[lists_offset + entry] = true;
                const u32 got = out.lists[lists_offset + entry];
                // The bound counts entries from the start of the lists, without the buffer offset.
                // It is tested first because past it even the terminators must be missing: with
                // base 0 and bound 100, entries 100 to 127 keep the sentinel.
                if (entry >= bound) {
                    EXPECT_EQ(got, 0xBEEFu) << "entry " << j << " past the bound";
                } else if (kind_at[j] != 0) {
                    // Fatal because `got` indexes `kinds` next. The order of lights within a kind
                    // is left open: any light of the kind the reference gives for this tile is
                    // accepted.
                    ASSERT_LT(got, lights) << "entry " << j;
                    EXPECT_EQ(kinds[t * lights + got], kind_at[j]) << "entry " << j;
                    seen[kind_at[j]].push_back(got);
                } else {
                    EXPECT_EQ(got, expected[j]) << "entry " << j;
                }
            }
            // Without an overflow every listed light appears once.
            for (u32 kind = 1; kind <= 3; ++kind) {
                if (overflow[3 * t + kind - 1] == 0) {
                    // Sorting brings equal entries together, so adjacent_find reaches the end only
                    // when no light is listed twice.
                    std::sort(seen[kind].begin(), seen[kind].end());
                    EXPECT_EQ(std::adjacent_find(seen[kind].begin(), seen[kind].end()),
                              seen[kind].end())
                        << "kind " << kind;
                }
            }
        }
        // Covers the entries before the offset as well as the guard after the last tile.
        for (std::size_t i = 0; i < out.lists.size(); ++i) {
            if (!in_region[i]) {
                EXPECT_EQ(out.lists[i], 0xBEEFu) << "entry " << i << " outside every region";
            }
        }
    }

    static void ExpectImage(const std::vector<float>& got, const std::vector<float>& want,
                            u32 width, const char* what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        u32 misses = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Absolute and relative parts together: an expected 0 allows 0.002 and an expected 1
            // allows 0.004.
            const float tolerance = 2e-3f + 2e-3f * std::abs(want[i]);
            // Written as a negated `<=` so that a NaN counts as a miss. All misses are counted,
            // but only the first five are described. At width 16, element 75 is texel 2,1 channel
            // 3.
            if (!(std::abs(got[i] - want[i]) <= tolerance) && ++misses <= 5) {
                ADD_FAILURE() << what << " texel " << i / 4 % width << "," << i / 4 / width
                              << " channel " << i % 4 << ": " << got[i] << ", expected " << want[i];
            }
        }
        EXPECT_EQ(misses, 0u) << what;
    }

    // Both belong to the latest RunCase, so ExpectLists must follow the run it checks and precede
    // the next.
    u32 lists_offset = 0;
    u32 bound = 0;
};

TEST_F(TiledLighting, LightsTheGameLookAsTheReference) {
    // A sky tile and a tile mixing sky and surfaces; point, sized, spot, box, masked and
    // shadowed lights; one probe of weight 0.5 with the sky filling the rest; one card.
    const Case c{"tiled_lighting_native"};
    const Outputs out = RunCase(c);
    ASSERT_FALSE(out.diffuse.empty());
    ExpectLists(c, out);
    ExpectImage(out.diffuse, c.Get<float>("diffuse_out"), out.width, "diffuse_out");
    ExpectImage(out.frame, c.Get<float>("frame_out"), out.width, "frame_out");
    // The sky tile's pixels: zero diffuse light and an untouched frame.
    for (u32 y = 0; y < out.height; ++y) {
        // Columns 16 to 31 are the second tile across. The comparisons are exact, as zero and the
        // sentinel are stored values and not results of lighting; the frame's alpha shows that the
        // texel was not written.
        for (u32 x = 16; x < 32; ++x) {
            const std::size_t i = (std::size_t{y} * out.width + x) * 4;
            EXPECT_EQ(out.diffuse[i], 0.0f);
            EXPECT_EQ(out.frame[i + 3], -7.0f);
        }
    }
}

TEST_F(TiledLighting, EnhancedAddsContactShadowsPoolingAndWrappedLight) {
    // The same scene with a probe of weight 1 (the probes alone light the reflections).
    const Case c{"tiled_lighting_enhanced"};
    // The ENHANCED choice comes from the case file's own `enhanced` value, so the call is the same
    // as for the game's look.
    const Outputs out = RunCase(c);
    ASSERT_FALSE(out.diffuse.empty());
    ExpectImage(out.diffuse, c.Get<float>("diffuse_out"), out.width, "diffuse_out");
    ExpectImage(out.frame, c.Get<float>("frame_out"), out.width, "frame_out");
}

TEST_F(TiledLighting, FullListsKeepEveryTileInItsRegion) {
    for (const char* name : {"tiled_lighting_lit130", "tiled_lighting_shadowed300"}) {
        SCOPED_TRACE(name);
        const Case c{name};
        // Each pass of the loop makes a new registry and new resources, which is possible because
        // the fixture's Run finishes its work before it returns. Only the lists are compared for
        // these cases, not the images.
        const Outputs out = RunCase(c);
        ASSERT_FALSE(out.lists.empty());
        ExpectLists(c, out);
    }
}

} // namespace
} // namespace Render::Vk::HostPassTest
