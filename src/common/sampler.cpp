/*
 * Samples registered threads by stopping them one at a time with a signal, copying their stack and
 * counting where they were. A thread registers itself with Add, and the first one accepted starts
 * the sampler thread, whose Run loop calls Sample for the records. Sample trades registers and
 * release with SampleHandler through the single g_slot, then passes the copy through WalkStack and
 * RecordSample into the record's ring and counters. Report prints and clears the counters at
 * intervals, while ReportSlowFrame reads only the rings. One mutex is held for a whole tick, so
 * registration, removal and slow-frame counting wait for it.
 */
#include "common/sampler.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <link.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <ucontext.h>
#include <unistd.h>
#include "common/env_switch.h"
#include "common/host/futex.h"
#include "common/host/thread.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/thread.h"

namespace Common::Sampler {

namespace {

// Eight minutes from the start of Run. After that samples still go into the rings, but the
// counters and the periodic report stand still.
constexpr s64 StatisticsWindowNs = 480'000'000'000;
constexpr std::size_t MaxCopy = 4 << 20;
constexpr s64 ParkBoundNs = 5'000'000;

int SampleSignal() {
    return SIGRTMIN + 5; // +3 is the kernel interrupt's, +4 the debug pause's
}

// The handshake with a sampled thread's handler. The request word holds the target's thread
// id above a phase (requested, claimed, parked), so only the target can claim it; the handler
// then sleeps on the release generation, which only moves on, so a wake meant for one park
// can never leave another asleep.
enum Phase : u32 { Idle = 0, Requested = 1, Claimed = 2, Parked = 3 };
// The phase takes the low two bits and the thread id the rest: thread 1000 gives 4001 when
// requested, 4002 when claimed and 4003 when parked. Linux thread ids stay within 22 bits, so the
// shift loses nothing.
constexpr u32 Request(int tid, Phase phase) {
    return (static_cast<u32>(tid) << 2) | phase;
}
struct SampleSlot {
    std::atomic<u32> request{Idle};
    std::atomic<u32> release{0};
    // Plain fields, kept in order by the request word: the handler writes them before it stores
    // Parked with release order, and the sampler reads them only after loading Parked with acquire
    // order.
    u64 rip = 0;
    u64 rsp = 0;
    u64 rbp = 0;
};
SampleSlot g_slot;

void SampleHandler(int, siginfo_t*, void* raw) {
    // Atomics, three register reads and futex calls only: the thread may hold any lock.
    const int saved_errno = errno;
    const int self = static_cast<int>(syscall(SYS_gettid));
    u32 expected = Request(self, Requested);
    // A signal that arrives after the sampler has withdrawn its request fails this exchange, and
    // the handler returns without parking.
    if (g_slot.request.compare_exchange_strong(expected, Request(self, Claimed),
                                               std::memory_order_acq_rel)) {
        // Read before Parked is published. Read later, it could already include the sampler's
        // increment for this park, and the thread would sleep until some later sample released it.
        const u32 generation = g_slot.release.load(std::memory_order_acquire);
        const auto& regs = static_cast<ucontext_t*>(raw)->uc_mcontext.gregs;
        g_slot.rip = static_cast<u64>(regs[REG_RIP]);
        g_slot.rsp = static_cast<u64>(regs[REG_RSP]);
        g_slot.rbp = static_cast<u64>(regs[REG_RBP]);
        g_slot.request.store(Request(self, Parked), std::memory_order_release);
        Host::FutexWake(g_slot.request, INT32_MAX);
        // The value is tested again after every wake, because a futex wait may return without the
        // generation having moved.
        while (g_slot.release.load(std::memory_order_acquire) == generation) {
            Host::FutexWait(g_slot.release, generation);
        }
    }
    // The interrupted code may stand between a failed call and its look at errno, which the system
    // calls above can change.
    errno = saved_errno;
}

bool InstallSampleHandler() {
    // Runs once for the process; a failure is remembered too, so later callers get the same answer
    // without another try. SA_ONSTACK uses the thread's alternate signal stack where it has one,
    // and SA_RESTART lets restartable system calls go on after the sample.
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = &SampleHandler;
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        return sigaction(SampleSignal(), &action, nullptr) == 0;
    }();
    return installed;
}

/// Copies up to size bytes from src, stopping at the first unreadable page: page-sized pieces
/// batched into few system calls, nothing allocated (a sampled thread is parked meanwhile).
std::size_t CopyReadable(u8* dst, u64 src, std::size_t size) {
    constexpr std::size_t Page = 4096;
    constexpr std::size_t Batch = 64;
    const pid_t self = getpid();
    std::size_t done = 0;
    while (done < size) {
        iovec local[Batch];
        iovec remote[Batch];
        std::size_t pieces = 0;
        std::size_t asked = 0;
        u64 at = src + done;
        // Each piece ends at a page boundary: from 0x1ff0 the first is 16 bytes and the next ones
        // 4096. process_vm_readv transfers whole pieces or none of them, so a short result ends
        // exactly where the readable pages end. A batch covers at most 256 KiB.
        while (pieces < Batch && done + asked < size) {
            const std::size_t chunk = std::min(size - done - asked, Page - (at % Page));
            local[pieces] = {dst + done + asked, chunk};
            remote[pieces] = {reinterpret_cast<void*>(at), chunk};
            asked += chunk;
            at += chunk;
            ++pieces;
        }
        ssize_t got;
        do {
            got = process_vm_readv(self, local, pieces, remote, pieces, 0);
        } while (got < 0 && errno == EINTR);
        // An unreadable address makes the call fail instead of faulting this process. What earlier
        // batches copied still counts.
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < asked) {
            break; // the first unreadable page
        }
    }
    return done;
}

