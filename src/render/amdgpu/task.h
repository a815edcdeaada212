#pragma once

// The resumable tasks of the command processor: C++20 coroutines that start suspended, run
// when resumed until they finish or yield, and are destroyed by whoever owns their handle.

#include <coroutine>
#include <exception>
#include <stdexcept>
#include "common/logging/log.h"

namespace AmdGpu {

struct Task {
    struct promise_type {
        Task get_return_object() noexcept {
            return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_always final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept {
            // A task body never throws on purpose; log what escaped and let the task end.
            try {
                std::rethrow_exception(std::current_exception());
            } catch (const std::exception& e) {
                LOG_CRITICAL(Render, "Unhandled exception: {}", e.what());
            } catch (...) {
                LOG_CRITICAL(Render, "Unhandled exception: {}", "unknown");
            }
        }
    };

    using Handle = std::coroutine_handle<promise_type>;
    Handle handle;
};

/// Owns a task: destroys it (finished or suspended) with itself.
struct OwnedTask {
    Task::Handle handle{};

    OwnedTask() = default;
    OwnedTask(const OwnedTask&) = delete;
    OwnedTask& operator=(const OwnedTask&) = delete;
    ~OwnedTask() { Reset(); }

    /// Destroys the task held so far and takes next.
    void Reset(Task::Handle next = {}) {
        if (handle) {
            handle.destroy();
        }
        handle = next;
    }
    Task::Handle* operator->() noexcept { return &handle; }
    explicit operator bool() const noexcept { return static_cast<bool>(handle); }
};

} // namespace AmdGpu
