#pragma once

#include "common/types.h"
#include "core/libraries/kernel/sync/semaphore.h"
#include "core/libraries/kernel/threads/exception.h"
#include "core/tls.h"
#include <array>
#include <atomic>
#include <condition_variable>
#include <forward_list>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace Core::Loader {
class SymbolsResolver;
}

// Guest threads: one host thread per console thread, running the game's code on a guest stack
// with its own thread record and thread control block.
namespace Libraries::Kernel {

struct Pthread;
struct PthreadMutex;
struct SleepQueue;
using PthreadT = Pthread*;
using PthreadEntryFunc = void* (*)(void*);

enum class SchedPolicy : s32 {
    Fifo = 1,
    Other = 2,
    RoundRobin = 3,
};

inline constexpr s32 PthreadInheritSched = 4;
inline constexpr s32 PthreadExplicitSched = 0;

inline constexpr u32 PthreadAttrFlagDetached = 0x1;
inline constexpr u32 PthreadAttrFlagScopeSystem = 0x2;
inline constexpr u32 PthreadAttrFlagStackUser = 0x100;

inline constexpr u32 ThrFlagsDetached = 0x8;
inline constexpr u32 ThrFlagsNeedSuspend = 0x2;

inline constexpr s32 TidTerminated = 1;
inline constexpr u64 ThrStackDefault = 0x100000;
inline constexpr u64 ThrStackInitial = 0x200000;
inline constexpr u64 ThrPageSize = 0x4000;
/// Room the emulation's own code needs on a guest stack the system provides.
inline constexpr u64 ThrStackHostReserve = 0x20000;
inline constexpr u32 MaxThreads = 100000;
inline constexpr u32 MaxCachedThreads = 100;
inline constexpr u32 CollectThreshold = 5;

struct Cpuset {
    u64 bits[2];
};

struct PthreadAttr {
    SchedPolicy sched_policy;
    s32 sched_inherit;
    s32 prio;
    s32 suspend;
    u32 flags;
    void* stackaddr_attr;
    u64 stacksize_attr;
    u64 guardsize_attr;
    u64 cpusetsize;
    Cpuset* cpuset;
};
using PthreadAttrT = PthreadAttr*;

/// The defaults every attribute object and every thread without one starts from.
const PthreadAttr& DefaultPthreadAttr();
/// Priority range and default per policy.
struct PthreadPrio {
    s32 pri_min;
    s32 pri_max;
    s32 pri_default;
};
const PthreadPrio& PrioRange(SchedPolicy policy);
/// Copies every field but the affinity set (each owner keeps its own).
void CopyAttrWithoutAffinity(PthreadAttr& dst, const PthreadAttr& src);

/// A cleanup handler pushed by the game; the layout is the game's own buffer.
struct PthreadCleanup {
    void (*routine)(void*);
    void* routine_arg;
    s32 onheap;
};
static_assert(sizeof(PthreadCleanup) == 24);

struct PthreadSpecificElem {
    const void* data;
    s32 seqno;
};
inline constexpr u32 PthreadKeysMax = 256;
inline constexpr u32 PthreadDestructorIterations = 4;

/// Where the host stack of a guest thread was left when it entered guest code; an exit from
/// guest code returns there.
struct GuestEntryContext {
    u64 host_rsp = 0;
};

/// Wake-ups a thread may owe to others while it holds a guest mutex.
inline constexpr s32 MaxDeferredWakes = 50;

/// A sleep queue for a new record (each thread owns one while it waits on nothing).
SleepQueue* SleepqAlloc();
void SleepqFree(SleepQueue* queue);

struct Pthread {
    Pthread() = default;
    ~Pthread() { SleepqFree(sleepqueue); }
    Pthread(const Pthread&) = delete;
    Pthread& operator=(const Pthread&) = delete;

    std::atomic<s32> tid{0};
    /// The record's lock. Taken before thread_list_lock when both are held (TryCollect), never
    /// while waiting with it; two records' locks are never held at once.
    std::mutex lock;
    /// Lookups between finding the record in the thread set and taking its lock: a record with
    /// one is not reclaimed (written without locks, read under thread_list_lock).
    std::atomic<s32> lookups{0};
    /// In the thread set; changed under both the record's lock and thread_list_lock.
    bool linked = false;
    /// Sleep-queue chain locks held; asynchronous cancellation waits while above 0.
    std::atomic<s32> lock_level{0};
    /// Internal locks held (semaphore state); asynchronous cancellation waits while above 0.
    std::atomic<s32> critical_count{0};
    s32 refcount = 0;
    PthreadEntryFunc start_routine = nullptr;
    void* arg = nullptr;
    u64 host_thread = 0; ///< host thread handle, 0 when none was started
    bool host_joined = true;
    PthreadAttr attr{};
    std::atomic<u8> cancel_enable{0};
    std::atomic<u8> cancel_pending{0};
    std::atomic<u8> cancel_point{0};
    std::atomic<u8> no_cancel{0};
    std::atomic<u8> cancel_async{0};
    std::atomic<u8> cancelling{0};
    s32 state = 0;
    Pthread* joiner = nullptr;
    u32 flags = 0;
    void* ret = nullptr;
    PthreadSpecificElem* specific = nullptr;
    s32 specific_data_count = 0;
    s32 rdlock_count = 0;
    Core::Tcb* tcb = nullptr;
    bool tcb_primary = false;
    void* tls_block = nullptr; ///< start of the static TLS block below the TCB
    u64 tls_heap_api = 0;      ///< the game's heap table that made tls_block, 0: host heap
    std::forward_list<PthreadCleanup*> cleanup;
    std::string name;
    Pthread* join_target = nullptr;
    /// Moves when the thread ends and when a thread joining it is cancelled; joiners sleep on
    /// it (a futex word), counted in join_waiters.
    std::atomic<u32> join_word{0};
    std::atomic<u32> join_waiters{0};
    GuestEntryContext entry;
    bool on_guest_stack = false;
    /// The host signal stack the record's threads run their fault handlers on (from
    /// Common::Host::MapAltStack), kept when the record is reused and unmapped with it.
    void* alt_stack = nullptr;

