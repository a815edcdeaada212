/*
 * Keeps the display side of video out: guest buffers are registered in groups, flips are queued,
 * and one thread paces and shows them. SubmitFlip counts a flip and has SubmitFlipInternal prepare
 * its frame, directly or through liverpool; the request then waits in a queue until PresentThread
 * passes it to Flip. Flip presents the frame, updates the status, signals event queues and frees
 * the label of the buffer it replaced. The queue is guarded by mutex, groups, slots and flip
 * status by port_mutex, and vertical blank state by vo_mutex. Stop must end the thread before the
 * driver's members go away.
 */
#include "core/libraries/videoout/driver.h"
#include <algorithm>
#include <optional>
#include <thread>
#include "common/assert.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/thread.h"
#include "core/debug_state.h"
#include "core/emulator_settings.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/time.h"
#include "imgui/imgui_layer.h"
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/liverpool.h"
#include "render/frame_trace/frame_trace.h"

namespace Libraries::VideoOut {

namespace {

constexpr s64 NsPerSecond = 1'000'000'000;
// Flips made between blanks stop this long (2 ms) before the blank is due, which leaves the rest
// of the wait to the timer.
constexpr s64 EarlyFlipMarginNs = 2'000'000;
// With a frame rate limit, a flip may come up to 0.5 ms ahead of its slot, so that a slightly
// early wake-up does not cost it a whole blank.
constexpr s64 FlipSlackNs = 500'000;

s64 Now() {
    return Common::SteadyNowNs();
}

u64 ProcessTimeUs() {
    return Kernel::sceKernelGetProcessTime();
}

// True when a listed queue has been deleted since it was listed.
bool TriggerAll(const std::vector<s32>& handles, u64 ident, u64 data) {
    // A missing queue does not end the loop: the remaining queues are still signalled, and the
    // caller prunes the list afterwards with DropGoneQueues.
    bool gone = false;
    for (const s32 handle : handles) {
        if (auto queue = Kernel::GetEqueue(handle)) {
            queue->TriggerEvent(ident, static_cast<s16>(Kernel::EventFilter::VideoOut), data);
        } else {
            gone = true;
        }
    }
    return gone;
}

// Unregisters the event from the queues that still exist and skips deleted ones. The list is empty
// afterwards in either case.
void RemoveAll(std::vector<s32>& handles, u64 ident) {
    for (const s32 handle : handles) {
        if (auto queue = Kernel::GetEqueue(handle)) {
            queue->RemoveEvent(ident, static_cast<s16>(Kernel::EventFilter::VideoOut));
        }
    }
    handles.clear();
}

/// The attribute checks shared by registration and attribute changes.
s32 CheckAttribute(const BufferAttribute& attr) {
    // The order of the checks decides which error a caller gets when several fields are wrong. For
    // example, a bad aspect ratio together with a bad pitch reports the aspect ratio.
    if (attr.reserved0 != 0 || attr.reserved1 != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid reserved members");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (attr.aspect_ratio != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid aspect ratio = {}", attr.aspect_ratio);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO;
    }
    // The pitch may equal the width or exceed it as padding: a width of 1920 passes with a pitch
    // of 1920 or 2048, but not with 1900.
    if (attr.width > attr.pitch_in_pixel) {
        LOG_ERROR(Lib_VideoOut, "Buffer width {} is larger than pitch {}", attr.width,
                  attr.pitch_in_pixel);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH;
    }
    if (attr.tiling_mode > 1) {
        LOG_ERROR(Lib_VideoOut, "Invalid tilingMode = {}", attr.tiling_mode);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE;
    }
    return 0;
}

} // namespace

// Takes no lock itself. The caller must hold the mutex that guards the list: port_mutex for flip
// events, vo_mutex for vertical blank events.
void DropGoneQueues(std::vector<s32>& handles) {
    std::erase_if(handles, [](s32 handle) { return Kernel::GetEqueue(handle) == nullptr; });
}

