// The pipeline cache on the CPU device with the validation layer: llvm-mc programs wrapped as
// the console's shader binaries, found through the registers of a draw or a dispatch,
// translated, compiled and (for compute) run against a CPU model of the program.

#include "common/env_switch.h"
#include "core/debug_state.h"
#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer.h"
#include "render/cache_storage.h"
#include "render/vulkan/game_textures/game_textures.h"
#include "render/vulkan/vk_pipeline_cache.h"
#include "render/vulkan/vk_pipeline_records.h"
#include "render/vulkan/vk_pipeline_stage_record.h"
#include "render/vulkan/vk_spirv_check.h"
#include "render/vulkan/vk_spirv_mark.h"
#include "shader_translator/info.h"
#include "support/fifo_watch.h"
#include "support/host_guest_memory.h"
#include "support/spirv_check.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "vk_pipeline_programs.h"
#include "vk_test_device.h"
#include "vk_test_draw.h"
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace Render::Vk {
namespace {

using namespace AmdGpu::Regs;

std::vector<u32> LoadProgram(const std::string& name) {
    std::vector<u32> words = PipelinePrograms::ReadProgramWords(PIPELINE_PROGRAMS_DIR, name);
    EXPECT_FALSE(words.empty()) << name;
    return words;
}

using PipelinePrograms::DrawRegs;
using PipelinePrograms::ShaderBinary;

using PipelinePrograms::ComputeRegs;
using PipelinePrograms::RawBuffer;

/// A table of `count` raw buffer descriptors, 64 bytes each and 256 bytes apart from 0x10000.
std::vector<u32> BufferTable(u32 count) {
    std::vector<u32> table(count * 4);
    for (u32 i = 0; i < count; ++i) {
        const auto v = RawBuffer(0x10000 + i * 0x100, 64);
        std::copy(v.begin(), v.end(), table.begin() + i * 4);
    }
    return table;
}

/// The two user-data words that point at the table.
std::array<u32, 2> PointerTo(const std::vector<u32>& table) {
    const u64 address = reinterpret_cast<u64>(table.data());
    return {static_cast<u32>(address), static_cast<u32>(address >> 32)};
}

class PipelineCacheTest : public Test::RuntimeDevice {
protected:
    void SetUp() override {
        RuntimeDevice::SetUp();
        if (IsSkipped()) {
            return;
        }
        MakeCache(false);
    }
    void TearDown() override {
        if (!IsSkipped()) {
            Finish();
            cache.reset();
            for (const std::string& report : invalid_modules) {
                ADD_FAILURE() << report;
            }
        }
        RuntimeDevice::TearDown();
    }

    void MakeCache(bool async, u32 threads = 0,
                   const std::function<void(PipelineCacheConfig&)>& adjust = {}) {
        cache.reset();
        modules_seen = 0;
        PipelineCacheConfig config;
        config.async_compile = async;
        config.compiler_threads = threads;
        config.module_observer = [this](std::span<const u32> words) {
            ++modules_seen;
            last_module.assign(words.begin(), words.end());
            all_modules.push_back(last_module);
            std::string report = ::Test::ValidateSpirv(words);
            if (!report.empty()) {
                invalid_modules.push_back(std::move(report));
            }
        };
        if (adjust) {
            adjust(config);
        }
        cache = std::make_unique<PipelineCache>(*instance, *scheduler, memory, 16, config);
    }

    /// Binds one buffer per storage binding of the pipeline and dispatches one group.
    void Dispatch(const ComputePipeline& pipeline, std::span<const Render::Buffer* const> buffers) {
        const VkPipeline handle = pipeline.Handle();
        ASSERT_NE(handle, VK_NULL_HANDLE);
        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        Vk::Dispatch().vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, handle);
        std::vector<VkDescriptorBufferInfo> infos;
        infos.reserve(buffers.size());
        std::vector<VkWriteDescriptorSet> writes;
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            infos.push_back({buffers[i]->Handle(), 0, VK_WHOLE_SIZE});
            VkWriteDescriptorSet& write = writes.emplace_back();
            write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            write.dstBinding = static_cast<u32>(i);
            write.descriptorCount = 1;
            write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            write.pBufferInfo = &infos.back();
        }
        const std::array<u32, 16> push{};
        pipeline.BindResources(writes, push.data());
        Vk::Dispatch().vkCmdDispatch(cmd, 1, 1, 1);
    }

    /// Dispatches the scaling program (hash given) and checks each lane against the CPU model;
    /// through_table: the program that finds its two descriptors in a table its user data
    /// points at.
    void RunScale(u64 hash, u32 modules_before = 0, bool through_table = false) {
        const ShaderBinary program{memory,
                                   LoadProgram(through_table ? "cs_table_scale" : "cs_scale"), hash};
        std::array<u32, 8> descriptors{};
        const auto in = RawBuffer(0x10000, 32);
        const auto out = RawBuffer(0x20000, 32);
        std::copy(in.begin(), in.end(), descriptors.begin());
        std::copy(out.begin(), out.end(), descriptors.begin() + 4);
        const u64 table = reinterpret_cast<u64>(descriptors.data());
        const std::array<u32, 2> pointer{static_cast<u32>(table), static_cast<u32>(table >> 32)};
        const auto regs =
            through_table ? ComputeRegs(program.Address(), pointer)
                          : ComputeRegs(program.Address(), descriptors);

        // A dispatch always waits for its translation and pipeline.
        const ComputePipeline* pipeline = cache->GetComputePipeline(regs);
        ASSERT_NE(pipeline, nullptr) << cache->LastSkipReason();
        const Shader::Info* info = pipeline->Stage(5);
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(info->buffers.size(), 2u);
        EXPECT_EQ(modules_seen, modules_before == 0 ? 1u : modules_before);

        Render::Buffer input{*instance, 0, 32, Render::MemoryUsage::HostCached, "input"};
        Render::Buffer output{*instance, 0, 32, Render::MemoryUsage::HostCached, "output"};
        std::array<u32, 8> values{};
        for (u32 n = 0; n < 8; ++n) {
            values[n] = n * 1000 + 5;
        }
        std::memcpy(input.MappedData(), values.data(), sizeof(values));
        std::memset(output.MappedData(), 0, 32);
        const std::array<const Render::Buffer*, 2> buffers{&input, &output};
        Dispatch(*pipeline, buffers);
        Finish();
        std::array<u32, 8> result{};
        std::memcpy(result.data(), output.MappedData(), sizeof(result));
        for (u32 n = 0; n < 8; ++n) {
            EXPECT_EQ(result[n], values[n] * 3 + 7) << "lane " << n;
        }
    }

    ::Test::HostBuffersOnly memory;
    std::unique_ptr<PipelineCache> cache;
    std::vector<std::string> invalid_modules;
    std::vector<u32> last_module;
    /// Every module handed to the driver, in order.
    std::vector<std::vector<u32>> all_modules;
    u32 modules_seen = 0;
};

TEST_F(PipelineCacheTest, ComputeDispatchWritesWhatTheProgramComputes) {
    EXPECT_FALSE(cache->TranslatesOnThreads());
    RunScale(0xC0FFEE01);
}