bool AcceptedInLight(std::string_view name) {
    return name == "gpu" || name == "recorder" || name == "draw" || name == "game";
}

class State {
public:
    State() {
        void* area = mmap(nullptr, MaxCopy, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
        // Without the buffer the sampler thread still runs and watches for stop, but takes no
        // samples.
        copy = area == MAP_FAILED ? nullptr : static_cast<u8*>(area);
        if (copy) {
            std::memset(copy, 0, MaxCopy); // touched now, not while a thread is parked
        }
    }

    ~State() {
        {
            // The lock covers only the flag. Run needs the mutex to see stop, so joining while
            // holding it would deadlock.
            std::scoped_lock lock{mutex};
            stop = true;
        }
        if (thread.joinable()) {
            thread.join();
        }
    }

    // Must run on the thread to be sampled, since the id and the stack bounds are taken from the
    // caller. Nothing checks for an earlier record, so a thread may hold several under different
    // names and is then sampled once for each.
    void Add(std::string_view name) {
        auto record = std::make_unique<ThreadRecord>();
        record->name = std::string{name};
        record->tid = static_cast<int>(gettid());
        record->game = name == "game" || name == "jobs";
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* low = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &low, &size) == 0) {
                record->stack_low = reinterpret_cast<u64>(low);
                record->stack_high = record->stack_low + size;
            }
            pthread_attr_destroy(&attr);
        }
        // The handler has to be in place before the record becomes visible to the sampler: the
        // default action of a real-time signal ends the process.
        if (!InstallSampleHandler()) {
            LOG_WARNING(Common, "Sampler: can't sample thread {}", name);
            return;
        }
        std::scoped_lock lock{mutex};
        records.push_back(std::move(record));
        if (!started) {
            started = true;
            // The image bounds are set before the thread starts, and Sample relies on them to tell
            // the program's own code from other addresses.
            std::tie(own_begin, own_end) = OwnImage();
            LOG_INFO(Common, "Sampler: started, {} loaded at {:#x}", ModuleFileName(own_begin),
                     own_begin);
            thread = std::thread{[this] { Run(); }};
            Perf::SetSlowFrameSink(&Sampler::ReportSlowFrame);
        }
    }

    // Drops every record of the calling thread, whatever its name. Waiting for the mutex lets a
    // running tick finish first, so no sample is using a record when it is destroyed.
    void Remove() {
        const int tid = static_cast<int>(gettid());
        std::scoped_lock lock{mutex};
        std::erase_if(records, [tid](const auto& record) { return record->tid == tid; });
    }

    void Remove(std::string_view name) {
        const int tid = static_cast<int>(gettid());
        std::scoped_lock lock{mutex};
        std::erase_if(records, [tid, name](const auto& record) {
            return record->tid == tid && record->name == name;
        });
    }

    void ReportSlowFrame(u64 frame_start);

    // Looks only at the first record of that name. The callback runs under the mutex, which is not
    // recursive, so it must not call Add, Remove or ReportSlowFrame, and it must not keep the
    // reference after returning.
    bool Inspect(std::string_view name, void (*look)(const ThreadRecord&, void*), void* data) {
        std::scoped_lock lock{mutex};
        for (const auto& record : records) {
            if (record->name == name) {
                look(*record, data);
                return true;
            }
        }
        return false;
    }

