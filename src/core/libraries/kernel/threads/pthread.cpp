/*
 * Runs guest threads on host threads and exports the pthread and scePthread calls that create,
 * end, join, cancel, name and schedule them. Creation allocates a record, links it into the thread
 * set and starts RunThread, which switches to the guest stack; posix_pthread_exit switches back,
 * and FinishExit marks the record dead and wakes joiners. A record that ran moves to gc_list once
 * it is dead, unreferenced and detached (a finished join sets that flag too), and Collect later
 * hands it to Free for reuse. Where a record's lock and thread_list_lock are both held, the
 * record's is taken first. The posix functions return plain error numbers, which the sce wrappers
 * pass through ErrnoToStatus.
 */
#include "core/libraries/kernel/threads/pthread.h"
#include "common/alignment.h"
#include "common/assert.h"
#include "common/host/futex.h"
#include "common/host/kernel_interrupt.h"
#include "common/host/kernel_thread.h"
#include "common/host/signals.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/perf_counters.h"
#include "common/sampler.h"
#include "common/thread.h"
#include "core/debug_state.h"
#include "core/guest_copy.h"
#include "core/guest_entry.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/kernel_services.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/threads/condvar.h"
#include "core/libraries/kernel/threads/mutex.h"
#include "core/libraries/kernel/threads/posix_sema.h"
#include "core/libraries/kernel/threads/rwlock.h"
#include "core/libraries/libs.h"
#include "core/memory.h"
#include "core/signals.h"
#include "core/tls.h"
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