// With patch_shaders on, a stage whose SPIR-V file was in the patch folder when the cache was
// made is built from that file (bytes past the last whole word dropped); a file that is not
// SPIR-V, or not valid, or a module of another stage, is reported and the translation used; a
// file put there later is not looked at.
TEST_F(PipelineCacheTest, PatchFilesReplaceTheirStagesTranslation) {
    RunScale(0xC0FFEE31);
    std::vector<u32> translated = last_module;
    ASSERT_FALSE(translated.empty());
    ::Test::TempDir shaders;
    const std::filesystem::path patch = shaders.Path() / "patch";
    std::filesystem::create_directories(patch);
    const auto write = [&](u64 hash, std::span<const u8> bytes) {
        std::ofstream file{patch / fmt::format("cs_{:#018x}_0.spv", hash), std::ios::binary};
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    // The same program under another generator word of its header, and two stray bytes.
    std::vector<u32> patched = translated;
    patched[2] ^= 0x5A5A0000;
    std::vector<u8> bytes(patched.size() * 4 + 2, 0xAB);
    std::memcpy(bytes.data(), patched.data(), patched.size() * 4);
    write(0xC0FFEE32, bytes);
    const std::vector<u8> garbage(64, 0x5A);
    write(0xC0FFEE33, garbage);
    // The magic number and a header, then words no validator accepts.
    std::vector<u32> invalid = translated;
    invalid.resize(8, 0xFFFFFFFF);
    write(0xC0FFEE35,
          std::span<const u8>{reinterpret_cast<const u8*>(invalid.data()), invalid.size() * 4});
    // A valid module of another stage (a draw's) in the dispatch's place.
    {
        const ShaderBinary draw_vs{memory, LoadProgram("draw_vs"), 0xC0FFEE37};
        const ShaderBinary draw_ps{memory, LoadProgram("draw_ps"), 0xC0FFEE38};
        ASSERT_NE(cache->GetGraphicsPipeline(DrawRegs(draw_vs.Address(), draw_ps.Address(), 4)),
                  nullptr)
            << cache->LastSkipReason();
    }
    const std::vector<u32> other_stage = last_module;
    write(0xC0FFEE36, std::span<const u8>{reinterpret_cast<const u8*>(other_stage.data()),
                                          other_stage.size() * 4});
    for (const u32 threads : {0u, 1u}) {
        SCOPED_TRACE(threads != 0 ? "translated on a compiler thread" : "inline");
        MakeCache(threads != 0, threads, [&](PipelineCacheConfig& config) {
            config.shader_dir = shaders.Path();
            config.patch_shaders = true;
        });
        write(0xC0FFEE34, bytes); // too late for this cache
        log->Clear();
        modules_seen = 0;
        RunScale(0xC0FFEE32);
        EXPECT_TRUE(log->Contains("Loaded patch for cs shader 0xc0ffee32"));
        if (threads == 0) {
            EXPECT_EQ(last_module, patched);
        }
        modules_seen = 0;
        RunScale(0xC0FFEE33);
        EXPECT_TRUE(log->Contains("is not SPIR-V: using the translation"));
        modules_seen = 0;
        RunScale(0xC0FFEE35);
        EXPECT_TRUE(log->Contains("is not valid SPIR-V"));
        log->Clear();
        modules_seen = 0;
        RunScale(0xC0FFEE36);
        EXPECT_EQ(log->Count(fmt::format("Shader patch {} is not a module of its stage",
                                         (patch / "cs_0x00000000c0ffee36_0.spv").string())),
                  1u);
        EXPECT_FALSE(log->Contains("Loaded patch"));
        log->Clear();
        modules_seen = 0;
        RunScale(0xC0FFEE34);
        EXPECT_FALSE(log->Contains("Loaded patch"));
        std::filesystem::remove(patch / fmt::format("cs_{:#018x}_0.spv", 0xC0FFEE34));
    }
}

TEST_F(PipelineCacheTest, ComputeTranslatedOnACompilerThreadIsWaitedFor) {
    MakeCache(true, 2);
    ASSERT_TRUE(cache->TranslatesOnThreads());
    RunScale(0xC0FFEE11);
}

TEST_F(PipelineCacheTest, DispatchesShareAPermutationUntilADescriptorChangesTheTranslation) {
    for (const u32 threads : {0u, 1u}) {
        SCOPED_TRACE(threads != 0 ? "translated on a compiler thread" : "inline");
        MakeCache(threads != 0, threads);
        const ShaderBinary program{memory, LoadProgram("cs_scale"), 0xC0FFEE02};
        std::array<u32, 8> user_data{};
        const auto set = [&](u64 in_address, u32 stride) {
            const auto in = RawBuffer(in_address, 32, stride);
            const auto out = RawBuffer(0x20000, 32);
            std::copy(in.begin(), in.end(), user_data.begin());
            std::copy(out.begin(), out.end(), user_data.begin() + 4);
            return ComputeRegs(program.Address(), user_data);
        };
        const ComputePipeline* first = cache->GetComputePipeline(set(0x10000, 0));
        ASSERT_NE(first, nullptr) << cache->LastSkipReason();
        // Another base address: the same translation and pipeline.
        EXPECT_EQ(cache->GetComputePipeline(set(0x90000, 0)), first);
        EXPECT_EQ(cache->PermutationCount(0xC0FFEE02), 1u);
        EXPECT_EQ(cache->PipelinesBuilt(), 1u);
        // Another stride: a second permutation with a pipeline of its own.
        const ComputePipeline* strided = cache->GetComputePipeline(set(0x10000, 4));
        ASSERT_NE(strided, nullptr) << cache->LastSkipReason();
        EXPECT_NE(strided, first);
        EXPECT_EQ(cache->PermutationCount(0xC0FFEE02), 2u);
        EXPECT_NE(strided->Key(), first->Key());
        // Back to the first: found again.
        EXPECT_EQ(cache->GetComputePipeline(set(0x10000, 0)), first);
        EXPECT_EQ(modules_seen, 2u);
    }
}

TEST_F(PipelineCacheTest, AStageWithMoreBuffersThanTheDeviceHasIsSkippedWithItsReason) {
    if (cache->Caps().max_storage_buffers_per_stage > 32) {
        GTEST_SKIP() << "the device allows more than 32 storage buffers a stage";
    }
    const ShaderBinary program{memory, LoadProgram("cs_33_buffers"), 0xC0FFEE03};
    const std::vector<u32> table = BufferTable(33);
    memory.AddHostRegion(table.data(), table.size() * 4);
    const std::array<u32, 2> user_data = PointerTo(table);
    const auto regs = ComputeRegs(program.Address(), user_data);
    EXPECT_EQ(cache->GetComputePipeline(regs), nullptr);
    EXPECT_THAT(cache->LastSkipReason(),
                testing::HasSubstr("storage buffers a stage, the device allows 32"));
    // The next dispatch is skipped again, without a new translation.
    EXPECT_EQ(cache->GetComputePipeline(regs), nullptr);
    EXPECT_EQ(modules_seen, 1u);
    EXPECT_EQ(cache->PipelinesBuilt(), 0u);
    memory.RemoveHostRegion(table.data());
}

// At exactly the device's 32 descriptors a stage is made with a descriptor set (push
// descriptors take fewer than the device's limit) and each of its buffers gets its write.
TEST_F(PipelineCacheTest, AStageAtTheDevicesDescriptorCountIsBuiltAndRuns) {
    if (cache->Caps().max_storage_buffers_per_stage < 32 ||
        cache->Caps().max_push_descriptors != 32) {
        GTEST_SKIP() << "the device's limits are not 32 storage buffers and 32 push descriptors";
    }
    const ShaderBinary program{memory, LoadProgram("cs_32_buffers"), 0xC0FFEE04};
    const std::vector<u32> table = BufferTable(32);
    memory.AddHostRegion(table.data(), table.size() * 4);
    const std::array<u32, 2> user_data = PointerTo(table);
    const ComputePipeline* pipeline =
        cache->GetComputePipeline(ComputeRegs(program.Address(), user_data));
    memory.RemoveHostRegion(table.data());
    ASSERT_NE(pipeline, nullptr) << cache->LastSkipReason();
    ASSERT_EQ(pipeline->Stage(5)->buffers.size(), 32u);
    EXPECT_FALSE(pipeline->UsesPushDescriptors());
    std::vector<std::unique_ptr<Render::Buffer>> buffers;
    std::vector<const Render::Buffer*> bound;
    for (u32 i = 0; i < 32; ++i) {
        buffers.push_back(std::make_unique<Render::Buffer>(*instance, 0, 64,
                                                           Render::MemoryUsage::HostCached, "out"));
        std::memset(buffers.back()->MappedData(), 0, 64);
        bound.push_back(buffers.back().get());
    }
    Dispatch(*pipeline, bound);
    Finish();
    for (u32 i = 0; i < 32; ++i) {
        u32 first = 0;
        std::memcpy(&first, buffers[i]->MappedData(), 4);
        EXPECT_EQ(first, i + 1) << "buffer " << i;
    }
}

TEST_F(PipelineCacheTest, UnreadableOrUnmarkedProgramsSkipTheDispatch) {
    const std::array<u32, 8> user_data{};
    // Nothing mapped at the address.
    EXPECT_EQ(cache->GetComputePipeline(ComputeRegs(0x4000'0000, user_data)), nullptr);
    EXPECT_THAT(cache->LastSkipReason(), testing::HasSubstr("no binary information block"));
    // No program address at all.
    EXPECT_EQ(cache->GetComputePipeline(ComputeRegs(0, user_data)), nullptr);
    EXPECT_THAT(cache->LastSkipReason(), testing::HasSubstr("no compute program"));
}

/// Registers of a draw of the triangle vertex stage and the interpolating pixel stage into
/// one RGBA8 target.
TEST_F(PipelineCacheTest, DrawsGetGraphicsPipelinesForTrianglesAndRectangles) {
    const ShaderBinary vs{memory, LoadProgram("draw_vs"), 0x7E570001};
    const ShaderBinary ps{memory, LoadProgram("draw_ps"), 0x7E570002};
    const AmdGpu::RegisterFile triangles = DrawRegs(vs.Address(), ps.Address(), 4);
    const GraphicsPipeline* pipeline = cache->GetGraphicsPipeline(triangles);
    ASSERT_NE(pipeline, nullptr) << cache->LastSkipReason();
    EXPECT_NE(pipeline->Handle(), VK_NULL_HANDLE);
    const GraphicsPipelineKey& key = pipeline->Key();
    EXPECT_EQ(key.stage_keys[0], PermutationKey(0x7E570002, 0));
    EXPECT_EQ(key.stage_keys[3], PermutationKey(0x7E570001, 0));
    EXPECT_EQ(key.mrt_mask, 1u);
    EXPECT_EQ(key.num_color_attachments, 1u);
    EXPECT_EQ(key.write_masks[0], 0xFu);
    EXPECT_EQ(pipeline->DebugName(), "fs_0x000000007e570002,vs_0x000000007e570001");
    // The same draw again: the same pipeline, nothing new built.
    EXPECT_EQ(cache->GetGraphicsPipeline(triangles), pipeline);
    EXPECT_EQ(cache->PipelinesBuilt(), 1u);
    EXPECT_EQ(modules_seen, 2u);

    // A rectangle list draws through the host expansion stages (validated with the rest).
    const GraphicsPipeline* rects =
        cache->GetGraphicsPipeline(DrawRegs(vs.Address(), ps.Address(), 17));
    ASSERT_NE(rects, nullptr) << cache->LastSkipReason();
    EXPECT_NE(rects, pipeline);
    EXPECT_NE(rects->Handle(), VK_NULL_HANDLE);
    EXPECT_EQ(modules_seen, 2u + 1 /* vertex stage: another runtime */ + 2 /* host stages */);
}

TEST_F(PipelineCacheTest, ATranslatedDrawColoursThePixelsAsTheProgramsSay) {
    constexpr u32 Size = 16;
    const ShaderBinary vs{memory, LoadProgram("draw_vs"), 0x7E570041};
    const ShaderBinary ps{memory, LoadProgram("draw_ps"), 0x7E570042};
    AmdGpu::RegisterFile regs = DrawRegs(vs.Address(), ps.Address(), 4);
    regs[PA_CL_CLIP_CNTL] = 1 << 19; // depth in [0, 1]
    const GraphicsPipeline* pipeline = cache->GetGraphicsPipeline(regs);
    ASSERT_NE(pipeline, nullptr) << cache->LastSkipReason();

    Vk::Test::DrawTarget target{*instance, Size, Size};
    target.PrepareForDrawing(*scheduler);
    scheduler->BeginRendering(target.Rendering());
    const std::array<u32, 16> push{};
    const PipelineDeviceCaps& caps = cache->Caps();
    scheduler->Sink().Emit([handle = pipeline->Handle(), caps](VkCommandBuffer cmd) {
        auto& d = Vk::Dispatch();
        if (caps.dynamic_vertex_input) {
            d.vkCmdSetVertexInputEXT(cmd, 0, nullptr, 0, nullptr);
        }
        if (caps.dynamic_state_3 && caps.dynamic_color_write_mask) {
            const VkColorComponentFlags mask = 0xF;
            d.vkCmdSetColorWriteMaskEXT(cmd, 0, 1, &mask);
        }
        d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, handle);
        const VkViewport viewport{0, 0, static_cast<float>(Size), static_cast<float>(Size), 0, 1};
        d.vkCmdSetViewportWithCount(cmd, 1, &viewport);
        const VkRect2D scissor{{0, 0}, {Size, Size}};
        d.vkCmdSetScissorWithCount(cmd, 1, &scissor);
        const float constants[4] = {1, 1, 1, 1};
        d.vkCmdSetBlendConstants(cmd, constants);
        d.vkCmdSetDepthTestEnable(cmd, VK_FALSE);
        d.vkCmdSetDepthWriteEnable(cmd, VK_FALSE);
        d.vkCmdSetDepthCompareOp(cmd, VK_COMPARE_OP_ALWAYS);
        d.vkCmdSetDepthBiasEnable(cmd, VK_FALSE);
        d.vkCmdSetDepthBias(cmd, 0, 0, 0);
        d.vkCmdSetStencilTestEnable(cmd, VK_FALSE);
        d.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
        d.vkCmdSetStencilCompareMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
        d.vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
        d.vkCmdSetStencilOp(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP,
                            VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS);
        d.vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
        d.vkCmdSetFrontFace(cmd, VK_FRONT_FACE_COUNTER_CLOCKWISE);
        d.vkCmdSetRasterizerDiscardEnable(cmd, VK_FALSE);
        d.vkCmdSetLineWidth(cmd, 1.0f);
        d.vkCmdSetPrimitiveRestartEnable(cmd, VK_FALSE);
    });
    pipeline->BindResources({}, push.data());
    scheduler->Sink().Emit([](VkCommandBuffer cmd) { Vk::Dispatch().vkCmdDraw(cmd, 3, 1, 0, 0); });
    const std::vector<u32> pixels = target.ReadPixels(*scheduler);

    // Red and green are the interpolated clip position (negative halves clamp to 0), blue the
    // first vertex's number (0), alpha the position's w (1).
    const auto unorm = [](float v) {
        return static_cast<u32>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
    };
    u32 wrong = 0;
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            const float cx = (x + 0.5f) / Size * 2 - 1;
            const float cy = (y + 0.5f) / Size * 2 - 1;
            const u32 pixel = pixels[y * Size + x];
            const std::array<u32, 4> got{pixel & 0xFF, (pixel >> 8) & 0xFF, (pixel >> 16) & 0xFF,
                                         pixel >> 24};
            const std::array<u32, 4> want{unorm(cx), unorm(cy), 0, 255};
            for (u32 c = 0; c < 4; ++c) {
                if (std::abs(static_cast<int>(got[c]) - static_cast<int>(want[c])) > 1) {
                    if (++wrong <= 4) {
                        ADD_FAILURE() << "pixel " << x << "," << y << " component " << c << ": "
                                      << got[c] << " instead of " << want[c];
                    }
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(PipelineCacheTest, AlternatingStatesAreFoundAmongTheRecentPipelines) {
    const ShaderBinary vs{memory, LoadProgram("draw_vs"), 0x7E570051};
    const ShaderBinary ps{memory, LoadProgram("draw_ps"), 0x7E570052};
    const AmdGpu::RegisterFile a = DrawRegs(vs.Address(), ps.Address(), 4);
    AmdGpu::RegisterFile b = a;
    b[CB_BLEND0_CONTROL] = 1u << 30 | 4 | 5u << 8; // alpha blending
    const GraphicsPipeline* pa = cache->GetGraphicsPipeline(a);
    const GraphicsPipeline* pb = cache->GetGraphicsPipeline(b);
    ASSERT_NE(pa, nullptr) << cache->LastSkipReason();
    ASSERT_NE(pb, nullptr) << cache->LastSkipReason();
    EXPECT_NE(pa, pb);
    EXPECT_EQ(cache->MapLookups(), 2u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cache->GetGraphicsPipeline(a), pa);
        EXPECT_EQ(cache->GetGraphicsPipeline(b), pb);
    }
    EXPECT_EQ(cache->MapLookups(), 2u);
    // Without fast paths only the previous key is compared before the map.
    cache->SetFastPaths(false);
    EXPECT_EQ(cache->GetGraphicsPipeline(a), pa);
    EXPECT_EQ(cache->GetGraphicsPipeline(a), pa);
    EXPECT_EQ(cache->GetGraphicsPipeline(b), pb);
    EXPECT_EQ(cache->MapLookups(), 4u);
    EXPECT_EQ(cache->PipelinesBuilt(), 2u);
}

TEST_F(PipelineCacheTest, TheKeysRegisterPartIsKeptWhileTheRegisterChangeCountStays) {
    const ShaderBinary vs{memory, LoadProgram("draw_vs"), 0x7E570071};
    const ShaderBinary ps{memory, LoadProgram("draw_ps"), 0x7E570072};
    const AmdGpu::RegisterFile a = DrawRegs(vs.Address(), ps.Address(), 4);
    AmdGpu::RegisterFile b = a;
    b[PA_SU_SC_MODE_CNTL] ^= 1u << 19; // the provoking vertex, read only into the register part
    const GraphicsPipeline* pa = cache->GetGraphicsPipeline(a, 0, 7);
    ASSERT_NE(pa, nullptr) << cache->LastSkipReason();
    // The same count vouches for the registers: b's mode word is not read.
    EXPECT_EQ(cache->GetGraphicsPipeline(b, 0, 7), pa);
    EXPECT_EQ(cache->KeyMemoHits(), 1u);
    // A new count reads them again.
    const GraphicsPipeline* pb = cache->GetGraphicsPipeline(b, 0, 8);
    ASSERT_NE(pb, nullptr);
    EXPECT_NE(pb, pa);
    EXPECT_EQ(cache->GetGraphicsPipeline(b, 0, 8), pb);
    EXPECT_EQ(cache->KeyMemoHits(), 2u);
    // A lookup without a count (a draw-pipe thread) reads them and forgets the memo, so the
    // count it had no longer vouches for anything.
    EXPECT_EQ(cache->GetGraphicsPipeline(a), pa);
    EXPECT_EQ(cache->GetGraphicsPipeline(b, 0, 8), pb);
    EXPECT_EQ(cache->KeyMemoHits(), 2u);
    // Without fast paths the memo is not used.
    cache->SetFastPaths(false);
    EXPECT_EQ(cache->GetGraphicsPipeline(a, 0, 8), pa);
    EXPECT_EQ(cache->KeyMemoHits(), 2u);
}

TEST_F(PipelineCacheTest, ARepeatedDrawKeepsItsPipelineWhileItsStagesStayTheSame) {
    const ShaderBinary vs{memory, LoadProgram("draw_vs"), 0x7E570061};
    const ShaderBinary ps{memory, LoadProgram("draw_ps"), 0x7E570062};
    const ShaderBinary other_ps{memory, LoadProgram("draw_ps"), 0x7E570063};
    const AmdGpu::RegisterFile regs = DrawRegs(vs.Address(), ps.Address(), 4);
    const GraphicsPipeline* pipeline = cache->GetGraphicsPipeline(regs);
    ASSERT_NE(pipeline, nullptr) << cache->LastSkipReason();
    constexpr u32 PixelAndVertex = 0b11;
    // Not the last draw's pipeline yet.
    EXPECT_FALSE(cache->StagesUnchanged(regs, pipeline, PixelAndVertex));
    cache->SetLastDrawPipeline(pipeline);
    if (!cache->Caps().dynamic_vertex_input) {
        EXPECT_FALSE(cache->StagesUnchanged(regs, pipeline, PixelAndVertex));
        GTEST_SKIP() << "the device builds vertex input statically";
    }
    EXPECT_TRUE(cache->StagesUnchanged(regs, pipeline, PixelAndVertex));
    EXPECT_EQ(cache->Infos()[0], pipeline->Stage(0));
    // Another pixel program: the pipeline no longer serves.
    const AmdGpu::RegisterFile changed = DrawRegs(vs.Address(), other_ps.Address(), 4);
    EXPECT_FALSE(cache->StagesUnchanged(changed, pipeline, PixelAndVertex));
    // Nor does it for a draw of another primitive, whose vertex stage translates otherwise
    // (the stage lookup finds another permutation): the pipeline is forgotten.
    EXPECT_FALSE(
        cache->StagesUnchanged(DrawRegs(vs.Address(), ps.Address(), 17), pipeline, PixelAndVertex));
    EXPECT_EQ(cache->LastDrawPipeline(), nullptr);
    cache->SetLastDrawPipeline(pipeline);
    // An indirect lookup makes the next question false too.
    cache->SetLastDrawPipeline(cache->GetGraphicsPipeline(regs, 4));
    EXPECT_FALSE(cache->StagesUnchanged(regs, cache->LastDrawPipeline(), PixelAndVertex));
}

/// Registers of a draw through the export and geometry stages (es_ring, gs_two_triangles) with
/// their copy shader (vs_copy) and the pixel stage that passes parameter 0 on.
AmdGpu::RegisterFile GeometryRegs(u64 es, u64 gs, u64 copy, u64 ps) {
    AmdGpu::RegisterFile regs = DrawRegs(copy, ps, 4);
    regs[SPI_PS_IN_CONTROL] = 1;
    const std::array<u32, 4> vertices = RawBuffer(0x10000, 48, 16);
    for (const u32 lo : {SPI_SHADER_PGM_LO_ES, SPI_SHADER_PGM_LO_GS}) {
        const u64 address = lo == SPI_SHADER_PGM_LO_ES ? es : gs;
        regs[lo] = static_cast<u32>(address >> 8);
        regs[lo + 1] = static_cast<u32>(address >> 40);
        regs[lo + 2] = 15;      // 64 VGPRs
        regs[lo + 3] = 16 << 1; // 16 user registers
        std::copy(vertices.begin(), vertices.end(), &regs.reg[lo + 4 + 4]);
    }
    regs[VGT_SHADER_STAGES_EN] = 0xB0;
    regs[VGT_GS_MODE] = 3;
    regs[VGT_GS_OUT_PRIM_TYPE] = 2;
    regs[VGT_ESGS_RING_ITEMSIZE] = 8;
    regs[VGT_GS_VERT_ITEMSIZE] = 8;
    regs[VGT_GS_MAX_VERT_OUT] = 6;
    return regs;
}

/// The four programs of GeometryRegs.
struct GeometryPrograms {
    explicit GeometryPrograms(AmdGpu::GuestMemory& memory, u64 hash_base = 0x7E5700E0)
        : es{memory, LoadProgram("es_ring"), hash_base + 1}, gs{memory,
                                                                LoadProgram("gs_two_triangles"),
                                                                hash_base + 2},
          copy{memory, LoadProgram("vs_copy"), hash_base + 3}, ps{memory, LoadProgram("ps_param"),
                                                                  hash_base + 4} {}
    AmdGpu::RegisterFile Regs() const {
        return GeometryRegs(es.Address(), gs.Address(), copy.Address(), ps.Address());
    }
    ShaderBinary es, gs, copy, ps;
};

// The repeated geometry draw neither reads its copy shader again nor needs a new lookup for it.
TEST_F(PipelineCacheTest, ARepeatedGeometryDrawDoesNotReadItsCopyShaderAgain) {
    if (!cache->Caps().geometry_shader || !cache->Caps().dynamic_vertex_input) {
        GTEST_SKIP() << "the device has no geometry shaders or builds vertex input statically";
    }
    const GeometryPrograms programs{memory};
    const AmdGpu::RegisterFile regs = programs.Regs();
    const GraphicsPipeline* pipeline = cache->GetGraphicsPipeline(regs);
    ASSERT_NE(pipeline, nullptr) << cache->LastSkipReason();
    EXPECT_EQ(cache->CopyShaderReads(), 1u);
    cache->SetLastDrawPipeline(pipeline);
    constexpr u32 PixelGeometryAndExport = 1u << 0 | 1u << 2 | 1u << 3;
    for (int draw = 0; draw < 3; ++draw) {
        EXPECT_TRUE(cache->StagesUnchanged(regs, pipeline, PixelGeometryAndExport));
        EXPECT_EQ(cache->GetGraphicsPipeline(regs), pipeline);
    }
    EXPECT_EQ(cache->CopyShaderReads(), 1u);
    // Instancing, which the lookup refuses, is refused on the repeated path too.
    AmdGpu::RegisterFile instanced = regs;
    instanced[VGT_GS_INSTANCE_CNT] = 2u << 2 | 1;
    EXPECT_FALSE(cache->StagesUnchanged(instanced, pipeline, PixelGeometryAndExport));
    EXPECT_THAT(cache->LastSkipReason(), testing::HasSubstr("geometry instancing"));
    EXPECT_EQ(cache->PermutationCount(0x7E5700E2), 1u);
}

TEST_F(PipelineCacheTest, AsyncDrawsGoOnWithoutAPipelineStillBeingBuilt) {
    MakeCache(true, 1);
    const ShaderBinary vs{memory, LoadProgram("draw_vs"), 0x7E570011};
    const ShaderBinary ps{memory, LoadProgram("draw_ps"), 0x7E570012};
    const AmdGpu::RegisterFile regs = DrawRegs(vs.Address(), ps.Address(), 4);
    // Neither stage writes memory: a draw whose pipeline is not built yet is skipped, and a
    // later one gets it.
    const GraphicsPipeline* pipeline = nullptr;
    const s64 waited = ::Test::MsUntil([&] {
        pipeline = cache->GetGraphicsPipeline(regs);
        return pipeline != nullptr;
    });
    ASSERT_GE(waited, 0);
    EXPECT_EQ(cache->PipelinesBuilt(), 1u);
    EXPECT_NE(pipeline->Handle(), VK_NULL_HANDLE);
}

TEST_F(PipelineCacheTest, UnsupportedStageCombinationsAreSkippedWithTheirReason) {
    const ShaderBinary vs{memory, LoadProgram("draw_vs"), 0x7E570021};
    const ShaderBinary ps{memory, LoadProgram("draw_ps"), 0x7E570022};
    AmdGpu::RegisterFile regs = DrawRegs(vs.Address(), ps.Address(), 4);
    regs[VGT_SHADER_STAGES_EN] = 0x12;
    EXPECT_EQ(cache->GetGraphicsPipeline(regs), nullptr);
    EXPECT_EQ(cache->LastSkipReason(), "unimplemented shader stage 18");
    // A vertex stage at address 0 is unbound, and no pipeline can be made without one.
    regs = DrawRegs(0, ps.Address(), 4);
    EXPECT_EQ(cache->GetGraphicsPipeline(regs), nullptr);
    EXPECT_EQ(cache->LastSkipReason(), "the draw has no vertex stage");
    EXPECT_EQ(cache->PipelinesBuilt(), 0u);
}

TEST_F(PipelineCacheTest, MemoryWritingShadersAreToldApartByTheirCode) {
    using Shader::HwStage;
    struct Case {
        const char* program;
        HwStage stage;
        bool writes;
    };
    const Case cases[] = {
        {"must_store_after_end", HwStage::Fragment, false},
        {"must_lds_write", HwStage::Vertex, false},
        {"must_gds_write", HwStage::Vertex, true},
        {"must_resinfo", HwStage::Fragment, false},
        {"must_image_store", HwStage::Fragment, true},
        {"ps_store", HwStage::Fragment, true},
        {"draw_vs", HwStage::Vertex, false},
        {"draw_vs", HwStage::Compute, true}, // dispatches always wait
    };
    u64 hash = 0x5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(cache->MustRun(c.stage, ++hash, LoadProgram(c.program)), c.writes);
    }
    // One answer per shader: the first shader's hash keeps its answer.
    EXPECT_FALSE(cache->MustRun(HwStage::Fragment, 0x5001, LoadProgram("ps_store")));
}

TEST_F(PipelineCacheTest, AsyncDrawsWithAMemoryWritingStageWaitForTheirPipeline) {
    MakeCache(true, 1);
    const ShaderBinary vs{memory, LoadProgram("draw_vs"), 0x7E570031};
    const ShaderBinary ps{memory, LoadProgram("ps_store"), 0x7E570032};
    AmdGpu::RegisterFile regs = DrawRegs(vs.Address(), ps.Address(), 4);
    regs[SPI_SHADER_PGM_RSRC2_PS] = 8 << 1;
    const auto v = RawBuffer(0x30000, 64);
    std::copy(v.begin(), v.end(), &regs.reg[SPI_SHADER_USER_DATA_PS_0 + 4]);
    const GraphicsPipeline* pipeline = nullptr;
    u32 compiling_skips = 0;
    const s64 waited = ::Test::MsUntil([&] {
        pipeline = cache->GetGraphicsPipeline(regs);
        compiling_skips += cache->LastSkipReason() == "the pipeline is still being built";
        return pipeline != nullptr;
    });
    ASSERT_GE(waited, 0) << cache->LastSkipReason();
    // The pixel stage writes memory: its draw waits for the pipeline instead of going on.
    EXPECT_EQ(compiling_skips, 0u);
    EXPECT_TRUE(pipeline->IsCompiled());
    EXPECT_NE(pipeline->Handle(), VK_NULL_HANDLE);
}

TEST_F(PipelineCacheTest, AProgramThatCannotBeTranslatedIsSkippedWithoutTryingAgain) {
    for (const bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "on a compiler thread" : "inline");
        MakeCache(threads, threads ? 1 : 0);
        const ShaderBinary program{memory, {0xFFFFFFFF, 0xBF810000}, 0xBAD0u + u64{threads}};
        const std::array<u32, 8> user_data{};
        const auto regs = ComputeRegs(program.Address(), user_data);
        EXPECT_EQ(cache->GetComputePipeline(regs), nullptr);
        EXPECT_THAT(cache->LastSkipReason(), testing::HasSubstr("cannot be translated"));
        const std::string reason = cache->LastSkipReason();
        EXPECT_EQ(cache->GetComputePipeline(regs), nullptr);
        EXPECT_EQ(cache->LastSkipReason(), reason);
        EXPECT_EQ(cache->ProgramCount(), 0u);
        EXPECT_EQ(modules_seen, 0u);
    }
}

// A game shader naming more images than a stage holds fails its translation: the dispatch is
// skipped with the reason, logged once and not retried, and the next dispatch runs.
TEST_F(PipelineCacheTest, AProgramWithMoreImagesThanAStageHoldsIsSkippedAndTheNextRuns) {
    for (const bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "on a compiler thread" : "inline");
        MakeCache(threads, threads ? 1 : 0);
        log->Clear();
        const ShaderBinary program{memory, LoadProgram("cs_65_images"), 0xC0FFEE60 + u64{threads}};
        const std::array<u32, 8> user_data{};
        const auto regs = ComputeRegs(program.Address(), user_data);
        EXPECT_EQ(cache->GetComputePipeline(regs), nullptr);
        EXPECT_THAT(cache->LastSkipReason(), testing::HasSubstr("cannot be translated"));
        EXPECT_THAT(cache->LastSkipReason(),
                    testing::HasSubstr("boost::container::bad_alloc thrown"));
        EXPECT_EQ(cache->GetComputePipeline(regs), nullptr);
        EXPECT_EQ(modules_seen, 0u);
        EXPECT_EQ(log->Count("boost::container::bad_alloc thrown"), 1u);
        RunScale(0xC0FFEE62 + threads);
    }
}

TEST_F(PipelineCacheTest, CodeRunningIntoMemoryThatCannotBeReadSkipsTheDispatch) {
    // The binary information block claims more code than is mapped.
    std::vector<u32> block(6);
    std::memcpy(block.data(), "OrbShdr", 7);
    block[2] = (1u << 20) << 8;
    const u64 hash = 0xC0FFEE22;
    std::memcpy(&block[4], &hash, 8);
    u32* words = static_cast<u32*>(std::aligned_alloc(256, 256));
    std::copy(block.begin(), block.end(), words);
    memory.AddHostRegion(words, 256);
    const std::array<u32, 8> user_data{};
    EXPECT_EQ(cache->GetComputePipeline(ComputeRegs(reinterpret_cast<u64>(words), user_data)),
              nullptr);
    EXPECT_THAT(cache->LastSkipReason(), testing::HasSubstr("cannot be read"));
    memory.RemoveHostRegion(words);
    std::free(words);
}

TEST_F(PipelineCacheTest, APrefetchStartsWhatTheDispatchWillNeed) {
    MakeCache(true, 1);
    const ShaderBinary program{memory, LoadProgram("cs_scale"), 0xC0FFEE31};
    std::array<u32, 8> user_data{};
    const auto regs_with = [&](u32 stride) {
        const auto in = RawBuffer(0x10000, 32, stride);
        const auto out = RawBuffer(0x20000, 32);
        std::copy(in.begin(), in.end(), user_data.begin());
        std::copy(out.begin(), out.end(), user_data.begin() + 4);
        return ComputeRegs(program.Address(), user_data);
    };
    // A new shader: its translation starts, and the dispatch takes it over.
    cache->PrefetchCompute(regs_with(0));
    EXPECT_EQ(cache->Prefetched().shaders, 1u);
    cache->PrefetchCompute(regs_with(0)); // already pending: nothing more
    EXPECT_EQ(cache->Prefetched().shaders, 1u);
    const ComputePipeline* plain = cache->GetComputePipeline(regs_with(0));
    ASSERT_NE(plain, nullptr) << cache->LastSkipReason();
    EXPECT_EQ(cache->PipelinesBuilt(), 1u);
    EXPECT_EQ(modules_seen, 1u);
    // Everything there: nothing is started.
    cache->PrefetchCompute(regs_with(0));
    EXPECT_EQ(cache->Prefetched().permutations, 0u);
    EXPECT_EQ(cache->Prefetched().pipelines, 0u);

    // Another stride: the permutation starts, and once it is done its pipeline.
    cache->PrefetchCompute(regs_with(4));
    EXPECT_EQ(cache->Prefetched().permutations, 1u);
    ASSERT_GE(::Test::MsUntil([&] {
                  cache->PrefetchCompute(regs_with(4));
                  return cache->Prefetched().pipelines == 1;
              }),
              0);
    EXPECT_EQ(cache->PipelinesBuilt(), 2u);
    const ComputePipeline* strided = cache->GetComputePipeline(regs_with(4));
    ASSERT_NE(strided, nullptr) << cache->LastSkipReason();
    EXPECT_NE(strided, plain);
    EXPECT_EQ(cache->PipelinesBuilt(), 2u);
    EXPECT_EQ(cache->PermutationCount(0xC0FFEE31), 2u);
}

TEST_F(PipelineCacheTest, APrefetchedTranslationForOtherRegistersIsMadeAgain) {
    MakeCache(true, 1);
    const ShaderBinary program{memory, LoadProgram("cs_scale"), 0xC0FFEE41};
    std::array<u32, 8> user_data{};
    const auto in = RawBuffer(0x10000, 32);
    const auto out = RawBuffer(0x20000, 32);
    std::copy(in.begin(), in.end(), user_data.begin());
    std::copy(out.begin(), out.end(), user_data.begin() + 4);
    auto regs = ComputeRegs(program.Address(), user_data);
    cache->PrefetchCompute(regs);
    regs[COMPUTE_NUM_THREAD_X - ComputeBase] = 4; // the dispatch runs groups of four
    const ComputePipeline* pipeline = cache->GetComputePipeline(regs);
    ASSERT_NE(pipeline, nullptr) << cache->LastSkipReason();
    // The prefetched translation was replaced, not taken over.
    EXPECT_EQ(modules_seen, 1u);
    EXPECT_EQ(cache->PermutationCount(0xC0FFEE41), 1u);
}

TEST_F(PipelineCacheTest, NoPrefetchWhenASwitchTurnsItOff) {
    const ShaderBinary program{memory, LoadProgram("cs_scale"), 0xC0FFEE51};
    const std::array<u32, 8> user_data{};
    for (const auto& [name, value] :
         {std::pair{"VANTOR_PREFETCH_SHADERS", "0"}, std::pair{"VANTOR_SYNC_TRANSLATE", "1"}}) {
        SCOPED_TRACE(name);
        Common::SetEnvSwitchForTesting(name, value);
        MakeCache(true, 1);
        Common::SetEnvSwitchForTesting(name, std::nullopt);
        cache->PrefetchCompute(ComputeRegs(program.Address(), user_data));
        EXPECT_EQ(cache->Prefetched().shaders, 0u);
    }
}

TEST_F(PipelineCacheTest, AVertexShadersBufferBoundsAreWorkedOutOnce) {
    const ShaderBinary vs{memory, LoadProgram("vs_fetch_buffer"), 0x7E570071};
    const ShaderBinary ps{memory, LoadProgram("draw_ps"), 0x7E570072};
    AmdGpu::RegisterFile regs = DrawRegs(vs.Address(), ps.Address(), 4);
    regs[SPI_SHADER_PGM_LO_VS + 3] = 8 << 1; // eight user registers
    const auto v = RawBuffer(0x40000, 3 * 16, 16);
    std::copy(v.begin(), v.end(), &regs.reg[SPI_SHADER_USER_DATA_VS_0 + 4]);
    const GraphicsPipeline* pipeline = cache->GetGraphicsPipeline(regs);
    ASSERT_NE(pipeline, nullptr) << cache->LastSkipReason();
    const Shader::Info* vs_info = pipeline->Stage(3);
    ASSERT_NE(vs_info, nullptr);
    ASSERT_GE(vs_info->buffers.size(), 1u);

    log->Clear();
    const auto* bounds = cache->GetBufferBounds(regs, *vs_info);
    ASSERT_NE(bounds, nullptr);
    ASSERT_EQ(bounds->size(), 1u);
    EXPECT_EQ(bounds->front().binding, 0u);
    EXPECT_EQ(log->Count(fmt::format("1 of {} buffers can be bounded", vs_info->buffers.size())),
              1u);
    // Asked again: the same answer, not worked out again.
    EXPECT_EQ(cache->GetBufferBounds(regs, *vs_info), bounds);
    EXPECT_EQ(log->Count("Buffer bounds of vertex shader"), 1u);
    // Only vertex stages have an answer.
    EXPECT_EQ(cache->GetBufferBounds(regs, *pipeline->Stage(0)), nullptr);
    // With front lookups a draw-pipe thread never works one out.
    cache->SetFrontLookup(true);
    Shader::Info other = *vs_info;
    other.pgm_hash = 0x7E570079;
    EXPECT_EQ(cache->GetBufferBounds(regs, other, /*draw_pipe_thread=*/true), nullptr);
    EXPECT_EQ(log->Count("Buffer bounds of vertex shader"), 1u);
}

TEST_F(PipelineCacheTest, TheUpscalersShadersAreTappedWhenTheyAreLookedUp) {
    EXPECT_EQ(cache->UpscalerTapA().Load(), nullptr);
    const ShaderBinary vs{memory, LoadProgram("draw_vs"), 0x7E570081};
    const ShaderBinary scene{memory, LoadProgram("draw_ps"), 0xA6D23116};
    const ShaderBinary other{memory, LoadProgram("draw_ps"), 0x961C93BA};
    const AmdGpu::RegisterFile regs = DrawRegs(vs.Address(), scene.Address(), 4);
    const GraphicsPipeline* pipeline = cache->GetGraphicsPipeline(regs);
    ASSERT_NE(pipeline, nullptr) << cache->LastSkipReason();
    const UpscalerTapRecord* a = cache->UpscalerTapA().Load();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->info, pipeline->Stage(0));
    EXPECT_EQ(a->user_data, reinterpret_cast<u64>(&regs.reg[SPI_SHADER_USER_DATA_PS_0]));
    const AmdGpu::RegisterFile later = DrawRegs(vs.Address(), other.Address(), 4);
    const GraphicsPipeline* tapped = cache->GetGraphicsPipeline(later);
    ASSERT_NE(tapped, nullptr) << cache->LastSkipReason();
    ASSERT_NE(cache->UpscalerTapC().Load(), nullptr);
    EXPECT_EQ(cache->UpscalerTapC().Load()->info, tapped->Stage(0));
    // Tap A keeps the scene's shader, and B was never looked up.
    EXPECT_EQ(cache->UpscalerTapA().Load(), a);
    EXPECT_EQ(cache->UpscalerTapB().Load(), nullptr);
}

// The lookup thread retaps while another thread reads: every record read is one lookup's
// whole pair, and a pair seen again takes back its first record instead of growing the tap.
TEST(UpscalerTapTest, AReaderSeesTheInfoAndUserDataOfOneLookup) {
    std::array<Shader::Info, 4> infos{};
    const auto user_data_of = [&](const Shader::Info* info) {
        return 0x1000 + static_cast<u64>(info - infos.data());
    };
    UpscalerTap tap;
    std::atomic<bool> writing{true};
    std::thread writer{[&] {
        for (u32 i = 0; i < 200'000; ++i) {
            const Shader::Info* info = &infos[i % infos.size()];
            tap.Publish(info, user_data_of(info));
        }
        writing = false;
    }};
    u64 mixed = 0;
    u64 seen = 0;
    while (writing) {
        const UpscalerTapRecord* record = tap.Load();
        if (record != nullptr) {
            ++seen;
            mixed += record->user_data != user_data_of(record->info) ? 1 : 0;
        }
    }
    writer.join();
    EXPECT_EQ(mixed, 0u) << "of " << seen << " records read";

    const UpscalerTapRecord* last = tap.Load();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->info, &infos[199'999 % infos.size()]);
    tap.Publish(&infos[0], 7);
    EXPECT_EQ(tap.Load()->user_data, 7u);
    tap.Publish(last->info, last->user_data);
    EXPECT_EQ(tap.Load(), last);
}

// A second start with the first start's store: the pipelines are made again from the stored
// records before any lookup, without translating.
class PipelinePreloadTest : public PipelineCacheTest {
protected:
    void MakeStoredCache(Storage::DataBase& db, u32 threads = 0,
                         const std::function<void(PipelineCacheConfig&)>& adjust = {}) {
        MakeCache(threads != 0, threads, [&](PipelineCacheConfig& config) {
            config.store = &db;
            config.store_config.cache_root = folder.Path();
            config.store_config.serial = "CUSA00001";
            config.mark_key_dir = KeyFolder();
            if (adjust) {
                adjust(config);
            }
        });
    }
    /// A first start that draws and dispatches once, then ends (writing its store).
    void FirstStart() {
        Storage::DataBase db;
        log->Clear();
        MakeStoredCache(db);
        EXPECT_FALSE(log->Contains("Preloaded"));
        EXPECT_FALSE(log->Contains("another build"));
        ASSERT_NE(cache->GetGraphicsPipeline(DrawRegs(vs.Address(), ps.Address(), 4)), nullptr)
            << cache->LastSkipReason();
        RunScale(ComputeHash, 3);
        cache.reset();
    }
    /// The draw's pipeline, once built (with compiler threads a lookup may find it building).
    const GraphicsPipeline* DrawPipeline() {
        return DrawPipeline(DrawRegs(vs.Address(), ps.Address(), 4));
    }
    const GraphicsPipeline* DrawPipeline(const AmdGpu::RegisterFile& regs) {
        const GraphicsPipeline* pipeline = nullptr;
        const s64 waited = ::Test::MsUntil(
            [&] {
                pipeline = cache->GetGraphicsPipeline(regs);
                return pipeline != nullptr || !cache->LastLookupNotReady();
            },
            std::chrono::steady_clock::now(), ::Test::HangLimit);
        EXPECT_GE(waited, 0);
        return pipeline;
    }
    /// The key records in the store's folder.
    u32 KeyRecordCount() const {
        u32 count = 0;
        for (const auto& item : std::filesystem::directory_iterator{folder.Path() / "CUSA00001"}) {
            const std::string name = item.path().filename().string();
            count += name.starts_with("g_") || name.starts_with("c_") ? 1 : 0;
        }
        return count;
    }
    /// The mark key's folder: the Engine folder, apart from the stores' Cache folder.
    std::filesystem::path KeyFolder() const { return folder.Path() / "Engine"; }
    std::filesystem::path StoreFile(const std::string& name) const {
        return folder.Path() / "CUSA00001" / name;
    }
    /// The first start's store opened as the test's own tools open it, past its preload.
    void OpenStore(Storage::DataBase& db) const {
        Storage::StoreConfig config;
        config.cache_root = folder.Path();
        config.serial = "CUSA00001";
        db.Open(config);
        db.FinishPreload();
    }
    /// Puts words no validator accepts in place of the compute program's stored module, as the
    /// store writes them (its mark, if any, stays).
    void BreakStoredComputeModule() {
        Storage::DataBase db;
        OpenStore(db);
        std::vector<u32> words;
        db.LoadVector(Storage::BlobType::Spirv, SpirvBlobName(ComputeHash, 0), words);
        ASSERT_GE(words.size(), 8u);
        words.resize(8); // the header and three words
        std::fill(words.begin() + 5, words.end(), 0xFFFFFFFF);
        db.WriteVector(Storage::BlobType::Spirv, SpirvBlobName(ComputeHash, 0), words);
        db.Close();
    }
    /// Stamps the store as another build's or device's would be.
    void Restamp(const std::string& name, std::vector<u8> bytes) {
        Storage::DataBase db;
        OpenStore(db);
        db.WriteVector(Storage::BlobType::Bin, name, bytes);
        db.Close();
    }

    static constexpr u64 VsHash = 0x7E5700C1;
    static constexpr u64 PsHash = 0x7E5700C2;
    static constexpr u64 ComputeHash = 0x7E5700C3;
    ::Test::TempDir folder;
    ShaderBinary vs{memory, LoadProgram("draw_vs"), VsHash};
    ShaderBinary ps{memory, LoadProgram("draw_ps"), PsHash};
};

TEST_F(PipelinePreloadTest, ASecondStartMakesTheFirstStartsPipelinesWithoutTranslating) {
    FirstStart();
    for (const char* name : {"profile.bin", "revision.bin"}) {
        EXPECT_TRUE(std::filesystem::exists(StoreFile(name))) << name;
    }
    Storage::DataBase db;
    log->Clear();
    MakeStoredCache(db);
    EXPECT_EQ(log->Count("Preloaded 2 pipelines"), 1u);
    EXPECT_EQ(log->Count("Finished warming 2 cached pipelines before gameplay"), 1u);
    EXPECT_FALSE(log->Contains("stale"));
    EXPECT_EQ(cache->Preloaded().loaded, 2u);
    // Three modules from the stored SPIR-V, none translated since; each carries the mark the
    // first start wrote with it, so none went through the validator.
    EXPECT_EQ(modules_seen, 3u);
    EXPECT_EQ(cache->Preloaded().validated, 0u);
    const GraphicsPipeline* pipeline =
        cache->GetGraphicsPipeline(DrawRegs(vs.Address(), ps.Address(), 4));
    ASSERT_NE(pipeline, nullptr) << cache->LastSkipReason();
    EXPECT_TRUE(pipeline->IsPreloaded());
    EXPECT_EQ(pipeline->Key().stage_keys[3], PermutationKey(VsHash, 0));
    // The preloaded compute pipeline computes what the program says.
    RunScale(ComputeHash, 3);
    EXPECT_EQ(cache->PipelinesBuilt(), 0u);
    EXPECT_EQ(modules_seen, 3u);
    // Only the construction's line about its threads: no shader or pipeline compiled.
    EXPECT_EQ(log->Count("Compiling"), 1u);
    cache.reset(); // before its store
}

// A stage whose buffers lie in a table keeps its walker as a description: a second start makes
// the walker again, and the preloaded pipeline reads the descriptors the dispatch's table holds.
TEST_F(PipelinePreloadTest, AStageThatWalksATableIsPreloadedWithItsWalkerMadeAgain) {
    constexpr u64 TableHash = 0x7E5700C4;
    {
        Storage::DataBase db;
        MakeStoredCache(db);
        RunScale(TableHash, 0, true);
        cache.reset();
    }
    Storage::DataBase db;
    log->Clear();
    MakeStoredCache(db);
    EXPECT_EQ(log->Count("Preloaded 1 pipelines"), 1u);
    EXPECT_FALSE(log->Contains("stale"));
    RunScale(TableHash, 1, true);
    EXPECT_EQ(cache->PipelinesBuilt(), 0u);
    EXPECT_EQ(modules_seen, 1u) << "the stage was translated again";
    cache.reset(); // before its store
}

TEST_F(PipelinePreloadTest, APipelineWithAMissingStageRecordIsStaleAndBuiltOnDemand) {
    FirstStart();
    ASSERT_TRUE(std::filesystem::remove(
        StoreFile(fmt::format("{:#018x}.meta", PermutationKey(VsHash, 0)))));
    Storage::DataBase db;
    log->Clear();
    MakeStoredCache(db);
    EXPECT_EQ(log->Count("Preloaded 1 pipelines"), 1u);
    EXPECT_EQ(log->Count("1 stale pipelines were found"), 1u);
    // The pixel stage loaded before the missing one stays; the draw builds its pipeline.
    EXPECT_EQ(cache->PermutationCount(PsHash), 1u);
    ASSERT_NE(cache->GetGraphicsPipeline(DrawRegs(vs.Address(), ps.Address(), 4)), nullptr)
        << cache->LastSkipReason();
    EXPECT_EQ(cache->PipelinesBuilt(), 1u);
    cache.reset(); // before its store
}

// A stored geometry stage keeps its copy shader: the second start's first geometry draw takes
// the preloaded pipeline without translating the stage again.
TEST_F(PipelinePreloadTest, APreloadedGeometryStageServesTheFirstDraw) {
    const GeometryPrograms programs{memory};
    {
        Storage::DataBase db;
        MakeStoredCache(db);
        if (!cache->Caps().geometry_shader) {
            GTEST_SKIP() << "the device has no geometry shaders";
        }
        ASSERT_NE(cache->GetGraphicsPipeline(programs.Regs()), nullptr) << cache->LastSkipReason();
        cache.reset();
    }
    Storage::DataBase db;
    log->Clear();
    MakeStoredCache(db);
    EXPECT_EQ(log->Count("Preloaded 1 pipelines"), 1u);
    const u32 loaded_modules = modules_seen;
    const GraphicsPipeline* pipeline = cache->GetGraphicsPipeline(programs.Regs());
    ASSERT_NE(pipeline, nullptr) << cache->LastSkipReason();
    EXPECT_TRUE(pipeline->IsPreloaded());
    EXPECT_EQ(cache->PermutationCount(0x7E5700E2), 1u);
    EXPECT_EQ(modules_seen, loaded_modules) << "a stage was translated again";
    EXPECT_EQ(cache->PipelinesBuilt(), 0u);
    cache.reset(); // before its store
}

// The programs of the dump list leave their stored SPIR-V in the dumps folder each time they
// are loaded; a list cut off by another separator ends there.
TEST_F(PipelinePreloadTest, ListedProgramsAreDumpedAsTheyAreLoaded) {
    EXPECT_EQ(ParseShaderHashList("7e5700c3,0x7E5700C1"),
              (std::vector<u64>{0x7E5700C3, 0x7E5700C1}));
    EXPECT_EQ(ParseShaderHashList("7e5700c3;7e5700c1"), (std::vector<u64>{0x7E5700C3}));
    EXPECT_TRUE(ParseShaderHashList("").empty());
    EXPECT_TRUE(ParseShaderHashList("zz").empty());

    FirstStart();
    const ::Test::TempDir shaders;
    const auto dump = [&](u64 hash, Shader::HwStage stage) {
        return shaders.Path() / "dumps" /
               fmt::format("{:#018x}_0_{}.spv", hash, static_cast<u32>(stage));
    };
    for (int start = 0; start < 2; ++start) {
        Storage::DataBase db;
        MakeCache(false, 0, [&](PipelineCacheConfig& config) {
            config.store = &db;
            config.store_config.cache_root = folder.Path();
            config.store_config.serial = "CUSA00001";
            config.mark_key_dir = KeyFolder();
            config.shader_dir = shaders.Path();
            config.dump_on_load = ParseShaderHashList("7e5700c3,7e5700c1");
        });
        ASSERT_EQ(cache->Preloaded().loaded, 2u);
        for (const u64 hash : {ComputeHash, VsHash}) {
            const auto path = dump(hash, hash == ComputeHash ? Shader::HwStage::Compute
                                                             : Shader::HwStage::Vertex);
            std::ifstream in{path, std::ios::binary};
            u32 magic = 0;
            in.read(reinterpret_cast<char*>(&magic), 4);
            EXPECT_EQ(magic, 0x07230203u) << path;
            EXPECT_EQ(std::filesystem::file_size(path) % 4, 0u);
        }
        EXPECT_FALSE(std::filesystem::exists(dump(PsHash, Shader::HwStage::Fragment)));
        cache.reset();
    }
}

// A stored module the validator refuses, though sealed as the store seals, is not made into a
// module, with or without compiler threads; the other pipelines are preloaded.
TEST_F(PipelinePreloadTest, AStoredModuleTheValidatorRefusesIsNotLoadedWhicheverWayItIsChecked) {
    for (const u32 threads : {0u, 2u}) {
        SCOPED_TRACE(fmt::format("{} compiler threads", threads));
        for (const auto& item : std::filesystem::directory_iterator{folder.Path()}) {
            std::filesystem::remove_all(item.path());
        }
        FirstStart();
        // The first start's mark of the module stays beside the words put in its place.
        ASSERT_TRUE(std::filesystem::exists(
            StoreFile(SpirvMarkName(SpirvBlobName(ComputeHash, 0)) + ".bin")));
        ASSERT_NO_FATAL_FAILURE(BreakStoredComputeModule());
        Storage::DataBase db;
        log->Clear();
        MakeStoredCache(db, threads);
        EXPECT_EQ(log->Count("is not valid SPIR-V"), 1u);
        EXPECT_EQ(log->Count("Preloaded 1 pipelines"), 1u);
        EXPECT_EQ(cache->Preloaded().validated, 1u); // the draw's stages kept their marks
        EXPECT_EQ(modules_seen, 2u); // the draw's two stages
        ASSERT_NE(cache->GetGraphicsPipeline(DrawRegs(vs.Address(), ps.Address(), 4)), nullptr)
            << cache->LastSkipReason();
        EXPECT_EQ(cache->PipelinesBuilt(), 0u);
        cache.reset(); // before its store
    }
}

// Pixel stages translated for other draws, and the draw's own with an input moved: valid SPIR-V
// of the pixel stage with one entry point, but with storage buffers that the stored draw's
// pipeline lacks in its layout or has for another stage, or reading an input no stage writes.
// In the store without this install's mark, or as the stage's patch file, such a module reached
// the driver (one with bindings the layout lacks made it crash building the pipeline at every
// start). It is refused with one warning naming its record or file, and the draw is made with
// the translation (each start runs in a child process first, where a crash shows).
TEST_F(PipelinePreloadTest, AModuleThatDoesNotFitItsPipelineIsNotUsed) {
    // The module of the model's stage of a draw.
    const auto module_of = [&](const AmdGpu::RegisterFile& regs, SpirvModel model) {
        all_modules.clear();
        EXPECT_NE(cache->GetGraphicsPipeline(regs), nullptr) << cache->LastSkipReason();
        for (const std::vector<u32>& words : all_modules) {
            if (SpirvEntryModel(words) == model) {
                return words;
            }
        }
        return std::vector<u32>{};
    };
    // A pixel stage with its buffer in s[4:7].
    const ShaderBinary store_ps{memory, LoadProgram("ps_store"), 0x7E5700D1};
    AmdGpu::RegisterFile regs = DrawRegs(vs.Address(), store_ps.Address(), 4);
    regs[SPI_SHADER_PGM_RSRC2_PS] = 8 << 1;
    const auto v = RawBuffer(0x30000, 64);
    std::copy(v.begin(), v.end(), &regs.reg[SPI_SHADER_USER_DATA_PS_0 + 4]);
    const std::vector<u32> other_stages = module_of(regs, SpirvModel::Fragment);
    // A pixel stage with 32 buffers in a table at s[0:1].
    const std::vector<u32> table = BufferTable(32);
    memory.AddHostRegion(table.data(), table.size() * 4);
    const ShaderBinary wide_ps{memory, LoadProgram("ps_32_buffers"), 0x7E5700D2};
    regs = DrawRegs(vs.Address(), wide_ps.Address(), 4);
    regs[SPI_SHADER_PGM_RSRC2_PS] = 2 << 1;
    const std::array<u32, 2> pointer = PointerTo(table);
    std::copy(pointer.begin(), pointer.end(), &regs.reg[SPI_SHADER_USER_DATA_PS_0]);
    const std::vector<u32> lacking = module_of(regs, SpirvModel::Fragment);
    memory.RemoveHostRegion(table.data());
    ASSERT_FALSE(other_stages.empty());
    ASSERT_FALSE(lacking.empty());

    FirstStart();
    std::array<std::vector<u32>, 2> translations; // the pixel stage's, the vertex stage's
    {
        Storage::DataBase db;
        OpenStore(db);
        db.LoadVector(Storage::BlobType::Spirv, SpirvBlobName(PsHash, 0), translations[0]);
        db.LoadVector(Storage::BlobType::Spirv, SpirvBlobName(VsHash, 0), translations[1]);
    }
    ASSERT_FALSE(translations[0].empty());
    ASSERT_FALSE(translations[1].empty());
    // The draw's own pixel stage reading parameter 1 at location 5, which no stage writes: the
    // location decoration's value changed, word for word.
    std::vector<u32> unwritten_input = translations[0];
    bool moved = false;
    for (std::size_t at = 5; at + 3 < unwritten_input.size();
         at += std::max<u32>(unwritten_input[at] >> 16, 1)) {
        if (unwritten_input[at] == (4u << 16 | 71) && unwritten_input[at + 2] == 30 &&
            unwritten_input[at + 3] == 1) {
            unwritten_input[at + 3] = 5;
            moved = true;
        }
    }
    ASSERT_TRUE(moved);
    ::Test::TempDir shaders;
    const std::filesystem::path patch_file =
        shaders.Path() / "patch" / fmt::format("fs_{:#018x}_0.spv", PsHash);
    enum class Where { Store, PatchOverTheStore, PatchOverATranslation };
    // A stored module is held to the layout its pipeline's records make (binding 0 there is the
    // vertex stage's) and to the stored stages beside it, a patch to the module it replaces.
    const struct {
        const char* what;
        const std::vector<u32>& module;
        Where where;
        const char* warning;
        u32 preloaded;
    } cases[] = {
        {"in the store, bindings the layout lacks", lacking, Where::Store,
         "(set 0 binding 1 is not in its pipeline's layout): not loaded, translated again", 1},
        {"in the store, a binding of another stage", other_stages, Where::Store,
         "(binding 0 is of another type or stage in its pipeline's layout): not loaded, "
         "translated again",
         1},
        {"in the store, an input no stage writes", unwritten_input, Where::Store,
         "(input at location 5 component 0 (v4f32) is not written by the stage before it): not "
         "loaded, translated again",
         1},
        {"as a patch file, an input no stage writes", unwritten_input, Where::PatchOverTheStore,
         "(input at location 5 component 0 (v4f32) is not given to the stage): using the "
         "translation",
         2},
        {"as a patch file over the stored module", lacking, Where::PatchOverTheStore,
         "(set 0 binding 0 is not in its pipeline's layout): using the translation", 2},
        {"as a patch file over a translation", lacking, Where::PatchOverATranslation,
         "(set 0 binding 0 is not in its pipeline's layout): using the translation", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const u64 hash = PsHash;
        if (c.where == Where::Store) {
            Storage::DataBase db;
            OpenStore(db);
            db.WriteVector(Storage::BlobType::Spirv, SpirvBlobName(hash, 0), c.module);
            db.Close();
            std::filesystem::remove(StoreFile(SpirvMarkName(SpirvBlobName(hash, 0)) + ".bin"));
            std::filesystem::remove(folder.Path() / "CUSA00001.pack");
        } else {
            std::filesystem::create_directories(patch_file.parent_path());
            std::ofstream{patch_file, std::ios::binary | std::ios::trunc}.write(
                reinterpret_cast<const char*>(c.module.data()),
                static_cast<std::streamsize>(c.module.size() * 4));
        }
        std::optional<Storage::DataBase> db;
        const auto start = [&] {
            cache.reset(); // before its store
            db.emplace();
            all_modules.clear();
            MakeCache(false, 0, [&](PipelineCacheConfig& config) {
                if (c.where != Where::PatchOverATranslation) {
                    config.store = &*db;
                    config.store_config.cache_root = folder.Path();
                    config.store_config.serial = "CUSA00001";
                    config.mark_key_dir = KeyFolder();
                }
                if (c.where != Where::Store) {
                    config.shader_dir = shaders.Path();
                    config.patch_shaders = true;
                }
            });
            const GraphicsPipeline* pipeline = DrawPipeline();
            return pipeline != nullptr && pipeline->Handle() != VK_NULL_HANDLE;
        };
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EXIT(std::_Exit(start() ? 0 : 1), ::testing::ExitedWithCode(0), "");
        log->Clear();
        ASSERT_TRUE(start()) << cache->LastSkipReason();
        EXPECT_EQ(log->Count(fmt::format("does not fit its pipeline {}", c.warning)), 1u);
        EXPECT_EQ(log->Count(c.where == Where::Store
                                 ? fmt::format("fs shader {:#x} (permutation 0) does not fit",
                                               hash)
                                 : patch_file.string() + " does not fit"),
                  1u);
        EXPECT_EQ(cache->Preloaded().loaded, c.preloaded);
        std::array<u32, 2> stage_modules{};
        for (const std::vector<u32>& words : all_modules) {
            const std::optional<SpirvModel> model = SpirvEntryModel(words);
            if (model == SpirvModel::Fragment || model == SpirvModel::Vertex) {
                const std::size_t index = model == SpirvModel::Vertex ? 1 : 0;
                EXPECT_EQ(words, translations[index]);
                ++stage_modules[index];
            }
        }
        EXPECT_THAT(stage_modules, testing::ElementsAre(1u, 1u));
        cache.reset(); // before its store
        db.reset();
        std::filesystem::remove(patch_file);
    }
}

// A dispatch's stage is held to its own layout: the translation of a program with 32 buffers in
// place of the stored scaling program's (two buffers) is refused, and the dispatch translated.
TEST_F(PipelinePreloadTest, AComputeModuleWithBuffersItsLayoutLacksIsNotUsed) {
    const std::vector<u32> table = BufferTable(32);
    memory.AddHostRegion(table.data(), table.size() * 4);
    const std::array<u32, 2> user_data = PointerTo(table);
    const ShaderBinary wide{memory, LoadProgram("cs_32_buffers"), 0x7E5700D4};
    const ComputePipeline* made = cache->GetComputePipeline(ComputeRegs(wide.Address(), user_data));
    memory.RemoveHostRegion(table.data());
    ASSERT_NE(made, nullptr) << cache->LastSkipReason();
    const std::vector<u32> lacking = last_module;
    FirstStart();
    std::vector<u32> translation;
    {
        Storage::DataBase db;
        OpenStore(db);
        db.LoadVector(Storage::BlobType::Spirv, SpirvBlobName(ComputeHash, 0), translation);
        db.WriteVector(Storage::BlobType::Spirv, SpirvBlobName(ComputeHash, 0), lacking);
        db.Close();
    }
    std::filesystem::remove(StoreFile(SpirvMarkName(SpirvBlobName(ComputeHash, 0)) + ".bin"));
    std::filesystem::remove(folder.Path() / "CUSA00001.pack");
    std::optional<Storage::DataBase> db;
    const auto start = [&] {
        cache.reset(); // before its store
        db.emplace();
        MakeStoredCache(*db);
        all_modules.clear();
        RunScale(ComputeHash, 3); // the draw's two stored modules, then the translation
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EXIT((start(), std::_Exit(::testing::Test::HasFailure() ? 1 : 0)),
                ::testing::ExitedWithCode(0), "");
    log->Clear();
    start();
    EXPECT_EQ(log->Count(fmt::format("cs shader {:#x} (permutation 0) does not fit its pipeline "
                                     "(set 0 binding 2 is not in its pipeline's layout)",
                                     ComputeHash)),
              1u);
    EXPECT_EQ(cache->Preloaded().loaded, 1u); // the draw's
    EXPECT_THAT(all_modules, testing::ElementsAre(translation));
    cache.reset(); // before its store
}

// A store whose marks are not this install's (another install's key, a key file damaged or
// gone, one that is no regular file or that others can read, an older store without marks) has
// every module validated once: the valid ones are marked and skip the validator at the next start,
// the compute module put in with invalid words is refused at both. The key file is replaced whole
// and readable by its owner only.
TEST_F(PipelinePreloadTest, ModulesWithoutThisInstallsMarkAreValidatedOnceThenMarked) {
    const std::filesystem::path key_file = KeyFolder() / SpirvMarks::KeyFileName;
    const auto write_file = [](const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream out{path, std::ios::binary | std::ios::trunc};
        out << bytes;
    };
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"another install's key", [&] { write_file(key_file, std::string(32, '\x5A')); }},
        {"a short key file", [&] { write_file(key_file, "short"); }},
        {"an empty key file", [&] { write_file(key_file, ""); }},
        {"a key file of zeros", [&] { write_file(key_file, std::string(32, '\0')); }},
        {"a key file a byte too long",
         [&] {
             std::ifstream in{key_file, std::ios::binary};
             std::string bytes((std::istreambuf_iterator<char>(in)), {});
             write_file(key_file, bytes + "x");
         }},
        {"no key file", [&] { std::filesystem::remove(key_file); }},
        // Opened for reading, a FIFO would wait for a writer: the start would never go on.
        {"a FIFO as key file",
         [&] {
             std::filesystem::remove(key_file);
             ASSERT_EQ(::mkfifo(key_file.c_str(), 0600), 0);
         }},
        {"a key others can read",
         [&] {
             std::filesystem::permissions(
                 key_file, std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                 std::filesystem::perm_options::add);
         }},
        {"a link to a key",
         [&] {
             const std::filesystem::path elsewhere = folder.Path() / "elsewhere.key";
             std::filesystem::rename(key_file, elsewhere);
             std::filesystem::create_symlink(elsewhere, key_file);
         }},
        // An older build marked the bytes alone (the HMAC of the words under this same key):
        // such marks vouch for no record, and the modules are validated once again.
        {"marks of the bytes alone",
         [&] {
             std::ifstream in{key_file, std::ios::binary};
             const std::string key((std::istreambuf_iterator<char>(in)), {});
             ASSERT_EQ(key.size(), SpirvMarks::KeySize);
             Storage::DataBase db;
             OpenStore(db);
             for (const u64 hash : {VsHash, PsHash, ComputeHash}) {
                 const std::string blob = SpirvBlobName(hash, 0);
                 std::vector<u32> words;
                 db.LoadVector(Storage::BlobType::Spirv, blob, words);
                 ASSERT_FALSE(words.empty());
                 std::vector<u8> mark(32);
                 unsigned length = 0;
                 ASSERT_NE(::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                  reinterpret_cast<const u8*>(words.data()), words.size() * 4,
                                  mark.data(), &length),
                           nullptr);
                 ASSERT_EQ(length, 32u);
                 db.WriteVector(Storage::BlobType::Bin, SpirvMarkName(blob), mark);
             }
             db.Close();
         }},
        {"a store without marks",
         [&] {
             for (const auto& item :
                  std::filesystem::directory_iterator{folder.Path() / "CUSA00001"}) {
                 if (item.path().filename().string().ends_with("_mark.bin")) {
                     std::filesystem::remove(item.path());
                 }
             }
             std::filesystem::remove(folder.Path() / "CUSA00001.pack");
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        for (const auto& entry : std::filesystem::directory_iterator{folder.Path()}) {
            std::filesystem::remove_all(entry.path());
        }
        FirstStart();
        ASSERT_EQ(std::filesystem::file_size(key_file), SpirvMarks::KeySize);
        ASSERT_NO_FATAL_FAILURE(BreakStoredComputeModule());
        ASSERT_NO_FATAL_FAILURE(item.change());
        std::string before;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(key_file))) {
            std::ifstream in{key_file, std::ios::binary};
            before.assign(std::istreambuf_iterator<char>(in), {});
        }
        for (const u32 expected_checks : {3u, 1u}) {
            SCOPED_TRACE(fmt::format("start expecting {} checks", expected_checks));
            Storage::DataBase db;
            log->Clear();
            modules_seen = 0;
            MakeStoredCache(db);
            EXPECT_EQ(cache->Preloaded().validated, expected_checks);
            EXPECT_EQ(log->Count("is not valid SPIR-V"), 1u);
            EXPECT_EQ(log->Count("Preloaded 1 pipelines"), 1u);
            EXPECT_EQ(modules_seen, 2u); // the draw's two stages, never the refused module
            EXPECT_EQ(cache->PipelinesBuilt(), 0u);
            cache.reset(); // before its store
        }
        ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(key_file)));
        std::ifstream in{key_file, std::ios::binary};
        const std::string after((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(after.size(), SpirvMarks::KeySize);
        const auto mode = std::filesystem::status(key_file).permissions();
        EXPECT_EQ(mode & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const bool kept = std::string_view{item.what} == "another install's key" ||
                          std::string_view{item.what} == "marks of the bytes alone" ||
                          std::string_view{item.what} == "a store without marks";
        EXPECT_EQ(after == before, kept) << "a damaged or missing key is replaced";
    }
}

// The vertex and pixel stages' stored modules swapped, as a player moving files about does: each
// is valid on its own, but neither is a module of the stage its record names. Whatever their
// marks say (moved with them, gone, another install's key), neither reaches the driver: the
// draw translates both afresh into their own records, and the next start preloads them all.
TEST_F(PipelinePreloadTest, StoredModulesOfAnotherStageAreTranslatedAgain) {
    const std::filesystem::path key_file = KeyFolder() / SpirvMarks::KeyFileName;
    const auto read_file = [](const std::filesystem::path& path) {
        std::ifstream in{path, std::ios::binary};
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    const auto swap_files = [&](const std::filesystem::path& a, const std::filesystem::path& b) {
        const std::string bytes_a = read_file(a);
        const std::string bytes_b = read_file(b);
        ASSERT_FALSE(bytes_a.empty());
        ASSERT_NE(bytes_a, bytes_b);
        std::ofstream{a, std::ios::binary | std::ios::trunc} << bytes_b;
        std::ofstream{b, std::ios::binary | std::ios::trunc} << bytes_a;
    };
    const std::string vs_blob = SpirvBlobName(VsHash, 0);
    const std::string ps_blob = SpirvBlobName(PsHash, 0);
    const auto mark_file = [&](const std::string& blob) {
        return StoreFile(SpirvMarkName(blob) + ".bin");
    };
    const struct {
        const char* what;
        std::function<void()> marks;
    } cases[] = {
        {"with this install's marks", [&] { swap_files(mark_file(vs_blob), mark_file(ps_blob)); }},
        {"without marks",
         [&] {
             std::filesystem::remove(mark_file(vs_blob));
             std::filesystem::remove(mark_file(ps_blob));
         }},
        {"with another install's key",
         [&] {
             swap_files(mark_file(vs_blob), mark_file(ps_blob));
             std::ofstream{key_file, std::ios::binary | std::ios::trunc} << std::string(32, 'Z');
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        for (const auto& entry : std::filesystem::directory_iterator{folder.Path()}) {
            std::filesystem::remove_all(entry.path());
        }
        FirstStart();
        ASSERT_NO_FATAL_FAILURE(
            swap_files(StoreFile(vs_blob + ".spv"), StoreFile(ps_blob + ".spv")));
        ASSERT_NO_FATAL_FAILURE(item.marks());
        {
            Storage::DataBase db;
            log->Clear();
            MakeStoredCache(db, 2);
            EXPECT_EQ(log->Count("is not a module of its stage"), 1u);
            EXPECT_EQ(cache->Preloaded().loaded, 1u); // the dispatch's
            const GraphicsPipeline* pipeline = DrawPipeline();
            ASSERT_NE(pipeline, nullptr) << cache->LastSkipReason();
            EXPECT_NE(pipeline->Handle(), VK_NULL_HANDLE);
            EXPECT_FALSE(pipeline->IsPreloaded());
            // Translated into the records they were read from.
            EXPECT_EQ(pipeline->Key().stage_keys[0], PermutationKey(PsHash, 0));
            EXPECT_EQ(pipeline->Key().stage_keys[3], PermutationKey(VsHash, 0));
            RunScale(ComputeHash, modules_seen);
            cache.reset(); // before its store
        }
        Storage::DataBase db;
        log->Clear();
        MakeStoredCache(db, 2);
        EXPECT_EQ(cache->Preloaded().loaded, 2u);
        EXPECT_EQ(cache->Preloaded().validated, 0u);
        EXPECT_FALSE(log->Contains("stale"));
        EXPECT_FALSE(log->Contains("not a module"));
        ASSERT_NE(DrawPipeline(), nullptr) << cache->LastSkipReason();
        EXPECT_EQ(cache->PipelinesBuilt(), 0u);
        cache.reset(); // before its store
    }
}

// A rectangle list's pipeline keeps its two expansion stages in its key record, without a mark:
// with the two put in each other's place (each valid alone) the record is not loaded, and the
// draw makes its pipeline afresh.
TEST_F(PipelinePreloadTest, AKeyRecordsOwnStagesOfAnotherStageAreNotLoaded) {
    const AmdGpu::RegisterFile rects = DrawRegs(vs.Address(), ps.Address(), 17);
    {
        Storage::DataBase db;
        MakeStoredCache(db);
        ASSERT_NE(cache->GetGraphicsPipeline(rects), nullptr) << cache->LastSkipReason();
        cache.reset();
    }
    {
        Storage::DataBase db;
        OpenStore(db);
        u32 swapped = 0;
        for (const auto& item : std::filesystem::directory_iterator{folder.Path() / "CUSA00001"}) {
            const std::string name = item.path().stem().string();
            if (!name.starts_with("g_")) {
                continue;
            }
            std::vector<u8> bytes;
            db.LoadVector(Storage::BlobType::Key, name, bytes);
            std::optional<KeyRecord> record = ParseKeyRecord(bytes);
            ASSERT_TRUE(record);
            ASSERT_FALSE(record->support.tess_control.empty());
            std::swap(record->support.tess_control, record->support.tess_eval);
            db.WriteVector(Storage::BlobType::Key, name,
                           MakeGraphicsKeyRecord(record->graphics_key, record->support));
            ++swapped;
        }
        ASSERT_EQ(swapped, 1u);
        db.Close();
    }
    Storage::DataBase db;
    log->Clear();
    MakeStoredCache(db);
    EXPECT_EQ(log->Count("own stage cannot be used"), 1u);
    EXPECT_EQ(cache->Preloaded().loaded, 0u);
    const GraphicsPipeline* pipeline = cache->GetGraphicsPipeline(rects);
    ASSERT_NE(pipeline, nullptr) << cache->LastSkipReason();
    EXPECT_NE(pipeline->Handle(), VK_NULL_HANDLE);
    EXPECT_FALSE(pipeline->IsPreloaded());
    cache.reset(); // before its store
}

PFN_vkCreateGraphicsPipelines real_create_graphics = nullptr;
PFN_vkCreateComputePipelines real_create_compute = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL RefuseGraphics(VkDevice, VkPipelineCache, u32 count,
                                              const VkGraphicsPipelineCreateInfo*,
                                              const VkAllocationCallbacks*, VkPipeline* out) {
    std::fill_n(out, count, VK_NULL_HANDLE);
    return VK_ERROR_UNKNOWN;
}

VKAPI_ATTR VkResult VKAPI_CALL RefuseCompute(VkDevice, VkPipelineCache, u32 count,
                                             const VkComputePipelineCreateInfo*,
                                             const VkAllocationCallbacks*, VkPipeline* out) {
    std::fill_n(out, count, VK_NULL_HANDLE);
    return VK_ERROR_UNKNOWN;
}

// A driver that refuses every pipeline the warm-up makes from the store (a module it cannot
// take though the checks passed): the start goes on, the pipelines' records and their stages'
// are dropped (at the end of the warm-up when it waits, else at the draw and the dispatch), the
// stages are translated again and draw, and the next start preloads the new records alone.
TEST_F(PipelinePreloadTest, PipelinesTheDriverRefusesFromTheStoreAreMadeAgainFromTranslations) {
    const struct {
        const char* when;
        bool wait_for_preload;
        u32 threads;
    } cases[] = {{"at the warm-up's end", true, 2}, {"at the draw", false, 0}};
    real_create_graphics = Vk::Dispatch().vkCreateGraphicsPipelines;
    real_create_compute = Vk::Dispatch().vkCreateComputePipelines;
    struct Restore {
        ~Restore() {
            Vk::Dispatch().vkCreateGraphicsPipelines = real_create_graphics;
            Vk::Dispatch().vkCreateComputePipelines = real_create_compute;
        }
    } const restore;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.when);
        for (const auto& entry : std::filesystem::directory_iterator{folder.Path()}) {
            std::filesystem::remove_all(entry.path());
        }
        FirstStart();
        {
            Storage::DataBase db;
            log->Clear();
            Vk::Dispatch().vkCreateGraphicsPipelines = &RefuseGraphics;
            Vk::Dispatch().vkCreateComputePipelines = &RefuseCompute;
            MakeCache(item.threads != 0, item.threads, [&](PipelineCacheConfig& config) {
                config.store = &db;
                config.store_config.cache_root = folder.Path();
                config.store_config.serial = "CUSA00001";
                config.mark_key_dir = KeyFolder();
                config.wait_for_preload = item.wait_for_preload;
            });
            Vk::Dispatch().vkCreateGraphicsPipelines = real_create_graphics;
            Vk::Dispatch().vkCreateComputePipelines = real_create_compute;
            EXPECT_EQ(log->Count("Failed to create graphics pipeline"), 1u);
            EXPECT_EQ(log->Count("Failed to create compute pipeline"), 1u);
            EXPECT_EQ(log->Count("made no pipeline: dropped"), item.wait_for_preload ? 3u : 0u);
            const GraphicsPipeline* pipeline = DrawPipeline();
            ASSERT_NE(pipeline, nullptr) << cache->LastSkipReason();
            EXPECT_NE(pipeline->Handle(), VK_NULL_HANDLE);
            EXPECT_EQ(pipeline->Key().stage_keys[3], PermutationKey(VsHash, 1));
            EXPECT_EQ(modules_seen, 3u + 2u); // the stored three, the draw's two again
            RunScale(ComputeHash, 6);
            EXPECT_EQ(log->Count("made no pipeline: dropped"), 3u);
            cache.reset(); // before its store
        }
        // The refused permutation's records are gone.
        for (const std::string& name : {fmt::format("{:#018x}.meta", PermutationKey(VsHash, 0)),
                                        SpirvBlobName(VsHash, 0) + ".spv"}) {
            EXPECT_FALSE(std::filesystem::exists(StoreFile(name))) << name;
        }
        Storage::DataBase db;
        log->Clear();
        MakeStoredCache(db);
        EXPECT_EQ(cache->Preloaded().loaded, 2u);
        EXPECT_FALSE(log->Contains("stale"));
        EXPECT_FALSE(log->Contains("Failed to create"));
        ASSERT_NE(DrawPipeline(), nullptr) << cache->LastSkipReason();
        RunScale(ComputeHash, 3);
        EXPECT_EQ(cache->PipelinesBuilt(), 0u);
        cache.reset(); // before its store
    }
}

// The draw of the fixture writing two of its target's four channels: a second pipeline of the
// same two stages. Its write mask is made part of the pipeline (not dynamic state), so that a
// driver can tell it from the draw's own.
AmdGpu::RegisterFile TwoChannelDraw(u64 vs, u64 ps) {
    AmdGpu::RegisterFile regs = DrawRegs(vs, ps, 4);
    regs[CB_TARGET_MASK] = 0x3;
    return regs;
}
void BakeWriteMasks(PipelineCacheConfig& config) {
    config.mask_caps = [](PipelineDeviceCaps& caps) { caps.dynamic_color_write_mask = false; };
}

std::atomic<u32> partial_mask_refusals{0};

VKAPI_ATTR VkResult VKAPI_CALL RefusePartialMasks(VkDevice device, VkPipelineCache cache,
                                                  u32 count,
                                                  const VkGraphicsPipelineCreateInfo* infos,
                                                  const VkAllocationCallbacks* allocator,
                                                  VkPipeline* out) {
    const VkPipelineColorBlendStateCreateInfo* blend = infos[0].pColorBlendState;
    if (count == 1 && blend != nullptr && blend->attachmentCount != 0 &&
        blend->pAttachments[0].colorWriteMask != 0xF) {
        partial_mask_refusals.fetch_add(1);
        return RefuseGraphics(device, cache, count, infos, allocator, out);
    }
    return real_create_graphics(device, cache, count, infos, allocator, out);
}

/// While it lives, the driver refuses every graphics pipeline that writes some channels of its
/// first target only, and makes the others. Made and ended while no pipeline is being built.
struct PartialMaskRefusal {
    PartialMaskRefusal() {
        real_create_graphics = Vk::Dispatch().vkCreateGraphicsPipelines;
        Vk::Dispatch().vkCreateGraphicsPipelines = &RefusePartialMasks;
    }
    ~PartialMaskRefusal() { Vk::Dispatch().vkCreateGraphicsPipelines = real_create_graphics; }
    PartialMaskRefusal(const PartialMaskRefusal&) = delete;
    PartialMaskRefusal& operator=(const PartialMaskRefusal&) = delete;
};

// A driver that refuses one pipeline every time, from the first start on: that pipeline leaves
// no key record, so each later start preloads the others and the driver refuses nothing at the
// warm-up. Made from the stored stages at its draw and refused again, it leaves them as they
// are: the draw beside it is made of them.
TEST_F(PipelinePreloadTest, APipelineTheDriverAlwaysRefusesLeavesNoRecordToPreload) {
    const PartialMaskRefusal refusal;
    const AmdGpu::RegisterFile two_channels = TwoChannelDraw(vs.Address(), ps.Address());
    for (u32 start = 1; start <= 3; ++start) {
        SCOPED_TRACE(fmt::format("start {}", start));
        Storage::DataBase db;
        log->Clear();
        modules_seen = 0;
        partial_mask_refusals = 0;
        MakeStoredCache(db, 0, BakeWriteMasks);
        EXPECT_EQ(cache->Preloaded().loaded, start == 1 ? 0u : 2u);
        EXPECT_EQ(partial_mask_refusals.load(), 0u) << "refused at the warm-up";
        EXPECT_FALSE(log->Contains("stale"));
        const GraphicsPipeline* drawn = DrawPipeline();
        ASSERT_NE(drawn, nullptr) << cache->LastSkipReason();
        EXPECT_NE(drawn->Handle(), VK_NULL_HANDLE);
        EXPECT_EQ(drawn->IsPreloaded(), start != 1);
        for (int draw = 0; draw < 2; ++draw) {
            const GraphicsPipeline* refused = cache->GetGraphicsPipeline(two_channels);
            ASSERT_NE(refused, nullptr) << cache->LastSkipReason();
            EXPECT_TRUE(refused->BuildFailed());
        }
        EXPECT_EQ(partial_mask_refusals.load(), 1u);
        EXPECT_EQ(log->Count("though others are made of it: kept"), start == 1 ? 0u : 2u);
        EXPECT_FALSE(log->Contains("dropped from the store"));
        EXPECT_EQ(DrawPipeline(), drawn);
        RunScale(ComputeHash, modules_seen + (start == 1 ? 1 : 0));
        cache.reset(); // before its store
        EXPECT_EQ(KeyRecordCount(), 2u); // the draw's and the dispatch's
    }
}

// Two pipelines of one draw's stages, and a driver that refuses one of them at a warm-up: that
// one's record goes and its draws are skipped in that run; the stages stay in the store for the
// other record, which is preloaded at this start and the next. At the next start the driver
// takes the refused pipeline, made from the stored stages without translating them.
TEST_F(PipelinePreloadTest, DroppingARefusedPipelineKeepsTheStagesAnotherRecordNames) {
    const AmdGpu::RegisterFile two_channels = TwoChannelDraw(vs.Address(), ps.Address());
    {
        Storage::DataBase db;
        MakeStoredCache(db, 0, BakeWriteMasks);
        ASSERT_NE(cache->GetGraphicsPipeline(two_channels), nullptr) << cache->LastSkipReason();
        ASSERT_NE(DrawPipeline(), nullptr) << cache->LastSkipReason();
        RunScale(ComputeHash, 3);
        cache.reset();
    }
    ASSERT_EQ(KeyRecordCount(), 3u);
    {
        Storage::DataBase db;
        log->Clear();
        {
            const PartialMaskRefusal refusal;
            MakeStoredCache(db, 0, BakeWriteMasks); // waits for the preloaded builds
        }
        EXPECT_EQ(log->Count("Failed to create graphics pipeline"), 1u);
        EXPECT_EQ(log->Count("though others are made of it: kept"), 2u);
        EXPECT_FALSE(log->Contains("dropped from the store"));
        const GraphicsPipeline* refused = cache->GetGraphicsPipeline(two_channels);
        ASSERT_NE(refused, nullptr) << cache->LastSkipReason();
        EXPECT_TRUE(refused->BuildFailed());
        const GraphicsPipeline* drawn = DrawPipeline();
        ASSERT_NE(drawn, nullptr) << cache->LastSkipReason();
        EXPECT_TRUE(drawn->IsPreloaded());
        EXPECT_EQ(log->Count("though others are made of it: kept"), 2u);
        cache.reset(); // before its store
    }
    EXPECT_EQ(KeyRecordCount(), 2u);
    Storage::DataBase db;
    log->Clear();
    modules_seen = 0;
    MakeStoredCache(db, 0, BakeWriteMasks);
    EXPECT_EQ(cache->Preloaded().loaded, 2u);
    EXPECT_EQ(cache->Preloaded().validated, 0u);
    EXPECT_FALSE(log->Contains("stale"));
    for (const AmdGpu::RegisterFile& regs :
         {two_channels, DrawRegs(vs.Address(), ps.Address(), 4)}) {
        const GraphicsPipeline* pipeline = DrawPipeline(regs);
        ASSERT_NE(pipeline, nullptr) << cache->LastSkipReason();
        EXPECT_NE(pipeline->Handle(), VK_NULL_HANDLE);
    }
    EXPECT_EQ(modules_seen, 3u) << "a stage was translated again";
    cache.reset(); // before its store
    EXPECT_EQ(KeyRecordCount(), 3u);
}

// A module moved with its mark into the record of another program of the same stage: valid, of
// its stage and marked by this install, but for the record it came from. It is not loaded, the
// dispatch translates its own program again, and the next start preloads both.
TEST_F(PipelinePreloadTest, AMarkedModuleMovedToAnotherRecordIsTranslatedAgain) {
    constexpr u64 TableHash = 0x7E5700C4;
    {
        Storage::DataBase db;
        MakeStoredCache(db);
        RunScale(ComputeHash);
        RunScale(TableHash, 2, true);
        cache.reset();
    }
    const auto read_file = [](const std::filesystem::path& path) {
        std::ifstream in{path, std::ios::binary};
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    for (const auto& [from, to] :
         {std::pair{SpirvBlobName(TableHash, 0) + ".spv", SpirvBlobName(ComputeHash, 0) + ".spv"},
          std::pair{SpirvMarkName(SpirvBlobName(TableHash, 0)) + ".bin",
                    SpirvMarkName(SpirvBlobName(ComputeHash, 0)) + ".bin"}}) {
        const std::string bytes = read_file(StoreFile(from));
        ASSERT_FALSE(bytes.empty()) << from;
        ASSERT_NE(bytes, read_file(StoreFile(to))) << to;
        std::ofstream{StoreFile(to), std::ios::binary | std::ios::trunc} << bytes;
        // Dated well before the next start's writes: the store's pack takes a file's copy by
        // its size and time, and the translation rewrites this one at the same size.
        std::filesystem::last_write_time(
            StoreFile(to), std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10));
    }
    {
        Storage::DataBase db;
        log->Clear();
        MakeStoredCache(db);
        EXPECT_EQ(log->Count("is the module of another record"), 1u);
        EXPECT_EQ(cache->Preloaded().loaded, 1u); // the table program's own
        EXPECT_EQ(cache->Preloaded().validated, 0u);
        RunScale(ComputeHash, 2); // translated again
        RunScale(TableHash, 2, true);
        cache.reset(); // before its store
    }
    Storage::DataBase db;
    log->Clear();
    MakeStoredCache(db);
    EXPECT_EQ(cache->Preloaded().loaded, 2u);
    EXPECT_EQ(cache->Preloaded().validated, 0u);
    EXPECT_FALSE(log->Contains("another record"));
    EXPECT_FALSE(log->Contains("stale"));
    RunScale(ComputeHash, 2);
    EXPECT_EQ(cache->PipelinesBuilt(), 0u);
    cache.reset(); // before its store
}

// Two pipelines of one draw's stages (other colour masks) in a store without marks: each stage
// is validated once, not once per pipeline, and marked once.
TEST_F(PipelinePreloadTest, AStageSharedByPipelinesIsValidatedOnceAStart) {
    AmdGpu::RegisterFile masked = DrawRegs(vs.Address(), ps.Address(), 4);
    masked[CB_TARGET_MASK] = 0x3;
    {
        Storage::DataBase db;
        MakeStoredCache(db);
        ASSERT_NE(cache->GetGraphicsPipeline(DrawRegs(vs.Address(), ps.Address(), 4)), nullptr)
            << cache->LastSkipReason();
        ASSERT_NE(cache->GetGraphicsPipeline(masked), nullptr) << cache->LastSkipReason();
        cache.reset();
    }
    std::filesystem::remove(KeyFolder() / SpirvMarks::KeyFileName);
    for (const u32 expected_checks : {2u, 0u}) {
        Storage::DataBase db;
        MakeStoredCache(db);
        EXPECT_EQ(cache->Preloaded().loaded, 2u);
        EXPECT_EQ(cache->Preloaded().validated, expected_checks);
        cache.reset(); // before its store
    }
}

// What stands at the mark key's names never holds the start nor keeps the key from being
// written: with a FIFO at its temporary name and no key the start goes on, and a folder at
// either name is cleared or kept aside (as spirv_marks.key.bad), so only the first start after
// it validates the store again.
TEST_F(PipelinePreloadTest, WhatStandsAtTheKeysNamesIsClearedAndTheKeyKept) {
    namespace fs = std::filesystem;
    const fs::path key_file = KeyFolder() / SpirvMarks::KeyFileName;
    fs::path temp = key_file;
    temp += ".tmp";
    fs::path bad = key_file;
    bad += ".bad";
    const struct {
        const char* what;
        std::function<void()> place;
        bool set_aside;
    } cases[] = {
        {"no key and a FIFO at its temporary name",
         [&] { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); }, false},
        {"no key and a folder at its temporary name",
         [&] { fs::create_directories(temp / "inner"); }, false},
        {"a folder in the key's place", [&] { fs::create_directories(key_file / "inner"); }, true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        for (const auto& entry : fs::directory_iterator{folder.Path()}) {
            fs::remove_all(entry.path());
        }
        FirstStart();
        fs::remove(key_file);
        ASSERT_NO_FATAL_FAILURE(item.place());
        for (const u32 expected_checks : {3u, 0u}) {
            SCOPED_TRACE(fmt::format("start expecting {} checks", expected_checks));
            Storage::DataBase db;
            log->Clear();
            {
                ::Test::FifoWatch watch{temp};
                MakeStoredCache(db);
                EXPECT_TRUE(watch.End()) << "the start waited for a reader of " << temp;
            }
            EXPECT_EQ(cache->Preloaded().validated, expected_checks);
            EXPECT_FALSE(log->Contains("Couldn't keep the SPIR-V mark key"));
            EXPECT_EQ(log->Count("was no regular file: kept as"),
                      item.set_aside && expected_checks != 0 ? 1u : 0u);
            cache.reset(); // before its store
        }
        std::error_code ec;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key_file)));
        EXPECT_EQ(fs::file_size(key_file, ec), SpirvMarks::KeySize) << ec.message();
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
        EXPECT_EQ(fs::is_directory(fs::symlink_status(bad)), item.set_aside);
    }
}

