// The stack sampler: its mode switch, the walk over a hand-made stack, the ring and tables,
// and a live sample of a spinning thread.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include "common/env_switch.h"
#include "common/perf.h"
#include "common/sampler.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using namespace Common::Sampler;

// The full mode (its slow-frame reports), unless the environment chose a mode: set before the
// first test reads it.
[[maybe_unused]] const bool g_full_mode = Common::SetEnvSwitchDefault("VANTOR_SAMPLER", "1");

TEST(Sampler, ModeSwitch) {
    struct Case {
        const char* value;
        Mode mode;
    };
    const Case cases[] = {{nullptr, Mode::Light}, {"1", Mode::Full}, {"1x", Mode::Full},
                          {"2", Mode::Light},     {"0", Mode::Off},  {"", Mode::Off},
                          {"yes", Mode::Off}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(ParseMode(c.value), c.mode);
    }
}

/// A stack image at a chosen address with frame records (saved rbp, return address).
struct FakeStack {
    static constexpr u64 Base = 0x7000'0000'0000;
    std::vector<u8> bytes = std::vector<u8>(0x10000);
    void Put(u64 address, u64 value) { std::memcpy(bytes.data() + (address - Base), &value, 8); }
    /// A frame at rbp: saved rbp, then the return address above it.
    void Frame(u64 rbp, u64 saved, u64 ret) {
        Put(rbp, saved);
        Put(rbp + 8, ret);
    }
    StackCopy Copy(u64 rip, u64 rbp) const { return {rip, Base, rbp, bytes}; }
};

constexpr u64 OwnBegin = 0x5555'0000'0000;
constexpr u64 OwnEnd = 0x5555'1000'0000;

TEST(Sampler, TheWalkFollowsGuestFramePointersUpwardWithinTheCopy) {
    FakeStack s;
    const u64 b = FakeStack::Base;
    s.Frame(b + 0x100, b + 0x200, 0x8'0000'1000); // guest code below 1 TiB
    s.Frame(b + 0x200, b + 0x300, 0x8'0000'2000);
    s.Frame(b + 0x300, b + 0x280, 0x8'0000'3000); // saved rbp goes down: last frame
    s.Frame(b + 0x280, b + 0x400, 0x8'0000'4000);
    Frames f = WalkStack(s.Copy(0x8'0000'0010, b + 0x100), true, OwnBegin, OwnEnd);
    ASSERT_EQ(f.count, 4u);
    EXPECT_EQ(f.pcs[0], 0x8'0000'0010u);
    EXPECT_EQ(f.pcs[1], 0x8'0000'1000u);
    EXPECT_EQ(f.pcs[3], 0x8'0000'3000u) << "the downward frame's return is still recorded";

    // Not a game thread: guest frames past the innermost are not walked.
    f = WalkStack(s.Copy(OwnBegin + 0x40, b + 0x100), false, OwnBegin, OwnEnd);
    EXPECT_EQ(f.count, 1u);

    // A frame pointer past the copy's end, or below its start, ends the walk.
    s.Frame(b + 0x100, b + 0x10000 - 8, 0x8'0000'1000);
    f = WalkStack(s.Copy(0x8'0000'0010, b + 0x100), true, OwnBegin, OwnEnd);
    EXPECT_EQ(f.count, 2u);
    f = WalkStack(s.Copy(0x8'0000'0010, b - 0x100), true, OwnBegin, OwnEnd);
    EXPECT_EQ(f.count, 1u);
    EXPECT_EQ(WalkStack(s.Copy(0, b + 0x100), true, OwnBegin, OwnEnd).count, 0u)
        << "rip 0: no sample";
}

TEST(Sampler, TheWalkStopsAtNinetySixFrames) {
    FakeStack s;
    const u64 b = FakeStack::Base;
    for (u64 i = 0; i < 200; ++i) {
        s.Frame(b + 0x100 + i * 0x40, b + 0x140 + i * 0x40, 0x8'0000'0000 + i);
    }
    const Frames f = WalkStack(s.Copy(0x8'0000'0010, b + 0x100), true, OwnBegin, OwnEnd);
    EXPECT_EQ(f.count, MaxFrames);
}

