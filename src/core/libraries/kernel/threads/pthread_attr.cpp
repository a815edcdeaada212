/*
 * Implements the thread attribute calls that a game makes under POSIX and kernel names. The game
 * holds one word, which points to a host-side PthreadAttr record: init allocates the record,
 * destroy frees it, and the calls in between fetch the word through ReadAttr before they use the
 * record. Single-field getters share GetAttr, while setters change the record in place after
 * whatever check the field needs. The POSIX functions return errno numbers, and the kernel names
 * turn the same results into status codes. A record owns its optional CPU mask, which decides how
 * records are copied and freed.
 */
#include "core/guest_copy.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/libs.h"
#include <algorithm>
#include <cstring>
#include <new>

namespace Libraries::Kernel {

namespace {

// Lower bound in bytes for setstack and setstacksize: 0x3FFF is refused with EINVAL, 0x4000
// (16384) is accepted.
constexpr u64 StackMin = 0x4000;

// Template that init copies into each new record. The policy and the priority belong together, and
// nothing checks the pair here, so a changed default must still fit its row in PrioTable. A null
// cpuset means that no mask was chosen, which the affinity getters report as all bits set.
constexpr PthreadAttr DefaultAttr = {
    .sched_policy = SchedPolicy::Fifo,
    .sched_inherit = PthreadInheritSched,
    .prio = 700,
    .suspend = 0,
    .flags = PthreadAttrFlagScopeSystem,
    .stackaddr_attr = nullptr,
    .stacksize_attr = ThrStackDefault,
    .guardsize_attr = 0,
    .cpusetsize = 0,
    .cpuset = nullptr,
};

// Indexed by the policy's number minus one, so the order of the rows is fixed by the values of
// SchedPolicy. Policy 2 picks index 1, the row {768, 959, 900}, while policies 1 and 3 have equal
// rows.
constexpr PthreadPrio PrioTable[] = {
    {256, 767, 700},
    {768, 959, 900},
    {256, 767, 700},
};

// Reads the attribute handle word the game passed: EINVAL for a null pointer or handle, EFAULT
// when the word cannot be read.
s32 ReadAttr(const PthreadAttrT* attr, PthreadAttr*& record) {
    record = nullptr;
    if (!attr) {
        return Common::CONSOLE_EINVAL;
    }
    if (!Core::ReadGuestRecord(attr, record)) {
        return Common::CONSOLE_EFAULT;
    }
    // A null handle is also what posix_pthread_attr_destroy leaves in the word, so a destroyed
    // attribute that is used or destroyed again ends here with EINVAL.
    return record ? 0 : Common::CONSOLE_EINVAL;
}

// A getter: one field of the record written to the game's word.
template <typename T, typename Field>
s32 GetAttr(const PthreadAttrT* attr, T* out, Field field) {
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ret;
    }
    // Checked after the handle, so a bad attribute decides the error when both arguments are
    // wrong.
    if (!out) {
        return Common::CONSOLE_EINVAL;
    }
    // The field is converted to T before the write, so what reaches the game has the type its
    // pointer asks for, whatever type the record uses.
    const T value = field(*record);
    return Core::WriteGuestRecord(out, value) ? 0 : Common::CONSOLE_EFAULT;
}

} // namespace

const PthreadAttr& DefaultPthreadAttr() {
    return DefaultAttr;
}

// The policy must be 1, 2 or 3, because the index is not checked here.
// posix_pthread_attr_setschedpolicy tests the range before it calls, and
// posix_pthread_attr_setschedparam calls only for Fifo and RoundRobin.
const PthreadPrio& PrioRange(SchedPolicy policy) {
    return PrioTable[static_cast<s32>(policy) - 1];
}

// The mask's pointer and size are saved around the assignment because each record owns its own
// mask. A plain copy would lose dst's mask and leave two records pointing to the one of src, which
// would then be deleted twice.
void CopyAttrWithoutAffinity(PthreadAttr& dst, const PthreadAttr& src) {
    const u64 size = dst.cpusetsize;
    Cpuset* set = dst.cpuset;
    dst = src;
    dst.cpusetsize = size;
    dst.cpuset = set;
}