namespace Libraries::Kernel {

namespace {

// Loaded into each new host thread by RunThread just before it enters guest code, so the guest
// does not start with the float modes the host happened to have.
constexpr u32 GuestMxcsr = 0x9FC0;
constexpr u16 GuestX87Control = 0x037F;
constexpr std::size_t MaxGuestName = 4096;
constexpr std::size_t GetnameBuffer = 32;

// Creation stores the fetched value plus one, so the first thread created here gets 2.
std::atomic<s32> g_next_tid{1};
// Guest routine run at thread exit, after the cleanup handlers and before the thread-specific data
// goes. Null means there is none to run.
std::atomic<void (*)()> g_thread_dtors{nullptr};

/// Copies a zero-terminated guest text, cut after MaxGuestName bytes; false when it does not
/// start in guest memory or runs into an unreadable page before its terminator.
bool ReadGuestText(const char* text, std::string& out) {
    // Checks the first byte only; the copy below reports a fault on a later page. In both failures
    // out keeps its old contents, which the callers rely on when they choose a replacement.
    if (!text || !Core::GetMemoryManager()->IsValidMapping(reinterpret_cast<VAddr>(text), 1)) {
        return false;
    }
    Core::GuestString read = Core::CopyGuestString(text, MaxGuestName);
    if (read.status == Core::GuestStringStatus::Fault) {
        return false;
    }
    out = std::move(read.text);
    return true;
}

// Brings a cached record back to its freshly constructed state at the same address. The heap
// blocks it points to are freed first, since the new object no longer knows them.
void RecordInitialState(Pthread* thread) {
    delete thread->attr.cpuset;
    delete[] thread->specific;
    // Carried across the reconstruction: lost here, the mapping could not be released later, and
    // RunThread would map another one.
    void* const alt_stack = thread->alt_stack;
    thread->~Pthread();
    new (thread) Pthread();
    thread->alt_stack = alt_stack;
}

/// Frees a record's contents when it leaves the process for good.
void DestroyRecord(Pthread* thread) {
    // Cleanup records still listed are dropped without running them. Only those marked onheap
    // belong to this code; the others live in memory of whoever pushed them.
    for (PthreadCleanup* old : thread->cleanup) {
        if (old->onheap) {
            delete old;
        }
    }
    delete thread->attr.cpuset;
    delete[] thread->specific;
    Common::Host::UnmapAltStack(thread->alt_stack);
    delete thread;
}

// Bounds of the guest address window, fixed before the first thread starts; read by the
// interrupt handler.
u64 g_guest_lo = 0;
// Exclusive end of the window. While both bounds are still zero no address lies inside it, so
// nothing counts as guest code before InstallInterrupt has run.
u64 g_guest_hi = 0;

/// Inside the interrupt handler: only guest code with a due asynchronous cancellation or a
/// requested signal delivery is interrupted; host code keeps running and the request waits for
/// its next check.
bool ShouldInterrupt(u64 rip) {
    // A host thread without a record, or one that is in guest code range but not on its guest
    // stack, is left alone: there is no guest context to redirect.
    Pthread* thread = Detail::current_thread;
    if (!thread || rip < g_guest_lo || rip >= g_guest_hi || !thread->on_guest_stack) {
        return false;
    }
    // A requested signal delivery is enough by itself. A cancellation must be asynchronous and
    // due, outside a cancellation point (the waiting code tests for itself there), and with no
    // lock level or critical section open, the same conditions under which TestCancel would act.
    return SignalDeliveryRequested(thread) ||
           (thread->cancel_async.load() && !thread->cancel_point.load() &&
            thread->ShouldCancel() && thread->lock_level <= 0 && thread->critical_count <= 0);
}

void InstallInterrupt() {
    // The static's initializer runs once, and other creating threads wait for it, so no thread
    // starts before the bounds are set. A failure is remembered: each later creation logs it again
    // and still goes on.
    static const bool installed = [] {
        auto& space = Core::GetMemoryManager()->GetAddressSpace();
        const u64 bases[] = {space.system_managed_base, space.system_reserved_base,
                             space.user_base};
        const u64 ends[] = {space.system_managed_base + space.system_managed_size,
                            space.system_reserved_base + space.system_reserved_size,
                            space.user_base + space.user_size};
        // One span from the lowest base to the highest end. Gaps between the three areas therefore
        // count as guest addresses too.
        g_guest_lo = *std::min_element(std::begin(bases), std::end(bases));
        g_guest_hi = *std::max_element(std::begin(ends), std::end(ends));
        // Last, because the handler reads the bounds without a lock and may run as soon as it is
        // installed.
        return Common::Host::InstallThreadInterrupt(&ShouldInterrupt, &GuestInterruptRoutine);
    }();
    if (!installed) {
        LOG_ERROR(Kernel_Pthread, "Thread interrupt signal unavailable");
    }
}

// First function on the guest stack. A start routine that simply returns is turned into a
// pthread_exit with its value, so both ways of ending run the same cleanup; control does not come
// back here.
void* GuestThreadBody(void* arg) {
    auto* thread = static_cast<Pthread*>(arg);
    void* ret = thread->start_routine(thread->arg);
    posix_pthread_exit(ret);
}

/// Ends the waits of the threads joining thread, which then look again at its end and at
/// their own cancellation. Their wait sleeps only while the join word holds what they read
/// before they looked, so a change made before the word moves is never missed; the wake
/// itself is skipped while nobody waits.
void WakeJoiners(Pthread* thread) {
    thread->join_word.fetch_add(1);
    if (thread->join_waiters.load() != 0) {
        Common::Host::FutexWake(thread->join_word, INT_MAX);
    }
}

/// The end of a thread's exit that runs on its host stack, after it left its guest stack.
void FinishExit(Pthread* curthread) {
    auto& state = ThreadState::Instance();
    state.active_threads.fetch_sub(1);
    // Has no unlock in this function: TryCollect adopts the held lock and releases it on every
    // path.
    curthread->lock.lock();
    curthread->state = 1;
    // Drops the reference that creation gave the running thread.
    curthread->refcount--;
    // Puts a detached thread on gc_list at once. Collect still skips it until its tid reads
    // TidTerminated, which is stored only afterwards.
    state.TryCollect(curthread);
    // The record outlives this: it is reused only after this host thread was joined.
    curthread->tid.store(TidTerminated);
    // Must follow the tid store: a joiner that wakes looks at the tid, and would go back to sleep
    // if it still saw the old one.
    WakeJoiners(curthread);
}

// Entry of the host thread. It prepares the thread's host-side state, enters guest code on the
// guest stack, and continues after the enter call once posix_pthread_exit has switched back to the
// host stack.
void* RunThread(void* arg) {
    auto* thread = static_cast<Pthread*>(arg);
    Detail::current_thread = thread;
    InstallSignalWaitHook();
    // Faults on the guest stack (an overflow most of all) are handled on a stack of their own:
    // the record's, which stays with it from one host thread to the next (a record is reused
    // only after its last host thread was joined), so no thread maps and unmaps one.
    if (!thread->alt_stack) {
        thread->alt_stack = Common::Host::MapAltStack();
    }
    // Without a usable stack in the record, the signal dispatcher's own one is used, so faults
    // still have somewhere to be handled.
    if (!Common::Host::UseAltStack(thread->alt_stack)) {
        Core::SignalDispatch::EnsureAltStack();
    }
    Common::SetCurrentThreadName(thread->name);
    // The fault handler counts and times on this thread inside a signal handler: its counter
    // block and thread record exist before any guest code can fault.
    Common::Perf::PrepareCurrentThread();
    Core::EnsureThreadTcbSlot(thread->tcb);
    Common::Host::SetGuestFloatModes(GuestMxcsr, GuestX87Control);
    // The stack grows down, so the guest starts at its upper end, rounded down to 16 bytes: base
    // 0x10000 with size 0x4008 ends at 0x14008 and gives 0x14000.
    auto* stack_top = reinterpret_cast<void*>(Common::AlignDown(
        reinterpret_cast<u64>(thread->attr.stackaddr_attr) + thread->attr.stacksize_attr, 16));
    // Set before entry, because posix_pthread_exit asserts it and both TestCancel and the
    // interrupt handler refuse to act without it.
    thread->on_guest_stack = true;
    Core::GetDebugState().AddCurrentThreadToGuestList();
    // Decided once from the name at start. Keeping the result matters: the guest may rename the
    // thread while it runs, and Add and Remove must still pair up.
    const bool sampled = thread->name == "JobWorker1";
    if (sampled) {
        Common::Sampler::Add("jobs");
    }
    // entry.host_rsp is filled for the way back: posix_pthread_exit passes it to
    // VantorGuestThreadLeave, which makes this call return with the exit value.
    const u64 ret = Core::VantorGuestThreadEnter(reinterpret_cast<u64>(&GuestThreadBody),
                                                 reinterpret_cast<u64>(thread), stack_top,
                                                 &thread->entry.host_rsp);
    if (sampled) {
        Common::Sampler::Remove();
    }
    Core::GetDebugState().RemoveCurrentThreadFromGuestList();
    // Cleared before the exit bookkeeping, so no cancellation or interrupt tries to leave a guest
    // stack that has already been left.
    thread->on_guest_stack = false;
    // Stored again from the call's result, because a nested pthread_exit hands its new value only
    // to the leave call and not to the record.
    thread->ret = reinterpret_cast<void*>(ret);
    FinishExit(thread);
    return nullptr;
}

/// Locks thread when it is the caller (0) or a live thread found in the set.
s32 LockThread(Pthread* curthread, Pthread* thread) {
    // On 0 the thread's lock is held and the caller must release it. The caller's own record needs
    // no lookup. A null thread falls through to FindThread and gives EINVAL; a dead one gives
    // ESRCH.
    if (thread == curthread && curthread) {
        thread->lock.lock();
        return 0;
    }
    return ThreadState::Instance().FindThread(thread, false);
}

// Takes seconds in deadline[0] and nanoseconds in deadline[1], in real time. Reaching the deadline
// counts as passing it: {100, 500} is not passed at 100 s 499 ns, but is at 100 s 500 ns.
bool DeadlinePassed(const s64* deadline) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const s64 now_s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    const s64 now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - now_s * 1'000'000'000;
    return deadline[0] < now_s || (deadline[0] == now_s && deadline[1] <= now_ns);
}

// Undoes a join that will not finish, as a cleanup handler on cancellation or by a direct call on
// timeout. The two locks are taken one after the other, never together, so threads that join each
// other cannot block here. Needs a calling guest thread.
void BackoutJoin(void* arg) {
    auto* thread = static_cast<Pthread*>(arg);
    Pthread* curthread = GetCurrentThread();
    {
        std::scoped_lock lock{curthread->lock};
        curthread->join_target = nullptr;
    }
    std::scoped_lock lock{thread->lock};
    thread->joiner = nullptr;
}

// Runs when the thread inside an init routine exits or is cancelled. The word goes back to 0, so
// another caller starts the routine afresh. The exchange fails when waiters have raised the word
// to 3, and the plain store covers that.
void OnceCancelHandler(void* arg) {
    auto* word = static_cast<s32*>(arg);
    std::atomic_ref<s32> state{*word};
    s32 expected = 2;
    if (!state.compare_exchange_strong(expected, 0)) {
        state.store(0);
    }
    // Sleepers in posix_pthread_once wake, reread the word, and one of them can claim the 0.
    state.notify_all();
}

// Uses memory the caller provides, normally its own stack frame, so the record must leave the list
// before that frame ends. With onheap at 0 neither pop nor exit deletes it. Pushing at the front
// makes handlers run newest first.
void CleanupPushOnStack(Pthread* curthread, PthreadCleanup* record, void (*routine)(void*),
                        void* arg) {
    record->routine = routine;
    record->routine_arg = arg;
    record->onheap = 0;
    curthread->cleanup.push_front(record);
}

} // namespace

bool IsGuestCode(u64 rip) {
    return rip >= g_guest_lo && rip < g_guest_hi;
}

void SetCurrentThread(Pthread* thread) {
    Detail::current_thread = thread;
}

// ---- Thread bookkeeping ----------------------------------------------------------------------

ThreadState& ThreadState::Instance() {
    // Allocated and never deleted, so threads still running while the process tears down its
    // statics can keep using it.
    static ThreadState* state = new ThreadState();
    return *state;
}

// Reclaims finished threads in two steps: entries are picked and taken off the list under the
// lock, then freed without it, since Free may wait for a host thread to end and takes other locks.
void ThreadState::Collect() {
    std::vector<Pthread*> reclaim;
    {
        std::scoped_lock lock{thread_list_lock};
        for (auto it = gc_list.begin(); it != gc_list.end();) {
            Pthread* td = *it;
            // A live tid means the host thread is still in FinishExit; a nonzero lookup count
            // means FindThread still holds the pointer and is about to lock it. Such records stay
            // for a later pass.
            if (td->tid.load() != TidTerminated || td->lookups.load() != 0) {
                ++it;
                continue;
            }
            // The guest stack can go before the host thread is joined, because TidTerminated is
            // stored after that thread has left it.
            FreeStack(&td->attr);
            reclaim.push_back(td);
            it = gc_list.erase(it);
        }
    }
    for (Pthread* td : reclaim) {
        Free(GetCurrentThread(), td);
    }
}

