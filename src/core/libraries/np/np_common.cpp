// The online-services common library. Comparisons work on copies of the game's records; the
// mutex, condition and thread calls hand the game's handle words to the kernel, which reaches
// them through its checked copies; callout contexts keep their pending list in the game's own
// records, walked under the context's mutex with a bounded number of steps.

#include "core/libraries/np/np_common.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include "common/console_errno.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/kernel_services.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/kernel/threads/condvar.h"
#include "core/libraries/kernel/threads/mutex.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/kernel/threads/sleepq.h"
#include "core/libraries/kernel/time.h"
#include "core/libraries/lib_rows.h"

namespace Libraries::Np::NpCommon {

namespace Kernel = Libraries::Kernel;

namespace {

// Turns a kernel errno into the status a game sees. Callers keep 0 apart and convert only
// failures; calls that already answer with a status, such as GetCompiledSdkVersion, are passed on
// without it.
constexpr s32 KernelStatus(s32 console_errno) {
    return Common::ErrnoToStatus(console_errno);
}

// Refusals decided here from a handle word before the kernel is asked: the word cannot be read, it
// is marked destroyed, or an unlock has no lock to undo.
constexpr s32 StatusEfault = KernelStatus(Common::CONSOLE_EFAULT);
constexpr s32 StatusEinval = KernelStatus(Common::CONSOLE_EINVAL);
constexpr s32 StatusEperm = KernelStatus(Common::CONSOLE_EPERM);

/// The online id's text: at most 16 characters up to the first NUL.
std::string_view IdText(const OrbisNpOnlineId& id) {
    // The length is bounded because a 16-character id has no NUL inside the array. The view points
    // into id, so the record has to outlive it.
    return {id.data, strnlen(id.data, sizeof(id.data))};
}

// Gives -1, 0 or 1. The first differing byte decides; when one text is the start of the other, the
// shorter comes first, so "abc" against "abcd" gives -1.
s32 CompareTexts(std::string_view a, std::string_view b) {
    // Unsigned bytes, as the console compares them.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<u8>(a[i]);
        const auto y = static_cast<u8>(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

/// Bytes 20 to 35 of an NP id (options and reserved).
s32 CompareTail(const OrbisNpId& a, const OrbisNpId& b) {
    const auto* x = reinterpret_cast<const u8*>(&a) + 20;
    const auto* y = reinterpret_cast<const u8*>(&b) + 20;
    for (int i = 0; i < 16; ++i) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? -1 : 1;
        }
    }
    return 0;
}

// The type of out fixes how many bytes are read: an s32 reads four, a callout record the whole
// record. A false return means the address could not be read, and out must not be relied on then.
template <typename T>
bool Load(u64 addr, T& out) {
    return Core::ReadGuestRecord(reinterpret_cast<const T*>(addr), out);
}

// The type of value fixes the width written, which is why calls with a literal name it:
// Store<u64>(field, 0) clears a whole link word, where a bare 0 would be an int and clear only
// half of it.
template <typename T>
bool Store(u64 addr, const T& value) {
    return Core::WriteGuestRecord(reinterpret_cast<T*>(addr), value);
}

u64 Addr(const void* p) {
    return reinterpret_cast<u64>(p);
}

// Field addresses of a context record in the game's memory.
u64* MutexWord(OrbisNpCalloutContext* ctx) {
    // Plain address arithmetic: the context is not read here, so a bad ctx shows up only in the
    // call that uses the address.
    return reinterpret_cast<u64*>(Addr(ctx) + offsetof(OrbisNpCalloutContext, mutex));
}
u64* CondWord(OrbisNpCalloutContext* ctx) {
    return reinterpret_cast<u64*>(Addr(ctx) + offsetof(OrbisNpCalloutContext, cond));
}
u64 PendingField(OrbisNpCalloutContext* ctx) {
    return Addr(ctx) + offsetof(OrbisNpCalloutContext, pending);
}
u64 InitialisedField(OrbisNpCalloutContext* ctx) {
    return Addr(ctx) + offsetof(OrbisNpCalloutContext, initialised);
}
u64 StopField(OrbisNpCalloutContext* ctx) {
    return Addr(ctx) + offsetof(OrbisNpCalloutContext, stop);
}

/// The context's initialised field; false when the record cannot be read.
bool ReadInitialised(OrbisNpCalloutContext* ctx, s32& value) {
    // The null test has to come first, since a field's address computed from a null context is a
    // small number that is no longer null.
    return ctx != nullptr && Load(InitialisedField(ctx), value);
}

s32 ReadStop(OrbisNpCalloutContext* ctx) {
    s32 stop = 0;
    return Load(StopField(ctx), stop) ? stop : 1; // an unreadable context ends its worker
}

/// Where a callout sits in a pending list: the address of the link word that names it.
struct ListPosition {
    u64 link = 0;   ///< the context's pending field or a callout's next field
    u64 callout = 0;
};

/// Finds callout in the context's list (the context's mutex held). False when the list cannot
/// be read or is longer than a list can be (a cycle); the walk then stops with an Error line.
bool FindInList(OrbisNpCalloutContext* ctx, u64 callout, ListPosition& found, bool& present) {
    // True with present still false means the whole list was read and the callout is not in it.
    // Callers test both, because found is set only on a match.
    present = false;
    // The walk keeps the address of the link, not the previous callout, so the head needs no
    // special case. In a list A, B, the link found for A is the context's pending field and for B
    // it is A's next field.
    u64 link = PendingField(ctx);
    // Each step loads one link, and the closing 0 takes a step as well.
    for (u32 steps = 0; steps < MaxPendingWalk; ++steps) {
        u64 node = 0;
        if (!Load(link, node)) {
            LOG_ERROR(Lib_NpCommon, "pending list of ctx {:#x} is unreadable at {:#x}", Addr(ctx),
                      link);
            return false;
        }
        if (node == 0) {
            return true;
        }
        if (node == callout) {
            found = {link, node};
            present = true;
            return true;
        }
        link = node + offsetof(OrbisNpCallout, next);
    }
    LOG_ERROR(Lib_NpCommon, "pending list of ctx {:#x} has a cycle or over {} callouts",
              Addr(ctx), MaxPendingWalk);
    return false;
}

// Contexts whose termination was asked from one of their own handlers: their workers destroy
// the context's objects as they leave.
std::mutex g_self_term_lock;
// Holds context addresses. sceNpCalloutTermCtx adds one, the leaving worker takes it out, and
// sceNpCalloutInitCtx drops a leftover. The set is shared by all contexts, so no single context's
// mutex could guard it.
std::set<u64> g_self_terminating;

// Null means the system clock. Atomic because workers read it while another thread may be setting
// it.
std::atomic<CalloutClock> g_callout_clock{nullptr};

// A replacement clock must count in microseconds like the system one, as the values are compared
// with due times and turned into wait lengths. Any result but 0 is a failure.
s32 ClockNow(u64& now) {
    const CalloutClock clock = g_callout_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock(&now) : sceNpGetSystemClockUsec(&now);
}

// Runs one context's callouts. The list is sorted by due time, so only its head matters, and each
// turn reads clock and head afresh. The mutex is held throughout except during a wait and while a
// handler runs; every break leaves the loop with it held.
void* CalloutWorker(void* arg) {
    auto* ctx = static_cast<OrbisNpCalloutContext*>(arg);
    sceNpMutexLock(MutexWord(ctx));
    for (;;) {
        u64 now = 0;
        if (ClockNow(now) != 0) {
            // With no clock only a callout due at 0 counts as due; the others lead to a wait and
            // another try.
            now = 0;
        }
        u64 head = 0;
        if (!Load(PendingField(ctx), head)) {
            LOG_ERROR(Lib_NpCommon, "callout ctx {:#x} is unreadable; its worker ends", Addr(ctx));
            break;
        }
        if (head == 0) {
            if (ReadStop(ctx) > 0) {
                break;
            }
            // A length of 0 waits without limit. sceNpCalloutStartOnCtx and sceNpCalloutTermCtx
            // change the list or the stop field under the mutex and then signal, so a change
            // cannot slip in unseen between the checks above and this wait.
            sceNpCondTimedwait(CondWord(ctx), MutexWord(ctx), 0);
        } else {
            OrbisNpCallout callout{};
            // When the head cannot be read its next link is unknown too, so the whole list is
            // emptied. Left in place, the same head would come up again on every turn.
            if (!Load(head, callout)) {
                LOG_ERROR(Lib_NpCommon, "callout {:#x} of ctx {:#x} is unreadable; dropped", head,
                          Addr(ctx));
                (void)Store<u64>(PendingField(ctx), 0);
                continue;
            }
            // The callout is unlinked before its handler runs. The handler can therefore start the
            // same callout again without being told it is already started, and a stop from then on
            // finds nothing to remove.
            if (callout.due <= now) {
                (void)Store(PendingField(ctx), callout.next);
                // Released so that other threads can start and stop callouts during a long
                // handler. Handler and argument come from the local copy, so the game may reuse
                // the record meanwhile.
                sceNpMutexUnlock(MutexWord(ctx));
                if (callout.handler != 0) {
                    reinterpret_cast<OrbisNpCalloutHandler>(callout.handler)(callout.arg);
                }
                // The list may have changed while the mutex was free, so the loop starts over from
                // the new head.
                sceNpMutexLock(MutexWord(ctx));
                continue;
            }
            // Callouts that are not yet due when the stop is seen are never run.
            if (ReadStop(ctx) > 0) {
                break;
            }
            // The wait takes 32 bits of microseconds, about 71 minutes, so a longer one is done in
            // pieces: 10,000,000,000 waits 4,294,967,295 twice and then about 1,410,065,410. The
            // value cannot be 0, which would mean no limit, because due is greater than now here.
            const u64 wait = std::min<u64>(callout.due - now, 0xFFFFFFFFu);
            sceNpCondTimedwait(CondWord(ctx), MutexWord(ctx), static_cast<u32>(wait));
        }
        // After a wait the list is looked at again before the stop: a callout that fell due
        // meanwhile still runs, so a stop ends the worker only when nothing is due.
    }
    // Let go before any clean-up: either this thread destroys the mutex below, or the thread
    // joining this one does so afterwards.
    sceNpMutexUnlock(MutexWord(ctx));

    bool self_term = false;
    {
        std::scoped_lock lock{g_self_term_lock};
        // Tests and clears the mark in one step, so a later context at the same address does not
        // inherit it.
        self_term = g_self_terminating.erase(Addr(ctx)) != 0;
    }
    if (self_term) {
        // Nobody joins this worker: it clears up its context and leaves detached.
        sceNpCondDestroy(CondWord(ctx));
        // Both objects go before the initialised field is cleared. Until then sceNpCalloutInitCtx
        // answers that the context is already initialised and cannot build new objects over these.
        sceNpMutexDestroy(MutexWord(ctx));
        (void)Store<s32>(InitialisedField(ctx), 0);
        Kernel::ThreadDetach(Kernel::GetCurrentThread());
    }
    return nullptr;
}

// Shared by both start calls. It refuses a callout that is already pending, finds its place by due
// time, writes its record and links it in, all under the context's mutex. The record stays in the
// game's memory, so it must remain valid until it has run or been stopped.
s32 StartOnCtx(OrbisNpCalloutContext* ctx, OrbisNpCallout* callout, u64 delay, u64 handler,
               u64 arg) {
    s32 initialised = 0;
    if (!ReadInitialised(ctx, initialised) || callout == nullptr) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    // Checked before locking, because locking a mutex word of 0 would create a mutex in a context
    // that was never initialised.
    if (initialised == 0) {
        return ORBIS_NP_COMMON_ERROR_NOT_INITIALIZED;
    }
    u64 now = 0;
    if (ClockNow(now) != 0) {
        now = 0; // due after its delay from the clock's origin: at once, in practice
    }
    // In microseconds: a clock of 5,000,000 and a delay of 250,000 give 5,250,000. The clock is
    // read before the lock, so time spent waiting for the mutex counts towards the delay.
    const u64 due = now + delay;

    if (const s32 ret = sceNpMutexLock(MutexWord(ctx)); ret != 0) {
        return ret;
    }
    s32 result = 0;
    ListPosition found;
    bool present = false;
    // Besides looking for a duplicate, this proves the list readable and bounded before anything
    // is written.
    if (!FindInList(ctx, Addr(callout), found, present)) {
        result = ORBIS_NP_ERROR_INVALID_ARGUMENT;
    } else if (present) {
        result = ORBIS_NP_COMMON_ERROR_ALREADY_STARTED;
    } else {
        // Before the first pending callout due at or after this one (signed), else at the end.
        u64 link = PendingField(ctx);
        u64 next = 0;
        // With pending due times 100, 300 and 300, a new callout due at 300 stops at the first
        // 300: link is then the next field of the callout due at 100, and the new one runs before
        // its equals. On an empty list link stays the context's pending field and next is 0.
        for (u32 steps = 0;; ++steps) {
            OrbisNpCallout node{};
            // The limit applies again although FindInList has just passed, since the game can
            // write to this memory without taking the mutex. A next of 0 is the end of the list
            // and is not loaded as a callout.
            if (steps >= MaxPendingWalk || !Load(link, next) ||
                (next != 0 && !Load(next, node))) {
                result = ORBIS_NP_ERROR_INVALID_ARGUMENT;
                break;
            }
            if (next == 0 || static_cast<s64>(node.due) >= static_cast<s64>(due)) {
                break;
            }
            link = next + offsetof(OrbisNpCallout, next);
        }
        if (result == 0) {
            const OrbisNpCallout record{next, handler, due, arg};
            // The order matters: the record already points to the rest of the list when the link
            // starts to name it. If the record cannot be written, the link is not touched and the
            // list stays as it was.
            if (!Core::WriteGuestRecord(callout, record) || !Store(link, Addr(callout))) {
                result = ORBIS_NP_ERROR_INVALID_ARGUMENT;
            } else {
                // The worker may be asleep without limit or until a later due time. It is woken
                // even when the new callout is not the head; it then works out its wait again.
                sceNpCondSignal(CondWord(ctx));
            }
        }
    }
    sceNpMutexUnlock(MutexWord(ctx));
    return result;
}

s32 InitMutex(u64* mutex, const char* name, u32 flags) {
    // Only bit 0 of flags is looked at. A recursive mutex can be locked again by its owner; the
    // error-checking kind answers such a lock with an error instead of hanging.
    const Kernel::PthreadMutexAttr attr{(flags & 1) ? Kernel::PthreadMutexType::Recursive
                                                    : Kernel::PthreadMutexType::ErrorCheck,
                                        Kernel::PthreadMutexProt::None, 0};
    if (mutex == nullptr) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    const s32 ret =
        Kernel::MutexInit(reinterpret_cast<Kernel::PthreadMutexT*>(mutex), &attr, name);
    return ret == 0 ? 0 : KernelStatus(ret);
}

s32 DestroyMutex(u64* mutex) {
    u64 word = 0;
    if (mutex == nullptr || !Core::ReadGuestRecord(mutex, word)) {
        return mutex == nullptr ? ORBIS_NP_ERROR_INVALID_ARGUMENT : StatusEfault;
    }
    // These words are static initialisers that no lock has yet turned into a kernel mutex. There
    // is nothing to free, and the word is left unchanged.
    if (word <= Kernel::MutexStaticAdaptive) {
        return 0;
    }
    if (word == Kernel::MutexDestroyed) {
        return StatusEinval;
    }
    const s32 ret = Kernel::MutexDestroy(reinterpret_cast<Kernel::PthreadMutexT*>(mutex));
    return ret == 0 ? 0 : KernelStatus(ret);
}

/// A condition's handle word: 1 (destroyed) refused, 0 created on first use.
s32 ResolveCond(u64* cond, Kernel::PthreadCond** out) {
    u64 word = 0;
    if (cond == nullptr) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    if (!Core::ReadGuestRecord(cond, word)) {
        return StatusEfault;
    }
    if (word == Kernel::CondDestroyed) {
        return StatusEinval;
    }
    const s32 ret = Kernel::CondResolve(reinterpret_cast<Kernel::PthreadCondT*>(cond), out);
    return ret == 0 ? 0 : KernelStatus(ret);
}

} // namespace

// ---- Comparisons and checks --------------------------------------------------------------------

s32 sceNpCmpNpId(const OrbisNpId* a, const OrbisNpId* b) {
    OrbisNpId x{}, y{};
    if (a == nullptr || b == nullptr) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    if (!Core::ReadGuestRecord(a, x) || !Core::ReadGuestRecord(b, y)) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    // Characters after the first NUL of the name are ignored, but all 16 bytes of the tail count:
    // the same name with different options is a mismatch.
    if (IdText(x.handle) != IdText(y.handle) || CompareTail(x, y) != 0) {
        return ORBIS_NP_ERROR_ID_MISMATCH;
    }
    return 0;
}

s32 sceNpCmpNpIdInOrder(const OrbisNpId* a, const OrbisNpId* b, s32* order) {
    OrbisNpId x{}, y{};
    if (a == nullptr || b == nullptr || order == nullptr) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    if (!Core::ReadGuestRecord(a, x) || !Core::ReadGuestRecord(b, y)) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    // The sign goes to order, while the return value only tells whether the comparison could be
    // made. The tail is consulted only when the names are equal.
    s32 sign = CompareTexts(IdText(x.handle), IdText(y.handle));
    if (sign == 0) {
        sign = CompareTail(x, y);
    }
    return Core::WriteGuestRecord(order, sign) ? 0 : ORBIS_NP_ERROR_INVALID_ARGUMENT;
}

s32 sceNpCmpOnlineId(const OrbisNpOnlineId* a, const OrbisNpOnlineId* b) {
    OrbisNpOnlineId x{}, y{};
    if (a == nullptr || b == nullptr) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    if (!Core::ReadGuestRecord(a, x) || !Core::ReadGuestRecord(b, y)) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    // The text alone decides; the term byte is not looked at, unlike in sceNpIntIsValidOnlineId.
    return IdText(x) == IdText(y) ? 0 : ORBIS_NP_ERROR_ID_MISMATCH;
}

s32 sceNpIntIsValidOnlineId(const OrbisNpOnlineId* id) {
    LOG_DEBUG(Lib_NpCommon, "online_id={}", fmt::ptr(id));
    OrbisNpOnlineId copy{};
    // The answer is 1 or 0, never an error code, so a null or unreadable id simply counts as not
    // valid. The term byte must be 0 even when the name is shorter than 16 characters.
    if (id == nullptr || !Core::ReadGuestRecord(id, copy) || copy.term != 0) {
        return 0;
    }
    const std::string_view text = IdText(copy);
    // Together with the limit in IdText this allows 3 to 16 characters. "a_b" passes; "ab" is too
    // short and "_ab" starts with the wrong kind of character.
    if (text.size() < 3) {
        return 0;
    }
    // Plain ASCII ranges, so the result does not depend on the locale and bytes from 0x80 up are
    // refused.
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(text[0])) {
        return 0;
    }
    for (const char c : text.substr(1)) {
        if (!alnum(c) && c != '_' && c != '-') {
            return 0;
        }
    }
    return 1;
}