// The word's old content is not read, so it may hold anything before this call. On success it
// holds the address of a new record, which stays allocated until posix_pthread_attr_destroy.
s32 posix_pthread_attr_init(PthreadAttrT* attr) {
    if (!attr) {
        return Common::CONSOLE_EINVAL;
    }
    // The nothrow form turns a failed allocation into ENOMEM; a plain new would throw out of a
    // function the game called.
    auto* record = new (std::nothrow) PthreadAttr(DefaultAttr);
    if (!record) {
        return Common::CONSOLE_ENOMEM;
    }
    // If the address cannot be handed over, nothing else refers to the record, so it is freed
    // here.
    if (!Core::WriteGuestRecord(attr, record)) {
        delete record;
        return Common::CONSOLE_EFAULT;
    }
    return 0;
}

s32 posix_pthread_attr_destroy(PthreadAttrT* attr) {
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ret;
    }
    // The game's word is cleared first: a word it cannot write keeps its record.
    if (!Core::WriteGuestRecord(attr, static_cast<PthreadAttr*>(nullptr))) {
        return Common::CONSOLE_EFAULT;
    }
    // The mask is a separate allocation made by posix_pthread_attr_setaffinity_np. It is null when
    // none was set, and deleting null does nothing.
    delete record->cpuset;
    delete record;
    return 0;
}

// Fills an attribute that has already been initialised with the settings of a running thread; it
// does not create a record. The attribute's own CPU mask stays as it was.
s32 posix_pthread_attr_get_np(PthreadT thread, PthreadAttrT* attr) {
    if (!thread) {
        return Common::CONSOLE_EINVAL;
    }
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ret;
    }
    auto& state = ThreadState::Instance();
    // A successful lookup leaves thread->lock held, which the unlock further down relies on. The
    // error path returns without unlocking.
    if (const s32 ret = state.FindThread(thread, false); ret != 0) {
        return ret;
    }
    // The copy is taken while the thread is locked, so the lock can be released before the
    // caller's record is changed.
    PthreadAttr copy = thread->attr;
    // The detached state is asked of the thread itself, and the flag is added to the copy only, so
    // the thread's own attributes do not change.
    if (thread->IsDetached()) {
        copy.flags |= PthreadAttrFlagDetached;
    }
    thread->lock.unlock();
    CopyAttrWithoutAffinity(*record, copy);
    return 0;
}

// The flag bit is reduced to 1 or 0, the same two values that the setter accepts.
s32 posix_pthread_attr_getdetachstate(const PthreadAttrT* attr, s32* state) {
    return GetAttr(attr, state, [](const PthreadAttr& a) {
        return s32{(a.flags & PthreadAttrFlagDetached) ? 1 : 0};
    });
}

s32 posix_pthread_attr_setdetachstate(PthreadAttrT* attr, s32 state) {
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ret;
    }
    if (state != 0 && state != 1) {
        return Common::CONSOLE_EINVAL;
    }
    // Only the detached bit changes. The other flags, such as the scope bit set by init, keep
    // their values.
    record->flags = state ? (record->flags | PthreadAttrFlagDetached)
                          : (record->flags & ~PthreadAttrFlagDetached);
    return 0;
}

s32 posix_pthread_attr_getguardsize(const PthreadAttrT* attr, u64* size) {
    return GetAttr(attr, size, [](const PthreadAttr& a) { return u64{a.guardsize_attr}; });
}

s32 posix_pthread_attr_setguardsize(PthreadAttrT* attr, u64 size) {
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ret;
    }
    // Stored as given: zero is accepted, and nothing is rounded or limited at this point.
    record->guardsize_attr = size;
    return 0;
}

s32 posix_pthread_attr_getinheritsched(const PthreadAttrT* attr, s32* inherit) {
    return GetAttr(attr, inherit, [](const PthreadAttr& a) { return s32{a.sched_inherit}; });
}

