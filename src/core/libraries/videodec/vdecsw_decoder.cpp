/*
 * Decodes on a worker thread behind queues that game threads fill and empty. Requests go in
 * through inputs and are run in order by ProcessInput; each access unit leaves one entry in
 * completions, and its pictures go to pictures. One mutex guards the queues, the output slot, the
 * in-flight count and the end flag, while the codec and the converter are used by the worker alone
 * and need no lock. Input syncs wait on input_condition, output syncs on output_condition.
 */
#include "core/libraries/videodec/vdecsw_decoder.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/libraries/videodec/vdecsw_error.h"
#include <atomic>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Libraries::Vdecsw {

using namespace Libraries::Videodec;

namespace {
constexpr auto Log = Common::Log::Class::Lib_Vdecsw;
// Atomic because the worker loads it while another thread may be storing it.
std::atomic<RequestHook> request_hook{nullptr};
} // namespace

void SetRequestHookForTest(RequestHook hook) {
    request_hook.store(hook);
}

// The worker starts inside this initializer list and may run at once, so every member it uses must
// be declared before worker in the class.
VdecswDecoder::VdecswDecoder(CodecPtr codec_, bool avc_)
    : codec{std::move(codec_)}, avc{avc_},
      worker{[this](std::stop_token stop) { ProcessInput(stop); }} {}

// Must not run on the worker itself, which would then join itself. The join has to finish before
// any member the worker uses is destroyed.
VdecswDecoder::~VdecswDecoder() {
    RequestStop();
    worker.join();
    // The worker is gone: the pictures, queued requests and codec go with the members.
}

void VdecswDecoder::RequestStop() {
    worker.request_stop();
    {
        // A waiting thread holds the mutex from testing its condition until it sleeps. Passing
        // through the mutex once puts the notifications after that moment, so they are not missed.
        std::scoped_lock lock{mutex};
    }
    input_condition.notify_all();
    output_condition.notify_all();
}

// Validates and copies everything on the calling thread, so pointer and size errors are reported
// here at once, while decoding errors arrive with the input sync. The worker reads only the
// copies, so the game may reuse its memory after the return.
u32 VdecswDecoder::SetDecodeInput(u64 input) {
    Request request{RequestKind::Decode, {}, {}};
    if (!Core::CopyFromGuest(request.record.data(), reinterpret_cast<const void*>(input), 48)) {
        LOG_ERROR(Lib_Vdecsw, "Invalid arguments");
        return ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS;
    }
    u64 address = 0;
    u64 size = 0;
    std::memcpy(&address, request.record.data() + 0x08, sizeof(address));
    std::memcpy(&size, request.record.data() + 0x10, sizeof(size));
    if (address == 0) {
        LOG_ERROR(Lib_Vdecsw, "ORBIS_VDECSW_ERROR_ACCESS_UNIT_POINTER");
        return ORBIS_VDECSW_ERROR_ACCESS_UNIT_POINTER;
    }
    if (size == 0) {
        LOG_ERROR(Lib_Vdecsw, "ORBIS_VDECSW_ERROR_ACCESS_UNIT_SIZE");
        return ORBIS_VDECSW_ERROR_ACCESS_UNIT_SIZE;
    }
    // Done before the mutex is taken, so that copying a large access unit does not hold up the
    // worker or the syncs.
    switch (ReadAccessUnit(address, size, request.data)) {
    case AccessUnitRead::Ok:
        break;
    case AccessUnitRead::TooLarge:
        LOG_ERROR(Lib_Vdecsw, "ORBIS_VDECSW_ERROR_ACCESS_UNIT_SIZE ({:#x} bytes)", size);
        return ORBIS_VDECSW_ERROR_ACCESS_UNIT_SIZE;
    case AccessUnitRead::BadPointer:
        LOG_ERROR(Lib_Vdecsw, "ORBIS_VDECSW_ERROR_ACCESS_UNIT_POINTER ({:#x}, {:#x} bytes)",
                  address, size);
        return ORBIS_VDECSW_ERROR_ACCESS_UNIT_POINTER;
    }
    {
        std::scoped_lock lock{mutex};
        inputs.push_back(std::move(request));
        // Counts access units from queueing until their completion is collected or dropped by a
        // reset, not just until they are decoded.
        ++in_flight;
    }
    input_condition.notify_one();
    return 0;
}