// Returns a record with a TCB, or null with *error set: EAGAIN by default, ENOMEM when the TCB
// cannot be made. The record is not yet linked, so a caller that gives up passes it to Free.
Pthread* ThreadState::Alloc(Pthread* curthread, s32* error) {
    if (error) {
        *error = Common::CONSOLE_EAGAIN;
    }
    bool collect;
    {
        std::scoped_lock lock{thread_list_lock};
        collect = gc_list.size() >= CollectThreshold;
    }
    if (collect) {
        // Done before looking at the cache, so records of finished threads can serve this very
        // request.
        Collect();
    }
    Pthread* thread = nullptr;
    {
        std::scoped_lock lock{free_thread_lock};
        if (!free_threads.empty()) {
            thread = free_threads.back();
            free_threads.pop_back();
        }
    }
    if (thread) {
        RecordInitialState(thread);
    } else {
        if (total_threads.load() > static_cast<s32>(MaxThreads)) {
            return nullptr;
        }
        // Counts records in existence, cached ones included: Free lowers it only when it destroys
        // a record, not when it caches one.
        total_threads.fetch_add(1);
        thread = new (std::nothrow) Pthread();
        if (!thread) {
            total_threads.fetch_sub(1);
            return nullptr;
        }
    }
    // No calling thread means the first one, whose TCB is built as the primary and without
    // tcb_lock. TCBs of later threads are built one at a time.
    const bool primary = curthread == nullptr;
    if (primary) {
        thread->tcb = TcbCtor(thread, true);
    } else {
        std::scoped_lock lock{tcb_lock};
        thread->tcb = TcbCtor(thread, false);
    }
    thread->tcb_primary = primary;
    if (!thread->tcb) {
        // Takes the record back with its null TCB, so Free skips the TCB step and caches or
        // destroys the rest.
        Free(curthread, thread);
        if (error) {
            *error = Common::CONSOLE_ENOMEM;
        }
        return nullptr;
    }
    return thread;
}

// Expects a record that is in neither the thread set nor gc_list any more. A null curthread means
// the TCB is torn down without tcb_lock, as Alloc builds it.
void ThreadState::Free(Pthread* curthread, Pthread* thread) {
    // The host thread must be gone before its record and stack are used again.
    if (thread->host_thread != 0 && !thread->host_joined) {
        Common::Host::JoinKernelThread(thread->host_thread);
        thread->host_joined = true;
    }
    if (thread->tcb) {
        if (curthread) {
            std::scoped_lock lock{tcb_lock};
            TcbDtor(thread);
        } else {
            TcbDtor(thread);
        }
        thread->tcb = nullptr;
    }
    std::unique_lock lock{free_thread_lock};
    // A full cache means the record is really deleted. The lock is given up first, as the teardown
    // needs none of the cache's state.
    if (free_threads.size() >= MaxCachedThreads) {
        lock.unlock();
        DestroyRecord(thread);
        total_threads.fetch_sub(1);
        return;
    }
    // Goes in as it is: Alloc resets it when it takes it out. Both ends work at the back, so the
    // record freed last is reused first.
    free_threads.push_back(thread);
}

// Returns 0 with the record's lock held, and the caller must release it. The pointer is only
// compared with the set until it is found there, so a handle that is no longer linked gives ESRCH
// without being read.
s32 ThreadState::FindThread(Pthread* thread, bool include_dead) {
    if (!thread) {
        return Common::CONSOLE_EINVAL;
    }
    {
        std::scoped_lock lock{thread_list_lock};
        if (!threads.contains(thread)) {
            return Common::CONSOLE_ESRCH;
        }
        // Pinned, the record is not reclaimed while this thread waits for its lock.
        thread->lookups.fetch_add(1);
    }
    thread->lock.lock();
    // The list lock was dropped before this lock was taken, so TryCollect may have unlinked the
    // record in between. Waiting for the record's lock with the list lock held would invert the
    // order TryCollect uses.
    if (!thread->linked || (!include_dead && thread->state == 1)) {
        // Collected meanwhile, or dead and not wanted.
        thread->lock.unlock();
        thread->lookups.fetch_sub(1);
        return Common::CONSOLE_ESRCH;
    }
    // Linked and locked, the record stays in the set until the caller releases it.
    thread->lookups.fetch_sub(1);
    return 0;
}

// The caller must hold the record's lock and gives it up here, whatever the outcome; it must not
// unlock afterwards.
void ThreadState::TryCollect(Pthread* thread) {
    std::unique_lock record{thread->lock, std::adopt_lock};
    // A dead but joinable thread stays in the set, keeping its return value for a later join. Join
    // and detach set the flag and call this again. The linked test keeps a record from being
    // queued twice.
    if (thread->refcount != 0 || thread->state != 1 || !thread->IsDetached() || !thread->linked) {
        return;
    }
    // Taken inside the record's lock. From here on FindThread no longer finds the record, and one
    // already waiting for its lock sees linked false.
    std::scoped_lock list_lock{thread_list_lock};
    threads.erase(thread);
    thread->linked = false;
    gc_list.push_back(thread);
}

// Takes back a Link for a thread whose creation failed before any host thread ran, so the stack
// can be released at once and gc_list is not involved.
void ThreadState::Unlink(Pthread* thread) {
    {
        std::scoped_lock lock{thread_list_lock};
        threads.erase(thread);
        thread->linked = false;
        FreeStack(&thread->attr);
    }
    active_threads.fetch_sub(1);
}

void ThreadState::Link(Pthread* thread) {
    {
        std::scoped_lock lock{thread_list_lock};
        thread->linked = true;
        threads.insert(thread);
    }
    // Matched by one decrement: in FinishExit for a thread that ran, in Unlink for one that never
    // started.
    active_threads.fetch_add(1);
}

std::size_t ThreadState::CachedRecords() {
    std::scoped_lock lock{free_thread_lock};
    return free_threads.size();
}

// ---- Creation, exit and join -----------------------------------------------------------------

namespace {
std::atomic<HostThreadStarter> g_host_thread_starter{&Common::Host::StartKernelThread};
} // namespace

void SetHostThreadStarter(HostThreadStarter starter) {
    // Null restores the default starter. Relaxed order is enough, as the pointer is all that is
    // handed over.
    g_host_thread_starter.store(starter ? starter : &Common::Host::StartKernelThread,
                                std::memory_order_relaxed);
}