s32 posix_pthread_attr_setinheritsched(PthreadAttrT* attr, s32 inherit) {
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ret;
    }
    // An unknown value gives ENOTSUP here, unlike the detach state, where it gives EINVAL.
    if (inherit != PthreadInheritSched && inherit != PthreadExplicitSched) {
        return Common::CONSOLE_ENOTSUP;
    }
    record->sched_inherit = inherit;
    return 0;
}

s32 posix_pthread_attr_getschedparam(const PthreadAttrT* attr, s32* param) {
    return GetAttr(attr, param, [](const PthreadAttr& a) { return s32{a.prio}; });
}

// The range depends on the policy already in the record, so the policy has to be set first.
// Setting the policy afterwards also replaces the priority: 750 followed by policy 2 ends as 900.
s32 posix_pthread_attr_setschedparam(PthreadAttrT* attr, const s32* param) {
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ret;
    }
    if (!param) {
        return Common::CONSOLE_ENOTSUP;
    }
    // The game's value is copied once into a local, so the number that is range-checked is the
    // number that is stored.
    s32 prio = 0;
    if (!Core::ReadGuestRecord(param, prio)) {
        return Common::CONSOLE_EFAULT;
    }
    const SchedPolicy policy = record->sched_policy;
    // Both ends of the range are allowed. Under any other policy the priority is stored without a
    // range check.
    if (policy == SchedPolicy::Fifo || policy == SchedPolicy::RoundRobin) {
        const auto& range = PrioRange(policy);
        if (prio < range.pri_min || prio > range.pri_max) {
            return Common::CONSOLE_ENOTSUP;
        }
    }
    record->prio = prio;
    return 0;
}

s32 posix_pthread_attr_getschedpolicy(const PthreadAttrT* attr, s32* policy) {
    return GetAttr(attr, policy,
                   [](const PthreadAttr& a) { return static_cast<s32>(a.sched_policy); });
}

s32 posix_pthread_attr_setschedpolicy(PthreadAttrT* attr, s32 policy) {
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ret;
    }
    // This check keeps the PrioRange index below within the table's three rows.
    if (policy < 1 || policy > 3) {
        return Common::CONSOLE_ENOTSUP;
    }
    record->sched_policy = static_cast<SchedPolicy>(policy);
    // The old priority may lie outside the new policy's range, so it is replaced by that policy's
    // default rather than kept.
    record->prio = PrioRange(record->sched_policy).pri_default;
    return 0;
}

// Gives the masked flag itself, not 1 or 0: the result is the value of PthreadAttrFlagScopeSystem
// when the bit is set, else 0.
s32 posix_pthread_attr_getscope(const PthreadAttrT* attr, s32* scope) {
    return GetAttr(attr, scope, [](const PthreadAttr& a) {
        return static_cast<s32>(a.flags & PthreadAttrFlagScopeSystem);
    });
}

// The scope cannot be changed: any call is refused before the attribute is even looked at, so the
// bit that init sets stays.
s32 posix_pthread_attr_setscope(PthreadAttrT*, s32) {
    return Common::CONSOLE_EINVAL;
}

s32 posix_pthread_attr_getstack(const PthreadAttrT* attr, void** addr, u64* size) {
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ret;
    }
    // Both outputs are required; a caller who wants one of the two values uses getstackaddr or
    // getstacksize.
    if (!addr || !size) {
        return Common::CONSOLE_EINVAL;
    }
    void* const stack = record->stackaddr_attr;
    const u64 stack_size = record->stacksize_attr;
    // The address goes out first, and the size only if that worked. An EFAULT can therefore come
    // back with the address already written.
    return Core::WriteGuestRecord(addr, stack) && Core::WriteGuestRecord(size, stack_size)
               ? 0
               : Common::CONSOLE_EFAULT;
}

