#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "core/platform/irq_controller.h"
#include "render/amdgpu/liverpool.h"
#include "support/fake_gpu.h"
#include "support/pm4_builder.h"

namespace Test {

/// The renderer a case binds to the command processor.
enum class Renderer {
    None,            ///< none: the command processor does the memory work itself
    Recording,       ///< `FakeRasterizer`, with its pipe thread
    RecordingNoPipe, ///< `FakeRasterizer` without a pipe
    Vulkan,          ///< the Vulkan rasterizer on the CPU device, with its draw pipe
    VulkanNoPipe,    ///< the Vulkan rasterizer, recording on the command thread
};

inline std::string RendererName(const ::testing::TestParamInfo<Renderer>& info) {
    switch (info.param) {
    case Renderer::None:
        return "None";
    case Renderer::Recording:
        return "Recording";
    case Renderer::RecordingNoPipe:
        return "RecordingNoPipe";
    case Renderer::Vulkan:
        return "Vulkan";
    case Renderer::VulkanNoPipe:
        return "VulkanNoPipe";
    }
    return "Unknown";
}

/// A renderer on a device, bound to the command processor it was made for until destroyed.
class DeviceRenderer {
public:
    virtual ~DeviceRenderer() = default;
    virtual AmdGpu::Rasterizer& Get() = 0;
    virtual u64 GuestWrites() const = 0;
    /// Every drain of the renderer's pipe asked for so far, waiting or not.
    virtual u64 DrainRequests() const = 0;
    /// Points the stream's next dispatches at a program whose one group of 8 lanes turns each
    /// dword x of the 32 bytes at `mark` into 3x + 7; false when the program was not built.
    virtual bool SetUpMarkingDispatch(Pm4Builder& b, FakeGuestMemory& memory, VAddr mark) = 0;
    /// A dword of guest memory the device may have written, once its work so far is done.
    virtual u32 ReadWritten(VAddr address) = 0;
};

/// The device program's renderer (the unit program leaves it empty): why it cannot run here
/// (empty: it can) and how one is made over the case's memory.
struct DeviceRenderers {
    std::string (*unavailable)() = nullptr;
    std::unique_ptr<DeviceRenderer> (*make)(AmdGpu::Liverpool& gpu, FakeGuestMemory& memory,
                                            bool with_pipe) = nullptr;
};
inline DeviceRenderers device_renderers{};

/// The renderers this program runs a suite with that the unit program runs with `unit`: that
/// one in the unit program, the device's with its pipe (and without, unless the suite needs
/// the pipe) in the device program.
inline std::vector<Renderer> RenderersLike(Renderer unit) {
    if (!device_renderers.make) {
        return {unit};
    }
    if (unit == Renderer::Recording) {
        return {Renderer::Vulkan};
    }
    return {Renderer::Vulkan, Renderer::VulkanNoPipe};
}

/// The renderers this program runs a suite with that reads what the unit program's `unit`
/// renderer records, or what the command processor does without one: that one in the unit
/// program, none in the device program.
inline std::vector<Renderer> UnitOnly(Renderer unit) {
    if (device_renderers.make) {
        return {};
    }
    return {unit};
}

/// A command processor over fake guest memory, with its own interrupt controller that counts
/// signals, and optionally a recording renderer or a device one.
class LiverpoolFixture : public ::testing::Test {
protected:
    void TearDown() override {
        if (hold) {
            Release();
        }
        if (device) {
            // The device renderer unbinds itself when destroyed: the command processor outlives it.
            gpu->StopProcessing();
            device.reset();
        }
        gpu.reset();
        rasterizer.reset();
    }

    void Start(bool with_rasterizer = false, bool with_pipe = true,
               AmdGpu::LiverpoolConfig config = {}, AmdGpu::GpuHooks* hooks = nullptr) {
        Start(with_rasterizer ? (with_pipe ? Renderer::Recording : Renderer::RecordingNoPipe)
                              : Renderer::None,
              config, hooks);
    }

    void Start(Renderer renderer, AmdGpu::LiverpoolConfig config = {},
               AmdGpu::GpuHooks* hooks = nullptr) {
        const bool on_device = renderer == Renderer::Vulkan || renderer == Renderer::VulkanNoPipe;
        if (on_device) {
            ASSERT_NE(device_renderers.make, nullptr);
            const std::string why = device_renderers.unavailable();
            if (!why.empty()) {
                GTEST_SKIP() << "no device: " << why;
            }
        }
        for (u32 id : {8u, 9u, 64u, 1u, 5u}) {
            irq.Register(static_cast<Platform::InterruptId>(id),
                         [this](Platform::InterruptId i) { ++signals[static_cast<u32>(i)]; },
                         0x7E57);
        }
        gpu = std::make_unique<AmdGpu::Liverpool>(memory, config, irq, hooks);
        if (renderer == Renderer::Recording || renderer == Renderer::RecordingNoPipe) {
            rasterizer = std::make_unique<FakeRasterizer>(renderer == Renderer::Recording);
            gpu->BindRasterizer(rasterizer.get());
        } else if (on_device) {
            device = device_renderers.make(*gpu, memory, renderer == Renderer::Vulkan);
        }
    }

