#pragma once

// The scratch buffer that replacement modules (patch files, the program's own game shaders)
// may address: such a module marks a 64-bit device address with a fixed pair of words, and
// Bind puts the buffer's address there before the module is made. With VANTOR_PATCH_COUNTERS
// on, the buffer is host-visible and a reporter logs the counters patched shaders write into
// its counter block. The pipeline cache owns it: the reporter stops, then the buffer goes,
// before the device.

#include "common/types.h"
#include <memory>
#include <mutex>
#include <span>

namespace Render {
class Buffer;
}

namespace Render::Vk {

class Instance;
class PatchCounterReport;

class PatchScratch {
public:
    static constexpr u32 MarkerLow = 0xC0DE0001;
    static constexpr u32 MarkerHigh = 0x5CA7C4ED;
    static constexpr u64 Size = 0x1000000;
    /// Byte offset of the counters, the mode word and the enable word.
    static constexpr u64 CounterBlockOffset = 0x800000;

    explicit PatchScratch(const Instance& instance);
    ~PatchScratch();
    PatchScratch(const PatchScratch&) = delete;
    PatchScratch& operator=(const PatchScratch&) = delete;

    /// Writes the buffer's device address (low word, high word) over every marker pair in the
    /// words, making the buffer at the first one met. Any thread.
    void Bind(std::span<u32> words);

    /// The buffer, once a marker made it (null before).
    [[nodiscard]] const Render::Buffer* Buffer() const;

private:
    const Instance& instance;
    mutable std::mutex mutex;
    std::unique_ptr<Render::Buffer> buffer;
    std::unique_ptr<PatchCounterReport> report;
};

} // namespace Render::Vk
