#include "render/vulkan/vk_command_recorder.h"

#include <algorithm>
#include <chrono>
#include <dlfcn.h>
#include <sched.h>
#include <vector>
#include <immintrin.h>
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render::Vk {

namespace {

u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

struct Header {
    ReplayFunction function;
    u32 size;
    u32 reserved;
};
static_assert(sizeof(Header) == CommandRecorder::HeaderSize);

u64 ExecutableOffset(ReplayFunction function) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(function), &info) && info.dli_fbase) {
        return reinterpret_cast<u64>(function) - reinterpret_cast<u64>(info.dli_fbase);
    }
    return reinterpret_cast<u64>(function);
}

u32 SpinLimit() {
    static const u32 limit = std::thread::hardware_concurrency() <= 4 ? 64 : 2048;
    return limit;
}

} // namespace

CommandRecorder::CommandRecorder(Scheduler* scheduler_)
    : ring{new u8[RingSize]()}, scheduler{scheduler_} {
    if (Common::GetEnvSwitch("VANTOR_AB").value_or("") == "publish_big") {
        publish_threshold = 0x4000;
    }
    consumer_thread = std::jthread([this](std::stop_token stop) { ConsumerLoop(stop); });
}

CommandRecorder::~CommandRecorder() {
    Drain();
    consumer_thread.request_stop();
    wake_counter.fetch_add(1, std::memory_order_acq_rel);
    wake_counter.notify_all();
    if (consumer_thread.joinable()) {
        consumer_thread.join();
    }
}

void CommandRecorder::Write(ReplayFunction function, const void* payload, u64 payload_size) {
    const u64 size = HeaderSize + ((payload_size + 15) & ~u64{15});
    ASSERT_MSG(size <= MaxRecordSize, "Recorded command too large: {} bytes", size);
    u64 offset = write_position & RingMask;
    if (RingSize - offset < size) {
        const u64 left = RingSize - offset;
        Reserve(left);
        const Header padding{nullptr, static_cast<u32>(left), 0};
        std::memcpy(ring.get() + offset, &padding, sizeof(padding));
        write_position += left;
        reserved_end = write_position;
        offset = 0;
    }
    Reserve(size);
    const Header header{function, static_cast<u32>(size), 0};
    std::memcpy(ring.get() + offset, &header, sizeof(header));
    if (payload_size > 0) {
        std::memcpy(ring.get() + offset + HeaderSize, payload, payload_size);
    }
    reserved_end = write_position + size;
    Commit();
}

void CommandRecorder::PublishInternal(bool always_wake) {
    last_published = write_position;
    published.exchange(write_position, std::memory_order_acq_rel);
    if (always_wake || consumer_sleeping.load(std::memory_order_acquire)) {
        wake_counter.fetch_add(1, std::memory_order_acq_rel);
        wake_counter.notify_one();
    }
}

void CommandRecorder::Commit() {
    write_position = reserved_end;
    if (write_position - last_published >= publish_threshold) {
        PublishInternal(false);
    }
}

void CommandRecorder::Reserve(u64 n) {
    if (write_position + n - cached_consumer <= RingSize) {
        return;
    }
    cached_consumer = consumer.load(std::memory_order_acquire);
    if (write_position + n - cached_consumer <= RingSize) {
        return;
    }
    PublishInternal(true);
    const u64 start = NowNs();
    while (write_position + n - cached_consumer > RingSize) {
        sched_yield();
        cached_consumer = consumer.load(std::memory_order_acquire);
    }
    producer_stalls.fetch_add(1, std::memory_order_relaxed);
    producer_stall_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
}

void CommandRecorder::Drain() {
    if (write_position != last_published) {
        PublishInternal(false);
    }
    if (consumer.load(std::memory_order_acquire) == write_position) {
        cached_consumer = write_position;
        return;
    }
    const u64 start = NowNs();
    for (u32 reads = 0; consumer.load(std::memory_order_acquire) != write_position; ++reads) {
        if (reads < 256) {
            _mm_pause();
        } else {
            sched_yield();
        }
    }
    cached_consumer = write_position;
    producer_stalls.fetch_add(1, std::memory_order_relaxed);
    producer_stall_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
}