// Entered with the mutex held. The lock is given up before any logging or guest write; on the
// not-ready path the caller's lock object releases it.
u32 VdecswDecoder::CompleteInputSync(std::unique_lock<std::mutex>& lock, u64 input, bool wait) {
    if (completions.empty() && in_flight != 0) {
        if (!wait) {
            return ORBIS_VDECSW_ERROR_NOT_READY;
        }
        // Ends on a completion, on a reset that left nothing in flight, or on a stop request.
        // Without the second condition a sync would sleep on after its completion had been
        // dropped.
        input_condition.wait(lock, worker.get_stop_token(),
                             [this] { return !completions.empty() || in_flight == 0; });
    }
    if (completions.empty()) {
        lock.unlock();
        LOG_ERROR(Lib_Vdecsw, "ORBIS_VDECSW_ERROR_INPUT_QUEUE_EMPTY");
        return ORBIS_VDECSW_ERROR_INPUT_QUEUE_EMPTY;
    }
    // The completion is consumed before the guest record is written, so a failed write does not
    // bring it back. With three units queued and one collected here, in_flight goes from 3 to 2.
    const Completion done = completions.front();
    completions.pop_front();
    --in_flight;
    lock.unlock();
    // Written at 0x10 as two 32-bit values: the pictures this unit released, then 0.
    const u32 counts[2] = {static_cast<u32>(done.pictures), 0};
    if (!PutField<u64>(input, 0x08, done.address) ||
        !Core::CopyToGuest(reinterpret_cast<void*>(input + 0x10), counts, sizeof(counts))) {
        LOG_ERROR(Lib_Vdecsw, "Invalid arguments");
        return ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS;
    }
    // The decoder's own result for this access unit, which is how a failed decode reaches the
    // game.
    return done.status;
}

u32 VdecswDecoder::SyncDecodeInput(u64 input) {
    std::unique_lock lock{mutex};
    return CompleteInputSync(lock, input, true);
}

u32 VdecswDecoder::TrySyncDecodeInput(u64 input) {
    std::unique_lock lock{mutex};
    return CompleteInputSync(lock, input, false);
}

u32 VdecswDecoder::SetDecodeOutput(u64 frame_buffer) {
    // The first field is the record's size, already checked by the export; the address is at 0x08
    // and the buffer size at 0x10.
    u64 fields[3] = {};
    if (!Core::CopyFromGuest(fields, reinterpret_cast<const void*>(frame_buffer),
                             sizeof(fields))) {
        LOG_ERROR(Lib_Vdecsw, "Invalid arguments");
        return ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS;
    }
    if (fields[1] == 0) {
        LOG_ERROR(Lib_Vdecsw, "ORBIS_VDECSW_ERROR_FRAME_BUFFER_POINTER");
        return ORBIS_VDECSW_ERROR_FRAME_BUFFER_POINTER;
    }
    if (fields[2] == 0) {
        LOG_ERROR(Lib_Vdecsw, "ORBIS_VDECSW_ERROR_FRAME_BUFFER_SIZE");
        return ORBIS_VDECSW_ERROR_FRAME_BUFFER_SIZE;
    }
    {
        std::scoped_lock lock{mutex};
        // There is room for one buffer. A second call before an output sync has taken the first is
        // refused and leaves the first in place.
        if (!slot) {
            slot = FrameBuffer{fields[1], fields[2]};
            return 0;
        }
    }
    LOG_ERROR(Lib_Vdecsw, "ORBIS_VDECSW_ERROR_OUTPUT_BUFFER_FULL");
    return ORBIS_VDECSW_ERROR_OUTPUT_BUFFER_FULL;
}

namespace {

/// Clears the picture counts, the end flag and byte 0x1C of an output record at the start of
/// a sync, and reads its size. False when the record cannot be read or written.
bool ClearOutput(u64 output, u64& size) {
    // The 32-bit zero covers bytes 0x08 to 0x0B in one write. The record therefore reads as
    // holding no picture even when the sync goes on to fail or is not ready.
    return ReadRecordSize(output, size) && PutField<u32>(output, 0x08, 0) &&
           PutField<u8>(output, 0x1C, 0);
}

} // namespace

