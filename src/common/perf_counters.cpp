#include "common/perf_counters.h"

#include <memory>
#include <mutex>
#include <vector>

namespace Common::Perf {

namespace {

struct BlockList {
    std::mutex mutex;
    std::vector<std::unique_ptr<ThreadCounters>> blocks;
};

BlockList& Blocks() {
    static BlockList list;
    return list;
}

thread_local ThreadCounters* current_block = nullptr;

} // namespace

ThreadCounters& NewThreadCounters() {
    auto& list = Blocks();
    std::scoped_lock lock{list.mutex};
    current_block = list.blocks.emplace_back(std::make_unique<ThreadCounters>()).get();
    return *current_block;
}

ThreadCounters& CurrentThreadCounters() {
    return current_block ? *current_block : NewThreadCounters();
}

u64 SumCounter(u32 counter) {
    auto& list = Blocks();
    std::scoped_lock lock{list.mutex};
    u64 sum = 0;
    for (const auto& block : list.blocks) {
        sum += block->counters[counter].load(std::memory_order_relaxed);
    }
    return sum;
}

std::atomic<u64>& FrameCounter() {
    static std::atomic<u64> frames{0};
    return frames;
}

} // namespace Common::Perf