private:
    void Run();
    void Sample(ThreadRecord& record, s64 now);
    void Report(double seconds);

    std::mutex mutex; // every field and record, each whole tick
    std::vector<std::unique_ptr<ThreadRecord>> records;
    u8* copy = nullptr;
    u64 own_begin = 0;
    u64 own_end = 0;
    bool statistics = true;
    bool started = false;
    bool stop = false;
    std::thread thread;
};

State& GetState() {
    static State state;
    return state;
}

void State::Run() {
    SetCurrentThreadName("VantorEmberlin:Sampler");
    Host::RaiseCurrentThreadPriority();
    const Mode mode = CurrentMode();
    // Full mode pauses 4 ms between ticks and reports every 30 s; Light mode pauses 20 ms and
    // reports every 60 s.
    const s64 period = mode == Mode::Full ? 4'000'000 : 20'000'000;
    const s64 report_interval = mode == Mode::Full ? 30'000'000'000 : 60'000'000'000;
    const s64 start = Perf::NowNs();
    s64 last_report = start;
    while (true) {
        // Relative to the end of the last tick: a slow tick (threads that do not answer) still
        // leaves Add, Remove and the slow-frame report their turn at the mutex.
        const timespec pause{0, period};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        std::scoped_lock lock{mutex};
        if (stop) {
            return;
        }
        if (!copy) {
            continue;
        }
        const s64 now = Perf::NowNs();
        statistics = now - start < StatisticsWindowNs;
        for (const auto& record : records) {
            // Once the statistics window is over, Light mode no longer stops game threads at all;
            // the other threads go on filling their rings.
            if (mode == Mode::Light && !statistics && record->game) {
                continue;
            }
            Sample(*record, now);
        }
        if (statistics && now - last_report >= report_interval) {
            // Symbol lookup and logging are long work compared with a sample, so they run at
            // lowered priority. It is raised again before the next tick, where a delay would keep
            // a sampled thread parked for longer.
            Host::LowerCurrentThreadPriority();
            Report(static_cast<double>(now - last_report) / 1e9);
            Host::RaiseCurrentThreadPriority();
            last_report = now;
        }
    }
}

