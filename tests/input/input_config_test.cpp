// The binding files in a temporary controls folder: the files made on first use, the
// global file's hotkeys, the preset upgrade, the line grammar and the sensitivity write.
#include "common/elf_info.h"
#include "common/env_switch.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "input/bindings.h"
#include "input/controller.h"
#include "input/evaluation.h"
#include "input/input_config.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

// Checks how binding files are made, upgraded, parsed and written back, with the user root pointed
// at a temporary folder. Some tests write a file and go through GetInputConfigFile or
// ParseInputConfig, others hand lines straight to ParseInputText; the results are read from the
// file text, the global binding list, the dead zones, the mouse settings and the captured log.
// Bindings, settings and sensitivity belong to the process, so the fixture resets them around each
// test. Expected file texts are compared byte for byte, so a changed preset must be changed here
// too.
std::string Lines(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (const auto line : lines) {
        text += line;
        // The last line gets its newline as well, so comparing a whole file also pins down how it
        // ends.
        text += '\n';
    }
    return text;
}

class InputConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // The root has to be set before any test asks for a path, since Controls and the code
        // under test both resolve the folder through it.
        Common::FS::SetUserRoot(root.Path());
        Input::ResetEvaluationForTests();
        Common::ElfInfo::Instance().initialized = false;
    }
    void TearDown() override {
        Input::ResetEvaluationForTests();
        // Undoes the unified setting that one test turns on. Here it also runs when an assert has
        // ended that test early, so later tests get their own files again.
        EmulatorSettingsImpl::GetInstance()->input.use_unified_input_config.ResetGameSpecific();
        // The sensitivity is global too, and tests leave it at values such as 4.5 or 100.
        Input::SetMouseSensitivity(1.0f);
    }
    std::filesystem::path Controls() const {
        return Common::FS::GetUserPath(Common::FS::PathType::ControlsDir);
    }
    std::string Read(const std::string& name) const {
        // Binary mode keeps tabs and line ends as they are on disk. A file that does not exist
        // reads as an empty string.
        std::ifstream file{Controls() / name, std::ios::binary};
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    void WriteFile(const std::string& name, std::string_view text) const {
        std::filesystem::create_directories(Controls());
        // Replaces whatever the file held. The stream is a temporary and closes at the end of the
        // statement, so the text is complete before the next call reads it.
        std::ofstream{Controls() / name, std::ios::binary} << text;
    }
    /// Bindings whose output has the code and axis, in slot 0 unless said.
    std::size_t Count(u32 code, s32 axis = -1) const {
        // A button or hotkey output has axis -1; an axis output has NoCode and its axis number.
        // Slots are not compared, so an output bound on nine slots counts nine times.
        return std::count_if(Input::Bindings().begin(), Input::Bindings().end(),
                             [&](const Input::Binding& b) {
                                 return b.output->code == code && b.output->axis == axis;
                             });
    }

    ::Test::TempDir root;
};

