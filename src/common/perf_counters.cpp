#include "common/perf_counters.h"

#include "common/thread.h"
#include <algorithm>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

namespace Common::Perf {

std::atomic<u64> FlipCount{0};

namespace Detail {
// Initial-exec: a guest thread's fault handler reads these inside a signal handler, which must
// not reach the lazy TLS allocation of a dynamic model.
[[gnu::tls_model("initial-exec")]] constinit thread_local ThreadCounters* t_counters = nullptr;
} // namespace Detail

namespace {

[[gnu::tls_model("initial-exec")]] thread_local ThreadRecord* t_record = nullptr;

// The counter mutex guards the blocks and the previous sums; the record mutex guards the
// records. They are never held together.
struct CounterRegistry {
    std::mutex mutex;
    std::deque<ThreadCounters> blocks; // only grows: cached pointers stay valid
    std::vector<ThreadCounters*> spare; // given back by ended threads, counts kept
    std::array<u64, CollectedCounters> previous{};
};

struct RecordRegistry {
    std::mutex mutex;
    std::deque<ThreadRecord> records;
};

// Left to the end of the process: threads may count while static destructors run.
CounterRegistry& Counters() {
    static auto* registry = new CounterRegistry;
    return *registry;
}

// Counts of fault handlers on threads without a block of their own; several threads add at
// once, so these adds are atomic.
constinit ThreadCounters g_unprepared_counters{};

RecordRegistry& Records() {
    static auto* registry = new RecordRegistry;
    return *registry;
}

constexpr std::array<std::string_view, ZoneKindCount> ZoneNames{
    "shader translate", "pipeline create", "pipeline wait",    "gpu wait",
    "texture upload",   "texture evict",   "buffer upload",    "buffer download",
    "readback wait",    "residency",       "sparse bind",      "page faults",
    "page protect",     "gpu page protect", "dma sync",        "gpu thread busy",
    "waiting on game",  "present",         "frame wait",       "pipe drain",
    "fault buffers",    "fault images",    "fault ahead",
};

} // namespace

std::string_view ZoneName(ZoneKind kind) {
    const auto index = static_cast<u32>(kind);
    return index < ZoneKindCount ? ZoneNames[index] : std::string_view{"?"};
}

ZoneTotals& Zones() {
    static ZoneTotals totals;
    return totals;
}

s64 NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<s64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace {

/// Gives the thread's block back when the thread ends, for the next new thread to count on:
/// a process that keeps making threads keeps as many blocks as it had threads at once.
struct BlockReturn {
    bool armed = false;

    ~BlockReturn() {
        ThreadCounters* const block = Detail::t_counters;
        if (!armed || block == nullptr) {
            return;
        }
        // From here a signal handler on this thread counts in the shared block; the compiler
        // may not move the handing back before this.
        Detail::t_counters = nullptr;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        auto& registry = Counters();
        std::scoped_lock lock{registry.mutex};
        registry.spare.push_back(block);
    }
};
thread_local BlockReturn t_block_return;

} // namespace

ThreadCounters& NewThreadCounters() {
    auto& registry = Counters();
    ThreadCounters* block = nullptr;
    {
        std::scoped_lock lock{registry.mutex};
        if (!registry.spare.empty()) {
            // Its counts stay: the sums over all blocks never go down.
            block = registry.spare.back();
            registry.spare.pop_back();
        } else {
            block = &registry.blocks.emplace_back(); // value-initialised: zero
        }
    }
    t_block_return.armed = true; // its first use registers the hand-back at the thread's end
    Detail::t_counters = block;
    return *block;
}

void AddInSignalHandler(u32 counter, u64 n) {
    if (ThreadCounters* const block = Detail::t_counters) {
        block->Add(counter, n);
    } else {
        g_unprepared_counters.counters[counter].fetch_add(n, std::memory_order_relaxed);
    }
}

u64 SumCounter(u32 counter) {
    auto& registry = Counters();
    std::scoped_lock lock{registry.mutex};
    u64 sum = g_unprepared_counters.counters[counter].load(std::memory_order_relaxed);
    for (const ThreadCounters& block : registry.blocks) {
        sum += block.counters[counter].load(std::memory_order_relaxed);
    }
    return sum;
}

std::size_t CounterBlockCount() {
    auto& registry = Counters();
    std::scoped_lock lock{registry.mutex};
    return registry.blocks.size();
}

ThreadRecord& CurrentThreadRecord() {
    if (t_record) {
        return *t_record;
    }
    std::string name = GetCurrentThreadName();
    if (name.size() > 1) {
        if (const auto cut = name.find("@@"); cut != std::string::npos) {
            name.resize(cut);
        }
    }
    auto& registry = Records();
    std::scoped_lock lock{registry.mutex};
    ThreadRecord& record = registry.records.emplace_back();
    record.name = std::move(name);
    t_record = &record;
    return record;
}

void PrepareCurrentThread() {
    (void)CurrentThreadCounters();
    (void)CurrentThreadRecord();
}

std::vector<ThreadTimes> TakeThreadTimes() {
    std::vector<ThreadTimes> taken;
    auto& registry = Records();
    std::scoped_lock lock{registry.mutex};
    for (ThreadRecord& record : registry.records) {
        const u64 fault = record.fault_ns.exchange(0, std::memory_order_relaxed);
        const u64 readback = record.readback_ns.exchange(0, std::memory_order_relaxed);
        if (fault != 0 || readback != 0) {
            taken.push_back({record.name, fault, readback});
        }
    }
    return taken;
}

void RecordZone(ZoneKind kind, u64 elapsed_ns, u64 amount) {
    ZoneLine& line = Zones()[static_cast<u32>(kind)];
    line.total_ns.fetch_add(elapsed_ns, std::memory_order_relaxed);
    line.calls.fetch_add(1, std::memory_order_relaxed);
    if (amount != 0) {
        line.amount.fetch_add(amount, std::memory_order_relaxed);
    }
    if (kind == ZoneKind::PageFaults) {
        CurrentThreadRecord().fault_ns.fetch_add(elapsed_ns, std::memory_order_relaxed);
    } else if (kind == ZoneKind::ReadbackWait) {
        CurrentThreadRecord().readback_ns.fetch_add(elapsed_ns, std::memory_order_relaxed);
    }
}

void TakeSnapshot(Snapshot& out) {
    out.fill(0);
    ZoneTotals& zones = Zones();
    for (u32 kind = 0; kind < ZoneKindCount; ++kind) {
        out[SnapshotZoneNs + kind] = zones[kind].total_ns.exchange(0, std::memory_order_relaxed);
        out[SnapshotZoneCalls + kind] = zones[kind].calls.exchange(0, std::memory_order_relaxed);
        out[SnapshotZoneAmount + kind] = zones[kind].amount.exchange(0, std::memory_order_relaxed);
    }
    auto& registry = Counters();
    std::scoped_lock lock{registry.mutex};
    std::array<u64, CollectedCounters> sums{};
    for (u32 i = 0; i < CollectedCounters; ++i) {
        sums[i] = g_unprepared_counters.counters[i].load(std::memory_order_relaxed);
    }
    for (const ThreadCounters& block : registry.blocks) {
        for (u32 i = 0; i < CollectedCounters; ++i) {
            sums[i] += block.counters[i].load(std::memory_order_relaxed);
        }
    }
    for (u32 i = 0; i < CollectedCounters; ++i) {
        out[SnapshotCounters + i] = sums[i] - registry.previous[i];
        registry.previous[i] = sums[i];
    }
}

} // namespace Common::Perf