void CommandRecorder::ReplayBindIndexBuffer(const void* payload, VkCommandBuffer* target) {
    const auto* p = static_cast<const BindIndexBufferPayload*>(payload);
    Dispatch().vkCmdBindIndexBuffer(*target, p->buffer, p->offset, p->index_type);
}

void CommandRecorder::ReplayDrawIndexed(const void* payload, VkCommandBuffer* target) {
    const auto* p = static_cast<const DrawIndexedPayload*>(payload);
    Dispatch().vkCmdDrawIndexed(*target, p->index_count, p->instance_count, p->first_index,
                                p->vertex_offset, p->first_instance);
}

void CommandRecorder::ConsumerLoop(std::stop_token stop) {
    Common::SetCurrentThreadName("VantorEmberlin:CommandRecorder");
    Common::SetCurrentThreadHighPriority();
    u64 p = 0;
    while (!stop.stop_requested()) {
        u64 d = published.load(std::memory_order_acquire);
        for (u32 i = 0; d == p && i < SpinLimit(); ++i) {
            _mm_pause();
            d = published.load(std::memory_order_acquire);
        }
        if (d == p) {
            consumer_sleeping.store(true, std::memory_order_seq_cst);
            const u32 seen = wake_counter.load(std::memory_order_seq_cst);
            if (published.load(std::memory_order_seq_cst) == p && !stop.stop_requested()) {
                wake_counter.wait(seen, std::memory_order_seq_cst);
            }
            consumer_sleeping.store(false, std::memory_order_release);
            continue;
        }
        const u64 start = NowNs();
        p = ReplayAt(p, d);
        busy_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
    }
}

u64 CommandRecorder::ReplayAt(u64 p, u64 end) {
    u64 replayed = 0;
    while (p < end) {
        Header header;
        std::memcpy(&header, ring.get() + (p & RingMask), sizeof(header));
        if (header.function == &ReplayBindIndexBuffer &&
            draws_per_multi_draw.load(std::memory_order_relaxed) != 0) {
            const u64 after = TryFusedRun(p, end);
            if (after != p) {
                p = after;
                consumer.store(p, std::memory_order_release);
                continue;
            }
        }
        if (header.function) {
            header.function(ring.get() + (p & RingMask) + HeaderSize, &replay_target);
            ++replayed;
        }
        p += header.size;
        consumer.store(p, std::memory_order_release);
    }
    records_replayed.fetch_add(replayed, std::memory_order_relaxed);
    return p;
}

void CommandRecorder::CountBreaker(ReplayFunction function, bool after_draw) {
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        ReplayFunction current = breakers[i].load(std::memory_order_acquire);
        if (current == nullptr &&
            breakers[i].compare_exchange_strong(current, function, std::memory_order_acq_rel)) {
            current = function;
        }
        if (current == function) {
            (after_draw ? breaks_after : breaks_before)[i].fetch_add(1,
                                                                    std::memory_order_relaxed);
            return;
        }
    }
}