TEST_F(PipelinePreloadTest, AStoreOfAnotherBuildOrDeviceIsClearedAndStampedAgain) {
    const std::string revision{RevisionString()};
    const struct {
        const char* name;
        std::vector<u8> bytes;
    } stamps[] = {
        {"revision", std::vector<u8>(revision.begin(), revision.end() - 1)},
        {"revision", [&] {
             std::vector<u8> other(revision.begin(), revision.end());
             other[0] ^= 1;
             return other;
         }()},
        {"profile", std::vector<u8>(63, 0)},
        {"profile", std::vector<u8>(65, 0)},
    };
    for (const auto& stamp : stamps) {
        SCOPED_TRACE(fmt::format("{} of {} bytes", stamp.name, stamp.bytes.size()));
        for (const auto& item : std::filesystem::directory_iterator{folder.Path()}) {
            std::filesystem::remove_all(item.path());
        }
        FirstStart();
        Restamp(stamp.name, stamp.bytes);
        {
            Storage::DataBase db;
            log->Clear();
            MakeStoredCache(db);
            EXPECT_EQ(log->Count("Pipeline cache was made by another build or GPU, rebuilding it"),
                      1u);
            EXPECT_FALSE(log->Contains("Preloaded"));
            EXPECT_EQ(modules_seen, 0u);
            cache.reset();
        }
        // Stamped for this build: the next start accepts it, with nothing left to preload.
        Storage::DataBase db;
        log->Clear();
        MakeStoredCache(db);
        EXPECT_EQ(log->Count("Preloaded 0 pipelines"), 1u);
        EXPECT_FALSE(log->Contains("another build"));
        cache.reset();
    }
}

