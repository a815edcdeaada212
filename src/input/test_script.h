// The test script: a timed list of inputs and capture requests, replayed by its own thread
// for unattended runs (VANTOR_TEST_SCRIPT names the file). One step per line: the time in s
// from the start, the command and its arguments; "#" starts a comment.
#pragma once

#include <string>
#include <string_view>
#include <vector>
#include "common/types.h"

namespace Input {

class GameController;

/// SDL2 keys carry no keyboard id, so the script's keys travel as this SDL user event (code:
/// the key code, data1 non-null for down) and the window's event layer turns them into key
/// events of the script's keyboard, the only keys it lets through in a scripted run.
constexpr u32 ScriptKeyEvent = 0x8030;
constexpr u32 ScriptKeyboardId = 0x7E57;

/// Pushes a script key onto SDL's queue (any thread).
bool PushScriptKey(s32 key, bool down);

struct ScriptStep {
    double time = 0; ///< s from the start of the runner
    std::string command;
    std::vector<std::string> args;
};

/// The steps of a script's text, in file order; lines without a time or a command are skipped.
std::vector<ScriptStep> ParseTestScript(std::string_view text);

/// Longest single sleep of the runner, in ms (a day).
constexpr u64 MaxScriptSleepMs = 86'400'000;

/// Performs the steps in order at their times. The virtual members are the runner's contact
/// with the clock and the process, so tests can run a script without waiting or ending.
class TestScriptRunner {
public:
    explicit TestScriptRunner(GameController* pad) : pad{pad} {}
    virtual ~TestScriptRunner() = default;

    void Run(const std::vector<ScriptStep>& steps);
    void Perform(const ScriptStep& step);

protected:
    /// Sleeps for the step's duration (already capped).
    virtual void Sleep(u64 ms);
    /// Sleeps until the step's time.
    virtual void WaitUntil(double seconds_from_start);
    /// "quit": ends the process with exit code 0 through the shutdown step.
    virtual void Quit();

    GameController* pad;
    u64 start_ns = 0;
};

/// Reads the script named by VANTOR_TEST_SCRIPT and starts its runner thread, which ends on
/// its own after the last step. Nothing when the variable is unset or empty or there is no pad.
void StartTestScript(GameController* pad);

/// What "quit" calls (the emulator's end of the process); std::exit(0) until set.
void SetTestScriptQuitHandler(void (*handler)());

/// The joystick id of the script's virtual pad, -1 until it exists.
s32 TestScriptPadId();

/// Attaches and opens the script's virtual pad once per process; false when SDL refused.
bool CreateVirtualPad();

} // namespace Input