void State::Sample(ThreadRecord& record, s64 now) {
    const s64 asked = Perf::NowNs();
    const u32 requested = Request(record.tid, Requested);
    // The request is stored before the signal is sent, since a handler that ran first would find
    // nothing to claim.
    g_slot.request.store(requested, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), record.tid, SampleSignal()) != 0) {
        // The signal could not be sent, for instance because the thread has ended, so the request
        // is withdrawn and this sample dropped.
        g_slot.request.store(Idle, std::memory_order_release);
        return;
    }
    const s64 deadline = Perf::NowNs() + ParkBoundNs;
    u32 seen;
    while ((seen = g_slot.request.load(std::memory_order_acquire)) !=
           Request(record.tid, Parked)) {
        // Giving up is possible only while the request is unclaimed. The exchange settles the race
        // with the handler: either the sampler takes the request back, or the handler has claimed
        // it and the sampler must stay to release the thread. A signal delivered later finds no
        // request, or answers the next one for the same thread.
        if (seen == requested && Perf::NowNs() >= deadline) {
            u32 expected = requested;
            if (g_slot.request.compare_exchange_strong(expected, Idle)) {
                return; // never answered: skipped this tick
            }
            continue; // claimed just now: it parks at once
        }
        // The wait is bounded so that the deadline is checked even when no wake comes.
        Host::FutexWaitFor(g_slot.request, seen, 1'000'000);
    }
    // Parked: only the copy until the release (no heap, no log, no lock).
    StackCopy taken{g_slot.rip, g_slot.rsp, g_slot.rbp, {}};
    std::size_t size = 0;
    // On the thread's recorded stack the copy ends at the stack's top: with the top at 0x9000 and
    // rsp at 0x8f00, 0x100 bytes are taken. Either way MaxCopy is the limit.
    if (taken.rsp >= record.stack_low && taken.rsp < record.stack_high) {
        size = std::min<std::size_t>(record.stack_high - taken.rsp, MaxCopy);
        size = CopyReadable(copy, taken.rsp, size);
    } else {
        size = CopyReadable(copy, taken.rsp, MaxCopy); // a guest stack: as far as readable
    }
    g_slot.request.store(Idle, std::memory_order_release);
    // The generation moves only after the copy is complete, because the thread changes its stack
    // as soon as it runs. It also moves before the wake: a handler just about to sleep then finds
    // the value changed and does not wait.
    g_slot.release.fetch_add(1, std::memory_order_acq_rel);
    Host::FutexWake(g_slot.release, INT32_MAX);
    // Measured from before the request to after the wake, so it includes signal delivery and is
    // not the bare time parked.
    record.shortest_park_ns =
        std::min(record.shortest_park_ns, static_cast<u64>(Perf::NowNs() - asked));

    // A view of the shared buffer, valid until the next sample overwrites it. Walking it and
    // looking up symbols can therefore wait until the thread runs again.
    taken.bytes = {copy, size};
    const Frames frames = WalkStack(taken, record.game, own_begin, own_end);
    if (frames.count == 0) {
        return;
    }
    std::array<u64, MaxFrames> functions{};
    for (std::size_t i = 0; i < frames.count; ++i) {
        const u64 pc = frames.pcs[i];
        // Only addresses in the program's image are turned into function starts. Others stay as
        // they are, so two places in one guest function count as two entries.
        const bool own = pc >= own_begin && pc < own_end;
        // Return addresses point after their call: look the function up from the call.
        functions[i] = own ? FunctionStart(i == 0 ? pc : pc - 1) : pc;
    }
    RecordSample(record, frames, {functions.data(), frames.count}, now, statistics, own_begin,
                 own_end);
}

