// The scheduler's GPU measurements: timestamps around command buffers, frame spans, draws and
// dispatches, occlusion queries, and the reports that read them back after each submission.
#include <cstring>
#include <vector>
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/memory_block_use.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_scheduler_report.h"

namespace Render::Vk {

namespace {

// A timing pair is two neighbouring queries, pair * 2 for the start and pair * 2 + 1 for the end,
// so the pool holds 512 queries.
constexpr u32 TimingPairs = 256;
// Kept below TimingPairs so that a full queue of unread entries still leaves a pair over. Past the
// limit a session goes without a timing instead of reusing a pair whose results have not been
// read.
constexpr u32 MaxPendingTimings = 255;
constexpr u32 FrameSpanSlots = 64;
// One below FrameSpanSlots for the same reason: a span being recorded needs a slot that no queued
// span is waiting to read.
constexpr u32 MaxPendingFrameSpans = 63;
constexpr u32 WorkSlots = 64;
// A span takes two queries, so one command buffer can time at most 2048 draws and dispatches. The
// work pool holds 64 * 4096 = 262144 queries in all.
constexpr u32 WorkSlotQueries = 4096;
// Ten seconds. The recorder's report names this interval in its text and CollectGpuTimes assumes
// it for the first report, so a new value has to be carried over to both.
constexpr s64 ReportIntervalNs = 10'000'000'000;
// With fewer command buffers than this the fit is not reported; FitGpuCost keeps the samples and
// waits for more.
constexpr u64 FitMinimum = 100;

// The order is that of the fit's regressors: GpuCostFit::FormatLine names the costs by position,
// so a counter moved or inserted here needs the same change in that text.
constexpr std::array<u32, 6> counted_work{
    Common::Perf::Counter::Draws,
    Common::Perf::Counter::Dispatches,
    Common::Perf::Counter::Barriers,
    Common::Perf::Counter::RenderingBegins,
    Common::Perf::Counter::DrawDispatchSwitches,
    Common::Perf::Counter::BarriersBeforeWork,
};

bool InfoEnabled() {
    return Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info);
}

// Returns a null handle on failure, which callers use as the sign that the measurement is off.
// Pass null for result when the reason is of no interest.
VkQueryPool CreateQueryPool(VkDevice device, VkQueryType type, u32 count, VkResult* result) {
    const VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0, type,
                                     count, 0};
    VkQueryPool pool = VK_NULL_HANDLE;
    const VkResult r = Dispatch().vkCreateQueryPool(device, &info, nullptr, &pool);
    if (result) {
        *result = r;
    }
    if (r != VK_SUCCESS) {
        // The handle started out null, so a non-null one after a failure came from the driver and
        // is released before the error is returned.
        if (pool) {
            Dispatch().vkDestroyQueryPool(device, pool, nullptr);
        }
        return VK_NULL_HANDLE;
    }
    return pool;
}

// Duration in ns of a pair of masked timestamps; 0 unless end > start.
double Duration(u64 start, u64 end, double period) {
    // The comparison has to come first: the difference is unsigned, and a counter that wrapped
    // between the two stamps would otherwise give an enormous time. With start 1000, end 3500 and
    // a period of 2 ns the result is 5000 ns.
    return end > start ? static_cast<double>(end - start) * period : 0.0;
}

// Whether a report timer has run out; a timer of 0 has not started.
bool Due(s64 timer, s64 now) {
    return now - timer >= ReportIntervalNs;
}

} // namespace

// Reads running totals, not counts of one command buffer. OpenSessionProfiling keeps one reading
// in the session and HandOverMeasurements subtracts it from a later one, which is why the values
// are signed.
Scheduler::WorkCounts Scheduler::SumWorkCounters() {
    WorkCounts sums{};
    for (u32 i = 0; i < CountedWork; ++i) {
        sums[i] = static_cast<s64>(Common::Perf::SumCounter(counted_work[i]));
    }
    return sums;
}