// Returns 0 or an error number. Each failure after Alloc gives the record back: with Free alone
// before it is linked, with Unlink and then Free after.
s32 posix_pthread_create_name_np(PthreadT* thread, const PthreadAttrT* attr,
                                 PthreadEntryFunc start_routine, void* arg, const char* name) {
    Pthread* curthread = GetCurrentThread();
    auto& state = ThreadState::Instance();
    if (!thread || !start_routine) {
        return Common::CONSOLE_EINVAL;
    }
    PthreadAttr* attr_record = nullptr;
    // attr points to a guest word that holds the record's address, so the word is read first. A
    // null attr, or a word holding null, means default attributes.
    if (attr && !Core::ReadGuestRecord(attr, attr_record)) {
        return Common::CONSOLE_EFAULT;
    }
    // Ahead of everything that can start a thread, so the address bounds are fixed before the
    // interrupt handler could need them.
    InstallInterrupt();
    s32 alloc_error = 0;
    Pthread* new_thread = state.Alloc(curthread, &alloc_error);
    if (!new_thread) {
        return alloc_error;
    }
    const PthreadAttr& source = attr_record ? *attr_record : DefaultPthreadAttr();
    CopyAttrWithoutAffinity(new_thread->attr, source);
    if (source.suspend != 0) {
        // Threads cannot start suspended here; the game gets the thread running.
        LOG_WARNING(Kernel_Pthread, "Create-suspended attribute ignored");
        new_thread->attr.suspend = 0;
    }
    // An inheriting thread takes policy, priority and the scope bit from its creator, replacing
    // those of the attributes. Without a creating guest thread the attributes stand.
    if (curthread && new_thread->attr.sched_inherit == PthreadInheritSched) {
        new_thread->attr.sched_policy = curthread->attr.sched_policy;
        new_thread->attr.prio = curthread->attr.prio;
        // Clears only the scope bit and puts the creator's in its place; the other flags, detached
        // among them, stay as asked for.
        new_thread->attr.flags = (new_thread->attr.flags & ~PthreadAttrFlagScopeSystem) |
                                 (curthread->attr.flags & PthreadAttrFlagScopeSystem);
    }
    new_thread->tid.store(g_next_tid.fetch_add(1) + 1);
    if (!new_thread->attr.stackaddr_attr) {
        // Only a stack allocated here grows by the host reserve. One supplied by the game keeps
        // the size the game gave.
        new_thread->attr.stacksize_attr += ThrStackHostReserve;
    }
    if (state.CreateStack(&new_thread->attr) != 0) {
        state.Free(curthread, new_thread);
        return Common::CONSOLE_EAGAIN;
    }
    new_thread->start_routine = start_routine;
    new_thread->arg = arg;
    new_thread->cancel_enable = 1;
    new_thread->cancel_async = 0;
    // A null or unreadable name is replaced by one made from the id, such as Thread7 for id 7.
    if (!ReadGuestText(name, new_thread->name)) {
        new_thread->name = fmt::format("Thread{}", new_thread->tid.load());
    }
    new_thread->state = 0;
    if (new_thread->attr.flags & PthreadAttrFlagDetached) {
        new_thread->flags |= ThrFlagsDetached;
    }
    // The running thread's own reference, which keeps the record from being collected until
    // FinishExit drops it, even if it is detached at once.
    new_thread->refcount = 1;
    // The id is written before the host thread exists: when the game's word cannot take it,
    // the record goes back and no thread runs that the game could never join or detach.
    state.Link(new_thread);
    // Linked before this write, so the handle is already valid for lookups when another guest
    // thread reads it from the word.
    if (!Core::WriteGuestRecord(thread, new_thread)) {
        state.Unlink(new_thread);
        state.Free(curthread, new_thread);
        return Common::CONSOLE_EFAULT;
    }

    // The record is complete and linked before the host thread can see it. The handle is
    // written under the record's lock, which a quickly exiting thread takes before it can be
    // collected.
    std::unique_lock lock{new_thread->lock};
    u64 handle = 0;
    const int error =
        g_host_thread_starter.load(std::memory_order_relaxed)(&RunThread, new_thread, &handle);
    if (error != 0) {
        // No host thread: the record goes back and the game is told to try again.
        LOG_ERROR(Kernel_Pthread, "Failed to create a host thread: {}",
                  Common::NativeErrorToString(error));
        // Released before Free, which may destroy the record or hand it to another creation; the
        // unique_lock must not touch it after that.
        lock.unlock();
        (void)Core::WriteGuestRecord(thread, static_cast<Pthread*>(nullptr));
        state.Unlink(new_thread);
        state.Free(curthread, new_thread);
        return Common::CONSOLE_EAGAIN;
    }
    new_thread->host_thread = handle;
    new_thread->host_joined = false;
    return 0;
}

// Runs on the guest stack and does not return: handlers newest first, then the guest's registered
// routine, then thread-specific data, then the switch back to RunThread.
void posix_pthread_exit(void* value) {
    Pthread* curthread = GetCurrentThread();
    ASSERT_MSG(curthread && curthread->on_guest_stack, "pthread_exit outside a guest thread");
    // The first caller gets 0 and goes on; any later call on the same thread finds 1.
    if (curthread->cancelling.exchange(1) != 0) {
        // pthread_exit from a cleanup handler or destructor: the exit already under way ends
        // here with the new value.
        LOG_ERROR(Kernel_Pthread, "Thread {} has called pthread_exit from a destructor",
                  fmt::ptr(curthread));
        Core::VantorGuestThreadLeave(curthread->entry.host_rsp, reinterpret_cast<u64>(value));
    }
    // Cancellation is switched off before guest handlers run, so one that reaches a cancellation
    // point is not made to exit again.
    curthread->no_cancel = 1;
    curthread->cancel_async = 0;
    curthread->cancel_point = 0;
    curthread->ret = value;
    while (!curthread->cleanup.empty()) {
        PthreadCleanup* old = curthread->cleanup.front();
        // Off the list before its routine runs, so a handler that pushes or pops records of its
        // own works on the remaining ones.
        curthread->cleanup.pop_front();
        old->routine(old->routine_arg);
        if (old->onheap) {
            delete old;
        }
    }
    if (auto* dtors = g_thread_dtors.load()) {
        dtors();
    }
    _thread_cleanupspecific();
    Core::VantorGuestThreadLeave(curthread->entry.host_rsp, reinterpret_cast<u64>(curthread->ret));
}

