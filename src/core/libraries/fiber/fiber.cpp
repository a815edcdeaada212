/*
 * Cooperative fibers for guest threads: a thread runs a fiber, fibers hand control to one another,
 * and one of them finally returns control to the thread. The thread's FiberRunContext lives in
 * RunImpl's frame and hangs off the TCB, so a non-null pointer there means "in fiber mode".
 * Control moves by saving registers with SaveContext and jumping with LoadContext or
 * SwitchContext. A fiber's atomic state decides who may run it, and it goes back to Idle only
 * after its stack has been left. A fiber without a stack of its own borrows the thread's and
 * starts at its entry each time.
 */
#include "core/libraries/fiber/fiber.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include "common/assert.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/libraries/libs.h"
#include "core/tls.h"
#include <cstring>

namespace Libraries::Fiber {

namespace {

constexpr u32 BuildVersionDefaultFpu = 0x3500000;
constexpr u16 DefaultFpuControl = 0x037F;
constexpr u32 DefaultMxcsr = 0x9FC0;
constexpr u64 MinContextSize = 512;
constexpr u64 SmallContextSize = 4096;

// Read only when a fiber is initialized, so starting or stopping the check leaves existing fibers
// as they were.
std::atomic<u32> context_size_check{0};

FiberRunContext* RunContext() {
    Core::Tcb* tcb = Core::GetTcbBase();
    return tcb != nullptr ? static_cast<FiberRunContext*>(tcb->tcb_fiber) : nullptr;
}

void SetRunContext(FiberRunContext* ctx) {
    Core::GetTcbBase()->tcb_fiber = ctx;
}

// The alignment must be a power of two. Null counts as aligned, which lets callers check optional
// pointers without a separate test.
bool Aligned(const void* p, u64 alignment) {
    return (reinterpret_cast<u64>(p) & (alignment - 1)) == 0;
}

bool MagicsHold(const OrbisFiber* fiber) {
    return fiber->magic_start == FiberMagicStart && fiber->magic_end == FiberMagicEnd;
}

// Keeps at most 31 bytes of the name; the rest of the field is zero, so it is always terminated.
void CopyName(char (&dest)[32], const char* name) {
    std::memset(dest, 0, sizeof(dest));
    std::strncpy(dest, name, sizeof(dest) - 1);
}

// The thread's name carries the fiber's while one runs on it (log lines, thread lists); none
// once the thread runs its own code again.
void NameThreadAfter(const OrbisFiber* fiber) {
    Common::SetCurrentFiberName(fiber != nullptr
                                    ? std::string_view{fiber->name, ::strnlen(fiber->name,
                                                                             sizeof(fiber->name))}
                                    : std::string_view{});
}

// The guard at the bottom of the context, and the fill above it when the size check is on.
void PrepareContext(OrbisFiber* fiber) {
    // The stack grows down, so the lowest word is the last one reached and serves as the guard.
    // With a 512-byte context there are 64 words: word 0 is the guard and words 1 to 63 take the
    // fill.
    auto* words = static_cast<u64*>(fiber->addr_context);
    fiber->context_start = fiber->addr_context;
    fiber->context_end = static_cast<u8*>(fiber->addr_context) + fiber->size_context;
    words[0] = StackGuard;
    if ((fiber->flags & ContextSizeCheck) != 0) {
        for (u64 i = 1; i < fiber->size_context / 8; ++i) {
            words[i] = StackFill;
        }
    }
}

// The range test comes first: 8 gives ErrorRange although it is no multiple of 16 either, while
// 520 gives ErrorInvalid (520 % 16 = 8). A fiber that already has a stack cannot be given another.
s32 AttachContext(OrbisFiber* fiber, void* addr, u64 size) {
    if (size >= 1 && size < MinContextSize) {
        return ErrorRange;
    }
    if (size % 16 != 0 || addr == nullptr || size == 0 || fiber->addr_context != nullptr) {
        return ErrorInvalid;
    }
    fiber->addr_context = addr;
    fiber->size_context = size;
    PrepareContext(fiber);
    return 0;
}

// Checks shared by run and switch: null, alignment, magics, the context to attach, and the
// state change from idle to running.
s32 TakeFiber(OrbisFiber* fiber, void* addr, u64 size, bool in_fiber_mode, bool need_fiber_mode) {
    if (fiber == nullptr) {
        return ErrorNull;
    }
    if (!Aligned(fiber, 8) || !Aligned(addr, 16)) {
        return ErrorAlignment;
    }
    if (!MagicsHold(fiber)) {
        return ErrorInvalid;
    }
    // Run needs a thread that is not in a fiber, switch needs one that is; either call from the
    // wrong side is refused before the fiber is changed.
    if (in_fiber_mode != need_fiber_mode) {
        return ErrorPermission;
    }
    if (addr != nullptr || size != 0) {
        if (const s32 result = AttachContext(fiber, addr, size); result != 0) {
            return result;
        }
    }
    u32 expected = Idle;
    // The exchange is atomic so that two threads cannot both take one fiber. It also refuses a
    // finalized fiber and a switch to the fiber already running.
    if (!fiber->state.compare_exchange_strong(expected, Running)) {
        return ErrorState;
    }
    return 0;
}

StartRecord MakeStart(const OrbisFiber* fiber, u64 arg, u64 stack_top, OrbisFiber* idle) {
    return StartRecord{fiber->entry,
                       fiber->arg_on_initialize,
                       arg,
                       stack_top,
                       idle != nullptr ? &idle->state : nullptr,
                       DefaultFpuControl,
                       0,
                       DefaultMxcsr};
}

[[noreturn]] void StartOrResume(OrbisFiber* fiber, u64 arg, FiberRunContext* ctx) {
#if defined(__SANITIZE_ADDRESS__)
    // Frames that left this stack through a switch never returned, so their red zones are
    // still marked; clear them before the fiber's stack is used again.
    if (fiber->addr_context != nullptr) {
        ASAN_UNPOISON_MEMORY_REGION(fiber->addr_context, fiber->size_context);
    }
#endif
    // A saved context means the fiber gave up control earlier. It continues inside its own switch
    // or return call, where Resumed collects the argument and marks ctx->prev idle; prev must
    // therefore stay set on this path.
    if (fiber->context != nullptr) {
        ctx->arg_for_next = arg;
        LoadContext(fiber->context);
    }
    const StartRecord start =
        MakeStart(fiber, arg, reinterpret_cast<u64>(fiber->context_end), ctx->prev);
    // The start record already carries the address of the previous fiber's state. Left set, prev
    // would make a later Resumed store Idle again, perhaps while another thread is running that
    // fiber.
    ctx->prev = nullptr;
    SwitchContext(&start, (fiber->flags & SetFpuRegs) != 0);
}

[[noreturn]] void SwitchTo(OrbisFiber* prev, OrbisFiber* fiber, u64 arg, FiberRunContext* ctx) {
    NameThreadAfter(fiber);
    ctx->prev = prev;
    ctx->current = fiber;
    if (fiber->addr_context == nullptr) {
        // No stack of its own: it starts on the thread's stack, just below what RunImpl saved,
        // rounded down to 16 bytes (an rsp ending in 0x38 becomes 0x30). RunImpl's frame lies
        // above and survives.
        const StartRecord start = MakeStart(fiber, arg, ctx->regs.rsp & ~u64{15}, prev);
        ctx->prev = nullptr;
        SwitchContext(&start, (fiber->flags & SetFpuRegs) != 0);
    }
    StartOrResume(fiber, arg, ctx);
}

// Runs only when a fiber with its own stack gives up control, so an overflow is noticed at the
// next switch or return, not when it happens.
void CheckStackOverflow(const FiberRunContext* ctx) {
    const OrbisFiber* fiber = ctx->current;
    if (fiber != nullptr && fiber->addr_context != nullptr &&
        *static_cast<const u64*>(fiber->addr_context) != StackGuard) {
        UNREACHABLE_MSG("Stack overflow detected in fiber with size = 0x{:x}",
                        fiber->size_context);
    }
}

// Lands in RunImpl at its SaveContext, which then returns nonzero. The value travels in ctx
// because the fiber's registers are replaced.
[[noreturn]] void ReturnToRunner(u64 value, FiberRunContext* ctx) {
    ctx->return_value = value;
    LoadContext(&ctx->regs);
}

// After a fiber that gave up control is resumed: the fiber before it is idle now.
s32 Resumed(u64* arg_received) {
    // Looked up again rather than passed in: an idle fiber can be resumed by a different thread,
    // whose run context is not the one seen before the switch.
    FiberRunContext* ctx = RunContext();
    if (ctx->prev != nullptr) {
        // Not done by the previous fiber itself, since it was still executing on its stack; marked
        // idle sooner, it could be resumed elsewhere on a stack in use. When sceFiberRun did the
        // resuming, prev is null.
        ctx->prev->state.store(Idle);
        ctx->prev = nullptr;
    }
    if (arg_received != nullptr) {
        *arg_received = ctx->arg_for_next;
    }
    return 0;
}

s32 RunImpl(OrbisFiber* fiber, void* addr, u64 size, u64 arg_on_run, u64* arg_returned) {
    if (const s32 result = TakeFiber(fiber, addr, size, RunContext() != nullptr, false);
        result != 0) {
        return result;
    }
    // Lives on the thread's stack for the whole run; this function does not return until a fiber
    // hands control back, so the TCB pointer stays valid.
    FiberRunContext ctx{};
    ctx.current = fiber;
    SetRunContext(&ctx);
    // Zero on the first pass, which leaves for the fiber. Control comes back here with a nonzero
    // result through ReturnToRunner or OnEntryReturned.
    if (SaveContext(&ctx.regs) == 0) {
        NameThreadAfter(fiber);
        if (fiber->addr_context != nullptr) {
            StartOrResume(fiber, arg_on_run, &ctx);
        }
        const StartRecord start = MakeStart(fiber, arg_on_run, ctx.regs.rsp & ~u64{15}, nullptr);
        SwitchContext(&start, (fiber->flags & SetFpuRegs) != 0);
    }
    NameThreadAfter(nullptr);
    // Switches change ctx.current, so the fiber that came back may not be the one passed in. It
    // becomes idle here, now that its stack is no longer in use.
    if (ctx.current != nullptr) {
        ctx.current->state.store(Idle);
        ctx.current = nullptr;
    }
    // An entry function must leave by sceFiberReturnToThread or a switch; simply returning from it
    // is fatal.
    if (ctx.entry_returned != 0) {
        UNREACHABLE_MSG("Fiber entry function returned.");
    }
    if (arg_returned != nullptr) {
        *arg_returned = ctx.return_value;
    }
    SetRunContext(nullptr);
    return 0;
}

s32 SwitchImpl(OrbisFiber* fiber, void* addr, u64 size, u64 arg_on_run, u64* arg_received) {
    FiberRunContext* ctx = RunContext();
    if (const s32 result = TakeFiber(fiber, addr, size, ctx != nullptr, true); result != 0) {
        return result;
    }
    OrbisFiber* current = ctx->current;
    // Nothing is saved for a fiber on the borrowed stack, since the next one may overwrite it.
    // This call never returns to it.
    if (current->addr_context == nullptr) {
        SwitchTo(current, fiber, arg_on_run, ctx);
    }
    // The registers sit in this frame on the fiber's own stack, which stays untouched while the
    // fiber is suspended, so the pointer in the record holds until it is resumed.
    FiberRegisters regs;
    current->context = &regs;
    if (SaveContext(&regs) == 0) {
        CheckStackOverflow(ctx);
        SwitchTo(current, fiber, arg_on_run, ctx);
    }
    return Resumed(arg_received);
}

s32 CheckRecord(const OrbisFiber* fiber) {
    if (fiber == nullptr) {
        return ErrorNull;
    }
    if (!Aligned(fiber, 8)) {
        return ErrorAlignment;
    }
    return MagicsHold(fiber) ? 0 : ErrorInvalid;
}

} // namespace

// Reached when an entry function returns. It only sets the flag and jumps back, so that RunImpl
// reports the error on the thread's side.
void OnEntryReturned() {
    FiberRunContext* ctx = RunContext();
    ctx->entry_returned = 1;
    LoadContext(&ctx->regs);
}

s32 sceFiberInitializeImpl(OrbisFiber* fiber, const char* name, FiberEntry entry,
                           u64 arg_on_initialize, void* addr_context, u64 size_context,
                           const u32* opt_param, u32 flags, u32 build_version) {
    if (fiber == nullptr || name == nullptr || entry == nullptr) {
        return ErrorNull;
    }
    if (!Aligned(fiber, 8) || !Aligned(addr_context, 16) || !Aligned(opt_param, 8)) {
        return ErrorAlignment;
    }
    if (size_context >= 1 && size_context < MinContextSize) {
        return ErrorRange;
    }
    // Stack address and size must be given together or both left out; without them the fiber uses
    // the thread's stack or gets one attached at run or switch.
    if (size_context % 16 != 0 || (addr_context == nullptr) != (size_context == 0) ||
        (opt_param != nullptr && *opt_param != OptParamMagic)) {
        return ErrorInvalid;
    }
    if (build_version >= BuildVersionDefaultFpu) {
        flags |= SetFpuRegs;
    }
    if (context_size_check.load() != 0) {
        flags |= ContextSizeCheck;
    }
    CopyName(fiber->name, name);
    fiber->entry = reinterpret_cast<u64>(entry);
    fiber->arg_on_initialize = arg_on_initialize;
    fiber->addr_context = addr_context;
    fiber->size_context = size_context;
    fiber->context = nullptr;
    fiber->flags = flags;
    if (size_context >= MinContextSize && size_context <= SmallContextSize) {
        LOG_WARNING(Lib_Fiber, "Fiber initialized with small stack area.");
    }
    fiber->magic_start = FiberMagicStart;
    fiber->magic_end = FiberMagicEnd;
    if (addr_context != nullptr) {
        PrepareContext(fiber);
    }
    // Comes last, so a thread that takes the fiber by its Idle state sees the fields written
    // above.
    fiber->state.exchange(Idle);
    return 0;
}

s32 _sceFiberInitializeImpl(OrbisFiber* fiber, const char* name, FiberEntry entry,
                            u64 arg_on_initialize, void* addr_context, u64 size_context,
                            const u32* opt_param, u32 build_version) {
    return sceFiberInitializeImpl(fiber, name, entry, arg_on_initialize, addr_context,
                                  size_context, opt_param, 0, build_version);
}

s32 sceFiberOptParamInitialize(u32* opt_param) {
    if (opt_param == nullptr) {
        return ErrorNull;
    }
    if (!Aligned(opt_param, 8)) {
        return ErrorAlignment;
    }
    *opt_param = OptParamMagic;
    return 0;
}

// Only an idle fiber can be finalized. The magics stay, so a second call gets ErrorState, as do
// later runs and switches, not ErrorInvalid.
s32 sceFiberFinalize(OrbisFiber* fiber) {
    if (const s32 result = CheckRecord(fiber); result != 0) {
        return result;
    }
    u32 expected = Idle;
    return fiber->state.compare_exchange_strong(expected, Terminated) ? 0 : ErrorState;
}

s32 sceFiberRun(OrbisFiber* fiber, u64 arg_on_run, u64* arg_returned) {
    return RunImpl(fiber, nullptr, 0, arg_on_run, arg_returned);
}

s32 _sceFiberAttachContextAndRun(OrbisFiber* fiber, void* addr, u64 size, u64 arg_on_run,
                                 u64* arg_returned) {
    return RunImpl(fiber, addr, size, arg_on_run, arg_returned);
}

s32 sceFiberSwitch(OrbisFiber* fiber, u64 arg_on_run, u64* arg_received) {
    return SwitchImpl(fiber, nullptr, 0, arg_on_run, arg_received);
}

s32 _sceFiberAttachContextAndSwitch(OrbisFiber* fiber, void* addr, u64 size, u64 arg_on_run,
                                    u64* arg_received) {
    return SwitchImpl(fiber, addr, size, arg_on_run, arg_received);
}

// With a stack of its own, the fiber gets 0 from this call once it is run or switched to again,
// and arg_received holds the argument given then. Without one, the call never returns.
s32 sceFiberReturnToThread(u64 arg_to_thread, u64* arg_received) {
    FiberRunContext* ctx = RunContext();
    if (ctx == nullptr) {
        return ErrorPermission;
    }
    OrbisFiber* current = ctx->current;
    if (current->addr_context == nullptr) {
        ReturnToRunner(arg_to_thread, ctx);
    }
    FiberRegisters regs;
    current->context = &regs;
    if (SaveContext(&regs) == 0) {
        CheckStackOverflow(ctx);
        ReturnToRunner(arg_to_thread, ctx);
    }
    return Resumed(arg_received);
}

s32 sceFiberGetSelf(OrbisFiber** fiber) {
    if (fiber == nullptr) {
        return ErrorNull;
    }
    const FiberRunContext* ctx = RunContext();
    if (ctx == nullptr) {
        return ErrorPermission;
    }
    *fiber = ctx->current;
    return 0;
}

s32 sceFiberGetInfo(OrbisFiber* fiber, OrbisFiberInfo* info) {
    if (fiber == nullptr || info == nullptr) {
        return ErrorNull;
    }
    if (!Aligned(fiber, 8) || !Aligned(info, 8)) {
        return ErrorAlignment;
    }
    if (info->size != sizeof(OrbisFiberInfo) || !MagicsHold(fiber)) {
        return ErrorInvalid;
    }
    info->entry = fiber->entry;
    info->arg_on_initialize = fiber->arg_on_initialize;
    info->addr_context = fiber->addr_context;
    info->size_context = fiber->size_context;
    std::memcpy(info->name, fiber->name, sizeof(info->name));
    info->name[sizeof(info->name) - 1] = '\0';
    // All ones means not measured: the check was off at initialization, or the fiber has no stack
    // of its own.
    info->size_context_margin = ~u64{0};
    if ((fiber->flags & ContextSizeCheck) != 0 && fiber->addr_context != nullptr) {
        const auto* words = static_cast<const u64*>(fiber->addr_context);
        u64 margin = 0;
        if (words[0] == StackGuard) {
            // Counts the fill left intact from the bottom up, without the guard. If 200 bytes at
            // the top of a 512-byte stack were written, words 1 to 38 remain: 304 bytes. A broken
            // guard gives 0.
            for (u64 i = 1; i < fiber->size_context / 8 && words[i] == StackFill; ++i) {
                margin += 8;
            }
        }
        info->size_context_margin = margin;
    }
    return 0;
}

s32 sceFiberRename(OrbisFiber* fiber, const char* name) {
    if (const s32 result = CheckRecord(fiber); result != 0) {
        return result;
    }
    if (name == nullptr) {
        return ErrorNull;
    }
    CopyName(fiber->name, name);
    // Only the calling thread's displayed name is refreshed; a fiber running on another thread
    // changes its record alone.
    if (const FiberRunContext* ctx = RunContext(); ctx != nullptr && ctx->current == fiber) {
        NameThreadAfter(fiber);
    }
    return 0;
}

s32 sceFiberStartContextSizeCheck(u32 flags) {
    if (flags != 0) {
        return ErrorInvalid;
    }
    u32 expected = 0;
    // Starting twice without a stop between gives ErrorState, and so does stopping a check that is
    // not on.
    return context_size_check.compare_exchange_strong(expected, 1) ? 0 : ErrorState;
}

s32 sceFiberStopContextSizeCheck() {
    u32 expected = 1;
    return context_size_check.compare_exchange_strong(expected, 0) ? 0 : ErrorState;
}

s32 _sceFiberGetThreadFramePointerAddress(u64* out) {
    if (out == nullptr) {
        return ErrorNull;
    }
    const FiberRunContext* ctx = RunContext();
    if (ctx == nullptr) {
        return ErrorPermission;
    }
    *out = ctx->regs.rbp;
    return 0;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    static const Export Exports[] = {
        LIB_FUNCTION(_sceFiberInitializeImpl),
        LIB_NAMED("_sceFiberInitializeWithInternalOptionImpl", sceFiberInitializeImpl),
        LIB_FUNCTION(sceFiberOptParamInitialize),
        LIB_FUNCTION(sceFiberFinalize),
        LIB_FUNCTION(sceFiberRun),
        LIB_FUNCTION(_sceFiberAttachContextAndRun),
        LIB_FUNCTION(sceFiberSwitch),
        LIB_FUNCTION(_sceFiberAttachContextAndSwitch),
        LIB_FUNCTION(sceFiberReturnToThread),
        LIB_FUNCTION(sceFiberGetSelf),
        LIB_FUNCTION(sceFiberGetInfo),
        LIB_FUNCTION(sceFiberRename),
        LIB_FUNCTION(sceFiberStartContextSizeCheck),
        LIB_FUNCTION(sceFiberStopContextSizeCheck),
        LIB_FUNCTION(_sceFiberGetThreadFramePointerAddress),
    };
    RegisterExports(sym, Exports, "libSceFiber", "libSceFiber");
}

} // namespace Libraries::Fiber
