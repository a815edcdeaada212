/*
 * Owns one lazily made buffer and writes its device address into shader modules that ask for it by
 * a marker pair. The mutex covers making the buffer and reading its pointer, so modules may be
 * bound from several threads.
 */
#include "render/vulkan/vk_patch_scratch.h"

#include "common/env_switch.h"
#include "common/logging/log.h"
#include "render/buffer_cache/buffer.h"
#include "render/vulkan/vk_pipeline_compiler.h"
#include <cstring>

namespace Render::Vk {

PatchScratch::PatchScratch(const Instance& instance_) : instance{instance_} {}

// Taken down in the reverse of the order Bind makes them, as the reporter holds a raw pointer into
// the mapping.
PatchScratch::~PatchScratch() {
    // The reporter reads the buffer's mapping: it stops first.
    report.reset();
    buffer.reset();
}

const Render::Buffer* PatchScratch::Buffer() const {
    std::scoped_lock lock{mutex};
    return buffer.get();
}

void PatchScratch::Bind(std::span<u32> words) {
    // Stops one word early because a pair is compared; fewer than two words do nothing.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] != MarkerLow || words[i + 1] != MarkerHigh) {
            continue;
        }
        std::scoped_lock lock{mutex};
        if (!buffer) {
            const bool counters = Common::IsEnvSwitchOn("VANTOR_PATCH_COUNTERS");
            buffer = std::make_unique<Render::Buffer>(
                instance, 0, Size, counters ? Render::MemoryUsage::Stream : Render::MemoryUsage::DeviceLocal,
                "Shader patch scratch");
            if (counters && buffer->MappedSize() >= Size) {
                std::memset(buffer->MappedData(), 0, Size);
                buffer->SyncMapped(0, Size);
                report = std::make_unique<PatchCounterReport>(
                    reinterpret_cast<u32*>(buffer->MappedData() + CounterBlockOffset));
            }
            LOG_INFO(Render_Vulkan, "Shader patch scratch: {} MB at {:#x}", Size >> 20,
                     buffer->BufferDeviceAddress());
        }
        // Address 0x123450000 gives the words 0x23450000 and 0x1.
        const u64 address = buffer->BufferDeviceAddress();
        words[i] = static_cast<u32>(address);
        words[i + 1] = static_cast<u32>(address >> 32);
        ++i;
    }
}

} // namespace Render::Vk