TEST_F(PipelineCacheTest, MarkerPairsInReplacementsTakeTheScratchBuffersAddress) {
    PatchScratch scratch{*instance};
    using P = PatchScratch;
    // Without a pair (or with half of one at the very end) nothing changes and nothing is made.
    std::vector<u32> plain{0x07230203, P::MarkerLow, 5, P::MarkerHigh, P::MarkerLow};
    const std::vector<u32> before = plain;
    scratch.Bind(plain);
    EXPECT_EQ(plain, before);
    EXPECT_EQ(scratch.Buffer(), nullptr);
    // Every pair gets the same address, low word first.
    std::vector<u32> marked{P::MarkerLow, P::MarkerHigh, 7, P::MarkerLow, P::MarkerHigh};
    scratch.Bind(marked);
    const Render::Buffer* buffer = scratch.Buffer();
    ASSERT_NE(buffer, nullptr);
    const u64 address = buffer->BufferDeviceAddress();
    EXPECT_EQ(marked, (std::vector<u32>{static_cast<u32>(address), static_cast<u32>(address >> 32),
                                        7, static_cast<u32>(address),
                                        static_cast<u32>(address >> 32)}));
    EXPECT_EQ(buffer->SizeBytes(), P::Size);
    // Without VANTOR_PATCH_COUNTERS the buffer stays on the device.
    EXPECT_EQ(buffer->Usage(), Render::MemoryUsage::DeviceLocal);
    EXPECT_TRUE(log->Contains("Shader patch scratch: 16 MB at"));
}