TEST(Sampler, TheRingKeepsTheLastThousandTwentyFourAndTheTablesCountOnce) {
    ThreadRecord record;
    record.game = true;
    Frames frames;
    frames.pcs = {0x8'0000'0010, OwnBegin + 0x105, 0x8'0000'2000, OwnBegin + 0x105};
    frames.count = 4;
    const std::vector<u64> functions{0x8'0000'0010, OwnBegin + 0x100, 0x8'0000'2000,
                                     OwnBegin + 0x100};
    for (int i = 0; i < 1025; ++i) {
        RecordSample(record, frames, functions, 1000 + i, i < 10, OwnBegin, OwnEnd);
    }
    EXPECT_EQ(record.ring[0].time, 1000 + 1024) << "the 1,025th sample overwrote the first";
    EXPECT_EQ(record.ring[0].site, OwnBegin + 0x104);
    EXPECT_EQ(record.ring[0].callee, 0x8'0000'0010u);
    EXPECT_EQ(record.samples, 10u) << "tables only while the statistics window is open";
    EXPECT_EQ(record.self_counts[0x8'0000'0010], 10u);
    EXPECT_EQ(record.own_counts[OwnBegin + 0x100], 10u);
    EXPECT_EQ(record.total_counts[OwnBegin + 0x100], 10u) << "a recursing function counts once";
    EXPECT_EQ(record.calls_counts[OwnBegin + 0x100][0x8'0000'0010], 10u);
    const ChainKey key{OwnBegin + 0x100, 0x8'0000'0010, 0x8'0000'2000, 0, 0, 0, 0, 0};
    EXPECT_EQ(record.chain_counts[key], 10u);
    EXPECT_EQ(record.game_samples, 0u);
}

// A plain flag read with the compiler's atomic built-in: std::atomic's load is a call of its
// own in an unoptimised build, which would top the tables in place of the spinning function.
bool g_spin = true;

[[gnu::noinline]] void SpinInSamplerTest() {
    while (__atomic_load_n(&g_spin, __ATOMIC_RELAXED)) {
        asm volatile("" ::: "memory");
    }
}

TEST(Sampler, ASpinningThreadTopsItsSelfAndOwnTables) {
    if (CurrentMode() == Mode::Off) {
        GTEST_SKIP() << "VANTOR_SAMPLER turns the sampler off";
    }
    std::atomic<bool> registered{false};
    std::thread spinner{[&] {
        Add("gpu");
        registered.store(true);
        SpinInSamplerTest();
        Remove();
    }};
    ASSERT_GE(::Test::MsUntil([&] { return registered.load(); }), 0.0);
    struct Seen {
        u64 samples = 0;
        u64 top_self = 0;
        u64 top_own = 0;
        u64 shortest_park = 0;
    } seen;
    const auto look = [](const ThreadRecord& r, void* data) {
        auto* s = static_cast<Seen*>(data);
        s->samples = r.samples;
        s->shortest_park = r.shortest_park_ns;
        u64 best = 0;
        for (const auto& [fn, count] : r.self_counts) {
            if (count > best) {
                best = count;
                s->top_self = fn;
            }
        }
        best = 0;
        for (const auto& [fn, count] : r.own_counts) {
            if (count > best) {
                best = count;
                s->top_own = fn;
            }
        }
    };
    const bool enough = ::Test::MsUntil([&] {
        return InspectRecord("gpu", look, &seen) && seen.samples >= 20;
    }, std::chrono::steady_clock::now(), std::chrono::milliseconds{20000}) >= 0.0;
    __atomic_store_n(&g_spin, false, __ATOMIC_RELAXED);
    spinner.join();
    ASSERT_TRUE(enough) << seen.samples << " samples";
    const u64 start = reinterpret_cast<u64>(&SpinInSamplerTest);
    EXPECT_EQ(seen.top_self, start) << SymbolText(seen.top_self);
    EXPECT_EQ(seen.top_own, start);
    EXPECT_EQ(FunctionStart(start + 4), start);
    // The test program's symbol table (nm) puts the function at the same offset from the
    // program's load address.
    Dl_info where{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(start), &where), 0);
    u64 listed = 0;
    const std::string command =
        "nm -C --defined-only '" + std::filesystem::read_symlink("/proc/self/exe").string() +
        "' 2>/dev/null";
    if (FILE* nm = popen(command.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof(line), nm) != nullptr) {
            if (std::strstr(line, "SpinInSamplerTest()") != nullptr) {
                listed = std::strtoull(line, nullptr, 16);
            }
        }
        pclose(nm);
    }
    EXPECT_EQ(start - reinterpret_cast<u64>(where.dli_fbase), listed) << "nm of the program";
    EXPECT_NE(SymbolText(start).find("SpinInSamplerTest"), std::string::npos) << SymbolText(start);
    EXPECT_LT(seen.shortest_park, 1'000'000u) << "parked under 1 ms";
    EXPECT_FALSE(InspectRecord("gpu", look, &seen)) << "Remove took the record";
}