// Waits until thread has ended, with no limit when deadline is null, and otherwise until an
// absolute real time. Host callers without a record may join too; they are just not cancellable.
// After ETIMEDOUT the thread is still joinable.
s32 ThreadJoin(Pthread* thread, void** value, const s64* deadline) {
    Pthread* curthread = GetCurrentThread();
    if (!thread) {
        return Common::CONSOLE_EINVAL;
    }
    if (thread == curthread) {
        return Common::CONSOLE_EDEADLK;
    }
    auto& state = ThreadState::Instance();
    // Dead threads are wanted here: one that ended before the join is still in the set with its
    // value. On success its lock is held.
    if (state.FindThread(thread, true) != 0) {
        return Common::CONSOLE_ESRCH;
    }
    if (thread->IsDetached()) {
        thread->lock.unlock();
        return Common::CONSOLE_EINVAL;
    }
    if (thread->joiner) {
        thread->lock.unlock();
        return Common::CONSOLE_ENOTSUP;
    }
    // A caller without a record leaves 1 as a mark. It is only tested for being nonnull, so a
    // second joiner or a detach is still refused.
    thread->joiner = curthread ? curthread : reinterpret_cast<Pthread*>(1);
    thread->lock.unlock();
    // The caller's own lock only after the target's is released: two threads joining each
    // other would otherwise each hold the lock the other waits for.
    if (curthread) {
        std::scoped_lock lock{curthread->lock};
        // Lets posix_pthread_cancel find whose join word it has to move to wake this thread.
        curthread->join_target = thread;
    }

    PthreadCleanup backout{};
    if (curthread) {
        // Pushed before the first cancellation test: a thread ended by TestCancel runs its
        // handlers, and this one frees the target for another joiner.
        CleanupPushOnStack(curthread, &backout, &BackoutJoin, thread);
        curthread->cancel_point = 1;
        TestCancel(curthread);
    }
    bool timed_out = false;
    // Counted before the word is read, while WakeJoiners moves the word before it reads the count.
    // Either the waker sees a waiter or the waiter sees the moved word.
    thread->join_waiters.fetch_add(1);
    for (;;) {
        // Read before the checks: an end or a cancellation after them moves the word, and the
        // wait below then returns at once.
        const u32 word = thread->join_word.load();
        // The last thing an ending thread stores before it wakes joiners, so its return value is
        // in place once this holds.
        if (thread->tid.load() == TidTerminated) {
            break;
        }
        if (curthread && curthread->ShouldCancel()) {
            // Ends the thread when it may be cancelled here (no longer a waiter, then);
            // otherwise the join goes on.
            thread->join_waiters.fetch_sub(1);
            TestCancel(curthread);
            thread->join_waiters.fetch_add(1);
        }
        if (deadline) {
            if (DeadlinePassed(deadline)) {
                timed_out = true;
                break;
            }
            // May return on a wake, a moved word or the deadline; the loop does not ask which and
            // repeats all its checks.
            Common::Host::FutexWaitUntilRealtime(thread->join_word, word, deadline[0], deadline[1]);
        } else {
            Common::Host::FutexWait(thread->join_word, word);
        }
    }
    thread->join_waiters.fetch_sub(1);
    if (curthread) {
        curthread->cancel_point = 0;
        {
            std::scoped_lock lock{curthread->lock};
            curthread->join_target = nullptr;
        }
        // Removes the backout record without running it. It lives in this frame and would dangle
        // in the list after the return.
        curthread->cleanup.pop_front();
    }
    if (timed_out) {
        if (curthread) {
            BackoutJoin(thread);
        } else {
            std::scoped_lock lock{thread->lock};
            thread->joiner = nullptr;
        }
        return Common::CONSOLE_ETIMEDOUT;
    }
    void* ret = thread->ret;
    // The host thread ends right after the guest one. Waiting for it here, rather than when
    // the record is collected, gives its host stack back to the host's thread library at once,
    // so the next creation takes that stack instead of mapping and faulting in a new one. Only
    // this joiner reads or writes the handle now (a second joiner or a detach is refused).
    if (thread->host_thread != 0 && !thread->host_joined) {
        Common::Host::JoinKernelThread(thread->host_thread);
    }
    thread->lock.lock();
    // A joined host handle names nothing any more: nothing may send to it.
    thread->host_thread = 0;
    thread->host_joined = true;
    // Marks the join as done, so TryCollect finds its conditions met and takes the record, and
    // later joins or detaches are refused.
    thread->flags |= ThrFlagsDetached;
    thread->joiner = nullptr;
    // Releases the lock taken above. The record may be reused from here on, which is why ret was
    // copied out earlier.
    state.TryCollect(thread);
    // The thread is joined and collected either way; a word that cannot take its value is
    // EFAULT.
    if (value && !Core::WriteGuestRecord(value, ret)) {
        return Common::CONSOLE_EFAULT;
    }
    return 0;
}

// For a running thread this only sets the flag, and FinishExit collects it. A thread that has
// already ended is collected right here.
s32 ThreadDetach(Pthread* thread) {
    if (!thread) {
        return Common::CONSOLE_EINVAL;
    }
    auto& state = ThreadState::Instance();
    if (const s32 ret = state.FindThread(thread, true); ret != 0) {
        return ret;
    }
    // With a joiner waiting the detach is refused, because the joiner still needs the record and
    // its return value.
    if (thread->IsDetached() || thread->joiner) {
        thread->lock.unlock();
        return Common::CONSOLE_EINVAL;
    }
    thread->flags |= ThrFlagsDetached;
    state.TryCollect(thread);
    return 0;
}

static s32 posix_pthread_create(PthreadT* thread, const PthreadAttrT* attr,
                                PthreadEntryFunc start_routine, void* arg) {
    return posix_pthread_create_name_np(thread, attr, start_routine, arg, nullptr);
}

static s32 scePthreadCreate(PthreadT* thread, const PthreadAttrT* attr,
                            PthreadEntryFunc start_routine, void* arg, const char* name) {
    return ErrnoToStatus(posix_pthread_create_name_np(thread, attr, start_routine, arg, name));
}

static s32 posix_pthread_join(PthreadT thread, void** value) {
    return ThreadJoin(thread, value, nullptr);
}

static s32 scePthreadJoin(PthreadT thread, void** value) {
    return ErrnoToStatus(ThreadJoin(thread, value, nullptr));
}

static s32 posix_pthread_timedjoin_np(PthreadT thread, void** value, const s64* deadline) {
    // The cast also refuses negative nanoseconds: -1 becomes 18446744073709551615, far above
    // 999'999'999.
    if (!deadline || deadline[0] < 0 || static_cast<u64>(deadline[1]) > 999'999'999ULL) {
        return Common::CONSOLE_EINVAL;
    }
    return ThreadJoin(thread, value, deadline);
}

static s32 posix_pthread_detach(PthreadT thread) {
    return ThreadDetach(thread);
}

static s32 scePthreadDetach(PthreadT thread) {
    return ErrnoToStatus(ThreadDetach(thread));
}

// Allocates the record itself and marks it onheap, so pop or exit deletes it after use.
static void posix_pthread_cleanup_push(void (*routine)(void*), void* arg) {
    Pthread* curthread = GetCurrentThread();
    if (!curthread) {
        return;
    }
    auto* record = new (std::nothrow) PthreadCleanup{routine, arg, 1};
    if (record) {
        curthread->cleanup.push_front(record);
    }
}

// The guest supplies the buffer, so the record is as short-lived as that memory and must be popped
// in time.
static void posix___pthread_cleanup_push_imp(void (*routine)(void*), void* arg,
                                             PthreadCleanup* buffer) {
    Pthread* curthread = GetCurrentThread();
    if (curthread && buffer) {
        CleanupPushOnStack(curthread, buffer, routine, arg);
    }
}

// Takes the newest record off whether or not its routine is to run; an empty list is left alone.
// The onheap mark lets this one function serve both kinds of push.
static void posix_pthread_cleanup_pop(s32 execute) {
    Pthread* curthread = GetCurrentThread();
    if (!curthread || curthread->cleanup.empty()) {
        return;
    }
    PthreadCleanup* old = curthread->cleanup.front();
    curthread->cleanup.pop_front();
    if (execute) {
        old->routine(old->routine_arg);
    }
    if (old->onheap) {
        delete old;
    }
}