s32 sceNpGetPlatformType(const OrbisNpId* id) {
    LOG_DEBUG(Lib_NpCommon, "np_id={}", fmt::ptr(id));
    OrbisNpId copy{};
    if (id == nullptr || !Core::ReadGuestRecord(id, copy)) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    // An empty platform text is not an error; the other three bytes are not looked at in that
    // case.
    if (copy.opt[4] == 0) {
        return 0;
    }
    u32 tag = 0;
    // Copied rather than cast, so alignment does not matter. The first character lands in the
    // lowest byte: 'p', 's', '4', NUL are 70 73 34 00 and read as 0x00347370. The NUL is part of
    // the match, so "ps4x" is refused.
    std::memcpy(&tag, copy.opt + 4, sizeof(tag));
    switch (tag) {
    case 0x00337370: // "ps3"
        return 1;
    case 0x32707370: // "psp2"
        return 2;
    case 0x00347370: // "ps4"
        return 3;
    default:
        return ORBIS_NP_ERROR_INVALID_PLATFORM_TYPE;
    }
}

// ---- Mutexes and conditions --------------------------------------------------------------------

s32 sceNpMutexInit(u64* mutex, const char* name, u32 flags) {
    LOG_DEBUG(Lib_NpCommon, "mutex={} name={} flags={:#x}", fmt::ptr(mutex), fmt::ptr(name),
              flags);
    return InitMutex(mutex, name, flags);
}

