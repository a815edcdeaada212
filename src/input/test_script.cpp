/*
 * Turns the script's text into timed steps and replays them on a detached thread: StartTestScript
 * reads the file, ParseTestScript builds the steps, and Run waits for each step's time before
 * Perform acts on it. Input goes out as key events on SDL's queue, as direct calls on the given
 * controller, or through a virtual SDL joystick created on first use. Captures and render settings
 * are left as words in the presenter requests. A command that holds an input sleeps on the runner
 * thread before letting go, so a long hold delays the steps after it.
 */
#include "input/test_script.h"

#include <SDL.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include "common/env_switch.h"
#include "common/host/file_stream.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "input/controller.h"
#include "render/frame_trace/frame_trace.h"
#include "render/presenter_requests.h"

namespace Input {

namespace {

// Scripts are short text files; a larger one is not read.
constexpr std::streamsize MaxScriptBytes = 1 << 20;

// Stored with release once the pad is open and loaded with acquire, so other threads can ask for
// the id without taking g_pad_mutex.
std::atomic<s32> g_pad_id{-1};
std::atomic<void (*)()> g_quit_handler{nullptr};
// Guards g_pad and the single creation attempt in CreateVirtualPad.
std::mutex g_pad_mutex;
SDL_Joystick* g_pad = nullptr;

/// A decimal number, or 0 when the text does not start with one.
double ToDouble(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Infinity and NaN count as 0 too, because callers cast the result to integers. Text after the
    // number is ignored: "1.5s" gives 1.5.
    return end == text.c_str() || !std::isfinite(value) ? 0.0 : value;
}

// The whole number at the start of the text; 0 when there is none or it does not fit in 64 bits.
s64 ToInt(const std::string& text) {
    s64 value = 0;
    const char* begin = text.data();
    // std::from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over.
    if (!text.empty() && text[0] == '+') {
        ++begin;
    }
    const auto result = std::from_chars(begin, text.data() + text.size(), value);
    return result.ec == std::errc{} ? value : 0;
}

// The fallback applies only when the argument is absent. One that is present but negative or
// unreadable gives 0, so the input is released without a pause.
u64 DurationMs(const ScriptStep& step, size_t at, u64 fallback) {
    if (step.args.size() <= at) {
        return fallback;
    }
    const double ms = ToDouble(step.args[at]);
    return ms <= 0 ? 0 : static_cast<u64>(std::min(ms, static_cast<double>(MaxScriptSleepMs)));
}

// Names are matched exactly, in lower case. 0 means no such button, and Perform then only sleeps.
u32 ButtonBit(std::string_view name) {
    static constexpr std::pair<std::string_view, u32> Names[] = {
        {"cross", PadCross},   {"circle", PadCircle},   {"square", PadSquare},
        {"triangle", PadTriangle}, {"l1", PadL1},       {"r1", PadR1},
        {"l2", PadL2},         {"r2", PadR2},           {"l3", PadL3},
        {"r3", PadR3},         {"up", PadUp},           {"down", PadDown},
        {"left", PadLeft},     {"right", PadRight},     {"options", PadOptions},
        {"touchpad", PadTouchpad},
    };
    for (const auto& [n, bit] : Names) {
        if (n == name) {
            return bit;
        }
    }
    return 0;
}

// The steady clock keeps step times unaffected by changes to the system's wall clock.
u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

SDL_Joystick* VirtualPad() {
    // Must come before the lock below: CreateVirtualPad takes g_pad_mutex itself, and a std::mutex
    // cannot be locked twice by one thread.
    if (!CreateVirtualPad()) {
        return nullptr;
    }
    std::scoped_lock lock{g_pad_mutex};
    return g_pad;
}

// First of the stick's two axes; callers add 1 for the second. "l" gives axes 0 and 1, any other
// word 2 and 3.
int ScriptStickAxis(std::string_view side) {
    return side == "l" ? 0 : 2;
}

} // namespace

std::vector<ScriptStep> ParseTestScript(std::string_view text) {
    std::vector<ScriptStep> steps;
    std::istringstream lines{std::string{text}};
    std::string line;
    while (std::getline(lines, line)) {
        // A "#" cuts the line wherever it stands, so an argument cannot contain one.
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream words{line};
        std::string time_text;
        ScriptStep step;
        if (!(words >> time_text >> step.command)) {
            continue;
        }
        char* end = nullptr;
        step.time = std::strtod(time_text.c_str(), &end);
        if (end == time_text.c_str() || *end != '\0' || !std::isfinite(step.time)) {
            continue;
        }
        for (std::string arg; words >> arg;) {
            step.args.push_back(std::move(arg));
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

// Steps are not sorted, and one whose time has passed runs at once. After a 1500 ms hold at 2 s, a
// step timed for 3 s runs at about 3.5 s.
void TestScriptRunner::Run(const std::vector<ScriptStep>& steps) {
    start_ns = NowNs();
    for (const auto& step : steps) {
        WaitUntil(step.time);
        LOG_INFO(Input, "Test script at {:.1f} s: {}", step.time, step.command);
        Perform(step);
    }
}

void TestScriptRunner::WaitUntil(double seconds) {
    // Negative times become 0, and the upper bound keeps the product at 1e18 ns, which fits in 64
    // bits.
    const double clamped = std::clamp(seconds, 0.0, 1e9);
    const u64 target = start_ns + static_cast<u64>(clamped * 1e9);
    for (u64 now = NowNs(); now < target; now = NowNs()) {
        // Rounds up to a whole millisecond, so the loop never spins on sleeps of 0: with 1 ns left
        // it sleeps 1 ms. Waits longer than MaxScriptSleepMs take several rounds.
        const u64 ms = std::min<u64>((target - now + 999'999) / 1'000'000, MaxScriptSleepMs);
        Sleep(ms);
    }
}

void TestScriptRunner::Sleep(u64 ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds{std::min(ms, MaxScriptSleepMs)});
}

void TestScriptRunner::Quit() {
    if (const auto handler = g_quit_handler.load()) {
        handler();
    }
    // Also reached when the handler returns, so the process ends either way.
    std::exit(0);
}

void TestScriptRunner::Perform(const ScriptStep& step) {
    const auto& cmd = step.command;
    const auto& args = step.args;
    auto& requests = Render::GetPresenterRequests();
    if (cmd == "key" && !args.empty()) {
        // The key name is a single word, since the parser splits arguments at whitespace.
        const SDL_Keycode key = SDL_GetKeyFromName(args[0].c_str());
        PushScriptKey(key, true);
        Sleep(DurationMs(step, 1, 150));
        PushScriptKey(key, false);
    } else if (cmd == "pad" && !args.empty()) {
        SDL_Joystick* joystick = VirtualPad();
        const auto axis = SDL_GameControllerGetAxisFromString(args[0].c_str());
        const auto button = SDL_GameControllerGetButtonFromString(args[0].c_str());
        // Of the axes, only the triggers are handled here; sticks go through "padstick". SDL's
        // game-pad axis and button values serve directly as the virtual joystick's indices.
        const bool trigger = axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT ||
                             axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
        if (joystick != nullptr && trigger) {
            SDL_JoystickSetVirtualAxis(joystick, axis, 32767);
        } else if (joystick != nullptr && button != SDL_CONTROLLER_BUTTON_INVALID) {
            SDL_JoystickSetVirtualButton(joystick, button, 1);
        }
        Sleep(DurationMs(step, 1, 150));
        if (joystick != nullptr && trigger) {
            // A trigger at rest sits at the bottom of the joystick axis, whereas a stick rests at
            // 0.
            SDL_JoystickSetVirtualAxis(joystick, axis, -32768);
        } else if (joystick != nullptr && button != SDL_CONTROLLER_BUTTON_INVALID) {
            SDL_JoystickSetVirtualButton(joystick, button, 0);
        }
    } else if ((cmd == "hold" || cmd == "press") && !args.empty()) {
        // The triggers are sent as axes 4 and 5 with values from 0 to 255; -1 marks a name to look
        // up as a button.
        const int trigger_axis = args[0] == "l2" ? 4 : args[0] == "r2" ? 5 : -1;
        const u32 bit = trigger_axis < 0 ? ButtonBit(args[0]) : 0;
        if (pad != nullptr && trigger_axis >= 0) {
            pad->Axis(trigger_axis, 255);
        } else if (pad != nullptr && bit != 0) {
            pad->Button(bit, true);
        }
        Sleep(DurationMs(step, 1, 150));
        if (pad != nullptr && trigger_axis >= 0) {
            pad->Axis(trigger_axis, 0);
        } else if (pad != nullptr && bit != 0) {
            pad->Button(bit, false);
        }
    } else if (cmd == "stick" && args.size() >= 3) {
        const int axis = ScriptStickAxis(args[0]);
        const auto value = [](const std::string& text) {
            // Maps -1..1 around the centre of 128: 0 gives 128, 0.5 gives 191, 1 gives 255 and -1
            // gives 1. The clamp catches larger input.
            return static_cast<int>(std::clamp(ToDouble(text) * 127 + 128, 0.0, 255.0));
        };
        if (pad != nullptr) {
            pad->Axis(axis, value(args[1]));
            pad->Axis(axis + 1, value(args[2]));
        }
        Sleep(DurationMs(step, 3, 500));
        if (pad != nullptr) {
            pad->Axis(axis, StickCentre);
            pad->Axis(axis + 1, StickCentre);
        }
    } else if (cmd == "padstick" && args.size() >= 3) {
        SDL_Joystick* joystick = VirtualPad();
        const int axis = ScriptStickAxis(args[0]);
        const auto value = [](const std::string& text) {
            // Clamped before scaling so that the result fits Sint16: 0.5 gives 16383, and -3 gives
            // -32767.
            return static_cast<Sint16>(std::clamp(ToDouble(text), -1.0, 1.0) * 32767);
        };
        if (joystick != nullptr) {
            SDL_JoystickSetVirtualAxis(joystick, axis, value(args[1]));
            SDL_JoystickSetVirtualAxis(joystick, axis + 1, value(args[2]));
        }
        Sleep(DurationMs(step, 3, 500));
        if (joystick != nullptr) {
            SDL_JoystickSetVirtualAxis(joystick, axis, 0);
            SDL_JoystickSetVirtualAxis(joystick, axis + 1, 0);
        }
    } else if (cmd == "trigger" && args.size() >= 2) {
        if (pad != nullptr) {
            // The value stays until a later step changes it, so a script releases the trigger with
            // a second "trigger" step of 0.
            pad->Axis(args[0] == "l2" ? 4 : 5,
                      static_cast<int>(std::clamp<s64>(ToInt(args[1]), 0, 255)));
        }
    } else if (cmd == "padconnect") {
        // Lets a script attach the pad ahead of its first input.
        CreateVirtualPad();
    } else if (cmd == "mark") {
        LOG_INFO(Input, "Test script: {}", args.empty() ? std::string{"mark"} : args[0]);
    } else if (cmd == "shot") {
        requests.screenshots.fetch_add(1);
    } else if (cmd == "fullshot") {
        requests.screenshots_with_overlays.fetch_add(1);
    } else if (cmd == "trace") {
        requests.screenshots.fetch_add(1);
        Render::GetFrameTrace().Request();
        LOG_INFO(Render, "Frame trace asked for, starting at the next flip");
    } else if (cmd == "burst") {
        // Without an argument the count is 8. The clamp comes before the cast so that a large
        // number saturates instead of wrapping.
        requests.burst_countdown.store(
            static_cast<s32>(std::clamp<s64>(args.empty() ? 8 : ToInt(args[0]), INT32_MIN,
                                             INT32_MAX)));
    } else if (cmd == "texture" && !args.empty()) {
        const auto& level = args[0];
        requests.texture_quality.store(level == "low" ? 0 : level == "medium" ? 1
                                                        : level == "epic"     ? 3
                                                                              : 2);
    } else if (cmd == "dlss" && args.size() >= 2) {
        const auto& key = args[0];
        const auto& value = args[1];
        LOG_INFO(Input, "Test script: dlss {} {}", key, value);
        const auto as_s32 = [](const std::string& text) {
            return static_cast<s32>(std::clamp<s64>(ToInt(text), INT32_MIN, INT32_MAX));
        };
        if (key == "jitter") {
            requests.upscaler_jitter.store(as_s32(value));
        } else if (key == "preset") {
            // A preset is one letter; anything else is the default preset.
            const char letter = value.size() == 1 ? static_cast<char>(std::toupper(value[0])) : 0;
            // Stored as the character's code: "k" becomes 'K', which is 75.
            requests.upscaler_preset.store(letter >= 'A' && letter <= 'Z' ? letter : 0);
        } else if (key == "sharpness") {
            requests.upscaler_sharpness.store(value == "low"      ? 0.25f
                                              : value == "medium" ? 0.5f
                                              : value == "high"   ? 0.8f
                                                                  : 0.0f);
        } else if (key == "preaa") {
            requests.upscaler_pre_aa.store(value == "1");
        } else if (key == "dump") {
            requests.upscaler_dump.store(as_s32(value));
        }
    } else if (cmd == "quit") {
        LOG_INFO(Input, "Test script: quitting");
        Quit();
    }
}

void StartTestScript(GameController* pad) {
    const auto path = Common::GetEnvSwitch("VANTOR_TEST_SCRIPT");
    if (!path || path->empty() || pad == nullptr) {
        return;
    }
    std::string text;
    if (Common::Host::FileReadStream file{*path}) {
        text.resize(MaxScriptBytes);
        file.read(text.data(), MaxScriptBytes);
        // Cuts the buffer down to the bytes that were read. When the file does not open, the text
        // stays empty and the runner ends without a step.
        text.resize(static_cast<size_t>(file.gcount()));
    }
    auto steps = ParseTestScript(text);
    LOG_INFO(Input, "Test script: {} steps from {}", steps.size(), *path);
    // The thread owns the steps but only borrows the pad, which has to outlive it.
    std::thread{[steps = std::move(steps), pad] {
        Common::SetCurrentThreadName("VantorEmberlin:TestScript");
        TestScriptRunner runner{pad};
        runner.Run(steps);
    }}.detach();
}

bool PushScriptKey(s32 key, bool down) {
    SDL_Event event{};
    event.type = ScriptKeyEvent;
    event.user.code = key;
    event.user.data1 = down ? &event : nullptr; // only the null test is read
    // SDL copies the event into its queue, so the local may go out of scope. An event dropped by a
    // filter also returns false.
    return SDL_PushEvent(&event) == 1;
}

void SetTestScriptQuitHandler(void (*handler)()) {
    g_quit_handler.store(handler);
}

s32 TestScriptPadId() {
    return g_pad_id.load(std::memory_order_acquire);
}

bool CreateVirtualPad() {
    std::scoped_lock lock{g_pad_mutex};
    if (g_pad != nullptr) {
        return true;
    }
    // A plain bool is enough, as it is only touched under g_pad_mutex.
    static bool tried = false;
    if (tried) {
        return false; // failed once; later commands have no effect
    }
    tried = true;
    SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = 6;
    desc.nbuttons = 26;
    desc.vendor_id = 0x045E;
    desc.product_id = 0x0B13;
    desc.button_mask = 0x7FFF;
    // One bit for each of the six axes: two for each stick, then the two triggers.
    desc.axis_mask = 0x3F;
    desc.name = "Xbox Series X Controller";
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    SDL_Joystick* joystick = index < 0 ? nullptr : SDL_JoystickOpen(index);
    if (joystick == nullptr) {
        LOG_INFO(Input, "Test script: virtual Xbox pad {} ({})", -1, SDL_GetError());
        return false;
    }
    // Opened as a game pad too, so its axes and buttons arrive as game-pad events.
    SDL_GameControllerOpen(index);
    g_pad = joystick;
    // Events name a joystick by its instance id, not by the device index used to open it.
    g_pad_id.store(SDL_JoystickInstanceID(joystick), std::memory_order_release);
    LOG_INFO(Input, "Test script: virtual Xbox pad {} ({})", SDL_JoystickInstanceID(joystick),
             "open");
    return true;
}

} // namespace Input
