// What works: submissions, submit-and-flip, the end of frame with its pacing, compute rings
// and their doorbells, all checked against mapped memory; the debugger's pause at submission
// and its queue dumps go to the debug state (nowhere until a debugger installs one).

#include "core/libraries/gnmdriver/gnmdriver.h"
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "common/ab_variant.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/thread.h"
#include "core/debug_state.h"
#include "core/guest_copy.h"
#include "core/emulator_settings.h"
#include "core/libraries/gnmdriver/cmd_writer.h"
#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/gnm_commands.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/videoout/video_out.h"
#include "core/platform/irq_controller.h"
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/liverpool.h"
#include "render/dlss_marks.h"

namespace Libraries::GnmDriver {

namespace {

constexpr u32 MaxSizeInBytes = 0x3FFFFC;
/// The most buffers one submission takes (our bound: the lists are copied in whole).
constexpr u32 MaxSubmitBuffers = 4096;

constexpr u32 MarkerFlip = 0x68750777;
constexpr u32 MarkerFlipLabel = 0x68750778;
constexpr u32 MarkerFlipEop = 0x68750780;
constexpr u32 MarkerFlipEopLabel = 0x68750781;
constexpr u32 MarkerPatched = 0x68750776;

constexpr u32 MaxVqid = AmdGpu::Liverpool::NumQueues - 1;

// The submit lock guards everything below it.
std::mutex g_submit_mutex;
AmdGpu::Liverpool* g_liverpool = nullptr;
AmdGpu::GuestMemory* g_memory = nullptr;
bool g_initial_state_queued = false;
u64 g_frames_submitted = 0;
// The GPU went away while the game still runs (the process is ending): the game's later
// submissions are dropped with one line, not an error each.
bool g_gpu_stopped = false;
bool g_drop_logged = false;

std::atomic<u32> g_sdk_version{0};

// The submission lock of the frames-in-flight limit 0: set at a frame end with work pending,
// cleared by the GPU-idle interrupt.
std::mutex g_submission_lock_mutex;
std::condition_variable g_submission_lock_cv;
std::atomic<bool> g_submission_lock{false};

/// Numbers the debugger's dumps within a frame.
struct DumpCounter {
    u64 frame = ~0ull;
    u32 number = 0;

