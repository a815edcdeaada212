// Guest threads in the real guest address window: creation, join, detach, cancellation, once,
// cleanup handlers, thread-local storage through the guest thread pointer and guest stacks.
#include "common/alignment.h"
#include "common/host/signals.h"
#include "common/host/thread.h"
#include "common/thread.h"
#include "core/aerolib/nid.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/linker.h"
#include "core/loader/symbols_resolver.h"
#include "core/memory.h"
#include "core/signals.h"
#include "core/tls.h"
#include "maps_probe.h"
#include "support/bad_pages.h"
#include "support/wait.h"
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace Kernel = Libraries::Kernel;
using Kernel::Pthread;
using Kernel::PthreadAttrT;

namespace {

// Runs guest threads through the kernel's own entry points and checks what a game would observe of
// them, from creation to the reuse of their stacks. Symbols holds the one table of registered
// functions and Fn looks a console name up in it, while Create and Join wrap the two calls nearly
// all tests rest on. A body given to Create is a plain function pointer, so it takes its input
// from its argument or from statics and hands results back the same way or as its exit value. The
// tests read such results after Join, which orders them after the thread's writes. Stacks, records
// and the linker are shared by the whole process, so tests pick stack sizes of their own and put
// changed linker settings back.
Core::Loader::SymbolsResolver& Symbols() {
    // The initialiser of a local static runs once even when several threads get here first. The
    // table is not deleted, so the record pointers Fn takes from it stay valid to the end of the
    // program.
    static Core::Loader::SymbolsResolver* sym = [] {
        auto* table = new Core::Loader::SymbolsResolver();
        Kernel::RegisterLib(table);
        return table;
    }();
    return *sym;
}

/// The registered function of a console name, as the game would call it.
template <typename F>
F Fn(std::string_view name, std::string_view library = "libkernel") {
    // Functions are found by the NID computed from the console name. The library differs between
    // calls (libScePosix for pthread_cleanup_push, for instance) while the last argument stays
    // libkernel. An unknown name is logged as a test failure and gives null.
    const auto* record = Symbols().FindSymbol(Core::AeroLib::NidOfName(name), library, "libkernel");
    EXPECT_NE(record, nullptr) << name;
    return record ? reinterpret_cast<F>(record->address) : nullptr;
}

/// A text placed in guest memory, as the game's own strings are.
const char* GuestText(std::string_view text) {
    // Each call maps a page of its own and leaves it mapped, so the text outlives the threads that
    // are named from it. Only the characters are copied, without a terminator: the string ends at
    // the zero bytes the new page holds after them, so the text has to be shorter than a page.
    VAddr addr = 0;
    const s32 result = Core::GetMemoryManager()->MapMemory(
        &addr, 0, Core::GuestPageSize, Core::MemoryProt::CpuReadWrite,
        Core::MemoryMapFlags::NoFlags, Core::VMAType::Flexible, "test text");
    EXPECT_EQ(result, 0);
    std::memcpy(reinterpret_cast<char*>(addr), text.data(), text.size());
    return reinterpret_cast<const char*>(addr);
}

// Gives back the id word that the creation call filled in. It starts as null and the check does
// not stop the test, so callers that go on to use the record assert on it first where that
// matters. Without attributes the thread gets the default stack, and without a name it is called
// Thread followed by its id.
Pthread* Create(Kernel::PthreadEntryFunc func, void* arg, const PthreadAttrT* attr = nullptr,
                const char* name = nullptr) {
    Pthread* thread = nullptr;
    EXPECT_EQ(Kernel::posix_pthread_create_name_np(&thread, attr, func, arg, name), 0);
    return thread;
}

void* Join(Pthread* thread) {
    // The marker keeps a join that stored nothing apart from a thread that really returned null,
    // as many tests take null for success.
    void* value = reinterpret_cast<void*>(0xDEAD);
    EXPECT_EQ(Kernel::ThreadJoin(thread, &value, nullptr), 0);
    return value;
}

// Loads the eight bytes stored at gs:offset, not the gs base itself. Offset 0 of the thread block
// holds the block's own address, which is how a body gets an ordinary pointer to it, and offset 8
// holds the pointer to its DTV.
u64 ReadGs(u32 offset) {
    u64 value;
    asm volatile("movq %%gs:(%1), %0" : "=r"(value) : "r"(static_cast<u64>(offset)));
    return value;
}

#ifdef KERNEL_GUEST_TLS_SELF
/// The process-wide linker with the console executable as its game (module 0). The linker
/// keeps its modules for the process, so the first test that needs the game loads it.
Core::Linker* LinkerWithGame() {
    // Loading is tried once per process. A failed load is remembered as well, so each later caller
    // gets null and not a second attempt.
    static const bool loaded = [] {
        auto* linker = Core::Linker::Instance();
        linker->SetGuestFileOpener(nullptr);
        return linker->LoadModule(KERNEL_GUEST_TLS_SELF) == 0;
    }();
    return loaded ? Core::Linker::Instance() : nullptr;
}
#endif

/// The calling guest thread's stack as its attributes give it.
struct OwnStack {
    // The lowest usable address. The guard pages lie directly below it and are counted in neither
    // this address nor the size.
    u64 stack = 0;
    u64 size = 0;
    u64 guard = 0;
};
// Has to run on the thread being measured, because it asks for the attributes of pthread_self. The
// attribute object is only a temporary holder: it is initialised, filled from the live thread,
// read out into plain numbers and destroyed before the return.
OwnStack ReadOwnStack() {
    OwnStack own;
    PthreadAttrT attr = nullptr;
    Kernel::posix_pthread_attr_init(&attr);
    Kernel::posix_pthread_attr_get_np(Fn<Pthread* (*)()>("pthread_self")(), &attr);
    void* addr = nullptr;
    Kernel::posix_pthread_attr_getstack(&attr, &addr, &own.size);
    Kernel::posix_pthread_attr_getguardsize(&attr, &own.guard);
    Kernel::posix_pthread_attr_destroy(&attr);
    own.stack = reinterpret_cast<u64>(addr);
    return own;
}

class GuestThreads : public ::testing::Test {
protected:
    // Builds the symbol table before the first test, so that no guest thread has to do it on its
    // own stack when it first calls Fn.
    static void SetUpTestSuite() { Symbols(); }
};

} // namespace

TEST_F(GuestThreads, CreateRunsOnTheGuestStackAndJoinGivesTheExitValue) {
    struct Seen {
        u64 rsp;
        u64 tcb;
        Pthread* self;
        s32 tid;
        u32 mxcsr;
        char name[32];
    };
    static Seen seen;
    const auto body = [](void* arg) -> void* {
        u64 rsp;
        asm volatile("movq %%rsp, %0" : "=r"(rsp));
        seen.rsp = rsp;
        seen.tcb = ReadGs(0);
        seen.self = Fn<Pthread* (*)()>("pthread_self")();
        seen.tid = seen.self->tid.load();
        asm volatile("stmxcsr %0" : "=m"(seen.mxcsr));
        // Filled with a letter beforehand so that the terminator the test relies on must have been
        // written by the name call, not left over from zeroed memory.
        std::memset(seen.name, 'x', sizeof(seen.name));
        Fn<s32 (*)(Pthread*, char*)>("pthread_getname_np")(seen.self, seen.name);
        return static_cast<char*>(arg) + 1;
    };
    char marker = 0;
    Pthread* thread = Create(body, &marker);
    ASSERT_NE(thread, nullptr);
    // Copied before the join, since a joined thread's record can be given back and then describe
    // another thread.
    const u64 stack = reinterpret_cast<u64>(thread->attr.stackaddr_attr);
    const u64 size = thread->attr.stacksize_attr;
    // One past the marker proves both directions at once: the argument reached the body, and the
    // body's return value reached the joiner.
    EXPECT_EQ(Join(thread), &marker + 1);
    // Read by the thread itself: a thread that has already ended holds the terminated mark.
    const s32 tid = seen.tid;
    EXPECT_GE(tid, 2);

    EXPECT_GT(seen.rsp, stack);
    EXPECT_LT(seen.rsp, stack + size);
    EXPECT_EQ(seen.self, thread);
    EXPECT_NE(seen.tcb, 0u) << "the guest thread pointer is set";
    // The low six bits of MXCSR are sticky exception flags that any arithmetic may set, so they
    // are masked off. The rest of 0x9FC0 is flush-to-zero (bit 15), round to nearest (bits 13 and
    // 14 clear), all six exceptions masked (bits 7 to 12) and denormals-are-zero (bit 6).
    EXPECT_EQ(seen.mxcsr & 0xFFC0u, 0x9FC0u & 0xFFC0u);
    EXPECT_STREQ(seen.name, ("Thread" + std::to_string(tid)).c_str());
    // 0x100000 for the default stack plus 0x20000 (128 KiB) of extra room.
    EXPECT_EQ(size, 0x120000u) << "1 MiB plus room for the emulation's own code";

    // Ids keep rising.
    static s32 next_tid;
    Pthread* next = Create(
        [](void*) -> void* {
            next_tid = Fn<Pthread* (*)()>("pthread_self")()->tid.load();
            return nullptr;
        },
        nullptr);
    Join(next);
    EXPECT_GT(next_tid, tid);
}