s32 sceNpLwMutexInit(u64* mutex, const char* name, u32 flags) {
    LOG_DEBUG(Lib_NpCommon, "mutex={} name={} flags={:#x}", fmt::ptr(mutex), fmt::ptr(name),
              flags);
    return sceNpMutexInit(mutex, name, flags);
}

s32 sceNpMutexLock(u64* mutex) {
    if (mutex == nullptr) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    Kernel::PthreadMutex* m = nullptr;
    // A destroyed word is refused by the kernel's lookup (EINVAL); 0 and 1 are created first.
    if (const s32 ret = Kernel::MutexResolve(reinterpret_cast<Kernel::PthreadMutexT*>(mutex), &m);
        ret != 0) {
        return KernelStatus(ret);
    }
    // Lock runs on the object already looked up, so the handle word is not read again here.
    const s32 ret = m->Lock();
    return ret == 0 ? 0 : KernelStatus(ret);
}

s32 sceNpMutexTryLock(u64* mutex) {
    if (mutex == nullptr) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    const s32 ret = Kernel::PthreadMutex::TryLock(reinterpret_cast<Kernel::PthreadMutex**>(mutex));
    // A mutex held elsewhere is an ordinary outcome and gets a code of its own, apart from the
    // converted kernel errors.
    if (ret == Common::CONSOLE_EBUSY) {
        return ORBIS_NP_COMMON_ERROR_BUSY;
    }
    return ret == 0 ? 0 : KernelStatus(ret);
}