TEST_F(PipelineCacheTest, TheCountersScratchBufferIsZeroedAndReportedOn) {
    const ::Test::ScopedEnv counters{"VANTOR_PATCH_COUNTERS", "1"};
    Common::ClearEnvSwitchCache();
    {
        PatchScratch scratch{*instance};
        std::vector<u32> marked{PatchScratch::MarkerLow, PatchScratch::MarkerHigh};
        scratch.Bind(marked);
        const Render::Buffer* buffer = scratch.Buffer();
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(buffer->Usage(), Render::MemoryUsage::Stream);
        ASSERT_GE(buffer->MappedSize(), PatchScratch::Size);
        EXPECT_EQ(buffer->MappedData()[PatchScratch::Size - 1], 0u);
        // The reporter marks the block as read (its enable word) while it runs.
        const auto* block = reinterpret_cast<const u32*>(buffer->MappedData() +
                                                         PatchScratch::CounterBlockOffset);
        EXPECT_GE(::Test::MsUntil([&] { return std::atomic_ref<const u32>{block[9]}.load() == 1; },
                                  std::chrono::steady_clock::now(), std::chrono::seconds{10}),
                  0.0);
    } // the reporter stops before the buffer goes
    Common::ClearEnvSwitchCache();
}

TEST_F(PipelineCacheTest, OwnGameShadersReplaceOnlyTheTranslationTheyWereMadeFor) {
    PatchScratch scratch{*instance};
    const std::vector<u32> translation{0x07230203, 0x10600, 0, 8, 0};
    const std::vector<u32> own{0x07230203, 0xEFFEC7A1, PatchScratch::MarkerLow,
                               PatchScratch::MarkerHigh};
    const u64 digest = SpirvDigest(translation);
    const std::array<OwnGameShader, 3> table{{
        {0xA16FA93A, Shader::HwStage::Compute, digest ^ 1, own}, // another translation
        {0xA16FA93A, Shader::HwStage::Compute, digest, own},
        {0x57C0C46B, Shader::HwStage::Fragment, digest, own},
    }};
    log->Clear();
    const auto used = GetOwnGameShader(table, 0xA16FA93A, Shader::HwStage::Compute, translation,
                                       /*graphics_features=*/false, scratch);
    ASSERT_TRUE(used);
    ASSERT_NE(scratch.Buffer(), nullptr);
    const u64 address = scratch.Buffer()->BufferDeviceAddress();
    // Compute modules keep their constants; the scratch address is bound.
    EXPECT_EQ(*used, (std::vector<u32>{0x07230203, 0xEFFEC7A1, static_cast<u32>(address),
                                       static_cast<u32>(address >> 32)}));
    EXPECT_TRUE(log->Contains(
        fmt::format("Game shader 0xa16fa93a used in place of the translated one ({:#x})", digest)));
    // Another translation of a known shader: kept, with the warning.
    std::vector<u32> changed = translation;
    changed[3] = 9;
    EXPECT_FALSE(GetOwnGameShader(table, 0xA16FA93A, Shader::HwStage::Compute, changed, true,
                                  scratch));
    EXPECT_TRUE(log->Contains("Game shader 0xa16fa93a: translation changed"));
    // Pixel modules need an effects mode (unset here); unknown shaders give nothing.
    EXPECT_FALSE(GetOwnGameShader(table, 0x57C0C46B, Shader::HwStage::Fragment, translation,
                                  true, scratch));
    EXPECT_FALSE(
        GetOwnGameShader(table, 0x1234, Shader::HwStage::Compute, translation, true, scratch));
    // Graphics modules need the device's features.
    const std::array<OwnGameShader, 1> vertex{{{0x3AB1CA58, Shader::HwStage::Vertex, digest, own}}};
    EXPECT_FALSE(GetOwnGameShader(vertex, 0x3AB1CA58, Shader::HwStage::Vertex, translation, false,
                                  scratch));
    EXPECT_TRUE(GetOwnGameShader(vertex, 0x3AB1CA58, Shader::HwStage::Vertex, translation, true,
                                 scratch));
}

