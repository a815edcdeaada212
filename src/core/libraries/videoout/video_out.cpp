/*
 * Implements the sceVideoOut calls as a layer over one VideoOutDriver and its single port. Most
 * calls resolve the handle, copy the game's records in or out with the guest copy helpers, and
 * either pass the work to the driver or touch the port's state, status records and event lists
 * under the lock that guards them. A flip reaches SubmitFlip directly or later, from an interrupt
 * callback, for end-of-pipe flips. RegisterLib builds the driver from the pointers that SetGpu and
 * SetPresenter stored, so those two must run first. Stop and Shutdown end the driver's work but
 * leave the object in place for late calls.
 */
#include "core/libraries/videoout/video_out.h"
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include "common/assert.h"
#include "common/elf_info.h"
#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "core/guest_copy.h"
#include "core/libraries/libs.h"
#include "core/platform/irq_controller.h"
#include "render/amdgpu/liverpool.h"

namespace Libraries::VideoOut {

namespace {

// The one handle there is: sceVideoOutOpen returns it, and Port and OpenPort refuse every other
// value.
constexpr s32 PortHandle = 1;
constexpr u32 HdrAttributeBit = 0x20000000;
constexpr s16 FilterVideoOut = static_cast<s16>(Kernel::EventFilter::VideoOut);

// Lives to the process's end (never destroyed by a static destructor while game threads run).
std::unique_ptr<VideoOutDriver>& g_driver = *new std::unique_ptr<VideoOutDriver>();
// Stands in when RegisterLib finds no presenter set, so flips still complete without a picture.
NullPresenter g_null_presenter;
// This pointer and the two below are held only until RegisterLib hands them to the driver's
// constructor; setting them later does not reach a driver that already exists.
AmdGpu::Liverpool* g_registration_liverpool = nullptr;
FramePresenter* g_registration_presenter = nullptr;
AmdGpu::GuestMemory* g_registration_memory = nullptr;

// For calls that need an open port. Null covers three cases alike: a wrong handle, no driver yet,
// and a port that is closed.
VideoOutPort* OpenPort(s32 handle) {
    if (handle != PortHandle || !g_driver || !g_driver->GetPort()->is_open.load()) {
        return nullptr;
    }
    return g_driver->GetPort();
}

// Unlike OpenPort, this accepts the handle whether or not the port is open, so the event, status
// and flip calls built on it also get the port before an open and after a close.
VideoOutPort* Port(s32 handle) {
    return handle == PortHandle && g_driver ? g_driver->GetPort() : nullptr;
}

// The range is checked before the cast because narrowing would let a large value name another
// queue: 0x100000001 would become handle 1. Null means that there is no such queue.
std::shared_ptr<Kernel::EventQueue> Queue(u64 eq) {
    return eq <= static_cast<u64>(INT_MAX) ? Kernel::GetEqueue(static_cast<s32>(eq)) : nullptr;
}

// Shared by the flip and vertical-blank variants; ident picks both the event stored on the queue
// and the port list that gets the queue's handle. The port need not be open.
s32 AddEvent(u64 eq, s32 handle, void* udata, u64 ident) {
    LOG_INFO(Lib_VideoOut, "handle = {}", handle);
    VideoOutPort* port = Port(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    const auto queue = Queue(eq);
    if (!queue) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE;
    }
    Kernel::EqueueEvent event;
    event.event = {ident, FilterVideoOut, Kernel::EV_ADD, 0, 0, reinterpret_cast<u64>(udata)};
    // The queue takes the event before its handle is listed, so a closed queue leaves the port's
    // list as it was.
    if (!queue->AddEvent(event)) {
        LOG_ERROR(Lib_VideoOut, "Event queue {} is closed", eq);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE;
    }
    // One entry per queue (a repeated add replaced the queue's event); queues deleted since
    // leave the list here.
    const auto list = [&](std::vector<s32>& handles) {
        // DropGoneQueues needs the list's lock, which both callers of this lambda hold.
        DropGoneQueues(handles);
        if (std::find(handles.begin(), handles.end(), static_cast<s32>(eq)) == handles.end()) {
            handles.push_back(static_cast<s32>(eq));
        }
    };
    // The two lists have different locks: flip events go with the port lock, vertical-blank events
    // with the vertical-blank lock. Taking the wrong one would let the list change while another
    // thread walks it.
    if (ident == Kernel::VideoOutFlipIdent) {
        std::scoped_lock lock{port->port_mutex};
        list(port->flip_events);
    } else {
        std::scoped_lock lock{port->vo_mutex};
        list(port->vblank_events);
    }
    return 0;
}

// Undoes AddEvent in the same order: first the event leaves the queue, then the handle leaves the
// port's list. A queue that was never added still gives 0. For a queue that no longer exists the
// call fails before it touches the list, and the stale handle stays there until DropGoneQueues
// removes it.
s32 DeleteEvent(u64 eq, s32 handle, u64 ident) {
    VideoOutPort* port = Port(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    const auto queue = Queue(eq);
    if (!queue) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE;
    }
    queue->RemoveEvent(ident, FilterVideoOut);
    const auto erase_first = [eq](std::vector<s32>& list) {
        // AddEvent lists a queue at most once, so removing the first match is enough.
        if (auto it = std::find(list.begin(), list.end(), static_cast<s32>(eq)); it != list.end()) {
            list.erase(it);
        }
    };
    if (ident == Kernel::VideoOutFlipIdent) {
        std::scoped_lock lock{port->port_mutex};
        erase_first(port->flip_events);
    } else {
        std::scoped_lock lock{port->vo_mutex};
        erase_first(port->vblank_events);
    }
    return 0;
}

/// Copies a status record of the port under the lock that guards it.
template <typename T>
s32 CopyStatus(s32 handle, T* out, std::mutex VideoOutPort::*lock_member,
               T VideoOutPort::*status_member) {
    // Checked before the handle, so a null record with a bad handle gives the address error.
    if (!out) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = Port(handle);
    if (!port) {
        LOG_ERROR(Lib_VideoOut, "Invalid port handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    T status;
    {
        // The caller names the record and its lock as a pair of member pointers: flip_status with
        // port_mutex, vblank_status with vo_mutex. A mismatched pair would still compile but could
        // copy a record halfway through an update.
        std::scoped_lock lock{port->*lock_member};
        status = port->*status_member;
    }
    // Copied out after the lock is released: a bad record gives the address error.
    return Core::WriteGuestRecord(out, status) ? 0 : ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
}

bool GameAllowsHdr() {
    const auto& info = Common::ElfInfo::Instance();
    // The attributes are meaningful only after the game's ELF info has been filled in, hence the
    // assertion before they are read.
    ASSERT_MSG(info.initialized, "GetPSFAttributes");
    return (info.GetPSFAttributes() & HdrAttributeBit) != 0;
}

} // namespace

// Null until SetDriver has run. The pointer is borrowed; g_driver keeps the ownership.
VideoOutDriver* GetDriver() {
    return g_driver.get();
}

void SetDriver(std::unique_ptr<VideoOutDriver> driver) {
    // reset stores null before it deletes, so Port and OpenPort already refuse handles while the
    // old driver is being destroyed. The caller has built the new driver by then, so both objects
    // exist for a short time.
    g_driver.reset();
    g_driver = std::move(driver);
}

// The first half of the shutdown, for use before the command processor is joined; the labels stay
// registered in the GPU's memory until Shutdown. Does nothing without a driver.
void Stop() {
    if (g_driver) {
        g_driver->Stop();
    }
}

void Shutdown() {
    // The driver object lives on: game threads may still call video out (a waiter that was
    // just woken is leaving the port's condition variable).
    if (g_driver) {
        // Repeating Stop is harmless and guarantees the order DetachMemory needs. The command
        // processor must have been joined before Shutdown is called.
        g_driver->Stop();
        g_driver->DetachMemory();
    }
}

// Opens the one port there is: only bus type 0 with index 0 is accepted, and user_id and param are
// not read. A driver must have been set before.
s32 sceVideoOutOpen(s32 user_id, s32 bus_type, s32 index, const void* param) {
    LOG_INFO(Lib_VideoOut, "called");
    if (bus_type != 0) {
        LOG_ERROR(Lib_VideoOut, "Bus type {} is not the main bus", bus_type);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (index != 0) {
        LOG_ERROR(Lib_VideoOut, "Index != 0");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    VideoOutPort* port = g_driver->GetPort();
    // The exchange tests and claims the port in one step: of two threads opening at once, one sees
    // false and gets the handle, the other sees true and gets the busy error.
    if (port->is_open.exchange(true)) {
        LOG_ERROR(Lib_VideoOut, "All available handles are open");
        return ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY;
    }
    // The command processor learns of the port only once the open has succeeded; a driver built
    // without one skips this.
    if (auto* liverpool = g_driver->GetLiverpool()) {
        liverpool->SetVideoOutPort(port);
    }
    return PortHandle;
}

s32 sceVideoOutClose(s32 handle) {
    // Only the open port's own handle closes it.
    if (!OpenPort(handle)) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    g_driver->Close();
    return 0;
}

s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, const VAddr* addresses,
                               s32 buffer_num, const BufferAttribute* attribute) {
    if (!addresses || !attribute) {
        LOG_ERROR(Lib_VideoOut, "Addresses are null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = OpenPort(handle);
    if (!port) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The records are copied in before the port's lock; a count past the table is refused
    // by the driver before it reads a list.
    BufferAttribute record{};
    std::array<VAddr, MaxDisplayBuffers> list{};
    // The unsigned cast folds negative counts into the "too large" case: -1 becomes 4294967295,
    // which is past 16, so no addresses are copied. The driver still receives the signed
    // buffer_num and refuses it.
    const u32 count = static_cast<u32>(buffer_num);
    // The attribute is read first, and the address list only when its count fits the local array:
    // 3 buffers copy 24 bytes, while 17 would overrun the 16 entries and are not copied at all.
    if (!Core::ReadGuestRecord(attribute, record) ||
        (count <= MaxDisplayBuffers &&
         !Core::CopyFromGuest(list.data(), addresses, u64{count} * sizeof(VAddr)))) {
        LOG_ERROR(Lib_VideoOut, "The buffers' addresses or attribute cannot be read");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // The driver gets pointers to the local copies, which live only for this call; its result goes
    // back to the game unchanged.
    return g_driver->RegisterBuffers(port, start_index, list.data(), buffer_num, &record);
}

s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index) {
    VideoOutPort* port = OpenPort(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    return g_driver->UnregisterBuffers(port, attribute_index);
}

s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                           const BufferAttribute* attribute) {
    VideoOutPort* port = OpenPort(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    BufferAttribute record{};
    // The null test comes first, so the guest read is not attempted on a null pointer; both cases
    // give the same address error.
    if (!attribute || !Core::ReadGuestRecord(attribute, record)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    return g_driver->ChangeBufferAttribute(port, attribute_index, &record);
}

void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, u32 pixel_format, u32 tiling_mode,
                                   u32 aspect_ratio, u32 width, u32 height, u32 pitch_in_pixel) {
    LOG_INFO(Lib_VideoOut,
             "pixelFormat = {}, tilingMode = {}, aspectRatio = {}, width = {}, height = {}, "
             "pitchInPixel = {}",
             GetPixelFormatString(pixel_format), tiling_mode, aspect_ratio, width, height,
             pitch_in_pixel);
    // Writes the whole 40-byte record at once; the three trailing zeros are option and the two
    // reserved fields. The function has no result, so a failed write can only be logged.
    if (!Core::WriteGuestRecord(attribute, BufferAttribute{pixel_format, tiling_mode, aspect_ratio,
                                                           width, height, pitch_in_pixel, 0, 0,
                                                           0})) {
        LOG_ERROR(Lib_VideoOut, "The buffer attribute record cannot be written");
    }
}

s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, s32 flip_mode, s64 flip_arg) {
    VideoOutPort* port = Port(handle);
    if (!port) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // Other modes are only logged; the flip then goes on just as it does with mode 1.
    if (flip_mode != 1) {
        LOG_WARNING(Lib_VideoOut, "flipmode = {}", flip_mode);
    }
    // -1 is a valid index here although it names no slot. It must skip the slot check below, where
    // it would index before the start of the array.
    if (buffer_index < -1 || buffer_index >= MaxDisplayBuffers) {
        LOG_ERROR(Lib_VideoOut, "Invalid bufferIndex = {}", buffer_index);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    if (buffer_index != -1) {
        std::scoped_lock lock{port->port_mutex};
        // A slot's group_index is -1 until a registration ties it to an attribute group, so a
        // negative value means that there is no buffer to show. The lock covers just this check
        // and is released before SubmitFlip.
        if (port->buffer_slots[buffer_index].group_index < 0) {
            LOG_ERROR(Lib_VideoOut, "Slot in bufferIndex = {} is not registered", buffer_index);
            return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
        }
    }
    LOG_DEBUG(Lib_VideoOut, "bufferIndex = {}, flipMode = {}, flipArg = {}", buffer_index,
              flip_mode, flip_arg);
    // False has two causes, a full queue and a stopped port. The stopped flag tells them apart, so
    // that a game still flipping during the shutdown sees success rather than an error.
    if (!g_driver->SubmitFlip(port, buffer_index, flip_arg)) {
        if (port->stopped) {
            return 0; // the program is ending: nothing is shown any more, the flip is dropped
        }
        LOG_ERROR(Lib_VideoOut, "Flip queue is full");
        return ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL;
    }
    return 0;
}

s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status) {
    // Only logs; CopyStatus makes the same test and returns the error.
    if (!status) {
        LOG_ERROR(Lib_VideoOut, "Flip status is null");
    }
    return CopyStatus(handle, status, &VideoOutPort::port_mutex, &VideoOutPort::flip_status);
}

// Returns the number of pending flips, not just yes or no: three queued flips give 3. The error
// codes are negative as s32, so they cannot be mistaken for a count. End-of-pipe flips still
// waiting for their interrupt are not included.
s32 sceVideoOutIsFlipPending(s32 handle) {
    VideoOutPort* port = Port(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    std::scoped_lock lock{port->port_mutex};
    return port->flip_status.flip_pending_num;
}

s32 sceVideoOutGetVblankStatus(s32 handle, VblankStatus* status) {
    return CopyStatus(handle, status, &VideoOutPort::vo_mutex, &VideoOutPort::vblank_status);
}

// Blocks until the next vertical blank. A thread that arrives after the port has stopped does not
// block: the wait's condition is already true, and it leaves with the handle error.
s32 sceVideoOutWaitVblank(s32 handle) {
    VideoOutPort* port = Port(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    std::unique_lock lock{port->vo_mutex};
    // Read under the same lock as the wait, so a blank that comes in between is not missed. The
    // wait ends on any change: starting at 100 it returns at 101, or at 102 if the thread wakes
    // late, and spurious wake-ups go back to waiting.
    const u64 count = port->vblank_status.count;
    port->vo_cv.wait(lock,
                     [&] { return port->vblank_status.count != count || port->stopped.load(); });
    // A port stopped at the process's end has no more vertical blanks.
    return port->stopped.load() ? ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE : 0;
}

s32 sceVideoOutGetResolutionStatus(s32 handle, ResolutionStatus* status) {
    LOG_INFO(Lib_VideoOut, "called");
    // Unlike the flip and vertical-blank status, the resolution is given only while the port is
    // open.
    VideoOutPort* port = OpenPort(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (!status || !Core::WriteGuestRecord(status, port->resolution)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    return 0;
}

s32 sceVideoOutSetFlipRate(s32 handle, s32 rate) {
    LOG_INFO(Lib_VideoOut, "rate = {}", rate);
    // flip_rate is atomic, so it is stored without taking the port lock.
    g_driver->GetPort()->flip_rate = rate;
    return 0;
}

// This call and the three after it differ only in add or delete and in the ident, which selects
// the event as well as the list and lock on the port.
s32 sceVideoOutAddFlipEvent(u64 eq, s32 handle, void* udata) {
    return AddEvent(eq, handle, udata, Kernel::VideoOutFlipIdent);
}

s32 sceVideoOutAddVblankEvent(u64 eq, s32 handle, void* udata) {
    return AddEvent(eq, handle, udata, Kernel::VideoOutVblankIdent);
}

s32 sceVideoOutDeleteFlipEvent(u64 eq, s32 handle) {
    return DeleteEvent(eq, handle, Kernel::VideoOutFlipIdent);
}

s32 sceVideoOutDeleteVblankEvent(u64 eq, s32 handle) {
    return DeleteEvent(eq, handle, Kernel::VideoOutVblankIdent);
}

/// The game's event record, copied in; false when it cannot be read.
static bool ReadEvent(const Kernel::KEvent* guest, Kernel::KEvent& event) {
    return guest != nullptr && Core::ReadGuestRecord(guest, event);
}

s32 sceVideoOutGetEventId(const Kernel::KEvent* guest) {
    Kernel::KEvent ev{};
    if (!ReadEvent(guest, ev)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (ev.filter != FilterVideoOut) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
    // Translates the ident stored in the event into the id that the game expects. Two idents, 7
    // and 99, share the id 1; an ident outside this table is an error even though the filter
    // matched.
    switch (ev.ident) {
    case 6:
        return 0;
    case 7:
    case 99:
        return 1;
    case 81:
        return 8;
    case 88:
        return 12;
    case 89:
        return 2;
    default:
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
}

s32 sceVideoOutGetEventData(const Kernel::KEvent* guest, s64* data) {
    Kernel::KEvent ev{};
    if (!data || !ReadEvent(guest, ev)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (ev.filter != FilterVideoOut) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
    }
    // The value sits above the low 16 bits of the event's data, which the shift drops: 0x50003
    // gives 5.
    return Core::WriteGuestRecord(data, static_cast<s64>(ev.data >> 16))
               ? 0
               : ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
}

s32 sceVideoOutGetEventCount(const Kernel::KEvent* guest) {
    Kernel::KEvent ev{};
    if (!ReadEvent(guest, ev)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    return ev.filter == FilterVideoOut ? 0 : ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT;
}

// Hands out the address of the port's own label array, not a copy: the game reads and writes the
// same words that the flips use. The array must therefore stay where it is as long as the game may
// hold the address. Success returns the number of labels, 16, rather than 0.
s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr) {
    if (!label_addr) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = Port(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (!Core::WriteGuestRecord(label_addr, reinterpret_cast<u64>(port->buffer_labels.data()))) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    return MaxDisplayBuffers;
}

s32 sceVideoOutGetDeviceCapabilityInfo_(s32 handle, u64* info) {
    if (!info) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // The capability needs both the presenter and the game. The presenter is asked first, so with
    // one that has no HDR, such as the null presenter, GameAllowsHdr and its assertion are not
    // reached.
    const u64 capabilities = g_driver->Presenter().HdrCapable() && GameAllowsHdr() ? 0x80 : 0;
    return Core::WriteGuestRecord(info, capabilities) ? 0 : ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
}

s32 sceVideoOutConfigureOutputMode_(s32 handle, s32 reserved, const u8* mode,
                                    const void* options) {
    VideoOutPort* port = Port(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    u8 kind = 0;
    if (reserved != 0 || !mode) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    // The byte at offset 6 is the only part of the mode record that is used, so just that byte is
    // read. The null test above must come before the offset is added.
    if (!Core::ReadGuestRecord(mode + 6, kind)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    switch (kind) {
    // 0xFF is also the fill byte of sceVideoOutModeSetAny_. A record of 16 bytes filled there and
    // left unchanged has 0xFF at offset 6, so configuring with it switches HDR off.
    case 0xFF:
        port->hdr = false;
        return 0;
    case 12:
        // A game without the HDR attribute still gets 0, but the port's hdr flag keeps its value.
        if (GameAllowsHdr()) {
            port->hdr = true;
        }
        return 0;
    default:
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
}

void sceVideoOutModeSetAny_(u8* mode, u32 size) {
    // Filled a block at a time through the guest copy; the size word comes first.
    std::array<u8, 256> fill;
    fill.fill(0xFF);
    // Sizes below four bytes have no room for the size word and get 0xFF bytes only.
    if (size >= sizeof(u32)) {
        std::memcpy(fill.data(), &size, sizeof(size));
    }
    // A size of 600 is written as blocks of 256, 256 and 88 bytes; a size of 0 writes nothing. If
    // a block fails, the ones before it stay written.
    for (u64 done = 0; done < size;) {
        const u64 step = std::min<u64>(fill.size(), size - done);
        if (!Core::CopyToGuest(mode + done, fill.data(), step)) {
            LOG_ERROR(Lib_VideoOut, "The output mode record cannot be written");
            return;
        }
        // Puts 0xFF back over the size word after the first block; otherwise the size would appear
        // again at offsets 256, 512 and so on.
        std::memset(fill.data(), 0xFF, sizeof(u32));
        done += step;
    }
}

// Only stores the value in the game's settings record, with 0.1 and 2.0 themselves allowed;
// sceVideoOutAdjustColor_ is what passes it to the presenter.
s32 sceVideoOutColorSettingsSetGamma_(float* settings, float gamma) {
    if (gamma < 0.1f || gamma > 2.0f) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    return Core::WriteGuestRecord(settings, gamma) ? 0 : ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
}

s32 sceVideoOutAdjustColor_(s32 handle, const float* settings) {
    if (!settings) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    if (!Port(handle)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // Reads just the first float of the settings, the one that sceVideoOutColorSettingsSetGamma_
    // writes.
    float gamma = 0.0f;
    if (!Core::ReadGuestRecord(settings, gamma)) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    g_driver->Presenter().SetGamma(gamma);
    return 0;
}

s32 sceVideoOutSetWindowModeMargins(s32 handle, s32 top, s32 bottom) {
    LOG_ERROR(Lib_VideoOut, "(STUBBED) called top = {}, bottom = {}", top, bottom);
    return 0;
}

// Reserves a place in the flip queue's limit and registers a one-time callback; the flip itself is
// submitted when the interrupt comes. A return of 0 therefore means that the request was taken,
// not that the flip was queued or shown.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer_index, u32 flip_mode, s64 flip_arg,
                             void** unused) {
    VideoOutPort* port = Port(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // The index is unsigned, so the -1 that sceVideoOutSubmitFlip accepts arrives here as
    // 4294967295 and is refused.
    if (buffer_index >= MaxDisplayBuffers) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX;
    }
    if (port->stopped) {
        return 0; // the program is ending: no interrupt comes, the flip is dropped
    }
    {
        // Flips still waiting for their interrupt count too: one callback each would
        // otherwise pile up without a bound.
        std::scoped_lock lock{port->port_mutex};
        // With 10 pending and 6 waiting the sum is 16, which is not above the limit, so one more
        // is accepted; at 17 the call is refused. The test and the increment share one lock, so
        // two threads cannot both take the last place.
        if (port->flip_status.flip_pending_num + port->eop_flips_waiting > MaxPendingFlips) {
            return ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL;
        }
        ++port->eop_flips_waiting;
    }
    // Taken before the callback is registered, so that it can tell whether the label was reset
    // since: 5 here and 6 in the callback means that a reset came in between. The counter rises
    // before the label is written, so a callback that sees a label cleared by such a reset also
    // sees the higher count.
    const u32 resets = port->label_resets[buffer_index].load();
    // The callback runs after this function has returned, so it captures plain values and looks
    // the port up again instead of keeping a reference to a local or a pointer to the port.
    Platform::IrqController::Instance().RegisterOnce(
        Platform::InterruptId::Flip, [buffer_index, flip_arg, resets](Platform::InterruptId irq) {
            ASSERT_MSG(irq == Platform::InterruptId::Flip, "An unexpected IRQ occured");
            // The driver may have been torn down since the flip was requested.
            VideoOutPort* port = g_driver ? g_driver->GetPort() : nullptr;
            if (!port) {
                return;
            }
            {
                // The place is given back before any of the skips below, so a skipped flip does
                // not use up the limit for good. The lower bound keeps the counter from going
                // negative.
                std::scoped_lock lock{port->port_mutex};
                port->eop_flips_waiting = std::max(port->eop_flips_waiting - 1, 0);
            }
            // The command stream marks the buffer in flight before the interrupt; a flip whose
            // buffer is no longer marked is skipped. A flip of the game's that let go of the
            // buffer since (it flips the same buffer directly as well), or a registration of
            // it anew, is what the game asked for; so is a label the game wrote. Only a mark
            // that nothing took away yet never came is out of order.
            const u64 label = std::atomic_ref<u64>{port->buffer_labels[buffer_index]}.load();
            // Only a label of exactly 1 lets the flip through. The cases inside decide just how
            // loudly the skip is reported: a value the game wrote is a warning, a zero with a
            // changed reset count is normal, and a zero with the same count is an error.
            if (label != 1) {
                if (label != 0) {
                    LOG_WARNING(Lib_VideoOut,
                                "End-of-pipe flip of buffer {} skipped: the game wrote {:#x} to "
                                "its label",
                                buffer_index, label);
                } else if (port->label_resets[buffer_index].load() != resets) {
                    LOG_DEBUG(Lib_VideoOut,
                              "End-of-pipe flip of buffer {} skipped: a flip shown since it "
                              "was asked for let go of the buffer, or it was registered anew",
                              buffer_index);
                } else {
                    LOG_ERROR(Lib_VideoOut, "Out of order flip IRQ for buffer {}, flip skipped",
                              buffer_index);
                }
                return;
            }
            // A full queue drops this flip rather than ending the process; so does a port
            // stopped since the flip was asked for (the window closed), without a word.
            if (!g_driver->SubmitFlip(port, static_cast<s32>(buffer_index), flip_arg, true) &&
                !port->stopped) {
                // The game's call returned long ago, so the failure can only be logged.
                LOG_ERROR(Lib_VideoOut, "EOP flip submission failed");
            }
        });
    return 0;
}

// Must be called before RegisterLib. Either pointer may be null: without a command processor flips
// are prepared at once, and without the memory the labels are not registered for GPU access.
void SetGpu(AmdGpu::Liverpool* liverpool, AmdGpu::GuestMemory* memory) {
    g_registration_liverpool = liverpool;
    g_registration_memory = memory;
}

// Must be called before RegisterLib; null selects the null presenter. The driver keeps a
// reference, so the presenter has to outlive it.
void SetPresenter(FramePresenter* presenter) {
    g_registration_presenter = presenter;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    auto settings = EmulatorSettingsImpl::GetInstance();
    // The driver is complete before SetDriver installs it, so the exported functions registered
    // below find it in place. Calling RegisterLib again would replace the driver and its port.
    SetDriver(std::make_unique<VideoOutDriver>(
        settings->GetInternalScreenWidth(), settings->GetInternalScreenHeight(),
        g_registration_presenter ? *g_registration_presenter : g_null_presenter,
        VblankConfigFromSettings(), g_registration_liverpool, g_registration_memory));
    // LIB_NAMED entries export a function under a second name, so both names run the same code.
    static const Export Exports[] = {
        LIB_FUNCTION(sceVideoOutGetFlipStatus),
        LIB_FUNCTION(sceVideoOutSubmitFlip),
        LIB_FUNCTION(sceVideoOutRegisterBuffers),
        LIB_FUNCTION(sceVideoOutAddFlipEvent),
        LIB_FUNCTION(sceVideoOutAddVblankEvent),
        LIB_FUNCTION(sceVideoOutSetFlipRate),
        LIB_FUNCTION(sceVideoOutSetBufferAttribute),
        LIB_FUNCTION(sceVideoOutGetResolutionStatus),
        LIB_NAMED("sceVideoOutSysGetResolutionStatus", sceVideoOutGetResolutionStatus),
        LIB_NAMED("sceVideoOutSysAddVblankEvent", sceVideoOutAddVblankEvent),
        LIB_FUNCTION(sceVideoOutOpen),
        LIB_FUNCTION(sceVideoOutIsFlipPending),
        LIB_FUNCTION(sceVideoOutUnregisterBuffers),
        LIB_FUNCTION(sceVideoOutGetBufferLabelAddress),
        LIB_FUNCTION(sceVideoOutClose),
        LIB_FUNCTION(sceVideoOutGetVblankStatus),
        LIB_NAMED("sceVideoOutSysGetVblankStatus", sceVideoOutGetVblankStatus),
        LIB_FUNCTION(sceVideoOutGetDeviceCapabilityInfo_),
        LIB_FUNCTION(sceVideoOutWaitVblank),
        LIB_FUNCTION(sceVideoOutGetEventId),
        LIB_FUNCTION(sceVideoOutGetEventData),
        LIB_FUNCTION(sceVideoOutGetEventCount),
        LIB_FUNCTION(sceVideoOutColorSettingsSetGamma_),
        LIB_FUNCTION(sceVideoOutAdjustColor_),
        LIB_FUNCTION(sceVideoOutDeleteFlipEvent),
        LIB_FUNCTION(sceVideoOutDeleteVblankEvent),
        LIB_FUNCTION(sceVideoOutModeSetAny_),
        LIB_FUNCTION(sceVideoOutConfigureOutputMode_),
        LIB_FUNCTION(sceVideoOutSetWindowModeMargins),
        LIB_FUNCTION(sceVideoOutSubmitChangeBufferAttribute),
    };
    RegisterExports(sym, Exports, "libSceVideoOut", "libSceVideoOut");
}

} // namespace Libraries::VideoOut