void State::Report(double seconds) {
    const bool full = CurrentMode() == Mode::Full;
    for (const auto& r : records) {
        // Threads without samples are skipped, which also keeps the percentages below from
        // dividing by zero.
        if (r->samples == 0) {
            continue;
        }
        LOG_INFO(Common, "Sampler: thread {}, {} samples over {:.0f} s, {:.1f}% in game code",
                 r->name, r->samples, seconds,
                 100.0 * static_cast<double>(r->game_samples) / static_cast<double>(r->samples));
        PrintTable(*r, "self", r->self_counts, 15);
        PrintTable(*r, "own", r->own_counts, 25);
        PrintTable(*r, "total", r->total_counts, full ? 80 : 30);
        // A limit of 0 makes PrintTable return at once, so Light mode prints no single call sites.
        PrintTable(*r, "at", r->at_counts, full ? 150 : 0);
        // The count comes first in the tuple, so the plain descending order sorts by frequency and
        // then by address.
        std::vector<std::tuple<u64, u64, u64>> calls;
        for (const auto& [own, inner] : r->calls_counts) {
            for (const auto& [leaf, count] : inner) {
                calls.emplace_back(count, own, leaf);
            }
        }
        const std::size_t top = std::min<std::size_t>(calls.size(), 20);
        std::partial_sort(calls.begin(), calls.begin() + top, calls.end(), std::greater<>{});
        for (std::size_t i = 0; i < top; ++i) {
            const auto& [count, own, leaf] = calls[i];
            LOG_INFO(Common, "Sampler: {} calls {:5.1f}% {} -> {}", r->name,
                     100.0 * static_cast<double>(count) / static_cast<double>(r->samples),
                     SymbolText(own), SymbolText(leaf));
        }
        std::vector<std::pair<u64, ChainKey>> chains;
        for (const auto& [key, count] : r->chain_counts) {
            chains.emplace_back(count, key);
        }
        const std::size_t top_chains = std::min<std::size_t>(chains.size(), 20);
        std::partial_sort(chains.begin(), chains.begin() + top_chains, chains.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
        for (std::size_t i = 0; i < top_chains; ++i) {
            const ChainKey& key = chains[i].second;
            // A first element of 0 means that no own function was found in the chain. The guest
            // addresses after it are stored without gaps, so the first 0 ends them.
            std::string text = key[0] == 0 ? std::string{"game"} : SymbolText(key[0]);
            for (std::size_t k = 1; k < key.size() && key[k] != 0; ++k) {
                text += fmt::format(" <- {:#x}", key[k]);
            }
            LOG_INFO(Common, "Sampler: {} chain {:5.1f}% {}", r->name,
                     100.0 * static_cast<double>(chains[i].first) /
                         static_cast<double>(r->samples),
                     text);
        }
        // Clearing makes the next report's percentages cover its own interval only. The ring is
        // left alone, because a slow frame may still need samples from before this report.
        r->chain_counts.clear();
        r->samples = 0;
        r->game_samples = 0;
        r->self_counts.clear();
        r->own_counts.clear();
        r->at_counts.clear();
        r->calls_counts.clear();
        r->total_counts.clear();
    }
}

void State::ReportSlowFrame(u64 frame_start) {
    // Under the mutex only the counting: the names are looked up and the lines written on the
    // report thread, so the flip that found the slow frame never waits for symbols or the log.
    struct Entry {
        u64 count;
        u64 site;
        u64 callee;
    };
    struct Thread {
        std::string name;
        u64 samples = 0;
        std::vector<Entry> top;
    };
    std::vector<Thread> threads;
    {
        std::scoped_lock lock{mutex};
        for (const auto& r : records) {
            std::map<std::pair<u64, u64>, u64> seen;
            u64 n = 0;
            for (const RingSample& sample : r->ring) {
                // The frame start is compared directly with sample times, so it must come from the
                // same clock as Perf::NowNs. Slots whose site is 0 are passed over.
                if (sample.site != 0 && sample.time >= static_cast<s64>(frame_start)) {
                    ++seen[{sample.site, sample.callee}];
                    ++n;
                }
            }
            if (n == 0) {
                continue;
            }
            Thread& t = threads.emplace_back();
            t.name = r->name;
            t.samples = n;
            for (const auto& [pair, count] : seen) {
                t.top.push_back({count, pair.first, pair.second});
            }
            const std::size_t top = std::min<std::size_t>(t.top.size(), 8);
            std::partial_sort(t.top.begin(), t.top.begin() + top, t.top.end(),
                              [](const Entry& a, const Entry& b) { return a.count > b.count; });
            // Only the eight most frequent pairs are kept, but the sample count stays that of the
            // whole frame: a pair seen 5 times in 20 samples shows 25%, and the lines need not add
            // up to 100%.
            t.top.resize(top);
        }
    }
    if (threads.empty()) {
        return;
    }
    // The closure owns its copies of names and counts, so it does not depend on records that may
    // be removed before it runs.
    Perf::PostReport([threads = std::move(threads)] {
        for (const Thread& t : threads) {
            std::string text;
            for (const Entry& e : t.top) {
                text += fmt::format("\n  {:5.1f}% {}{}",
                                    100.0 * static_cast<double>(e.count) /
                                        static_cast<double>(t.samples),
                                    SymbolText(e.site),
                                    e.callee != 0 ? " -> " + SymbolText(e.callee) : "");
            }
            LOG_WARNING(Common, "Sampler: slow frame, thread {} ({} samples):{}", t.name,
                        t.samples, text);
        }
    });
}

} // namespace

// Only the first character counts, so "10" also means Full. An unset variable means Light, and
// text starting with neither 1 nor 2 turns sampling off.
Mode ParseMode(const char* value) {
    if (!value) {
        return Mode::Light;
    }
    if (value[0] == '1') {
        return Mode::Full;
    }
    if (value[0] == '2') {
        return Mode::Light;
    }
    return Mode::Off;
}