// Sets up the timestamp pools once; a further call returns at once while timing_pool exists. The
// steps depend on each other: without timestamps on the queue family nothing is created, and work
// profiling is tried only after the command buffer timings are in place. A missing pool turns off
// its own measurement and is no error for the caller.
void Scheduler::MeasureGpuTime() {
    if (timing_pool) {
        return;
    }
    auto& d = Dispatch();
    const VkDevice device = instance.GetDevice();
    u32 family_count = 0;
    d.vkGetPhysicalDeviceQueueFamilyProperties(instance.GetPhysicalDevice(), &family_count,
                                               nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    d.vkGetPhysicalDeviceQueueFamilyProperties(instance.GetPhysicalDevice(), &family_count,
                                               families.data());
    const u32 family = instance.GetQueueFamilyIndex();
    // Zero valid bits is Vulkan's way of saying that the queue family cannot write timestamps.
    if (family >= families.size() || families[family].timestampValidBits == 0) {
        return;
    }
    const u32 bits = families[family].timestampValidBits;
    timing_pool = CreateQueryPool(device, VK_QUERY_TYPE_TIMESTAMP, TimingPairs * 2, nullptr);
    if (!timing_pool) {
        return;
    }
    {
        // BeginFrameTimestamp tests the pool under the same mutex, so it sees either no pool or a
        // finished one. If creation fails, it hands out NoFrameSlot and frame spans are skipped.
        std::scoped_lock lock{frame_span_mutex};
        frame_span_pool =
            CreateQueryPool(device, VK_QUERY_TYPE_TIMESTAMP, FrameSpanSlots * 2, nullptr);
    }
    timestamp_period = static_cast<double>(instance.GetProperties().limits.timestampPeriod);
    // Bits above timestampValidBits carry no time and are masked off on reading. With 36 valid
    // bits the mask is 0xfffffffff. The case of 64 is separate because shifting a 64-bit value by
    // 64 is undefined.
    timestamp_mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;

    const auto profile = Common::GetEnvSwitch("VANTOR_GPU_PROFILE");
    // The first character alone decides: 1 times the work of all frames, 2 that of one frame in
    // 500, and anything else leaves work profiling off.
    if (!profile || profile->empty() || ((*profile)[0] != '1' && (*profile)[0] != '2')) {
        return;
    }
    const bool every_500th = (*profile)[0] == '2';
    VkResult result = VK_SUCCESS;
    work_pool = CreateQueryPool(device, VK_QUERY_TYPE_TIMESTAMP, WorkSlots * WorkSlotQueries,
                                &result);
    if (!work_pool) {
        LOG_WARNING(Render_Vulkan, "GPU work profiling: no query pool ({})", ResultName(result));
        return;
    }
    free_work_slots.clear();
    // Filled from 63 down to 0, so that taking from the back hands out slot 0 first. The test
    // before the decrement lets the unsigned counter stop at zero.
    for (u32 slot = WorkSlots; slot-- > 0;) {
        free_work_slots.push_back(slot);
    }
    one_frame_in_500 = every_500th;
    // Set last, once the pool and the free slots exist, since the recording methods look at this
    // flag alone before they go on to use them.
    work_profiling = true;
    if (one_frame_in_500) {
        LOG_INFO(Render_Vulkan, "GPU work profiling: one frame in {} (VANTOR_GPU_PROFILE=2)", 500);
    } else {
        LOG_INFO(Render_Vulkan, "GPU work profiling: on (VANTOR_GPU_PROFILE); it slows the GPU");
    }
}

// Vulkan requires that no submitted command buffer still uses a pool being destroyed, so the GPU
// must be done with them first. The handles are set to null, which makes a second call harmless.
void Scheduler::DestroyQueryPools() {
    const VkDevice device = instance.GetDevice();
    for (VkQueryPool* pool : {&timing_pool, &frame_span_pool, &work_pool, &occlusion_pool}) {
        if (*pool) {
            Dispatch().vkDestroyQueryPool(device, *pool, nullptr);
            *pool = VK_NULL_HANDLE;
        }
    }
}

// Starts the measurements of a new command buffer. The session takes a timing pair and, when work
// is profiled, a work slot; either stays unset when none is free, and later steps test for a
// negative number. The resets go in here, at the start of the command buffer, because Vulkan
// forbids them inside a rendering and wants them before the first write.
void Scheduler::OpenSessionProfiling(Session& session) {
    auto& d = Dispatch();
    if (timing_pool && timing_queue.size() < MaxPendingTimings) {
        const u32 pair = next_timing_pair++;
        d.vkCmdResetQueryPool(session.main, timing_pool, pair * 2, 2);
        d.vkCmdWriteTimestamp(session.main, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, timing_pool,
                              pair * 2);
        session.timing_pair = static_cast<s32>(pair);
        // The starting point for the counts of this command buffer. The thread is kept with it,
        // because HandOverMeasurements trusts the difference only when the same thread takes the
        // second reading.
        session.snapshot = SumWorkCounters();
        session.recording_thread = std::this_thread::get_id();
    }
    session.frame_number = Common::Perf::FrameCounter().load(std::memory_order_relaxed);
    // Commands counted before this point belong to the previous command buffer and must not be
    // charged to the first span of this one.
    span_counters = {};
    // In the sparse mode frames 500, 1000 and so on are measured. When all 64 slots wait for the
    // GPU, the session runs without one and its commands are not timed.
    if (work_profiling && !free_work_slots.empty() &&
        (!one_frame_in_500 || session.frame_number % 500 == 0)) {
        const u32 slot = free_work_slots.back();
        free_work_slots.pop_back();
        session.work_slot = static_cast<s32>(slot);
        // The whole slot is reset, since the number of spans to come is not known yet.
        d.vkCmdResetQueryPool(session.main, work_pool, slot * WorkSlotQueries, WorkSlotQueries);
    }
}

// Moves the session's measurements into the queues that CollectWorkTimes and FitGpuCost drain once
// the GPU has passed the given tick. Entries have to arrive in rising tick order, as both readers
// stop at the first one that is not finished. The slot and pair are set to -1 so that they are not
// handed over twice.
void Scheduler::HandOverMeasurements(Session& session, u64 tick) {
    if (session.work_slot >= 0) {
        const u32 slot = static_cast<u32>(session.work_slot);
        // No span was completed, so there is nothing to read back and the slot can be used again
        // without waiting for the GPU.
        if (session.span_labels.empty()) {
            free_work_slots.push_back(slot);
        } else {
            work_queue.push_back({tick, slot, session.queries_used,
                                  std::move(session.span_labels), session.frame_number,
                                  std::move(session.span_counter_list)});
        }
        session.work_slot = -1;
    }
    if (session.timing_pair >= 0) {
        TimingEntry entry{tick, static_cast<u32>(session.timing_pair), {}, false};
        // On another thread the entry stays invalid: its time still counts as GPU busy time, but
        // the fit leaves it out, as the work counts could not be matched to it.
        if (session.recording_thread == std::this_thread::get_id()) {
            const WorkCounts now = SumWorkCounters();
            for (u32 i = 0; i < CountedWork; ++i) {
                entry.deltas[i] = now[i] - session.snapshot[i];
            }
            entry.valid = true;
        }
        timing_queue.push_back(entry);
        session.timing_pair = -1;
    }
}

// Three image barriers of which two change the layout add 1 to Barriers, 3 to BarrierImages and 2
// to LayoutChanges.
void Scheduler::CountBarrier(const VkDependencyInfo& info) {
    if (!work_profiling) {
        return;
    }
    CountSpan(SpanCounter::Barriers);
    CountSpan(SpanCounter::BarrierImages, info.imageMemoryBarrierCount);
    u32 layouts = 0;
    for (u32 i = 0; i < info.imageMemoryBarrierCount; ++i) {
        layouts += info.pImageMemoryBarriers[i].oldLayout != info.pImageMemoryBarriers[i].newLayout;
    }
    CountSpan(SpanCounter::LayoutChanges, layouts);
    for (u32 i = 0; i < info.memoryBarrierCount; ++i) {
        const auto& m = info.pMemoryBarriers[i];
        if ((m.srcStageMask & VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT) &&
            (m.dstStageMask & VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT)) {
            // Counted once a call, however many of its memory barriers wait for all commands on
            // both sides; hence the break.
            CountSpan(SpanCounter::FullWaits);
            break;
        }
    }
}

// Opens a span ahead of a draw or dispatch, to be closed by EndGpuTimestamp. When no timestamp can
// be written, span_open is cleared so that the matching end writes none either.
void Scheduler::BeginGpuTimestamp() {
    // Without work profiling no session has a slot; the session list is left alone, as the
    // recording thread may be changing it.
    if (!work_profiling) {
        ++untimed_commands;
        return;
    }
    Session& session = sessions.back();
    if (session.work_slot < 0) {
        session.span_open = false;
        // In the sparse mode a session without a slot is the normal case, so its commands are not
        // reported as untimed.
        if (!one_frame_in_500) {
            ++untimed_commands;
        }
        return;
    }
    // Room for the end is checked along with the begin, so an open span can always be closed. With
    // 4094 queries used the last span still fits; with 4095 it does not.
    if (session.queries_used + 2 > WorkSlotQueries) {
        session.span_open = false;
        ++untimed_commands;
        return;
    }
    const u32 query = static_cast<u32>(session.work_slot) * WorkSlotQueries + session.queries_used;
    Sink().Emit([pool = work_pool, query](VkCommandBuffer cmd) {
        Dispatch().vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, pool, query);
    });
    // A begin after a begin leaves the first one's timestamp unused: each label keeps the
    // query of its own begin, so later pairs stay aligned.
    session.span_first_query = session.queries_used++;
    session.span_open = true;
    // What was counted between the last span and this one, such as barriers and copies, is set
    // aside for this span. It explains the time spent before the command, not inside it.
    session.pending_span_counters = span_counters;
    span_counters = {};
}