s32 sceNpMutexUnlock(u64* mutex) {
    u64 word = 0;
    if (mutex == nullptr) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    if (!Core::ReadGuestRecord(mutex, word)) {
        return StatusEfault;
    }
    if (word == Kernel::MutexDestroyed) {
        return StatusEinval;
    }
    // A lock would have replaced the static word with a handle, so nobody can hold this mutex.
    // Unlike sceNpMutexLock, an unlock does not create one.
    if (word <= Kernel::MutexStaticAdaptive) {
        return StatusEperm;
    }
    // The word comes from the game's memory, so it is looked up among the kernel's mutexes instead
    // of being used as a pointer. An unknown handle and any failed unlock give the same EPERM.
    Kernel::PthreadMutex* m = Kernel::FindMutex(reinterpret_cast<void*>(word));
    if (m == nullptr || m->Unlock() != 0) {
        return StatusEperm;
    }
    return 0;
}

s32 sceNpMutexDestroy(u64* mutex) {
    LOG_DEBUG(Lib_NpCommon, "mutex={}", fmt::ptr(mutex));
    return DestroyMutex(mutex);
}

s32 sceNpLwMutexDestroy(u64* mutex) {
    LOG_DEBUG(Lib_NpCommon, "mutex={}", fmt::ptr(mutex));
    return sceNpMutexDestroy(mutex);
}