Mode CurrentMode() {
    // Read once and then fixed, so Add and the matching Remove judge a name by the same mode.
    static const Mode mode = ParseMode(GetEnvSwitchText("VANTOR_SAMPLER"));
    return mode;
}

void Add(std::string_view name) {
    const Mode mode = CurrentMode();
    if (mode == Mode::Off || (mode == Mode::Light && !AcceptedInLight(name))) {
        // Returning before GetState means that a switched-off sampler creates no buffer, thread or
        // signal handler.
        return;
    }
    GetState().Add(name);
}

void Remove() {
    GetState().Remove();
}

void Remove(std::string_view name) {
    // What Add did not record has nothing to remove (and needs no state made for it).
    const Mode mode = CurrentMode();
    if (mode == Mode::Off || (mode == Mode::Light && !AcceptedInLight(name))) {
        return;
    }
    GetState().Remove(name);
}

bool InspectRecord(std::string_view name, void (*look)(const ThreadRecord&, void*), void* data) {
    return GetState().Inspect(name, look, data);
}

void ReportSlowFrame(u64 frame_start) {
    if (CurrentMode() != Mode::Full) {
        return;
    }
    GetState().ReportSlowFrame(frame_start);
}

// Follows the frame pointers: the word at rbp is the caller's rbp and the word at rbp + 8 the
// return address. With rbp 0x1010, the return address is read at 0x1018 and the saved value at
// 0x1010; if that is 0x1050, the next frame is read there. Code that uses rbp for something else
// usually ends the walk early, and the frames found so far are kept.
Frames WalkStack(const StackCopy& copy, bool game_thread, u64 own_begin, u64 own_end) {
    Frames frames;
    const u64 base = copy.rsp;
    const u64 end = base + copy.bytes.size();
    // A word of the stack at address, when all eight bytes lie inside the copy.
    const auto word = [&](u64 address, u64& out) {
        // The test against end comes before the subtraction, which would otherwise wrap around.
        // With end at 0x1100, address 0x10f8 passes and 0x10fc does not.
        if (address < base || address > end || end - address < 8) {
            return false;
        }
        std::memcpy(&out, copy.bytes.data() + (address - base), 8);
        return true;
    };
    const auto guest = [&](u64 pc) {
        // The image itself may lie below the limit, so its range is excluded explicitly.
        return pc < GuestCodeLimit && (pc < own_begin || pc >= own_end);
    };
    u64 pc = copy.rip;
    u64 rbp = copy.rbp;
    while (pc != 0 && frames.count < MaxFrames) {
        // The innermost address is recorded for every thread, even when it is guest code; the
        // check applies from the second frame on.
        if (frames.count > 0 && guest(pc) && !game_thread) {
            break; // only game threads are walked through guest code
        }
        frames.pcs[frames.count++] = pc;
        u64 return_address = 0;
        u64 saved_rbp = 0;
        if (!word(rbp + 8, return_address) || !word(rbp, saved_rbp)) {
            break;
        }
        pc = return_address;
        // Requiring each saved rbp to be higher than the last also rules out endless loops through
        // a damaged or circular chain.
        if (saved_rbp <= rbp) {
            // The chain may not go down: the frame the return address leads to is the last.
            if (pc != 0 && frames.count < MaxFrames && (game_thread || !guest(pc))) {
                frames.pcs[frames.count++] = pc;
            }
            break;
        }
        rbp = saved_rbp;
    }
    return frames;
}