u32 VdecswDecoder::SyncDecodeOutput(u64 output) {
    u64 output_size = 0;
    if (!ClearOutput(output, output_size)) {
        LOG_ERROR(Lib_Vdecsw, "Invalid arguments");
        return ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS;
    }
    std::unique_lock lock{mutex};
    if (!slot) {
        lock.unlock();
        LOG_ERROR(Lib_Vdecsw, "ORBIS_VDECSW_ERROR_OUTPUT_BUFFER_EMPTY");
        return ORBIS_VDECSW_ERROR_OUTPUT_BUFFER_EMPTY;
    }
    // The buffer is taken before the wait, so the game can hand over the next one while this call
    // is still blocked.
    const FrameBuffer buffer = *slot;
    slot.reset();
    output_condition.wait(lock, worker.get_stop_token(),
                          [this] { return !pictures.empty() || end_of_sequence; });
    if (!pictures.empty()) {
        FramePtr picture = std::move(pictures.front());
        pictures.pop_front();
        // Set only with the last picture of a finished sequence: with two left, the first sync
        // reports 0 and the second 1.
        const bool end = pictures.empty() && end_of_sequence;
        lock.unlock();
        return FillDecodeOutput(output, output_size, *picture, buffer, end);
    }
    // No picture: either the sequence has ended or the decoder is being stopped. A stop answers 0
    // with the end flag clear.
    const bool end = end_of_sequence;
    lock.unlock();
    return PutField<u8>(output, 0x09, end ? 1 : 0) ? 0 : ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS;
}

u32 VdecswDecoder::TrySyncDecodeOutput(u64 output) {
    u64 output_size = 0;
    if (!ClearOutput(output, output_size)) {
        LOG_ERROR(Lib_Vdecsw, "Invalid arguments");
        return ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS;
    }
    std::unique_lock lock{mutex};
    if (!slot) {
        lock.unlock();
        LOG_ERROR(Lib_Vdecsw, "ORBIS_VDECSW_ERROR_OUTPUT_BUFFER_EMPTY");
        return ORBIS_VDECSW_ERROR_OUTPUT_BUFFER_EMPTY;
    }
    if (!pictures.empty()) {
        // Unlike the blocking form, the slot is emptied only once there is something to deliver.
        const FrameBuffer buffer = *slot;
        slot.reset();
        FramePtr picture = std::move(pictures.front());
        pictures.pop_front();
        const bool end = pictures.empty() && end_of_sequence;
        lock.unlock();
        return FillDecodeOutput(output, output_size, *picture, buffer, end);
    }
    // The frame buffer stays in the slot, so the game can try again without setting it anew.
    if (!end_of_sequence) {
        return ORBIS_VDECSW_ERROR_NOT_READY;
    }
    // Reporting the end uses up the frame buffer although nothing was written to it.
    slot.reset();
    lock.unlock();
    return PutField<u8>(output, 0x09, 1) ? 0 : ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS;
}

u32 VdecswDecoder::FillDecodeOutput(u64 output, u64 output_size, const AVFrame& picture,
                                    const FrameBuffer& buffer, bool end) {
    // The pixels go first, so the record announces a picture only after it is in place. The
    // picture has already left the queue, so a failure here loses it.
    switch (PlacePicture(buffer.address, buffer.size, picture, {avc, true}, Log)) {
    case Placement::Ok:
        break;
    case Placement::TooSmall:
        return ORBIS_VDECSW_ERROR_FRAME_BUFFER_SIZE;
    case Placement::BadPointer:
        LOG_ERROR(Lib_Vdecsw, "ORBIS_VDECSW_ERROR_FRAME_BUFFER_POINTER ({:#x}, {:#x} bytes)",
                  buffer.address, buffer.size);
        return ORBIS_VDECSW_ERROR_FRAME_BUFFER_POINTER;
    }
    const Nv12Layout layout = LayoutOf(static_cast<u64>(picture.width),
                                       static_cast<u64>(picture.height));
    // An image of the record from 0x08 to 0x2F; put takes record offsets and subtracts the 0x08.
    u8 record[0x30 - 0x08] = {};
    const auto put = [&record](std::size_t offset, auto value) {
        std::memcpy(record + offset - 0x08, &value, sizeof(value));
    };
    put(0x08, u8{1});
    put(0x09, u8{end ? u8{1} : u8{0}});
    put(0x0A, u8{0});
    put(0x0B, u8{1});
    put(0x0C, avc ? u32{1} : HevcCodecValue);
    // Aligned width and pitch differ for many sizes: a width of 1366 gives 1376 here and 1408 for
    // the pitch.
    put(0x10, static_cast<u32>(layout.aligned_width));
    put(0x14, static_cast<u32>(layout.pitch));
    put(0x18, static_cast<u32>(layout.aligned_height));
    put(0x1C, u8{0});
    put(0x20, buffer.address);
    put(0x28, u64{static_cast<u32>(layout.picture_size)});
    // Written in four pieces so that bytes 0x1D to 0x1F of the game's record keep their contents.
    bool written = Core::CopyToGuest(reinterpret_cast<void*>(output + 0x08), record, 0x08) &&
                   Core::CopyToGuest(reinterpret_cast<void*>(output + 0x10), record + 0x08,
                                     0x0C) &&
                   PutField<u8>(output, 0x1C, 0) &&
                   Core::CopyToGuest(reinterpret_cast<void*>(output + 0x20), record + 0x18, 0x10);
    // Only the 56-byte record has the two fields at 0x30 and 0x34; writing them to a shorter one
    // would run past its end.
    if (written && output_size == 56) {
        written = PutField<u32>(output, 0x30, 0) &&
                  PutField<u32>(output, 0x34, static_cast<u32>(layout.pitch));
    }
    return written ? 0 : ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS;
}