TEST_F(InputConfig, FreshFolderGetsTheGenericPresetAndTheGlobalHotkeys) {
    // This one call on an empty folder makes two files: default.ini with the generic preset and
    // the game's own file, here with the title preset.
    const auto path = Input::GetInputConfigFile("CUSA51807");
    EXPECT_EQ(path, Controls() / "CUSA51807.ini");
    const std::string want_default = Lines({"#Feeling lost? Check out the Help section!",
                                            "",
                                            "# Keyboard bindings",
                                            "",
                                            "triangle = kp8",
                                            "circle = kp6",
                                            "cross = kp2",
                                            "square = kp4",
                                            "# Alternatives for users without a keypad",
                                            "triangle = c",
                                            "circle = b",
                                            "cross = n",
                                            "square = v",
                                            "",
                                            "l1 = q",
                                            "r1 = u",
                                            "l2 = e",
                                            "r2 = o",
                                            "l3 = x",
                                            "r3 = m",
                                            "",
                                            "options = enter",
                                            "touchpad_center = space",
                                            "",
                                            "pad_up = up",
                                            "pad_down = down",
                                            "pad_left = left",
                                            "pad_right = right",
                                            "",
                                            "axis_left_x_minus = a",
                                            "axis_left_x_plus = d",
                                            "axis_left_y_minus = w",
                                            "axis_left_y_plus = s",
                                            "",
                                            "axis_right_x_minus = j",
                                            "axis_right_x_plus = l",
                                            "axis_right_y_minus = i",
                                            "axis_right_y_plus = k",
                                            "",
                                            "# Controller bindings",
                                            "",
                                            "triangle = triangle",
                                            "cross = cross",
                                            "square = square",
                                            "circle = circle",
                                            "",
                                            "l1 = l1",
                                            "l2 = l2",
                                            "l3 = l3",
                                            "r1 = r1",
                                            "r2 = r2",
                                            "r3 = r3",
                                            "",
                                            "options = options",
                                            "touchpad_center = back",
                                            "",
                                            "pad_up = pad_up",
                                            "pad_down = pad_down",
                                            "pad_left = pad_left",
                                            "pad_right = pad_right",
                                            "",
                                            "axis_left_x = axis_left_x",
                                            "axis_left_y = axis_left_y",
                                            "axis_right_x = axis_right_x",
                                            "axis_right_y = axis_right_y",
                                            "",
                                            "# Range of deadzones: 1 (almost none) to 127 (max)",
                                            "analog_deadzone = leftjoystick, 5, 127",
                                            "analog_deadzone = rightjoystick, 5, 127",
                                            "",
                                            "override_controller_color = false, 0, 0, 255"});
    EXPECT_EQ(Read("default.ini"), want_default);
    const std::string preset = Read("CUSA51807.ini");
    EXPECT_EQ(preset, Input::TitlePresetText());
    // The comparison above uses the program's own text on both sides; the literal start and end
    // pin down the words themselves, including the version line.
    EXPECT_TRUE(preset.starts_with(
        Lines({"# Vantor: Emberlin keyboard and mouse preset (CUSA51807/CUSA51826)",
               "# Vantor Emberlin KBM preset v12",
               "# Mouse aiming is enabled on startup; F7 toggles mouse capture.", "",
               "# Keyboard and mouse bindings", "axis_left_x_minus = a"})));
    EXPECT_TRUE(preset.ends_with(
        Lines({"analog_deadzone = leftjoystick, 5, 127", "analog_deadzone = rightjoystick, 1, 127",
               "override_controller_color = false, 0, 0, 255"})));

    // The name "global" leads to the shared hotkey file. It starts as two comment lines followed
    // by the default hotkeys.
    Input::GetInputConfigFile("global");
    const std::string want_global =
        Lines({"# Anything put here will be loaded for all games,",
               "# alongside the game's config or default.ini depending on your preference.",
               "hotkey_fullscreen = f11", "hotkey_quit = lctrl, lshift, end",
               "hotkey_screenshot = f12", "hotkey_show_fps = f10", "hotkey_skip_cutscene = tab",
               "hotkey_toggle_kbm_help = f1", "hotkey_toggle_mouse_to_joystick = f7",
               "motion_shake = t", "motion_tilt_left = g", "motion_tilt_right = h"});
    EXPECT_EQ(Read("global.ini"), want_global);
    Input::GetInputConfigFile("global");
    EXPECT_EQ(Read("global.ini"), want_global) << "nothing is added twice";

    // Another game starts from a copy of the generic preset; an empty id is that preset.
    EXPECT_EQ(Input::GetInputConfigFile(""), Controls() / "default.ini");
    // An id without a preset of its own gets the generic text, not the title preset made above.
    Input::GetInputConfigFile("CUSA00001");
    EXPECT_EQ(Read("CUSA00001.ini"), want_default);
}