s32 sceNpCondInit(u64* cond, const char* name, u32 flags) {
    LOG_DEBUG(Lib_NpCommon, "cond={} name={} flags={:#x}", fmt::ptr(cond), fmt::ptr(name), flags);
    if (cond == nullptr) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    // Clears whatever the word held, so leftover bytes are not taken for a handle, and catches an
    // address that cannot be written before the kernel creates anything.
    if (!Core::WriteGuestRecord(cond, u64{0})) {
        return StatusEfault;
    }
    const s32 ret = Kernel::CondInit(reinterpret_cast<Kernel::PthreadCondT*>(cond), nullptr, name);
    return ret == 0 ? 0 : KernelStatus(ret);
}

s32 sceNpCondTimedwait(u64* cond, u64* mutex, u32 usec) {
    LOG_DEBUG(Lib_NpCommon, "cond={} mutex={} usec={:#x}", fmt::ptr(cond), fmt::ptr(mutex), usec);
    Kernel::PthreadCond* cv = nullptr;
    if (const s32 ret = ResolveCond(cond, &cv); ret != 0) {
        return ret;
    }
    if (mutex == nullptr) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    auto* handle = reinterpret_cast<Kernel::PthreadMutex**>(mutex);
    // A usec of 0 means no time limit, not a poll. As with any condition variable, the caller
    // holds the mutex, and has to check its own state again after waking.
    const s32 ret = usec == 0 ? cv->Wait(handle) : cv->Wait(handle, Kernel::RelativeTimeout, usec);
    if (ret == Common::CONSOLE_ETIMEDOUT) {
        return ORBIS_NP_COMMON_ERROR_TIMEOUT;
    }
    return ret == 0 ? 0 : KernelStatus(ret);
}