s32 posix_pthread_attr_setstack(PthreadAttrT* attr, void* addr, u64 size) {
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ret;
    }
    // Both values are checked before either is stored, so a refused call leaves the former stack
    // setting whole.
    if (!addr || size < StackMin) {
        return Common::CONSOLE_EINVAL;
    }
    record->stackaddr_attr = addr;
    record->stacksize_attr = size;
    return 0;
}

s32 posix_pthread_attr_getstackaddr(const PthreadAttrT* attr, void** addr) {
    return GetAttr(attr, addr,
                   [](const PthreadAttr& a) { return static_cast<void*>(a.stackaddr_attr); });
}

// Changes the address alone and leaves the size as it was. Null is refused, so an address once set
// cannot be cleared through this call.
s32 posix_pthread_attr_setstackaddr(PthreadAttrT* attr, void* addr) {
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ret;
    }
    if (!addr) {
        return Common::CONSOLE_EINVAL;
    }
    record->stackaddr_attr = addr;
    return 0;
}

s32 posix_pthread_attr_getstacksize(const PthreadAttrT* attr, u64* size) {
    return GetAttr(attr, size, [](const PthreadAttr& a) { return u64{a.stacksize_attr}; });
}

// Shares the StackMin limit with posix_pthread_attr_setstack, but leaves the address alone and
// does not round the size.
s32 posix_pthread_attr_setstacksize(PthreadAttrT* attr, u64 size) {
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ret;
    }
    if (size < StackMin) {
        return Common::CONSOLE_EINVAL;
    }
    record->stacksize_attr = size;
    return 0;
}

s32 posix_pthread_attr_setcreatesuspend_np(PthreadAttrT* attr) {
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ret;
    }
    // Only marks the record; no thread is touched by this call.
    record->suspend = 1;
    return 0;
}

s32 posix_pthread_attr_getaffinity_np(const PthreadAttrT* attr, u64 size, Cpuset* set) {
    // A size past the console's mask is refused: nothing is written beyond the record.
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ret;
    }
    // The size is limited because it becomes the length of a copy out of a local Cpuset.
    if (!set || size > sizeof(Cpuset)) {
        return Common::CONSOLE_EINVAL;
    }
    // Without a stored mask the answer is all bits set, in as many bytes as the caller asked for.
    // With one, the copy is cut to cpusetsize, and bytes of the caller's buffer past that length
    // stay untouched.
    Cpuset mask;
    std::memset(&mask, 0xFF, sizeof(mask));
    u64 length = size;
    if (record->cpuset) {
        std::memcpy(&mask, record->cpuset, sizeof(mask));
        length = std::min<u64>(size, record->cpusetsize);
    }
    return Core::CopyToGuest(set, &mask, length) ? 0 : Common::CONSOLE_EFAULT;
}

// A null set or a size of zero removes the mask and returns the attribute to its default. Any
// other call stores a mask, even one with no bits set.
s32 posix_pthread_attr_setaffinity_np(PthreadAttrT* attr, u64 size, const Cpuset* guest_set) {
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ret;
    }
    if (size > sizeof(Cpuset)) {
        return Common::CONSOLE_EINVAL;
    }
    // Starts zeroed, so when size is smaller than a Cpuset the bytes that were not copied are 0.
    // The copy is done before the record changes, so an EFAULT leaves the old mask in place.
    Cpuset copied{};
    if (guest_set && !Core::CopyFromGuest(&copied, guest_set, size)) {
        return Common::CONSOLE_EFAULT;
    }
    const Cpuset* set = guest_set ? &copied : nullptr;
    if (size == 0 || !set) {
        delete record->cpuset;
        record->cpuset = nullptr;
        record->cpusetsize = 0;
        return 0;
    }
    // The mask is allocated on first use and reused afterwards. cpusetsize is set to the full size
    // here, whatever size the caller passed.
    if (!record->cpuset) {
        record->cpuset = new (std::nothrow) Cpuset{};
        if (!record->cpuset) {
            return Common::CONSOLE_ENOMEM;
        }
        record->cpusetsize = sizeof(Cpuset);
    }
    // Only the first size bytes are replaced. With a size of 8, the bytes from 8 on stay zero in a
    // new mask and keep their former content in one that already existed.
    std::memcpy(record->cpuset, set, std::min<u64>(size, sizeof(Cpuset)));
    return 0;
}