TEST_F(GuestThreads, NamesComeOnlyFromGuestMemoryAndAreReadBackTerminated) {
    static char name[32];
    static std::string default_name;
    const auto body = [](void*) -> void* {
        Pthread* self = Fn<Pthread* (*)()>("pthread_self")();
        Fn<s32 (*)(Pthread*, char*)>("pthread_getname_np")(self, name);
        default_name = "Thread" + std::to_string(self->tid.load());
        return nullptr;
    };
    Join(Create(body, nullptr, nullptr, GuestText("Worker")));
    EXPECT_STREQ(name, "Worker");

    const std::string long_name(40, 'n');
    Join(Create(body, nullptr, nullptr, GuestText(long_name)));
    EXPECT_EQ(std::string(name), long_name.substr(0, 31)) << "cut so the terminator fits";

    // This literal is readable but lies in the host's memory, so it is not taken as a name and the
    // thread keeps the one made from its id.
    Join(Create(body, nullptr, nullptr, "host text"));
    EXPECT_EQ(std::string(name), default_name);

    // Names at the very end of readable memory, the page after it inaccessible: one whose
    // terminator is the last readable byte is read whole, one that runs past it is no name.
    auto* memory = Core::GetMemoryManager();
    VAddr page = 0;
    ASSERT_EQ(memory->MapMemory(&page, 0, 2 * Core::GuestPageSize, Core::MemoryProt::CpuReadWrite,
                                Core::MemoryMapFlags::NoFlags, Core::VMAType::Flexible, "edge"),
              0);
    // Both pages belong to one mapping, so no other mapping can slip in behind the readable page
    // and make the bytes past its end readable.
    ASSERT_EQ(memory->Protect(page + Core::GuestPageSize, Core::GuestPageSize,
                              Core::MemoryProt::NoAccess),
              0);
    char* const end = reinterpret_cast<char*>(page + Core::GuestPageSize);
    // Four letters and the zero fill the bytes from end - 5 to end - 1, so reading the name needs
    // nothing from the closed page.
    std::memcpy(end - 5, "Edge", 5);
    Join(Create(body, nullptr, nullptr, end - 5));
    EXPECT_STREQ(name, "Edge");

    // The four letters now fill end - 4 to end - 1 and overwrite the earlier terminator. Looking
    // for the next one would touch the closed page, so the creation must still succeed but fall
    // back to the default name.
    std::memcpy(end - 4, "Past", 4);
    Join(Create(body, nullptr, nullptr, end - 4));
    EXPECT_EQ(std::string(name), default_name);
    EXPECT_EQ(memory->UnmapMemory(page, 2 * Core::GuestPageSize), 0);
}