// The water module samples the program's waves: it is used only where a host pass draws the
// water and the effects are enhanced, and choosing it starts their computation.
TEST_F(PipelineCacheTest, TheWaterModuleStartsTheWavesOnlyWithEnhancedEffectsAndItsPass) {
    struct CountingProvider final : GameTextures::Provider {
        void StartWaves() override { ++starts; }
        void EnsureWaves(const Instance&, Scheduler&, Runtime&) override {}
        VkImageView WavesView() const override { return VK_NULL_HANDLE; }
        void UpdateSprites(const Instance&, Scheduler&, Runtime&,
                           const GameTextures::SpriteArrays&) override {}
        VkImageView SpriteArtView() const override { return VK_NULL_HANDLE; }
        void Release() override {}
        int starts = 0;
    } provider;
    const GameTextures::ScopedProvider scope{provider};
    const auto water_pass = +[](u64 hash) { return hash == GameTextures::WaterShaderHash; };
    const auto no_pass = +[](u64) { return false; };
    struct Case {
        int mode;
        bool (*pass)(u64);
        bool used;
    };
    for (const Case c : {Case{0, water_pass, false}, Case{-1, water_pass, false},
                         Case{1, no_pass, false}, Case{1, nullptr, false},
                         Case{1, water_pass, true}}) {
        const int before = provider.starts;
        EXPECT_EQ(PrepareWaterModule(c.mode, c.pass), c.used) << c.mode;
        EXPECT_EQ(provider.starts - before, c.used ? 1 : 0) << c.mode;
    }
    // Without an effects mode (unset here) the table's water entry is not even considered.
    PatchScratch scratch{*instance};
    const std::vector<u32> translation{0x07230203, 1, 2};
    const std::array<OwnGameShader, 1> table{{{GameTextures::WaterShaderHash,
                                               Shader::HwStage::Fragment,
                                               SpirvDigest(translation), translation}}};
    const int before = provider.starts;
    EXPECT_FALSE(GetOwnGameShader(table, GameTextures::WaterShaderHash, Shader::HwStage::Fragment,
                                  translation, true, scratch, water_pass));
    EXPECT_EQ(provider.starts, before);
}