    // Kernel waits. The thread sleeps on its wake semaphore; whoever wakes it posts it. The
    // sleep-queue fields are changed under the chain lock of the channel.
    Semaphore wake_sema{2};
    /// Wakes the thread from signal waits.
    Semaphore sig_sema{2};
    /// Mask, pending counts, wait set and alternate stack of the thread's signals.
    ThreadSignals signals;
    /// The queue this thread owns and lends while it waits; null while lent.
    SleepQueue* sleepqueue = SleepqAlloc();
    /// The object this thread is queued on, null when it is on no queue.
    const void* wchan = nullptr;
    /// Links in the blocked list of the queue the thread is on.
    Pthread* sleepq_next = nullptr;
    Pthread* sleepq_prev = nullptr;
    /// The mutex a condition waiter re-takes when woken.
    PthreadMutex* mutex_obj = nullptr;
    /// The POSIX semaphore whose waiter list holds this thread, null when none does; set and
    /// cleared under that list's lock, by the waiter or by the post that takes it off.
    std::atomic<const void*> sem_queued_on{nullptr};
    /// Non-zero from the moment a post takes this thread off a POSIX semaphore's list until
    /// the post is done with the record and the semaphore; the thread does not return from
    /// its wait before then.
    std::atomic<u32> sem_handoff{0};
    /// Set while a condition waiter is between giving up its mutex and sleeping.
    bool will_sleep = false;
    s32 nwaiter_defer = 0;
    std::array<Semaphore*, MaxDeferredWakes> defer_waiters{};

    bool IsDetached() const { return (flags & ThrFlagsDetached) != 0; }
    bool ShouldCancel() const { return cancel_pending && cancel_enable && no_cancel == 0; }
};

/// Whether an instruction address lies in the guest address window (async-signal-safe; false
/// before the first guest thread started).
bool IsGuestCode(u64 rip);

namespace Detail {
/// The calling host thread's guest thread; written only by SetCurrentThread and the thread
/// start. In the header so that the hot paths (mutex, semaphore) read it without a call.
inline constinit thread_local Pthread* current_thread = nullptr;
} // namespace Detail

/// The calling host thread's guest thread, null on host threads that run no guest code.
inline Pthread* GetCurrentThread() {
    return Detail::current_thread;
}
/// Makes thread the calling host thread's guest thread (tests and the thread start only).
void SetCurrentThread(Pthread* thread);

/// The process-wide thread bookkeeping.
class ThreadState {
public:
    static ThreadState& Instance();

    /// A record with its TCB, or null with the errno in *error (EAGAIN past the thread limit,
    /// ENOMEM when the game's allocator gives no TCB).
    Pthread* Alloc(Pthread* curthread, s32* error = nullptr);
    void Free(Pthread* curthread, Pthread* thread);
    /// 0 with the thread locked, 22 for null, 3 when not found (or dead, unless wanted). Waits
    /// for the record's lock without the list lock.
    s32 FindThread(Pthread* thread, bool include_dead);
    /// Called with the thread's lock held; releases it. A dead, detached thread nobody holds a
    /// reference on leaves the thread set for the collection list.
    void TryCollect(Pthread* thread);
    void Link(Pthread* thread);
    /// Takes a linked record out of the thread set again and releases its stack (its host
    /// thread never started).
    void Unlink(Pthread* thread);

    /// Guest stacks (under the thread-list lock inside).
    s32 CreateStack(PthreadAttr* attr);
    void FreeStack(PthreadAttr* attr);

    s32 ActiveThreads() const { return active_threads.load(); }
    s32 TotalThreads() const { return total_threads.load(); }
    std::size_t CachedRecords();

    std::atomic<s32> active_threads{0};
    std::atomic<s32> total_threads{0};

private:
    ThreadState() = default;
    void Collect();

    std::set<Pthread*> threads;
    std::list<Pthread*> free_threads;
    std::list<Pthread*> gc_list;
    std::mutex free_thread_lock;
    std::mutex tcb_lock;
    /// Guards the thread set, the collection list and the spare stacks. Held only for the
    /// list's own work: a record's lock may be held when it is taken, never waited for under it.
    std::mutex thread_list_lock;