TEST_F(InputConfig, GlobalFileKeepsThePlayersLines) {
    // The odd spacing is deliberate: leading blanks, no space before "=" and a tab after it must
    // still be recognised as a line for hotkey_quit.
    WriteFile("global.ini", "hotkey_pause = p\n  hotkey_quit=\tq\n# note\n");
    Input::GetInputConfigFile("global");
    const std::string text = Read("global.ini");
    // The player's text stays in front byte for byte; only hotkeys that have no line yet are added
    // after it.
    EXPECT_TRUE(text.starts_with("hotkey_pause = p\n  hotkey_quit=\tq\n# note\n"))
        << "a developer hotkey line is not deleted";
    // The default line would give hotkey_quit a second set of keys next to the player's q.
    EXPECT_EQ(text.find("hotkey_quit = lctrl"), std::string::npos);
    EXPECT_NE(text.find("hotkey_fullscreen = f11\n"), std::string::npos);
}

// A hotkey line whose keys do not parse keeps the hotkey's default keys, and says so: the
// global file gets a line back only when it has none, so a misspelt key used to lose the
// hotkey at every start. An empty value still turns the hotkey off; other lines have no
// default to fall back on.
TEST_F(InputConfig, AHotkeyLineThatDoesNotParseKeepsItsDefaultKeys) {
    // The output code that hotkey_quit binds to; Count looks for it below.
    constexpr u32 Quit = 0xF0000004;
    const Input::KeyCombo chord = Input::GetBindingFromString("lctrl,lshift,end");
    struct Case {
        const char* line;
        u32 code;
        bool bound;         ///< one binding of code, with the default chord when a hotkey's
        const char* logged; ///< the warning's words
    };
    // Only the misspelt hotkey lines fall back to the default chord. The message quotes the line
    // as parsed, with its blanks removed. The empty value binds nothing, a correct line has no
    // message to look for, and cross (code 0) stays unbound because a button line has no default.
    const Case cases[] = {
        {"hotkey_quit = lctrl, lshfit, end", Quit, true,
         "Unknown key \"lshfit\" at line 1: \"hotkey_quit=lctrl,lshfit,end\"; hotkey_quit keeps "
         "its default keys: lctrl, lshift, end"},
        {"hotkey_quit = nothing", Quit, true, "Unknown key \"nothing\""},
        {"hotkey_quit =", Quit, false, "Invalid format at line: 1"},
        {"hotkey_quit = lctrl, lshift, end", Quit, true, nullptr},
        {"cross = spcae", 0, false, "Invalid format at line: 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The binding list is global and would otherwise still hold the previous case's binding,
        // which would upset the count of one.
        Input::ResetEvaluationForTests();
        ::Test::LogCapture log;
        Input::ParseInputText(c.line, true, false);
        ASSERT_EQ(Count(c.code), c.bound ? 1u : 0u);
        if (c.code == Quit && c.bound) {
            // The front entry is the one to check because the text holds a single line and the
            // list was emptied before it.
            EXPECT_EQ(Input::Bindings().front().combo, chord);
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Contains(c.logged));
        }
    }

    // Through the files: the player's line stays as written and is read so at every start.
    WriteFile("global.ini", "hotkey_quit = lctrl, lshfit, end\n");
    // There is no reset between the rounds: a count of 1 in the second one shows that
    // ParseInputConfig starts from an empty list and does not add to the old bindings.
    for (int start = 0; start < 2; ++start) {
        Input::ParseInputConfig("CUSA51807");
        EXPECT_EQ(Count(Quit), 1u);
    }
    EXPECT_TRUE(Read("global.ini").starts_with("hotkey_quit = lctrl, lshfit, end\n"));
}