s32 sceNpCondSignal(u64* cond) {
    LOG_DEBUG(Lib_NpCommon, "cond={}", fmt::ptr(cond));
    Kernel::PthreadCond* cv = nullptr;
    if (const s32 ret = ResolveCond(cond, &cv); ret != 0) {
        return ret;
    }
    const s32 ret = cv->Signal();
    return ret == 0 ? 0 : KernelStatus(ret);
}

s32 sceNpCondDestroy(u64* cond) {
    LOG_DEBUG(Lib_NpCommon, "cond={}", fmt::ptr(cond));
    u64 word = 0;
    if (cond == nullptr) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    if (!Core::ReadGuestRecord(cond, word)) {
        return StatusEfault;
    }
    // No kernel object was made for this word yet, so there is nothing to destroy and the
    // condition stays usable.
    if (word == Kernel::CondStatic) {
        return 0;
    }
    if (word == Kernel::CondDestroyed) {
        return StatusEinval;
    }
    const s32 ret = Kernel::CondDestroy(reinterpret_cast<Kernel::PthreadCondT*>(cond));
    return ret == 0 ? 0 : KernelStatus(ret);
}

// ---- Threads and time ---------------------------------------------------------------------------

s32 sceNpCreateThread(u64* thread, u64 entry, u64 arg, s32 priority, u64 stack_size, u64 affinity,
                      const char* name) {
    LOG_DEBUG(Lib_NpCommon,
              "thread={} start={:#x} arg={:#x} priority={} stack={:#x} affinity={:#x} name={}",
              fmt::ptr(thread), entry, arg, priority, stack_size, affinity, fmt::ptr(name));
    if (thread == nullptr || entry == 0) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    Kernel::PthreadAttrT attr = nullptr;
    if (const s32 ret = Kernel::posix_pthread_attr_init(&attr); ret != 0) {
        return KernelStatus(ret);
    }
    // A lambda, so that each early return inside it still reaches the single attribute clean-up
    // below.
    const auto configure = [&]() -> s32 {
        // A stack under 16 KiB is refused; 0 does not select a default size.
        if (stack_size < 0x4000) {
            return StatusEinval;
        }
        if (const s32 ret = Kernel::posix_pthread_attr_setstacksize(&attr, stack_size); ret != 0) {
            return KernelStatus(ret);
        }
        // A priority of 0 keeps the policy and priority the attributes start with.
        if (priority != 0) {
            s32 sdk = 0;
            if (const s32 ret = Kernel::GetCompiledSdkVersion(&sdk); ret != 0) {
                return ret;
            }
            // Programs built for this SDK version or later ask for policy 1 first, which brings
            // them under the range check below. The 700 is only set in between: the caller's own
            // priority replaces it once it has passed the checks.
            if (static_cast<u32>(sdk) >= 0x02500000) {
                const s32 fixed = 700;
                Kernel::posix_pthread_attr_setschedpolicy(&attr, 1);
                Kernel::posix_pthread_attr_setschedparam(&attr, &fixed);
            }
            s32 policy = 0;
            Kernel::posix_pthread_attr_getschedpolicy(&attr, &policy);
            // Under policies 1 and 3 the range is 256 to 767 with both ends allowed, so 700 passes
            // and 800 gives ENOTSUP. Under any other policy the decision is left to the kernel
            // call that follows.
            if ((policy == 1 || policy == 3) && (priority < 256 || priority > 767)) {
                return KernelStatus(Common::CONSOLE_ENOTSUP);
            }
            if (const s32 ret = Kernel::posix_pthread_attr_setschedparam(&attr, &priority);
                ret != 0) {
                return KernelStatus(ret);
            }
        }
        // An affinity of 0 leaves the mask alone. This call already answers with a status, so its
        // result is returned as it is.
        if (affinity != 0) {
            if (const s32 ret = Kernel::scePthreadAttrSetaffinity(&attr, affinity); ret != 0) {
                return ret;
            }
        }
        const s32 ret = Kernel::posix_pthread_create_name_np(
            reinterpret_cast<Kernel::PthreadT*>(thread), &attr,
            reinterpret_cast<Kernel::PthreadEntryFunc>(entry), reinterpret_cast<void*>(arg), name);
        return ret == 0 ? 0 : KernelStatus(ret);
    };
    const s32 result = configure();
    // Needed whether or not the thread was created; a running thread no longer depends on the
    // attributes it was made with.
    Kernel::posix_pthread_attr_destroy(&attr);
    return result;
}

s32 sceNpJoinThread(u64 thread, u64* result) {
    LOG_DEBUG(Lib_NpCommon, "thread={:#x} ret={}", thread, fmt::ptr(result));
    // A null result discards the thread's return value, as sceNpCalloutTermCtx does.
    const s32 ret = Kernel::ThreadJoin(reinterpret_cast<Kernel::Pthread*>(thread),
                                       reinterpret_cast<void**>(result), nullptr);
    return ret == 0 ? 0 : KernelStatus(ret);
}