const char* GetPixelFormatString(u32 format) {
    switch (format) {
    case 0x80000000:
        return "A8R8G8B8Srgb";
    case 0x80002200:
        return "A8B8G8R8Srgb";
    case 0x88000000:
        return "A2R10G10B10Srgb";
    case 0x88060000:
        return "A2R10G10B10";
    case 0x88740000:
        return "A2R10G10B10Bt2020Pq";
    case 0xC1060000:
        return "A16R16G16B16Float";
    default:
        return "Unknown";
    }
}

namespace {
// Once set, it stays set for the life of the process. Relaxed order is enough because no other
// data is published through it.
std::atomic<bool> blank_frames_shown{false};
} // namespace

void ShowBlankFrames() {
    blank_frames_shown.store(true, std::memory_order_relaxed);
}

// The blank frequency is read once, as a value, while the other settings are callables that are
// asked again on use. A changed frame rate limit therefore takes effect on a running display, but
// a changed frequency does not.
VblankConfig VblankConfigFromSettings() {
    auto settings = EmulatorSettingsImpl::GetInstance();
    VblankConfig config;
    config.vblank_frequency = settings->GetVblankFrequency();
    config.fps_limit = [] { return EmulatorSettingsImpl::GetInstance()->GetFpsLimit(); };
    config.blank_frames = [] { return blank_frames_shown.load(std::memory_order_relaxed); };
    config.overlay_drawn = [] { return ImGui::Layer::FrameDrawn(); };
    return config;
}

VideoOutPort::VideoOutPort(u32 width, u32 height) {
    resolution.full_width = width;
    resolution.full_height = height;
    resolution.pane_width = width;
    resolution.pane_height = height;
    resolution.refresh_rate = 3;
    resolution.screen_size_in_inch = 50.0f;
    // Here -1 stands for no flip yet; 0 would be a valid buffer index.
    flip_status.flip_arg = -1;
    flip_status.current_buffer = -1;
}

s32 VideoOutPort::FindFreeGroup() const {
    for (s32 i = 0; i < MaxDisplayBufferGroups; i++) {
        if (!groups[i].is_occupied) {
            return i;
        }
    }
    return -1;
}

// Both ends count, since last is the address where the final label begins and not one past the
// array.
bool VideoOutPort::IsBufferLabel(VAddr address) const {
    const auto first = reinterpret_cast<VAddr>(&buffer_labels.front());
    const auto last = reinterpret_cast<VAddr>(&buffer_labels.back());
    return address >= first && address <= last;
}

// There is no predicate, so this returns on a notification, on the timeout or on a spurious
// wake-up alike. The caller has to read the label again to learn whether it changed.
void VideoOutPort::WaitLabelChange(std::chrono::microseconds timeout) {
    std::unique_lock lock{vo_mutex};
    label_cv.wait_for(lock, timeout);
}

void VideoOutPort::ResetLabel(s32 index) {
    // The reset count rises before the label is zeroed, so a thread that atomically reads the new
    // zero also sees the new count. The lock taken before notifying keeps the signal from falling
    // between a waiter's locking of vo_mutex and its wait.
    label_resets[index].fetch_add(1);
    std::atomic_ref<u64>{buffer_labels[index]}.store(0);
    std::scoped_lock lock{vo_mutex};
    label_cv.notify_one();
}

// Frequencies below 30 are raised to 30, which also keeps 0 from dividing. For example, 60 gives
// 16,666,666 ns, and 0 gives 33,333,333 ns.
s64 VideoOutDriver::VblankPeriodNs(u32 frequency) {
    return NsPerSecond / std::max<u32>(frequency, 30);
}

VideoOutDriver::VideoOutDriver(u32 width, u32 height, FramePresenter& presenter_,
                               VblankConfig config_, AmdGpu::Liverpool* liverpool_,
                               AmdGpu::GuestMemory* memory_)
    : port{width, height}, presenter{presenter_}, config{std::move(config_)},
      liverpool{liverpool_}, memory{memory_} {
    if (memory) {
        // The flip packet writes the labels and graphics waits read them.
        memory->AddHostRegion(port.buffer_labels.data(), sizeof(port.buffer_labels));
    }
    // The thread starts last because it uses the port, presenter and config from its first moment.
    vblank_thread = std::jthread{[this](std::stop_token token) { PresentThread(token); }};
}