// Closes the open span and files it under the kind and value given. Without an open span it does
// nothing. The end lands on the query right after the begin, so the label stores the first query
// only and CollectWorkTimes adds one.
void Scheduler::EndGpuTimestamp(u8 kind, u64 value) {
    if (!work_profiling) {
        return;
    }
    Session& session = sessions.back();
    const bool open = session.span_open;
    session.span_open = false;
    if (!open) {
        return;
    }
    const u32 query = static_cast<u32>(session.work_slot) * WorkSlotQueries + session.queries_used;
    Sink().Emit([pool = work_pool, query](VkCommandBuffer cmd) {
        Dispatch().vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, pool, query);
    });
    ++session.queries_used;
    session.span_labels.push_back({kind, value, session.span_first_query});
    // Pushed together with the label: CollectWorkTimes matches the two lists by index.
    session.span_counter_list.push_back(session.pending_span_counters);
    // Whatever was counted while the span was open is dropped, so the next span starts from zero.
    span_counters = {};
}

// Keeps a stock of reset queries between occlusion_begun and occlusion_reset_position. Both
// positions keep growing and are taken modulo the pool size to find a query. The reset position
// moves by whole groups, so the pool size has to be a multiple of OcclusionResetGroup or a reset
// would run past the end of the pool.
void Scheduler::RefillOcclusionWindow() {
    if (!occlusion_pool || rendering ||
        occlusion_reset_position - occlusion_begun >= OcclusionResetGroup) {
        return;
    }
    // Queries are reset outside a rendering only, a group at a time ahead of use.
    const u32 first = occlusion_reset_position % OcclusionPoolSize;
    Sink().Emit([pool = occlusion_pool, first](VkCommandBuffer cmd) {
        Dispatch().vkCmdResetQueryPool(cmd, pool, first, OcclusionResetGroup);
    });
    occlusion_reset_position += OcclusionResetGroup;
}