void SetCalloutClockForTesting(CalloutClock clock) {
    // Null brings the system clock back. Due times already recorded are not adjusted and sleeping
    // workers are not woken, so a new clock takes effect at the next reading.
    g_callout_clock.store(clock, std::memory_order_release);
}

s32 sceNpGetSystemClockUsec(u64* usec) {
    LOG_DEBUG(Lib_NpCommon, "usec={}", fmt::ptr(usec));
    Kernel::OrbisKernelTimespec ts{};
    if (Kernel::ClockGettime(4, &ts) != 0) {
        // ClockGettime only signals that it failed; the errno itself has to be fetched from the
        // thread's error word.
        return KernelStatus(*Kernel::__Error());
    }
    // Whole microseconds, with the rest cut off: 12 s and 345,678,901 ns give 12,345,678.
    const u64 value = static_cast<u64>(ts.tv_sec) * 1000000 + static_cast<u64>(ts.tv_nsec) / 1000;
    if (usec == nullptr || !Core::WriteGuestRecord(usec, value)) {
        return usec == nullptr ? ORBIS_NP_ERROR_INVALID_ARGUMENT : StatusEfault;
    }
    return 0;
}

s32 sceNpGetSdkVersion(char* text) {
    LOG_DEBUG(Lib_NpCommon, "called");
    Kernel::OrbisKernelSwVersion version{};
    version.size = sizeof(version);
    // The result is not looked at. If the call leaves the zeroed record alone, the text reads
    // 0.00.
    Kernel::sceKernelGetSystemSwVersion(&version);
    // The first two hexadecimal digits are the major number's decimal digits, the next two the
    // minor's: 0x14008001 reads 14.00.
    const u32 hex = version.hex;
    const u32 major = ((hex >> 28) & 0xF) * 10 + ((hex >> 24) & 0xF);
    const u32 minor = ((hex >> 20) & 0xF) * 10 + ((hex >> 16) & 0xF);
    char out[8]{};
    // The minor number is padded to two digits, so 0x09040000 reads 9.04. Taking each number
    // modulo 100 keeps the text to five characters and a NUL even if a digit is above 9.
    std::snprintf(out, sizeof(out), "%u.%02u", major % 100, minor % 100);
    // The NUL is copied as well, so the caller's buffer needs room for up to 6 bytes.
    if (text == nullptr || !Core::CopyToGuest(text, out, std::strlen(out) + 1)) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

// ---- Callouts -----------------------------------------------------------------------------------

s32 sceNpCalloutInitCtx(OrbisNpCalloutContext* ctx, const char* name, u64 stack_size, s32 priority,
                        u64 affinity) {
    LOG_DEBUG(Lib_NpCommon, "ctx={} name={} stack={:#x} priority={} affinity={:#x}",
              fmt::ptr(ctx), fmt::ptr(name), stack_size, priority, affinity);
    s32 initialised = 0;
    if (!ReadInitialised(ctx, initialised)) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    // The field is read from the game's record before anything was set up, so the game has to
    // clear it before the first call; a leftover positive value is taken for a live context.
    if (initialised > 0) {
        return ORBIS_NP_COMMON_ERROR_ALREADY_INITIALIZED;
    }
    // Both fields are reset before the worker exists. A stop of 1 left by an earlier termination
    // would end the new worker at its first look at an empty list.
    if (!Store<s32>(StopField(ctx), 0) || !Store<u64>(PendingField(ctx), 0)) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    if (const s32 ret = sceNpMutexInit(MutexWord(ctx), name, 1); ret != 0) {
        return ret;
    }
    if (const s32 ret = sceNpCondInit(CondWord(ctx), name, 0); ret != 0) {
        // Each failing step undoes the ones before it, so a refused call leaves no kernel objects
        // behind.
        sceNpMutexDestroy(MutexWord(ctx));
        return ret;
    }
    {
        // A context made again at an address whose last worker was left to clear up itself.
        std::scoped_lock lock{g_self_term_lock};
        g_self_terminating.erase(Addr(ctx));
    }
    auto* thread_word = reinterpret_cast<u64*>(Addr(ctx) + offsetof(OrbisNpCalloutContext, thread));
    // The thread comes last because it may run at once and locks the mutex first thing. Its handle
    // is stored in the context, where sceNpCalloutTermCtx reads it to join the worker. The context
    // is marked initialised only once the thread exists, so starts are refused until then.
    if (const s32 ret = sceNpCreateThread(thread_word, Addr(reinterpret_cast<void*>(&CalloutWorker)),
                                          Addr(ctx), priority, stack_size, affinity, name);
        ret != 0) {
        sceNpCondDestroy(CondWord(ctx));
        sceNpMutexDestroy(MutexWord(ctx));
        return ret;
    }
    (void)Store<s32>(InitialisedField(ctx), 1);
    return 0;
}

void sceNpCalloutTermCtx(OrbisNpCalloutContext* ctx) {
    LOG_DEBUG(Lib_NpCommon, "ctx={}", fmt::ptr(ctx));
    s32 initialised = 0;
    // A context that was never set up, or is already terminated, is left alone without an error,
    // so a second call after the first has finished does nothing.
    if (!ReadInitialised(ctx, initialised) || initialised == 0) {
        return;
    }
    u64 thread = 0;
    if (!Load(Addr(ctx) + offsetof(OrbisNpCalloutContext, thread), thread)) {
        return;
    }
    const bool from_worker = thread == Addr(Kernel::GetCurrentThread());
    if (from_worker) {
        // The worker cannot join itself: it ends when its handler returns and clears up then.
        LOG_ERROR(Lib_NpCommon, "ctx {:#x} terminated from its own handler; the worker ends "
                                "after it",
                  Addr(ctx));
        std::scoped_lock lock{g_self_term_lock};
        g_self_terminating.insert(Addr(ctx));
    }
    // The stop is set under the mutex the worker holds between checking it and going to sleep.
    // Without the lock the signal could arrive in that gap and the worker would sleep on.
    sceNpMutexLock(MutexWord(ctx));
    (void)Store<s32>(StopField(ctx), 1);
    sceNpCondSignal(CondWord(ctx));
    sceNpMutexUnlock(MutexWord(ctx));
    if (from_worker) {
        return;
    }
    // Joined with the mutex released, since the worker has to take it again to leave its wait.
    // Callouts already due still run during the join. Only when the worker is gone are its
    // condition and mutex destroyed, and the context is marked free after that.
    sceNpJoinThread(thread, nullptr);
    sceNpCondDestroy(CondWord(ctx));
    sceNpMutexDestroy(MutexWord(ctx));
    (void)Store<s32>(InitialisedField(ctx), 0);
}

s32 sceNpCalloutStartOnCtx(OrbisNpCalloutContext* ctx, OrbisNpCallout* callout, u32 delay,
                           u64 handler, u64 arg) {
    LOG_DEBUG(Lib_NpCommon, "ctx={} callout={} delay={:#x} handler={:#x} arg={:#x}",
              fmt::ptr(ctx), fmt::ptr(callout), delay, handler, arg);
    // Same path as the 64-bit call, only with a delay that ends at about 71 minutes.
    return StartOnCtx(ctx, callout, delay, handler, arg);
}

s32 sceNpCalloutStartOnCtx64(OrbisNpCalloutContext* ctx, OrbisNpCallout* callout, u64 delay,
                             u64 handler, u64 arg) {
    LOG_DEBUG(Lib_NpCommon, "ctx={} callout={} delay={} handler={:#x} arg={:#x}", fmt::ptr(ctx),
              fmt::ptr(callout), delay, handler, arg);
    return StartOnCtx(ctx, callout, delay, handler, arg);
}

s32 sceNpCalloutStopOnCtx(OrbisNpCalloutContext* ctx, OrbisNpCallout* callout, u32* removed) {
    LOG_DEBUG(Lib_NpCommon, "ctx={} callout={} removed={}", fmt::ptr(ctx), fmt::ptr(callout),
              fmt::ptr(removed));
    s32 initialised = 0;
    if (!ReadInitialised(ctx, initialised)) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    if (initialised == 0) {
        return ORBIS_NP_COMMON_ERROR_NOT_INITIALIZED;
    }
    if (const s32 ret = sceNpMutexLock(MutexWord(ctx)); ret != 0) {
        return ret;
    }
    // Stays 0 when the callout was never started, has run or is running right now. None of these
    // is an error, and a running handler is not waited for.
    u32 taken = 0;
    ListPosition found;
    bool present = false;
    // A list that cannot be walked is treated like a callout that is not in it.
    if (callout != nullptr && FindInList(ctx, Addr(callout), found, present) && present) {
        OrbisNpCallout record{};
        // Puts the callout's next into the link that named it: stopping B in A, B, C makes A's
        // next name C. The worker is not signalled; if it wakes at the old time it finds nothing
        // due and waits again.
        if (Core::ReadGuestRecord(callout, record) && Store(found.link, record.next)) {
            taken = 1;
        }
    }
    sceNpMutexUnlock(MutexWord(ctx));
    // Written after the unlock, so an error here does not undo the removal.
    if (removed != nullptr && !Core::WriteGuestRecord(removed, taken)) {
        return ORBIS_NP_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

// ---- Registration -------------------------------------------------------------------------------

namespace {

// The lightweight mutex calls are the plain ones.
constexpr auto& sceNpLwMutexLock = sceNpMutexLock;
constexpr auto& sceNpLwMutexUnlock = sceNpMutexUnlock;
constexpr auto& sceNpLwMutexTryLock = sceNpMutexTryLock;

} // namespace

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // Both row macros expand alike here, so either kind of row in the included list becomes one
    // entry of this table. They have to be defined before the include.
    static const FamilyExport Exports[] = {
#define LIB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#define LIB_AGAIN_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#include "core/libraries/np/np_common_exports.inc"
#undef LIB_AGAIN_ROW
#undef LIB_ROW
    };
    RegisterFamily(sym, Exports, "libSceNpCommon");
}

} // namespace Libraries::Np::NpCommon