u32 VdecswDecoder::FinalizeDecodeSequence() {
    {
        std::scoped_lock lock{mutex};
        // Queued behind the access units already there, so they are decoded before the drain. It
        // does not raise in_flight, because no completion is pushed for it.
        inputs.push_back(Request{RequestKind::Finalize, {}, {}});
    }
    input_condition.notify_one();
    return 0;
}

u32 VdecswDecoder::Reset() {
    {
        std::scoped_lock lock{mutex};
        // The frame buffer is dropped at once on the calling thread. The codec, completions and
        // pictures wait for the worker, so units queued earlier are still decoded and then
        // discarded.
        slot.reset();
        inputs.push_back(Request{RequestKind::Reset, {}, {}});
    }
    input_condition.notify_one();
    return 0;
}

void VdecswDecoder::ProcessInput(std::stop_token stop) {
    Common::SetCurrentThreadName("VantorEmberlin:VdecswWorker");
    std::unique_lock lock{mutex};
    while (true) {
        input_condition.wait(lock, stop, [this] { return !inputs.empty(); });
        // Nobody collects what a deleted decoder would still decode: leave at once.
        if (stop.stop_requested()) {
            return;
        }
        // One request at a time in queue order, which is what lets a finalize or reset apply to
        // exactly the units queued before it.
        Request request = std::move(inputs.front());
        inputs.pop_front();
        // Decoding runs unlocked, so games can queue input and collect results meanwhile.
        lock.unlock();
        if (const RequestHook hook = request_hook.load()) {
            hook(static_cast<u32>(request.kind), stop);
        }
        switch (request.kind) {
        case RequestKind::Reset: {
            avcodec_flush_buffers(codec.get());
            // Declared outside the locked block, so the swapped-out pictures are freed after the
            // mutex is released.
            std::deque<FramePtr> dropped;
            {
                std::scoped_lock guard{mutex};
                // Completions not yet collected are still counted. With five in flight and two of
                // them completed, three remain: the units queued after this reset.
                in_flight -= static_cast<u32>(completions.size());
                completions.clear();
                dropped.swap(pictures);
                // Without this the next sequence's output syncs would take the earlier end for
                // their own.
                end_of_sequence = false;
            }
            // A sync waiting for completions that were dropped finds none in flight now.
            input_condition.notify_all();
            break;
        }
        case RequestKind::Finalize:
            avcodec_send_packet(codec.get(), nullptr);
            ReceiveFrames(true);
            // Needed even when the drain gave no picture: ReceiveFrames notifies only for
            // pictures, and a sync may be waiting for the end flag alone.
            output_condition.notify_all();
            break;
        case RequestKind::Decode:
            Decode(request);
            break;
        }
        // The access unit's host copy goes with the request, outside the lock.
        request = Request{};
        lock.lock();
    }
}

