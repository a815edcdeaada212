#include <atomic>
#include <bit>
#include <cstring>
#include <tuple>
#include <filesystem>
#include <future>
#include <fstream>
#include <unistd.h>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include "common/hash.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "common/recursive_lock.h"
#include "core/platform/irq_controller.h"
#include "render/amdgpu/liverpool.h"
#include "render/buffer_cache/buffer.h"
#include "render/presenter_requests.h"
#include "render/texture_cache/frame_requests.h"
#include "render/texture_cache/texture_quality.h"
#include "render/vulkan/draw_streams.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_device_lost.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_rasterizer_fixture.h"
#include "render/vulkan/vk_rasterizer_hooks.h"
#include "render/vulkan/vk_repeat_timing.h"
#include "shader_translator/info.h"
#include "render/vulkan/vk_test_device.h"
#include "support/fake_gpu.h"
#include "support/log_capture.h"
#include "support/pm4_builder.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace Render::Vk {
namespace {

// ---- Switches (no device) ----

std::map<std::string, std::string>* g_env = nullptr;
const char* FakeEnv(const char* name) {
    const auto it = g_env->find(name);
    return it == g_env->end() ? nullptr : it->second.c_str();
}
RasterizerSwitches ReadWith(std::map<std::string, std::string> env) {
    g_env = &env;
    const RasterizerSwitches s = RasterizerSwitches::Read(&FakeEnv);
    g_env = nullptr;
    return s;
}

TEST(RasterizerSwitches, EachFormReadsItsValueByItsFirstCharacter) {
    const RasterizerSwitches defaults = ReadWith({});
    EXPECT_TRUE(defaults.draw_pipe && defaults.repeat_draw && defaults.buffer_windows &&
                defaults.record_thread && defaults.ordered_tasks);
    EXPECT_FALSE(defaults.repeat_timing || defaults.shadow_cull_middle || defaults.gpu_profile);
    EXPECT_EQ(defaults.shadow_cull_cascade, 2);
    EXPECT_EQ(defaults.draw_workers, 0u);
    EXPECT_EQ(defaults.own_part_weight, 20u);
    EXPECT_TRUE(defaults.adapt_own_part);

    struct Case {
        const char* name;
        const char* value;
        bool (*check)(const RasterizerSwitches&);
    };
    const Case cases[] = {
        {"VANTOR_DRAW_PIPE", "0abc", [](const RasterizerSwitches& s) { return !s.draw_pipe; }},
        {"VANTOR_DRAW_PIPE", "yes", [](const RasterizerSwitches& s) { return s.draw_pipe; }},
        {"VANTOR_REPEAT_DRAW", "", [](const RasterizerSwitches& s) { return s.repeat_draw; }},
        {"VANTOR_REPEAT_TIMING", "yes",
         [](const RasterizerSwitches& s) { return !s.repeat_timing; }},
        {"VANTOR_REPEAT_TIMING", "1x", [](const RasterizerSwitches& s) { return s.repeat_timing; }},
        {"VANTOR_OWN_PART_QUARTERS", "3",
         [](const RasterizerSwitches& s) { return s.own_part_weight == 12 && !s.adapt_own_part; }},
        {"VANTOR_OWN_PART_QUARTERS", "40",
         [](const RasterizerSwitches& s) { return s.own_part_weight == 64; }},
        {"VANTOR_OWN_PART_QUARTERS", "-1",
         [](const RasterizerSwitches& s) { return s.own_part_weight == 64; }},
        {"VANTOR_OWN_PART_QUARTERS", "0",
         [](const RasterizerSwitches& s) { return s.own_part_weight == 20 && s.adapt_own_part; }},
        {"VANTOR_DRAW_WORKERS", "12", [](const RasterizerSwitches& s) { return s.draw_workers == 7; }},
        {"VANTOR_DRAW_WORKERS", "-1", [](const RasterizerSwitches& s) { return s.draw_workers == 7; }},
        {"VANTOR_DRAW_WORKERS", "4x", [](const RasterizerSwitches& s) { return s.draw_workers == 4; }},
        {"VANTOR_DRAW_WORKERS", "0", [](const RasterizerSwitches& s) { return s.draw_workers == 0; }},
        {"VANTOR_FULL_BARRIERS", "yes",
         [](const RasterizerSwitches& s) { return !s.full_barriers; }},
        {"VANTOR_FULL_BARRIERS", "10", [](const RasterizerSwitches& s) { return s.full_barriers; }},
        {"VANTOR_SHADOW_CULL", "250tri",
         [](const RasterizerSwitches& s) { return s.shadow_cull == 250; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.name} + "=" + c.value);
        EXPECT_TRUE(c.check(ReadWith({{c.name, c.value}})));
    }
}

// ---- The per-thread table of recursive holds ----

// The run report: counts a frame over the period (a period of no frames counts as one),
// only the stop reasons that have counts, "-" for parts that never stopped, the given-up
// lookups as raw counts.
TEST(DrawWorkerReport, LinesGiveCountsAFrameAndOnlyTheStopsThatHappened) {
    using Stats = Rasterizer::DrawWorkerStats;
    const auto line_with = [](const std::vector<std::string>& lines, std::string_view start) {
        for (const std::string& line : lines) {
            if (line.starts_with(start)) {
                return line;
            }
        }
        return std::string{};
    };
    Stats quiet;
    quiet.runs = 4;
    quiet.parts = 10;
    quiet.parts_dropped = 2;
    quiet.draws_by_parts = 400;
    const std::vector<std::string> none = Rasterizer::DescribeRunReport(
        quiet, 0, {5, 0, 1, 0}, 20, false, {0, 0});
    ASSERT_EQ(none.size(), 7u);
    EXPECT_EQ(none[0], "Draw workers: texture lookups given up as no lookup 5, image state 0, "
                       "no view 1, layout 0 (over the period)");
    const std::string runs = line_with(none, "Draw workers: 4.0 runs a frame in 3.0 parts each, "
                                             "400 draws a frame made");
    ASSERT_FALSE(runs.empty()) << none[1];
    EXPECT_TRUE(runs.ends_with("; stops a frame by why: -")) << runs;
    EXPECT_EQ(none[3], "Draw workers: stage B's draws by the stop before them: ");

    Stats s = quiet;
    const u32 huge = static_cast<u32>(PartStopReason::HugeBuffer);
    const u32 barrier = static_cast<u32>(PartStopReason::BufferBarrier);
    s.handed_back[huge] = 30;
    s.stops[barrier] = 3;
    s.stops_last_draw = 6;
    s.stage_b_draws_by_stop[huge] = 60;
    s.pass_breaks_by_stop[huge] = 3;
    s.passes_resumed = 12;
    s.replay_ns = 30'000'000;
    const std::vector<std::string> lines =
        Rasterizer::DescribeRunReport(s, 3, {}, 24, false, {9, 3});
    EXPECT_TRUE(lines[1].ends_with("; stops a frame by why: huge buffer 10.0; for good: no piece "
                                   "left 0.0, last draw 2.0, buffer barrier 1.0"))
        << lines[1];
    EXPECT_TRUE(lines[1].find("replay 10.00,") != std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "Draw workers: 4.0 render passes a frame begun again for a run, 0.0 kept "
                        "as the run's with the depth target made writable, 0.0 begun again "
                        "writable at a run's start; stage B's part 24/16 of a worker's");
    EXPECT_EQ(lines[3], "Draw workers: stage B's draws by the stop before them: huge buffer: 20 "
                        "draws, pass 1.00, memory 0.00; ");
    EXPECT_EQ(lines[6], "Feedback draws a frame: 3.0 kept the render pass (nothing flushed since "
                        "the last), 1.0 with barriers");
}

// The 10 s line names each reason with a count, in the reasons' order, the runs started and
// how the look-aheads ended among them; nothing counted gives an empty text.
TEST(DrawWorkerReport, TheTenSecondLineNamesEveryReasonWithACountInOrder) {
    std::array<u64, NumNoRunReasons> counts{};
    EXPECT_EQ(Rasterizer::DescribeNoRuns(counts), "");
    counts[static_cast<u32>(NoRunReason::EndsOtherPipeline)] = 5;
    counts[static_cast<u32>(NoRunReason::WorkersOff)] = 2;
    counts[static_cast<u32>(NoRunReason::Started)] = 3;
    counts[static_cast<u32>(NoRunReason::NeedsBarrier)] = 1;
    counts[static_cast<u32>(NoRunReason::EndsNotADraw)] = 4;
    EXPECT_EQ(Rasterizer::DescribeNoRuns(counts),
              "workers off 2, needs barrier 1, started 3, ends: not a draw 4, ends: other "
              "pipeline 5");
}

// After the draw-recording thread recorded a draw between two pieces: the run goes on in its
// own pass, takes over an active pass that differs only in a writable depth layout (and
// clears nothing), or begins its pass again while every attachment is in one of the run's
// layouts; otherwise, or with that switched off, the run is given up.
TEST(RunPassTest, AfterADrawBetweenPiecesTheRunKeepsTakesOverBeginsAgainOrEnds) {
    constexpr u32 ColourLayout = 2;           // colour attachment optimal
    constexpr u32 DepthReadOnly = 1000241001; // depth read-only optimal
    constexpr u32 DepthWritable = 1000241000; // depth attachment optimal
    constexpr u32 General = 1;
    RunPass run;
    run.pass = 7;
    run.state.colour_count = 2;
    run.state.colour[0] = {0x100, ColourLayout, {}, 0};
    run.state.colour[1] = {0x200, ColourLayout, {}, 0};
    run.state.depth_view = 0x300;
    run.state.depth_layout = DepthReadOnly;
    run.state.has_depth = 1;
    RenderState writable = run.state;
    writable.depth_layout = DepthWritable;
    RenderState writable_clearing = writable;
    writable_clearing.colour[1].clear_on_load = 1;
    RenderState other_target = writable;
    other_target.colour[1].view = 0x400;
    const std::array<u32, 3> in_place{ColourLayout, ColourLayout, DepthReadOnly};
    const std::array<u32, 3> one_moved{ColourLayout, General, DepthReadOnly};
    struct Case {
        const char* name;
        u64 active;
        const RenderState* state;
        bool adopt, resume, depth_writable;
        std::span<const u32> layouts;
        RunPassAnswer answer;
    };
    const RenderState none{};
    for (const Case& c : {
             Case{"the run's pass", 7, &run.state, true, true, false, in_place,
                  RunPassAnswer::Keep},
             Case{"the run's pass, switches off", 7, &run.state, false, false, false, one_moved,
                  RunPassAnswer::Keep},
             Case{"writable depth taken over", 8, &writable, true, true, false, one_moved,
                  RunPassAnswer::Adopt},
             Case{"taking over off", 8, &writable, false, true, false, in_place,
                  RunPassAnswer::BeginAgain},
             Case{"already made writable once", 8, &writable, true, true, true, in_place,
                  RunPassAnswer::BeginAgain},
             Case{"the active pass clears", 8, &writable_clearing, true, true, false, in_place,
                  RunPassAnswer::BeginAgain},
             Case{"another target", 8, &other_target, true, true, false, in_place,
                  RunPassAnswer::BeginAgain},
             Case{"ended by the draw", 0, &none, true, true, false, in_place,
                  RunPassAnswer::BeginAgain},
             Case{"ended, one image moved", 0, &none, true, true, false, one_moved,
                  RunPassAnswer::Broken},
             Case{"another pass, one image moved", 8, &other_target, true, true, false,
                  one_moved, RunPassAnswer::Broken},
             Case{"ended, beginning again off", 0, &none, true, false, false, in_place,
                  RunPassAnswer::Broken},
         }) {
        RunPass r = run;
        r.depth_writable = c.depth_writable;
        EXPECT_EQ(JudgeRunPass(r, c.active, *c.state, c.adopt, c.resume, c.layouts), c.answer)
            << c.name;
    }
    // Without a depth target nothing is taken over: the pass is begun again.
    RunPass colour_only = run;
    colour_only.state.depth_view = 0;
    colour_only.state.has_depth = 0;
    RenderState same = colour_only.state;
    EXPECT_EQ(JudgeRunPass(colour_only, 8, same, true, true, std::span{in_place}.first(2)),
              RunPassAnswer::BeginAgain);
    EXPECT_EQ(JudgeRunPass(colour_only, 8, same, true, true, in_place), RunPassAnswer::Broken)
        << "a depth layout is none of a colour-only run's";
}


TEST(RecursiveLocks, NestedHoldsOfOneLockShareAnEntry) {
    int lock = 0;
    EXPECT_TRUE(Common::IncrementRecursiveLock(&lock, Common::RecursiveLockKind::Shared));
    for (int i = 0; i < 15; ++i) {
        EXPECT_FALSE(Common::IncrementRecursiveLock(&lock, Common::RecursiveLockKind::Shared));
    }
    EXPECT_EQ(Common::RecursiveLockEntries(), 1u);
    for (int i = 0; i < 15; ++i) {
        EXPECT_FALSE(Common::DecrementRecursiveLock(&lock, Common::RecursiveLockKind::Shared));
    }
    EXPECT_TRUE(Common::DecrementRecursiveLock(&lock, Common::RecursiveLockKind::Shared));
    EXPECT_EQ(Common::RecursiveLockEntries(), 0u);
}

TEST(RecursiveLocksDeathTest, ASeventeenthLockAndAnUnmatchedReleaseEndTheProcess) {
    static int locks[17];
    const auto seventeen = [] {
        for (int& lock : locks) {
            Common::IncrementRecursiveLock(&lock, Common::RecursiveLockKind::Shared);
        }
    };
    const auto unmatched = [] {
        Common::DecrementRecursiveLock(&locks[0], Common::RecursiveLockKind::Shared);
    };
    EXPECT_DEATH(seventeen(), "Too many recursive locks held");
    EXPECT_DEATH(unmatched(), "Assertion Failed");
}

// ---- The rasterizer on the CPU device (the fixture is in vk_rasterizer_fixture.h) ----

// Draw workers start only beside the draw thread (more than 7 hardware threads), the pipeline
// lookup ahead and the recording thread, without GPU profiling: otherwise one warning and no
// worker; with none asked for, not a word. The recording thread stays on once a rasterizer
// enabled it, so the case without it comes first; profiling comes last.
TEST_F(RasterizerTest, DrawWorkersStartOnlyWhereTheyCanRun) {
    struct Case {
        const char* name;
        u32 hardware_threads;
        std::map<std::string, std::string> env;
        u32 workers;
        bool warned;
    };
    const Case cases[] = {
        {"no recording thread", 16, {{"VANTOR_DRAW_WORKERS", "4"}, {"VANTOR_RECORD_THREAD", "0"}},
         0, true},
        {"no draw thread", 4, {{"VANTOR_DRAW_WORKERS", "4"}}, 0, true},
        {"no lookup ahead", 16, {{"VANTOR_DRAW_WORKERS", "4"}, {"VANTOR_FRONT_LOOKUP", "0"}}, 0,
         true},
        {"none asked for", 16, {{"VANTOR_DRAW_WORKERS", "0"}}, 0, false},
        {"twelve asked for", 16, {{"VANTOR_DRAW_WORKERS", "12"}}, 7, false},
        {"GPU profiling", 16, {{"VANTOR_DRAW_WORKERS", "4"}, {"VANTOR_GPU_PROFILE", "1"}}, 0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_rasterizer_env = c.env;
        ::Test::LogCapture log;
        Make(c.hardware_threads);
        EXPECT_EQ(rasterizer->DrawWorkerCount(), c.workers);
        EXPECT_EQ(log.Count("Draw workers need the draw thread, the pipeline lookup ahead and the "
                            "recording thread, without GPU diagnostics or profiling: off"),
                  c.warned ? 1u : 0u);
        EXPECT_EQ(log.Count("Draw workers: 7 besides the draw recording thread"),
                  c.workers == 7 ? 1u : 0u);
        Destroy();
    }
}

TEST_F(RasterizerTest, DrawsAndDispatchesReplayWithTheRegistersOfTheirTimeThroughThePipeOrNot) {
    for (const bool with_pipe : {true, false}) {
        SCOPED_TRACE(with_pipe ? "pipe" : "no pipe");
        Make(with_pipe ? 16 : 4);
        ASSERT_EQ(rasterizer->HasDrawPipe(), with_pipe);
        replays.clear();
        // Each draw changes one more user-data register; a dispatch in the middle sets a
        // compute register; the last change comes after the last draw and is never sent.
        ::Test::Pm4Builder dcb;
        for (u32 i = 0; i < 16; ++i) {
            dcb.SetShReg(UserData - AmdGpu::Regs::ShBase + i, {0x1000 + i});
            if (i == 8) {
                dcb.SetShReg(AmdGpu::Regs::COMPUTE_USER_DATA_0 - AmdGpu::Regs::ShBase, {0xC0DE});
                dcb.DispatchDirect(1, 1, 1);
            }
            if (i % 2 == 0) {
                dcb.DrawIndexAuto(3);
            } else {
                dcb.DrawIndexOffset2(100, i, 3);
            }
        }
        dcb.SetShReg(UserData - AmdGpu::Regs::ShBase, {0xDEAD});
        Submit(dcb);
        Sync();
        const std::vector<Seen> seen = Replays();
        ASSERT_EQ(seen.size(), 17u);
        u32 draw = 0;
        for (const Seen& s : seen) {
            if (s.kind == DrawRecordKind::Dispatch) {
                EXPECT_EQ(draw, 8u);
                EXPECT_EQ(s.compute_user_data, 0xC0DEu);
                continue;
            }
            SCOPED_TRACE(draw);
            EXPECT_EQ(s.indexed, draw % 2 == 1);
            EXPECT_EQ(s.index_offset, draw % 2 == 1 ? draw : 0);
            for (u32 r = 0; r < 16; ++r) {
                EXPECT_EQ(s.user_data[r], r <= draw ? 0x1000 + r : 0) << "register " << r;
            }
            ++draw;
        }
        EXPECT_EQ(rasterizer->SkippedDraws(), 17u) << "no pipelines yet: every draw is skipped";
        rasterizer.reset();
        // The next rasterizer starts from the registers as they are.
        ::Test::Pm4Builder clear;
        clear.SetShReg(UserData - AmdGpu::Regs::ShBase, std::initializer_list<u32>(
                                                            {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0}));
        Submit(clear);
        Sync();
    }
}

// The GPU command thread looks pipelines up ahead only when new shaders are translated on the
// compiler threads: translating in place would hold up the command stream there, so that is
// one warning and no lookup ahead. The detail lines give the thresholds the PC settings chose
// over the switches'.
TEST_F(RasterizerTest, StartLinesFollowTheTranslationThreadsAndTheSettingsDetail) {
    struct Case {
        const char* name;
        std::optional<u32> compiler_threads;
        const char* front_lookup;
        bool ahead;
        bool warned;
    };
    const Case cases[] = {
        {"translated on threads", std::nullopt, "1", true, false},
        {"translated in place", 0, "1", false, true},
        {"translated in place, no lookup asked for", 0, "0", false, false},
    };
    look_up_ahead_in_place = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        compiler_threads = c.compiler_threads;
        g_rasterizer_env = {{"VANTOR_FRONT_LOOKUP", c.front_lookup}};
        ::Test::LogCapture log;
        Make(16);
        EXPECT_EQ(rasterizer->FrontLookup(), c.ahead);
        EXPECT_EQ(log.Count("Pipelines not looked up ahead: shaders are translated in place"),
                  c.warned ? 1u : 0u);
        EXPECT_EQ(log.Count("pipelines looked up ahead"), c.ahead ? 1u : 0u);
        Destroy();
    }
    g_rasterizer_env = {{"VANTOR_SHADOW_CULL", "50"}};
    {
        ::Test::LogCapture log;
        Make(4);
        EXPECT_EQ(log.Count("Shadow detail: opaque casters under 50 triangles left out of shadow "
                            "cascades from the 3 on"),
                  1u);
        EXPECT_EQ(log.Count("Reflection detail: full"), 1u);
        Destroy();
    }
    SetCullOverrides(0, 200); // what the settings "epic" and "reduced" choose
    ::Test::LogCapture log;
    Make(4);
    SetCullOverrides(-1, -1);
    EXPECT_EQ(log.Count("Shadow detail: full"), 1u);
    EXPECT_EQ(log.Count("Reflection detail: objects under 200 triangles left out"), 1u);
}

// With the A/B variant "reg_delta", a record carries only the changed registers of its dirty
// blocks in the windows in which the variant runs, and every register of each dirty block in the
// others; the replayed registers are the same, and the sent image stays whole for the next one.
TEST_F(RasterizerTest, DirtyBlocksTravelWholeInTheAbWindowsWithoutTheRegisterComparison) {
    ::Test::ScopedEnv variant{"VANTOR_AB", "reg_delta"};
    const bool saved_window = Common::Perf::AbOffWindow.load();
    Make();
    ASSERT_TRUE(rasterizer->HasDrawPipe());
    Submit(::Test::Pm4Builder{}.DrawIndexAuto(3)); // the first record compares every block
    Sync();
    rasterizer->TakeDrawPipeReport();
    std::vector<u64> bytes;
    u32 value = 0x5000;
    for (const bool off : {false, true, false}) {
        SCOPED_TRACE(off ? "off window" : "variant's window");
        Common::Perf::AbOffWindow.store(off);
        replays.clear();
        ::Test::Pm4Builder dcb;
        dcb.SetShReg(UserData + 3 - AmdGpu::Regs::ShBase, {++value});
        dcb.DrawIndexAuto(3);
        Submit(dcb);
        Sync();
        const std::vector<Seen> seen = Replays();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].user_data[3], value);
        EXPECT_EQ(seen[0].user_data[4], 0u);
        bytes.push_back(rasterizer->TakeDrawPipeReport().register_bytes);
    }
    Common::Perf::AbOffWindow.store(saved_window);
    EXPECT_GT(bytes[1], 0u);
    EXPECT_EQ(bytes[1] % (8 + 32 * 4), 0u) << "whole blocks: index, mask and 32 values each";
    EXPECT_LT(bytes[0], bytes[1]);
    EXPECT_EQ(bytes[2], bytes[0]);
}

