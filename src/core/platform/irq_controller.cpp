/*
 * Keeps the handler lists of each interrupt number and runs them on the signalling thread.
 * Registration and removal swap in a changed copy of the owner map under the list lock, so a
 * signal can take the current map and run it with that lock released. A second lock, held for the
 * whole signal, runs signals of one number one after another and lets removal wait for them.
 */
#include "common/logging/log.h"
#include "core/platform/irq_controller.h"

namespace Platform {

namespace {

// Guards the index into contexts, which has 65 entries: 64 passes, 65 is logged and refused.
bool IsValid(InterruptId id, const char* what) {
    if (static_cast<u32>(id) > MaxInterruptId) {
        LOG_ERROR(Render, "{}: invalid IRQ number {}", what, static_cast<u32>(id));
        return false;
    }
    return true;
}

// The controller's context whose handlers this thread is running, if any.
thread_local const void* t_signalling = nullptr;

} // Anonymous namespace

IrqController& IrqController::Instance() {
    static IrqController instance;
    return instance;
}

IrqResult IrqController::Register(InterruptId id, IrqHandler handler, u64 owner) {
    if (!IsValid(id, "Register")) {
        return IrqResult::InvalidId;
    }
    auto& ctx = contexts[static_cast<u32>(id)];
    std::scoped_lock lock{ctx.mutex};
    auto handlers = std::make_shared<HandlerMap>(*ctx.persistent);
    handlers->insert_or_assign(owner, std::move(handler));
    ctx.persistent = std::move(handlers);
    return IrqResult::Ok;
}

IrqResult IrqController::RegisterOnce(InterruptId id, IrqOnceHandler handler) {
    if (!IsValid(id, "RegisterOnce")) {
        return IrqResult::InvalidId;
    }
    auto& ctx = contexts[static_cast<u32>(id)];
    std::scoped_lock lock{ctx.mutex};
    ctx.one_shot.push_back(std::move(handler));
    return IrqResult::Ok;
}

IrqResult IrqController::Unregister(InterruptId id, u64 owner) {
    if (!IsValid(id, "Unregister")) {
        return IrqResult::InvalidId;
    }
    auto& ctx = contexts[static_cast<u32>(id)];
    {
        std::scoped_lock lock{ctx.mutex};
        if (!ctx.persistent->contains(owner)) {
            return IrqResult::Ok;
        }
        auto handlers = std::make_shared<HandlerMap>(*ctx.persistent);
        handlers->erase(owner);
        ctx.persistent = std::move(handlers);
    }
    // A signal on another thread may still run the old map: wait for it to end.
    if (t_signalling != &ctx) {
        // Taking the lock is the whole wait. The list lock is already released, since the running
        // handler may need it to finish; a later signal takes the new map.
        std::scoped_lock wait{ctx.running};
    }
    return IrqResult::Ok;
}

IrqResult IrqController::Signal(InterruptId id) {
    if (!IsValid(id, "Signal")) {
        return IrqResult::InvalidId;
    }
    auto& ctx = contexts[static_cast<u32>(id)];
    std::scoped_lock run{ctx.running};
    std::shared_ptr<const HandlerMap> handlers;
    IrqOnceHandler once;
    {
        std::scoped_lock lock{ctx.mutex};
        handlers = ctx.persistent;
        if (!ctx.one_shot.empty()) {
            // Dequeued before any handler runs, so one registered during this signal waits for a
            // later one.
            once = std::move(ctx.one_shot.front());
            ctx.one_shot.pop_front();
        }
    }
    // A handler may signal another number; restoring the outer context keeps later handlers here
    // from waiting on their own thread in Unregister.
    const void* outer = t_signalling;
    t_signalling = &ctx;
    for (const auto& [owner, handler] : *handlers) {
        handler(id);
    }
    if (once) {
        once(id);
    }
    t_signalling = outer;
    return IrqResult::Ok;
}

void IrqController::Reset() {
    for (auto& ctx : contexts) {
        std::scoped_lock lock{ctx.mutex};
        ctx.persistent = std::make_shared<const HandlerMap>();
        ctx.one_shot.clear();
    }
}

} // namespace Platform