// The guest word is the whole state: 0 not run, 2 running, 3 running with sleepers, 1 done. The
// thread that moves 0 to 2 runs the routine. Others move 2 to 3 and sleep, so the runner knows
// from the word whether it has to wake anyone.
static s32 posix_pthread_once(s32* once_control, void (*init_routine)()) {
    if (!once_control) {
        return Common::CONSOLE_EINVAL;
    }
    std::atomic_ref<s32> state{*once_control};
    for (;;) {
        s32 value = state.load();
        if (value < 0 || value > 3) {
            return Common::CONSOLE_EINVAL;
        }
        if (value == 1) {
            return 0;
        }
        if (value == 0) {
            if (state.compare_exchange_strong(value, 2)) {
                break;
            }
            continue;
        }
        // A failed exchange means the word changed since it was read, perhaps to 1 already, so it
        // is judged again rather than slept on.
        if (value == 2 && !state.compare_exchange_strong(value, 3)) {
            continue;
        }
        // Returns when the word is no longer 3. The loop then finds 1 and is done, or finds 0
        // after an abandoned run and may take over.
        state.wait(3);
    }
    Pthread* curthread = GetCurrentThread();
    PthreadCleanup handler{};
    if (curthread) {
        // Covers a routine that exits its thread or is cancelled: without it the word would stay
        // at 2 or 3 and later callers would sleep for good.
        CleanupPushOnStack(curthread, &handler, &OnceCancelHandler, once_control);
    }
    init_routine();
    if (curthread) {
        curthread->cleanup.pop_front();
    }
    s32 expected = 2;
    // Going from 2 to 1 means nobody announced a wait and no wake is needed. Otherwise the word is
    // 3, and the sleepers are woken after it reads 1.
    if (!state.compare_exchange_strong(expected, 1)) {
        state.store(1);
        state.notify_all();
    }
    return 0;
}

static s32 scePthreadOnce(s32* once_control, void (*init_routine)()) {
    return ErrnoToStatus(posix_pthread_once(once_control, init_routine));
}

static void _sceKernelSetThreadDtors(void (*dtors)()) {
    g_thread_dtors.store(dtors);
}

// ---- Identity, scheduling, affinity and names ------------------------------------------------

static PthreadT posix_pthread_self() {
    return GetCurrentThread();
}

static s32 posix_pthread_equal(PthreadT a, PthreadT b) {
    return a == b ? 1 : 0;
}

static s32 posix_pthread_getthreadid_np() {
    Pthread* curthread = GetCurrentThread();
    // A host thread without a record reports 0.
    return curthread ? curthread->tid.load() : 0;
}

static s32 posix_getpid() {
    // One fixed id: the game is the only process, and get_authinfo checks against the same one.
    return GameProcessId;
}

static s32 posix_sched_yield() {
    Common::Host::YieldKernelThread();
    return 0;
}

static s32 posix_sched_get_priority_max(s32 policy) {
    return (policy == 1 || policy == 3) ? 767 : Common::CONSOLE_EINVAL;
}

static s32 posix_sched_get_priority_min(s32 policy) {
    return (policy == 1 || policy == 3) ? 256 : Common::CONSOLE_EINVAL;
}

static s32 posix_pthread_getschedparam(PthreadT thread, s32* policy, s32* param) {
    if (!policy || !param) {
        return Common::CONSOLE_EINVAL;
    }
    if (const s32 ret = LockThread(GetCurrentThread(), thread); ret != 0) {
        return ret;
    }
    const s32 current_policy = static_cast<s32>(thread->attr.sched_policy);
    const s32 current_prio = thread->attr.prio;
    thread->lock.unlock();
    // Written to the game after the thread's lock is given back.
    return Core::WriteGuestRecord(policy, current_policy) &&
                   Core::WriteGuestRecord(param, current_prio)
               ? 0
               : Common::CONSOLE_EFAULT;
}

static s32 posix_pthread_setschedparam(PthreadT thread, s32 policy, const s32* param) {
    if (!thread || !param) {
        return Common::CONSOLE_EINVAL;
    }
    s32 prio = 0; // read before the thread's lock
    if (!Core::ReadGuestRecord(param, prio)) {
        return Common::CONSOLE_EFAULT;
    }
    if (const s32 ret = LockThread(GetCurrentThread(), thread); ret != 0) {
        return ret;
    }
    // Changes the record only, which getschedparam reads and inheriting threads copy at creation.
    // No host scheduling call is made here.
    thread->attr.sched_policy = static_cast<SchedPolicy>(policy);
    thread->attr.prio = prio;
    thread->lock.unlock();
    return 0;
}

static s32 posix_pthread_setprio(PthreadT thread, s32 prio) {
    if (!thread) {
        return Common::CONSOLE_EINVAL;
    }
    if (const s32 ret = LockThread(GetCurrentThread(), thread); ret != 0) {
        return ret;
    }
    thread->attr.prio = prio;
    thread->lock.unlock();
    return 0;
}

static s32 scePthreadSetprio(PthreadT thread, s32 prio) {
    return ErrnoToStatus(posix_pthread_setprio(thread, prio));
}