// Needs at least one frame and a function for each, as Sample provides. For functions {L, F, M}
// with L outside the image and F and M inside, i is 1: the site is the call in F, the callee is L,
// and the pair F to L is counted.
void RecordSample(ThreadRecord& record, const Frames& frames, std::span<const u64> functions,
                  s64 time, bool statistics, u64 own_begin, u64 own_end) {
    const std::size_t n = frames.count;
    const auto own = [&](u64 address) { return address >= own_begin && address < own_end; };
    std::size_t i = n;
    for (std::size_t k = 0; k < n; ++k) {
        if (own(functions[k])) {
            i = k;
            break;
        }
    }
    const bool has_own = i < n;
    // The write count only grows and its remainder picks the slot, so a full ring overwrites its
    // oldest sample.
    RingSample& slot = record.ring[record.ring_writes % RingSize];
    // For an outer frame the address is a return address, and one less lies inside the call
    // instruction. The innermost address is where the thread really stood and is used unchanged.
    const u64 site = has_own && i > 0 ? frames.pcs[i] - 1 : frames.pcs[0];
    slot = {time, site, has_own && i > 0 ? functions[0] : 0};
    ++record.ring_writes;
    if (!statistics) {
        return;
    }
    ++record.samples;
    ++record.self_counts[functions[0]];
    if (has_own) {
        ++record.own_counts[functions[i]];
        ++record.at_counts[site];
        if (i > 0) {
            ++record.calls_counts[functions[i]][functions[0]];
        }
    } else if (functions[0] == frames.pcs[0]) {
        ++record.game_samples; // no own frame, and the innermost one is not a known function
    }
    if (record.game) {
        ChainKey key{};
        std::size_t guest_count = 0;
        // Element 0 takes the innermost own function, elements 1 to 7 the guest addresses from the
        // inside out. Frames F, 0x400010, 0x400500 give the key {F, 0x400010, 0x400500}. The
        // search ends with the seventh guest address, even if no own function has been met by
        // then.
        for (std::size_t k = 0; k < n && guest_count < 7; ++k) {
            if (key[0] == 0 && own(functions[k])) {
                key[0] = functions[k];
            } else if (frames.pcs[k] >= 1 && frames.pcs[k] < GuestCodeLimit &&
                       !own(frames.pcs[k])) {
                key[1 + guest_count++] = frames.pcs[k];
            }
        }
        ++record.chain_counts[key];
    }
    std::array<u64, MaxFrames> distinct{};
    std::copy(functions.begin(), functions.begin() + static_cast<std::ptrdiff_t>(n),
              distinct.begin());
    // A recursive function counts once per sample: {F, G, F} adds one to F and one to G, so no
    // total exceeds 100%. Sorting comes first because std::unique removes only neighbouring
    // duplicates.
    std::sort(distinct.begin(), distinct.begin() + static_cast<std::ptrdiff_t>(n));
    const auto last = std::unique(distinct.begin(), distinct.begin() + static_cast<std::ptrdiff_t>(n));
    for (auto it = distinct.begin(); it != last; ++it) {
        ++record.total_counts[*it];
    }
}

void PrintTable(const ThreadRecord& record, std::string_view label,
                const std::unordered_map<u64, u64>& table, std::size_t limit) {
    if (limit == 0 || record.samples == 0) {
        return;
    }
    std::vector<std::pair<u64, u64>> rows{table.begin(), table.end()};
    // Only the rows to be printed are sorted into place. Their percentages refer to all samples of
    // the record, not to the sum of the table.
    const std::size_t top = std::min(rows.size(), limit);
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(top), rows.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second; });
    for (std::size_t k = 0; k < top; ++k) {
        LOG_INFO(Common, "Sampler: {} {} {:5.1f}% {}", record.name, label,
                 100.0 * static_cast<double>(rows[k].second) / static_cast<double>(record.samples),
                 SymbolText(rows[k].first));
    }
}

std::pair<u64, u64> OwnImage() {
    struct Range {
        u64 begin = 0;
        u64 end = 0;
    } range;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            // The first object is the main program.
            auto* r = static_cast<Range*>(data);
            // The result is one range from the lowest segment start to the highest segment end,
            // gaps included. Loaded at 0x10000, segments at 0 with size 0x800 and at 0x1000 with
            // size 0x2500 give 0x10000 to 0x13500.
            u64 low = ~u64{0};
            u64 high = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD) {
                    low = std::min<u64>(low, info->dlpi_addr + ph.p_vaddr);
                    high = std::max<u64>(high, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
                }
            }
            r->begin = low;
            r->end = high;
            // A nonzero result stops the iteration, so the shared libraries that follow never
            // overwrite the range.
            return 1;
        },
        &range);
    return {range.begin, range.end};
}

} // namespace Common::Sampler
