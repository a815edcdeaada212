#pragma once

#include "common/types.h"
#include <string>

namespace Core::Loader {
class SymbolsResolver;
}

// Condition variables: the host record behind a pthread_cond_t handle word. Waiters queue on
// the record's address in the sleep queues and sleep on their own wake semaphores.
namespace Libraries::Kernel {

struct Pthread;
struct PthreadMutex;
struct OrbisKernelTimespec;
struct CondWakeBatch;

struct PthreadCondAttr {
    s32 c_pshared;
    s32 c_clockid;
};
using PthreadCondAttrT = PthreadCondAttr*;

inline constexpr u64 CondStatic = 0;
inline constexpr u64 CondDestroyed = 1;

struct PthreadCond {
    /// Written under the chain lock of the record's address.
    bool has_user_waiters = false;
    s32 clock_id = 0;
    std::string name;

    /// Gives up the mutex, sleeps until signalled (or the time runs out: null, an absolute
    /// time on clock_id, or RelativeTimeout with usec), then takes the mutex again. A
    /// cancellation point. An errno number.
    s32 Wait(PthreadMutex** mutex, const OrbisKernelTimespec* abstime = nullptr, u64 usec = 0);
    /// Wakes the longest waiter, or thread when given. An errno number.
    s32 Signal(Pthread* thread = nullptr);
    void Broadcast();
};
using PthreadCondT = PthreadCond*;

s32 CondInit(PthreadCondT* cond, const PthreadCondAttrT* attr, const char* name);
s32 CondInitStatic(PthreadCondT* cond);
/// The record of a handle word, creating a static one on first use (an errno number).
s32 CondResolve(PthreadCondT* cond, PthreadCond** out);
/// Destroys the record of a handle word; the word then holds CondDestroyed. A static
/// initialiser is left as it is. An errno number.
s32 CondDestroy(PthreadCondT* cond);
/// The live condition-variable record at addr, or null.
PthreadCond* FindCond(const void* addr);
/// The broadcast's wake function: defers the post when the broadcaster holds the waiter's
/// mutex, else collects it in the batch.
void CondBroadcastWake(Pthread* td, void* batch);

void RegisterCond(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Kernel