static s32 scePthreadGetprio(PthreadT thread, s32* prio) {
    s32 policy = 0;
    s32 param = 0;
    // Each failure of the inner call is reported as ESRCH, a null thread included.
    if (posix_pthread_getschedparam(thread, &policy, &param) != 0) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    if (prio && !Core::WriteGuestRecord(prio, param)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ORBIS_OK;
}

static s32 posix_pthread_getaffinity_np(PthreadT thread, u64 size, Cpuset* set) {
    // A size past the console's mask is refused: nothing is written beyond the record.
    if (!thread || !set || size > sizeof(Cpuset)) {
        return Common::CONSOLE_EINVAL;
    }
    if (const s32 ret = LockThread(GetCurrentThread(), thread); ret != 0) {
        return ret;
    }
    Cpuset mask;
    // A thread with no mask of its own reports every bit set, meaning that it may run anywhere.
    std::memset(&mask, 0xFF, sizeof(mask));
    u64 length = size;
    if (thread->attr.cpuset) {
        std::memcpy(&mask, thread->attr.cpuset, sizeof(mask));
        length = std::min<u64>(size, thread->attr.cpusetsize);
    }
    thread->lock.unlock();
    return Core::CopyToGuest(set, &mask, length) ? 0 : Common::CONSOLE_EFAULT;
}

// Keeps the mask in the record for getaffinity to return; the host thread's own affinity is not
// touched. The guest's set is copied in before the lock, so a bad pointer fails with nothing
// changed.
static s32 posix_pthread_setaffinity_np(PthreadT thread, u64 size, const Cpuset* guest_set) {
    if (!thread || !guest_set || size > sizeof(Cpuset)) {
        return Common::CONSOLE_EINVAL;
    }
    Cpuset copied{};
    if (!Core::CopyFromGuest(&copied, guest_set, size)) {
        return Common::CONSOLE_EFAULT;
    }
    const Cpuset* set = &copied;
    if (const s32 ret = LockThread(GetCurrentThread(), thread); ret != 0) {
        return ret;
    }
    if (size == 0) {
        delete thread->attr.cpuset;
        thread->attr.cpuset = nullptr;
        thread->attr.cpusetsize = 0;
    } else {
        if (!thread->attr.cpuset) {
            thread->attr.cpuset = new Cpuset{};
            thread->attr.cpusetsize = sizeof(Cpuset);
        }
        // A size below the full mask replaces only the leading bytes. The rest keeps its earlier
        // value, or zero when the mask was just made.
        std::memcpy(thread->attr.cpuset, set, std::min<u64>(size, sizeof(Cpuset)));
    }
    const bool has_set = thread->attr.cpuset != nullptr;
    const bool has_host = thread->host_thread != 0;
    thread->lock.unlock();
    // By now the record is updated either way; what follows only picks the return value. Hosts
    // with fewer than 8 logical processors report success at once.
    if (Common::Host::LogicalProcessorCount() < 8) {
        return 0;
    }
    if (!has_set) {
        return Common::CONSOLE_EINVAL;
    }
    return has_host ? 0 : Common::CONSOLE_ESRCH;
}

static s32 scePthreadGetaffinity(PthreadT thread, u64* mask) {
    Cpuset set{};
    const s32 ret = posix_pthread_getaffinity_np(thread, sizeof(set), &set);
    if (ret == 0 && mask && !Core::WriteGuestRecord(mask, set.bits[0])) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ErrnoToStatus(ret);
}

static s32 scePthreadSetaffinity(PthreadT thread, u64 mask) {
    // The single word fills the first half of the set and the second is zero, so the whole mask is
    // replaced.
    const Cpuset set{{mask, 0}};
    return ErrnoToStatus(posix_pthread_setaffinity_np(thread, sizeof(set), &set));
}

s32 posix_pthread_rename_np(PthreadT thread, const char* name) {
    std::string text;
    const bool has_name = ReadGuestText(name, text);
    LOG_INFO(Kernel_Pthread, "name = {}", has_name ? text : std::string{"(null)"});
    Pthread* curthread = GetCurrentThread();
    if (!thread) {
        return Common::CONSOLE_ESRCH;
    }
    if (const s32 ret = LockThread(curthread, thread); ret != 0) {
        return ret;
    }
    // A null or unreadable name arrives here as empty text and still replaces the old one.
    thread->name = text;
    // Another thread is named through its host handle, which is 0 once it has been joined; then
    // only the record is renamed.
    if (thread == curthread) {
        Common::SetCurrentThreadName(text);
    } else if (thread->host_thread != 0) {
        Common::SetThreadName(static_cast<std::thread::native_handle_type>(thread->host_thread),
                              text);
    }
    // A stack allocated here also gets the name in the memory map. One the game supplied is left
    // alone, as is the map when no name could be read.
    if (has_name && thread->attr.stackaddr_attr &&
        !(thread->attr.flags & PthreadAttrFlagStackUser)) {
        Core::GetMemoryManager()->NameVirtualRange(
            reinterpret_cast<VAddr>(thread->attr.stackaddr_attr),
            Common::AlignUp(thread->attr.stacksize_attr, ThrPageSize), text);
    }
    thread->lock.unlock();
    return 0;
}

static s32 scePthreadRename(PthreadT thread, const char* name) {
    return ErrnoToStatus(posix_pthread_rename_np(thread, name));
}

static s32 posix_pthread_getname_np(PthreadT thread, char* buffer) {
    if (!thread) {
        return Common::CONSOLE_ESRCH;
    }
    if (const s32 ret = LockThread(GetCurrentThread(), thread); ret != 0) {
        return ret;
    }
    if (buffer) {
        // The buffer holds 32 bytes: the name is cut so its terminator fits.
        const std::size_t count = std::min(thread->name.size(), GetnameBuffer - 1);
        // A name of 40 characters gives a count of 31, and the terminator goes into byte 31, the
        // last one.
        std::memcpy(buffer, thread->name.data(), count);
        buffer[count] = '\0';
    }
    thread->lock.unlock();
    return 0;
}

static s32 scePthreadGetname(PthreadT thread, char* buffer) {
    return ErrnoToStatus(posix_pthread_getname_np(thread, buffer));
}

// ---- Cancellation -----------------------------------------------------------------------------

void TestCancel(Pthread* curthread) {
    // Ends the calling thread with the value 1 if a cancellation is due, and otherwise returns. It
    // does not come back when it acts, so callers release their locks first. With a lock level or
    // critical section open the request stays pending for a later test.
    if (curthread && curthread->ShouldCancel() && curthread->lock_level <= 0 &&
        curthread->critical_count <= 0 && curthread->on_guest_stack) {
        posix_pthread_exit(reinterpret_cast<void*>(1));
    }
}

void CheckAsyncCancel() {
    Pthread* curthread = GetCurrentThread();
    // At a cancellation point the waiting code makes its own test, after putting its state in
    // order.
    if (curthread && curthread->cancel_point == 0 && curthread->cancel_async) {
        TestCancel(curthread);
    }
}

static s32 posix_pthread_cancel(PthreadT thread) {
    Pthread* curthread = GetCurrentThread();
    if (const s32 ret = ThreadState::Instance().FindThread(thread, false); ret != 0) {
        return ret;
    }
    // Read under the record's lock, which the joiner also takes to set and clear it.
    Pthread* target = thread->join_target;
    // Only the first request does the waking below. Repeated ones find 1 and return 0 without
    // further effect.
    const u8 old = thread->cancel_pending.exchange(1);
    if (!old && target) {
        // A thread asleep in a join wakes and finds the cancellation due. The target stays
        // while the joiner is locked here: it cannot end its join and let the target go.
        WakeJoiners(target);
    }
    // Worked out while the lock is held but acted on after the unlock: TestCancel may not return,
    // and the lock would stay taken.
    const bool self_async = thread == curthread && thread->cancel_async;
    if (!old) {
        // A thread asleep in a cancellable wait wakes and finds the cancellation due.
        thread->wake_sema.release();
        thread->sig_sema.release();
    }
    if (!old && thread != curthread && thread->host_thread != 0) {
        // Reaches a thread that runs guest code with asynchronous cancellation.
        if (const int error = Common::Host::SendThreadInterrupt(thread->host_thread)) {
            LOG_ERROR(Lib_Kernel, "Failed to interrupt a thread for its cancellation: {:#x}",
                      error);
        }
    }
    thread->lock.unlock();
    if (self_async && !curthread->cancel_point) {
        TestCancel(curthread);
    }
    return 0;
}

static s32 scePthreadCancel(PthreadT thread) {
    return ErrnoToStatus(posix_pthread_cancel(thread));
}

// State 0 enables cancellation and 1 disables it, the reverse of cancel_enable. Works on the
// calling thread only.
static s32 posix_pthread_setcancelstate(s32 state, s32* oldstate) {
    Pthread* curthread = GetCurrentThread();
    if (!curthread) {
        return Common::CONSOLE_EINVAL;
    }
    u8 old;
    switch (state) {
    case 0:
        old = curthread->cancel_enable.exchange(1);
        // A request that arrived while cancellation was disabled takes effect here, in which case
        // oldstate is not written.
        TestCancel(curthread);
        break;
    case 1:
        old = curthread->cancel_enable.exchange(0);
        break;
    default:
        return Common::CONSOLE_EINVAL;
    }
    // Turned back to the guest's numbering: a stored 1, enabled, is reported as 0.
    const s32 old_state = old ? 0 : 1;
    if (oldstate && !Core::WriteGuestRecord(oldstate, old_state)) {
        return Common::CONSOLE_EFAULT;
    }
    return 0;
}

static s32 scePthreadSetcancelstate(s32 state, s32* oldstate) {
    return ErrnoToStatus(posix_pthread_setcancelstate(state, oldstate));
}

// Type 0 defers cancellation to cancellation points, 2 allows it anywhere in guest code. If
// oldtype cannot be written the result is EFAULT, but the new type stays.
static s32 posix_pthread_setcanceltype(s32 type, s32* oldtype) {
    Pthread* curthread = GetCurrentThread();
    if (!curthread) {
        return Common::CONSOLE_EINVAL;
    }
    u8 old;
    switch (type) {
    case 0:
        old = curthread->cancel_async.exchange(0);
        break;
    case 2:
        old = curthread->cancel_async.exchange(1);
        // Switching to asynchronous makes a request that is already pending due at once.
        TestCancel(curthread);
        break;
    default:
        return Common::CONSOLE_EINVAL;
    }
    const s32 old_type = old ? 2 : 0;
    if (oldtype && !Core::WriteGuestRecord(oldtype, old_type)) {
        return Common::CONSOLE_EFAULT;
    }
    return 0;
}

static s32 scePthreadSetcanceltype(s32 type, s32* oldtype) {
    return ErrnoToStatus(posix_pthread_setcanceltype(type, oldtype));
}

static void posix_pthread_testcancel() {
    TestCancel(GetCurrentThread());
}

// ---- Host workers run as guest threads ---------------------------------------------------------

void* Thread::RunWrapper(void* arg) {
    // The new thread works on the Thread object itself, so that object must stay in place until
    // Join has returned.
    auto* self = static_cast<Thread*>(arg);
    self->func(self->stop.get_token());
    return nullptr;
}

void Thread::Run(std::function<void(std::stop_token)> function) {
    // Stored before the creation, since the new thread may call it before Run returns.
    func = std::move(function);
    PthreadAttrT attr = new (std::nothrow) PthreadAttr(DefaultPthreadAttr());
    posix_pthread_create_name_np(&thread, attr ? &attr : nullptr, &RunWrapper, this, nullptr);
    delete attr;
}

void Thread::Join() {
    if (thread) {
        // Asked before the wait: a function that runs until its token says stop would otherwise
        // keep the join waiting forever.
        stop.request_stop();
        ThreadJoin(thread, nullptr, nullptr);
    }
    thread = nullptr;
    func = nullptr;
    // A stop once requested cannot be withdrawn, so a fresh source is needed before the object can
    // Run again.
    stop = std::stop_source{};
}

// ---- Registration ------------------------------------------------------------------------------

void RegisterTls(Core::Loader::SymbolsResolver* sym);

void RegisterPthread(Core::Loader::SymbolsResolver* sym) {
    // These behave the same under both library names, returning plain error numbers even when
    // reached through libkernel.
    static const Export Both[] = {
        LIB_NAMED("pthread_create", posix_pthread_create),
        LIB_NAMED("pthread_create_name_np", posix_pthread_create_name_np),
        LIB_NAMED("pthread_exit", posix_pthread_exit),
        LIB_NAMED("pthread_join", posix_pthread_join),
        LIB_NAMED("pthread_timedjoin_np", posix_pthread_timedjoin_np),
        LIB_NAMED("pthread_detach", posix_pthread_detach),
        LIB_NAMED("pthread_once", posix_pthread_once),
        LIB_NAMED("pthread_self", posix_pthread_self),
        LIB_NAMED("pthread_equal", posix_pthread_equal),
        LIB_NAMED("getpid", posix_getpid),
        LIB_NAMED("sched_yield", posix_sched_yield),
        LIB_NAMED("sched_get_priority_max", posix_sched_get_priority_max),
        LIB_NAMED("sched_get_priority_min", posix_sched_get_priority_min),
        LIB_NAMED("pthread_getschedparam", posix_pthread_getschedparam),
        LIB_NAMED("pthread_setschedparam", posix_pthread_setschedparam),
        LIB_NAMED("pthread_rename_np", posix_pthread_rename_np),
        LIB_NAMED("pthread_cancel", posix_pthread_cancel),
        LIB_NAMED("pthread_setcancelstate", posix_pthread_setcancelstate),
        LIB_NAMED("pthread_setcanceltype", posix_pthread_setcanceltype),
        LIB_NAMED("pthread_testcancel", posix_pthread_testcancel),
    };
    RegisterExports(sym, Both, "libScePosix", "libkernel");
    RegisterExports(sym, Both, "libkernel", "libkernel");
    static const Export Posix[] = {
        LIB_NAMED("pthread_yield", posix_sched_yield),
        LIB_NAMED("pthread_setprio", posix_pthread_setprio),
    };
    RegisterExports(sym, Posix, "libScePosix", "libkernel");
    static const Export Kernel[] = {
        LIB_FUNCTION(scePthreadCreate),
        LIB_NAMED("scePthreadExit", posix_pthread_exit),
        LIB_FUNCTION(scePthreadJoin),
        LIB_FUNCTION(scePthreadDetach),
        LIB_FUNCTION(scePthreadOnce),
        LIB_FUNCTION(_sceKernelSetThreadDtors),
        LIB_NAMED("scePthreadSelf", posix_pthread_self),
        LIB_NAMED("scePthreadEqual", posix_pthread_equal),
        LIB_NAMED("pthread_getthreadid_np", posix_pthread_getthreadid_np),
        LIB_NAMED("scePthreadGetthreadid", posix_pthread_getthreadid_np),
        LIB_NAMED("scePthreadYield", posix_sched_yield),
        LIB_NAMED("scePthreadGetschedparam", posix_pthread_getschedparam),
        LIB_NAMED("scePthreadSetschedparam", posix_pthread_setschedparam),
        LIB_FUNCTION(scePthreadSetprio),
        LIB_FUNCTION(scePthreadGetprio),
        LIB_NAMED("pthread_getaffinity_np", posix_pthread_getaffinity_np),
        LIB_NAMED("pthread_setaffinity_np", posix_pthread_setaffinity_np),
        LIB_FUNCTION(scePthreadGetaffinity),
        LIB_FUNCTION(scePthreadSetaffinity),
        LIB_NAMED("pthread_set_name_np", posix_pthread_rename_np),
        LIB_FUNCTION(scePthreadRename),
        LIB_NAMED("pthread_getname_np", posix_pthread_getname_np),
        LIB_FUNCTION(scePthreadGetname),
        LIB_FUNCTION(scePthreadCancel),
        LIB_FUNCTION(scePthreadSetcancelstate),
        LIB_FUNCTION(scePthreadSetcanceltype),
        LIB_NAMED("scePthreadTestcancel", posix_pthread_testcancel),
    };
    RegisterExports(sym, Kernel, "libkernel", "libkernel");
}

// Registers all thread services in one call. The cleanup exports are added here and not in
// RegisterPthread.
void RegisterThreads(Core::Loader::SymbolsResolver* sym) {
    RegisterMutex(sym);
    RegisterCond(sym);
    RegisterRwlock(sym);
    RegisterSemaphore(sym);
    RegisterPthreadSpec(sym);
    RegisterPthreadAttr(sym);
    RegisterPthread(sym);
    RegisterTls(sym);
    static const Export Posix[] = {
        LIB_NAMED("pthread_cleanup_push", posix_pthread_cleanup_push),
        LIB_NAMED("pthread_cleanup_pop", posix_pthread_cleanup_pop),
    };
    RegisterExports(sym, Posix, "libScePosix", "libkernel");
    // libkernel's push takes a caller's buffer while the one above allocates, yet both pops are
    // the same function, as each record says whether it is to be deleted.
    static const Export Kernel[] = {
        LIB_NAMED("__pthread_cleanup_push_imp", posix___pthread_cleanup_push_imp),
        LIB_NAMED("__pthread_cleanup_pop_imp", posix_pthread_cleanup_pop),
    };
    RegisterExports(sym, Kernel, "libkernel", "libkernel");
}

} // namespace Libraries::Kernel