VideoOutDriver::~VideoOutDriver() {
    // The thread is joined first, then the label region is withdrawn from guest memory while the
    // port holding the labels still exists.
    Stop();
    DetachMemory();
}

void VideoOutDriver::Stop() {
    {
        // SubmitFlip holds gpu_use shared for its whole run. Taking it exclusively waits for
        // submissions in progress, and later ones see stopped and are refused before they could
        // touch the cleared liverpool pointer.
        std::unique_lock gpu_lock{gpu_use};
        port.stopped = true;
        liverpool = nullptr;
    }
    {
        std::scoped_lock vo_lock{port.vo_mutex};
        port.vo_cv.notify_all();
    }
    port.label_cv.notify_all();
    vblank_thread.request_stop();
    {
        // PresentThread tests its stop token under this mutex before it waits. Notifying under the
        // lock means it either sees the stop request or is already waiting and gets woken.
        std::scoped_lock lock{mutex};
        submit_cond.notify_all();
    }
    // A thread cannot join itself, so the join is skipped if the vertical blank thread is the one
    // that calls Stop.
    if (vblank_thread.joinable() && vblank_thread.get_id() != std::this_thread::get_id()) {
        vblank_thread.join();
    }
    // Nothing shows the queued flips any more: their frames go back to the presenter, and so
    // do those of flips prepared from here on, so that no preparation waits for them.
    std::deque<FlipRequest> dropped;
    {
        std::scoped_lock lock{mutex};
        // Closing the queue and emptying it happen under one lock. A request from
        // SubmitFlipInternal is thus either in the dropped list or refused there, and none is left
        // behind in the queue.
        queue_closed = true;
        dropped.swap(requests);
    }
    for (const FlipRequest& req : dropped) {
        if (req.frame) {
            presenter.Drop(req.frame);
        }
    }
}

void VideoOutDriver::DetachMemory() {
    // The exclusive lock keeps this from running during a submission. Clearing the pointer makes a
    // second call do nothing, so the destructor may follow an earlier detach.
    std::unique_lock gpu_lock{gpu_use};
    if (memory) {
        memory->RemoveHostRegion(port.buffer_labels.data());
        memory = nullptr;
    }
}

void VideoOutDriver::Close() {
    std::scoped_lock lock{mutex};
    port.is_open = false;
    port.flip_rate = 0;
    // With no previous buffer, the first flip after a reopen releases no label left over from the
    // earlier session.
    port.prev_index = -1;
    {
        std::scoped_lock vo_lock{port.vo_mutex};
        port.vblank_status = {};
    }
    for (std::size_t i = 0; i < port.buffer_labels.size(); ++i) {
        port.label_resets[i].fetch_add(1);
        std::atomic_ref<u64>{port.buffer_labels[i]}.store(0);
    }
    {
        std::scoped_lock port_lock{port.port_mutex};
        port.groups = {};
        port.flip_status = {};
        port.flip_status.flip_arg = -1;
        port.flip_status.current_buffer = -1;
        port.buffer_slots = {};
    }
    // The lists are swapped out under their own locks and walked afterwards, so neither port_mutex
    // nor vo_mutex is held while the event queues are called.
    std::vector<s32> flip_events;
    std::vector<s32> vblank_events;
    {
        std::scoped_lock port_lock{port.port_mutex};
        flip_events.swap(port.flip_events);
    }
    {
        std::scoped_lock vo_lock{port.vo_mutex};
        vblank_events.swap(port.vblank_events);
    }
    RemoveAll(flip_events, Kernel::VideoOutFlipIdent);
    RemoveAll(vblank_events, Kernel::VideoOutVblankIdent);
}