    struct SpareStack {
        u64 stacksize;
        u64 guardsize;
        void* stackaddr;
    };
    std::vector<SpareStack*> default_stacks;
    std::list<SpareStack*> other_stacks;
    /// Where the next new stack ends: new stacks go downward through the stack area from its
    /// top (0 until the first one).
    VAddr next_stack = 0;
};

/// Builds the thread's TCB with its static TLS and DTV; tears it down.
Core::Tcb* TcbCtor(Pthread* thread, bool primary);
/// Gives each block back to the allocator that made it (guest memory for primary threads).
void TcbDtor(Pthread* thread);

// Creation, exit and join.
/// How thread creation starts its host thread: 0 and the handle, or the host's error number.
using HostThreadStarter = int (*)(void* (*entry)(void*), void* arg, u64* handle);
/// Replaces Common::Host::StartKernelThread for the creations that follow (null restores it),
/// so that a failing host can be shown.
void SetHostThreadStarter(HostThreadStarter starter);
s32 posix_pthread_create_name_np(PthreadT* thread, const PthreadAttrT* attr,
                                 PthreadEntryFunc start_routine, void* arg, const char* name);
s32 ThreadJoin(Pthread* thread, void** value, const s64* deadline_timespec);
s32 ThreadDetach(Pthread* thread);
[[noreturn]] void posix_pthread_exit(void* value);
void TestCancel(Pthread* curthread);
void CheckAsyncCancel();
s32 posix_pthread_rename_np(PthreadT thread, const char* name);

/// Runs the exiting thread's thread-specific destructors.
void _thread_cleanupspecific();

/// A host function run as a console thread, for workers that the game must see as its own.
class Thread {
public:
    Thread() = default;
    ~Thread() { Join(); }
    void Run(std::function<void(std::stop_token)> func);
    void Join();
    Pthread* Handle() const { return thread; }

private:
    static void* RunWrapper(void* arg);
    Pthread* thread = nullptr;
    std::function<void(std::stop_token)> func;
    std::stop_source stop;
};

// Attributes (errno-number results).
s32 posix_pthread_attr_init(PthreadAttrT* attr);
s32 posix_pthread_attr_destroy(PthreadAttrT* attr);
s32 posix_pthread_attr_get_np(PthreadT thread, PthreadAttrT* attr);
s32 posix_pthread_attr_getdetachstate(const PthreadAttrT* attr, s32* state);
s32 posix_pthread_attr_setdetachstate(PthreadAttrT* attr, s32 state);
s32 posix_pthread_attr_getguardsize(const PthreadAttrT* attr, u64* size);
s32 posix_pthread_attr_setguardsize(PthreadAttrT* attr, u64 size);
s32 posix_pthread_attr_getinheritsched(const PthreadAttrT* attr, s32* inherit);
s32 posix_pthread_attr_setinheritsched(PthreadAttrT* attr, s32 inherit);
s32 posix_pthread_attr_getschedparam(const PthreadAttrT* attr, s32* param);
s32 posix_pthread_attr_setschedparam(PthreadAttrT* attr, const s32* param);
s32 posix_pthread_attr_getschedpolicy(const PthreadAttrT* attr, s32* policy);
s32 posix_pthread_attr_setschedpolicy(PthreadAttrT* attr, s32 policy);
s32 posix_pthread_attr_getscope(const PthreadAttrT* attr, s32* scope);
s32 posix_pthread_attr_setscope(PthreadAttrT* attr, s32 scope);
s32 posix_pthread_attr_getstack(const PthreadAttrT* attr, void** addr, u64* size);
s32 posix_pthread_attr_setstack(PthreadAttrT* attr, void* addr, u64 size);
s32 posix_pthread_attr_getstacksize(const PthreadAttrT* attr, u64* size);
s32 posix_pthread_attr_setstacksize(PthreadAttrT* attr, u64 size);
s32 posix_pthread_attr_setcreatesuspend_np(PthreadAttrT* attr);
s32 posix_pthread_attr_getaffinity_np(const PthreadAttrT* attr, u64 size, Cpuset* set);
s32 posix_pthread_attr_setaffinity_np(PthreadAttrT* attr, u64 size, const Cpuset* set);
s32 scePthreadAttrGetaffinity(const PthreadAttrT* attr, u64* mask);
s32 scePthreadAttrSetaffinity(PthreadAttrT* attr, u64 mask);

// Thread-specific keys (errno-number results).
s32 posix_pthread_key_create(u32* key, void (*destructor)(const void*));
s32 posix_pthread_key_delete(u32 key);
const void* posix_pthread_getspecific(u32 key);
s32 posix_pthread_setspecific(u32 key, const void* value);

void RegisterPthreadAttr(Core::Loader::SymbolsResolver* sym);
void RegisterPthreadSpec(Core::Loader::SymbolsResolver* sym);
void RegisterPthread(Core::Loader::SymbolsResolver* sym);
void RegisterThreads(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Kernel