TEST_F(InputConfig, OldPresetsAreUpgradedAndKept) {
    // An old file is one without the version line. It carries a sensitivity of its own, 40.00, and
    // a controller section, the two things the upgrade has to carry over.
    const std::string old =
        Lines({"# my preset", "cross = k", "mouse_movement_params = 0, 40.00, 0", "",
               "# Controller bindings", "cross = circle"});
    WriteFile("CUSA51826.ini", old);
    Input::GetInputConfigFile("CUSA51826");
    const std::string upgraded = Read("CUSA51826.ini");
    EXPECT_EQ(Read("CUSA51826.ini.bak"), old) << "the player's text is kept beside";
    // The expected text is the upgrade preset with the player's sensitivity put in and the
    // player's controller section at the end. The old keyboard line, cross = k, is gone.
    std::string want{Input::UpgradePresetText()};
    const auto at = want.find("mouse_movement_params = 0, 25.0, 0");
    ASSERT_NE(at, std::string::npos);
    // 34 is the length of the line searched for above, so exactly that line is replaced.
    want.replace(at, 34, "mouse_movement_params = 0, 40.00, 0");
    want += "\n# Controller bindings\ncross = circle\n";
    EXPECT_EQ(upgraded, want);
    EXPECT_TRUE(upgraded.starts_with(
        Lines({"# Vantor: Emberlin keyboard and mouse preset (CUSA51807/CUSA51826)",
               "# Vantor Emberlin KBM preset v12",
               "# These bindings replace the generic keyboard map to prevent key conflicts.",
               "# Keyboard and mouse bindings"})));
    Input::GetInputConfigFile("CUSA51826");
    EXPECT_EQ(Read("CUSA51826.ini"), upgraded) << "the marker stops a second upgrade";

    // Without a controller section the block is added; an unreadable value keeps 25.
    WriteFile("CUSA51807.ini", "mouse_movement_params = fast\n");
    Input::GetInputConfigFile("CUSA51807");
    // With no number to carry over, the preset's text is expected unchanged, followed by the stock
    // controller block.
    const std::string block_want =
        std::string{Input::UpgradePresetText()} + "\n" + std::string{Input::ControllerBlockText()};
    EXPECT_EQ(Read("CUSA51807.ini"), block_want);
    // The left stick's inner bound is 2 in this block, while the full title preset has 5; the two
    // texts are separate and need separate edits.
    EXPECT_TRUE(Input::ControllerBlockText().ends_with(
        "analog_deadzone = leftjoystick, 2, 127\nanalog_deadzone = rightjoystick, 1, 127\n"));
}

TEST_F(InputConfig, LineGrammar) {
    ::Test::LogCapture log;
    // The line numbers in the messages below count from 1 and include comments and blank lines, so
    // inserting a line here shifts the numbers that follow it.
    Input::ParseInputText(Lines({
                              "# a comment",
                              "",
                              "cross = cross",     // line 3: nine copies, one per pad
                              "circle = circle:3", // listens to pad 3 only
                              "square:2 = v",      // slot 1
                              "triangle = q  # trailing comment",
                              "back = b", // input-only: refused
                              "nonsense", // no "="
                              "analog_deadzone = l2, 10",
                              "analog_deadzone = elbow, 1, 2",
                              "analog_deadzone:2 = leftjoystick, 7, 100",
                              "analog_deadzone:9 = leftjoystick, 7, 100",
                              "r2 = leftbutton, +rightbutton",
                              "key_toggle = f, lshift",
                              "key_toggle = f",
                              "mouse_to_joystick = right",
                              "mouse_movement_params = 0.3, 4.5, 0.25",
                              "cross:x = n",
                              "l1 = 99999999999999,q",
                          }),
                          false, false);
    // A pad number that cannot be read is logged but does not drop the line: cross:x = n still
    // binds.
    EXPECT_EQ(Count(0), 9u + 1u) << "cross = cross on every slot, and cross:x = n";
    // A pad suffix on the input stops the line from being spread over the slots, so there is one
    // binding instead of nine.
    ASSERT_EQ(Count(1), 1u);
    const auto circle = std::find_if(Input::Bindings().begin(), Input::Bindings().end(),
                                     [](const auto& b) { return b.output->code == 1; });
    EXPECT_EQ(circle->combo.keys[0].pad, 3) << "the input suffix names the pad";
    // The input suffix says which pad is listened to and leaves the output on slot 0.
    EXPECT_EQ(circle->output->slot, 0);
    const auto square = std::find_if(Input::Bindings().begin(), Input::Bindings().end(),
                                     [](const auto& b) { return b.output->code == 2; });
    // Suffixes count from 1 and slots from 0, so square:2 goes to slot 1.
    EXPECT_EQ(square->output->slot, 1);
    EXPECT_EQ(Count(3), 1u) << "the comment was cut";
    EXPECT_EQ(Count(Input::KeyToggle), 1u);
    // r2 is a trigger, so it is found by its axis number and not by a button code.
    const auto r2 = std::find_if(Input::Bindings().begin(), Input::Bindings().end(),
                                 [](const auto& b) { return b.output->axis == 5; });
    ASSERT_NE(r2, Input::Bindings().end());
    // The key marked with "+" still counts as part of the combination; the mark only keeps it from
    // being consumed.
    EXPECT_EQ(r2->combo.KeyCount(), 2);
    EXPECT_EQ(r2->shared.code, 3u) << "rightbutton is shared";
    // The low byte holds the deflection, 127 for a full press.
    EXPECT_EQ(r2->parameter & 0xFF, 127u);
    // One key that cannot be read drops the whole combination, so the q after it does not bind l1
    // either.
    EXPECT_EQ(Count(9), 0u) << "a number past 32 bits names nothing";

    // The quoted data shows the line after its blanks were removed: "back = b" has become
    // "back=b".
    EXPECT_TRUE(log.Contains("Invalid format at line: 7, data: \"back=b\", skipping line."));
    EXPECT_TRUE(log.Contains("Invalid format at line: 8, data: \"nonsense\", skipping line."));
    EXPECT_TRUE(log.Contains("Malformed deadzone config at line 9: \"analog_deadzone=l2,10\""));
    EXPECT_TRUE(log.Contains("Invalid axis name at line 10:"));
    EXPECT_TRUE(log.Contains("Pad 9 at line 12 is not one of pads 1 to 4"));
    EXPECT_TRUE(log.Contains("Invalid format at line: 15"));
    EXPECT_TRUE(log.Contains("Invalid gamepad ID value at line 18: \"cross:x=n\""));
    // The suffix 2 sets entry 1 only. Entry 0 keeps the starting zone of 1 to 127, since no
    // accepted line names it.
    EXPECT_EQ(Input::Deadzones().left_stick[1], (Input::DeadZone{7, 100}));
    EXPECT_EQ(Input::Deadzones().left_stick[0], (Input::DeadZone{1, 127}));
    EXPECT_EQ(Input::GetMouseMovement().joystick_target, 2);
    // The first number of mouse_movement_params is the offset and the second the sensitivity. They
    // are stored in different places, so both are checked.
    EXPECT_FLOAT_EQ(Input::GetMouseMovement().deadzone_offset, 0.3f);
    EXPECT_FLOAT_EQ(Input::GetMouseState().sensitivity, 4.5f);
}