TEST_F(GuestThreads, JoinAndDetachErrors) {
    static std::atomic<bool> release{false};
    static s32 self_join = -1;
    const auto waiter = [](void*) -> void* {
        // A join on oneself could never end, so it has to fail at once. It runs ahead of the
        // release loop, so a call that blocked would also keep this thread from ever being joined.
        self_join = Kernel::ThreadJoin(Fn<Pthread* (*)()>("pthread_self")(), nullptr, nullptr);
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return reinterpret_cast<void*>(7);
    };
    release = false;
    Pthread* thread = Create(waiter, nullptr);

    // A deadline in the past times out and leaves the thread joinable.
    const s64 past[2] = {1, 0};
    EXPECT_EQ(Kernel::ThreadJoin(thread, nullptr, past), 60);
    const auto timedjoin = Fn<s32 (*)(Pthread*, void**, const s64*)>("pthread_timedjoin_np");
    // One more than the largest valid nanosecond count of 999'999'999.
    const s64 bad[2] = {0, 1'000'000'000};
    EXPECT_EQ(timedjoin(thread, nullptr, bad), 22);
    // The timed form insists on a deadline, whereas a null deadline given to ThreadJoin means
    // waiting without a limit.
    EXPECT_EQ(timedjoin(thread, nullptr, nullptr), 22);

    // A second joiner while one waits gets 45.
    std::thread first([&] { EXPECT_EQ(Kernel::ThreadJoin(thread, nullptr, nullptr), 0); });
    // The record names its joiner once the first join is under way. Without this wait the calls
    // below could come before it and become the first joiner themselves.
    while (!thread->joiner) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(Kernel::ThreadJoin(thread, nullptr, nullptr), 45);
    EXPECT_EQ(Kernel::ThreadDetach(thread), 22) << "being joined";
    release = true;
    first.join();
    EXPECT_EQ(self_join, 11);
    EXPECT_EQ(Kernel::ThreadJoin(nullptr, nullptr, nullptr), 22);

    // A far deadline waits for the thread instead of overflowing into a timeout.
    Pthread* slow = Create(
        [](void*) -> void* {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return reinterpret_cast<void*>(9);
        },
        nullptr);
    const s64 far[2] = {INT64_MAX, 999'999'999};
    void* value = nullptr;
    EXPECT_EQ(timedjoin(slow, &value, far), 0);
    EXPECT_EQ(value, reinterpret_cast<void*>(9));

    // Detached threads cannot be joined.
    Pthread* detached = Create(
        [](void*) -> void* {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return nullptr;
        },
        nullptr);
    EXPECT_EQ(Kernel::ThreadDetach(detached), 0);
    EXPECT_EQ(Kernel::ThreadDetach(detached), 22);
    const s32 joined = Kernel::ThreadJoin(detached, nullptr, nullptr);
    // Which error comes back depends on timing: 22 while the detached thread still exists, 3 once
    // it has ended and its record was collected. Either way the join is refused.
    EXPECT_TRUE(joined == 22 || joined == 3) << joined;
}

// The new thread's id and a joined thread's value written to words the game cannot write, and
// an attribute handle word it cannot read: 14. The id is written before the thread starts, so
// a thread whose id the game never got never runs and its record goes back; a joined thread is
// collected all the same.
TEST_F(GuestThreads, BadResultWordsGiveEfaultAndLoseNoThread) {
    static std::atomic<int> runs{0};
    const auto body = [](void*) -> void* {
        runs.fetch_add(1);
        return reinterpret_cast<void*>(5);
    };
    runs = 0;
    ::Test::BadPages pages;
    auto& state = Kernel::ThreadState::Instance();
    for (const auto kind : {::Test::BadPointer::Unmapped, ::Test::BadPointer::CutShort,
                            ::Test::BadPointer::ReadOnly}) {
        SCOPED_TRACE(::Test::BadPointerName(kind));
        const s32 active = state.ActiveThreads();
        auto* id = static_cast<Pthread**>(pages.Get(kind, sizeof(Pthread*)));
        EXPECT_EQ(Kernel::posix_pthread_create_name_np(id, nullptr, body, nullptr, nullptr), 14);
        // Only a rise would show a record that was kept. The count may fall, because a thread of
        // an earlier test can finish between the two readings.
        EXPECT_LE(state.ActiveThreads(), active);
        // The attribute handle is only read, so a read-only word would serve perfectly well and is
        // no error case here.
        if (kind != ::Test::BadPointer::ReadOnly) {
            Pthread* thread = nullptr;
            auto* attr = static_cast<const PthreadAttrT*>(pages.Get(kind, sizeof(PthreadAttrT)));
            EXPECT_EQ(Kernel::posix_pthread_create_name_np(&thread, attr, body, nullptr, nullptr),
                      14);
            EXPECT_EQ(thread, nullptr);
        }

        Pthread* thread = Create(body, nullptr);
        ASSERT_NE(thread, nullptr);
        auto* value = static_cast<void**>(pages.Get(kind, sizeof(void*)));
        // The exit value has nowhere to go, yet the join counts as done and uses the thread up.
        // That is why the second join, with no result word at all, finds nothing to join.
        EXPECT_EQ(Kernel::ThreadJoin(thread, value, nullptr), 14);
        const s32 again = Kernel::ThreadJoin(thread, nullptr, nullptr);
        EXPECT_TRUE(again == 3 || again == 22) << "joined already: " << again;
    }
    // One good creation for each of the three kinds of pointer. The refused ones, three with a bad
    // id word and two with a bad attribute word, must not have run the body.
    EXPECT_EQ(runs.load(), 3);
}

namespace {

std::atomic<int> g_failed_starts{0};
std::atomic<void*> g_failed_stack{nullptr};
std::atomic<int> g_other_stacks{0};

/// A host that cannot start another thread; notes the stack each refused record had.
int RefuseHostThread(void* (*)(void*), void* arg, u64*) {
    void* stack = static_cast<Pthread*>(arg)->attr.stackaddr_attr;
    void* first = nullptr;
    if (!g_failed_stack.compare_exchange_strong(first, stack) && first != stack) {
        g_other_stacks.fetch_add(1);
    }
    g_failed_starts.fetch_add(1);
    // This is the host's number for the error; the creation call has to hand the game its own
    // number, 35.
    return EAGAIN;
}

void* NoMemory(u64) {
    return nullptr;
}

// Has nothing to release, as NoMemory does not hand out a block.
void NoFree(void*) {}

} // namespace

// Creation the host or the game's heap cannot serve: EAGAIN when no host thread starts,
// ENOMEM when the game's allocator gives no thread block. No thread runs, the game's id word
// is not left naming a record, and record and stack go back each time (twenty failures take
// no more records and reuse one stack); the next creation works.
TEST_F(GuestThreads, CreationTheHostCannotServeFailsAndLosesNothing) {
    static std::atomic<int> runs{0};
    static const Kernel::PthreadEntryFunc body = [](void*) -> void* {
        runs.fetch_add(1);
        return nullptr;
    };
    runs = 0;
    auto& state = Kernel::ThreadState::Instance();
    // A stack size of this test's own: one spare stack of it exists, to be taken each time.
    PthreadAttrT attr = nullptr;
    ASSERT_EQ(Kernel::posix_pthread_attr_init(&attr), 0);
    ASSERT_EQ(Kernel::posix_pthread_attr_setstacksize(&attr, 0x53000), 0);
    // A good run first: when it is joined it leaves a spare stack of this size, and the totals
    // read next already include its record.
    Join(Create(body, nullptr, &attr));
    const s32 total = state.TotalThreads();
    const s32 active = state.ActiveThreads();

    Kernel::SetHostThreadStarter(&RefuseHostThread);
    for (int i = 0; i < 20; ++i) {
        // A marker that is neither null nor a record, so the check below proves that the failed
        // call cleared the word.
        Pthread* thread = reinterpret_cast<Pthread*>(0x1234);
        EXPECT_EQ(Kernel::posix_pthread_create_name_np(&thread, &attr, body, nullptr, nullptr),
                  35);
        EXPECT_EQ(thread, nullptr);
    }
    // Null puts the normal starter back. The setting is process-wide, so without this the
    // creations further down would be refused as well.
    Kernel::SetHostThreadStarter(nullptr);
    Kernel::posix_pthread_attr_destroy(&attr);
    EXPECT_EQ(g_failed_starts.load(), 20);
    EXPECT_EQ(g_other_stacks.load(), 0) << "a refused record's stack was not given back";
    EXPECT_LE(state.TotalThreads(), total + 1);
    EXPECT_LE(state.ActiveThreads(), active); // an earlier test's thread may still be ending

    // A thread made by a guest thread takes its block from the game's heap: here it has none.
    static const u64 heap[2] = {reinterpret_cast<u64>(&NoMemory), reinterpret_cast<u64>(&NoFree)};
    static std::atomic<int> refused{0};
    refused = 0;
    const auto creator = [](void*) -> void* {
        // Installed by the creator once it is running and removed before its last Create, so that
        // just the twenty attempts in between meet the empty heap.
        Core::Linker::Instance()->SetHeapApi(reinterpret_cast<VAddr>(heap));
        for (int i = 0; i < 20; ++i) {
            Pthread* thread = reinterpret_cast<Pthread*>(0x1234);
            const s32 ret =
                Kernel::posix_pthread_create_name_np(&thread, nullptr, body, nullptr, nullptr);
            // In this case the word keeps its marker, unlike after a refusal by the host, which
            // sets it to null. Both conditions must hold for an attempt to count.
            refused.fetch_add(ret == 12 && thread == reinterpret_cast<Pthread*>(0x1234) ? 1 : 0);
        }
        Core::Linker::Instance()->SetHeapApi(0);
        return Join(Create(body, nullptr));
    };
    Join(Create(creator, nullptr));
    EXPECT_EQ(refused.load(), 20);
    // The creator and the one thread it makes successfully are alive at the same time, which
    // allows for two records beyond the earlier total. The twenty refused attempts may not add
    // any.
    EXPECT_LE(state.TotalThreads(), total + 2);
    // The warm-up thread and the creator's last one. The creator itself has a different body and
    // does not count.
    EXPECT_EQ(runs.load(), 2) << "only the good creations ran";
}

TEST_F(GuestThreads, JoinOfAFinishedThreadReturnsAtOnce) {
    Pthread* thread = Create([](void*) -> void* { return reinterpret_cast<void*>(5); }, nullptr);
    // Waits for the terminated mark, so the join finds a thread that has already ended. Its record
    // and exit value must be kept until someone collects them.
    while (thread->tid.load() != Kernel::TidTerminated) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(Join(thread), reinterpret_cast<void*>(5));
}

namespace {

/// One of two threads that timed-join each other; each stays alive until both joins returned,
/// so neither join can succeed.
struct MutualJoiner {
    // Filled in by the round's host thread after both creations, because neither id is known
    // before its thread exists. The thread spins until it is set.
    std::atomic<Pthread*> peer{nullptr};
    // This counter and the next are shared by the pair: the first lines up the start of the joins,
    // the second keeps both threads alive until both joins are over.
    std::atomic<int>* lined_up = nullptr;
    std::atomic<int>* returned = nullptr;
    s32 result = -1;
};

// Waits for the peer's id, then for the peer to get equally far, and only then computes the
// deadline. The two joins thus start nearly together and overlap, which is the situation under
// test.
void* JoinPeerWithinAMillisecond(void* arg) {
    auto* self = static_cast<MutualJoiner*>(arg);
    Pthread* peer;
    while (!(peer = self->peer.load())) {
        std::this_thread::yield();
    }
    self->lined_up->fetch_add(1);
    while (self->lined_up->load() < 2) {
        std::this_thread::yield();
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Carries whole seconds out of the sum so that the nanoseconds stay below 1'000'000'000. With
    // tv_nsec at 999'500'000 the sum is 1'000'500'000, which adds one second and leaves 500'000.
    const s64 deadline[2] = {now.tv_sec + (now.tv_nsec + 1'000'000) / 1'000'000'000,
                             (now.tv_nsec + 1'000'000) % 1'000'000'000};
    self->result = Kernel::ThreadJoin(peer, nullptr, deadline);
    self->returned->fetch_add(1);
    while (self->returned->load() < 2) {
        std::this_thread::yield();
    }
    return nullptr;
}

} // namespace

// Two threads joining each other used to take each other's record lock in opposite orders and
// stall, and with them every creation waiting for the thread list.
TEST_F(GuestThreads, ThreadsTimedJoiningEachOtherBothTimeOutWhileCreationGoesOn) {
    std::atomic<bool> rounds_done{false};
    std::atomic<bool> stop_creating{false};
    std::atomic<int> created{0};
    std::atomic<int> failed_rounds{0};
    std::thread creator([&] {
        static std::atomic<int> started{0};
        while (!stop_creating.load()) {
            Pthread* thread = Create(
                [](void*) -> void* {
                    started.fetch_add(1);
                    return nullptr;
                },
                nullptr);
            Join(thread);
            created.fetch_add(1);
        }
        // Each thread is joined before it is counted, so after the loop the number that ran and
        // the number created have to agree exactly.
        EXPECT_EQ(started.load(), created.load());
    });
    std::thread rounds([&] {
        for (int round = 0; round < 1000; ++round) {
            std::atomic<int> lined_up{0};
            std::atomic<int> returned{0};
            MutualJoiner a, b;
            a.lined_up = b.lined_up = &lined_up;
            a.returned = b.returned = &returned;
            Pthread* ta = Create(&JoinPeerWithinAMillisecond, &a);
            Pthread* tb = Create(&JoinPeerWithinAMillisecond, &b);
            a.peer = tb;
            b.peer = ta;
            // Each join holds its target's joiner slot until it returned.
            while (returned.load() < 2) {
                std::this_thread::yield();
            }
            // The threads still read the counters after their joins return, so both must have
            // ended before a, b and the counters go out of scope at the end of the round.
            Join(ta);
            Join(tb);
            if (a.result != 60 || b.result != 60) {
                failed_rounds.fetch_add(1);
                ADD_FAILURE() << "round " << round << ": " << a.result << ", " << b.result;
            }
        }
        rounds_done = true;
    });
    // Polls a flag and does not join the rounds thread, because joining a stalled thread would
    // hang here for good. A negative result means the 120 s ran out.
    if (::Test::MsUntil([&] { return rounds_done.load(); }, std::chrono::steady_clock::now(),
                      std::chrono::seconds{120}) < 0) {
        // The stalled threads hold locks every later test needs.
        std::fprintf(stderr, "mutual joins stalled after 120 s\n");
        // Leaves at once without running destructors: destroying a std::thread that is still
        // joinable would call terminate, and joining it would never finish.
        std::_Exit(1);
    }
    rounds.join();
    // Read before the creator is told to stop, so that creations completed while it winds down do
    // not help the check below.
    const int created_during_rounds = created.load();
    stop_creating = true;
    creator.join();
    EXPECT_EQ(failed_rounds.load(), 0) << "both joins time out";
    EXPECT_GT(created_during_rounds, 0);
}

namespace {

// Filled by handlers on a guest thread and read by the test after Join, which gives the order
// without a lock. The tests that use it empty it before they create their thread.
std::vector<int> g_cleanup_order;
void Record(void* arg) {
    g_cleanup_order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}

} // namespace

TEST_F(GuestThreads, CleanupHandlersPopAndRunNewestFirstAtExit) {
    g_cleanup_order.clear();
    const auto body = [](void*) -> void* {
        const auto push =
            Fn<void (*)(void (*)(void*), void*)>("pthread_cleanup_push", "libScePosix");
        const auto push_imp = Fn<void (*)(void (*)(void*), void*, Kernel::PthreadCleanup*)>(
            "__pthread_cleanup_push_imp");
        const auto pop = Fn<void (*)(s32)>("__pthread_cleanup_pop_imp");
        // The handler entry for push_imp lives in this frame. It has to stay alive until the
        // handler is popped or run, and it does, because pthread_exit runs the remaining handlers
        // from within this call.
        Kernel::PthreadCleanup buffer{};
        push(&Record, reinterpret_cast<void*>(1));
        push_imp(&Record, reinterpret_cast<void*>(2), &buffer);
        push(&Record, reinterpret_cast<void*>(3));
        // Zero drops the newest handler without running it, so 3 never shows up in the order. The
        // pop with 1 further down runs 4 on the spot.
        pop(0);
        push(&Record, reinterpret_cast<void*>(4));
        pop(1);
        // Does not return: it runs what is still pushed, newest first, which adds 2 and then 1 to
        // the 4 already recorded. The return below exists for the signature.
        Fn<void (*)(void*)>("pthread_exit")(reinterpret_cast<void*>(42));
        return nullptr;
    };
    EXPECT_EQ(Join(Create(body, nullptr)), reinterpret_cast<void*>(42));
    EXPECT_EQ(g_cleanup_order, (std::vector<int>{4, 2, 1}));
}

TEST_F(GuestThreads, CancelEndsAThreadAtItsNextCancellationPoint) {
    g_cleanup_order.clear();
    static std::atomic<bool> running{false};
    const auto spinner = [](void*) -> void* {
        Fn<void (*)(void (*)(void*), void*)>("pthread_cleanup_push",
                                             "libScePosix")(&Record, reinterpret_cast<void*>(10));
        // Set only after the handler is pushed. The test cancels as soon as it sees the flag, so
        // the handler is sure to be in place.
        running = true;
        for (;;) {
            Fn<void (*)()>("pthread_testcancel")();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    running = false;
    Pthread* thread = Create(spinner, nullptr);
    while (!running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(Fn<s32 (*)(Pthread*)>("pthread_cancel")(thread), 0);
    // A cancelled thread's exit value is the pointer value 1, which the tests use to tell
    // cancellation from an ordinary return.
    EXPECT_EQ(Join(thread), reinterpret_cast<void*>(1));
    EXPECT_EQ(g_cleanup_order, std::vector<int>{10});

    // Disabled cancellation holds the request until it is enabled again.
    static std::atomic<int> stage{0};
    const auto guarded = [](void*) -> void* {
        const auto setstate = Fn<s32 (*)(s32, s32*)>("pthread_setcancelstate");
        s32 old = -1;
        // In this call 1 disables cancellation and 0 enables it.
        setstate(1, &old);
        stage = 1;
        while (stage.load() != 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Fn<void (*)()>("pthread_testcancel")();
        stage = 3; // still running: cancellation is disabled
        setstate(0, &old);
        stage = 4; // not reached
        return nullptr;
    };
    stage = 0;
    thread = Create(guarded, nullptr);
    while (stage.load() != 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Fn<s32 (*)(Pthread*)>("pthread_cancel")(thread);
    // Follows the cancel call, so the thread reaches its cancellation point with the request
    // already pending. The other order could pass without testing anything.
    stage = 2;
    EXPECT_EQ(Join(thread), reinterpret_cast<void*>(1));
    EXPECT_EQ(stage.load(), 3);
    // 1 is not accepted as a type; the asynchronous type that the next test sets is 2.
    EXPECT_EQ(Fn<s32 (*)(s32, s32*)>("pthread_setcanceltype")(1, nullptr), 22);
}

TEST_F(GuestThreads, AsynchronousCancelInterruptsGuestCode) {
    // Guest code that never reaches a cancellation point: `jmp .` in guest memory.
    VAddr code = 0;
    ASSERT_EQ(Core::GetMemoryManager()->MapMemory(
                  &code, 0, Core::GuestPageSize,
                  Core::MemoryProt::CpuReadWrite | Core::MemoryProt::CpuExec,
                  Core::MemoryMapFlags::NoFlags, Core::VMAType::Code, "spin"),
              0);
    // A two-byte jump whose displacement of -2 counts from its own end, so it lands on itself
    // again. It makes no calls, which leaves interruption as the only way to end it.
    const u8 spin[] = {0xEB, 0xFE};
    std::memcpy(reinterpret_cast<void*>(code), spin, sizeof(spin));
    g_cleanup_order.clear();

    static std::atomic<bool> ready{false};
    static VAddr spin_code = 0;
    spin_code = code;
    ready = false;
    const auto body = [](void*) -> void* {
        // The type and the handler come before the ready flag, since from that moment on the
        // thread may be cancelled at any instruction.
        Fn<s32 (*)(s32, s32*)>("pthread_setcanceltype")(2, nullptr);
        Fn<void (*)(void (*)(void*), void*)>("pthread_cleanup_push",
                                             "libScePosix")(&Record, reinterpret_cast<void*>(20));
        ready = true;
        reinterpret_cast<void (*)()>(spin_code)();
        return nullptr;
    };
    Pthread* thread = Create(body, nullptr);
    while (!ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The flag is raised just before the jump into guest memory. The pause gives the thread time
    // to get into the loop, so that the request arrives there.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Fn<s32 (*)(Pthread*)>("pthread_cancel")(thread), 0);
    EXPECT_EQ(Join(thread), reinterpret_cast<void*>(1));
    EXPECT_EQ(g_cleanup_order, std::vector<int>{20});
}

TEST_F(GuestThreads, CancelOfAJoiningThreadLeavesItsTargetJoinable) {
    static std::atomic<bool> release{false};
    static Pthread* target = nullptr;
    release = false;
    target = Create(
        [](void*) -> void* {
            while (!release.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return reinterpret_cast<void*>(3);
        },
        nullptr);
    Pthread* joiner = Create(
        [](void*) -> void* {
            Kernel::ThreadJoin(target, nullptr, nullptr);
            // Would reach the test only if the join came back normally; a joiner that was
            // cancelled inside it gives 1.
            return reinterpret_cast<void*>(99);
        },
        nullptr);
    // Makes sure the joiner already occupies the target's joiner slot, so the cancellation hits a
    // join in progress and not one yet to begin.
    while (!target->joiner) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(Fn<s32 (*)(Pthread*)>("pthread_cancel")(joiner), 0);
    EXPECT_EQ(Join(joiner), reinterpret_cast<void*>(1));
    // The cancelled join must free the slot on its way out. If it stayed taken, the final join
    // would be refused as a second joiner.
    EXPECT_EQ(target->joiner, nullptr);
    release = true;
    EXPECT_EQ(Join(target), reinterpret_cast<void*>(3));
}

TEST_F(GuestThreads, OnceRunsOneRoutineAndACancelledOneAgain) {
    static s32 control = 0;
    static std::atomic<int> runs{0};
    control = 0;
    runs = 0;
    const auto body = [](void*) -> void* {
        Fn<s32 (*)(s32*, void (*)())>("pthread_once")(&control, [] {
            // Long enough for the second thread to arrive while the first is still inside the
            // routine.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ++runs;
        });
        // Reading the count right after the call shows whether it waited: a caller let through too
        // early would return 0.
        return reinterpret_cast<void*>(static_cast<intptr_t>(runs.load()));
    };
    Pthread* a = Create(body, nullptr);
    Pthread* b = Create(body, nullptr);
    EXPECT_EQ(Join(a), reinterpret_cast<void*>(1));
    EXPECT_EQ(Join(b), reinterpret_cast<void*>(1)) << "the later caller waits for the first";
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(control, 1);
    // Not a state the call knows, so it is refused with 22 and the routine does not run.
    s32 broken = 7;
    EXPECT_EQ(Fn<s32 (*)(s32*, void (*)())>("pthread_once")(&broken, [] {}), 22);

    control = 0;
    const auto cancelled = [](void*) -> void* {
        Fn<s32 (*)(s32*, void (*)())>("pthread_once")(&control, [] {
            // The thread asks for its own cancellation inside the routine and acts on it at the
            // next line, so the routine is left half done.
            Fn<s32 (*)(Pthread*)>("pthread_cancel")(Fn<Pthread* (*)()>("pthread_self")());
            Fn<void (*)()>("pthread_testcancel")();
        });
        return nullptr;
    };
    EXPECT_EQ(Join(Create(cancelled, nullptr)), reinterpret_cast<void*>(1));
    // Back to the value a fresh control has, so a later call would run the routine and not wait
    // for one that will never finish.
    EXPECT_EQ(control, 0);
}

namespace {

int g_key_destructor_calls = 0;

} // namespace

TEST_F(GuestThreads, ThreadSpecificDestructorsRunAtExit) {
    static u32 key = 0;
    g_key_destructor_calls = 0;
    ASSERT_EQ(Kernel::posix_pthread_key_create(&key,
                                               [](const void* value) {
                                                   EXPECT_EQ(value, &key);
                                                   ++g_key_destructor_calls;
                                               }),
              0);
    Join(Create(
        [](void*) -> void* {
            Kernel::posix_pthread_setspecific(key, &key);
            return nullptr;
        },
        nullptr));
    // Sets no value for the key, so the destructor must not run for this thread. The count of one
    // comes from the first thread alone.
    Join(Create([](void*) -> void* { return nullptr; }, nullptr));
    EXPECT_EQ(g_key_destructor_calls, 1);
    Kernel::posix_pthread_key_delete(key);
}

TEST_F(GuestThreads, EightThreadsSeeTheirOwnStaticTls) {
    // Each thread's TLS lies below its thread pointer: it writes a pattern at negative offsets,
    // waits until all threads have written, and reads its own pattern back.
    static std::atomic<int> written{0};
    written = 0;
    auto* linker = Core::Linker::Instance();
    const u64 saved_size = linker->static_tls_size;
    // Changed before any of the eight threads is created and put back after all are joined,
    // because the linker belongs to the whole process and later tests create threads with it too.
    linker->static_tls_size = 64;
    const auto body = [](void* arg) -> void* {
        const u64 id = reinterpret_cast<u64>(arg);
        const u64 tp = ReadGs(0);
        // Codes from 1000 up name the check that failed. They cannot be mistaken for the number of
        // wrong words returned at the end, which is at most 8.
        if (tp == 0 || tp != reinterpret_cast<u64>(Core::GetTcbBase())) {
            return reinterpret_cast<void*>(1000);
        }
        auto* tcb = reinterpret_cast<Core::Tcb*>(tp);
        if (tcb->tcb_thread != Fn<Pthread* (*)()>("pthread_self")() ||
            ReadGs(8) != reinterpret_cast<u64>(tcb->tcb_dtv)) {
            return reinterpret_cast<void*>(1001);
        }
        // Eight words at tp - 8 down to tp - 64, exactly the 64 bytes set aside above.
        for (u32 off = 8; off <= 64; off += 8) {
            if (*reinterpret_cast<u64*>(tp - off) != 0) {
                return reinterpret_cast<void*>(1002); // fresh static TLS reads zero
            }
            // Fetches the thread pointer through gs and then stores relative to it, so the write
            // depends on this thread's gs base. Thread 3 at offset 16 writes 3016, a value that
            // tells both the thread and the offset.
            asm volatile("movq %%gs:0, %%rax\n\tmovq %0, (%%rax,%1)"
                         :
                         : "r"(id * 1000 + off), "r"(-static_cast<s64>(off))
                         : "rax", "memory");
        }
        // All threads write before any reads back. If two blocks overlapped, one pattern would
        // have replaced the other by then and the comparison would show it.
        ++written;
        while (written.load() < 8) {
            std::this_thread::yield();
        }
        u64 bad = 0;
        for (u32 off = 8; off <= 64; off += 8) {
            u64 value;
            asm volatile("movq %%gs:0, %%rax\n\tmovq (%%rax,%1), %0"
                         : "=r"(value)
                         : "r"(-static_cast<s64>(off))
                         : "rax");
            // Adds one for each word that does not match, so an exit value of null means all eight
            // were intact.
            bad += value != id * 1000 + off;
        }
        return reinterpret_cast<void*>(bad);
    };
    std::vector<Pthread*> threads;
    for (u64 i = 1; i <= 8; ++i) {
        threads.push_back(Create(body, reinterpret_cast<void*>(i)));
    }
    for (Pthread* thread : threads) {
        EXPECT_EQ(Join(thread), nullptr);
    }
    linker->static_tls_size = saved_size;
}

#ifdef KERNEL_GUEST_TLS_SELF
TEST_F(GuestThreads, EightThreadsSeeTheMainModulesTlsImage) {
    // The console executable's TLS image is copied below each thread's thread pointer; each
    // thread reaches it through gs, through its DTV and through __tls_get_addr.
    auto* linker = LinkerWithGame();
    ASSERT_NE(linker, nullptr);
    static const Core::ModuleTls* tls = nullptr;
    tls = &linker->GetModule(0)->tls;
    ASSERT_GT(tls->init_image_size, 0u);
    // The word right after the initialised part serves as the slot below, so at least eight bytes
    // of the block must lie beyond the copied image.
    ASSERT_GE(tls->image_size, tls->init_image_size + 8);
    static std::atomic<int> written{0};
    written = 0;
    const auto body = [](void* arg) -> void* {
        const u64 id = reinterpret_cast<u64>(arg);
        const u64 tp = ReadGs(0);
        // The module's block begins tls->offset bytes below the thread pointer, and the image copy
        // starts at its lowest address.
        auto* block = reinterpret_cast<u8*>(tp - tls->offset);
        if (std::memcmp(block, reinterpret_cast<const void*>(tls->image_address),
                        tls->init_image_size) != 0) {
            // Each return value from 1 to 4 names one check: the copied image, the DTV entry, the
            // __tls_get_addr result and the final read through gs.
            return reinterpret_cast<void*>(1);
        }
        const u64* dtv = reinterpret_cast<const u64*>(ReadGs(8));
        // A module's entry sits one past its index, so index 1 would be found in dtv[2].
        if (dtv[tls->index + 1] != reinterpret_cast<u64>(block)) {
            return reinterpret_cast<void*>(2);
        }
        struct Index {
            u64 module;
            u64 offset;
        } index{tls->index, tls->init_image_size};
        // Asks for the first word past the image. It must lie in the same block that gs leads to,
        // and read zero because nothing was copied there.
        auto* slot = Fn<u64* (*)(Index*)>("__tls_get_addr")(&index);
        if (reinterpret_cast<u8*>(slot) != block + tls->init_image_size || *slot != 0) {
            return reinterpret_cast<void*>(3);
        }
        *slot = id;
        ++written;
        while (written.load() < 8) {
            std::this_thread::yield();
        }
        u64 value;
        // Reads the word that was written through __tls_get_addr back relative to the thread
        // pointer, at -offset + init_image_size. Agreement shows that both routes reach one and
        // the same block.
        asm volatile("movq %%gs:0, %%rax\n\tmovq (%%rax,%1), %0"
                     : "=r"(value)
                     : "r"(-static_cast<s64>(tls->offset) + static_cast<s64>(tls->init_image_size))
                     : "rax");
        return reinterpret_cast<void*>(value == id ? 0 : 4);
    };
    std::vector<Pthread*> threads;
    for (u64 i = 1; i <= 8; ++i) {
        threads.push_back(Create(body, reinterpret_cast<void*>(i)));
    }
    for (Pthread* thread : threads) {
        EXPECT_EQ(Join(thread), nullptr);
    }
}
#endif

#ifdef KERNEL_GUEST_TLS_SELF
TEST_F(GuestThreads, ExecuteStartsTheGameOnAnEmulatedThread) {
    // Registering the kernel makes the game's main thread one of its own threads: a record,
    // a thread block behind gs, and a host thread named Game:Main.
    auto* linker = LinkerWithGame();
    ASSERT_NE(linker, nullptr);
    struct Seen {
        Pthread* record = nullptr;
        std::string host_name;
        u64 tcb = 0;
    };
    static Seen seen;
    // The hook has to be added before Execute, and it reads the current record, host thread name
    // and gs where it runs, on the game's main thread.
    linker->AddMainThreadHook([](VAddr, u64) {
        seen.record = Kernel::GetCurrentThread();
        seen.host_name = Common::GetCurrentThreadName();
        seen.tcb = ReadGs(0);
    });
    // The program reads its first argument's first character.
    linker->Execute({"eboot.bin", "Zeta"});
    // The fields of seen are written on the other thread, so they may be read only after this
    // wait.
    linker->WaitForMainThread();
    ASSERT_NE(seen.record, nullptr);
    EXPECT_EQ(seen.host_name, "Game:Main");
    EXPECT_EQ(seen.tcb, reinterpret_cast<u64>(seen.record->tcb));
}
#endif

TEST_F(GuestThreads, StacksGuardsAndPlacementMatchTheHostMap) {
    struct Layout : OwnStack {
        u64 rsp;
    };
    static Layout seen;
    const auto body = [](void*) -> void* {
        static_cast<OwnStack&>(seen) = ReadOwnStack();
        asm volatile("movq %%rsp, %0" : "=r"(seen.rsp));
        return nullptr;
    };
    PthreadAttrT attr = nullptr;
    ASSERT_EQ(Kernel::posix_pthread_attr_init(&attr), 0);
    // One byte past 1 MiB, to separate the reported size from the mapped one: the thread is told
    // 0x120001 while the mapping is rounded up to 0x124000.
    ASSERT_EQ(Kernel::posix_pthread_attr_setstacksize(&attr, 0x100001), 0);
    ASSERT_EQ(Kernel::posix_pthread_attr_setguardsize(&attr, 0x4000), 0);
    Join(Create(body, nullptr, &attr));
    Kernel::posix_pthread_attr_destroy(&attr);

    EXPECT_EQ(seen.size, 0x100001u + 0x20000u);
    EXPECT_EQ(seen.guard, 0x4000u);
    const u64 mapped = Common::AlignUp(seen.size, 0x4000);
    EXPECT_GT(seen.rsp, seen.stack);
    EXPECT_LT(seen.rsp, seen.stack + mapped);
    EXPECT_TRUE(::Test::MapsCover(seen.stack, mapped, "rw"));
    // The guard lies outside the reported stack, directly below its lowest address, and has no
    // access rights at all.
    EXPECT_TRUE(::Test::MapsCover(seen.stack - 0x4000, 0x4000, "---"));
    VAddr start = 0, end = 0;
    ASSERT_EQ(Core::GetMemoryManager()->IsStack(seen.stack, &start, &end), 0);
    EXPECT_EQ(start, seen.stack);
    EXPECT_EQ(end, seen.stack + mapped);
    // The same query on the guard gives a range of its own that ends where the stack begins.
    ASSERT_EQ(Core::GetMemoryManager()->IsStack(seen.stack - 0x4000, &start, &end), 0);
    EXPECT_EQ(start, seen.stack - 0x4000) << "the guard is the stack mapping's lowest page";
    EXPECT_EQ(end, seen.stack);

    // The default stack has no guard and is reused, zeroed, by the next thread of its size.
    static u64 first_stack = 0;
    const auto dirty = [](void*) -> void* {
        const u64 addr = ReadOwnStack().stack;
        // Looks only at the lowest 64 KiB, far below the frames of the running thread. A value
        // left there can come only from an earlier user of the stack, and the pattern written
        // afterwards is what the next thread must not find.
        auto* bytes = reinterpret_cast<u8*>(addr);
        u64 nonzero = 0;
        for (u64 i = 0; i < 0x10000; ++i) {
            nonzero += bytes[i] != 0;
        }
        std::memset(bytes, 0xAB, 0x10000);
        first_stack = addr;
        return reinterpret_cast<void*>(nonzero);
    };
    // A size of this test's own, so the cache holds only stacks of these threads.
    PthreadAttrT own_size = nullptr;
    ASSERT_EQ(Kernel::posix_pthread_attr_init(&own_size), 0);
    ASSERT_EQ(Kernel::posix_pthread_attr_setstacksize(&own_size, 0x104000), 0);
    std::vector<u64> stacks;
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(Join(Create(dirty, nullptr, &own_size)), nullptr) << "stacks start zeroed";
        stacks.push_back(first_stack);
    }
    Kernel::posix_pthread_attr_destroy(&own_size);
    // std::unique drops only neighbouring duplicates, so the addresses are sorted first. Twelve
    // threads ran one after another, and fewer than twelve distinct addresses means at least one
    // stack served twice.
    std::sort(stacks.begin(), stacks.end());
    EXPECT_LT(std::unique(stacks.begin(), stacks.end()) - stacks.begin(), 12)
        << "collected stacks are reused";
    // 0x104000 as requested plus the 0x20000 of extra room.
    EXPECT_TRUE(::Test::MapsCover(first_stack, 0x124000, "rw"));
}

TEST_F(GuestThreads, ReusedRecordsAndStacksStayEachThreadsOwn) {
    // Rounds of threads alive together: each round's threads take the records, guest stacks
    // and signal stacks the last round's gave back. Every thread finds its whole stack below
    // its first frame zero (the last user left its calls' frames near the top and a pattern
    // deep down), its guard page, a signal stack no other live thread has, and its own name
    // and thread pointer.
    constexpr int Round = 6;
    constexpr int Rounds = 4;
    constexpr u64 Size = 0x10C000; // this test's own size: the cache holds only its stacks
    struct Seen {
        // Starts at 1 so that a thread that never filled in its entry fails the zero check.
        u64 dirty = 1;
        u64 stack = 0;
        u64 size = 0;
        bool guard = false;
        u64 alt = 0;
        u64 alt_size = 0;
        u64 tcb = 0;
        bool tcb_own = false;
        std::string host_name;
        char name[32]{};
    };
    static std::array<Seen, Round> seen;
    static std::atomic<int> arrived{0};
    const auto body = [](void* arg) -> void* {
        // Nothing has run on this stack below the first frame yet: all of it reads zero.
        u64 rsp;
        asm volatile("movq %%rsp, %0" : "=r"(rsp));
        const auto* self = Kernel::GetCurrentThread();
        const auto* words = static_cast<const u64*>(self->attr.stackaddr_attr);
        u64 dirty = 0;
        // Has to come before any call in this body, as calls leave frames below the stack pointer.
        // Stopping 256 bytes short of it also keeps clear of the 128-byte red zone, which the
        // running function may use without moving the pointer.
        for (const u64* word = words; reinterpret_cast<u64>(word) < rsp - 256; ++word) {
            dirty += *word != 0;
        }
        Seen& mine = seen[reinterpret_cast<u64>(arg)];
        mine.dirty = dirty;
        const OwnStack own = ReadOwnStack();
        mine.stack = own.stack;
        mine.size = own.size;
        mine.guard = own.guard == 0x4000 && ::Test::MapsCover(own.stack - 0x4000, 0x4000, "---");
        stack_t alt{};
        sigaltstack(nullptr, &alt);
        // A disabled signal stack is recorded as 0, which the test treats as having none.
        mine.alt = (alt.ss_flags & SS_DISABLE) ? 0 : reinterpret_cast<u64>(alt.ss_sp);
        mine.alt_size = alt.ss_size;
        mine.tcb = ReadGs(0);
        mine.tcb_own = reinterpret_cast<Core::Tcb*>(mine.tcb)->tcb_thread == self;
        Common::Host::GetCurrentHostThreadName(mine.host_name);
        Fn<s32 (*)(const Pthread*, char*)>("pthread_getname_np")(self, mine.name);
        // Keeps all six threads alive until the last has arrived. Without this a quick thread
        // could end and pass its signal stack on within the round, and a shared address would
        // prove nothing.
        ++arrived;
        while (arrived.load() < Round) {
            std::this_thread::yield();
        }
        // A pattern deep in the stack for the next user to not find.
        std::memset(const_cast<u64*>(words), 0xAB, own.size / 2);
        return nullptr;
    };
    PthreadAttrT attr = nullptr;
    ASSERT_EQ(Kernel::posix_pthread_attr_init(&attr), 0);
    ASSERT_EQ(Kernel::posix_pthread_attr_setstacksize(&attr, Size), 0);
    ASSERT_EQ(Kernel::posix_pthread_attr_setguardsize(&attr, 0x4000), 0);
    // These two gather addresses over all rounds to show reuse, whereas the live sets inside the
    // loop start empty each round to show that threads alive together share nothing.
    std::set<u64> stacks, alt_stacks;
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        // Cleared while no thread of a round is running: the last round was joined, and the next
        // is not created yet.
        seen = {};
        arrived = 0;
        std::vector<Pthread*> threads;
        for (u64 i = 0; i < Round; ++i) {
            const std::string name = "Reuse" + std::to_string(round) + "_" + std::to_string(i);
            threads.push_back(Create(body, reinterpret_cast<void*>(i), &attr, GuestText(name)));
        }
        for (Pthread* thread : threads) {
            Join(thread);
        }
        std::set<u64> live_alt, live_tcb;
        for (u64 i = 0; i < Round; ++i) {
            const Seen& s = seen[i];
            const std::string name = "Reuse" + std::to_string(round) + "_" + std::to_string(i);
            EXPECT_EQ(s.dirty, 0u) << "thread " << i << " got a stack that was not cleared";
            EXPECT_EQ(s.size, Size + 0x20000);
            EXPECT_TRUE(s.guard) << "thread " << i;
            EXPECT_NE(s.alt, 0u) << "thread " << i << " has no signal stack";
            EXPECT_GE(s.alt_size, 128u * 1024);
            EXPECT_TRUE(s.tcb_own) << "thread " << i;
            EXPECT_STREQ(s.name, name.c_str());
            EXPECT_EQ(s.host_name, name);
            live_alt.insert(s.alt);
            live_tcb.insert(s.tcb);
            stacks.insert(s.stack);
            alt_stacks.insert(s.alt);
        }
        EXPECT_EQ(live_alt.size(), static_cast<std::size_t>(Round))
            << "threads alive together share a signal stack";
        EXPECT_EQ(live_tcb.size(), static_cast<std::size_t>(Round));
    }
    Kernel::posix_pthread_attr_destroy(&attr);
    // The rounds ran on reused stacks and records, so the checks above were of reuse.
    EXPECT_LT(stacks.size(), static_cast<std::size_t>(Round * Rounds));
    EXPECT_LT(alt_stacks.size(), static_cast<std::size_t>(Round * Rounds));
}

TEST_F(GuestThreads, GameSuppliedStacksAreUsedAsGiven) {
    VAddr stack = 0;
    ASSERT_EQ(Core::GetMemoryManager()->MapMemory(
                  &stack, 0, 0x40000, Core::MemoryProt::CpuReadWrite, Core::MemoryMapFlags::NoFlags,
                  Core::VMAType::Flexible, "game stack"),
              0);
    PthreadAttrT attr = nullptr;
    ASSERT_EQ(Kernel::posix_pthread_attr_init(&attr), 0);
    ASSERT_EQ(Kernel::posix_pthread_attr_setstack(&attr, reinterpret_cast<void*>(stack), 0x40000),
              0);
    static u64 rsp = 0;
    Pthread* thread = Create(
        [](void*) -> void* {
            asm volatile("movq %%rsp, %0" : "=r"(rsp));
            return nullptr;
        },
        nullptr, &attr);
    // Read while the record is still this thread's, before the join. A stack the library makes
    // itself would be 0x20000 larger than asked for.
    EXPECT_EQ(thread->attr.stacksize_attr, 0x40000u) << "no extra room on the game's stack";
    Join(thread);
    Kernel::posix_pthread_attr_destroy(&attr);
    EXPECT_GT(rsp, stack);
    EXPECT_LT(rsp, stack + 0x40000);
}

TEST_F(GuestThreads, SchedulingAffinityAndIdentity) {
    static s32 results[12];
    const auto body = [](void*) -> void* {
        Pthread* self = Fn<Pthread* (*)()>("pthread_self")();
        s32 policy = 0, prio = 0;
        const s32 high = 5000;
        results[0] =
            Fn<s32 (*)(Pthread*, s32, const s32*)>("pthread_setschedparam")(self, 2, &high);
        Fn<s32 (*)(Pthread*, s32*, s32*)>("pthread_getschedparam")(self, &policy, &prio);
        results[1] = policy;
        results[2] = prio;
        results[3] = Fn<s32 (*)()>("sched_yield")();
        // The scePthread form reports the null handle as 0x80020003, which is 3 on top of
        // 0x80020000, where the pthread calls above return a bare number.
        results[4] = Fn<s32 (*)(Pthread*, s32*)>("scePthreadGetprio")(nullptr, &prio);
        results[5] = Fn<s32 (*)(s32)>("sched_get_priority_max")(2);
        results[6] = Fn<s32 (*)(s32)>("sched_get_priority_min")(1);
        u64 mask = 0;
        Fn<s32 (*)(Pthread*, u64)>("scePthreadSetaffinity")(self, 0x3);
        Fn<s32 (*)(Pthread*, u64*)>("scePthreadGetaffinity")(self, &mask);
        results[7] = static_cast<s32>(mask);
        // A size past the 16-byte mask is refused, and nothing past the mask is written.
        std::array<u8, 24> buffer{};
        using Affinity = s32 (*)(Pthread*, u64, void*);
        results[8] = Fn<Affinity>("pthread_getaffinity_np")(self, buffer.size(), buffer.data());
        results[9] = Fn<Affinity>("pthread_setaffinity_np")(self, buffer.size(), buffer.data());
        // 16 bytes is the full size of the mask. The buffer has 24, so byte 16 shows whether the
        // call wrote past the end, while byte 0 must hold the 0x3 set earlier.
        results[10] = Fn<Affinity>("pthread_getaffinity_np")(self, 16, buffer.data());
        results[11] = buffer[0] == 0x3 && buffer[16] == 0 ? 1 : 0;
        return nullptr;
    };
    Join(Create(body, nullptr));
    // The checks run here and not in the body: the thread only stores its results, and the join
    // above makes them complete.
    EXPECT_EQ(results[8], 22);
    EXPECT_EQ(results[9], 22);
    EXPECT_EQ(results[10], 0);
    EXPECT_EQ(results[11], 1);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 2);
    EXPECT_EQ(results[2], 5000);
    EXPECT_EQ(results[3], 0);
    EXPECT_EQ(static_cast<u32>(results[4]), 0x80020003u);
    EXPECT_EQ(results[5], 22);
    EXPECT_EQ(results[6], 256);
    EXPECT_EQ(results[7], 0x3);
}

TEST_F(GuestThreads, HostWorkersRunAsGuestThreads) {
    Kernel::Thread idle;
    idle.Join(); // never ran: nothing to wait for
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> was_guest{false};
    Kernel::Thread worker;
    worker.Run([&](std::stop_token token) {
        was_guest = Kernel::GetCurrentThread() != nullptr;
        while (!token.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        saw_stop = true;
    });
    // Nothing else in the test asks the worker to stop, so Join has to request it before waiting.
    // The worker loops until its token says so.
    worker.Join();
    EXPECT_TRUE(was_guest);
    EXPECT_TRUE(saw_stop);
}

// Moves the stack pointer to `bottom` (the lowest byte of a stack) and pushes: the push faults
// in the guard page below. The fault handler resumes at ExhaustedStackResume with the stack
// pointer saved in exhausted_stack_rsp; returns 1 then.
extern "C" int ExhaustStack(u64 bottom);
// A label inside the assembly below, declared as an array so that its name gives the address to
// resume at. It is not meant to be called.
extern "C" char ExhaustedStackResume[];
extern "C" u64 exhausted_stack_rsp;
// Written by ExhaustStack before it gives up its stack, then read by the fault handler and again
// at the resume label. C linkage keeps the name as the assembly spells it.
u64 exhausted_stack_rsp = 0;
// The return address lies on the original stack, so the saved pointer must be back in rsp before
// ret. If the push did not fault, ud2 would raise an illegal instruction and stop the run there.
asm(R"(
    .text
    .globl ExhaustStack
    .globl ExhaustedStackResume
ExhaustStack:
    movq %rsp, exhausted_stack_rsp(%rip)
    movq %rdi, %rsp
    pushq $0
    ud2
ExhaustedStackResume:
    movq exhausted_stack_rsp(%rip), %rsp
    movl $1, %eax
    ret
)");

TEST_F(GuestThreads, FaultsOnAnExhaustedGuestStackReachTheHandler) {
    struct Seen {
        bool alt_stack;
        u64 fault;
        int resumed;
    };
    static Seen seen;
    static u64 bottom = 0;
    const auto handler = [](void* context, void* address) -> bool {
        const u64 fault = reinterpret_cast<u64>(address);
        // Claims only faults within one page below the stack; a push at the lowest byte writes at
        // bottom - 8, which is in that range. Any other fault is declined, and a bottom of 0
        // switches the handler off altogether.
        if (bottom == 0 || fault >= bottom || fault < bottom - Core::GuestPageSize) {
            return false;
        }
        seen.fault = fault;
        Common::Host::SetContextReg(context, Common::Host::ContextReg::Rip,
                                    reinterpret_cast<u64>(ExhaustedStackResume));
        // The interrupted code has its stack pointer at the exhausted end, so the handler moves
        // that back together with the instruction pointer.
        Common::Host::SetContextReg(context, Common::Host::ContextReg::Rsp, exhausted_stack_rsp);
        return true;
    };
    ASSERT_TRUE(Core::SignalDispatch::Instance().RegisterAccessViolationHandler(handler, 7));
    const auto body = [](void*) -> void* {
        stack_t current{};
        // The fault comes with no stack left to run on, so the handler can be reached only if this
        // thread has an alternate signal stack enabled.
        seen.alt_stack = sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
        bottom = ReadOwnStack().stack;
        seen.resumed = ExhaustStack(bottom);
        // The handler stays registered after the test, so clearing this makes it ignore later
        // faults.
        bottom = 0;
        return nullptr;
    };
    seen = {};
    PthreadAttrT attr = nullptr;
    ASSERT_EQ(Kernel::posix_pthread_attr_init(&attr), 0);
    // A guard has to be asked for here, because the default stack comes without one.
    ASSERT_EQ(Kernel::posix_pthread_attr_setguardsize(&attr, Core::GuestPageSize), 0);
    Join(Create(body, nullptr, &attr));
    Kernel::posix_pthread_attr_destroy(&attr);
    EXPECT_TRUE(seen.alt_stack);
    EXPECT_EQ(seen.resumed, 1);
    EXPECT_NE(seen.fault, 0u);
}

namespace {

// The game's heap as the linker and the kernel call it: a probe on another thread checks
// that the linker's lock is free while it runs.
std::atomic<int> g_heap_calls{0};
std::atomic<int> g_heap_calls_under_lock{0};

void* CheckingAllocate(u64 size) {
    ++g_heap_calls;
    // The attempt is made on a separate thread because trying a mutex from the thread that may
    // hold it gives no dependable answer. The probe is joined before the allocation goes on, so
    // the counters are settled when the call returns.
    std::thread probe([] {
        auto& mutex = Core::Linker::Instance()->GetMutex();
        if (mutex.try_lock()) {
            mutex.unlock();
        } else {
            ++g_heap_calls_under_lock;
        }
    });
    probe.join();
    return std::malloc(size);
}

void CheckingFree(void* block) {
    std::free(block);
}

} // namespace

TEST_F(GuestThreads, TheGamesAllocatorRunsWithoutTheLinkersLock) {
    static const u64 heap[2] = {reinterpret_cast<u64>(&CheckingAllocate),
                                reinterpret_cast<u64>(&CheckingFree)};
    auto* linker = Core::Linker::Instance();
#ifdef KERNEL_GUEST_TLS_SELF
    // Loads the game before the checking heap is installed, so that loading adds nothing to the
    // counts.
    ASSERT_NE(LinkerWithGame(), nullptr);
#endif
    g_heap_calls = 0;
    g_heap_calls_under_lock = 0;
    linker->SetHeapApi(reinterpret_cast<VAddr>(heap));
    // A thread made by a guest thread gets its block from the game's heap; so does the block
    // of a module whose TLS is not in the thread's static area (here: the game's, its DTV
    // entry cleared).
    const auto inner = [](void*) -> void* {
#ifdef KERNEL_GUEST_TLS_SELF
        const u64 index = Core::Linker::Instance()->GetModule(0)->tls.index;
        u64* dtv = reinterpret_cast<Core::Tcb*>(ReadGs(0))->tcb_dtv;
        const u64 static_block = dtv[index + 1];
        // With its entry cleared, the module looks as if it had no block on this thread, so
        // __tls_get_addr has to allocate one from the game's heap.
        dtv[index + 1] = 0;
        struct {
            u64 module;
            u64 offset;
        } tls_index{index, 8};
        auto* dynamic = Fn<u8* (*)(void*)>("__tls_get_addr")(&tls_index);
        // The lookup asked for offset 8, so the block itself starts 8 bytes earlier. It counts as
        // fresh when it is not the static block.
        const bool fresh = dynamic != nullptr && dynamic - 8 != reinterpret_cast<u8*>(static_block);
        // The static block's address goes back before the thread ends. From then on the DTV no
        // longer names the new block, which is why it is freed by hand on the next line.
        dtv[index + 1] = static_block;
        CheckingFree(dynamic - 8);
        return reinterpret_cast<void*>(fresh ? 0 : 1);
#else
        return nullptr;
#endif
    };
    static Kernel::PthreadEntryFunc inner_body;
    inner_body = inner;
    // The outer thread is created by the host's test thread, so its own block does not come from
    // the game's heap. Only the inner one is made by a guest thread, as the case needs.
    const auto outer = [](void*) -> void* { return Join(Create(inner_body, nullptr)); };
    EXPECT_EQ(Join(Create(outer, nullptr)), nullptr);
    linker->SetHeapApi(0);
#ifdef KERNEL_GUEST_TLS_SELF
    // One call for the inner thread's block and one for the module block that was looked up with a
    // cleared entry.
    EXPECT_EQ(g_heap_calls.load(), 2);
#else
    EXPECT_EQ(g_heap_calls.load(), 1);
#endif
    EXPECT_EQ(g_heap_calls_under_lock.load(), 0);
}

TEST_F(GuestThreads, NewStacksGoDownTheStackAreaAroundTheGamesMappings) {
    // Sizes of this test's own, so no cached stack is reused.
    using Seen = OwnStack;
    static Seen seen;
    const auto body = [](void*) -> void* {
        seen = ReadOwnStack();
        return nullptr;
    };
    // Runs a thread that records its own stack and joins it before returning, so the layout is
    // complete. The sizes used below stay multiples of 0x4000 after the extra 0x20000, so no
    // rounding gap disturbs the address comparisons.
    const auto new_stack = [&](u64 size) {
        PthreadAttrT attr = nullptr;
        EXPECT_EQ(Kernel::posix_pthread_attr_init(&attr), 0);
        EXPECT_EQ(Kernel::posix_pthread_attr_setstacksize(&attr, size), 0);
        EXPECT_EQ(Kernel::posix_pthread_attr_setguardsize(&attr, Core::GuestPageSize), 0);
        Join(Create(body, nullptr, &attr));
        Kernel::posix_pthread_attr_destroy(&attr);
        return seen;
    };
    constexpr u64 StackAreaTop = 0x7EFDF4000ULL;
    const Seen first = new_stack(0x13C000);
    const Seen second = new_stack(0x138000);
    EXPECT_LE(first.stack + first.size, StackAreaTop);
    EXPECT_GT(first.stack, 0x400000000ULL) << "in the stack area, far from the low mappings";
    // One guard page separates the two stacks, so the second one's upper end meets the lower end
    // of the first one's guard.
    EXPECT_EQ(second.stack + second.size, first.stack - Core::GuestPageSize)
        << "the next stack ends where the one before begins (below its guard)";

    // The game maps at a fixed address right where the next stack would go: the stack goes
    // below it, and the mapping is left as it is.
    auto* memory = Core::GetMemoryManager();
    // The 64 KiB that end where the second stack's guard begins, which is where the upper end of
    // the next stack would otherwise be.
    const VAddr fixed = second.stack - Core::GuestPageSize - 0x10000;
    VAddr out = 0;
    ASSERT_EQ(memory->MapMemory(&out, fixed, 0x10000, Core::MemoryProt::CpuReadWrite,
                                Core::MemoryMapFlags::Fixed, Core::VMAType::Flexible, "fixed"),
              0);
    std::memset(reinterpret_cast<void*>(fixed), 0x5A, 0x10000);
    const Seen third = new_stack(0x134000);
    EXPECT_LE(third.stack + third.size, fixed);
    // The topmost byte of the mapping is the first that a stack placed there would overwrite,
    // since stacks grow downwards.
    EXPECT_EQ(*reinterpret_cast<const u8*>(fixed + 0xFFFF), 0x5A);
    VAddr start = 0, end = 0;
    // The query succeeds for an address that is no stack too, and then reports a start of 0.
    ASSERT_EQ(memory->IsStack(fixed, &start, &end), 0);
    EXPECT_EQ(start, 0u) << "still the game's mapping, not a stack";
    EXPECT_EQ(memory->UnmapMemory(fixed, 0x10000), 0);
}