// Starts a logical query that may be made of several Vulkan queries, as one begun inside a
// rendering must also end inside it. The pool is created on first use. If that fails, the query
// stays inactive and EndOcclusionQuery reports it as incomplete.
void Scheduler::BeginOcclusionQuery() {
    if (!occlusion_pool) {
        occlusion_pool = CreateQueryPool(instance.GetDevice(), VK_QUERY_TYPE_OCCLUSION,
                                         OcclusionPoolSize, nullptr);
        if (!occlusion_pool) {
            return;
        }
    }
    RefillOcclusionWindow();
    occlusion_active = true;
    occlusion_incomplete = false;
    occlusion_indices.clear();
    // Inside a rendering the Vulkan query can start there; outside one there is nothing to begin
    // yet.
    occlusion_begin_pending = rendering;
}

void Scheduler::BeginOcclusionInRendering() {
    // No reset query is left, and none can be reset inside a rendering. This part goes uncounted,
    // so the whole result is marked incomplete rather than passed off as a full count.
    if (occlusion_begun == occlusion_reset_position) {
        occlusion_incomplete = true;
        return;
    }
    const u32 index = occlusion_begun++ % OcclusionPoolSize;
    Sink().Emit([pool = occlusion_pool, index](VkCommandBuffer cmd) {
        Dispatch().vkCmdBeginQuery(cmd, pool, index, 0);
    });
    occlusion_indices.push_back(index);
    occlusion_running = true;
}

