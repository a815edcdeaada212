#include "common/logging/log.h"
#include "core/platform/irq_controller.h"

namespace Platform {

namespace {

bool IsValid(InterruptId id, const char* what) {
    if (static_cast<u32>(id) > MaxInterruptId) {
        LOG_ERROR(Render, "{}: invalid IRQ number {}", what, static_cast<u32>(id));
        return false;
    }
    return true;
}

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
    ctx.persistent.insert_or_assign(owner, std::move(handler));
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
    std::scoped_lock lock{ctx.mutex};
    ctx.persistent.erase(owner);
    return IrqResult::Ok;
}

IrqResult IrqController::Signal(InterruptId id) {
    if (!IsValid(id, "Signal")) {
        return IrqResult::InvalidId;
    }
    auto& ctx = contexts[static_cast<u32>(id)];
    std::scoped_lock lock{ctx.mutex};
    for (auto& [owner, handler] : ctx.persistent) {
        handler(id);
    }
    if (!ctx.one_shot.empty()) {
        auto handler = std::move(ctx.one_shot.front());
        ctx.one_shot.pop_front();
        handler(id);
    }
    return IrqResult::Ok;
}

void IrqController::Reset() {
    for (auto& ctx : contexts) {
        std::scoped_lock lock{ctx.mutex};
        ctx.persistent.clear();
        ctx.one_shot.clear();
    }
}

} // namespace Platform
