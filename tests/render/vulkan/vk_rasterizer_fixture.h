#pragma once

// The rasterizer bound to a command processor over fake memory on the CPU device, shared by
// the rasterizer's test programs.

#include <atomic>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "core/platform/irq_controller.h"
#include "render/amdgpu/liverpool.h"
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_test_device.h"
#include "support/fake_gpu.h"
#include "support/pm4_builder.h"
#include "support/wait.h"

namespace Render::Vk {
namespace {

constexpr VAddr Base = 0x10'0000'0000;
constexpr u64 MiB = 1 << 20;

/// Guest memory of the caches' own over [Base, Base + 16 MiB), and the command processor's
/// memory where its host addresses lie (labels and query slots the renderer writes there).
struct GuestBytes {
    std::vector<u8> bytes = std::vector<u8>(16 * MiB);
    ::Test::FakeGuestMemory* commands = nullptr;
    /// Reads of the caches' memory that reach past `watch_end` are counted (a test that
    /// unmaps the memory above it checks that nothing reads there).
    VAddr watch_end = ~VAddr{0};
    std::atomic<u32> reads_past_watch{0};
    /// Mapped memory the backing does not hold: writes touching it are refused whole, as the
    /// memory manager refuses them (reads give its bytes, as the backing gives zeros).
    VAddr unbacked_begin = 0;
    VAddr unbacked_end = 0;

    bool InCommands(VAddr address, u64 size) const {
        return commands && address >= commands->Base() &&
               address - commands->Base() <= commands->Size() &&
               size <= commands->Size() - (address - commands->Base());
    }
    /// Past the 16 MiB the memory reads as zeros.
    static void Read(void* context, VAddr address, u8* dst, u64 size) {
        auto* self = static_cast<GuestBytes*>(context);
        if (self->InCommands(address, size)) {
            std::memcpy(dst, reinterpret_cast<const void*>(address), size);
            return;
        }
        if (address + size > self->watch_end) {
            self->reads_past_watch.fetch_add(1);
        }
        const std::vector<u8>& bytes = self->bytes;
        const u64 at = address - Base;
        const u64 n = at < bytes.size() ? std::min<u64>(size, bytes.size() - at) : 0;
        std::memcpy(dst, bytes.data() + at, n);
        std::memset(dst + n, 0, size - n);
    }
    static bool Backed(void* context, VAddr address, u64 size) {
        const auto* self = static_cast<const GuestBytes*>(context);
        return address >= self->unbacked_end || self->unbacked_begin >= address + size;
    }
    /// Writes past the 16 MiB are dropped.
    static bool Write(void* context, VAddr address, const u8* src, u64 size) {
        auto* self = static_cast<GuestBytes*>(context);
        if (self->InCommands(address, size)) {
            std::memcpy(reinterpret_cast<void*>(address), src, size);
            return true;
        }
        if (!Backed(context, address, size)) {
            return false;
        }
        std::vector<u8>& bytes = self->bytes;
        const u64 at = address - Base;
        const u64 n = at < bytes.size() ? std::min<u64>(size, bytes.size() - at) : 0;
        std::memcpy(bytes.data() + at, src, n);
        return true;
    }
};

std::map<std::string, std::string> g_rasterizer_env;
const char* RasterizerEnv(const char* name) {
    const auto it = g_rasterizer_env.find(name);
    return it == g_rasterizer_env.end() ? nullptr : it->second.c_str();
}

/// A command processor over fake memory with this rasterizer bound; the probe keeps the
/// values of a few registers at each replayed draw or dispatch.
class RasterizerTest : public Test::RuntimeDevice {
public:
    static constexpr u32 UserData = AmdGpu::Regs::SPI_SHADER_USER_DATA_PS_0;