// Each kind of record carries its state after the header and no more: a draw its nine hint
// words, an indirect draw its argument record beside them, a dispatch the 80 compute registers
// of its queue. The replay reads the argument record back where the writer put it.
TEST_F(RasterizerTest, EachKindOfRecordCarriesItsStateAndNoMore) {
    Make();
    ASSERT_TRUE(rasterizer->HasDrawPipe());
    struct Replay {
        DrawRecordKind kind;
        std::optional<Rasterizer::IndirectArgs> indirect;
    };
    std::vector<Replay> seen;
    rasterizer->SetReplayProbe([&](const Rasterizer::Replayed& r) {
        seen.push_back({r.kind, r.indirect ? std::optional{*r.indirect} : std::nullopt});
    });
    struct Case {
        const char* name;
        std::function<void()> post;
        DrawRecordKind kind;
        u32 state_bytes;
        VAddr arguments; ///< 0: no argument record
        u32 offset;
    };
    const Case cases[] = {
        {"draw", [&] { rasterizer->Draw(false, 0); }, DrawRecordKind::Draw, 36, 0, 0},
        {"indirect draw",
         [&] { rasterizer->DrawIndirect(true, Base + 0x100, 40, 20, 2, 0, 3, 4); },
         DrawRecordKind::DrawIndirect, 68, Base + 0x100, 40},
        {"dispatch", [&] { rasterizer->DispatchDirect(); }, DrawRecordKind::Dispatch, 320, 0, 0},
    };
    rasterizer->TakeDrawPipeReport();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        c.post();
        rasterizer->WaitDrawPipeDrained();
        const AmdGpu::DrawPipeReport report = rasterizer->TakeDrawPipeReport();
        EXPECT_EQ(report.records, 1u);
        EXPECT_EQ(report.header_bytes, 80u + c.state_bytes);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, c.kind);
        ASSERT_EQ(seen[0].indirect.has_value(), c.arguments != 0);
        if (c.arguments != 0) {
            EXPECT_EQ(seen[0].indirect->arg_address, c.arguments);
            EXPECT_EQ(seen[0].indirect->offset, c.offset);
        }
    }
}

// An indirect dispatch travels in no record: the calling thread records it itself, after the
// records sent before it were replayed, and holds the map mutex while it does, so an unmap
// waits for it; the mutex is free again once the dispatch is recorded.
TEST_F(RasterizerTest, AnIndirectDispatchIsRecordedAtOnceAfterThePipesRecords) {
    Make();
    ASSERT_TRUE(rasterizer->HasDrawPipe());
    struct Replay {
        DrawRecordKind kind;
        std::thread::id thread;
        std::optional<Rasterizer::IndirectArgs> indirect;
    };
    std::vector<Replay> seen;
    std::jthread unmapper;
    std::atomic<bool> unmapper_locked{false};
    bool locked_during = true;
    bool draw_thread_held = true;
    rasterizer->SetReplayProbe([&](const Rasterizer::Replayed& r) {
        seen.push_back({r.kind, std::this_thread::get_id(),
                        r.indirect ? std::optional{*r.indirect} : std::nullopt});
        if (r.kind != DrawRecordKind::Dispatch) {
            return;
        }
        draw_thread_held = rasterizer->DrawThreadHoldsMapMutex();
        unmapper = std::jthread{[&] {
            const auto lock = rasterizer->LockMapMutex();
            unmapper_locked = true;
        }};
        // Long enough for a free mutex to be taken; a held one is never taken before the end.
        // Read here, while the dispatch is still being recorded: once the call returns the
        // mutex is free and the unmapper may take it at any moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        locked_during = unmapper_locked.load();
    });
    rasterizer->TakeDrawPipeReport();
    rasterizer->Draw(false, 0);
    rasterizer->DispatchIndirect(Base + 0x200, 12, 12);
    ASSERT_TRUE(unmapper.joinable());
    unmapper.join();
    EXPECT_TRUE(unmapper_locked.load());
    EXPECT_FALSE(locked_during) << "an unmap took the map mutex while the dispatch was recorded";
    EXPECT_FALSE(draw_thread_held);
    EXPECT_EQ(rasterizer->TakeDrawPipeReport().records, 1u) << "the draw's record only";
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, DrawRecordKind::Draw);
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[1].kind, DrawRecordKind::Dispatch);
    EXPECT_EQ(seen[1].thread, std::this_thread::get_id());
    ASSERT_TRUE(seen[1].indirect.has_value());
    EXPECT_EQ(seen[1].indirect->arg_address, Base + 0x200);
    EXPECT_EQ(seen[1].indirect->offset, 12u);
}

TEST_F(RasterizerTest, TasksRunInOrderWithDrawsOrDrainFirstWhenOrderedTasksAreOff) {
    for (const char* ordered : {"1", "0"}) {
        SCOPED_TRACE(ordered);
        g_rasterizer_env = {{"VANTOR_ORDERED_TASKS", ordered}};
        Make();
        ASSERT_EQ(rasterizer->OrderedTasks(), ordered[0] == '1');
        replays.clear();
        // The test thread writes the pipe itself while the command processor is idle.
        struct Context {
            RasterizerTest* test;
            std::size_t replays_seen = ~std::size_t{0};
            bool on_draw_thread = false;
            u8 checkpoint_source = 0xFF;
        } context{this};
        for (int i = 0; i < 5; ++i) {
            rasterizer->Draw(false, 0);
        }
        const u32 payload = 77;
        const bool queued = rasterizer->EnqueueToDrawPipe(
            [](void* c, const u8* p, u32 size, u32 extra) {
                auto* ctx = static_cast<Context*>(c);
                u32 value;
                std::memcpy(&value, p, 4);
                EXPECT_EQ(value, 77u);
                EXPECT_EQ(size, 4u);
                EXPECT_EQ(extra, 9u);
                ctx->replays_seen = ctx->test->Replays().size();
                ctx->on_draw_thread = AmdGpu::OnDrawRecorderThread;
                ctx->checkpoint_source = CheckpointSource();
            },
            &context, &payload, 4, 9);
        EXPECT_EQ(queued, ordered[0] == '1');
        if (!queued) {
            EXPECT_EQ(context.replays_seen, 5u) << "ran at once, after every earlier draw";
            EXPECT_FALSE(context.on_draw_thread);
        }
        rasterizer->WaitDrawPipeDrained();
        EXPECT_EQ(context.replays_seen, 5u);
        EXPECT_EQ(context.on_draw_thread, queued);
        EXPECT_EQ(context.checkpoint_source, queued ? CheckpointSourceDrawRecorder : 0)
            << "the draw recorder's checkpoints carry its tag";
        rasterizer.reset();
    }
}