bool g_slow_spin = true;

[[gnu::noinline]] void SpinThroughASlowFrame() {
    while (__atomic_load_n(&g_slow_spin, __ATOMIC_RELAXED)) {
        asm volatile("" ::: "memory");
    }
}

// A frame of 150 ms after a few usual ones: the frame report hands its start to the sampler,
// which reports what the sampled thread ran since then, named from the debug information, on
// the report thread.
TEST(Sampler, ASlowFrameReportsWhatEachThreadRanDuringIt) {
    if (CurrentMode() != Mode::Full) {
        GTEST_SKIP() << "VANTOR_SAMPLER chose another mode than the full one";
    }
    ::Test::LogCapture log;
    std::atomic<bool> registered{false};
    std::thread spinner{[&] {
        Add("gpu");
        registered.store(true);
        SpinThroughASlowFrame();
        Remove();
    }};
    ASSERT_GE(::Test::MsUntil([&] { return registered.load(); }), 0.0);
    for (int i = 0; i < 4; ++i) {
        Common::Perf::OnFlip();
        std::this_thread::sleep_for(std::chrono::milliseconds{16});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{150});
    Common::Perf::OnFlip();
    const bool reported = ::Test::MsUntil([&] {
        return log.Contains("Sampler: slow frame, thread gpu (");
    }, std::chrono::steady_clock::now(), std::chrono::milliseconds{10000}) >= 0.0;
    __atomic_store_n(&g_slow_spin, false, __ATOMIC_RELAXED);
    spinner.join();
    ASSERT_TRUE(reported);
    std::string line;
    for (const auto& l : log.Lines()) {
        if (l.text.find("Sampler: slow frame, thread gpu (") != std::string::npos) {
            line = l.text;
        }
    }
    // One entry per (site, callee), its share of the samples first: the spinning function leads,
    // by name and image offset.
    const std::regex entry{
        R"(samples\):\n  [ 0-9]{2}[0-9]\.[0-9]% [^\n]*SpinThroughASlowFrame[^\n]* \(\+0x)"};
    EXPECT_TRUE(std::regex_search(line, entry)) << line;
}

// A thread registered under two names (the warm-up runs on a thread that may already be
// sampled under its own name) leaves one of them alone when it unregisters the other.
TEST(Sampler, RemovingANameLeavesTheThreadsOtherNames) {
    if (CurrentMode() == Mode::Off) {
        GTEST_SKIP() << "VANTOR_SAMPLER turns the sampler off";
    }
    const auto look = [](const ThreadRecord&, void*) {};
    bool gpu_after = false, draw_after = true, any_at_end = true;
    std::thread thread{[&] {
        Add("gpu");
        Add("draw");
        Remove("draw");
        gpu_after = InspectRecord("gpu", look, nullptr);
        draw_after = InspectRecord("draw", look, nullptr);
        Remove();
        any_at_end = InspectRecord("gpu", look, nullptr);
    }};
    thread.join();
    EXPECT_TRUE(gpu_after);
    EXPECT_FALSE(draw_after);
    EXPECT_FALSE(any_at_end);
}

} // namespace
