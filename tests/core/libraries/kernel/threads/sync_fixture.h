#pragma once

// Helpers for the synchronisation tests: registered functions looked up as the game would
// call them, and host threads that run with guest thread records (no guest window needed).
#include "core/aerolib/nid.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/kernel/time.h"
#include "core/loader/symbols_resolver.h"
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace SyncTest {

namespace Kernel = Libraries::Kernel;

inline Core::Loader::SymbolsResolver& Symbols() {
    static Core::Loader::SymbolsResolver* sym = [] {
        auto* table = new Core::Loader::SymbolsResolver();
        Kernel::RegisterLib(table);
        return table;
    }();
    return *sym;
}

/// The registered function of a console name.
template <typename F>
F Fn(std::string_view name, std::string_view library = "libkernel") {
    const auto* record = Symbols().FindSymbol(Core::AeroLib::NidOfName(name), library, "libkernel");
    EXPECT_NE(record, nullptr) << name << " in " << library;
    return record ? reinterpret_cast<F>(record->address) : nullptr;
}

/// A host thread with its own guest thread record, joined on destruction. Records outlive
/// their threads for the whole test program: a waker may post a record's wake semaphore just
/// after its thread returned, as in the emulated kernel, where records are kept for reuse.
/// Joins are bounded: a thread that does not end within JoinLimit (a wait that is never
/// released) fails the test and ends the test program, which cannot go on past it.
class RecordThread {
public:
    static constexpr std::chrono::seconds JoinLimit{30};

    explicit RecordThread(std::function<void()> body, s32 prio = 700) : record{NewRecord()} {
        record->attr.prio = prio;
        thread = std::thread([this, body = std::move(body)] {
            Kernel::SetCurrentThread(record);
            body();
            Kernel::SetCurrentThread(nullptr);
            std::scoped_lock lock{done_mutex};
            done = true;
            done_cv.notify_all();
        });
    }
    ~RecordThread() { Join(); }
    void Join() {
        if (!thread.joinable()) {
            return;
        }
        {
            std::unique_lock lock{done_mutex};
            if (!done_cv.wait_for(lock, JoinLimit, [this] { return done; })) {
                ADD_FAILURE() << "a test thread did not end within " << JoinLimit.count()
                              << " s";
                std::fflush(nullptr);
                std::_Exit(1);
            }
        }
        thread.join();
    }
    Kernel::Pthread* Record() const { return record; }

private:
    static Kernel::Pthread* NewRecord() {
        static std::mutex lock;
        static auto* kept = new std::vector<std::unique_ptr<Kernel::Pthread>>();
        std::scoped_lock guard{lock};
        return kept->emplace_back(std::make_unique<Kernel::Pthread>()).get();
    }

    Kernel::Pthread* record;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::thread thread;
};

/// Gives the test's own thread a guest thread record.
class SyncFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Symbols(); }
    void SetUp() override { Kernel::SetCurrentThread(&self); }
    void TearDown() override { Kernel::SetCurrentThread(nullptr); }

    Kernel::Pthread self;
};

/// Polls pred every millisecond for up to 10 s (generous for a loaded machine).
inline bool WaitFor(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline s64 ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

/// The real-time clock seconds from now, as a guest timespec.
inline Kernel::OrbisKernelTimespec RealtimeIn(s64 seconds) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Kernel::OrbisKernelTimespec{now.tv_sec + seconds, now.tv_nsec};
}

/// A hardware watchpoint on the calling thread's reads and writes of the `len` (4 or 8) bytes
/// at `word`, each followed by `signal` on this thread: a test's handler can look at a
/// thread's state, or hold the thread, right after it touched the word. -1 when the system
/// does not give one.
inline int WatchOnThisThread(const void* word, int len, int signal) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof(attr);
    attr.bp_type = HW_BREAKPOINT_RW;
    attr.bp_addr = reinterpret_cast<u64>(word);
    attr.bp_len = len == 8 ? HW_BREAKPOINT_LEN_8 : HW_BREAKPOINT_LEN_4;
    attr.sample_period = 1;
    attr.wakeup_events = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    if (fd < 0) {
        return -1;
    }
    const f_owner_ex owner{F_OWNER_TID, static_cast<pid_t>(syscall(SYS_gettid))};
    if (fcntl(fd, F_SETFL, O_ASYNC) != 0 || fcntl(fd, F_SETSIG, signal) != 0 ||
        fcntl(fd, F_SETOWN_EX, &owner) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace SyncTest