TEST_F(RasterizerTest, TheMapMutexIsTakenBesideWhicheverThreadRecordsAndWaitsForItsRecord) {
    // Without the pipe the command thread records each draw and task there and then: while an
    // unmap holds the mutex, a draw and a frame end from the command stream wait for it.
    Make(4);
    replays.clear();
    const u64 ended = rasterizer->FramesEnded();
    {
        const auto lock = rasterizer->LockMapMutex();
        EXPECT_TRUE(lock.owns_lock());
        EXPECT_FALSE(rasterizer->LockMapMutex().owns_lock()) << "this thread holds it already";
        EXPECT_FALSE(rasterizer->LockForHostRecording().owns_lock());
        Submit(::Test::Pm4Builder{}.DrawIndexAuto(3));
        gpu->SubmitDone();
        Submit(::Test::Pm4Builder{}.Nop());
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        EXPECT_TRUE(Replays().empty()) << "the draw waits for the mutex";
        EXPECT_EQ(rasterizer->FramesEnded(), ended) << "so does the frame end";
    }
    Sync();
    EXPECT_EQ(Replays().size(), 1u);
    EXPECT_GE(::Test::MsUntil([&] { return rasterizer->FramesEnded() > ended; }), 0.0);
    Destroy();
    for (const auto& [threads, markers] : {std::pair{16u, true}, std::pair{7u, false}}) {
        Make(threads, markers);
        EXPECT_FALSE(rasterizer->HasDrawPipe());
        rasterizer.reset();
    }

    Make();
    replays.clear();
    rasterizer->Draw(false, 0);
    rasterizer->WaitDrawPipeDrained();
    // Once the pipe is idle the draw thread lets the mutex go.
    ASSERT_GE(::Test::MsUntil([&] { return !rasterizer->DrawThreadHoldsMapMutex(); }), 0.0);
    {
        const auto lock = rasterizer->LockMapMutex();
        EXPECT_TRUE(lock.owns_lock());
        rasterizer->Draw(false, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        EXPECT_EQ(Replays().size(), 1u) << "the next record waits for the mutex";
    }
    rasterizer->WaitDrawPipeDrained();
    EXPECT_EQ(Replays().size(), 2u);
    // A draw thread asking gets an unowned lock and never waits for itself.
    std::atomic<bool> owned{true};
    owned_from_draw_thread = &owned;
    rasterizer->EnqueueToDrawPipe(
        [](void* c, const u8*, u32, u32) {
            auto* self = static_cast<RasterizerTest*>(c);
            self->rasterizer->UnmapMemory(Base, 4096);
            *self->owned_from_draw_thread = self->rasterizer->LockMapMutex().owns_lock();
        },
        this, nullptr, 0, 0);
    rasterizer->WaitDrawPipeDrained();
    EXPECT_FALSE(owned.load());
}

// A guest unmap on another thread while the draw thread is replaying (and holds the map
// mutex across its records) returns once the records before it ran; the draws after it still
// replay.
TEST_F(RasterizerTest, AnUnmapWhileTheDrawThreadReplaysReturns) {
    Make();
    ASSERT_TRUE(rasterizer->HasDrawPipe());
    rasterizer->MapMemory(Base, 16 * MiB);
    struct Gate {
        std::atomic<bool> unmapping{false};
        std::atomic<bool> ran{false};
    } gate;
    rasterizer->Draw(false, 0);
    rasterizer->EnqueueToDrawPipe(
        [](void* c, const u8*, u32, u32) {
            auto& g = *static_cast<Gate*>(c);
            while (!g.unmapping.load()) {
                std::this_thread::yield();
            }
            // The unmap is under way, waiting for this record.
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
            g.ran = true;
        },
        &gate, nullptr, 0, 0);
    for (u32 i = 0; i < 8; ++i) {
        rasterizer->Draw(false, 0);
    }
    ASSERT_GE(::Test::MsUntil([&] { return rasterizer->DrawThreadHoldsMapMutex(); }), 0.0);
    auto unmapped = std::async(std::launch::async, [&] {
        gate.unmapping = true;
        rasterizer->UnmapMemory(Base, 4 * MiB);
        return gate.ran.load();
    });
    ASSERT_EQ(unmapped.wait_for(std::chrono::seconds{20}), std::future_status::ready);
    EXPECT_TRUE(unmapped.get()) << "the records before the unmap ran first";
    EXPECT_FALSE(rasterizer->IsMapped(Base, 4096));
    EXPECT_TRUE(rasterizer->IsMapped(Base + 4 * MiB, 4096));
    rasterizer->Draw(false, 0);
    rasterizer->WaitDrawPipeDrained();
    u32 draws = 0;
    for (const Seen& seen : Replays()) {
        draws += seen.kind == DrawRecordKind::Draw ? 1 : 0;
    }
    EXPECT_EQ(draws, 10u);
}

TEST_F(RasterizerTest, MappedRangesJoinSplitAndAnswerWholeRangesOnly) {
    Make();
    const u64 before = rasterizer->MappingGeneration();
    rasterizer->MapMemory(Base, 3 * MiB);
    rasterizer->MapMemory(Base + 3 * MiB, MiB);
    rasterizer->MapMemory(Base + 4 * MiB + 1, MiB);
    EXPECT_EQ(rasterizer->MappingGeneration(), before + 3);

    struct Case {
        const char* name;
        VAddr address;
        u64 size;
        bool mapped;
    };
    const Case cases[] = {
        {"size 0 inside", Base + 4096, 0, false},
        {"across two adjacent ranges", Base + 2 * MiB, 2 * MiB, true},
        {"across a one-byte gap", Base + 3 * MiB, MiB + 2, false},
        {"before the first", Base - 1, 2, false},
        {"wrapping", ~u64{0} - 10, 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rasterizer->IsMapped(c.address, c.size), c.mapped);
    }
    // Unmapping the middle third leaves the outer thirds.
    rasterizer->UnmapMemory(Base + MiB, MiB);
    EXPECT_FALSE(rasterizer->IsMapped(Base, 3 * MiB));
    EXPECT_TRUE(rasterizer->IsMapped(Base, MiB));
    EXPECT_TRUE(rasterizer->IsMapped(Base + 2 * MiB, 2 * MiB));
    EXPECT_FALSE(rasterizer->IsMapped(Base + MiB, 1));
    // Removing what is not mapped changes nothing.
    rasterizer->UnmapMemory(Base + 100 * MiB, MiB);
    EXPECT_TRUE(rasterizer->IsMapped(Base, MiB));
}

TEST_F(RasterizerTest, AFaultOnGpuWrittenPagesLeavesThemButCountsTheChange) {
    MakeMapped();
    BufferCache::ObtainResult out;
    rasterizer->Buffers().ObtainBuffer(out, Base + 0x10000, 0x2000, true, false, true);
    ASSERT_TRUE(rasterizer->Buffers().IsRangeGpuModified(Base + 0x10000, 0x2000));
    const u64 before = rasterizer->MemoryGeneration();
    rasterizer->InvalidateMemoryFromFault(Base + 0x10000, 0x4000);
    EXPECT_EQ(rasterizer->MemoryGeneration(), before + 1);
    EXPECT_TRUE(rasterizer->Buffers().IsRangeGpuModified(Base + 0x10000, 0x2000));
    // Outside the mapped ranges nothing is looked at, but the change still counts.
    rasterizer->InvalidateMemoryFromFault(Base + 32 * MiB, 0x1000);
    EXPECT_EQ(rasterizer->MemoryGeneration(), before + 2);
    Finish();
}

// Every CPU write counts as a memory event, but only one over mapped memory reaches the caches
// (the buffer cache's step timed in its zone). With the pipe on, the texture cache is asked
// only where a 256 KiB page holds an image, so a write elsewhere never waits for the draw
// thread's map mutex; the image under a write or a write fault is marked.
TEST_F(RasterizerTest, CpuWritesReachTheTextureCacheOnlyOverPagesWithImages) {
    namespace Perf = Common::Perf;
    Make();
    ASSERT_TRUE(rasterizer->HasDrawPipe());
    rasterizer->PrepareRange(Base, 16 * MiB);
    rasterizer->MapMemory(Base, 16 * MiB);
    constexpr VAddr Texture = Base + 0x440000;
    TextureCache& textures = rasterizer->Textures();
    const Common::SlotId id = MakeSmallImage(Texture);
    Image& image = textures.GetImage(id);
    textures.TrackImage(id);
    const auto zone_calls = [](Perf::ZoneKind kind) {
        return Perf::Zones()[static_cast<u32>(kind)].calls.load();
    };
    struct Case {
        const char* name;
        VAddr address;
        u64 size;
        bool fault;
        u64 buffer_steps;
        u64 image_steps;
        bool marked;
    };
    const Case cases[] = {
        {"outside the mapped ranges", Base + 32 * MiB, 0x1000, false, 0, 0, false},
        {"pages without images", Base + 0x400000, 0x40000, false, 1, 0, false},
        {"from below the mapped ranges into them", Base - 0x1000, 0x2000, false, 1, 0, false},
        {"the image's page beside its bytes", Texture + 0x10000, 0x1000, false, 1, 1, false},
        {"over the image", Texture + 0x100, 4, false, 1, 1, true},
        {"a write fault in the image", Texture + 0x200, 4, true, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        textures.RefreshImage(image);
        ASSERT_EQ(image.flags & Image::CpuModifiedMask, 0u);
        const u64 events = rasterizer->MemoryGeneration();
        const u64 buffer_steps = zone_calls(Perf::ZoneKind::FaultBuffers);
        const u64 image_steps = zone_calls(Perf::ZoneKind::FaultImages);
        if (c.fault) {
            EXPECT_TRUE(rasterizer->Pages().HandleAccessFault(c.address, true));
        } else {
            rasterizer->InvalidateMemory(c.address, c.size);
        }
        EXPECT_EQ(rasterizer->MemoryGeneration(), events + 1);
        EXPECT_EQ(zone_calls(Perf::ZoneKind::FaultBuffers) - buffer_steps, c.buffer_steps);
        EXPECT_EQ(zone_calls(Perf::ZoneKind::FaultImages) - image_steps, c.image_steps);
        EXPECT_EQ((image.flags & Image::CpuModified) != 0, c.marked);
    }
    Finish();
}

TEST_F(RasterizerTest, TheBufferReaderReadsMappedGuestBytesAndSaysWhyItRefuses) {
    MakeMapped();
    for (u32 i = 0; i < 16 * MiB; ++i) {
        guest.bytes[i] = static_cast<u8>(i * 7);
    }
    Shader::Info info;
    Shader::BufferResource guest_buffer{};
    guest_buffer.source = Shader::SharpSource::UserData;
    guest_buffer.buffer_type = Shader::BufferType::Guest;
    info.buffers.push_back(guest_buffer);
    Shader::BufferResource flat{};
    flat.buffer_type = Shader::BufferType::Flatbuf;
    info.buffers.push_back(flat);
    std::vector<u32>& user_data = info.user_data[0].flat_user_data;
    const auto describe = [&](VAddr base, u32 stride, u32 records) {
        user_data = {static_cast<u32>(base), static_cast<u32>(base >> 32) | (stride << 16), records,
                     0};
    };
    BufferReadStatus status{};
    const BufferMemoryReader read = MakeBufferMemoryReader(&status, info, *rasterizer);
    std::array<u8, 16> bytes{};

    describe(Base + 0x100, 16, 4);
    ASSERT_TRUE(read(0, 32, 16, bytes.data()));
    EXPECT_EQ(status, BufferReadStatus::Read);
    EXPECT_EQ(0, std::memcmp(bytes.data(), guest.bytes.data() + 0x120, 16));
    EXPECT_FALSE(read(0, 56, 16, bytes.data())) << "past the descriptor's 64 bytes";
    EXPECT_EQ(status, BufferReadStatus::NotRead);
    EXPECT_FALSE(read(5, 0, 4, bytes.data()));

    // A size that wraps in 32 bits (16 x 2^28 = 4 GiB) still covers the read.
    describe(Base, 16, 1u << 28);
    EXPECT_TRUE(read(0, 0x1000, 16, bytes.data()));
    describe(Base + 32 * MiB, 16, 4);
    EXPECT_FALSE(read(0, 0, 16, bytes.data())) << "not mapped";
    describe(0, 16, 4);
    EXPECT_FALSE(read(0, 0, 16, bytes.data())) << "base 0";

    // The flat user data answers single aligned words only.
    describe(Base, 16, 4);
    ASSERT_TRUE(read(1, 4, 4, bytes.data()));
    u32 word;
    std::memcpy(&word, bytes.data(), 4);
    EXPECT_EQ(word, user_data[1]);
    EXPECT_FALSE(read(1, 2, 4, bytes.data()));
    EXPECT_FALSE(read(1, 64, 4, bytes.data()));

    // Bytes the GPU wrote exist only there.
    BufferCache::ObtainResult out;
    rasterizer->Buffers().ObtainBuffer(out, Base + 0x10000, 0x1000, true, false, true);
    describe(Base + 0x10000, 16, 16);
    EXPECT_FALSE(read(0, 0, 16, bytes.data()));
    EXPECT_EQ(status, BufferReadStatus::GpuModified);
    Finish();
}

TEST_F(RasterizerTest, TheDumpTaskWritesTheBuffersBytesAndHoldsTheBufferUntilItRan) {
    auto buffer = std::make_shared<Render::Buffer>(*instance, 0, 4096,
                                                   Render::MemoryUsage::HostCached, "dump");
    for (u32 i = 0; i < 4096; ++i) {
        buffer->MappedData()[i] = static_cast<u8>(i ^ 0x5A);
    }
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vantor_dump_" + std::to_string(getpid()));
    std::weak_ptr<Render::Buffer> watch = buffer;
    auto task = MakeDumpTask(std::move(buffer), path.string());
    EXPECT_FALSE(watch.expired());
    task();
    task = {};
    EXPECT_TRUE(watch.expired());
    std::ifstream file{path, std::ios::binary};
    std::vector<char> written{std::istreambuf_iterator<char>{file}, {}};
    std::filesystem::remove(path);
    ASSERT_EQ(written.size(), 4096u);
    for (u32 i = 0; i < 4096; ++i) {
        ASSERT_EQ(static_cast<u8>(written[i]), static_cast<u8>(i ^ 0x5A));
    }
    // A file that cannot be made is no error.
    MakeDumpTask(std::make_shared<Render::Buffer>(*instance, 0, 64, Render::MemoryUsage::HostCached,
                                                  "dump"),
                 "/nonexistent-folder/x.bin")();
}

/// Fills, copies, the GDS and occlusion events, recorded on the calling thread (no pipe).
class RasterizerMemoryTest : public RasterizerTest {
public:
    void SetUp() override {
        RasterizerTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        MakeMapped(4);
        for (u32 i = 0; i < 16 * MiB; ++i) {
            guest.bytes[i] = static_cast<u8>(i * 13 + 1);
        }
    }
    u32 Word(VAddr address) const {
        u32 word;
        std::memcpy(&word, guest.bytes.data() + (address - Base), 4);
        return word;
    }
    u64 Dword(VAddr address) const {
        u64 word;
        std::memcpy(&word, guest.bytes.data() + (address - Base), 8);
        return word;
    }
    /// Makes the range the GPU's (written through a window).
    void GpuWrite(VAddr address, u32 size) {
        BufferCache::ObtainResult out;
        rasterizer->Buffers().ObtainBuffer(out, address, size, true, false, true);
        ASSERT_TRUE(rasterizer->Buffers().IsRangeGpuModified(address, size));
    }
    /// Brings the GPU's data of the range back into guest memory.
    void ReadBack(VAddr address, u64 size) {
        Finish();
        rasterizer->Buffers().ReadMemory(address, size, false);
    }
};

TEST_F(RasterizerMemoryTest, FillsOfCpuMemoryAreWrittenThereAndGpuMemoryIsFilledOnTheGpu) {
    const u64 generation = rasterizer->GpuMemoryGeneration();
    rasterizer->FillBuffer(Base + 0x100, 12, 0, false);
    EXPECT_EQ(Word(Base + 0x100) | Word(Base + 0x104) | Word(Base + 0x108), 0u);
    EXPECT_NE(Word(Base + 0x10C), 0u);
    rasterizer->FillBuffer(Base + 0x200, 8, 0xAABBCCDD, false);
    EXPECT_EQ(Word(Base + 0x204), 0xAABBCCDDu);
    EXPECT_EQ(rasterizer->GpuMemoryGeneration(), generation + 2);
    EXPECT_FALSE(rasterizer->Buffers().IsRangeGpuModified(Base + 0x200, 8));

    // A misaligned fill is the game's mistake: skipped, nothing written.
    const u64 skipped = rasterizer->SkippedDraws();
    const u32 before = Word(Base + 0x300);
    rasterizer->FillBuffer(Base + 0x302, 8, 0x11111111, false);
    EXPECT_EQ(rasterizer->SkippedDraws(), skipped + 1);
    EXPECT_EQ(Word(Base + 0x300), before);

    GpuWrite(Base + 0x20000, 0x1000);
    rasterizer->FillBuffer(Base + 0x20010, 0x20, 0x12345678, false);
    EXPECT_NE(Word(Base + 0x20010), 0x12345678u) << "filled on the GPU, not in guest memory";
    ReadBack(Base + 0x20000, 0x1000);
    EXPECT_EQ(Word(Base + 0x20010), 0x12345678u);
    EXPECT_EQ(Word(Base + 0x2002C), 0x12345678u);
    EXPECT_NE(Word(Base + 0x20030), 0x12345678u);
}

// A fill that starts at a target's CMASK marks every layer of it cleared before anything else,
// even when it fills no bytes; one that starts elsewhere in the surface leaves the bits.
TEST_F(RasterizerMemoryTest, AFillAtATargetsMetadataClearsEveryLayerOfItEvenWithNoBytes) {
    constexpr VAddr Cmask = Base + 0x980000;
    ImageBinding target;
    target.type = BindingType::RenderTarget;
    target.info.format = VK_FORMAT_R8G8B8A8_UNORM;
    target.info.width = target.info.height = target.info.pitch = 64;
    target.info.num_bits = 32;
    target.info.guest_address = Base + 0x900000;
    target.info.UpdateSize();
    target.info.cmask_address = Cmask;
    target.view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    TextureCache& textures = rasterizer->Textures();
    textures.FindRenderTarget(textures.FindImage(target), target);
    struct Case {
        const char* name;
        VAddr address;
        u32 size;
        bool cleared;
    };
    const Case cases[] = {
        {"8 bytes of 0", Cmask, 8, true},
        {"no bytes", Cmask, 0, true},
        {"inside the surface", Cmask + 256, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        textures.ClearMetaBits(Cmask, 0xFFFFFFFF);
        const u64 generation = textures.MetaClearGeneration();
        rasterizer->FillBuffer(c.address, c.size, 0, false);
        EXPECT_EQ(textures.MetaClearGeneration() - generation, c.cleared ? 1u : 0u);
        for (const u32 layer : {0u, 5u, 31u}) {
            EXPECT_EQ(textures.HasImageAt(Cmask, layer), c.cleared) << layer;
        }
    }
    Finish();
}

TEST_F(RasterizerMemoryTest, CopiesTakeTheCpuUnlessASideIsTheGpusOrTheGds) {
    std::vector<u8> expected(guest.bytes.begin() + 0x1000, guest.bytes.begin() + 0x1000 + 0x3000);
    rasterizer->InlineData(Base + 0x8000, Base + 0x1000, 0x3000, false, false);
    EXPECT_EQ(0, std::memcmp(guest.bytes.data() + 0x8000, expected.data(), expected.size()));

    // The source is the GPU's: the copy is recorded, its result read back.
    GpuWrite(Base + 0x40000, 0x1000);
    rasterizer->FillBuffer(Base + 0x40000, 0x1000, 0x0BADF00D, false);
    rasterizer->InlineData(Base + 0x60000, Base + 0x40000, 0x100, false, false);
    ReadBack(Base + 0x60000, 0x100);
    EXPECT_EQ(Word(Base + 0x600FC), 0x0BADF00Du);

    // The GDS: filled, read after idle, stored to memory.
    rasterizer->FillGds(0x40, 16, 0x77);
    EXPECT_EQ(rasterizer->ReadGdsAfterIdle(0x44), std::optional<u32>{0x77});
    rasterizer->InlineData(Base + 0x70000, 0x40, 8, false, true);
    ReadBack(Base + 0x70000, 8);
    EXPECT_EQ(Word(Base + 0x70004), 0x77u);
    EXPECT_FALSE(rasterizer->ReadGdsAfterIdle(BufferCache::GdsBufferSize - 2).has_value());
    const u64 skipped = rasterizer->SkippedDraws();
    rasterizer->FillGds(BufferCache::GdsBufferSize - 4, 8, 1);
    rasterizer->InlineData(Base, BufferCache::GdsBufferSize, 4, false, true);
    EXPECT_EQ(rasterizer->SkippedDraws(), skipped + 2) << "past the GDS";
    Finish();
}

// Copies of memory the GPU never wrote, of either size class (64 KiB and more go over the
// copy pool), land byte for byte; overlapping ones as if the source were read first. A copy
// with a side in unmapped memory is skipped: nothing read there, nothing written.
TEST_F(RasterizerMemoryTest, CpuCopiesLandWhollyAtAnySizeOrNotAtAllWhenASideIsUnmapped) {
    struct Case {
        const char* name;
        u64 dst;
        u64 src;
        u32 size;
    };
    const Case cases[] = {
        {"just under 64 KiB", 0x900001, 0x100003, 0xFFFF},
        {"64 KiB", 0x900000, 0x100000, 0x10000},
        {"3 MiB and 5 bytes, odd ends", 0x900001, 0x100003, 3 * MiB + 5},
        {"overlapping, destination above", 0x180007, 0x100003, MiB + 3},
        {"overlapping, destination below", 0x100003, 0x180007, MiB + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (u32 i = 0; i < 16 * MiB; ++i) {
            guest.bytes[i] = static_cast<u8>(i * 7 + i / 251);
        }
        const std::vector<u8> before = guest.bytes;
        rasterizer->InlineData(Base + c.dst, Base + c.src, c.size, false, false);
        std::vector<u8> want = before;
        std::memmove(want.data() + c.dst, before.data() + c.src, c.size);
        EXPECT_TRUE(guest.bytes == want);
    }

    rasterizer->UnmapMemory(Base + 12 * MiB, 4 * MiB);
    guest.watch_end = Base + 12 * MiB;
    const std::vector<u8> before = guest.bytes;
    const u64 skipped = rasterizer->SkippedDraws();
    rasterizer->InlineData(Base + 0x200000, Base + 9 * MiB, 3 * MiB + 0x1000, false, false);
    rasterizer->InlineData(Base + 9 * MiB, Base + 0x200000, 3 * MiB + 0x1000, false, false);
    EXPECT_EQ(rasterizer->SkippedDraws(), skipped + 2);
    EXPECT_EQ(rasterizer->LastSkipReason(), "copy of memory not mapped");
    EXPECT_EQ(guest.reads_past_watch.load(), 0u);
    EXPECT_TRUE(guest.bytes == before) << "a partial copy";
    Finish();
}

// Memory that is mapped but that the backing does not hold takes no fill and no copy: each is
// skipped with its reason, and nothing of it is written.
TEST_F(RasterizerMemoryTest, FillsAndCopiesIntoMemoryNotBackedAreSkippedWhole) {
    constexpr VAddr Unbacked = Base + 6 * MiB;
    guest.unbacked_begin = Unbacked;
    guest.unbacked_end = Unbacked + 4 * MiB;
    struct Case {
        const char* name;
        bool fill;
        VAddr dst;
        u32 size;
        const char* reason;
    };
    const Case cases[] = {
        {"a fill", true, Unbacked + 0x100, 0x1000, "fill of memory not backed"},
        {"a fill of several chunks", true, Unbacked, 2 * MiB, "fill of memory not backed"},
        {"a copy", false, Unbacked + 3, 0x1001, "copy of memory not backed"},
        {"a copy over the copy pool", false, Unbacked + 1, 3 * MiB + 5,
         "copy of memory not backed"},
        // These start in backed memory: none of their backed chunks is written either.
        {"a fill running into it", true, Unbacked - 192 * 1024, 256 * 1024,
         "fill of memory not backed"},
        {"a copy over the copy pool running into it", false, Unbacked - 2 * MiB + 4, 3 * MiB,
         "copy of memory not backed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rasterizer->IsMapped(c.dst, c.size));
        const std::vector<u8> before = guest.bytes;
        const u64 skipped = rasterizer->SkippedDraws();
        if (c.fill) {
            rasterizer->FillBuffer(c.dst, c.size, 0x5A5A5A5A, false);
        } else {
            rasterizer->InlineData(c.dst, Base + 0x100000, c.size, false, false);
        }
        EXPECT_EQ(rasterizer->SkippedDraws(), skipped + 1);
        EXPECT_EQ(rasterizer->LastSkipReason(), c.reason);
        EXPECT_TRUE(guest.bytes == before) << "written in part";
    }
    Finish();
}

TEST_F(RasterizerMemoryTest, OcclusionEventsAnswerAtOnceWithTheLastMeasuredCount) {
    const VAddr address = Base + 0x9000;
    rasterizer->OcclusionEvent(address, 8);
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(Dword(address + 16 * i), u64{1} << 63);
    }
    EXPECT_NE(Dword(address + 16 * 8), u64{1} << 63) << "only the given slots";
    rasterizer->OcclusionEvent(address, 8);
    EXPECT_EQ(Dword(address), (u64{1} << 63) | 1) << "never measured: visible";
    EXPECT_EQ(Dword(address + 16), u64{1} << 63);
    Finish();
    // The query's own result arrives once the GPU passed it (no draws: 0 samples).
    ASSERT_GE(::Test::MsUntil([&] { return FindOcclusionResult(address).has_value(); }), 0.0);
    EXPECT_EQ(FindOcclusionResult(address), std::optional<u64>{0});
    StoreOcclusionResult(address, 42);
    rasterizer->OcclusionEvent(address, 8);
    rasterizer->OcclusionEvent(address, 8);
    EXPECT_EQ(Dword(address), (u64{1} << 63) | 42);
    Finish();
}

// Query slots the game placed in memory that is not backed or not mapped take nothing: the
// slots that are backed take their words, the others are left as they are, and the queries
// still begin and end.
TEST_F(RasterizerMemoryTest, OcclusionSlotsOutsideBackedMemoryAreLeftAlone) {
    constexpr u64 Written = u64{1} << 63;
    constexpr VAddr Unbacked = Base + 6 * MiB;
    constexpr VAddr Unmapped = Base + 12 * MiB;
    guest.unbacked_begin = Unbacked;
    guest.unbacked_end = Unbacked + 4 * MiB;
    rasterizer->UnmapMemory(Unmapped, 4 * MiB);
    struct Case {
        const char* name;
        VAddr address;
        u32 backends;
        u32 backed; ///< the first slots, in backed memory
    };
    const Case cases[] = {
        {"all in memory not backed", Unbacked + 0x100, 8, 0},
        {"across the start of memory not backed", Unbacked - 32, 8, 2},
        {"across the end of mapped memory", Unmapped - 16, 4, 1},
        {"past the end of the address space", ~VAddr{0} - 15, 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> want = guest.bytes;
        rasterizer->OcclusionEvent(c.address, c.backends);
        rasterizer->OcclusionEvent(c.address, c.backends);
        for (u32 i = 0; i < c.backed; ++i) {
            const u64 word = i == 0 ? Written | 1 : Written; // never measured: visible
            std::memcpy(want.data() + (c.address + 16 * i - Base), &word, 8);
        }
        EXPECT_TRUE(guest.bytes == want);
    }
    Finish();
}

TEST_F(RasterizerMemoryTest, DynamicStateFollowsTheRegistersAndIsRecomputedOnlyAfterAChange) {
    namespace Regs = AmdGpu::Regs;
    auto& regs = gpu->regs.reg;
    regs[Regs::PA_CL_VPORT_XSCALE] = std::bit_cast<u32>(320.0f);
    regs[Regs::PA_CL_VPORT_XSCALE + 1] = std::bit_cast<u32>(320.0f);
    regs[Regs::PA_CL_VPORT_XSCALE + 2] = std::bit_cast<u32>(240.0f);
    regs[Regs::PA_CL_VPORT_XSCALE + 3] = std::bit_cast<u32>(240.0f);
    regs[Regs::PA_CL_VTE_CNTL] = 0xF;
    regs[Regs::PA_SC_SCREEN_SCISSOR_BR] = 0x7FFF7FFF;
    regs[Regs::PA_SC_WINDOW_SCISSOR_BR] = 0x40004000;
    regs[Regs::PA_SC_GENERIC_SCISSOR_BR] = 640 | (480u << 16);
    regs[Regs::PA_SU_LINE_CNTL] = 8;
    ++gpu->dirty.changed;
    rasterizer->UpdateDynamicState(false);
    const DynamicState& d = scheduler->GetDynamicState();
    ASSERT_EQ(d.viewport_count, 1u);
    EXPECT_EQ(d.viewports[0].width, 640.0f);
    EXPECT_EQ(d.scissors[0].extent.height, 480u);
    EXPECT_EQ(d.line_width, 1.0f);
    const auto current = rasterizer->CurrentViewport();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->first.height, 480.0f);

    // Without a register change the registers are not read again.
    regs[Regs::PA_SU_LINE_CNTL] = 16;
    rasterizer->UpdateDynamicState(false);
    EXPECT_EQ(d.line_width, 1.0f);
    ++gpu->dirty.changed;
    rasterizer->UpdateDynamicState(false);
    EXPECT_EQ(d.line_width, 2.0f);

    // No current viewport while an occlusion query is open.
    rasterizer->OcclusionEvent(Base + 0xA000, 1);
    EXPECT_FALSE(rasterizer->CurrentViewport().has_value());
    rasterizer->OcclusionEvent(Base + 0xA000, 1);
    EXPECT_TRUE(rasterizer->CurrentViewport().has_value());
    Finish();
}

TEST_F(RasterizerMemoryTest, VertexRangesMergeWhenTheyTouchAndStayInsideMappedMemory) {
    const auto sharp = [](VAddr base, u32 stride, u32 records) {
        return std::array<u32, 4>{static_cast<u32>(base),
                                  static_cast<u32>(base >> 32) | (stride << 16), records, 0};
    };
    struct Case {
        const char* name;
        std::vector<std::array<u32, 4>> sharps;
        u32 accesses;
        std::vector<u64> sizes;
    };
    const Case cases[] = {
        {"touching", {sharp(Base + 0x1000, 16, 256), sharp(Base + 0x2000, 16, 256)}, 1,
         {0x1000, 0x1000}},
        {"a byte apart", {sharp(Base + 0x1000, 16, 256), sharp(Base + 0x2001, 16, 255)}, 2,
         {0x1000, 0xFF0}},
        {"stride 0 counts bytes", {sharp(Base + 0x4000, 0, 100)}, 1, {100}},
        {"past the mapping: clamped", {sharp(Base + 16 * MiB - 0x100, 0x3FFF, 0xFFFFFFFF)}, 1,
         {0x100}},
        // 16 x 2^28 is 4 GiB, which 32 bits would wrap to no bytes at all.
        {"past 32 bits: clamped, not wrapped", {sharp(Base + 16 * MiB - 0x200, 16, 1u << 28)}, 1,
         {0x200}},
        {"no memory: the null buffer", {sharp(Base + 64 * MiB, 16, 16), sharp(0, 16, 16)}, 0,
         {256, 256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BindVertexBuffers2Payload out;
        ASSERT_FALSE(rasterizer->ResolveVertexBuffers(c.sharps, out).has_value());
        EXPECT_EQ(rasterizer->DrawBufferAccesses().count, c.accesses);
        ASSERT_EQ(out.buffer_count, c.sharps.size());
        for (u32 i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(out.sizes[i], c.sizes[i]) << i;
            EXPECT_NE(out.buffers[i], VK_NULL_HANDLE);
        }
        if (c.accesses == 1 && c.sharps.size() == 2) {
            EXPECT_EQ(out.offsets[1] - out.offsets[0], 0x1000u) << "one window, two offsets";
        }
        rasterizer->EndDraw(false);
        EXPECT_EQ(rasterizer->DrawBufferAccesses().count, 0u);
    }
    std::vector<std::array<u32, 4>> many(33, sharp(Base, 16, 1));
    BindVertexBuffers2Payload out;
    EXPECT_EQ(rasterizer->ResolveVertexBuffers(many, out), std::optional<std::string_view>{
                                                                "more than 32 vertex buffers"});
    Finish();
}

TEST_F(RasterizerMemoryTest, TheIndexBufferIsTheRangeTheRegistersNameAndAccessesHaveACapacity) {
    namespace Regs = AmdGpu::Regs;
    auto& regs = gpu->regs.reg;
    regs[Regs::VGT_DMA_BASE] = static_cast<u32>(Base + 0x5001); // bit 0 is not address
    regs[Regs::VGT_DMA_BASE_HI] = static_cast<u32>(Base >> 32);
    regs[Regs::VGT_DMA_INDEX_TYPE] = 1;
    regs[Regs::VGT_NUM_INDICES] = 0;
    ASSERT_FALSE(rasterizer->BindIndexBuffer(0).has_value());
    EXPECT_EQ(rasterizer->DrawBufferAccesses().count, 0u) << "no indices, no access";
    regs[Regs::VGT_NUM_INDICES] = 300;
    ASSERT_FALSE(rasterizer->BindIndexBuffer(10).has_value());
    ASSERT_EQ(rasterizer->DrawBufferAccesses().count, 1u);
    EXPECT_EQ(rasterizer->DrawBufferAccesses().entries[0].size, 1200u);
    rasterizer->EndDraw(false);

    Rasterizer::BufferAccesses accesses;
    for (u32 i = 0; i < Rasterizer::BufferAccesses::Capacity; ++i) {
        ASSERT_TRUE(accesses.Add({nullptr, i, 4, false}));
    }
    EXPECT_FALSE(accesses.Add({nullptr, 0, 4, false})) << "the 74th is refused, not a stop";
    Finish();
}

std::vector<std::array<f32, 4>> g_label_colours;
std::vector<std::string> g_labels;
VKAPI_ATTR void VKAPI_CALL FakeInsertLabel(VkCommandBuffer, const VkDebugUtilsLabelEXT* label) {
    g_labels.push_back(label->pLabelName);
    g_label_colours.push_back({label->color[0], label->color[1], label->color[2], label->color[3]});
}
VKAPI_ATTR void VKAPI_CALL FakeBeginLabel(VkCommandBuffer, const VkDebugUtilsLabelEXT* label) {
    g_labels.push_back(std::string{"begin "} + label->pLabelName);
}
VKAPI_ATTR void VKAPI_CALL FakeEndLabel(VkCommandBuffer) {
    g_labels.push_back("end");
}

// The command processor's own work with this rasterizer bound instead of a recording stand-in,
// through the draw pipe and without it: labels and their interrupts, data writes, a wait on a
// label an earlier packet wrote, predication, semaphores, nested indirect buffers, a draw
// between them, and an ordered command behind the draws.
TEST_F(RasterizerTest, TheCommandProcessorsLabelsWaitsAndBranchesWorkWithThisRasterizerBound) {
    std::array<std::atomic<u32>, 65> signals{};
    for (const u32 id : {8u, 64u}) {
        irq.Register(static_cast<Platform::InterruptId>(id),
                     [&signals](Platform::InterruptId i) { ++signals[static_cast<u32>(i)]; },
                     0x7E57);
    }
    for (const u32 threads : {4u, 16u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        Make(threads);
        ASSERT_EQ(rasterizer->HasDrawPipe(), threads >= 8);
        for (auto& s : signals) {
            s = 0;
        }
        const VAddr label = memory.Alloc(64);
        const VAddr flag = memory.Alloc(16);
        const VAddr sem = memory.Alloc(16);
        memory.Write32(flag, 0x100); // low byte 0: the next packet is skipped
        const auto inner = memory.Place(
            ::Test::Pm4Builder{}.IncrementDeCounter().WriteData(label + 48, {42}).Words());
        ::Test::Pm4Builder dcb;
        dcb.EventWriteEop(label, 2, 0, 0x1122334455667788ull)   // 64 bits, no interrupt
            .EventWriteEop(label + 8, 1, 2, 0x1111'0000'CAFEull) // 32 bits and the interrupt
            .EventWriteEop(label + 16, 3, 0, 0)                  // the time
            .WaitRegMem(label + 8, 0xCAFE, 0xFFFFFFFF, 3)        // equal: passes
            .EventWriteEos(label + 24, 2, 0xBEEF)
            .WriteData(label + 28, {1, 2})
            .DrawIndexAuto(0) // no vertices: skipped, the stream goes on
            .CondExec(flag, 6)
            .WriteData(label + 36, {5, 6})
            .WriteData(label + 44, {7})
            .MemSemaphore(sem, true)
            .MemSemaphore(sem, true)
            .MemSemaphore(sem, false)
            .IndirectBuffer(reinterpret_cast<VAddr>(inner.data()), inner.size());
        Submit(dcb);
        std::vector<int> order;
        gpu->SendOrderedCommand([&order] { order.push_back(1); });
        Sync();
        EXPECT_EQ(memory.Read64(label), 0x1122334455667788ull);
        EXPECT_EQ(memory.Read32(label + 8), 0xCAFEu);
        EXPECT_EQ(memory.Read32(label + 12), 0u) << "a 32-bit select writes one dword";
        EXPECT_NE(memory.Read64(label + 16), 0u);
        EXPECT_EQ(memory.Read32(label + 24), 0xBEEFu);
        EXPECT_EQ(memory.Read32(label + 28), 1u);
        EXPECT_EQ(memory.Read32(label + 32), 2u);
        EXPECT_EQ(memory.Read32(label + 36), 0u) << "skipped by the predicate";
        EXPECT_EQ(memory.Read32(label + 44), 7u);
        EXPECT_EQ(memory.Read64(sem), 1u);
        EXPECT_EQ(memory.Read32(label + 48), 42u);
        EXPECT_EQ(signals[64].load(), 1u);
        EXPECT_EQ(order, std::vector<int>{1});
        EXPECT_GE(rasterizer->GuestWrites(), 5u);
        Destroy();
    }
}

TEST_F(RasterizerTest, GuestMarkersBecomeLabelsInOrderWithTheDrawsThroughThePipe) {
    auto& d = Dispatch();
    const auto saved = std::tuple{d.vkCmdInsertDebugUtilsLabelEXT, d.vkCmdBeginDebugUtilsLabelEXT,
                                  d.vkCmdEndDebugUtilsLabelEXT};
    d.vkCmdInsertDebugUtilsLabelEXT = &FakeInsertLabel;
    d.vkCmdBeginDebugUtilsLabelEXT = &FakeBeginLabel;
    d.vkCmdEndDebugUtilsLabelEXT = &FakeEndLabel;
    g_labels.clear();
    g_label_colours.clear();
    guest_markers = true;
    Make();
    ASSERT_TRUE(rasterizer->HasDrawPipe());
    rasterizer->ScopeMarkerBegin("shadows", true);
    rasterizer->ScopedMarkerInsert("probe", 0x80FF0000, true);
    rasterizer->ScopeMarkerEnd(true);
    rasterizer->ScopedMarkerInsert("host", 0, false); // host markers are off
    rasterizer->WaitDrawPipeDrained();
    d.vkCmdInsertDebugUtilsLabelEXT = std::get<0>(saved);
    d.vkCmdBeginDebugUtilsLabelEXT = std::get<1>(saved);
    d.vkCmdEndDebugUtilsLabelEXT = std::get<2>(saved);
    EXPECT_EQ(g_labels, (std::vector<std::string>{"begin shadows", "probe", "end"}));
    ASSERT_EQ(g_label_colours.size(), 1u);
    EXPECT_EQ(g_label_colours[0], (std::array<f32, 4>{1.0f, 0.0f, 0.0f, 128.0f / 255.0f}));
}

TEST_F(RasterizerMemoryTest, BufferResourcesBindTheirRangesOffsetBytesAndNullBuffersWithoutMemory) {
    namespace Regs = AmdGpu::Regs;
    Shader::Info info;
    Shader::BufferResource guest_buffer{};
    guest_buffer.source = Shader::SharpSource::UserData;
    guest_buffer.buffer_type = Shader::BufferType::Guest;
    std::vector<u32>& user_data = info.user_data[0].flat_user_data;
    const auto describe = [&](VAddr base, u32 stride, u32 records) {
        user_data = {static_cast<u32>(base), static_cast<u32>(base >> 32) | (stride << 16), records,
                     0};
    };
    Rasterizer::Bindings& b = rasterizer->DrawBindings();
    PushData push;
    const auto bind = [&](const Shader::BufferResource& resource, u32 index) {
        return rasterizer->BindBuffer(info, resource, index, index, index, push);
    };
    const VkBuffer null = rasterizer->Buffers().NullBuffer().Handle();

    describe(Base + 0x1046, 0, 100); // stride 0: 100 bytes
    ASSERT_FALSE(bind(guest_buffer, 0).has_value());
    const VkDescriptorBufferInfo& first = b.buffer_infos[0];
    const u64 align = instance->GetProperties().limits.minStorageBufferOffsetAlignment;
    EXPECT_EQ(first.offset % align, 0u);
    EXPECT_EQ(first.range, 100u + push.BufferOffset(0));
    ASSERT_EQ(rasterizer->DrawBufferAccesses().count, 1u);
    EXPECT_EQ(rasterizer->DrawBufferAccesses().entries[0].size, 100u);
    EXPECT_EQ(b.descriptor_writes[0].descriptorType, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    EXPECT_EQ(b.descriptor_writes[0].pBufferInfo, &first);

    describe(0, 16, 4);
    ASSERT_FALSE(bind(guest_buffer, 1).has_value());
    EXPECT_EQ(b.buffer_infos[1].buffer, null);
    EXPECT_EQ(b.buffer_infos[1].range, VK_WHOLE_SIZE);
    describe(Base + 64 * MiB, 16, 4);
    ASSERT_FALSE(bind(guest_buffer, 2).has_value());
    EXPECT_EQ(b.buffer_infos[2].buffer, null) << "no memory there";
    // 16 x 2^28 is 4 GiB in 64 bits (0 in 32): clamped to the mapping's 16 MiB.
    describe(Base, 16, 1u << 28);
    ASSERT_FALSE(bind(guest_buffer, 3).has_value());
    EXPECT_EQ(rasterizer->DrawBufferAccesses().entries[1].size, 16 * MiB);

    Shader::BufferResource other{};
    other.buffer_type = Shader::BufferType::Flatbuf;
    ASSERT_FALSE(bind(other, 4).has_value());
    EXPECT_EQ(b.buffer_infos[4].buffer, rasterizer->Buffers().Stream().Handle());
    EXPECT_EQ(b.buffer_infos[4].range, 16u);
    other.buffer_type = Shader::BufferType::GdsBuffer;
    ASSERT_FALSE(bind(other, 5).has_value());
    EXPECT_EQ(b.buffer_infos[5].buffer, rasterizer->Buffers().GdsBuffer().Handle());
    EXPECT_EQ(rasterizer->DrawBufferAccesses().count, 3u);
    other.buffer_type = Shader::BufferType::ClipPlanes;
    ASSERT_FALSE(bind(other, 6).has_value());
    EXPECT_EQ(b.buffer_infos[6].buffer, null) << "no clip plane enabled";
    gpu->regs.reg[Regs::PA_CL_CLIP_CNTL] = 1;
    ASSERT_FALSE(bind(other, 7).has_value());
    EXPECT_EQ(b.buffer_infos[7].range, 96u);
    // Shared memory of 65535 x 65535 groups: refused, not wrapped to a small size.
    auto compute = gpu->ComputeRegs(0);
    compute[Regs::COMPUTE_DIM_X - Regs::ComputeBase] = 65535;
    compute[Regs::COMPUTE_DIM_Y - Regs::ComputeBase] = 65535;
    compute[Regs::COMPUTE_DIM_Z - Regs::ComputeBase] = 1;
    compute[Regs::COMPUTE_PGM_RSRC2 - Regs::ComputeBase] = 0x100u << 15;
    other.buffer_type = Shader::BufferType::SharedMemory;
    EXPECT_TRUE(bind(other, 8).has_value());
    rasterizer->EndDraw(false);
    b.Reset();

    // The draw's arrays are shared by its stages: a draw past them is skipped, not ended.
    describe(Base + 0x1000, 16, 4);
    for (u32 i = 0; i < Rasterizer::BufferAccesses::Capacity; ++i) {
        ASSERT_FALSE(bind(guest_buffer, i % 40).has_value());
    }
    EXPECT_EQ(bind(guest_buffer, 0), std::optional<std::string_view>{"more than 73 buffer accesses"});
    rasterizer->EndDraw(false);
    b.Reset();
    // The page table is read like any buffer: entries written later wait for the draw.
    other.buffer_type = Shader::BufferType::BdaPagetable;
    ASSERT_FALSE(bind(other, 0).has_value());
    EXPECT_EQ(b.buffer_infos[0].buffer, rasterizer->Buffers().BdaTable().Handle());
    EXPECT_EQ(rasterizer->DrawBufferAccesses().count, 1u);
    rasterizer->EndDraw(false);
    b.Reset();
    // Clip planes without a plane enabled: a null binding, no access.
    gpu->regs.reg[Regs::PA_CL_CLIP_CNTL] = 0;
    other.buffer_type = Shader::BufferType::ClipPlanes;
    for (u32 i = 0; i < Rasterizer::Bindings::MaxBufferInfos; ++i) {
        ASSERT_FALSE(bind(other, i % 40).has_value());
    }
    EXPECT_EQ(bind(other, 0), std::optional<std::string_view>{"more than 320 buffer bindings"});
    b.Reset();

    // A binding two bytes past a dword: the shader takes the two bytes from its push block,
    // and the warning, which every such draw would give, is rate-limited.
    {
        ::Test::LogCapture log;
        describe(Base + 0x1042, 4, 16);
        for (u32 i = 0; i < 40; ++i) {
            ASSERT_FALSE(bind(guest_buffer, i).has_value());
            EXPECT_EQ(push.BufferOffset(i) % 4, 2u);
        }
        EXPECT_LE(log.Count("isn't dword aligned"), 16u);
        rasterizer->EndDraw(false);
        b.Reset();
    }
    Finish();
}

// A buffer a shader writes at a texture's address makes the texture read those bytes again
// before its next use; a read binding, or a written one that starts elsewhere in the
// texture's 256 bytes, leaves it as it is.
TEST_F(RasterizerMemoryTest, AWrittenBufferAtATexturesAddressMarksTheTextureForRefresh) {
    constexpr VAddr Texture = Base + 0x40000;
    TextureCache& textures = rasterizer->Textures();
    const Common::SlotId id = MakeSmallImage(Texture);
    Image& image = textures.GetImage(id);
    textures.RefreshImage(image);
    ASSERT_EQ(image.flags & Image::CpuModifiedMask, 0u);

    Shader::Info info;
    Shader::BufferResource resource{};
    resource.source = Shader::SharpSource::UserData;
    resource.buffer_type = Shader::BufferType::Guest;
    PushData push;
    struct Case {
        const char* name;
        VAddr base;
        bool written;
        bool marked;
    };
    for (const Case& c : {Case{"read", Texture, false, false},
                          Case{"written elsewhere in its 256 bytes", Texture + 64, true, false},
                          Case{"written at its address", Texture, true, true}}) {
        SCOPED_TRACE(c.name);
        resource.is_written = c.written;
        info.user_data[0].flat_user_data = {static_cast<u32>(c.base),
                                            static_cast<u32>(c.base >> 32) | (16u << 16), 64, 0};
        ASSERT_FALSE(rasterizer->BindBuffer(info, resource, 0, 0, 0, push).has_value());
        EXPECT_EQ((image.flags & Image::BufferModified) != 0, c.marked);
        rasterizer->EndDraw(false);
        rasterizer->DrawBindings().Reset();
    }
    // The refresh takes the bytes and clears the mark.
    textures.RefreshImage(image);
    EXPECT_EQ(image.flags & Image::CpuModifiedMask, 0u);
    Finish();
}

// The image infos and the list of bound images belong to the draw, not to one stage: the
// stages together fill them up to their size, a draw past either is skipped with its reason,
// and the next draw has them whole again.
TEST_F(RasterizerMemoryTest, TheStagesOfADrawShareItsImageInfosAndItsBoundImages) {
    // A linear 16 x 16 RGBA8 texture at Base + 64 KiB x n, as inline T# words; one read at a
    // level the shader picks binds each of its levels as a descriptor of its own.
    const auto texture = [](u32 n, u32 levels = 1) {
        const VAddr address = Base + VAddr{n} * 0x10000;
        Shader::ImageResource r{};
        r.source = Shader::SharpSource::WordByWord;
        r.mip_kind = levels > 1 ? Shader::MipKind::Runtime : Shader::MipKind::None;
        r.inline_words = {static_cast<u32>(address >> 8),
                          static_cast<u32>(address >> 40) | 10u << 20,
                          15u | 15u << 14,
                          4u | 5u << 3 | 6u << 6 | 7u << 9 | (levels - 1) << 16 | 8u << 20 |
                              9u << 28,
                          15u << 13,
                          0,
                          0,
                          0};
        return r;
    };
    Shader::Info vs;
    Shader::Info ps;
    vs.stage = Shader::HwStage::Vertex;
    ps.stage = Shader::HwStage::Fragment;
    Rasterizer::Bindings& b = rasterizer->DrawBindings();
    const auto draw = [&]() -> std::optional<std::string_view> {
        u32 binding = 0;
        for (const Shader::Info* info : {&vs, &ps}) {
            if (auto reason = rasterizer->BindTextures(*info, binding)) {
                return reason;
            }
        }
        return std::nullopt;
    };
    const auto end_draw = [&] {
        rasterizer->DropDrawState();
        b.Reset();
    };
    const std::optional<std::string_view> bound;
    const std::optional<std::string_view> too_many_infos{"more than 512 image bindings"};

    // 512 infos: 64 reads of all five levels of one image in the vertex stage (320), 38 of
    // another's in the pixel stage (190) and two samplers. A third sampler, or a read of
    // three more levels in place of the samplers, is one too many.
    vs.images.assign(64, texture(0, 5));
    ps.images.assign(38, texture(1, 5));
    Shader::SamplerResource sampler{};
    sampler.source = Shader::SharpSource::Null;
    ps.samplers.assign(2, sampler);
    ASSERT_EQ(draw(), bound);
    EXPECT_EQ(b.image_info_count, Rasterizer::Bindings::MaxImageInfos);
    EXPECT_NE(b.image_infos[511].sampler, VkSampler{VK_NULL_HANDLE});
    end_draw();
    ps.samplers.push_back(sampler);
    EXPECT_EQ(draw(), too_many_infos);
    end_draw();
    ps.samplers.clear();
    ps.images.push_back(texture(2, 3));
    EXPECT_EQ(draw(), too_many_infos);
    end_draw();

    // 64 images: 40 in the vertex stage and 24 in the pixel stage, one of them also in the
    // vertex stage (an image both stages bind counts once). A 65th is one too many.
    vs.images.clear();
    ps.images.clear();
    for (u32 n = 0; n < 40; ++n) {
        vs.images.push_back(texture(n));
    }
    ps.images.push_back(texture(0));
    for (u32 n = 40; n < 64; ++n) {
        ps.images.push_back(texture(n));
    }
    ASSERT_EQ(draw(), bound);
    EXPECT_EQ(b.image_info_count, 65u);
    end_draw();
    ps.images.push_back(texture(64));
    EXPECT_EQ(draw(), std::optional<std::string_view>{"more than 64 images in one draw"});
    end_draw();
    // The draw after the skipped one starts with an empty list.
    ps.images.pop_back();
    for (int again = 0; again < 2; ++again) {
        ASSERT_EQ(draw(), bound) << again;
        EXPECT_EQ(b.image_info_count, 65u);
        end_draw();
    }
    Finish();
}

/// Suites of their own get a device of their own: the buffers of the rasterizers made in one
/// suite add up on its device.
class RasterizerLimitsTest : public RasterizerTest {};

TEST_F(RasterizerLimitsTest, ABindingLargerThanTheDevicesStorageRangeIsBoundByItsStart) {
    Make(4);
    const u64 max_range = instance->GetProperties().limits.maxStorageBufferRange;
    if (max_range >= 0xFFFFFFFFull) {
        GTEST_SKIP() << "the device binds every size";
    }
    const u64 size = std::min<u64>(max_range + 4 * MiB, 0xFFFFFFF0ull) & ~u64{15};
    rasterizer->PrepareRange(Base, size + MiB);
    rasterizer->MapMemory(Base, size + MiB);
    Shader::Info info;
    Shader::BufferResource resource{};
    resource.source = Shader::SharpSource::UserData;
    resource.buffer_type = Shader::BufferType::Guest;
    info.user_data[0].flat_user_data = {static_cast<u32>(Base),
                                        static_cast<u32>(Base >> 32) | (16u << 16),
                                        static_cast<u32>(size / 16), 0};
    PushData push;
    ASSERT_FALSE(rasterizer->BindBuffer(info, resource, 0, 0, 0, push).has_value());
    const VkDescriptorBufferInfo& bound = rasterizer->DrawBindings().buffer_infos[0];
    EXPECT_EQ(bound.range, max_range);
    // The access still covers the whole buffer, so its barriers do.
    EXPECT_EQ(rasterizer->DrawBufferAccesses().entries[0].size, size);
}

TEST_F(RasterizerMemoryTest, PushDataTakesTheEnabledViewportRegisters) {
    namespace Regs = AmdGpu::Regs;
    std::vector<u32> regs(Regs::NumRegs);
    regs[Regs::PA_CL_VPORT_XSCALE] = std::bit_cast<u32>(320.0f);
    regs[Regs::PA_CL_VPORT_XSCALE + 1] = std::bit_cast<u32>(330.0f);
    regs[Regs::PA_CL_VPORT_XSCALE + 2] = std::bit_cast<u32>(240.0f);
    regs[Regs::PA_CL_VPORT_XSCALE + 3] = std::bit_cast<u32>(250.0f);
    regs[Regs::PA_CL_VTE_CNTL] = 0b0101; // the scales only
    PushData push;
    push.SetBufferOffset(39, 7);
    rasterizer->FillPushData(push, regs.data());
    EXPECT_EQ(push.xscale, 320.0f);
    EXPECT_EQ(push.xoffset, 0.0f);
    EXPECT_EQ(push.yscale, 240.0f);
    EXPECT_EQ(push.yoffset, 0.0f);
    EXPECT_EQ(push.BufferOffset(39), 0u);
}

// The scene's draws sample with the upscaler's LOD bias: at the render width, onto the scene
// depth buffer, not as a rect list and not into the upscaled layer.
TEST(SceneTextureLodBias, OnlyScenePassesAtTheRenderWidthGetTheBias) {
    namespace Regs = AmdGpu::Regs;
    constexpr u64 Layer = 0x40000000;
    constexpr u32 Width = 1280;
    struct Case {
        const char* name;
        f32 bias;
        u32 depth_base;
        u32 primitive;
        u64 target0;
        bool linear;
        u32 pitch_pixels;
        f32 want;
    };
    const Case cases[] = {
        {"a scene draw", -0.5f, 0x26B2000, 4, 0x50000000, false, Width, -0.5f},
        {"no bias", 0.0f, 0x26B2000, 4, 0x50000000, false, Width, 0.0f},
        {"another depth buffer", -0.5f, 0x26B2100, 4, 0x50000000, false, Width, 0.0f},
        {"a rect list", -0.5f, 0x26B2000, 17, 0x50000000, false, Width, 0.0f},
        {"into the layer", -0.5f, 0x26B2000, 4, Layer, false, Width, 0.0f},
        {"the layer's address with a linear view byte", -0.5f, 0x26B2000, 4, Layer + 0x40, true,
         Width, -0.5f},
        {"pitch 63 over", -0.5f, 0x26B2000, 4, 0x50000000, false, Width + 56, -0.5f},
        {"pitch 64 over", -0.5f, 0x26B2000, 4, 0x50000000, false, Width + 64, 0.0f},
        {"pitch under", -0.5f, 0x26B2000, 4, 0x50000000, false, Width - 8, 0.0f},
    };
    std::vector<u32> regs(Regs::NumRegs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        regs[Regs::DB_Z_READ_BASE] = c.depth_base;
        regs[Regs::VGT_PRIMITIVE_TYPE] = c.primitive;
        regs[Regs::CB_COLOR0_BASE] = static_cast<u32>(c.target0 >> 8);
        regs[Regs::CB_COLOR0_INFO] = 10u << 2 | (c.linear ? 1u << 7 : 0);
        regs[Regs::CB_COLOR0_VIEW] = static_cast<u32>(c.target0 & 0xFF);
        regs[Regs::DB_DEPTH_SIZE] = (c.pitch_pixels / 8 - 1) | 100u << 11;
        EXPECT_EQ(SceneTextureLodBias(regs.data(), c.bias, Layer, Width), c.want);
    }
}

// The push data's two last words: the shaders' clock of the last frame's maintenance (seconds,
// wrapping at 1024) and the upscaler's bias for a scene draw.
TEST_F(RasterizerMemoryTest, PushDataCarriesTheFramesClockAndTheScenesLodBias) {
    namespace Regs = AmdGpu::Regs;
    u64 now_ns = 5'000'000'000;
    rasterizer->Textures().SetClockForTest([&] { return now_ns; });
    rasterizer->Textures().RunGarbageCollector();
    now_ns += 1'030'250'000'000; // 1030.25 s later
    rasterizer->Textures().RunGarbageCollector();
    std::vector<u32> regs(Regs::NumRegs);
    regs[Regs::DB_Z_READ_BASE] = 0x26B2000;
    regs[Regs::VGT_PRIMITIVE_TYPE] = 4;
    regs[Regs::DB_DEPTH_SIZE] = 1280 / 8 - 1;
    UpscaleExchange& exchange = GetUpscaleExchange();
    exchange.scene_lod_bias = -0.75f;
    exchange.render_width = 1280;
    exchange.layer_address = 0x40000000;
    PushData push;
    rasterizer->FillPushData(push, regs.data());
    ResetUpscalerState();
    EXPECT_EQ(push.jitter_x, 6.25f);
    EXPECT_EQ(push.jitter_y, -0.75f);
    rasterizer->FillPushData(push, regs.data());
    EXPECT_EQ(push.jitter_y, 0.0f) << "no upscaler";
    Finish();
}

#ifdef VANTOR_PICTURES_DIR
class RasterizerFrameEndTest : public RasterizerTest {
public:
    bool IsCached(Common::SlotId id, u64 serial) {
        TextureCache& cache = rasterizer->Textures();
        return cache.Images().IsValid(id) && cache.GetImage(id).serial == serial &&
               (cache.GetImage(id).flags & Image::Registered);
    }
};

// The texture cache's collection runs at every frame's end, with the draw pipe (its tasks in
// order, or run once it drained) and without: an image unused for the sweep's age goes while
// one in use stays, the shaders' clock moves, a new texture quality takes effect at the frame
// end after its wait, and a pack picture the reader loaded is handed to its texture.
TEST_F(RasterizerFrameEndTest, EveryFrameEndRunsTheTextureCachesCollection) {
    struct Case {
        const char* name;
        u32 threads;
        bool ordered_tasks;
    };
    constexpr VAddr PictureAt = Base + 0x500000;
    ImageInfo picture_info;
    picture_info.format = VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    picture_info.width = picture_info.height = picture_info.pitch = 64;
    picture_info.mip_levels = 7;
    picture_info.tile_mode = 13;
    picture_info.array_mode = 2;
    picture_info.is_tiled = true;
    picture_info.num_bits = 64;
    picture_info.is_block = true;
    picture_info.guest_address = PictureAt;
    picture_info.UpdateSize();
    ImageInfo block_info = picture_info;
    block_info.width = block_info.height = block_info.pitch = 256;
    block_info.mip_levels = 3;
    block_info.guest_address = Base + 0x400000;
    block_info.UpdateSize();
    for (u64 i = 0; i < picture_info.guest_size; ++i) {
        guest.bytes[PictureAt - Base + i] = static_cast<u8>(i * 7 + 3);
    }
    const u64 key =
        Common::ComputeHash64(guest.bytes.data() + (PictureAt - Base), picture_info.guest_size);

    for (const Case c : {Case{"pipe", 16, true}, Case{"pipe drained for fences", 16, false},
                         Case{"no pipe", 4, true}}) {
        SCOPED_TRACE(c.name);
        g_rasterizer_env.clear();
        if (!c.ordered_tasks) {
            g_rasterizer_env["VANTOR_ORDERED_TASKS"] = "0";
        }
        ResetTextureQualityForTest();
        ::Test::TempDir program, engine;
        const std::filesystem::path pack = engine.Path() / "textures" / "replace";
        std::filesystem::create_directories(pack);
        std::filesystem::copy_file(std::filesystem::path{VANTOR_PICTURES_DIR} / "bc1_128.dds",
                                   pack / fmt::format("{:016x}_64x64.dds", key));
        texture_replacer = {};
        texture_replacer.program_dir = program.Path();
        texture_replacer.engine_dir = engine.Path();
        texture_replacer.device_local_bytes = 8ull << 30;
        texture_replacer.texture_quality = [] { return u8{3}; };
        MakeMapped(c.threads);
        ASSERT_EQ(rasterizer->Pipe() != nullptr, c.threads >= 8);
        TextureCache& cache = rasterizer->Textures();
        std::atomic<u64> now_ns{5'000'000'000};
        cache.SetClockForTest([&now_ns] { return now_ns.load(); });
        // Without a known budget every frame looks at images not used for 16 frames.
        CollectionThresholds thresholds = cache.Thresholds();
        thresholds.cleanup = 0;
        thresholds.pressured = thresholds.critical = ~u64{0};
        thresholds.budget_known = false;
        cache.SetThresholdsForTest(thresholds);
        cache.SetFrameTickForTest(100);

        const Common::SlotId unused = MakeSmallImage(Base + 0x200000);
        const Common::SlotId used = MakeSmallImage(Base + 0x300000);
        const u64 unused_serial = cache.GetImage(unused).serial;
        const u64 used_serial = cache.GetImage(used).serial;
        for (u32 frame = 0; frame < 16; ++frame) {
            EndFrame();
            cache.TouchImage(used);
        }
        EXPECT_TRUE(IsCached(unused, unused_serial)) << "used 15 frames ago";
        EXPECT_EQ(cache.FrameTick(), 116u);
        EndFrame();
        EXPECT_FALSE(IsCached(unused, unused_serial)) << "unused for 16 frames";
        EXPECT_TRUE(IsCached(used, used_serial));
        EXPECT_EQ(EffectTime(), 0.0f);
        now_ns += 2'500'000'000;
        EndFrame();
        EXPECT_EQ(EffectTime(), 2.5f) << "the effects' clock";

        // The new quality stands for 600 ms, then the next frame end makes the block texture
        // again.
        const Common::SlotId block = cache.FindImage(block_info);
        const u64 block_serial = cache.GetImage(block).serial;
        const u8 quality = CurrentTextureQuality();
        GetPresenterRequests().texture_quality = quality == 0 ? 1 : 0;
        EndFrame();
        now_ns += 599'000'000;
        EndFrame();
        EXPECT_EQ(CurrentTextureQuality(), quality);
        EXPECT_TRUE(IsCached(block, block_serial));
        now_ns += 2'000'000;
        EndFrame();
        EXPECT_EQ(CurrentTextureQuality(), quality == 0 ? 1 : 0);
        EXPECT_FALSE(IsCached(block, block_serial));
        GetPresenterRequests().texture_quality = -1;
        ResetTextureQualityForTest();

        // A picture of another size is read on the reader thread; a frame end hands it over.
        const Common::SlotId id = cache.FindImage(picture_info);
        Image& image = cache.GetImage(id);
        image.flags |= Image::CpuModified;
        cache.RefreshImage(image);
        EXPECT_EQ(image.pending_key, key);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        while (!(image.scaled_backing && image.backing == image.scaled_backing.get()) &&
               std::chrono::steady_clock::now() < deadline) {
            EndFrame();
            cache.TouchImage(id);
        }
        EXPECT_TRUE(image.scaled_backing && image.backing == image.scaled_backing.get());
        EXPECT_EQ(image.pending_key, 0u);
        Destroy();
    }
}
#endif

// The frame end's collection walks the images' use list and frees from it while a game thread
// writes over images and unmaps the memory under them, and the draws look images up and touch
// them: with the pipe and without, each of these keeps the others out (the ThreadSanitizer
// build runs it too). Afterwards the use list holds each registered image once.
TEST_F(RasterizerTest, FrameEndsUnmapsCpuWritesAndDrawsKeepEachOtherOut) {
    constexpr u32 Slots = 256;
    constexpr u64 Stride = 0x8000;
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        MakeMapped(threads);
        ASSERT_EQ(rasterizer->HasDrawPipe(), threads >= 8);
        TextureCache& cache = rasterizer->Textures();
        // Every frame end sweeps the images not used for 16 frames.
        CollectionThresholds thresholds = cache.Thresholds();
        thresholds.cleanup = 0;
        thresholds.pressured = thresholds.critical = ~u64{0};
        thresholds.budget_known = false;
        cache.SetThresholdsForTest(thresholds);
        // Each draw finds (or makes again) the next image of a ring and touches it; an image is
        // drawn with every 32 frames, so the sweep takes it in between.
        u32 next = 0;
        std::atomic<u32> drawn{0};
        rasterizer->SetReplayProbe([&](const Rasterizer::Replayed&) {
            const Common::SlotId id = MakeSmallImage(Base + (next++ % Slots) * Stride);
            cache.TouchImage(id);
            drawn.fetch_add(1, std::memory_order_relaxed);
        });
        std::atomic<u32> unmaps{0};
        std::jthread game{[&](std::stop_token stop) {
            for (u32 i = 0; !stop.stop_requested(); i += 7) {
                const VAddr at = Base + (i % Slots) * Stride;
                rasterizer->InvalidateMemory(at + 0x40, 0x100);
                rasterizer->UnmapMemory(at, Stride);
                rasterizer->MapMemory(at, Stride);
                unmaps.fetch_add(1, std::memory_order_relaxed);
            }
        }};
        for (u32 frame = 0; frame < 48; ++frame) {
            ::Test::Pm4Builder dcb;
            for (u32 i = 0; i < 8; ++i) {
                dcb.DrawIndexAuto(3);
            }
            Submit(dcb);
            EndFrame();
        }
        game.request_stop();
        game.join();
        EXPECT_EQ(drawn.load(), 48u * 8);
        EXPECT_GT(unmaps.load(), 0u);
        u64 listed = 0;
        for (const Image* image = cache.LruHead(); image && listed <= cache.RegisteredImages();
             image = image->lru_next) {
            EXPECT_TRUE(image->flags & Image::Registered);
            ++listed;
        }
        EXPECT_EQ(listed, cache.RegisteredImages());
        Destroy();
    }
}

#ifdef PIPELINE_PROGRAMS_DIR
/// The scaling program (lane n: out[n] = in[n] * 3 + 7) as the console stores a shader, in the
/// command processor's memory.
VAddr PlaceScaleProgram(::Test::FakeGuestMemory& memory) {
    return PlaceProgram(memory, "cs_scale", 0x5CA1E001);
}

/// Sets up the scaling program over 32-byte input and output buffers.
void SetUpScaleDispatch(::Test::Pm4Builder& dcb, VAddr program, VAddr input, VAddr output) {
    namespace Regs = AmdGpu::Regs;
    const auto sharp = [](VAddr address) {
        return std::array<u32, 4>{static_cast<u32>(address), static_cast<u32>(address >> 32), 32,
                                  4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15};
    };
    dcb.SetShReg(Regs::COMPUTE_PGM_LO - Regs::ShBase,
                 {static_cast<u32>(program >> 8), static_cast<u32>(program >> 40)});
    dcb.SetShReg(Regs::COMPUTE_PGM_RSRC1 - Regs::ShBase, {1, 8u << 1 | 1u << 7});
    dcb.SetShReg(Regs::COMPUTE_NUM_THREAD_X - Regs::ShBase, {8, 1, 1});
    const auto in_sharp = sharp(input);
    const auto out_sharp = sharp(output);
    dcb.SetShReg(Regs::COMPUTE_USER_DATA_0 - Regs::ShBase,
                 {in_sharp[0], in_sharp[1], in_sharp[2], in_sharp[3], out_sharp[0], out_sharp[1],
                  out_sharp[2], out_sharp[3]});
}

TEST_F(RasterizerTest, ADispatchFromTheCommandStreamWritesWhatTheProgramComputes) {
    namespace Regs = AmdGpu::Regs;
    for (const auto& [with_pipe, indirect] :
         {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
        SCOPED_TRACE(with_pipe ? (indirect ? "pipe, indirect" : "pipe") : "no pipe");
        MakeMapped(with_pipe ? 16 : 4);
        const VAddr input = Base + 0x10000;
        const VAddr output = Base + 0x20000;
        const u32 variant = (with_pipe ? 1 : 0) + (indirect ? 1 : 0);
        std::memset(guest.bytes.data() + (output - Base), 0, 32);
        for (u32 n = 0; n < 8; ++n) {
            const u32 value = n * 1000 + 5 + variant;
            std::memcpy(guest.bytes.data() + (input - Base) + 4 * n, &value, 4);
        }
        ::Test::Pm4Builder dcb;
        SetUpScaleDispatch(dcb, PlaceScaleProgram(memory), input, output);
        if (indirect) {
            // The group counts {1, 1, 1} in guest memory behind an unmapped-free base.
            const std::array<u32, 3> counts{1, 1, 1};
            std::memcpy(guest.bytes.data() + 0x30010, counts.data(), 12);
            dcb.SetBase(Base + 0x30000);
            dcb.DispatchIndirect(0x10);
        } else {
            dcb.DispatchDirect(1, 1, 1);
        }
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DispatchesRecorded(), 1u);
        Finish();
        rasterizer->Buffers().ReadMemory(output, 32, false);
        for (u32 n = 0; n < 8; ++n) {
            u32 result;
            std::memcpy(&result, guest.bytes.data() + (output - Base) + 4 * n, 4);
            EXPECT_EQ(result, (n * 1000 + 5 + variant) * 3 + 7) << "lane " << n;
        }
        rasterizer.reset();
    }
}

class RasterizerDispatchTest : public RasterizerTest {};

TEST_F(RasterizerDispatchTest, OnlyTinyDispatchesWithNothingButRegisterWritesBetweenRunUnordered) {
    namespace Regs = AmdGpu::Regs;
    // Steps: a number is a direct dispatch of that many groups; 'i' an indirect dispatch of
    // one group, 'r' a user-data write, 'd' a draw, 'e' an event packet. Each stream starts
    // with an event packet, so its first dispatch never follows the stream before.
    struct Case {
        const char* name;
        const char* steps;
        u64 unordered;
        const char* env_name = nullptr;
        const char* env_value = nullptr;
    };
    const Case cases[] = {
        {"two of 8 groups with register writes between", "8r8", 1},
        {"one of 9 groups and the one after it are ordered", "911", 1},
        {"a draw between", "1d1", 0},
        {"another packet between", "1e1", 0},
        {"after an indirect dispatch", "i1", 0},
        {"the switch off", "8r8", 0, "VANTOR_UNORDERED_DISPATCH", "0"},
        {"full barriers leave the rule as it is", "8r8", 1, "VANTOR_FULL_BARRIERS", "1"},
    };
    const VAddr input = Base + 0x10000;
    const VAddr output = Base + 0x20000;
    const std::array<u32, 3> counts{1, 1, 1};
    std::memcpy(guest.bytes.data() + 0x30010, counts.data(), 12);
    const VAddr program = PlaceScaleProgram(memory);
    const auto make = [&](bool with_pipe) {
        if (rasterizer) {
            Finish();
            rasterizer.reset();
            Finish(); // the caches' buffers are freed once the device is done with them
        }
        Make(with_pipe ? 16 : 4);
        g_rasterizer_env.clear();
        rasterizer->PrepareRange(Base, 16 * MiB);
        rasterizer->MapMemory(Base, 16 * MiB);
    };
    for (const bool with_pipe : {false, true}) {
        // One rasterizer for the cases without a switch of their own; a switch is read when
        // the rasterizer is made, so those come last and run without the pipe only.
        make(with_pipe);
        for (const Case& c : cases) {
            if (c.env_name && with_pipe) {
                continue;
            }
            SCOPED_TRACE(std::string{c.name} + (with_pipe ? ", pipe" : ", no pipe"));
            if (c.env_name) {
                g_rasterizer_env[c.env_name] = c.env_value;
                make(with_pipe);
            }
            const Rasterizer::UnorderedCounts before = rasterizer->UnorderedDispatchCounts();
            const u64 recorded = rasterizer->DispatchesRecorded();
            ::Test::Pm4Builder dcb;
            dcb.EventWrite(7, 4); // a compute flush
            SetUpScaleDispatch(dcb, program, input, output);
            u32 dispatches = 0;
            for (const char* step = c.steps; *step != 0; ++step) {
                switch (*step) {
                case 'r':
                    dcb.SetShReg(Regs::COMPUTE_USER_DATA_0 + 8 - Regs::ShBase, {1});
                    break;
                case 'd':
                    dcb.DrawIndexAuto(3);
                    break;
                case 'e':
                    dcb.EventWrite(7, 4);
                    break;
                case 'i':
                    dcb.SetBase(Base + 0x30000);
                    dcb.DispatchIndirect(0x10);
                    ++dispatches;
                    break;
                default:
                    dcb.DispatchDirect(static_cast<u32>(*step - '0'), 1, 1);
                    ++dispatches;
                    break;
                }
            }
            Submit(dcb);
            Sync();
            EXPECT_EQ(rasterizer->DispatchesRecorded() - recorded, dispatches);
            const Rasterizer::UnorderedCounts after = rasterizer->UnorderedDispatchCounts();
            EXPECT_EQ(after.dispatches - before.dispatches, c.unordered);
            // Every dispatch writes the same output: an unordered one leaves its barrier out.
            EXPECT_EQ(after.barriers_left_out != before.barriers_left_out, c.unordered != 0);
            Finish();
        }
    }
}

// With the repeat timing on, every dispatch's phases land in their slots, and the dispatches'
// slot holds their sum, its buffers' bindings in the read and written slots; with it off
// nothing is counted.
TEST_F(RasterizerDispatchTest, TimedDispatchesFillTheirPhaseSlots) {
    const VAddr input = Base + 0x10000;
    const VAddr output = Base + 0x20000;
    const VAddr program = PlaceScaleProgram(memory);
    for (const char* timing : {"1", "0"}) {
        SCOPED_TRACE(timing);
        g_rasterizer_env = {{"VANTOR_REPEAT_TIMING", timing}};
        MakeMapped(4);
        ::Test::Pm4Builder dcb;
        SetUpScaleDispatch(dcb, program, input, output);
        for (u32 i = 0; i < 5; ++i) {
            dcb.DispatchDirect(1, 1, 1);
        }
        Submit(dcb);
        Sync();
        ASSERT_EQ(rasterizer->DispatchesRecorded(), 5u);
        const RepeatTiming& t = rasterizer->GetRepeatTiming();
        const u64 want = timing[0] == '1' ? 5 : 0;
        u64 phases = 0;
        for (u32 slot = RepeatTiming::DispatchLookup; slot < RepeatTiming::Dispatches; ++slot) {
            EXPECT_EQ(t.At(static_cast<RepeatTiming::Slot>(slot)).count, want)
                << RepeatTiming::SlotNames[slot];
            phases += t.At(static_cast<RepeatTiming::Slot>(slot)).ticks;
        }
        EXPECT_EQ(t.At(RepeatTiming::Dispatches).count, want);
        EXPECT_EQ(t.At(RepeatTiming::Dispatches).ticks, phases);
        EXPECT_EQ(t.At(RepeatTiming::Dispatches).ticks > 0, want > 0);
        EXPECT_EQ(t.At(RepeatTiming::FullDraws).count, 0u);
        // Each dispatch binds its input and its output.
        EXPECT_EQ(t.At(RepeatTiming::BufferRead).count, want);
        EXPECT_EQ(t.At(RepeatTiming::BufferWritten).count, want);
        Destroy();
    }
}

// The timing report: the first only takes its stamps; each later one prints all 33 slots, those
// without events too, per frame, and the draws of each span length of one render pass.
TEST(RepeatTimingTest, ReportsPrintEverySlotPerFrameAndTheDrawSpans) {
    RepeatTiming timing;
    EXPECT_EQ(timing.Report(600), (std::array<std::string, 2>{})) << "the first takes stamps";
    std::array<RepeatTiming::Sum, RepeatTiming::NumSlots> sums{};
    sums[RepeatTiming::RepeatDraws] = {6'000'000, 1200}; // 6 ms of 1000 ticks
    const auto lines = RepeatTiming::Describe(sums, {600, 0, 0, 1200, 0}, 1000.0, 600);
    EXPECT_TRUE(lines[0].starts_with("Repeat timing per frame: lookup 0.000 ms (0, 0.00 us "
                                     "each), cull+sharps 0.000 ms"))
        << lines[0];
    EXPECT_NE(lines[0].find(", repeat draws 10.000 ms (2, 5000.00 us each), "), std::string::npos)
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("buffer: image invalidate 0.000 ms (0, 0.00 us each)"))
        << lines[0];
    EXPECT_EQ(lines[1], "Draw spans in one render pass per frame, draws by span length: <8: 1, "
                        "8-31: 0, 32-63: 0, 64-255: 2, 256+: 0");
    // Spans: draws in one rendering follow one another; another rendering, none, a
    // dispatch or an indirect draw end the span.
    for (u32 i = 0; i < 100; ++i) {
        timing.CountDrawSpan(3);
    }
    timing.CountDrawSpan(4);
    timing.CountDrawSpan(4);
    timing.CloseDrawSpan();
    for (u32 i = 0; i < 300; ++i) {
        timing.CountDrawSpan(i % 2 == 0 ? 5 : 0);
    }
    timing.CountDrawSpan(6);
    timing.CloseDrawSpan();
    EXPECT_EQ(timing.Spans(), (std::array<u64, 5>{2 + 150 + 1, 0, 0, 100, 0}));
    timing.Add(RepeatTiming::Lookup, 10);
    const auto second = timing.Report(600);
    EXPECT_TRUE(second[0].starts_with("Repeat timing per frame: lookup ")) << second[0];
    EXPECT_EQ(timing.At(RepeatTiming::Lookup).count, 0u) << "a report clears the slots";
    EXPECT_EQ(timing.Spans(), (std::array<u64, 5>{}));
}

// A rasterizer destroyed right after its streams ran, with its recorded work not yet sent to
// the GPU: the work goes first, so nothing replayed or run names a pipeline or buffer that is
// gone (the recording thread replayed a bind of a destroyed pipeline and crashed).
TEST_F(RasterizerDispatchTest, DestroyedRightAfterItsStreamsItsRecordedWorkRunsFirst) {
    const VAddr program = PlaceScaleProgram(memory);
    for (const bool with_pipe : {true, false}) {
        SCOPED_TRACE(with_pipe ? "pipe" : "no pipe");
        MakeMapped(with_pipe ? 16 : 4);
        for (u32 s = 0; s < 3; ++s) {
            ::Test::Pm4Builder dcb;
            SetUpScaleDispatch(dcb, program, Base + 0x10000, Base + 0x20000 + 0x100 * s);
            dcb.DispatchDirect(1, 1, 1);
            dcb.DispatchDirect(2, 1, 1);
            Submit(dcb);
        }
        Sync();
        EXPECT_EQ(rasterizer->DispatchesRecorded(), 6u);
        rasterizer.reset();
        // Nothing it recorded is left for the GPU: what it freed may go at once.
        Render::DeferredFree::Get().Drain();
        Finish();
    }
}

// Rasterizers made and destroyed one after another over one device, what each freed released
// at once after it (the ninth ran out of device memory while frees waited for presented
// frames): nothing freed is still in use by the GPU.
TEST_F(RasterizerDispatchTest, RasterizersMadeOneAfterAnotherDoNotRunOutOfDeviceMemory) {
    for (u32 i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        MakeMapped(i % 2 == 0 ? 16 : 4);
        BufferCache::ObtainResult out;
        rasterizer->Buffers().ObtainBuffer(out, Base + 0x10000, 0x1000, true, false, true);
        Destroy();
    }
}

TEST_F(RasterizerDispatchTest, ComputeProgramsArePrefetchedOnlyWithTheirHeaderAndWithoutThePipe) {
    namespace Regs = AmdGpu::Regs;
    Make(16);
    EXPECT_FALSE(rasterizer->CanPrefetchCompute()) << "the pipe replays dispatches later";
    rasterizer.reset();
    Make(4);
    if (!rasterizer->Pipelines()->TranslatesOnThreads()) {
        EXPECT_FALSE(rasterizer->CanPrefetchCompute());
        GTEST_SKIP() << "no compiler threads";
    }
    ASSERT_TRUE(rasterizer->CanPrefetchCompute());
    struct Case {
        const char* name;
        void (*spoil)(u32* words);
        u32 started;
    };
    // All share one hash, so the whole program comes last: a refused one started nothing
    // (the pipeline cache alone would find the header of the first two by its own search).
    const Case cases[] = {
        {"no jump to the header", [](u32* w) { w[0] = 0xBF810000u; }, 0},
        {"the header's distance past its memory", [](u32* w) { w[1] = 0x40000000u; }, 0},
        {"no header name", [](u32* w) { w[w[1] * 2 + 2] = 0; }, 0},
        {"a code length of 0", [](u32* w) { w[w[1] * 2 + 4] = 0xFF; }, 0},
        {"the whole program", [](u32*) {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VAddr program = PlaceScaleProgram(memory);
        c.spoil(reinterpret_cast<u32*>(program));
        std::array<u32, AmdGpu::NumComputeRegs> regs{};
        regs[Regs::COMPUTE_PGM_LO - Regs::ComputeBase] = static_cast<u32>(program >> 8);
        regs[Regs::COMPUTE_PGM_HI - Regs::ComputeBase] = static_cast<u32>(program >> 40);
        regs[Regs::COMPUTE_PGM_RSRC1 - Regs::ComputeBase] = 1;
        regs[Regs::COMPUTE_NUM_THREAD_X - Regs::ComputeBase] = 8;
        regs[Regs::COMPUTE_NUM_THREAD_Y - Regs::ComputeBase] = 1;
        regs[Regs::COMPUTE_NUM_THREAD_Z - Regs::ComputeBase] = 1;
        const u32 before = rasterizer->Pipelines()->Prefetched().shaders;
        rasterizer->PrefetchCompute(regs);
        EXPECT_EQ(rasterizer->Pipelines()->Prefetched().shaders - before, c.started);
    }
    // A program address of 0 reads nothing.
    rasterizer->PrefetchCompute(std::array<u32, AmdGpu::NumComputeRegs>{});
}
#endif

} // namespace
} // namespace Render::Vk