// Every path pushes exactly one completion, failures included; a path without one would leave an
// input sync waiting on a count that never falls.
void VdecswDecoder::Decode(Request& request) {
    u64 address = 0;
    u64 size = 0;
    s64 pts = 0;
    s64 dts = 0;
    u64 user = 0;
    std::memcpy(&address, request.record.data() + 0x08, sizeof(address));
    std::memcpy(&size, request.record.data() + 0x10, sizeof(size));
    std::memcpy(&pts, request.record.data() + 0x18, sizeof(pts));
    std::memcpy(&dts, request.record.data() + 0x20, sizeof(dts));
    std::memcpy(&user, request.record.data() + 0x28, sizeof(user));
    PacketPtr packet{av_packet_alloc()};
    if (!packet) {
        LOG_ERROR(Lib_Vdecsw, "Failed to allocate packet");
        PushCompletion(address, 0, ORBIS_VDECSW_ERROR_DECODE_FAILED);
        return;
    }
    // The packet only points at the request's copy, so the request must outlive the send.
    packet->data = request.data.data();
    packet->size = static_cast<int>(static_cast<u32>(size));
    packet->pts = pts;
    packet->dts = dts;
    // The user value travels with the pictures of this access unit through reordering.
    codec->reordered_opaque = static_cast<s64>(user);
    int result = avcodec_send_packet(codec.get(), packet.get());
    if (result == AVERROR_EOF) {
        // Drained by a finalize: start the codec again.
        avcodec_flush_buffers(codec.get());
        result = avcodec_send_packet(codec.get(), packet.get());
    }
    packet.reset();
    if (result < 0) {
        LOG_ERROR(Lib_Vdecsw, "Error sending packet to decoder: {}", result);
        PushCompletion(address, 0, ORBIS_VDECSW_ERROR_DECODE_FAILED);
        return;
    }
    // The pictures are queued before the completion is pushed, so a game that sees a count can
    // already fetch them. The count is what the codec released now, which may be 0 while it
    // reorders and several later on.
    PushCompletion(address, static_cast<s32>(ReceiveFrames()), 0);
}

void VdecswDecoder::PushCompletion(u64 address, s32 count, u32 status) {
    {
        std::scoped_lock lock{mutex};
        completions.push_back({address, count, status});
    }
    input_condition.notify_all();
}

u32 VdecswDecoder::ReceiveFrames(bool ends_sequence) {
    FramePtr frame{av_frame_alloc()};
    if (!frame) {
        LOG_ERROR(Lib_Vdecsw, "Failed to allocate frame");
        // The flag is set even without a frame to receive into; otherwise an output sync after the
        // finalize would wait for an end that never comes.
        if (ends_sequence) {
            std::scoped_lock lock{mutex};
            end_of_sequence = true;
        }
        return 0;
    }
    // The newest picture is held back and queued with the flag: every earlier one may be
    // taken at once.
    FramePtr held;
    u32 queued = 0;
    int result = 0;
    // Receives until the codec asks for more input or has drained, since one packet can release
    // several pictures.
    while ((result = avcodec_receive_frame(codec.get(), frame.get())) >= 0) {
        if (frame->interlaced_frame) {
            LOG_WARNING(Lib_Vdecsw, "Interlaced video output is not suported.");
        }
        // The clone is a new reference to the same picture data, not a copy of the pixels, and it
        // survives the unref below that readies frame for the next round.
        FramePtr nv12 = frame->format == AV_PIX_FMT_NV12
                            ? FramePtr{av_frame_clone(frame.get())}
                            : ConvertNV12Frame(converter, *frame, false, Log);
        av_frame_unref(frame.get());
        // A picture that could not be cloned or converted is skipped and not counted; the rest
        // still come out.
        if (!nv12) {
            continue;
        }
        // With three pictures, the first is queued when the second arrives, the second when the
        // third does, and the third after the loop. If the last were queued before the flag, a
        // quick sync could take it with the end flag clear.
        if (held) {
            std::scoped_lock lock{mutex};
            pictures.push_back(std::move(held));
        }
        held = std::move(nv12);
        ++queued;
    }
    if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) {
        LOG_ERROR(Lib_Vdecsw, "Error receiving frame from decoder: {}", result);
    }
    // The last picture and the flag are set under one lock, so no sync can see one without the
    // other.
    if (held || ends_sequence) {
        std::scoped_lock lock{mutex};
        if (held) {
            pictures.push_back(std::move(held));
        }
        if (ends_sequence) {
            end_of_sequence = true;
        }
    }
    if (queued != 0) {
        output_condition.notify_all();
    }
    return queued;
}

} // namespace Libraries::Vdecsw
