/*
 * Declares the records and calls with which a thread runs fibers, routines that keep their saved
 * registers on a stack of their own. SaveContext fills a FiberRegisters and LoadContext resumes
 * from one, while SwitchContext starts from a StartRecord instead. During a run, FiberRunContext
 * ties the thread's own registers to the fiber now current and the one just left, and carries the
 * values passed between them. The static_asserts pin the field offsets, so a change to a record's
 * layout stops the build.
 */
#pragma once

#include "common/types.h"
#include <atomic>

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Fiber {

// The literals do not fit a positive s32, so each is cast and comes out negative.
constexpr s32 ErrorNull = static_cast<s32>(0x80590001);
constexpr s32 ErrorAlignment = static_cast<s32>(0x80590002);
constexpr s32 ErrorRange = static_cast<s32>(0x80590003);
constexpr s32 ErrorInvalid = static_cast<s32>(0x80590004);
constexpr s32 ErrorPermission = static_cast<s32>(0x80590005);
constexpr s32 ErrorState = static_cast<s32>(0x80590006);

constexpr u32 FiberMagicStart = 0xDEF1649C;
constexpr u32 FiberMagicEnd = 0xB37592A0;
constexpr u32 OptParamMagic = 0xBB40E64D;
constexpr u64 StackGuard = 0x7149F2CA7149F2CAull;
constexpr u64 StackFill = 0xDEADBEEFDEADBEEFull;

// Numbering starts at 1, so a zero-filled record matches none of these states.
enum FiberState : u32 { Running = 1, Idle = 2, Terminated = 3 };
// The two values are separate bits and can be combined in one flags word.
enum FiberFlags : u32 { ContextSizeCheck = 0x10, SetFpuRegs = 0x100 };

/// Registers saved when a fiber or the thread gives up control.
struct FiberRegisters {
    u64 rax, rcx, rip, rbx, rsp, rbp;
    u64 r8, r9, r10, r11, r12, r13, r14, r15;
    // Packing puts mxcsr at 0x72, straight after the 16-bit fpucw. With natural alignment it would
    // move to 0x74 and the record would grow from 0x78 to 0x80 bytes.
    u16 fpucw;
    u32 mxcsr;
    u16 pad;
} __attribute__((packed));
static_assert(sizeof(FiberRegisters) == 0x78);

/// The game's fiber record.
struct OrbisFiber {
    u32 magic_start;
    // Atomic, so that a state change can be one indivisible step when several threads reach for
    // the same fiber.
    std::atomic<u32> state;
    u64 entry;
    u64 arg_on_initialize;
    void* addr_context;
    u64 size_context;
    char name[32];
    FiberRegisters* context; ///< where its registers were saved, on its own stack
    u32 flags;
    // Fills 0x54 to 0x57, so that the pointer after it starts on an 8-byte boundary at 0x58.
    u32 pad;
    void* context_start;
    void* context_end;
    u32 magic_end;
};
static_assert(offsetof(OrbisFiber, state) == 0x04);
static_assert(offsetof(OrbisFiber, addr_context) == 0x18);
static_assert(offsetof(OrbisFiber, name) == 0x28);
static_assert(offsetof(OrbisFiber, context) == 0x48);
static_assert(offsetof(OrbisFiber, flags) == 0x50);
static_assert(offsetof(OrbisFiber, context_start) == 0x58);
static_assert(offsetof(OrbisFiber, magic_end) == 0x68);

struct OrbisFiberInfo {
    u64 size;
    u64 entry;
    u64 arg_on_initialize;
    void* addr_context;
    u64 size_context;
    char name[32];
    u64 size_context_margin;
};
static_assert(offsetof(OrbisFiberInfo, size_context_margin) == 0x48);

/// The thread's side of a run, on its stack inside sceFiberRun; its address is in the TCB.
struct FiberRunContext {
    FiberRegisters regs;
    OrbisFiber* current;
    OrbisFiber* prev; ///< still to be marked idle
    u64 arg_for_next;
    u64 return_value;
    u64 entry_returned;
};
static_assert(offsetof(FiberRunContext, current) == 0x78);
static_assert(offsetof(FiberRunContext, entry_returned) == 0x98);

struct StartRecord {
    u64 entry;
    u64 arg_on_initialize;
    u64 arg_on_run;
    u64 stack_top;
    std::atomic<u32>* state;
    u16 fpucw;
    // Keeps mxcsr 4-byte aligned at 0x2C, unlike the packed FiberRegisters, where it follows fpucw
    // directly.
    u16 pad;
    u32 mxcsr;
};
static_assert(offsetof(StartRecord, fpucw) == 0x28 && offsetof(StartRecord, mxcsr) == 0x2C);

// Behaves like setjmp: one call can return again later, once LoadContext restores the same
// registers. The attribute stops the compiler from assuming that values it cached across the call
// still hold.
[[gnu::returns_twice]] u64 SaveContext(FiberRegisters* regs);
[[noreturn]] void LoadContext(const FiberRegisters* regs);
[[noreturn]] void SwitchContext(const StartRecord* start, s32 load_control_words);
[[noreturn]] void OnEntryReturned();

using FiberEntry = void (*)(u64 arg_on_initialize, u64 arg_on_run);

// Differs from the underscored form below only in taking flags.
s32 sceFiberInitializeImpl(OrbisFiber* fiber, const char* name, FiberEntry entry,
                           u64 arg_on_initialize, void* addr_context, u64 size_context,
                           const u32* opt_param, u32 flags, u32 build_version);
s32 _sceFiberInitializeImpl(OrbisFiber* fiber, const char* name, FiberEntry entry,
                            u64 arg_on_initialize, void* addr_context, u64 size_context,
                            const u32* opt_param, u32 build_version);
s32 sceFiberOptParamInitialize(u32* opt_param);
s32 sceFiberFinalize(OrbisFiber* fiber);
s32 sceFiberRun(OrbisFiber* fiber, u64 arg_on_run, u64* arg_returned);
s32 _sceFiberAttachContextAndRun(OrbisFiber* fiber, void* addr, u64 size, u64 arg_on_run,
                                 u64* arg_returned);
s32 sceFiberSwitch(OrbisFiber* fiber, u64 arg_on_run, u64* arg_received);
s32 _sceFiberAttachContextAndSwitch(OrbisFiber* fiber, void* addr, u64 size, u64 arg_on_run,
                                    u64* arg_received);
s32 sceFiberReturnToThread(u64 arg_to_thread, u64* arg_received);
s32 sceFiberGetSelf(OrbisFiber** fiber);
s32 sceFiberGetInfo(OrbisFiber* fiber, OrbisFiberInfo* info);
s32 sceFiberRename(OrbisFiber* fiber, const char* name);
s32 sceFiberStartContextSizeCheck(u32 flags);
s32 sceFiberStopContextSizeCheck();
s32 _sceFiberGetThreadFramePointerAddress(u64* out);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Fiber