// Ends the query begun last, whose index is at the back of the list. A call with none running does
// nothing, so EndOcclusionQuery can call it without checking.
void Scheduler::EndOcclusionInRendering() {
    if (!occlusion_running) {
        return;
    }
    Sink().Emit([pool = occlusion_pool, index = occlusion_indices.back()](VkCommandBuffer cmd) {
        Dispatch().vkCmdEndQuery(cmd, pool, index);
    });
    occlusion_running = false;
}

Scheduler::OcclusionQueries Scheduler::EndOcclusionQuery() {
    // Has to come before the list is moved out, because it takes the running query's index from
    // it.
    EndOcclusionInRendering();
    occlusion_begin_pending = false;
    OcclusionQueries result{occlusion_pool, std::move(occlusion_indices),
                            occlusion_incomplete || !occlusion_active};
    occlusion_indices.clear();
    occlusion_active = false;
    return result;
}

// Begins a span and returns its slot, which the caller passes to EndFrameTimestamp. The reset is
// recorded into cmd too, so the call must come outside a rendering. NoFrameSlot means that the
// span is not measured; the end accepts it and does nothing.
u32 Scheduler::BeginFrameTimestamp(VkCommandBuffer cmd) {
    std::scoped_lock lock{frame_span_mutex};
    if (!frame_span_pool || frame_span_queue.size() >= MaxPendingFrameSpans) {
        return NoFrameSlot;
    }
    const u32 slot = next_frame_span_slot;
    next_frame_span_slot = (next_frame_span_slot + 1) % FrameSpanSlots;
    auto& d = Dispatch();
    d.vkCmdResetQueryPool(cmd, frame_span_pool, slot * 2, 2);
    d.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, frame_span_pool, slot * 2);
    return slot;
}

void Scheduler::EndFrameTimestamp(VkCommandBuffer cmd, u32 slot, u32 kind) {
    // The kind indexes two-element arrays in CollectGpuSpans, so a larger one is turned away here.
    if (slot == NoFrameSlot || kind >= 2) {
        return;
    }
    std::scoped_lock lock{frame_span_mutex};
    Dispatch().vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, frame_span_pool,
                                   slot * 2 + 1);
    // The tick tells CollectGpuSpans when the results can be read.
    frame_span_queue.push_back({master_semaphore.CurrentTick(), slot, kind});
}

