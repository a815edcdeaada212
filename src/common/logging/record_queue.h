#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace Common::Log {

/// A first-in first-out queue of at most `capacity` items for many producers and one or more
/// consumers. Its ring starts small and doubles only when a backlog needs it (up to the
/// capacity), so memory follows what is actually queued rather than the bound; it is kept
/// once grown. A full queue makes Push wait: nothing is dropped.
template <typename T>
class RecordQueue {
public:
    static constexpr std::size_t InitialSlots = 64;

    explicit RecordQueue(std::size_t capacity) : capacity{capacity < 1 ? 1 : capacity} {}

    void Push(T&& item) {
        {
            std::unique_lock lock{mutex};
            not_full.wait(lock, [this] { return count < capacity; });
            if (count == ring.size()) {
                Grow();
            }
            ring[(head + count) % ring.size()] = std::move(item);
            ++count;
        }
        not_empty.notify_one();
    }

    /// Takes the oldest item into `out`; false when none came within the timeout.
    template <typename Rep, typename Period>
    bool PopFor(T& out, std::chrono::duration<Rep, Period> timeout) {
        {
            std::unique_lock lock{mutex};
            if (!not_empty.wait_for(lock, timeout, [this] { return count > 0; })) {
                return false;
            }
            out = std::move(ring[head]);
            head = (head + 1) % ring.size();
            --count;
        }
        not_full.notify_one();
        return true;
    }

    /// Slots allocated so far (for tests and reports).
    std::size_t AllocatedSlots() const {
        std::scoped_lock lock{mutex};
        return ring.size();
    }

private:
    // Called with the lock held and the ring full (or empty and unallocated).
    void Grow() {
        const std::size_t size = ring.empty() ? InitialSlots : ring.size() * 2;
        std::vector<T> next(size < capacity ? size : capacity);
        for (std::size_t i = 0; i < count; ++i) {
            next[i] = std::move(ring[(head + i) % ring.size()]);
        }
        ring = std::move(next);
        head = 0;
    }

    const std::size_t capacity;
    mutable std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::vector<T> ring; ///< `count` items from `head`, wrapping
    std::size_t head = 0;
    std::size_t count = 0;
};

} // namespace Common::Log
