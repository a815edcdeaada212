#pragma once

// GPU interrupts as the libraries see them: numbers 0 to 64, each with persistent handlers
// (one per owner) and a FIFO of one-shot handlers. Handlers run on the thread that signals,
// outside the lock that guards the lists, so a handler may register or unregister handlers of
// its own number; it must not signal that number. Once Unregister returns (on any thread but
// one running a handler of that number) the removed handler is not running and never runs
// again.

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include "common/types.h"
#include "common/unique_function.h"

namespace Platform {

enum class InterruptId : u32 {
    Flip = 8,
    Idle = 9,
    EndOfPipe = 64,
};

inline constexpr u32 MaxInterruptId = 64;

/// Result of an interrupt-controller call; callers turn InvalidId into their own status code.
enum class IrqResult : u32 {
    Ok,
    InvalidId,
};

using IrqHandler = std::function<void(InterruptId)>;
using IrqOnceHandler = Common::UniqueFunction<void, InterruptId>;

class IrqController {
public:
    /// The process-wide controller.
    static IrqController& Instance();

    /// Adds the owner's persistent handler; a second registration by the same owner replaces
    /// the first.
    IrqResult Register(InterruptId id, IrqHandler handler, u64 owner);
    /// Appends a handler that runs on the next signal of id only.
    IrqResult RegisterOnce(InterruptId id, IrqOnceHandler handler);
    /// Removes the owner's persistent handler, if any.
    IrqResult Unregister(InterruptId id, u64 owner);
    /// Runs every persistent handler of id (in owner order), then the oldest one-shot handler.
    IrqResult Signal(InterruptId id);

    /// Drops every handler (tests).
    void Reset();

private:
    using HandlerMap = std::map<u64, IrqHandler>;
    struct Context {
        /// Guards the two lists; never held while a handler runs.
        std::mutex mutex;
        /// Held by a signal while it runs handlers, so Unregister can wait for them.
        std::mutex running;
        /// Replaced, never changed in place: a signal runs the map it took.
        std::shared_ptr<const HandlerMap> persistent = std::make_shared<const HandlerMap>();
        std::deque<IrqOnceHandler> one_shot;
    };

    std::array<Context, MaxInterruptId + 1> contexts;
};

} // namespace Platform
