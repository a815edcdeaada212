#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <gtest/gtest.h>
#include "core/platform/irq_controller.h"
#include "render/amdgpu/liverpool.h"
#include "support/fake_gpu.h"
#include "support/pm4_builder.h"

namespace Test {

/// A command processor over fake guest memory, with its own interrupt controller that counts
/// signals, and optionally a recording renderer.
class LiverpoolFixture : public ::testing::Test {
protected:
    void TearDown() override {
        gpu.reset();
        rasterizer.reset();
    }

    void Start(bool with_rasterizer = false, bool with_pipe = true,
               AmdGpu::LiverpoolConfig config = {}) {
        for (u32 id : {8u, 9u, 64u, 1u, 5u}) {
            irq.Register(static_cast<Platform::InterruptId>(id),
                         [this](Platform::InterruptId i) { ++signals[static_cast<u32>(i)]; },
                         0x7E57);
        }
        gpu = std::make_unique<AmdGpu::Liverpool>(memory, config, irq);
        if (with_rasterizer) {
            rasterizer = std::make_unique<FakeRasterizer>(with_pipe);
            gpu->BindRasterizer(rasterizer.get());
        }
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
        if (rasterizer) {
            rasterizer->WaitDrawPipeDrained();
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
    std::unique_ptr<AmdGpu::Liverpool> gpu;
};

} // namespace Test