    void SetUp() override {
        RuntimeDevice::SetUp();
        if (IsSkipped()) {
            return;
        }
        gpu = std::make_unique<AmdGpu::Liverpool>(memory, AmdGpu::LiverpoolConfig{}, irq);
    }
    void TearDown() override {
        if (gpu) {
            Destroy();
            gpu.reset();
            Finish();
        }
        g_rasterizer_env.clear();
        RuntimeDevice::TearDown();
    }
    /// Destroys the rasterizer once the command processor is idle. The rasterizer has the GPU
    /// finish its work first, so what it freed can go at once: the process-wide deferred free
    /// would keep it until two frames are presented (none are here) or 2 s pass, and suites
    /// that make many rasterizers ran out of device memory.
    void Destroy() {
        if (!rasterizer) {
            return;
        }
        Sync();
        rasterizer.reset();
        Render::DeferredFree::Get().Drain();
    }
    void Make(u32 hardware_threads = 16, bool host_markers = false) {
        Destroy();
        RasterizerConfig config;
        config.hardware_threads = hardware_threads;
        config.host_markers = host_markers;
        config.guest_markers = guest_markers;
        guest.commands = &memory;
        config.guest = {&GuestBytes::Read, &GuestBytes::Write, &guest, nullptr,
                        &GuestBytes::Backed};
        config.protect = [](VAddr, u64, bool, bool, bool) {};
        config.protect_thread = false;
        config.environment = &RasterizerEnv;
        config.guest_memory = code_memory ? code_memory : &memory;
        config.pipelines.async_compile = false;
        config.readback_linear_images = readback_linear_images;
        config.pipelines.compiler_threads = compiler_threads;
        config.pipelines.module_observer = module_observer;
        config.pipelines.mask_caps = mask_caps;
        config.pipelines.apply_switches = adjust_profile;
        config.frame_trace = frame_trace;
        config.look_up_ahead_in_place = look_up_ahead_in_place;
        config.arena_budget = arena_budget;
        config.texture_replacer = texture_replacer;
        rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, gpu.get(),
                                                  std::move(config));
        rasterizer->SetReplayProbe([this](const Rasterizer::Replayed& r) {
            Seen seen{r.kind,         r.indexed,         r.index_offset, {},
                      r.view->compute[0x40], r.looked_up_ahead, r.ahead != nullptr};
            std::memcpy(seen.user_data.data(), r.view->regs + UserData, 16 * 4);
            std::scoped_lock lock{seen_mutex};
            replays.push_back(seen);
        });
    }
    /// Make, then the caches take the whole of the test memory.
    void MakeMapped(u32 hardware_threads = 16) {
        Make(hardware_threads);
        rasterizer->PrepareRange(Base, 16 * MiB);
        rasterizer->MapMemory(Base, 16 * MiB);
    }
    void Submit(const ::Test::Pm4Builder& dcb) {
        ASSERT_TRUE(gpu->SubmitGraphics(memory.Place(dcb.Words()), {}));
    }
    void Sync() {
        ASSERT_GE(::Test::MsUntil(
                      [&] {
                          return gpu->NumPendingSubmissions() == 0 &&
                                 gpu->NumPendingCommands() == 0;
                      },
                      std::chrono::steady_clock::now(), ::Test::HangLimit),
                  0.0);
        if (rasterizer) {
            rasterizer->WaitDrawPipeDrained();
        }
    }

    /// Ends a frame as the game ends one: the batch after sceGnmSubmitDone carries the frame's
    /// end, which the draw pipe (or the command thread) runs in order with the draws; returns
    /// once it ran.
    void EndFrame() {
        const u64 ended = rasterizer->FramesEnded();
        gpu->SubmitDone();
        Submit(::Test::Pm4Builder{}.Nop());
        Sync();
        ASSERT_GE(::Test::MsUntil([&] { return rasterizer->FramesEnded() > ended; },
                                  std::chrono::steady_clock::now(), ::Test::HangLimit),
                  0.0);
    }

    /// A 16 x 16 linear RGBA8 image at `address`, made in the texture cache (not tracked).
    Common::SlotId MakeSmallImage(VAddr address) {
        ImageInfo info;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.width = info.height = info.pitch = 16;
        info.num_bits = 32;
        info.guest_address = address;
        info.UpdateSize();
        return rasterizer->Textures().FindImage(info);
    }

    struct Seen {
        DrawRecordKind kind;
        bool indexed;
        u32 index_offset;
        std::array<u32, 16> user_data;
        u32 compute_user_data;
        /// The record said its pipeline was looked up ahead, and named one.
        bool looked_up_ahead;
        bool ahead_pipeline;
    };
    std::vector<Seen> Replays() {
        std::scoped_lock lock{seen_mutex};
        return replays;
    }

    ::Test::FakeGuestMemory memory;
    Platform::IrqController irq;
    GuestBytes guest;
    std::unique_ptr<AmdGpu::Liverpool> gpu;
    std::unique_ptr<Rasterizer> rasterizer;
    std::mutex seen_mutex;
    std::vector<Seen> replays;
    std::atomic<bool>* owned_from_draw_thread = nullptr;
    bool guest_markers = false;
    /// The frame trace the draws write into (null: the process-wide one).
    Render::FrameTrace* frame_trace = nullptr;
    /// Guest memory as the pipeline cache and the shaders done on the host read it (null: the
    /// command processor's).
    AmdGpu::GuestMemory* code_memory = nullptr;
    std::optional<bool> readback_linear_images;
    /// None: as many as the host suggests; 0 translates every shader where it is asked for.
    std::optional<u32> compiler_threads;
    /// Sees every SPIR-V module the pipeline cache makes (none: nobody looks).
    std::function<void(std::span<const u32>)> module_observer;
    /// Device capabilities the pipeline cache of the next Make goes without.
    std::function<void(PipelineDeviceCaps&)> mask_caps;
    /// Changes the translator profile of the next Make's pipeline cache (none: as the device
    /// gives it), so that the paths of other devices run here.
    std::function<void(Shader::Profile&)> adjust_profile;
    /// Pipelines are looked up ahead also when shaders are translated where they are asked
    /// for (compiler_threads 0).
    bool look_up_ahead_in_place = true;
    /// The most bytes the buffer arenas' windows hold together (0: the device's budget).
    u64 arena_budget = 0;
    /// The texture cache's pack and dump folders of the next Make (empty: the program's).
    TextureReplacerOptions texture_replacer;
};

} // namespace
} // namespace Render::Vk