TEST_F(InputConfig, TitleGamesTakeOnlyHotkeysFromTheGlobalFile) {
    WriteFile("global.ini", "cross = space\nhotkey_show_fps = f10\n");
    WriteFile("CUSA51807.ini", std::string{Input::TitlePresetText()});
    Input::ParseInputConfig("CUSA51807");
    // The hotkey from the global file is taken, although the cross line beside it is not.
    EXPECT_EQ(Count(0xF0000003), 1u);
    const auto space = Input::GetBindingFromString("space").keys[0];
    // If the global cross = space were read too, there would be two such bindings.
    const auto from_global =
        std::count_if(Input::Bindings().begin(), Input::Bindings().end(), [&](const auto& b) {
            return b.output->code == 0 && b.combo.keys[0] == space;
        });
    EXPECT_EQ(from_global, 1) << "only the preset's own cross = space";
    // The dead zones come from the title preset: inner bound 1 for the right stick and 5 for the
    // left.
    EXPECT_EQ(Input::Deadzones().right_stick[0], (Input::DeadZone{1, 127}));
    EXPECT_EQ(Input::Deadzones().left_stick[0], (Input::DeadZone{5, 127}));
    // The list must be left sorted, as the evaluation tests also keep theirs, since longer
    // combinations have to come before the single keys they contain.
    EXPECT_TRUE(std::is_sorted(Input::Bindings().begin(), Input::Bindings().end()));

    // Unified: another game reads default.ini and gets no file of its own.
    EmulatorSettingsImpl::GetInstance()->SetUseUnifiedInputConfig(true);
    Input::ParseInputConfig("CUSA00002");
    EXPECT_FALSE(std::filesystem::exists(Controls() / "CUSA00002.ini"));
    // Eleven in total also shows that the bindings of the game parsed before were dropped, as its
    // preset binds axis 0 as well.
    EXPECT_EQ(Count(Input::NoCode, 0), 2u + 9u) << "a and d, and axis_left_x on every slot";
}