s32 scePthreadAttrGetaffinity(const PthreadAttrT* attr, u64* mask) {
    PthreadAttr* record = nullptr;
    if (const s32 ret = ReadAttr(attr, record); ret != 0) {
        return ErrnoToStatus(ret);
    }
    // Only the first 64-bit word of the mask is reported, and all ones stand for an attribute
    // without a mask.
    const u64 bits = record->cpuset ? record->cpuset->bits[0] : ~0ULL;
    // A null output is accepted: the handle is still checked, and the call then succeeds without
    // writing.
    if (mask && !Core::WriteGuestRecord(mask, bits)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ORBIS_OK;
}

s32 scePthreadAttrSetaffinity(PthreadAttrT* attr, u64 mask) {
    // The 64-bit mask fills the first word and the second is zero, so 0x3F becomes {0x3F, 0}. The
    // full size is passed, so an older mask is replaced entirely. A mask of 0 is stored as an
    // empty mask and does not remove it.
    const Cpuset set{{mask, 0}};
    return ErrnoToStatus(posix_pthread_attr_setaffinity_np(attr, sizeof(set), &set));
}

// The kernel twins report the same results as status codes.
template <auto Func>
struct StatusOf;
// The specialisation takes the signature apart, so that Call has the same parameters as the
// wrapped function and can be registered in its place. It fits only functions that return an errno
// number.
template <typename R, typename... Args, R (*Func)(Args...)>
struct StatusOf<Func> {
    static s32 Call(Args... args) { return ErrnoToStatus(Func(args...)); }
};

void RegisterPthreadAttr(Core::Loader::SymbolsResolver* sym) {
    static const Export Posix[] = {
        LIB_NAMED("pthread_attr_init", posix_pthread_attr_init),
        LIB_NAMED("pthread_attr_destroy", posix_pthread_attr_destroy),
        LIB_NAMED("pthread_attr_get_np", posix_pthread_attr_get_np),
        LIB_NAMED("pthread_attr_getdetachstate", posix_pthread_attr_getdetachstate),
        LIB_NAMED("pthread_attr_setdetachstate", posix_pthread_attr_setdetachstate),
        LIB_NAMED("pthread_attr_getguardsize", posix_pthread_attr_getguardsize),
        LIB_NAMED("pthread_attr_setguardsize", posix_pthread_attr_setguardsize),
        LIB_NAMED("pthread_attr_getinheritsched", posix_pthread_attr_getinheritsched),
        LIB_NAMED("pthread_attr_setinheritsched", posix_pthread_attr_setinheritsched),
        LIB_NAMED("pthread_attr_getschedparam", posix_pthread_attr_getschedparam),
        LIB_NAMED("pthread_attr_setschedparam", posix_pthread_attr_setschedparam),
        LIB_NAMED("pthread_attr_getschedpolicy", posix_pthread_attr_getschedpolicy),
        LIB_NAMED("pthread_attr_setschedpolicy", posix_pthread_attr_setschedpolicy),
        LIB_NAMED("pthread_attr_getscope", posix_pthread_attr_getscope),
        LIB_NAMED("pthread_attr_setscope", posix_pthread_attr_setscope),
        LIB_NAMED("pthread_attr_getstack", posix_pthread_attr_getstack),
        LIB_NAMED("pthread_attr_setstack", posix_pthread_attr_setstack),
        LIB_NAMED("pthread_attr_getstackaddr", posix_pthread_attr_getstackaddr),
        LIB_NAMED("pthread_attr_setstackaddr", posix_pthread_attr_setstackaddr),
        LIB_NAMED("pthread_attr_getstacksize", posix_pthread_attr_getstacksize),
        LIB_NAMED("pthread_attr_setstacksize", posix_pthread_attr_setstacksize),
        LIB_NAMED("pthread_attr_setcreatesuspend_np", posix_pthread_attr_setcreatesuspend_np),
        LIB_NAMED("pthread_attr_getaffinity_np", posix_pthread_attr_getaffinity_np),
        LIB_NAMED("pthread_attr_setaffinity_np", posix_pthread_attr_setaffinity_np),
    };
    // One table serves both libraries, so a function added to it appears under libScePosix and
    // libkernel alike.
    RegisterExports(sym, Posix, "libScePosix", "libkernel");
    RegisterExports(sym, Posix, "libkernel", "libkernel");
    // The last two entries are registered without StatusOf because they already return status
    // codes; wrapping them would translate the result a second time.
    static const Export Sce[] = {
        LIB_NAMED("scePthreadAttrInit", StatusOf<posix_pthread_attr_init>::Call),
        LIB_NAMED("scePthreadAttrDestroy", StatusOf<posix_pthread_attr_destroy>::Call),
        LIB_NAMED("scePthreadAttrGet", StatusOf<posix_pthread_attr_get_np>::Call),
        LIB_NAMED("scePthreadAttrGetdetachstate",
                  StatusOf<posix_pthread_attr_getdetachstate>::Call),
        LIB_NAMED("scePthreadAttrSetdetachstate",
                  StatusOf<posix_pthread_attr_setdetachstate>::Call),
        LIB_NAMED("scePthreadAttrGetguardsize", StatusOf<posix_pthread_attr_getguardsize>::Call),
        LIB_NAMED("scePthreadAttrSetguardsize", StatusOf<posix_pthread_attr_setguardsize>::Call),
        LIB_NAMED("scePthreadAttrGetinheritsched",
                  StatusOf<posix_pthread_attr_getinheritsched>::Call),
        LIB_NAMED("scePthreadAttrSetinheritsched",
                  StatusOf<posix_pthread_attr_setinheritsched>::Call),
        LIB_NAMED("scePthreadAttrGetschedparam", StatusOf<posix_pthread_attr_getschedparam>::Call),
        LIB_NAMED("scePthreadAttrSetschedparam", StatusOf<posix_pthread_attr_setschedparam>::Call),
        LIB_NAMED("scePthreadAttrGetschedpolicy",
                  StatusOf<posix_pthread_attr_getschedpolicy>::Call),
        LIB_NAMED("scePthreadAttrSetschedpolicy",
                  StatusOf<posix_pthread_attr_setschedpolicy>::Call),
        LIB_NAMED("scePthreadAttrGetscope", StatusOf<posix_pthread_attr_getscope>::Call),
        LIB_NAMED("scePthreadAttrSetscope", StatusOf<posix_pthread_attr_setscope>::Call),
        LIB_NAMED("scePthreadAttrGetstack", StatusOf<posix_pthread_attr_getstack>::Call),
        LIB_NAMED("scePthreadAttrSetstack", StatusOf<posix_pthread_attr_setstack>::Call),
        LIB_NAMED("scePthreadAttrGetstackaddr", StatusOf<posix_pthread_attr_getstackaddr>::Call),
        LIB_NAMED("scePthreadAttrSetstackaddr", StatusOf<posix_pthread_attr_setstackaddr>::Call),
        LIB_NAMED("scePthreadAttrGetstacksize", StatusOf<posix_pthread_attr_getstacksize>::Call),
        LIB_NAMED("scePthreadAttrSetstacksize", StatusOf<posix_pthread_attr_setstacksize>::Call),
        LIB_NAMED("scePthreadAttrSetcreatesuspend",
                  StatusOf<posix_pthread_attr_setcreatesuspend_np>::Call),
        LIB_FUNCTION(scePthreadAttrGetaffinity),
        LIB_FUNCTION(scePthreadAttrSetaffinity),
    };
    RegisterExports(sym, Sce, "libkernel", "libkernel");
}

} // namespace Libraries::Kernel