    /// The number of a submission's first buffer (first) or of a later one.
    u32 Next(u64 frames_submitted, bool first) {
        if (!first) {
            number = 0;
            return 0;
        }
        number = frame == frames_submitted ? number + 1 : 0;
        frame = frames_submitted;
        return number;
    }
};
DumpCounter g_graphics_dumps;
DumpCounter g_compute_dumps;

bool DumpingQueues() {
    return Core::GetDebugState().FramesLeftToDump() > 0;
}

/// With the submit lock held: the debugger's pause at the next submission, unless it is
/// dumping (the game must run on to fill the frames it asked for).
void PauseIfAsked() {
    auto& debug = Core::GetDebugState();
    if (debug.PauseAtSubmitRequested() && !DumpingQueues()) {
        debug.PauseGuestThreads();
    }
}

std::vector<u32> CopyWords(const u32* words, u64 count) {
    return {words, words + count};
}

/// Copies of a submission's buffer pair for the debugger (unmapped ones are left out).
void DumpGraphics(u32 position, std::span<const u32> dcb, std::span<const u32> ccb) {
    const u32 number = g_graphics_dumps.Next(g_frames_submitted, position == 0);
    auto& debug = Core::GetDebugState();
    for (const auto& [kind, span] : {std::pair{Core::QueueDumpKind::DrawEngine, dcb},
                                     std::pair{Core::QueueDumpKind::ConstantEngine, ccb}}) {
        const VAddr address = reinterpret_cast<VAddr>(span.data());
        if (!g_memory || span.empty() || g_memory->IsMapped(address, span.size_bytes())) {
            debug.PushQueueDump(kind, number, position, CopyWords(span.data(), span.size()),
                                address);
        }
    }
}

/// A copy of a doorbell's words for the debugger; when they start with an indirect buffer,
/// the words of that buffer.
void DumpCompute(u32 vqid, const u32* words, u32 count) {
    constexpr u32 IndirectBufferOpcode = 0x3F;
    VAddr address = reinterpret_cast<VAddr>(words);
    u64 dwords = count;
    if (count >= 4 && ((words[0] >> 8) & 0xFF) == IndirectBufferOpcode) {
        address = words[1] | (VAddr{words[2] & 0xFFFF} << 32);
        dwords = words[3] & 0xFFFFF;
    }
    if (g_memory && dwords != 0 && !g_memory->IsMapped(address, dwords * 4)) {
        LOG_ERROR(Lib_GnmDriver, "Dump of vqid {}: {:#x} is not in mapped memory", vqid, address);
        return;
    }
    const u32 number = g_compute_dumps.Next(g_frames_submitted, true);
    Core::GetDebugState().PushQueueDump(Core::QueueDumpKind::Compute, number, vqid,
                                        CopyWords(reinterpret_cast<const u32*>(address), dwords),
                                        address);
}

void OnGpuIdle() {
    {
        std::scoped_lock lock{g_submission_lock_mutex};
        g_submission_lock.store(false);
    }
    g_submission_lock_cv.notify_all();
}

/// With the submit lock held, at the start of every submission entry point.
void WaitFramesInFlight() {
    if (!g_liverpool) {
        return;
    }
    const u32 limit = g_liverpool->FramesInFlight();
    if (limit != 0) {
        if (g_frames_submitted > limit) {
            g_liverpool->WaitFramesRetired(g_frames_submitted - limit);
        }
        return;
    }
    if (!g_submission_lock.load()) {
        return;
    }
    // An idle interrupt that never comes (a GPU waiting for the game) does not hold the game
    // for ever: the same let-go rule as the frame wait.
    std::unique_lock lock{g_submission_lock_mutex};
    const auto outcome = g_liverpool->WaitOrLetGo(lock, g_submission_lock_cv,
                                                  [] { return !g_submission_lock.load(); });
    if (outcome.let_go && (outcome.let_go_count <= 20 || outcome.let_go_count % 1000 == 0)) {
        LOG_WARNING(Render,
                    "Submission wait: guest let go after {:.0f} ms, the graphics queue {} ({} so "
                    "far)",
                    static_cast<double>(outcome.waited_ns) / 1e6,
                    outcome.stuck ? "waiting on a condition" : "not progressing",
                    outcome.let_go_count);
    }
}

s32 CheckSizes(u32 count, const u32* dcb_sizes, const u32* ccb_sizes) {
    for (u32 i = 0; i < count; i++) {
        if (dcb_sizes[i] == 0) {
            LOG_ERROR(Lib_GnmDriver, "Submitting a null DCB {}", i);
            return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
        }
        if (dcb_sizes[i] > MaxSizeInBytes) {
            LOG_ERROR(Lib_GnmDriver, "dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      dcb_sizes[i]);
            return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
        }
        if (ccb_sizes && ccb_sizes[i] > MaxSizeInBytes) {
            LOG_ERROR(Lib_GnmDriver, "ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      ccb_sizes[i]);
            return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
        }
    }
    return 0;
}

/// The game's buffer lists, copied in before anything reads them.
struct SubmitLists {
    std::vector<VAddr> dcb_addrs;
    std::vector<u32> dcb_sizes;
    std::vector<VAddr> ccb_addrs; ///< empty when the game gave none
    std::vector<u32> ccb_sizes;   ///< empty when the game gave none
};

/// Copies count entries of each list the game gave; false (and its line) when one cannot be
/// read. The lists are the driver call's records: a bad one is refused, never followed.
bool CopySubmitLists(u32 count, const VAddr* dcb_addrs, const u32* dcb_sizes,
                     const VAddr* ccb_addrs, const u32* ccb_sizes, SubmitLists& out) {
    if (count > MaxSubmitBuffers) {
        LOG_ERROR(Lib_GnmDriver, "{} buffers in one submission, at most {}", count,
                  MaxSubmitBuffers);
        return false;
    }
    const auto copy = [count](auto& list, const auto* guest) {
        if (guest == nullptr) {
            return true;
        }
        list.resize(count);
        return Core::CopyFromGuest(list.data(), guest, u64{count} * sizeof(list[0]));
    };
    if (!copy(out.dcb_addrs, dcb_addrs) || !copy(out.dcb_sizes, dcb_sizes) ||
        !copy(out.ccb_addrs, ccb_addrs) || !copy(out.ccb_sizes, ccb_sizes)) {
        LOG_ERROR(Lib_GnmDriver, "The submission's buffer lists cannot be read");
        return false;
    }
    return true;
}

/// With the submit lock held: work that reached no command processor.
void LogDropped(const std::string& what) {
    if (!g_gpu_stopped) {
        LOG_ERROR(Lib_GnmDriver, "No command processor, {} dropped", what);
        return;
    }
    if (!std::exchange(g_drop_logged, true)) {
        LOG_INFO(Lib_GnmDriver, "The GPU has stopped: the game's work is dropped from here on "
                                "({} first)", what);
    }
}

template <typename T>
const T* ListOrNull(const std::vector<T>& list) {
    return list.empty() ? nullptr : list.data();
}

// 0, or the invalid-argument status when the command processor refused a buffer (the others
// are still queued).
s32 SubmitToLiverpool(u32 count, const VAddr* dcb_addrs, const u32* dcb_sizes,
                      const VAddr* ccb_addrs, const u32* ccb_sizes) {
    PauseIfAsked();
    if (!g_liverpool) {
        LogDropped(fmt::format("{} buffers", count));
        return 0;
    }
    if (!g_initial_state_queued) {
        const auto which = SelectInitialState(g_sdk_version.load(), Kernel::IsNeoModeEnabled());
        g_liverpool->SubmitGraphics(InitialStateBuffer(which), {});
        g_initial_state_queued = true;
    }
    s32 status = 0;
    for (u32 i = 0; i < count; i++) {
        const std::span<const u32> dcb{reinterpret_cast<const u32*>(dcb_addrs[i]),
                                       dcb_sizes[i] / 4};
        std::span<const u32> ccb;
        if (ccb_addrs && ccb_sizes) {
            ccb = {reinterpret_cast<const u32*>(ccb_addrs[i]), ccb_sizes[i] / 4};
        }
        if (DumpingQueues()) {
            DumpGraphics(i, dcb, ccb);
        }
        // The command processor refuses (and logs) spans outside mapped memory.
        if (!g_liverpool->SubmitGraphics(dcb, ccb)) {
            status = ORBIS_GNM_ERROR_INVALID_ARGUMENT;
        }
    }
    return status;
}

u32 Low(VAddr address) {
    return static_cast<u32>(address) & ~3u;
}

u32 High(VAddr address) {
    return static_cast<u32>(address >> 32);
}

} // namespace

void SetGpu(AmdGpu::Liverpool* liverpool, AmdGpu::GuestMemory* memory) {
    std::scoped_lock lock{g_submit_mutex};
    // The constant buffers the command processor and the shader translator read in place.
    const std::array<std::span<const u32>, 4> regions{
        InitialStateStorage(), EmbeddedShaderBlob(EmbeddedShader::Pixel0),
        EmbeddedShaderBlob(EmbeddedShader::Pixel1), EmbeddedShaderBlob(EmbeddedShader::Vertex0)};
    if (g_memory) {
        for (const auto region : regions) {
            g_memory->RemoveHostRegion(region.data());
        }
    }
    if (g_liverpool && !liverpool) {
        g_gpu_stopped = true;
    } else if (liverpool) {
        g_gpu_stopped = false;
        g_drop_logged = false;
    }
    g_liverpool = liverpool;
    g_memory = memory;
    if (g_memory) {
        for (const auto region : regions) {
            g_memory->AddHostRegion(region.data(), region.size_bytes());
        }
    }
    auto& irq = Platform::IrqController::Instance();
    if (liverpool) {
        irq.Register(Platform::InterruptId::Idle, [](Platform::InterruptId) { OnGpuIdle(); }, 0);
    } else {
        irq.Unregister(Platform::InterruptId::Idle, 0);
        OnGpuIdle();
    }
}

u32 CompiledSdkVersion() {
    return g_sdk_version.load();
}

void SetCompiledSdkVersion(u32 version) {
    g_sdk_version.store(version);
}

u64 FramesSubmitted() {
    std::scoped_lock lock{g_submit_mutex};
    return g_frames_submitted;
}

u32 ReadCompiledSdkVersion(s32 (*query)(s32*)) {
    s32 version = 0;
    return query(&version) == 0 ? static_cast<u32>(version) : 0;
}

void ReserveCopyBuffers(AmdGpu::Liverpool& liverpool, bool copy_gpu_buffers) {
    if (copy_gpu_buffers) {
        liverpool.ReserveCopyBuffers(CopyReserveDwords);
    }
}

void ResetSubmissionState() {
    std::scoped_lock lock{g_submit_mutex};
    g_initial_state_queued = false;
    g_frames_submitted = 0;
    g_graphics_dumps = {};
    g_compute_dumps = {};
    g_submission_lock.store(false);
}

u32 FramesInFlight() {
    static const u32 limit = [] {
        const auto text = Common::GetEnvSwitch("VANTOR_FRAMES_IN_FLIGHT");
        if (!text || EmulatorSettingsImpl::GetInstance()->GetCopyGpuBuffers()) {
            return 0u;
        }
        const s64 value = Common::ParseEnvNumber(*text).value_or(0);
        // Taken as unsigned: negative values are large.
        const u32 limit = static_cast<u32>(value) >= 2 ? 2u : static_cast<u32>(value);
        LOG_INFO(Render, "Frames in flight: {}", limit);
        return limit;
    }();
    return limit;
}

s32 CheckFlipRequest(std::span<const u32> buffer, u32 display_buffer_index) {
    if (buffer.size() < FlipRequestDwords) {
        LOG_ERROR(Lib_GnmDriver, "Last DCB of {} dwords cannot hold a flip request",
                  buffer.size());
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    const auto area = buffer.last(FlipRequestDwords);
    if (area[0] != FlipRequestHeader) {
        LOG_ERROR(Lib_GnmDriver, "Can't find `prepareFlip` packet");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    if (area[1] == MarkerFlipLabel && (area[2] & 3) != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid flip packet");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    if (display_buffer_index == 0xFFFFFFFF) {
        LOG_ERROR(Lib_GnmDriver, "Invalid VO buffer index");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

namespace {

/// WRITE_DATA's control dword: the destination select (bits 8 to 11) is memory.
constexpr u32 WriteDataToMemory = AmdGpu::WriteDataDstMemory << 8;
/// EVENT_WRITE_EOP's event dword: event type, event index (end of pipe) and cache action.
constexpr AmdGpu::Pm4Field EopCacheAction{12, 6};
constexpr u32 EopEventIndex = 5;

/// A WRITE_DATA of one dword to memory (5 dwords).
void PutMemoryWrite(CmdWriter& w, VAddr address, u32 value) {
    w.Put(Type3(AmdGpu::PM4ItOpcode::WriteData, 4))
        .Put(WriteDataToMemory)
        .Put(Low(address))
        .Put(High(address))
        .Put(value);
}

/// An EVENT_WRITE_EOP (6 dwords): with a label it writes value there, then interrupts once the
/// write is confirmed; without one it only interrupts.
void PutEndOfPipe(CmdWriter& w, u32 event_type, u32 cache_action, std::optional<VAddr> label,
                  u32 value) {
    using namespace AmdGpu::Pm4Fields;
    using AmdGpu::DataSelect;
    using AmdGpu::InterruptSelect;
    const u32 event = AmdGpu::Pm4Fields::EventType.Put(event_type) |
                      EventIndex.Put(EopEventIndex) | EopCacheAction.Put(cache_action);
    const u32 selects =
        label ? EopIntSel.Put(static_cast<u32>(InterruptSelect::IrqWhenWriteConfirm)) |
                    DataSel.Put(static_cast<u32>(DataSelect::Data32Low))
              : EopIntSel.Put(static_cast<u32>(InterruptSelect::IrqOnly));
    w.Put(Type3(AmdGpu::PM4ItOpcode::EventWriteEop, 5))
        .Put(event)
        .Put(label ? Low(*label) : 0)
        .Put((label ? High(*label) & 0xFFFF : 0) | selects)
        .Put(label ? value : 0)
        .Put(0);
}

} // namespace

// The request area becomes: the display buffer's label written with 1, a NOP over the middle
// (its first body dword marks the area patched), then what the marker asks for at the end
// (nothing, a label write, or an end-of-pipe event with or without one).
void PatchFlipRequest(std::span<u32> buffer, VAddr display_label) {
    const auto p = buffer.last(FlipRequestDwords);
    const u32 marker = p[1];
    const VAddr label = p[2] | (u64{p[3]} << 32);
    const u32 value = p[4];
    const u32 event_type = p[5] & 0x3F;
    const u32 cache_action = p[6] & 0x3F;

    constexpr u32 MemoryWriteDwords = 5;
    constexpr u32 EndOfPipeDwords = 6;
    CmdWriter w{p.data()};
    PutMemoryWrite(w, display_label, 1);
    u32 tail = 0; // the dwords of the marker's own packet at the end
    switch (marker) {
    case MarkerFlip:
        break;
    case MarkerFlipLabel:
        tail = MemoryWriteDwords;
        break;
    case MarkerFlipEop:
    case MarkerFlipEopLabel:
        tail = EndOfPipeDwords;
        break;
    default:
        return; // an unknown marker: the rest is left as the game wrote it
    }
    w.NopTo(FlipRequestDwords - tail, MarkerPatched);
    if (marker == MarkerFlipLabel) {
        PutMemoryWrite(w, label, value);
    } else if (tail != 0) {
        PutEndOfPipe(w, event_type, cache_action,
                     marker == MarkerFlipEopLabel ? std::optional{label} : std::nullopt, value);
    }
}

s32 sceGnmSubmitCommandBuffers(u32 count, const VAddr* dcb_gpu_addrs,
                               const u32* dcb_sizes_in_bytes, const VAddr* ccb_gpu_addrs,
                               const u32* ccb_sizes_in_bytes) {
    LOG_DEBUG(Lib_GnmDriver, "called");
    if (!dcb_gpu_addrs || !dcb_sizes_in_bytes) {
        LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs and dcbSizesInBytes must not be NULL");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    SubmitLists lists;
    if (!CopySubmitLists(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                         ccb_sizes_in_bytes, lists)) {
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    if (const s32 status = CheckSizes(count, lists.dcb_sizes.data(), ListOrNull(lists.ccb_sizes))) {
        return status;
    }
    std::scoped_lock lock{g_submit_mutex};
    WaitFramesInFlight();
    return SubmitToLiverpool(count, lists.dcb_addrs.data(), lists.dcb_sizes.data(),
                             ListOrNull(lists.ccb_addrs), ListOrNull(lists.ccb_sizes));
}

s32 sceGnmSubmitCommandBuffersForWorkload(u64 workload, u32 count, const VAddr* dcb_gpu_addrs,
                                          const u32* dcb_sizes_in_bytes,
                                          const VAddr* ccb_gpu_addrs,
                                          const u32* ccb_sizes_in_bytes) {
    return sceGnmSubmitCommandBuffers(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                                      ccb_sizes_in_bytes);
}

s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u64 workload, u32 count,
                                                 const VAddr* dcb_gpu_addrs,
                                                 const u32* dcb_sizes_in_bytes,
                                                 const VAddr* ccb_gpu_addrs,
                                                 const u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                 u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    LOG_DEBUG(Lib_GnmDriver, "called [buf = {}]", buf_idx);
    // A flip needs a last draw buffer to patch.
    if (count == 0) {
        LOG_ERROR(Lib_GnmDriver, "A flip needs at least one DCB");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    if (!dcb_gpu_addrs) {
        LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs must not be NULL");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    if (!dcb_sizes_in_bytes) {
        LOG_ERROR(Lib_GnmDriver, "dcbSizesInBytes must not be NULL");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    if (!ccb_gpu_addrs && ccb_sizes_in_bytes) {
        LOG_ERROR(Lib_GnmDriver, "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    SubmitLists lists;
    if (!CopySubmitLists(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                         ccb_sizes_in_bytes, lists)) {
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    if (const s32 status = CheckSizes(count, lists.dcb_sizes.data(), ListOrNull(lists.ccb_sizes))) {
        return status;
    }

    std::scoped_lock lock{g_submit_mutex};
    WaitFramesInFlight();
    const VAddr last = lists.dcb_addrs[count - 1];
    const u32 last_dwords = lists.dcb_sizes[count - 1] / 4;
    if (g_memory && !g_memory->IsMapped(last, u64{last_dwords} * 4)) {
        LOG_ERROR(Lib_GnmDriver, "Last DCB {:#x} is not in mapped memory", last);
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    const std::span<u32> buffer{reinterpret_cast<u32*>(last), last_dwords};
    if (const s32 status = CheckFlipRequest(buffer, buf_idx)) {
        return status;
    }
    const s32 vo_status =
        VideoOut::sceVideoOutSubmitEopFlip(static_cast<s32>(vo_handle), buf_idx, flip_mode,
                                           flip_arg, nullptr);
    if (vo_status == VideoOut::ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL) {
        LOG_ERROR(Lib_GnmDriver, "Flip queue is full");
        return ORBIS_GNM_ERROR_FLIP_QUEUE_FULL;
    }
    if (vo_status != 0) {
        LOG_ERROR(Lib_GnmDriver, "Flip request failed");
        return vo_status;
    }
    u64 labels = 0;
    VideoOut::sceVideoOutGetBufferLabelAddress(static_cast<s32>(vo_handle), &labels);
    PatchFlipRequest(buffer, labels + u64{buf_idx} * 8);
    const s32 status =
        SubmitToLiverpool(count, lists.dcb_addrs.data(), lists.dcb_sizes.data(),
                          ListOrNull(lists.ccb_addrs), ListOrNull(lists.ccb_sizes));
    Render::Vk::Dlss::MarkFrameStart();
    return status;
}

s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, const VAddr* dcb_gpu_addrs,
                                      const u32* dcb_sizes_in_bytes, const VAddr* ccb_gpu_addrs,
                                      const u32* ccb_sizes_in_bytes, u32 vo_handle,
                                      u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    static const bool spin = Common::IsAbVariant("main_spin");
    if (spin && !Common::Perf::AbOffWindow.load(std::memory_order_relaxed)) {
        SpinBeforeSubmit();
    }
    return sceGnmSubmitAndFlipCommandBuffersForWorkload(0, count, dcb_gpu_addrs,
                                                        dcb_sizes_in_bytes, ccb_gpu_addrs,
                                                        ccb_sizes_in_bytes, vo_handle, buf_idx,
                                                        flip_mode, flip_arg);
}

s32 sceGnmSubmitDone() {
    LOG_DEBUG(Lib_GnmDriver, "called");
    std::scoped_lock lock{g_submit_mutex};
    WaitFramesInFlight();
    if (g_liverpool) {
        if (g_liverpool->FramesInFlight() == 0) {
            if (g_liverpool->NumPendingSubmissions() != 0) {
                std::scoped_lock flag_lock{g_submission_lock_mutex};
                g_submission_lock.store(true);
            }
        } else {
            g_liverpool->AddFrameMark();
        }
        g_liverpool->SubmitDone();
    }
    g_initial_state_queued = false;
    ++g_frames_submitted;
    Core::GetDebugState().OnFrameSubmitted();
    return 0;
}

s32 sceGnmAreSubmitsAllowed() {
    return g_submission_lock.load() ? 0 : 1;
}

void sceGnmDingDong(u32 vqid, u32 next_offset_dw) {
    LOG_DEBUG(Lib_GnmDriver, "vqid {}, offset_dw {}", vqid, next_offset_dw);
    if (vqid == 0) {
        return;
    }
    std::scoped_lock lock{g_submit_mutex};
    WaitFramesInFlight();
    PauseIfAsked();
    if (!g_liverpool) {
        LogDropped(fmt::format("the doorbell of vqid {}", vqid));
        return;
    }
    AmdGpu::ComputeRing* ring = vqid <= MaxVqid ? g_liverpool->GetComputeRing(vqid) : nullptr;
    if (!ring) {
        LOG_ERROR(Lib_GnmDriver, "Doorbell of vqid {} which is not mapped", vqid);
        return;
    }
    if (next_offset_dw > ring->size_dw) {
        LOG_ERROR(Lib_GnmDriver, "Doorbell offset {} past the ring of vqid {} ({} dwords)",
                  next_offset_dw, vqid, ring->size_dw);
        return;
    }
    if (g_memory && !g_memory->IsMapped(ring->base, u64{ring->size_dw} * 4)) {
        LOG_ERROR(Lib_GnmDriver, "Ring of vqid {} at {:#x} is not in mapped memory", vqid,
                  ring->base);
        return;
    }
    const u32 last = ring->last_doorbell;
    if (next_offset_dw == last) {
        return;
    }
    const u32* const words = reinterpret_cast<const u32*>(ring->base);
    u32 start = last;
    if (next_offset_dw != 0 && next_offset_dw < last) {
        // The ring wrapped: its tail first.
        g_liverpool->SubmitAsc(vqid, {words + last, ring->size_dw - last});
        start = 0;
    }
    const u32 end = next_offset_dw != 0 ? next_offset_dw : ring->size_dw;
    ring->last_doorbell = next_offset_dw;
    if (DumpingQueues()) {
        DumpCompute(vqid, words + start, end - start);
    }
    g_liverpool->SubmitAsc(vqid, {words + start, end - start});
}

void sceGnmDingDongForWorkload(u32 vqid, u32 next_offset_dw, u64 workload) {
    LOG_DEBUG(Lib_GnmDriver, "called, redirecting to sceGnmDingDong");
    sceGnmDingDong(vqid, next_offset_dw);
}

s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, VAddr ring_base_addr, u32 ring_size_dw,
                          VAddr read_ptr_addr) {
    if (pipe_id > 6) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_PIPE_ID;
    }
    if (queue_id > 7) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID;
    }
    if ((ring_base_addr % 256) != 0) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_BASE_ADDR;
    }
    if (ring_size_dw == 0 || (ring_size_dw & (ring_size_dw - 1)) != 0) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_SIZE;
    }
    if ((read_ptr_addr % 4) != 0) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_READ_PTR_ADDR;
    }
    // Under the submit lock, as every entry that reaches the command processor: the shutdown
    // clears it under the same lock before freeing it.
    std::scoped_lock lock{g_submit_mutex};
    if (!g_liverpool) {
        LOG_ERROR(Lib_GnmDriver, "No command processor to map a compute ring on");
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_NO_FREE_QUEUE;
    }
    // A fresh record: a reused slot's doorbell offset starts at 0 again.
    const auto vqid = g_liverpool->MapComputeQueue(ring_base_addr, read_ptr_addr, ring_size_dw,
                                                   pipe_id);
    if (!vqid) {
        LOG_ERROR(Lib_GnmDriver, "No free compute queue for pipe {} queue {}", pipe_id,
                  queue_id);
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_NO_FREE_QUEUE;
    }
    LOG_INFO(Lib_GnmDriver, "ASC pipe {} queue {} mapped to vqueue {}", pipe_id, queue_id, *vqid);
    const u32 zero = 0;
    if (!g_memory || !g_memory->WriteValue(read_ptr_addr, zero)) {
        LOG_ERROR(Lib_GnmDriver, "Read pointer {:#x} of vqueue {} is not in mapped memory",
                  read_ptr_addr, *vqid);
    }
    return static_cast<s32>(*vqid);
}

s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, VAddr ring_base_addr,
                                      u32 ring_size_dw, VAddr read_ptr_addr, u32 priority) {
    return sceGnmMapComputeQueue(pipe_id, queue_id, ring_base_addr, ring_size_dw, read_ptr_addr);
}

s32 sceGnmUnmapComputeQueue(u32 vqid) {
    std::scoped_lock lock{g_submit_mutex};
    if (!g_liverpool || vqid == 0 || vqid > MaxVqid || !g_liverpool->UnmapComputeQueue(vqid)) {
        LOG_ERROR(Lib_GnmDriver, "vqid {} is not mapped", vqid);
        return ORBIS_GNM_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

} // namespace Libraries::GnmDriver
