// The test script's parser and its runner, with a clock that does not wait: each sleep
// records the pad as it stands while the step holds it.
#include <gtest/gtest.h>
#include <vector>
#include "input/controller.h"
#include "input/test_script.h"
#include "render/presenter_requests.h"
#include "support/log_capture.h"

namespace {

using Input::ScriptStep;

// Covers the path from script text to parsed steps to their effect on the pad, the presenter
// requests and the log. The runner's waiting and quitting are virtual, so a recording subclass
// replaces them and the tests finish without real delays. Most checks call Perform on one step
// directly; the last test goes through Run, which also waits for each step's time.
TEST(TestScript, ParsesTimesCommandsAndArguments) {
    const auto steps = Input::ParseTestScript(
        "# a comment line\n"
        "1.5 key Return 200   # trailing comment\n"
        "\n"
        "go key x\n"        // no time
        "2\n"               // no command
        "0.25 stick l 1 -1\n"
        "3x mark bad\n"     // time with letters after it
        "  0 quit\r\n");
    // Of the eight lines three survive; the comment, the blank line and the three malformed ones
    // are dropped without stopping the parse.
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_DOUBLE_EQ(steps[0].time, 1.5);
    EXPECT_EQ(steps[0].command, "key");
    EXPECT_EQ(steps[0].args, (std::vector<std::string>{"Return", "200"}));
    // File order is kept: a late-listed early step runs right after the one before it.
    EXPECT_DOUBLE_EQ(steps[1].time, 0.25);
    EXPECT_EQ(steps[1].args.size(), 3u);
    // The line ends in CRLF and starts with spaces, and neither may become part of the command.
    EXPECT_EQ(steps[2].command, "quit");
}

// Entry n of the sleeps belongs to entry n of the pad snapshots. The snapshot is taken inside
// Sleep because a command releases its input right after it, when the held value could no longer
// be seen.
class RecordingRunner : public Input::TestScriptRunner {
public:
    using TestScriptRunner::TestScriptRunner;
    std::vector<u64> sleeps;
    std::vector<Input::State> during;
    std::vector<double> waits;
    int quits = 0;

protected:
    void Sleep(u64 ms) override {
        sleeps.push_back(ms);
        // An empty state is recorded when there is no pad, which keeps both lists the same length.
        during.push_back(pad != nullptr ? pad->State() : Input::State{});
    }
    void WaitUntil(double seconds) override { waits.push_back(seconds); }
    void Quit() override { ++quits; }
};

// The time is 0 because Perform is called directly and these steps are not scheduled.
ScriptStep Step(std::string command, std::vector<std::string> args = {}) {
    return {0.0, std::move(command), std::move(args)};
}

TEST(TestScript, PadCommandsHoldAndRelease) {
    Input::GameController pad;
    RecordingRunner runner{&pad};
    runner.Perform(Step("stick", {"l", "1", "-1"}));
    ASSERT_EQ(runner.sleeps.size(), 1u);
    // Without a fourth argument a stick is held for 500 ms; a press without a duration lasts 150
    // ms.
    EXPECT_EQ(runner.sleeps[0], 500u);
    // Stick values map to 128 + value * 127: 1 gives 255, -1 gives 1, and 0.5 gives 191.5, cut to
    // 191. The 9 in the next step is clamped to 1 and so gives 255.
    EXPECT_EQ(runner.during[0].axes[0], 255);
    EXPECT_EQ(runner.during[0].axes[1], 1);
    EXPECT_EQ(pad.State().axes[0], 128);
    EXPECT_EQ(pad.State().axes[1], 128);

    runner.Perform(Step("stick", {"r", "0.5", "9", "20"}));
    EXPECT_EQ(runner.sleeps[1], 20u);
    EXPECT_EQ(runner.during[1].axes[2], 191);
    EXPECT_EQ(runner.during[1].axes[3], 255);

    runner.Perform(Step("press", {"cross"}));
    EXPECT_EQ(runner.sleeps[2], 150u);
    EXPECT_EQ(runner.during[2].buttons, Input::PadCross);
    runner.Perform(Step("hold", {"r2", "40"}));
    // The 40 is the duration, not the depth: a held trigger is pulled fully.
    EXPECT_EQ(runner.during[3].axes[5], 255);
    EXPECT_EQ(runner.during[3].buttons, u32{Input::PadR2}) << "a pulled trigger sets its bit";
    runner.Perform(Step("hold", {"nothing", "junk"})); // sets nothing, still sleeps
    EXPECT_EQ(runner.sleeps[4], 0u);
    EXPECT_EQ(runner.during[4].buttons, 0u);
    EXPECT_EQ(pad.State().buttons, 0u);
    EXPECT_EQ(pad.State().axes[5], 0);

    runner.Perform(Step("trigger", {"l2", "300"}));
    runner.Perform(Step("trigger", {"r2", "x"}));
    // The trigger command sets a value and leaves it there, with no sleep and no release. 300 is
    // clamped to 255, and text that is not a number counts as 0.
    EXPECT_EQ(pad.State().axes[4], 255);
    EXPECT_EQ(pad.State().axes[5], 0);

    // Too few arguments: skipped without a sleep.
    runner.Perform(Step("stick", {"l", "1"}));
    runner.Perform(Step("press"));
    EXPECT_EQ(runner.sleeps.size(), 5u);
    // Sleeps are capped at a day.
    runner.Perform(Step("press", {"up", "1e12"}));
    EXPECT_EQ(runner.sleeps.back(), Input::MaxScriptSleepMs);
}

TEST(TestScript, CaptureAndRenderingRequests) {
    auto& requests = Render::GetPresenterRequests();
    // The request object is shared by the whole process, so the two counters are compared with
    // their values from before the commands rather than with zero.
    const u32 shots = requests.screenshots.load();
    const u32 full = requests.screenshots_with_overlays.load();
    RecordingRunner runner{nullptr};
    ::Test::LogCapture log;
    const struct {
        const char* command;
        std::vector<std::string> args;
    } steps[] = {
        {"shot", {}},           {"fullshot", {}},          {"burst", {}},
        {"texture", {"epic"}},  {"dlss", {"preset", "k"}}, {"dlss", {"sharpness", "high"}},
        {"dlss", {"preaa", "1"}}, {"dlss", {"jitter", "3"}}, {"mark", {"hello"}},
        {"mark", {}},           {"nonsense", {"1"}},
    };
    for (const auto& s : steps) {
        runner.Perform(Step(s.command, s.args));
    }
    EXPECT_EQ(requests.screenshots.load(), shots + 1);
    EXPECT_EQ(requests.screenshots_with_overlays.load(), full + 1);
    // A burst without an argument asks for 8 shots.
    EXPECT_EQ(requests.burst_countdown.load(), 8);
    EXPECT_EQ(requests.texture_quality.load(), 3);
    EXPECT_EQ(requests.upscaler_preset.load(), 'K');
    EXPECT_FLOAT_EQ(requests.upscaler_sharpness.load(), 0.8f);
    EXPECT_TRUE(requests.upscaler_pre_aa.load());
    EXPECT_EQ(requests.upscaler_jitter.load(), 3);
    EXPECT_TRUE(log.Contains("Test script: dlss preset k"));
    EXPECT_TRUE(log.Contains("Test script: hello"));
    EXPECT_TRUE(log.Contains("Test script: mark"));
    runner.Perform(Step("texture", {"whatever"}));
    // An unknown quality name falls back to 2 instead of keeping the 3 set by "epic".
    EXPECT_EQ(requests.texture_quality.load(), 2);
    // No pad: pad commands do nothing but wait.
    runner.Perform(Step("press", {"cross"}));
    // The single sleep also shows that none of the commands in the table above slept.
    EXPECT_EQ(runner.sleeps.size(), 1u);
}

TEST(TestScript, RunsStepsInFileOrderAndQuits) {
    Input::GameController pad;
    RecordingRunner runner{&pad};
    ::Test::LogCapture log;
    runner.Run(Input::ParseTestScript("2 mark late\n1 mark early\n3 quit\n4 mark after\n"));
    // The wait for 4 is there because the fake Quit returns, so Run carries on with the steps
    // after it.
    EXPECT_EQ(runner.waits, (std::vector<double>{2, 1, 3, 4}));
    EXPECT_EQ(runner.quits, 1);
    // The logged time is the one written in the script, not a clock reading.
    EXPECT_TRUE(log.Contains("Test script at 2.0 s: mark"));
    EXPECT_TRUE(log.Contains("Test script: quitting"));
}

} // namespace
