#pragma once

// The online-services common library: NP id and online id records, their comparisons, the
// wrappers of the kernel's mutexes, condition variables, threads and clock, and callout
// contexts (a guest worker thread per context that runs the game's handlers when they are due).
// Every record lives in the game's memory and is reached through checked copies.

#include "common/types.h"
#include "core/libraries/np/np_error.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Np::NpCommon {

struct OrbisNpOnlineId {
    char data[16];
    char term;
    char dummy[3];
};
static_assert(sizeof(OrbisNpOnlineId) == 20);

struct OrbisNpId {
    OrbisNpOnlineId handle;
    u8 opt[8];
    u8 reserved[8];
};
static_assert(sizeof(OrbisNpId) == 36);

struct OrbisNpCalloutContext {
    u64 thread;
    u64 mutex;
    u64 cond;
    s32 initialised;
    s32 stop;
    u64 pending;
};
static_assert(sizeof(OrbisNpCalloutContext) == 40);

using OrbisNpCalloutHandler = void (*)(u64 arg);

struct OrbisNpCallout {
    u64 next;
    u64 handler;
    u64 due;
    u64 arg;
};
static_assert(sizeof(OrbisNpCallout) == 32);

/// Longest pending list a context walks; a longer one is taken for a cycle and cut there.
inline constexpr u32 MaxPendingWalk = 1u << 16;

s32 sceNpCmpNpId(const OrbisNpId* a, const OrbisNpId* b);
s32 sceNpCmpNpIdInOrder(const OrbisNpId* a, const OrbisNpId* b, s32* order);
s32 sceNpCmpOnlineId(const OrbisNpOnlineId* a, const OrbisNpOnlineId* b);
s32 sceNpIntIsValidOnlineId(const OrbisNpOnlineId* id);
s32 sceNpGetPlatformType(const OrbisNpId* id);

s32 sceNpMutexInit(u64* mutex, const char* name, u32 flags);
s32 sceNpLwMutexInit(u64* mutex, const char* name, u32 flags);
s32 sceNpMutexLock(u64* mutex);
s32 sceNpMutexTryLock(u64* mutex);
s32 sceNpMutexUnlock(u64* mutex);
s32 sceNpMutexDestroy(u64* mutex);
s32 sceNpLwMutexDestroy(u64* mutex);
s32 sceNpCondInit(u64* cond, const char* name, u32 flags);
s32 sceNpCondTimedwait(u64* cond, u64* mutex, u32 usec);
s32 sceNpCondSignal(u64* cond);
s32 sceNpCondDestroy(u64* cond);

s32 sceNpCreateThread(u64* thread, u64 entry, u64 arg, s32 priority, u64 stack_size, u64 affinity,
                      const char* name);
s32 sceNpJoinThread(u64 thread, u64* result);
s32 sceNpGetSystemClockUsec(u64* usec);
s32 sceNpGetSdkVersion(char* text);

s32 sceNpCalloutInitCtx(OrbisNpCalloutContext* ctx, const char* name, u64 stack_size, s32 priority,
                        u64 affinity);
void sceNpCalloutTermCtx(OrbisNpCalloutContext* ctx);
s32 sceNpCalloutStartOnCtx(OrbisNpCalloutContext* ctx, OrbisNpCallout* callout, u32 delay,
                           u64 handler, u64 arg);
s32 sceNpCalloutStartOnCtx64(OrbisNpCalloutContext* ctx, OrbisNpCallout* callout, u64 delay,
                             u64 handler, u64 arg);
s32 sceNpCalloutStopOnCtx(OrbisNpCalloutContext* ctx, OrbisNpCallout* callout, u32* removed);

/// The clock callouts are timed by (µs since its origin; 0, or an error when it cannot be
/// read): sceNpGetSystemClockUsec unless a test installs another (nullptr restores it).
using CalloutClock = s32 (*)(u64* usec);
void SetCalloutClockForTesting(CalloutClock clock);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Np::NpCommon