u64 CommandRecorder::TryFusedRun(u64 start, u64 end) {
    const auto* base = ring.get();
    BindIndexBufferPayload bind;
    std::memcpy(&bind, base + (start & RingMask) + HeaderSize, sizeof(bind));
    const bool wide = bind.index_type == VK_INDEX_TYPE_UINT32;
    const u64 mask = wide ? 3 : 1;
    const u32 shift = wide ? 2 : 1;
    const u32 limit = draws_per_multi_draw.load(std::memory_order_relaxed);
    std::vector<VkMultiDrawIndexedInfoEXT> draws;
    draws.reserve(64);
    u64 bound_offset = bind.offset;
    u64 after_last_draw = start;
    u64 offset_at_last_draw = bind.offset;
    u64 records_to_last_draw = 0;
    u32 instance_count = 0;
    u32 first_instance = 0;
    u64 scanned = 0;
    u32 reason = 3;
    u64 p = start;
    while (p < end) {
        if (draws.size() >= limit) {
            reason = 4;
            break;
        }
        Header header;
        std::memcpy(&header, base + (p & RingMask), sizeof(header));
        const u8* payload = base + (p & RingMask) + HeaderSize;
        if (header.function == nullptr) {
            p += header.size; // padding: part of the scan, not a command
            continue;
        }
        if (header.function == &ReplayBindIndexBuffer) {
            BindIndexBufferPayload next;
            std::memcpy(&next, payload, sizeof(next));
            if (next.buffer != bind.buffer || next.index_type != bind.index_type ||
                next.offset < bind.offset || ((next.offset - bind.offset) & mask) != 0) {
                reason = 1;
                break;
            }
            bound_offset = next.offset;
        } else if (header.function == &ReplayDrawIndexed) {
            DrawIndexedPayload draw;
            std::memcpy(&draw, payload, sizeof(draw));
            if (!draws.empty() &&
                (draw.instance_count != instance_count || draw.first_instance != first_instance)) {
                reason = 2;
                break;
            }
            const u64 first = ((bound_offset - bind.offset) >> shift) + draw.first_index;
            if (first > 0xffffffffull) {
                reason = 1;
                break;
            }
            if (draws.empty()) {
                instance_count = draw.instance_count;
                first_instance = draw.first_instance;
            }
            draws.push_back({static_cast<u32>(first), draw.index_count, draw.vertex_offset});
            after_last_draw = p + header.size;
            offset_at_last_draw = bound_offset;
            records_to_last_draw = scanned + 1;
        } else {
            reason = 0;
            CountBreaker(header.function, !draws.empty());
            break;
        }
        ++scanned;
        p += header.size;
    }
    run_end[reason].fetch_add(1, std::memory_order_relaxed);
    if (draws.size() < 2) {
        return start;
    }
    auto& d = Dispatch();
    d.vkCmdBindIndexBuffer(replay_target, bind.buffer, bind.offset, bind.index_type);
    d.vkCmdDrawMultiIndexedEXT(replay_target, static_cast<u32>(draws.size()), draws.data(),
                               instance_count, first_instance,
                               sizeof(VkMultiDrawIndexedInfoEXT), nullptr);
    if (offset_at_last_draw != bind.offset) {
        d.vkCmdBindIndexBuffer(replay_target, bind.buffer, offset_at_last_draw, bind.index_type);
    }
    records_replayed.fetch_add(records_to_last_draw, std::memory_order_relaxed);
    draws_fused.fetch_add(draws.size(), std::memory_order_relaxed);
    multi_draw_calls.fetch_add(1, std::memory_order_relaxed);
    return after_last_draw;
}

CommandRecorder::Stats CommandRecorder::TakeStats() {
    Stats s;
    s.records = records_replayed.exchange(0);
    s.stalls = producer_stalls.exchange(0);
    s.stall_ns = producer_stall_ns.exchange(0);
    s.busy_ns = busy_ns.exchange(0);
    s.draws_fused = draws_fused.exchange(0);
    s.multi_draw_calls = multi_draw_calls.exchange(0);
    for (std::size_t i = 0; i < run_end.size(); ++i) {
        s.run_end[i] = run_end[i].exchange(0);
    }
    struct Entry {
        std::size_t slot;
        u64 before, after;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        if (breakers[i].load()) {
            entries.push_back({i, breaks_before[i].load(), breaks_after[i].load()});
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.before + a.after > b.before + b.after;
    });
    for (std::size_t i = 0; i < entries.size() && i < 8; ++i) {
        const auto& e = entries[i];
        breaks_before[e.slot].store(0);
        breaks_after[e.slot].store(0);
        s.breakers.push_back({ExecutableOffset(breakers[e.slot].load()), e.before, e.after});
    }
    return s;
}

} // namespace Render::Vk