TEST_F(PipelineCacheTest, AnOwnModuleForADispatchsTranslationIsUsedInItsPlace) {
    // The program's translation as a first cache makes it (its module names the shader).
    RunScale(0xC0FFEE42);
    const std::vector<u32> translated = last_module;
    const std::array<OwnGameShader, 1> table{
        {{0xC0FFEE42, Shader::HwStage::Compute, SpirvDigest(translated), translated}}};
    for (const u32 threads : {0u, 1u}) {
        SCOPED_TRACE(threads != 0 ? "translated on a compiler thread" : "inline");
        MakeCache(threads != 0, threads,
                  [&](PipelineCacheConfig& config) { config.own_game_shaders = table; });
        log->Clear();
        RunScale(0xC0FFEE42);
        EXPECT_TRUE(log->Contains("Game shader 0xc0ffee42 used in place of the translated one"));
        EXPECT_TRUE(log->Contains("Loaded patch for cs shader 0xc0ffee42"));
    }
}

TEST_F(PipelineCacheTest, CollectedShadersReachTheDebugState) {
    struct Collector : Core::DebugState {
        void CollectShader(std::string name, u32 stage, u64 module, std::span<const u32> spirv,
                           std::span<const u32> guest_code, std::span<const u32> patched,
                           bool is_patched) override {
            names.push_back(std::move(name));
            stages.push_back(stage);
            modules.push_back(module);
            words.assign(spirv.begin(), spirv.end());
            code.assign(guest_code.begin(), guest_code.end());
            replaced = is_patched || !patched.empty();
        }
        std::vector<std::string> names;
        std::vector<u32> stages;
        std::vector<u64> modules;
        std::vector<u32> words;
        std::vector<u32> code;
        bool replaced = true;
    } collector;
    Core::SetDebugState(&collector);
    MakeCache(false, 0, [](PipelineCacheConfig& config) { config.collect_shaders = true; });
    RunScale(0xC0FFEE51);
    Core::SetDebugState(nullptr);
    ASSERT_EQ(collector.names, std::vector<std::string>{"cs_0x00000000c0ffee51_0"});
    EXPECT_EQ(collector.stages[0], static_cast<u32>(Shader::SwStage::Compute));
    EXPECT_NE(collector.modules[0], 0u);
    EXPECT_EQ(collector.words, last_module);
    // The guest code: the marker and its length word, then the program.
    const std::vector<u32> program = LoadProgram("cs_scale");
    ASSERT_GE(collector.code.size(), program.size() + 2);
    EXPECT_EQ(collector.code[0], 0xBEEB03FFu);
    EXPECT_TRUE(std::equal(program.begin(), program.end(), collector.code.begin() + 2));
    EXPECT_FALSE(collector.replaced);
    // Off (the setting's default), nothing is handed over.
    Core::SetDebugState(&collector);
    MakeCache(false);
    RunScale(0xC0FFEE52);
    Core::SetDebugState(nullptr);
    EXPECT_EQ(collector.names.size(), 1u);
}

} // namespace
} // namespace Render::Vk
