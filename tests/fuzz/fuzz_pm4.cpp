// The command processor's packet stream: the input's words are a graphics command buffer
// (the first byte's low bit puts the first half into the constant-engine buffer instead),
// run by a fresh command processor over a small memory whose first words the input may
// address (dwords 0x5A5A0000 + n become addresses inside it). Whatever the words, it logs
// and skips what it cannot run, and ends or waits at one of its wait points.
#include "core/platform/irq_controller.h"
#include "fuzz_support.h"
#include "render/amdgpu/liverpool.h"
#include "support/fake_gpu.h"
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    Test::FakeGuestMemory memory{1_MB};
    const VAddr scratch = memory.Alloc(64_KB);
    std::vector<u32> words((size - 1) / 4);
    if (!words.empty()) {
        std::memcpy(words.data(), data + 1, words.size() * 4);
    }
    for (u32& word : words) {
        if ((word & 0xFFFF0000u) == 0x5A5A0000u) {
            word = static_cast<u32>(scratch + 4 * (word & 0x3FFF));
        }
    }
    const std::span<const u32> placed = memory.Place(words);
    const std::size_t half = (data[0] & 1) != 0 ? placed.size() / 2 : 0;
    Platform::IrqController irq;
    {
        AmdGpu::Liverpool gpu{memory, AmdGpu::LiverpoolConfig{}, irq};
        gpu.SubmitGraphics(placed.subspan(half), placed.first(half));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{2};
        while (gpu.NumPendingSubmissions() != 0 && std::chrono::steady_clock::now() < deadline) {
            bool all_waiting = true;
            for (u32 q = 0; q < AmdGpu::Liverpool::NumQueues && all_waiting; ++q) {
                all_waiting = gpu.QueuedTasks(q) == 0 ||
                              gpu.QueueWaitPoint(q) != AmdGpu::WaitPoint::None;
            }
            if (all_waiting) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
    }
    return 0;
}