// A source left empty is allowed. Without image_bytes, however, CollectGpuTimes writes no memory
// report for this scheduler at all, whatever the other sources are.
void Scheduler::SetMemoryReportSources(MemoryReportSources sources) {
    // The buffer tally is process-wide: a caller that names no source of its own gets it.
    if (!sources.buffers) {
        sources.buffers = [] { return DescribeGpuMemoryUse(); };
    }
    std::scoped_lock lock{*queue_mutex};
    memory_sources = std::move(sources);
}

// Reads two neighbouring queries without waiting: if either is not available the result is not
// VK_SUCCESS, and start and end are left as they were. Callers check the tick first, so that the
// GPU has finished with them.
bool Scheduler::ReadTimestampPair(VkQueryPool pool, u32 first, u64& start, u64& end) const {
    std::array<u64, 2> values{};
    const VkResult r = Dispatch().vkGetQueryPoolResults(
        instance.GetDevice(), pool, first, 2, sizeof(values), values.data(), sizeof(u64),
        VK_QUERY_RESULT_64_BIT);
    if (r != VK_SUCCESS) {
        return false;
    }
    start = values[0] & timestamp_mask;
    end = values[1] & timestamp_mask;
    return true;
}

void Scheduler::CollectGpuTimes() {
    const s64 now = Common::SteadyNowNs();
    if (recorder && (recorder_report_time == 0 || Due(recorder_report_time, now))) {
        // The first report has no earlier time to measure from, so it takes ten seconds as its
        // span.
        const double seconds =
            recorder_report_time == 0 ? 10.0 : static_cast<double>(now - recorder_report_time) / 1e9;
        recorder_report_time = now;
        const u64 frame = Common::Perf::FrameCounter().load(std::memory_order_relaxed);
        const u64 frames = frame - recorder_report_frames;
        recorder_report_frames = frame;
        // Taken even when logging is off, so that a report written later does not cover the whole
        // time since the start.
        const CommandRecorder::Stats stats = recorder->TakeStats();
        if (InfoEnabled()) {
            for (const auto& line : RecorderReportLines(stats, frames ? frames : 1, seconds)) {
                LOG_INFO(Render_Vulkan, "{}", line);
            }
        }
    }
    // A timer of 0 lets the first call through, so the first memory report does not wait ten
    // seconds.
    if (memory_report_time != 0 && !Due(memory_report_time, now)) {
        return;
    }
    memory_report_time = now;
    // The figures are the device's and the process's: only the scheduler that the texture
    // cache reports its images through writes them, where each scheduler wrote the same lines.
    if (!InfoEnabled() || !memory_sources.image_bytes) {
        return;
    }
    MemoryReportFacts facts;
    if (instance.Flags().memory_budget) {
        VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
        VkPhysicalDeviceMemoryProperties2 props{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2, &budget};
        Dispatch().vkGetPhysicalDeviceMemoryProperties2(instance.GetPhysicalDevice(), &props);
        for (const u32 heap : instance.GetDeviceLocalHeaps()) {
            facts.used += budget.heapUsage[heap];
            facts.budget += budget.heapBudget[heap];
        }
    } else {
        // Without the driver's figures (a device without the budget extension, the CPU device
        // among them): what the program's own allocator holds in the same heaps, against the
        // budget fixed at start. The split below is the program's own in either case.
        const std::vector<VkDeviceSize> use = instance.GetAllocator().HeapUse();
        for (const u32 heap : instance.GetDeviceLocalHeaps()) {
            facts.used += heap < use.size() ? use[heap] : 0;
        }
        facts.budget = instance.GetVramBudget();
    }
    facts.at_start = instance.GetVramUsageAtStart();
    const AllocatorStatistics stats = instance.GetAllocator().GetStatistics();
    facts.block_bytes = stats.block_bytes;
    facts.allocation_bytes = stats.allocation_bytes;
    facts.staging = {g_staging_device_bytes.load(std::memory_order_relaxed),
                     g_staging_upload_bytes.load(std::memory_order_relaxed),
                     g_staging_readback_bytes.load(std::memory_order_relaxed)};
    auto& deferred_free = DeferredFree::Get();
    facts.pending_frees = deferred_free.PendingCount();
    facts.pending_free_bytes = deferred_free.PendingBytes();
    facts.deferred_operations = deferred_pending.load(std::memory_order_relaxed);
    for (const auto& line : MemoryReportLines(facts, memory_sources)) {
        LOG_INFO(Render_Vulkan, "{}", line);
    }
}