    /// The bound renderer, if any.
    AmdGpu::Rasterizer* Bound() const {
        return device ? &device->Get() : static_cast<AmdGpu::Rasterizer*>(rasterizer.get());
    }
    bool HasPipe() const { return Bound() && Bound()->HasDrawPipe(); }
    u64 GuestWrites() const {
        return device ? device->GuestWrites() : rasterizer ? rasterizer->guest_writes.load() : 0;
    }
    /// Drains of the bound renderer's pipe asked for so far, whether they waited or not.
    u64 DrainCount() const {
        return device ? device->DrainRequests() : rasterizer ? rasterizer->DrainCount() : 0;
    }

    /// Points the stream's next dispatches at a program that marks the 32 zeroed bytes at
    /// `mark` on a device (the recording renderer needs none); false when the device has none.
    bool MarkNextDispatches(Pm4Builder& b, VAddr mark) {
        return !device || device->SetUpMarkingDispatch(b, memory, mark);
    }
    /// How many dispatches ran: the recording renderer's calls that start with `call`, or how
    /// often the marking program marked `mark` (0, 7, 28, ... for 0, 1, 2, ... runs).
    u32 Dispatches(std::string_view call, VAddr mark) {
        if (rasterizer) {
            return static_cast<u32>(rasterizer->Count(call));
        }
        if (!device) {
            return 0;
        }
        const u32 marked = device->ReadWritten(mark);
        u32 runs = 0;
        for (u32 value = 0; value != marked && runs < 8; value = value * 3 + 7) {
            ++runs;
        }
        return runs;
    }

    /// Holds back the renderer's pipe, whichever it is, with a command at its head that runs
    /// until Release; what comes after queues behind it. A compute ring waits on a gate until
    /// then too: with a submission pending the command thread never ends its batch, which
    /// would drain the held pipe and stop there before it took the case's work.
    void HoldPipe() {
        gate = memory.Alloc(16);
        const auto vqid = gpu->MapComputeQueue(memory.Alloc(16), memory.Alloc(16), 64, 1);
        ASSERT_TRUE(vqid);
        ASSERT_TRUE(gpu->SubmitAsc(*vqid, Place(Pm4Builder{}.WaitRegMem(gate, 1, ~0u, 3))));
        hold = std::make_shared<std::atomic<bool>>(true);
        gpu->SendOrderedCommand([held = hold] { held->wait(true); });
    }
    /// Holds back the pipe as HoldPipe does, without the compute ring: for a case whose own
    /// submission keeps the batch open until the hold sits in the pipe.
    void HoldPipeOnly() {
        gate = 0;
        hold = std::make_shared<std::atomic<bool>>(true);
        gpu->SendOrderedCommand([held = hold] { held->wait(true); });
    }
    void Release() {
        if (gate != 0) {
            memory.Write32(gate, 1);
        }
        hold->store(false);
        hold->notify_all();
    }

    std::span<const u32> Place(const Pm4Builder& b) { return memory.Place(b.Words()); }

    bool Submit(const Pm4Builder& dcb) { return gpu->SubmitGraphics(Place(dcb), {}); }
    bool Submit(const Pm4Builder& dcb, const Pm4Builder& ccb) {
        return gpu->SubmitGraphics(Place(dcb), Place(ccb));
    }

    /// Waits (generously) until nothing is pending and the renderer's pipe ran what it got.
    bool Sync(std::chrono::milliseconds timeout = std::chrono::milliseconds{20000}) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (gpu->NumPendingSubmissions() != 0 || gpu->NumPendingCommands() != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
        if (AmdGpu::Rasterizer* bound = Bound()) {
            bound->WaitDrawPipeDrained();
        }
        return true;
    }

    /// Polls cond until it holds or the time is up.
    template <typename F>
    bool Eventually(F&& cond, std::chrono::milliseconds timeout = std::chrono::milliseconds{20000}) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
        return true;
    }

    u32 Signals(u32 id) const { return signals[id].load(); }

    FakeGuestMemory memory;
    Platform::IrqController irq;
    std::array<std::atomic<u32>, 65> signals{};
    std::unique_ptr<FakeRasterizer> rasterizer;
    std::unique_ptr<DeviceRenderer> device;
    std::unique_ptr<AmdGpu::Liverpool> gpu;
    std::shared_ptr<std::atomic<bool>> hold;
    VAddr gate = 0;
};

/// A suite whose cases run with each renderer of the program (see RenderersLike).
class BoundLiverpoolFixture : public LiverpoolFixture,
                              public ::testing::WithParamInterface<Renderer> {
protected:
    void Start(AmdGpu::LiverpoolConfig config = {}, AmdGpu::GpuHooks* hooks = nullptr) {
        LiverpoolFixture::Start(GetParam(), config, hooks);
    }
};

} // namespace Test