TEST_F(InputConfig, SensitivityIsClampedAndWritten) {
    // Below the lowest allowed value, so 0.1 becomes 0.25. The false keeps the change in memory
    // only.
    Input::SetVantorMouseSensitivity(0.1f, false);
    EXPECT_FLOAT_EQ(Input::GetMouseState().sensitivity, 0.25f);
    EXPECT_FALSE(std::filesystem::exists(Controls() / "CUSA51807.ini")) << "nothing written";
    // Above the highest value, so 250 becomes 100. As no file exists yet, saving has to make the
    // title preset first and then set the line in it.
    Input::SetVantorMouseSensitivity(250.0f, true);
    EXPECT_FLOAT_EQ(Input::GetMouseState().sensitivity, 100.0f);
    const std::string text = Read("CUSA51807.ini");
    // The newlines on both sides make this match a whole line, with the value written to two
    // decimals.
    EXPECT_NE(text.find("\nmouse_movement_params = 0, 100.00, 0\n"), std::string::npos);
    // The preset's own value must be gone: the line is replaced, not followed by a second one.
    EXPECT_EQ(text.find("25.0"), std::string::npos);

    // A file that cannot be written keeps its text and only logs.
    ASSERT_EQ(chmod(Controls().c_str(), 0500), 0);
    ::Test::LogCapture log;
    // Only the folder is read-only, not the file in it. The save is expected to fail even so,
    // which means it depends on making or renaming an entry in the folder and not on writing into
    // the existing file.
    Input::SetVantorMouseSensitivity(3.0f, true);
    // Put back before the checks, so that the temporary folder can be removed whatever they find.
    chmod(Controls().c_str(), 0700);
    // Permission bits do not hold root back, so the save would succeed there and neither check
    // would apply.
    if (geteuid() != 0) {
        EXPECT_TRUE(log.Contains("Could not save Vantor Emberlin mouse sensitivity"));
        EXPECT_EQ(Read("CUSA51807.ini"), text);
    }
}

TEST_F(InputConfig, UnusableFolderOnlyLogs) {
    // The controls folder's place is taken by a file: nothing can be made, nothing throws.
    std::filesystem::remove_all(Controls());
    // A file in the folder's place makes each path below it unusable, for root as well, which
    // permission bits could not do.
    std::ofstream{Controls()} << "not a folder";
    ::Test::LogCapture log;
    EXPECT_NO_THROW(Input::ParseInputConfig("CUSA00003"));
    // Default hotkeys reach the list through the global file, so without the folder not even those
    // are bound.
    EXPECT_TRUE(Input::Bindings().empty());
    EXPECT_TRUE(log.Contains("Cannot"));
    std::filesystem::remove(Controls());
}

// This test has no fixture and so resets the global bindings itself, before and after parsing.
TEST(DevKeys, DeveloperHotkeysBindOnlyWithTheSwitch) {
    const auto text = Common::GetEnvSwitch("VANTOR_DEV_KEYS");
    // The expectation follows the environment the tests run in, so one run covers either the
    // switched-on or the switched-off case. A value that starts with 1 counts as on.
    const bool on = text && text->starts_with("1");
    EXPECT_EQ(Input::IsDevKeysEnabled(), on);
    // The name is known as a developer hotkey whether or not the switch is on; the switch decides
    // only whether its line is bound.
    EXPECT_TRUE(Input::FindDevHotkey("hotkey_pause"));
    EXPECT_FALSE(Input::FindDevHotkey("hotkey_quit"));
    Input::ResetEvaluationForTests();
    Input::ParseInputText("hotkey_pause = p\nhotkey_quit = q\n", false, false);
    // hotkey_quit binds in both cases; hotkey_pause adds the second binding only with the switch
    // on.
    EXPECT_EQ(Input::Bindings().size(), on ? 2u : 1u);
    Input::ResetEvaluationForTests();
}

} // namespace