s32 VideoOutDriver::RegisterBuffers(VideoOutPort* port, s32 start_index, const VAddr* addresses,
                                    s32 count, const BufferAttribute* attribute) {
    std::unique_lock lock{port->port_mutex};
    const s32 group_index = port->FindFreeGroup();
    if (group_index < 0) {
        return ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT;
    }
    // A negative value becomes a huge unsigned one and fails the range check: -1 turns into
    // 4,294,967,295. The sum is taken in 64 bits so that it cannot wrap round to a small number.
    const u32 ustart = static_cast<u32>(start_index);
    const u32 ucount = static_cast<u32>(count);
    if (ucount > MaxDisplayBuffers || ustart > MaxDisplayBuffers ||
        u64{ustart} + ucount > MaxDisplayBuffers) {
        LOG_ERROR(Lib_VideoOut, "Attempted to register too many buffers startIndex = {}, "
                                "bufferNum = {}",
                  start_index, count);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // All slots are checked before anything is written, so a refused registration leaves the port
    // unchanged.
    for (s32 i = start_index; i < start_index + count; i++) {
        if (port->buffer_slots[i].group_index != -1) {
            return ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED;
        }
    }
    if (const s32 status = CheckAttribute(*attribute); status != 0) {
        return status;
    }
    LOG_INFO(Lib_VideoOut,
             "startIndex = {}, bufferNum = {}, pixelFormat = {}, aspectRatio = {}, "
             "tilingMode = {}, width = {}, height = {}, pitchInPixel = {}, option = {:#x}",
             start_index, count, GetPixelFormatString(attribute->pixel_format),
             attribute->aspect_ratio, attribute->tiling_mode, attribute->width,
             attribute->height, attribute->pitch_in_pixel, attribute->option);
    auto& group = port->groups[group_index];
    group.attrib = *attribute;
    // The group is claimed before the lock is first released below, so a concurrent registration
    // cannot choose the same one.
    group.is_occupied = true;
    for (s32 i = 0; i < count; i++) {
        const s32 slot = start_index + i;
        port->buffer_slots[slot] = {group_index, addresses[i], 0};
        // ResetLabel takes vo_mutex and the presenter does its own work, so port_mutex is released
        // for both and taken again for the next slot.
        lock.unlock();
        port->ResetLabel(slot);
        presenter.RegisterVideoOutSurface(group, addresses[i]);
        LOG_INFO(Lib_VideoOut, "buffers[{}] = {:#x}", slot, addresses[i]);
        lock.lock();
    }
    return group_index;
}

s32 VideoOutDriver::UnregisterBuffers(VideoOutPort* port, s32 attribute_index) {
    std::scoped_lock lock{port->port_mutex};
    if (attribute_index < 0 || attribute_index >= MaxDisplayBufferGroups ||
        !port->groups[attribute_index].is_occupied) {
        LOG_ERROR(Lib_VideoOut, "Invalid attribute index {}", attribute_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // Only the occupancy and the slots' links are cleared. A flip already submitted but not yet
    // prepared finds group_index at -1 and turns into a blank frame.
    port->groups[attribute_index].is_occupied = false;
    for (auto& slot : port->buffer_slots) {
        if (slot.group_index == attribute_index) {
            slot.group_index = -1;
        }
    }
    return 0;
}

s32 VideoOutDriver::ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index,
                                          const BufferAttribute* attribute) {
    std::scoped_lock lock{port->port_mutex};
    // The cast folds the test for a negative index into the upper bound check.
    if (static_cast<u32>(attribute_index) >= MaxDisplayBufferGroups ||
        !port->groups[attribute_index].is_occupied) {
        LOG_ERROR(Lib_VideoOut, "Invalid attribute index {}", attribute_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (const s32 status = CheckAttribute(*attribute); status != 0) {
        return status;
    }
    LOG_INFO(Lib_VideoOut,
             "attributeIndex = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, "
             "width = {}, height = {}, pitchInPixel = {}, option = {:#x}",
             attribute_index, GetPixelFormatString(attribute->pixel_format),
             attribute->aspect_ratio, attribute->tiling_mode, attribute->width,
             attribute->height, attribute->pitch_in_pixel, attribute->option);
    // SubmitFlipInternal copies the group when it prepares a frame, so the new attributes apply
    // from the next preparation on, while frames already prepared keep the old ones.
    port->groups[attribute_index].attrib = *attribute;
    return 0;
}

// Returns false, with no counter changed, when the port has stopped or too many flips are pending;
// a blank flip (index -1) is exempt from the pending limit. The index must be -1 or a valid slot
// number, as it is not range checked on this path.
bool VideoOutDriver::SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool is_eop) {
    std::shared_lock gpu_lock{gpu_use};
    if (port->stopped) {
        return false;
    }
    {
        std::scoped_lock lock{port->port_mutex};
        // The caller says why the flip went nowhere: one line a refusal, so that a run of them
        // folds in the log.
        if (index != -1 && port->flip_status.flip_pending_num > MaxPendingFlips) {
            return false;
        }
        if (is_eop) {
            ++port->flip_status.gc_queue_num;
        }
        // The counters rise before the request can reach the queue, so that Flip, which lowers
        // them, cannot run ahead of this.
        ++port->flip_status.flip_pending_num;
        port->flip_status.submit_tsc = static_cast<u64>(Now());
    }
    // End-of-pipe flips, and any flip when there is no liverpool, are prepared on the calling
    // thread. The others are handed to liverpool as a priority command, so this may return true
    // before the frame exists.
    if (is_eop || !liverpool) {
        SubmitFlipInternal(port, index, flip_arg, is_eop);
    } else {
        liverpool->SendPriorityCommand(
            [this, port, index, flip_arg] { SubmitFlipInternal(port, index, flip_arg, false); });
    }
    return true;
}

void VideoOutDriver::SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg,
                                        bool is_eop) {
    Frame* frame = nullptr;
    if (index == -1) {
        frame = presenter.PrepareBlankFrame(false);
    } else {
        // The buffer may have been unregistered since the flip was queued: show black.
        BufferAttributeGroup group;
        VAddr address = 0;
        bool registered = false;
        {
            // Group and address are copied under the lock so that PrepareFrame can run without it,
            // unaffected by a later change to the slot.
            std::scoped_lock lock{port->port_mutex};
            const BufferSlot& slot = port->buffer_slots[index];
            if (slot.group_index >= 0) {
                group = port->groups[slot.group_index];
                address = slot.address_left;
                registered = true;
            }
        }
        if (registered) {
            frame = presenter.PrepareFrame(group, address);
        } else {
            LOG_ERROR(Lib_VideoOut, "Trying to flip an unregistered buffer! index = {}", index);
            frame = presenter.PrepareBlankFrame(false);
        }
    }
    {
        std::scoped_lock lock{mutex};
        if (!queue_closed) {
            requests.push_back({frame, port, flip_arg, index, is_eop});
            frame = nullptr;
        }
    }
    if (frame) {
        presenter.Drop(frame); // video out has stopped: the flip is dropped
        return;
    }
    // Wakes PresentThread from its wait between blanks, so that the request may be shown before
    // the next blank.
    submit_cond.notify_one();
}

// Called by PresentThread with the queue mutex released, because presenting takes time and
// submitters need that mutex.
void VideoOutDriver::Flip(const FlipRequest& req) {
    s64 now = Now();
    const u32 limit = config.fps_limit();
    if (limit != fps_limit) {
        fps_limit = limit;
        // The interval is never shorter than a blank period. At 60 Hz, a limit of 30 gives
        // 33,333,333 ns, while a limit of 120 would give about 8.3 ms and is raised to 16,666,666
        // ns.
        min_interval = limit ? std::max(NsPerSecond / limit, period_ns) : period_ns;
        next_flip = now;
    }
    // A flip that is late by no more than one interval keeps the old cadence; a later one starts
    // afresh from now, so that no burst follows a stall. With a limit of 30 and next_flip at 100
    // ms, a flip at 105 ms moves it to about 133.3 ms, and one at 140 ms moves it to about 173.3
    // ms.
    next_flip = (now - next_flip > min_interval ? now : next_flip) + min_interval;

    if (presenter.HdrCapable()) {
        presenter.SetHdr(req.port->hdr.load());
    }
    if (req.frame) {
        presenter.Present(req.frame, false, true);
    }
    Common::Perf::OnFlip();
    Render::GetFrameTrace().OnFlip();

    std::vector<s32> flip_events;
    {
        std::scoped_lock lock{req.port->port_mutex};
        auto& status = req.port->flip_status;
        ++status.count;
        status.process_time = ProcessTimeUs();
        status.tsc = static_cast<u64>(Now());
        status.flip_arg = req.flip_arg;
        status.current_buffer = req.index;
        if (req.eop) {
            --status.gc_queue_num;
        }
        --status.flip_pending_num;
        // The handles are copied so that the queues are signalled without port_mutex held. If one
        // proves to be gone, the live list is pruned under the lock, since it may have changed
        // meanwhile.
        flip_events = req.port->flip_events;
    }
    // The event data carries the flip argument above the low 16 bits: an argument of 5 gives
    // 0x50000 combined with the ident. The argument's top 16 bits are shifted out.
    if (TriggerAll(flip_events, Kernel::VideoOutFlipIdent,
                   (static_cast<u64>(req.flip_arg) << 16) | Kernel::VideoOutFlipIdent)) {
        std::scoped_lock lock{req.port->port_mutex};
        DropGoneQueues(req.port->flip_events);
    }
    // A buffer's label is released only once another flip has taken its place. For flips 0, 1 and
    // -1, the second zeroes label 0 and the third zeroes label 1; the blank has no label to
    // release.
    if (req.port->prev_index != -1) {
        req.port->ResetLabel(req.port->prev_index);
    }
    req.port->prev_index = req.index;
    last_flip = Now();
}

void VideoOutDriver::PresentThread(std::stop_token token) {
    period_ns = VblankPeriodNs(config.vblank_frequency);
    Common::SetCurrentThreadName("VantorEmberlin:Vblank");
    Common::PacingTimer timer{period_ns};
    timer.last_wake = Now();
    // Under a limit, the first request may flip at once. Without one, a flip between blanks has to
    // wait a full period from here.
    last_flip = next_flip = timer.last_wake;
    fps_limit = config.fps_limit();
    min_interval = fps_limit ? std::max(NsPerSecond / fps_limit, period_ns) : period_ns;
    if (fps_limit) {
        LOG_INFO(Lib_VideoOut, "Frame rate limit: {} fps", fps_limit);
    } else {
        LOG_INFO(Lib_VideoOut, "Frame rate limit: none");
    }

    // When the next queued request may flip.
    const auto earliest = [this] {
        return fps_limit ? next_flip - FlipSlackNs : last_flip + period_ns;
    };

    bool overlay_drawn = false;
    while (!token.stop_requested()) {
        // Looked up afresh each blank: a debugger may install its state after the display
        // started.
        auto& debug = Core::GetDebugState();
        const s64 t0 = Now();
        {
            std::unique_lock lock{mutex};
            // The debt is the time left until the blank, so t0 plus debt is the moment it is due.
            // With 15 ms left, requests can flip early during the first 13 ms.
            const s64 deadline = t0 + timer.debt - EarlyFlipMarginNs;
            // Early flips are for rate 0 only, since any other rate ties flips to the blanks
            // below. The conditions are tested again after each wake-up, so a stop, a pause or a
            // new rate ends this phase.
            while (!token.stop_requested() && !debug.GuestThreadsPaused() &&
                   port.flip_rate.load() == 0 && Now() < deadline) {
                if (!requests.empty() && Now() >= earliest()) {
                    const FlipRequest req = requests.front();
                    requests.pop_front();
                    lock.unlock();
                    Flip(req);
                    lock.lock();
                    continue;
                }
                s64 until = deadline;
                if (!requests.empty()) {
                    until = std::min(until, earliest());
                }
                // When the chosen moment has already passed, there is no wait and the loop simply
                // tests its conditions again.
                const s64 wait = until - Now();
                if (wait > 0) {
                    submit_cond.wait_for(lock, std::chrono::nanoseconds{wait});
                }
            }
        }
        // The time spent waiting and flipping above is taken off first, so that the timer handles
        // only what remains.
        timer.debt -= Now() - t0;
        timer.Sleep();
        if (token.stop_requested()) {
            break;
        }
        // While the debugger holds the game, the display shows its last frame again and no
        // vertical blank is counted.
        if (debug.GuestThreadsPaused()) {
            if (Frame* last = presenter.PrepareLastFrame()) {
                presenter.Present(last, true, true);
            }
            // The timer is kept up while paused, so that resuming does not leave a backlog of
            // missed blanks to catch up.
            timer.debt += period_ns - (Now() - timer.last_wake);
            continue;
        }

        // A negative rate counts as 0: every vertical blank may flip.
        const s32 rate = std::max(port.flip_rate.load(), 0);
        u64 count;
        {
            std::scoped_lock lock{port.vo_mutex};
            count = port.vblank_status.count;
        }
        // A rate of 1 passes counts 0, 2, 4 and so on, which is 30 flips a second at 60 Hz; a rate
        // of 2 passes every third blank.
        if (count % (static_cast<u64>(rate) + 1) == 0) {
            const s64 now = Now();
            // Without a limit, three quarters of a period must have passed, 12.5 ms at 60 Hz. A
            // flip made 5 ms before the blank therefore holds the next request back, while one
            // made 13 ms before it does not.
            const bool permitted = fps_limit ? now >= next_flip - FlipSlackNs
                                             : now - last_flip >= 3 * period_ns / 4;
            bool flipped = false;
            if (permitted) {
                std::optional<FlipRequest> req;
                {
                    std::scoped_lock lock{mutex};
                    if (!requests.empty()) {
                        req = requests.front();
                        requests.pop_front();
                    }
                }
                // A request without a frame still counts, signals and releases its label.
                if (req) {
                    Flip(*req);
                    flipped = true;
                }
            }
            // Before the game, black frames show until the overlay has drawn one; the next
            // ones wait until they are asked for.
            if (!flipped && timer.debt < 0 && !port.is_open.load()) {
                // This latches: once the overlay has been seen to draw, it counts as drawn for the
                // rest of the thread's life.
                overlay_drawn = overlay_drawn || config.overlay_drawn();
                if (!overlay_drawn || config.blank_frames()) {
                    if (Frame* blank = presenter.PrepareBlankFrame(true)) {
                        presenter.Present(blank, false, false);
                    }
                }
            } else if (!flipped && port.is_open.load() && ImGui::Layer::AnyNeedsRedraw()) {
                // An overlay animates (a toast, an open dialog) while the game shows nothing
                // new: its last frame is shown again under the overlay's next frame.
                if (Frame* last = presenter.PrepareLastFrame()) {
                    presenter.Present(last, true, false);
                }
            }
        }

        {
            std::scoped_lock lock{port.vo_mutex};
            auto& status = port.vblank_status;
            // The event carries the count before it is raised, so the first blank sends 0 and the
            // fourth sends 0x30000 combined with the ident.
            if (TriggerAll(port.vblank_events, Kernel::VideoOutVblankIdent,
                           (status.count << 16) | Kernel::VideoOutVblankIdent)) {
                DropGoneQueues(port.vblank_events);
            }
            ++status.count;
            status.process_time = ProcessTimeUs();
            status.tsc = static_cast<u64>(Now());
            // Notified while vo_mutex is still held, so woken threads find the count and both
            // times updated together.
            port.vo_cv.notify_all();
        }
        // Adds one period less the time used since the last wake. At 60 Hz, 1 ms of work adds
        // about 15.7 ms; work longer than a period lowers the debt, which shortens the following
        // waits until the schedule is met again.
        timer.debt += period_ns - (Now() - timer.last_wake);
    }
}

} // namespace Libraries::VideoOut
