#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include "common/types.h"

namespace Render::Vk {

/// The presenter's frame pool and its one-frame present slot, apart from Vulkan.
///
/// A frame is free (in the free queue, oldest first), out for preparation, pending in the slot,
/// or being presented, and returns to the free queue at the end. A re-presentation of the last
/// frame takes that frame out of the free queue too, for its whole road, so a flip can never
/// prepare into the frame that is being shown again. A newer frame handed over replaces one
/// still pending (the older one goes straight back); a re-presentation never displaces a
/// pending frame.
///
/// At the program's end the exchange is stopped: it hands out no frame any more, so a flip that
/// waits for one is dropped rather than waiting for frames that nothing returns.
///
/// Locks: `free_mutex` guards the free queue and the stop, `slot_mutex` the slot; they are
/// never held together.
template <typename Frame>
class FrameExchange {
public:
    struct Pending {
        Frame* frame = nullptr;
        bool reused = false;
        bool from_flip = false;
    };

    explicit FrameExchange(std::span<Frame* const> frames) : free{frames.begin(), frames.end()} {}

    /// The oldest free frame; waits while none is free. Null once the exchange is stopped.
    Frame* TakeFree() {
        std::unique_lock lock{free_mutex};
        free_cv.wait(lock, [this] { return stopped || !free.empty(); });
        if (stopped) {
            return nullptr;
        }
        Frame* frame = free.front();
        free.pop_front();
        return frame;
    }

    /// No frame is handed out any more, for good: a taker waiting for a free frame leaves with
    /// none, and so does every later one. Frames still come back. Idempotent.
    void Stop() {
        {
            std::scoped_lock lock{free_mutex};
            stopped = true;
        }
        free_cv.notify_all();
    }

    /// Takes this frame out of the free queue for a re-presentation; false when it is not
    /// free (a flip is preparing it, or it is pending or being shown).
    bool TakeForRepresentation(Frame* frame) {
        std::scoped_lock lock{free_mutex};
        for (auto it = free.begin(); it != free.end(); ++it) {
            if (*it == frame) {
                free.erase(it);
                return true;
            }
        }
        return false;
    }

    /// Puts a frame back at the end of the free queue and wakes one taker.
    void GiveBack(Frame* frame) {
        {
            std::scoped_lock lock{free_mutex};
            free.push_back(frame);
        }
        free_cv.notify_one();
    }

    /// Hands a frame to the present thread. False when it was not taken (a re-presentation
    /// while a frame is pending): the frame went back to the free queue.
    bool Hand(Frame* frame, bool reused, bool from_flip) {
        Frame* displaced = nullptr;
        {
            std::scoped_lock lock{slot_mutex};
            if (reused && pending) {
                displaced = frame;
            } else {
                if (pending) {
                    displaced = pending->frame;
                }
                pending = Pending{frame, reused, from_flip};
            }
        }
        if (displaced != frame) {
            slot_cv.notify_one();
        }
        if (displaced) {
            GiveBack(displaced);
        }
        return displaced != frame;
    }

    /// The present thread's wait: the pending frame, or nothing once a stop was requested and
    /// no frame is pending (a frame pending at the stop is still handed out).
    std::optional<Pending> WaitPending(std::stop_token stop) {
        std::unique_lock lock{slot_mutex};
        slot_cv.wait(lock, stop, [this] { return pending.has_value(); });
        if (!pending) {
            return std::nullopt;
        }
        const Pending out = *pending;
        pending.reset();
        return out;
    }

    std::size_t FreeCount() {
        std::scoped_lock lock{free_mutex};
        return free.size();
    }
    /// The free queue's frames, oldest first (for tests and diagnostics).
    std::deque<Frame*> FreeFrames() {
        std::scoped_lock lock{free_mutex};
        return free;
    }

private:
    std::mutex free_mutex;
    std::condition_variable free_cv;
    std::deque<Frame*> free;
    bool stopped = false;
    std::mutex slot_mutex;
    std::condition_variable_any slot_cv;
    std::optional<Pending> pending;
};

} // namespace Render::Vk