// Drains the finished command buffer timings into the busy total and the cost fit, and reports the
// fit when it is due.
void Scheduler::FitGpuCost() {
    const s64 now = Common::SteadyNowNs();
    if (fit_report_time == 0) {
        fit_report_time = now;
    }
    const u64 gpu = GpuTick();
    while (!timing_queue.empty() && timing_queue.front().tick <= gpu) {
        const TimingEntry entry = timing_queue.front();
        timing_queue.pop_front();
        u64 start = 0, end = 0;
        // The entry has already left the queue, so a failed or empty reading is lost as a sample
        // and does not block those behind it.
        if (!ReadTimestampPair(timing_pool, entry.pair * 2, start, end) || end <= start) {
            continue;
        }
        // Overlapping command buffers count once in the busy total.
        if (end > last_gpu_end) {
            // Buffers running from 100 to 300 and from 250 to 400 add 200 and then 100, not 150.
            // One that lies wholly inside time already counted adds nothing.
            const u64 from = std::max(start, last_gpu_end);
            Common::Perf::CurrentThreadCounters().Add(
                Common::Perf::Counter::GpuBusyNs,
                static_cast<u64>(Duration(from, end, timestamp_period)));
            last_gpu_end = end;
        }
        if (entry.valid) {
            GpuCostFit::Counts x{};
            for (u32 i = 0; i < CountedWork; ++i) {
                x[i] = static_cast<double>(entry.deltas[i]);
            }
            // The fit gets the full length of the command buffer, overlap included, in
            // microseconds.
            fit.Add(x, Duration(start, end, timestamp_period) / 1000.0);
        }
    }
    // A due report with too few samples leaves the timer alone, so it is written as soon as the
    // hundredth sample is in.
    if (Due(fit_report_time, now) && fit.Count() >= FitMinimum) {
        fit_report_time = now;
        LOG_INFO(Render_Vulkan, "{}", GpuCostFit::FormatLine(fit.Solve()));
        fit.Clear();
    }
}

void Scheduler::CollectGpuSpans() {
    static constexpr std::array<const char*, 2> names{"DLSS evaluate",
                                                      "DLSS composite and post pass"};
    // Held throughout, since the begin and end of a frame span use the same queue and may run on
    // another thread.
    std::scoped_lock lock{frame_span_mutex};
    const s64 now = Common::SteadyNowNs();
    const u64 frame = Common::Perf::FrameCounter().load(std::memory_order_relaxed);
    if (span_report_time == 0) {
        span_report_time = now;
        span_report_frames = frame;
    }
    const u64 gpu = GpuTick();
    while (!frame_span_queue.empty() && frame_span_queue.front().tick <= gpu) {
        const FrameSpan span = frame_span_queue.front();
        frame_span_queue.pop_front();
        u64 start = 0, end = 0;
        if (ReadTimestampPair(frame_span_pool, span.slot * 2, start, end) && end > start) {
            span_sums[span.kind] += Duration(start, end, timestamp_period) / 1000.0;
            ++span_counts[span.kind];
        }
    }
    if (!Due(span_report_time, now)) {
        return;
    }
    // At least 1, as it divides the sums below. Over 1200 frames, 600 spans of 900 ms in all are
    // shown as 0.75 ms a frame and 1.50 ms each.
    const u64 frames = frame - span_report_frames ? frame - span_report_frames : 1;
    span_report_time = now;
    span_report_frames = frame;
    for (u32 kind = 0; kind < 2; ++kind) {
        if (span_counts[kind] != 0) {
            LOG_INFO(Render_Vulkan, "GPU span a frame: {} {:.2f} ms ({:.2f} ms each)", names[kind],
                     span_sums[kind] / 1000.0 / static_cast<double>(frames),
                     span_sums[kind] / 1000.0 / static_cast<double>(span_counts[kind]));
        }
        span_sums[kind] = 0;
        span_counts[kind] = 0;
    }
}

