#pragma once

#include "core/libraries/videodec/decoder_common.h"
#include "core/libraries/videodec/nv12_frame.h"
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

// One decoder of the software video decoder library: the game queues access units and hands
// over one frame buffer at a time; a worker thread of its own decodes and queues the pictures,
// and the game's threads collect completions and pictures, waiting (Sync) or not (TrySync).
namespace Libraries::Vdecsw {

/// For tests: called by every decoder's worker, without a lock, before it carries out a
/// request (kind 0 decode, 1 finalize, 2 reset). It may block until stop is requested.
using RequestHook = void (*)(u32 kind, std::stop_token stop);
void SetRequestHookForTest(RequestHook hook);

class VdecswDecoder {
public:
    /// codec is open. Starts the worker.
    VdecswDecoder(Videodec::CodecPtr codec, bool avc);
    /// Stops the worker (waiters woken), joins it, then frees the queued pictures.
    ~VdecswDecoder();
    VdecswDecoder(const VdecswDecoder&) = delete;
    VdecswDecoder& operator=(const VdecswDecoder&) = delete;

    /// Each takes the game's record by address after the library's pointer checks and
    /// returns the status for the game.
    u32 SetDecodeInput(u64 input);
    u32 SyncDecodeInput(u64 input);
    u32 TrySyncDecodeInput(u64 input);
    u32 SetDecodeOutput(u64 frame_buffer);
    u32 SyncDecodeOutput(u64 output);
    u32 TrySyncDecodeOutput(u64 output);
    u32 FinalizeDecodeSequence();
    u32 Reset();

    /// Asks the worker to stop and wakes every waiter: the calls still inside return what
    /// they find. The destructor does this first.
    void RequestStop();

private:
    enum class RequestKind : u32 { Decode = 0, Finalize = 1, Reset = 2 };
    struct Request {
        RequestKind kind;
        std::vector<u8> data; ///< the access unit with FFmpeg's padding (Decode only)
        std::array<u8, 48> record{};
    };
    struct Completion {
        u64 address;
        s32 pictures;
        u32 status;
    };
    struct FrameBuffer {
        u64 address;
        u64 size;
    };

    void ProcessInput(std::stop_token stop);
    void Decode(Request& request);
    /// Queues every picture the codec has ready. With `ends_sequence` (a finalize's drain) the
    /// end-of-sequence flag is set under the same lock as the last picture is queued, so a sync
    /// can never take the last picture without seeing the flag.
    u32 ReceiveFrames(bool ends_sequence = false);
    void PushCompletion(u64 address, s32 pictures, u32 status);
    u32 CompleteInputSync(std::unique_lock<std::mutex>& lock, u64 input, bool wait);
    u32 FillDecodeOutput(u64 output, u64 output_size, const AVFrame& picture,
                         const FrameBuffer& buffer, bool end);

    // Touched by the worker only (and freed after it has been joined).
    Videodec::CodecPtr codec;
    Videodec::SwsPtr converter;
    const bool avc;

    std::mutex mutex; ///< guards everything below
    std::condition_variable_any input_condition;  ///< requests (worker), completions (syncs)
    std::condition_variable_any output_condition; ///< pictures and the end of a sequence
    std::deque<Request> inputs;
    std::deque<Completion> completions;
    u32 in_flight = 0;
    bool end_of_sequence = false;
    std::optional<FrameBuffer> slot;
    std::deque<Videodec::FramePtr> pictures;

    /// Runs ProcessInput; its stop token also ends the game threads' waits. Declared last:
    /// started when everything it reaches exists.
    std::jthread worker;
};

} // namespace Libraries::Vdecsw