// Reads back the timed draws and dispatches of finished command buffers, adds them up by label,
// and writes a report. Slots taken in OpenSessionProfiling come back to the free list here.
void Scheduler::CollectWorkTimes() {
    if (!work_profiling) {
        return;
    }
    const s64 now = Common::SteadyNowNs();
    const u64 frame = Common::Perf::FrameCounter().load(std::memory_order_relaxed);
    if (work_report_time == 0) {
        work_report_time = now;
        work_report_frames = frame;
    }
    const u64 gpu = GpuTick();
    std::vector<u64> stamps;
    while (!work_queue.empty() && work_queue.front().tick <= gpu) {
        WorkEntry entry = std::move(work_queue.front());
        work_queue.pop_front();
        // Returned before the reading, so that a failed one does not lose the slot for good.
        free_work_slots.push_back(entry.slot);
        stamps.assign(entry.queries_used, 0);
        // All queries below queries_used were written, abandoned begins included, so one read
        // without waiting can succeed for the whole range.
        const VkResult r = Dispatch().vkGetQueryPoolResults(
            instance.GetDevice(), work_pool, entry.slot * WorkSlotQueries, entry.queries_used,
            stamps.size() * sizeof(u64), stamps.data(), sizeof(u64), VK_QUERY_RESULT_64_BIT);
        if (r != VK_SUCCESS) {
            continue;
        }
        // Several command buffers of one frame carry the same number and count as one frame.
        if (entry.frame_number != last_frame_number) {
            last_frame_number = entry.frame_number;
            ++frames_seen;
        }
        const auto stamp = [&](u32 query) { return stamps[query] & timestamp_mask; };
        for (std::size_t j = 0; j < entry.labels.size(); ++j) {
            const SpanLabel& label = entry.labels[j];
            const double gpu_us =
                Duration(stamp(label.first_query), stamp(label.first_query + 1),
                         timestamp_period) /
                1000.0;
            double before_us = 0;
            if (j > 0) {
                // The gap runs from the end of the previous span to this begin. With queries 0 and
                // 1 for one span, 2 for an abandoned begin and 3 and 4 for the next span, the
                // labels hold 0 and 3 and the gap is measured from query 1 to query 3.
                const u32 previous_end = entry.labels[j - 1].first_query + 1;
                before_us = Duration(stamp(previous_end), stamp(label.first_query),
                                     timestamp_period) /
                            1000.0;
            }
            work_statistics.AddSpan(label, gpu_us, before_us,
                                    j < entry.counters.size() ? &entry.counters[j] : nullptr);
        }
    }
    u64 frames = 0;
    if (one_frame_in_500) {
        // The sparse mode goes by measured frames, not by the clock: a report waits for two of
        // them, and the sums are divided by the frames measured, not by the frames that passed.
        if (frames_seen < 2) {
            return;
        }
        frames = frames_seen;
    } else {
        if (!Due(work_report_time, now)) {
            return;
        }
        frames = frame - work_report_frames ? frame - work_report_frames : 1;
    }
    work_report_time = now;
    work_report_frames = frame;
    frames_seen = 0;
    LOG_INFO(Render_Vulkan, "{}",
             work_statistics.FormatLine(static_cast<double>(frames), untimed_commands));
    work_statistics.Clear();
    untimed_commands = 0;
}

} // namespace Render::Vk
