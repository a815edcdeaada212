// settings.ini applied at the start of a run: each case runs the harness in a child with a
// clean environment (the switches and the GPU facts are process-wide) and reads what it
// printed: the VANTOR_ switches, the per-game overrides, the log lines and whether the
// process environment was written.
#include <algorithm>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include "app/program_runner.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// The first six fields become the harness's six positional arguments in this order, and the three
// flags its optional trailing words. Cases set fields with designated initializers, which C++20
// accepts only in declaration order, so moving a field breaks them. A default Machine has 8
// processors, an empty card name, quality level 2 (medium when the quality is automatic) and a
// monitor refresh of 0.
struct Machine {
    std::string title = "CUSA51807";
    unsigned processors = 8;
    unsigned long long video_mb = 0;
    std::string gpu;
    int level = 2;
    unsigned refresh = 0;
    bool held_card_query = false; ///< the cards asked on a thread, held until the GPU facts
    bool software_device = false; ///< the Vulkan device draws on the processor
    bool full_disk = false;       ///< every atomic write fails, as on a full disk
};

// What one harness run printed, sorted by line prefix, plus the settings file it left behind. A
// line with a prefix that Run does not know is dropped, so a new kind of output needs a branch
// there as well as a field here.
struct Outcome {
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> overrides;
    std::vector<std::string> infos;
    std::vector<std::string> warnings;
    bool loaded = false;
    bool session = false;
    // The placeholder is neither "yes" nor "no", so a check for "no" fails when the harness
    // printed no such line instead of passing on silence. For the card query it also stays in runs
    // without held_card_query, where that line is not printed.
    std::string written = "<not said>";              ///< the environment, during the whole run
    std::string written_during_query = "<not said>"; ///< while the held card query ran
    std::string file; ///< settings.ini afterwards ("<none>" when there is none)

    // The "<unset>" marker lets a table state in one string column both what a switch must hold
    // and that it must be absent. A switch set to an empty value is a different result: it comes
    // back as "".
    std::string Env(const std::string& name) const {
        const auto it = env.find(name);
        return it == env.end() ? "<unset>" : it->second;
    }
    // Compares the whole line, not a part of it. The harness has already cut off the level, class,
    // thread and a trailing file and line number, so the expected text is the bare message with
    // its exact punctuation.
    bool HasInfo(std::string_view text) const {
        return std::any_of(infos.begin(), infos.end(),
                           [&](const std::string& line) { return line == text; });
    }
};

// GoogleTest builds a new fixture object for each TEST_F, so the run counter restarts there.
// Within one test, Run may be called as often as a table needs, and a run finds no settings file
// left by an earlier one.
class AppSettingsRun : public ::testing::Test {
protected:
    /// Runs the harness on settings.ini content (none: no file) with extra environment
    /// entries as the player's own.
    Outcome Run(const std::optional<std::string>& ini, const Machine& machine = {},
                const std::vector<std::pair<std::string, std::string>>& user_env = {}) {
        // The counter rises before use, so the first run gets user1, the next user2. A shared
        // folder would let a file written or extended by one case become the input of the next.
        const fs::path user = dir.Path() / ("user" + std::to_string(++runs));
        fs::create_directories(user);
        // No value and an empty string are different inputs: the first leaves the folder without a
        // settings.ini, as at a first start, the second creates a file of zero bytes.
        if (ini) {
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before the child starts. Binary mode keeps the bytes as given, which the tests that
            // compare the file afterwards rely on.
            std::ofstream{user / "settings.ini", std::ios::binary} << *ini;
        }
        // One output file serves all runs of a test. O_TRUNC below drops the lines of the run
        // before, which would otherwise be parsed again when the new output is shorter.
        const fs::path out = dir.Path() / "out.txt";
        const pid_t child = fork();
        if (child == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Only standard output goes to the file. Standard error stays that of the test
            // process, so the harness's usage message shows up in the test's own output.
            dup2(fd, 1);
            // The environment is built from nothing instead of being inherited, so a VANTOR_
            // variable set in the shell that runs the tests cannot change a result. The user
            // folder has to be passed this way because the harness takes its root from
            // VANTOR_USER_DIR.
            std::vector<std::string> env{"VANTOR_USER_DIR=" + user.string(), "HOME=/nonexistent",
                                         "SDL_VIDEODRIVER=dummy"};
            for (const auto& [name, value] : user_env) {
                env.push_back(name + "=" + value);
            }
            // Pointers into the strings are taken once the list is complete. A later push_back on
            // env could move the strings and leave envp pointing at freed memory.
            std::vector<char*> envp;
            for (auto& entry : env) {
                envp.push_back(entry.data());
            }
            envp.push_back(nullptr);
            // The first entry is argv[0]; the machine's values follow as argv[1] to argv[6], where
            // the harness reads them by position. An empty card name still takes its place as an
            // empty argument, so the level and the refresh rate do not shift.
            const std::string args[] = {HARNESS,
                                        machine.title,
                                        std::to_string(machine.processors),
                                        std::to_string(machine.video_mb),
                                        machine.gpu,
                                        std::to_string(machine.level),
                                        std::to_string(machine.refresh)};
            // execve wants pointers to non-const characters but does not write through them, which
            // makes the const_cast acceptable. The strings in args must outlive the call, so they
            // are named here and not built in the loop.
            std::vector<char*> argv;
            for (const auto& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            // The harness accepts at most one of these two words and exits with status 2 when
            // given both. If a case sets both flags, the held query wins and the disk is not made
            // to fail.
            if (machine.held_card_query) {
                argv.push_back(const_cast<char*>("held"));
            } else if (machine.full_disk) {
                argv.push_back(const_cast<char*>("full"));
            }
            // This word may stand alone or follow either of the two above, so it is a separate
            // test and not another branch.
            if (machine.software_device) {
                argv.push_back(const_cast<char*>("cpu"));
            }
            // The null entry ends the list for execve. The alarm is set before the exec because a
            // pending alarm carries over into the new program; its signal then ends a hung
            // harness, WIFEXITED is false and the status check in the parent fails.
            argv.push_back(nullptr);
            ::alarm(60); // a hang fails the case
            ::execve(HARNESS, argv.data(), envp.data());
            // Reached only if execve failed. _exit leaves out the exit handlers and buffered
            // output copied from the test process, which exit would run or write a second time,
            // and the status 127 makes the parent's check fail.
            _exit(127);
        }
        int status = 0;
        // Waits for the end of the harness, so the output file and settings.ini are complete
        // before they are read below.
        waitpid(child, &status, 0);
        // An EXPECT and not an ASSERT, because a fatal assertion returns without a value and Run
        // has to return an Outcome. After a failure the parsing goes on with whatever was printed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "harness status " << status;

        Outcome outcome;
        std::istringstream lines{AppTest::ReadText(out)};
        std::string line;
        while (std::getline(lines, line)) {
            // Cuts at the first '=' after the prefix, so a value may hold further ones. For "env
            // VANTOR_DLSS=quality" with skip 4 the sign is at index 15: the key is the 11
            // characters from index 4, the value all that follows index 15.
            const auto split = [&](std::map<std::string, std::string>& into, std::size_t skip) {
                const auto equals = line.find('=', skip);
                into[line.substr(skip, equals - skip)] = line.substr(equals + 1);
            };
            if (line.starts_with("env ")) {
                // The number is the length of the prefix "env " with its blank, as 9 is for
                // "override " and 6 for the log lines. A changed prefix in the harness needs the
                // matching length here.
                split(outcome.env, 4);
            } else if (line.starts_with("override ")) {
                split(outcome.overrides, 9);
            } else if (line.starts_with("log I ")) {
                outcome.infos.push_back(line.substr(6));
            } else if (line.starts_with("log W ")) {
                outcome.warnings.push_back(line.substr(6));
            } else if (line == "loaded true") {
                outcome.loaded = true;
            } else if (line == "session begun") {
                outcome.session = true;
            } else if (line.starts_with("written during the card query ")) {
                // This prefix has to be tested before the shorter "written ", which also matches
                // such a line. In the other order the answer given during the query would be
                // stored as that of the whole run, and this field would keep its placeholder.
                outcome.written_during_query = line.substr(30);
            } else if (line.starts_with("written ")) {
                outcome.written = line.substr(8);
            }
        }
        outcome.file = fs::exists(user / "settings.ini") ? AppTest::ReadText(user / "settings.ini")
                                                         : "<none>";
        last_user = user;
        return outcome;
    }

    ::Test::TempDir dir;
    // The user folder of the latest Run, for expected messages that quote the full path. It is
    // empty until Run has returned, so such a path has to be built after the call.
    fs::path last_user;
    int runs = 0;
};

// The expected VANTOR_HOST_PASSES value with enhanced effects. It is compared as one string, so
// the order counts as much as the names. Passes the file names itself move to the front and are
// not repeated: with "water,ssr_trace" the rest follows in this order without those two.
constexpr const char* EnhancedPasses =
    "ssr_trace,tonemap,bloom_bright,bloom_combine,sun_shafts,rain,water,sprites,volumetric,"
    "scene_fog,tiled_lighting,ssr_mirror";

// The default file, line for line as a first start writes it with the emulator's defaults and
// an upscaling preset.
constexpr const char* DefaultFile =
    "; Vantor Emberlin (PC) settings.\n"
    "; Changes take effect the next time the game starts.\n"
    "\n"
    "[Display]\n"
    "; Windowed, Borderless (fullscreen window, recommended) or Fullscreen (exclusive).\n"
    "display_mode = Windowed\n"
    "; Size of the window when windowed.\n"
    "window_width = 1280\n"
    "window_height = 720\n"
    "; Mailbox: no tearing, low latency (recommended). Fifo: classic vsync. Immediate: may tear.\n"
    "present_mode = Mailbox\n"
    "; auto follows the active display's refresh rate, or set a fixed rate from 30 to 360.\n"
    "vblank_frequency = auto\n"
    "; Frame rate cap, with frames paced evenly. 0 for none. A cap that divides the display's "
    "refresh\n"
    "; rate paces best: on a 180 Hz display 30, 45, 60 or 90; on 144 Hz 36, 48 or 72; on 60 Hz "
    "30 or 60.\n"
    "fps_limit = 45\n"
    "show_fps = false\n"
    "\n"
    "[Graphics]\n"
    "; auto picks a preset for this machine, or lowest, low, medium, high, epic or original. A "
    "preset\n"
    "; sets the detail keys, draw_thread and, from medium down, fsr and sharpening over this "
    "file's\n"
    "; values (auto not on a Vulkan device that draws on the processor); custom keeps the "
    "file's values.\n"
    "quality = auto\n"
    "; AMD FSR 1 upscaling of the game's picture to the window, and its sharpening pass.\n"
    "fsr = true\n"
    "sharpening = true\n"
    "; HDR output, on displays that support it.\n"
    "hdr = false\n"
    "\n"
    "[Advanced]\n"
    "; Records draws on a thread of its own, apart from the one reading the game's GPU "
    "commands.\n"
    "; Faster in busy scenes; every quality preset turns it on.\n"
    "draw_thread = true\n";

// Without a file the quality is automatic, and level 2 from the default Machine makes it medium.
// The run therefore shows the whole medium preset, the log lines that describe it, and the file
// written for the next start.
TEST_F(AppSettingsRun, AFirstStartAppliesTheAutomaticPresetAndWritesTheDefaultFile) {
    const Outcome run = Run(std::nullopt);
    EXPECT_FALSE(run.loaded);
    EXPECT_TRUE(run.session);
    // The complete map is compared, so an extra switch fails the test just as a missing or
    // different one does. Most tables further down check only the switches they list.
    const std::map<std::string, std::string> want_env{
        {"VANTOR_DLSS", "quality"},
        {"VANTOR_DLSS_FG", "never"},
        {"VANTOR_DRAW_WORKERS", "1"},
        {"VANTOR_EARLY_IDLE", "0"},
        {"VANTOR_EFFECTS", "enhanced"},
        {"VANTOR_FRAMES_IN_FLIGHT", "0"},
        {"VANTOR_HOST_PASSES", EnhancedPasses},
        {"VANTOR_LOD_SCALE", "1.0"},
        {"VANTOR_REFLECTION_CULL", "200"},
        {"VANTOR_RENDER_SCALE", "85"},
        {"VANTOR_SHADOW_CULL", "200"},
        {"VANTOR_SHADOW_RES", "2048"},
        {"VANTOR_SSR_QUALITY", "medium"},
        {"VANTOR_TEXTURE_QUALITY", "high"},
    };
    EXPECT_EQ(run.env, want_env);
    // Also a complete comparison. The window size and display mode in the newly written file do
    // not show up as overrides in this run, and a reported refresh rate of 0 ends in 60 Hz.
    const std::map<std::string, std::string> want_overrides{
        {"fsr_enabled", "true"}, {"rcas_enabled", "true"}, {"vblank_frequency", "60"}};
    EXPECT_EQ(run.overrides, want_overrides);
    EXPECT_TRUE(run.HasInfo("Quality auto: medium (a test's choice)"));
    // The render resolution and the level of detail, which no build's code is known for, are
    // not named.
    EXPECT_TRUE(run.HasInfo("Quality: medium (auto) (shadows medium, textures high, reflections "
                            "reduced, FSR 1 with sharpening; 8 CPU threads)"));
    EXPECT_TRUE(run.HasInfo("Shadows: medium (sun shadow map 2048, spot lights 2048, far casters "
                            "under 200 triangles left out)"));
    EXPECT_TRUE(run.HasInfo("Display-paced game refresh: 60 Hz (monitor auto)"));
    // The title's own rule for early idle is no fault, and since nothing overlaps frames it
    // is not announced either.
    for (const auto& line : run.infos) {
        // The first letter is left out so that the search finds the words both capitalised and in
        // lower case.
        EXPECT_EQ(line.find("arly-idle"), std::string::npos) << line;
    }
    EXPECT_EQ(run.warnings, std::vector<std::string>{});
    // A byte for byte comparison: a changed comment, key order or default in the written file
    // needs the same change in DefaultFile.
    EXPECT_EQ(run.file, DefaultFile);
}

// Reads the file with Python's configparser, a parser independent of the emulator's own. The
// result of Run is dropped because only the file left in last_user matters. The test needs python3
// on the path.
TEST_F(AppSettingsRun, TheDefaultFileReadsAsAnIniFile) {
    Run(std::nullopt, Machine{.title = "CUSA51826"});
    // Only '=' separates keys from values here, and interpolation is off so that a percent sign
    // would be plain text. strict=False accepts a section that occurs twice, as happens when the
    // [Advanced] block is appended to a file that already has that heading.
    const std::string script =
        "import configparser,sys\n"
        "c=configparser.ConfigParser(strict=False,delimiters=('=',),interpolation=None)\n"
        "c.read(sys.argv[1])\n"
        "print(c['Display']['display_mode'],c['Display']['window_width'],"
        "c['Display']['vblank_frequency'],c['Graphics']['fsr'],c['Advanced']['draw_thread'],"
        "c['Graphics']['quality'])\n";
    const fs::path script_file = dir.Path() / "read.py";
    std::ofstream{script_file} << script;
    const std::string command =
        "python3 " + script_file.string() + " " + (last_user / "settings.ini").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256] = {};
    // The string below is built from the count that was read, so the text needs no terminator. All
    // output is taken before pclose, which waits for the script to end.
    const std::size_t got = std::fread(buffer, 1, sizeof(buffer) - 1, pipe);
    // A missing section or key raises an exception in the script and gives a non-zero status, so
    // this line also checks that the keys exist.
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(std::string(buffer, got), "Windowed 1280 auto true true auto\n");
}

// An empty file is a file that was read: loaded is true and no default text is written into it.
// With no quality key the automatic preset applies, as it does at a first start.
TEST_F(AppSettingsRun, AnEmptyFileCountsAsReadAndStaysEmpty) {
    const Outcome run = Run("");
    EXPECT_TRUE(run.loaded);
    EXPECT_EQ(run.file, "");
    EXPECT_TRUE(run.HasInfo("Settings from " + (last_user / "settings.ini").string() + " applied"));
    // The automatic preset's upscaling applies as if the file held it.
    EXPECT_EQ(run.overrides.at("fsr_enabled"), "true");
}

TEST_F(AppSettingsRun, AnUnreadableFileIsNeitherReplacedNorAppendedTo) {
    // Over the size bound the file is not read, as one without read access would not be; the
    // warning says which of the two it was.
    std::string big = "quality = custom\n";
    // 4u << 20 is 4194304 bytes of '#'. With the 17 bytes of the first line the file is 17 bytes
    // over the bound named in the warning.
    big.append(4u << 20, '#');
    const Outcome run = Run(big);
    EXPECT_FALSE(run.loaded);
    // The file is compared in full. Its first line asks for custom quality without a draw_thread
    // key, which in a readable file leads to an appended block, so this also shows that nothing
    // was added.
    EXPECT_EQ(run.file, big);
    EXPECT_EQ(run.warnings, std::vector<std::string>{
                                "settings.ini: " + (last_user / "settings.ini").string() +
                                " is larger than the 4194304 bytes it may hold; it is left as it "
                                "is and the defaults apply"});
}

// The failure must leave no file at all, give exactly one warning and keep the success message
// from being logged.
TEST_F(AppSettingsRun, ADefaultFileThatCannotBeWrittenIsNamed) {
    const Outcome run = Run(std::nullopt, Machine{.full_disk = true});
    EXPECT_EQ(run.file, "<none>");
    const std::string path = (last_user / "settings.ini").string();
    // Fatal on purpose: the next check indexes the first warning, which would be out of bounds on
    // an empty list. Only the start of the text is compared, since the reason in the brackets is
    // not fixed here.
    ASSERT_EQ(run.warnings.size(), 1u) << ::testing::PrintToString(run.warnings);
    EXPECT_TRUE(run.warnings[0].starts_with("settings.ini: " + path + " could not be written ("))
        << run.warnings[0];
    EXPECT_FALSE(run.HasInfo("Wrote " + path + " with the settings in effect"));
}

TEST_F(AppSettingsRun, PresetsAndTheAutomaticRowOnFewOrMoreProcessors) {
    struct Case {
        const char* name;
        const char* quality;
        unsigned processors;
        int level;
        const char* scale;  // VANTOR_RENDER_SCALE
        const char* shadow; // VANTOR_SHADOW_RES
        const char* texture;
        const char* effects;
        bool fsr;
    };
    // The level counts only when the quality is automatic: 0 gives lowest, 3 gives high. An empty
    // value reads as auto, and names are matched without regard to case or surrounding blanks. The
    // first two rows differ in the processor count and mark the border: at level 3, 8 processors
    // get a 2048 shadow map and 9 get 4096.
    const Case cases[] = {
        {"auto high on 8", "auto", 8, 3, "<unset>", "2048", "high", "enhanced", false},
        {"auto high on 9", "", 9, 3, "<unset>", "4096", "high", "enhanced", false},
        {"auto lowest", "Auto", 8, 0, "50", "2048", "low", "original", true},
        {"EPIC with blanks", "  EPIC ", 8, 2, "<unset>", "8192", "epic", "enhanced", false},
        {"original", "original", 16, 2, "<unset>", "2048", "high", "original", false},
        {"low", "low", 16, 2, "67", "2048", "medium", "original", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run =
            Run(std::string{"[Graphics]\nquality = "} + c.quality + "\n",
                Machine{.processors = c.processors, .level = c.level});
        EXPECT_EQ(run.Env("VANTOR_RENDER_SCALE"), c.scale);
        EXPECT_EQ(run.Env("VANTOR_SHADOW_RES"), c.shadow);
        EXPECT_EQ(run.Env("VANTOR_TEXTURE_QUALITY"), c.texture);
        EXPECT_EQ(run.Env("VANTOR_EFFECTS"), c.effects);
        // Tests for the presence of the key, not its value. A preset that does not upscale leaves
        // the setting without an override instead of forcing it to false.
        EXPECT_EQ(run.overrides.count("fsr_enabled") == 1, c.fsr);
        // Under a preset the file stays untouched even though draw_thread is missing from it,
        // unlike with custom quality.
        EXPECT_EQ(run.file, std::string{"[Graphics]\nquality = "} + c.quality + "\n");
    }
}

// On a Vulkan device that draws on the processor the automatic quality does not upscale, and
// says so once; a preset the player names, or the file's fsr = true, still does.
TEST_F(AppSettingsRun, OnASoftwareDeviceTheAutomaticQualityKeepsFsrOff) {
    constexpr std::string_view Said =
        "Quality auto: FSR 1 and its sharpening stay off, since the Vulkan device draws on the "
        "processor, where they cost more than they save (fsr = true or a named quality preset "
        "turns them on)";
    // The files here have no section heading; the keys are found all the same. At level 3 the
    // preset would not upscale on a card either, so there is nothing to keep off and no message.
    // The message is expected only where the automatic choice would otherwise have turned FSR 1
    // on.
    const struct {
        const char* name;
        std::optional<std::string> ini; ///< none: a first start
        bool software;
        int level;
        bool fsr; ///< FSR 1 and sharpening turned on
        bool said;
    } cases[] = {
        {"first start", std::nullopt, true, 2, false, true},
        {"auto lowest", "quality = auto\n", true, 0, false, true},
        {"auto high upscales nowhere", "quality = auto\n", true, 3, false, false},
        {"a card", "quality = auto\n", false, 2, true, false},
        {"the file's fsr", "quality = auto\nfsr = true\nsharpening = true\n", true, 2, true,
         false},
        {"a named preset", "quality = medium\n", true, 2, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run =
            Run(c.ini, Machine{.level = c.level, .software_device = c.software});
        // A missing override and one set to "false" both count as off, so the check does not
        // depend on how the setting was kept off.
        const auto on = [&](const char* key) {
            return run.overrides.contains(key) && run.overrides.at(key) == "true";
        };
        EXPECT_EQ(on("fsr_enabled"), c.fsr);
        EXPECT_EQ(on("rcas_enabled"), c.fsr);
        // Counts whole-line matches, so a message logged twice fails as well as one that is
        // missing.
        EXPECT_EQ(std::count(run.infos.begin(), run.infos.end(), Said), c.said ? 1 : 0);
        EXPECT_EQ(run.warnings, std::vector<std::string>{});
        if (!c.ini) {
            // The file written at the first start keeps them off for the next.
            EXPECT_NE(run.file.find("\nfsr = false\nsharpening = false\n"), std::string::npos)
                << run.file;
        }
    }
}

// A preset's keys stand over the file's (the file says fsr = false, the low preset upscales):
// one line names each key it changed and how to keep the file's own.
TEST_F(AppSettingsRun, APresetNamesTheKeysItReplaces) {
    // A key is named only if its meaning changes. In the first row shadow_detail = MEDIUM and
    // draw_thread = on already agree with the low preset and are left out, while "sharpening =
    // off" is quoted in the file's own spelling. The high preset does not set fsr or sharpening,
    // so the second row expects no line although both are false.
    const struct {
        const char* ini;
        const char* line; ///< none: no line names a replaced key
    } cases[] = {
        {"quality = low\nfsr = false\nsharpening = off\nshadow_detail = MEDIUM\n"
         "draw_thread = on\nfront_lookup = false\n",
         "Quality low: the preset replaced settings.ini's fsr = false with true, sharpening = "
         "off with true, front_lookup = false with true; quality = custom keeps the file's "
         "values"},
        {"quality = high\nfsr = false\nsharpening = false\n", nullptr},
        {"quality = custom\nfsr = false\nshadow_detail = low\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        const Outcome run = Run(c.ini);
        // Searches for a fragment and not the full text, so a line with other wording or keys
        // still fails the rows that expect none, and is printed as the near miss in the others.
        const auto named = std::find_if(run.infos.begin(), run.infos.end(), [](const auto& line) {
            return line.find("the preset replaced") != std::string::npos;
        });
        if (c.line == nullptr) {
            // The streamed message is evaluated only when the check fails, and then the iterator
            // points at a line. The end iterator is therefore not dereferenced.
            EXPECT_EQ(named, run.infos.end()) << *named;
        } else {
            EXPECT_TRUE(run.HasInfo(c.line)) << (named == run.infos.end() ? "none" : *named);
        }
    }
}

// A driver reads the process environment while the cards are asked: the settings, which run
// meanwhile, put every switch in the switch table alone, where each reader finds its preset's
// value (and the player's variable where it wins).
TEST_F(AppSettingsRun, NoEnvironmentWriteWhileTheCardQueryRunsAndEachPresetIsSeen) {
    struct Case {
        const char* quality;
        std::vector<std::pair<std::string, std::string>> user_env;
        std::map<std::string, std::string> want;
    };
    // The quality text is pasted after "quality = ", so the custom row can add more keys through
    // its line breaks. In the row with the player's variables, 1024 for the shadow map stands
    // against the preset's 8192, but 2x frame generation is forced to never, since the card has no
    // RTX. Original effects from the player also cut the host passes down to ssr_trace.
    const Case cases[] = {
        {"lowest",
         {},
         {{"VANTOR_RENDER_SCALE", "50"},
          {"VANTOR_SHADOW_RES", "2048"},
          {"VANTOR_SPOT_SHADOW_RES", "1024"},
          {"VANTOR_TEXTURE_QUALITY", "low"},
          {"VANTOR_LOD_SCALE", "0.8"},
          {"VANTOR_SSR_QUALITY", "low"},
          {"VANTOR_EFFECTS", "original"},
          {"VANTOR_REFLECTION_CULL", "200"}}},
        {"low",
         {},
         {{"VANTOR_RENDER_SCALE", "67"},
          {"VANTOR_SHADOW_RES", "2048"},
          {"VANTOR_TEXTURE_QUALITY", "medium"},
          {"VANTOR_LOD_SCALE", "0.9"},
          {"VANTOR_EFFECTS", "original"}}},
        {"medium",
         {},
         {{"VANTOR_RENDER_SCALE", "85"},
          {"VANTOR_TEXTURE_QUALITY", "high"},
          {"VANTOR_SSR_QUALITY", "medium"},
          {"VANTOR_EFFECTS", "enhanced"}}},
        {"high",
         {},
         {{"VANTOR_RENDER_SCALE", "<unset>"},
          {"VANTOR_SHADOW_RES", "4096"},
          {"VANTOR_SHADOW_CULL", "50"},
          {"VANTOR_REFLECTION_CULL", "200"}}},
        {"epic",
         {},
         {{"VANTOR_RENDER_SCALE", "<unset>"},
          {"VANTOR_SHADOW_RES", "8192"},
          {"VANTOR_SPOT_SHADOW_RES", "4096"},
          {"VANTOR_TEXTURE_QUALITY", "epic"},
          {"VANTOR_LOD_SCALE", "1.0"},
          {"VANTOR_SSR_QUALITY", "epic"},
          {"VANTOR_COLOR_GRADING", "vivid"},
          {"VANTOR_SHARPENING", "medium"},
          {"VANTOR_EFFECTS", "enhanced"},
          {"VANTOR_HOST_PASSES", EnhancedPasses},
          {"VANTOR_REFLECTION_CULL", "<unset>"},
          {"VANTOR_DLSS_FG", "never"}}},
        // The player's variable wins where the settings set a default, not where they force.
        {"epic",
         {{"VANTOR_SHADOW_RES", "1024"}, {"VANTOR_EFFECTS", "original"}, {"VANTOR_DLSS_FG", "2x"}},
         {{"VANTOR_SHADOW_RES", "1024"},
          {"VANTOR_EFFECTS", "original"},
          {"VANTOR_HOST_PASSES", "ssr_trace"},
          {"VANTOR_DLSS_FG", "never"}}},
        {"original",
         {},
         {{"VANTOR_RENDER_SCALE", "<unset>"},
          {"VANTOR_SHADOW_RES", "2048"},
          {"VANTOR_EFFECTS", "original"},
          {"VANTOR_REFLECTION_CULL", "<unset>"}}},
        {"custom\ndraw_thread = true\nshadow_detail = epic",
         {},
         {{"VANTOR_SHADOW_RES", "8192"},
          {"VANTOR_RENDER_SCALE", "<unset>"},
          {"VANTOR_EFFECTS", "enhanced"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.quality} + (c.user_env.empty() ? "" : ", the player's own"));
        // 16 processors keep the high preset's shadow map at 4096. The harness starts the card
        // query on its own thread and holds it until the settings ask for the GPU facts, so
        // everything the settings do up to that point overlaps with the query.
        const Outcome run =
            Run(std::string{"quality = "} + c.quality + "\n",
                Machine{.processors = 16, .gpu = "AMD Radeon RX 7800", .held_card_query = true},
                c.user_env);
        // The first answer is taken at the end of the held query, the second after all settings
        // are applied. Both are needed: a write made after the query has returned shows only in
        // the second.
        EXPECT_EQ(run.written_during_query, "no");
        EXPECT_EQ(run.written, "no");
        for (const auto& [name, value] : c.want) {
            EXPECT_EQ(run.Env(name), value) << name;
        }
        // The card's answer came through the held query: not an RTX card, no DLSS.
        EXPECT_EQ(run.Env("VANTOR_DLSS_UNSUPPORTED"), "1");
    }
}

// With custom quality the file's own values count, and the quality session that an automatic
// choice begins is not started.
TEST_F(AppSettingsRun, ACustomQualityKeepsTheKeysAndGetsTheAdvancedBlockEachStart) {
    // The [Advanced] heading is there but the draw_thread key is not. It is the missing key that
    // causes the block to be appended, so the file ends up with the heading twice.
    const std::string ini = "[Graphics]\nquality = custom\nshadow_detail = full\n[Advanced]\n";
    const Outcome run = Run(ini);
    EXPECT_TRUE(run.HasInfo("Quality: custom"));
    EXPECT_FALSE(run.session);
    EXPECT_EQ(run.Env("VANTOR_SHADOW_RES"), "4096"); // full reads as high
    EXPECT_EQ(run.Env("VANTOR_RENDER_SCALE"), "<unset>");
    // The original text has to remain as an unchanged prefix, with the block added after a blank
    // line.
    EXPECT_EQ(run.file, ini +
                            "\n[Advanced]\n; Records draws on a thread of its own, apart from the "
                            "one reading the game's GPU commands.\n; Faster in busy scenes; every "
                            "quality preset turns it on.\ndraw_thread = true\n");
}

TEST_F(AppSettingsRun, DrawThreadAndFrontLookup) {
    struct Case {
        const char* name;
        const char* ini;
        std::vector<std::pair<std::string, std::string>> user_env;
        const char* draw_pipe;
        const char* front_lookup;
        const char* info;
    };
    // "<unset>" means on for both switches and "0" means off. Both keys false together is a
    // special case that turns both on and logs it, while one of them false alone is obeyed. The
    // player's VANTOR_DRAW_PIPE wins over the file, and a preset overrides both keys without the
    // special message.
    const Case cases[] = {
        {"both false: the old defaults", "quality=custom\ndraw_thread=false\nfront_lookup=no\n",
         {}, "<unset>", "<unset>",
         "settings.ini: draw_thread and front_lookup both false (the old launcher's defaults): "
         "both on"},
        {"draw thread off", "quality=custom\ndraw_thread=off\n", {}, "0", "<unset>", nullptr},
        {"the player's own switch", "quality=custom\ndraw_thread=0\n",
         {{"VANTOR_DRAW_PIPE", "1"}}, "1", "<unset>", nullptr},
        {"front lookup off alone", "quality=custom\ndraw_thread=true\nfront_lookup=false\n", {},
         "<unset>", "0", nullptr},
        {"a preset turns both on", "quality=high\ndraw_thread=false\nfront_lookup=false\n", {},
         "<unset>", "<unset>", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = Run(std::string{c.ini}, {}, c.user_env);
        EXPECT_EQ(run.Env("VANTOR_DRAW_PIPE"), c.draw_pipe);
        EXPECT_EQ(run.Env("VANTOR_FRONT_LOOKUP"), c.front_lookup);
        // A null text means that the log is not checked for this row, not that the message must be
        // absent.
        if (c.info) {
            EXPECT_TRUE(run.HasInfo(c.info));
        }
        EXPECT_EQ(run.file, c.ini); // the key is present: nothing appended
    }
}

TEST_F(AppSettingsRun, TheGpuAndUpscalerRules) {
    struct Case {
        const char* name;
        const char* ini;
        std::string gpu;
        std::vector<std::pair<std::string, std::string>> user_env;
        std::map<std::string, std::string> want;
    };
    // The card name alone decides what is possible. A name without RTX turns DLSS off and marks it
    // unsupported, an RTX 30 card keeps DLSS but gets no frame generation, and an empty name
    // leaves the file's value alone. Choosing FSR 3 sets the DLSS frame generation switch to off
    // even against the player's own 2x, whereas the player's reflex variable wins over the file.
    const Case cases[] = {
        {"RTX 4070, dlss absent", "", "NVIDIA GeForce RTX 4070", {},
         {{"VANTOR_DLSS", "quality"}, {"VANTOR_DLSS_FG", "<unset>"},
          {"VANTOR_DLSS_UNSUPPORTED", "<unset>"}}},
        {"RTX 4070, dlss true", "dlss = true\ndlss_fg = 2x\n", "NVIDIA GeForce RTX 4070", {},
         {{"VANTOR_DLSS", "dlaa"}, {"VANTOR_DLSS_FG", "2x"}}},
        {"dlss false turns frame generation off", "dlss = false\ndlss_fg = 3x\n",
         "NVIDIA GeForce RTX 5080", {}, {{"VANTOR_DLSS", "0"}, {"VANTOR_DLSS_FG", "off"}}},
        {"a card without RTX", "dlss = dlaa\n", "AMD Radeon RX 7800", {},
         {{"VANTOR_DLSS", "0"}, {"VANTOR_DLSS_UNSUPPORTED", "1"}, {"VANTOR_DLSS_FG", "never"}}},
        {"no card name: the value stands", "dlss = balanced\n", "", {},
         {{"VANTOR_DLSS", "balanced"}, {"VANTOR_DLSS_UNSUPPORTED", "<unset>"}}},
        {"RTX 30: no frame generation", "dlss_fg = 4x\n", "NVIDIA GeForce RTX 3080", {},
         {{"VANTOR_DLSS_FG", "never"}}},
        {"fsr3 native", "fsr3 = native\nfsr3_fg = true\n", "NVIDIA GeForce RTX 4070",
         {{"VANTOR_DLSS_FG", "2x"}},
         {{"VANTOR_UPSCALER", "fsr3"}, {"VANTOR_DLSS", "dlaa"}, {"VANTOR_FSR3_FG", "1"},
          {"VANTOR_DLSS_FG", "off"}}},
        {"dlss jitter game is halton", "dlss_jitter = Game\nreflex = boost\n",
         "NVIDIA GeForce RTX 4070", {{"VANTOR_REFLEX", "on"}},
         {{"VANTOR_DLSS_JITTER", "halton"}, {"VANTOR_REFLEX", "on"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The high preset is put in front because it does not turn FSR 1 on, so the overrides
        // checked below come from the upscaler keys.
        const Outcome run =
            Run(std::string{"quality = high\n"} + c.ini, Machine{.gpu = c.gpu}, c.user_env);
        for (const auto& [name, value] : c.want) {
            EXPECT_EQ(run.Env(name), value) << name;
        }
        // The name is wrapped in a string_view to compare text; two const char pointers would be
        // compared by address.
        if (std::string_view{c.name} == "fsr3 native") {
            // FSR 3 has to switch off FSR 1 and its sharpening explicitly. at() throws when the
            // override is missing, so a merely absent key fails here too.
            EXPECT_EQ(run.overrides.at("fsr_enabled"), "false");
            EXPECT_EQ(run.overrides.at("rcas_enabled"), "false");
            EXPECT_TRUE(run.HasInfo("FSR 3: native (frame generation on)"));
        }
    }
}

TEST_F(AppSettingsRun, SwitchValuesAndTheirWarnings) {
    struct Case {
        const char* name;
        const char* ini;
        Machine machine;
        std::vector<std::pair<std::string, std::string>> user_env;
        std::map<std::string, std::string> want;
        const char* warning; // the one warning, if any
    };
    // Many rows sit on the edge of a range: 7 is the last valid draw_workers and 200 the last
    // valid speaker volume. A rejected value normally falls back to the default. The player's
    // variable matters in different ways: with it set, draw_workers = 12 is not even warned about,
    // but frames_in_flight = 3 is warned about and gives 0 in spite of the player's 2. Boolean
    // keys set a switch only when they differ from the default, so hot_pages = true leaves none.
    const Case cases[] = {
        {"draw workers auto on 12", "", {.processors = 12}, {}, {{"VANTOR_DRAW_WORKERS", "3"}},
         nullptr},
        {"draw workers auto on 32", "", {.processors = 32}, {}, {{"VANTOR_DRAW_WORKERS", "5"}},
         nullptr},
        {"draw workers 8", "draw_workers = 8\n", {}, {}, {{"VANTOR_DRAW_WORKERS", "<unset>"}},
         "settings.ini: draw_workers = 8 isn't valid (auto or 0 to 7), left 0"},
        {"draw workers from the player", "draw_workers = 12\n", {},
         {{"VANTOR_DRAW_WORKERS", "2"}}, {{"VANTOR_DRAW_WORKERS", "2"}}, nullptr},
        {"frames in flight 3", "frames_in_flight = 3\n", {}, {{"VANTOR_FRAMES_IN_FLIGHT", "2"}},
         {{"VANTOR_FRAMES_IN_FLIGHT", "0"}},
         "settings.ini: frames_in_flight = 3 isn't valid (0, 1 or 2), left at 0"},
        {"frames in flight 2 yields", "frames_in_flight = 2\n", {},
         {{"VANTOR_FRAMES_IN_FLIGHT", "1"}}, {{"VANTOR_FRAMES_IN_FLIGHT", "1"}}, nullptr},
        {"render resolution 049", "quality = custom\ndraw_thread = true\nrender_resolution = 049\n",
         {}, {}, {{"VANTOR_RENDER_SCALE", "<unset>"}},
         "settings.ini: render_resolution = 049 isn't valid (50 to 100), left 100"},
        {"render resolution 75", "quality = custom\ndraw_thread = true\nrender_resolution = 75\n",
         {}, {}, {{"VANTOR_RENDER_SCALE", "75"}}, nullptr},
        {"speaker 200", "controller_speaker_volume = 200\n", {}, {},
         {{"VANTOR_PADSPK_VOLUME", "200"}}, nullptr},
        {"speaker 201", "controller_speaker_volume = 201\n", {}, {},
         {{"VANTOR_PADSPK_VOLUME", "<unset>"}},
         "settings.ini: controller_speaker_volume = 201 isn't valid, left 25"},
        {"speaker empty", "controller_speaker_volume =\n", {}, {},
         {{"VANTOR_PADSPK_VOLUME", "<unset>"}},
         "settings.ini: controller_speaker_volume =  isn't valid, left 25"},
        {"Reduced is not reduced",
         "quality = custom\ndraw_thread = true\nreflection_detail = Reduced\n", {}, {},
         {{"VANTOR_REFLECTION_CULL", "<unset>"}},
         "settings.ini: reflection_detail = Reduced isn't valid (full or reduced), left full"},
        {"sensitivity inf", "mouse_aim_sensitivity = inf\n", {}, {},
         {{"VANTOR_MOUSE_AIM_SENS", "<unset>"}},
         "settings.ini: mouse_aim_sensitivity = inf isn't valid, left 5.12"},
        {"sensitivity 2.5x", "mouse_aim_sensitivity = 2.5x\n", {}, {},
         {{"VANTOR_MOUSE_AIM_SENS", "2.5x"}}, nullptr},
        {"effects native", "quality = lowest\neffects_quality = Native\n", {}, {},
         {{"VANTOR_EFFECTS", "native"}, {"VANTOR_HOST_PASSES", "ssr_trace"}}, nullptr},
        {"effects bad", "effects_quality = shiny\n", {}, {}, {{"VANTOR_EFFECTS", "enhanced"}},
         "settings.ini: effects_quality = shiny isn't valid (original or enhanced), left enhanced"},
        {"host passes all", "host_passes = all\n", {}, {}, {{"VANTOR_HOST_PASSES", "all"}},
         nullptr},
        {"host passes kept once", "host_passes = water,ssr_trace\n", {}, {},
         {{"VANTOR_HOST_PASSES",
           "water,ssr_trace,tonemap,bloom_bright,bloom_combine,sun_shafts,rain,sprites,"
           "volumetric,scene_fog,tiled_lighting,ssr_mirror"}},
         nullptr},
        {"booleans differ from their defaults", "async_readback = yes\nmulti_draw = Off\n"
                                                "hot_pages = true\nkey_icons = enabled\n",
         {}, {},
         {{"VANTOR_ASYNC_READBACK", "1"}, {"VANTOR_MULTI_DRAW", "0"}, {"VANTOR_HOT_PAGES", "<unset>"},
          {"VANTOR_TEX_REPLACE", "<unset>"}},
         nullptr},
        {"epic shadows", "quality = epic\n", {.processors = 16}, {},
         {{"VANTOR_SHADOW_RES", "8192"}, {"VANTOR_SPOT_SHADOW_RES", "4096"},
          {"VANTOR_SHADOW_CULL", "<unset>"}, {"VANTOR_COLOR_GRADING", "vivid"},
          {"VANTOR_SHARPENING", "medium"}, {"VANTOR_SSR_QUALITY", "epic"}},
         nullptr},
        {"a quality that is no preset", "quality = ultra\nrender_resolution = 75\n", {}, {},
         {{"VANTOR_RENDER_SCALE", "75"}},
         "settings.ini: quality = ultra isn't valid (auto, lowest, low, medium, high, epic, "
         "original or custom), the file's values are kept as with custom"},
        {"shader fixes", "shader_fixes = rsq\ngpu_profile = sampled\n", {}, {},
         {{"VANTOR_SHADER_FIXES", "2"}, {"VANTOR_GPU_PROFILE", "2"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = Run(std::string{c.ini}, c.machine, c.user_env);
        for (const auto& [name, value] : c.want) {
            EXPECT_EQ(run.Env(name), value) << name;
        }
        // The list holds one warning or none and is compared in full, so an unexpected second
        // warning fails the row, as does any warning where none is listed.
        std::vector<std::string> want_warnings;
        if (c.warning) {
            want_warnings.push_back(c.warning);
        }
        EXPECT_EQ(run.warnings, want_warnings);
    }
}

TEST_F(AppSettingsRun, DisplayKeysBecomeOverrides) {
    struct Case {
        const char* name;
        const char* ini;
        Machine machine;
        std::map<std::string, std::string> want;
        std::vector<std::string> warnings;
        const char* refresh_line;
    };
    // 4294967296 is 2 to the power 32, one more than 32 unsigned bits can hold. The refresh rate
    // must lie between 30 and 360, so 25 and 361 are both rejected and fall back to the monitor's
    // rate; as 24 and 480 lie outside the range too, the result is 60. A window width of 0 is
    // raised to 1 without a warning. For the unknown title not even a valid rate of 50 becomes an
    // override.
    const Case cases[] = {
        {"a full set",
         "[Display]\ndisplay_mode = Borderless\nwindow_width = 0\nwindow_height = 1080\n"
         "present_mode = MAILBOX\nfps_limit = 72\nshow_fps = yes\nhdr = 1\n[Graphics]\n"
         "fsr = on\nsharpening = no\nquality = high\n",
         {.refresh = 144},
         {{"full_screen", "true"}, {"full_screen_mode", "Fullscreen (Borderless)"},
          {"window_width", "1"}, {"window_height", "1080"}, {"present_mode", "Mailbox"},
          {"fps_limit", "72"}, {"show_fps_counter", "true"}, {"hdr_allowed", "true"},
          {"fsr_enabled", "true"}, {"rcas_enabled", "false"}, {"vblank_frequency", "144"}},
         {},
         "Display-paced game refresh: 144 Hz"},
        {"bad values are left as they were",
         "quality = custom\ndisplay_mode = window\nwindow_width = 1920px\nwindow_height = -1\n"
         "fps_limit = 4294967296\npresent_mode = vsync\nfsr = enabled\nvblank_frequency = 25\n",
         {.refresh = 24},
         {{"vblank_frequency", "60"}},
         {"settings.ini: display_mode = window isn't valid, left as it was",
          "settings.ini: fps_limit = 4294967296 isn't valid, left as it was",
          "settings.ini: fsr = enabled isn't valid, left as it was",
          "settings.ini: present_mode = vsync isn't valid, left as it was",
          "settings.ini: vblank_frequency = 25 isn't valid, left as it was",
          "settings.ini: window_height = -1 isn't valid, left as it was",
          "settings.ini: window_width = 1920px isn't valid, left as it was"},
         "Display-paced game refresh: 60 Hz (invalid setting; using monitor refresh)"},
        {"a fixed rate and exclusive full screen",
         "display_mode = FULLSCREEN\nvblank_frequency = 361\n", {.refresh = 480},
         {{"full_screen", "true"}, {"full_screen_mode", "Fullscreen"}, {"vblank_frequency", "60"}},
         {"settings.ini: vblank_frequency = 361 isn't valid, left as it was"},
         "Display-paced game refresh: 60 Hz (invalid setting; using monitor refresh)"},
        {"an unknown title skips the refresh", "vblank_frequency = 50\n",
         {.title = "CUSA00001", .refresh = 144}, {}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The draw_thread key in front keeps the row with custom quality from having the
        // [Advanced] block appended to its file.
        const Outcome run = Run(std::string{"draw_thread = true\n"} + c.ini, c.machine);
        auto overrides = run.overrides;
        // Rows that name no quality run with the automatic medium preset, which adds these two
        // overrides by itself. They are taken out so that the tables need to list only display
        // keys.
        overrides.erase("fsr_enabled"), overrides.erase("rcas_enabled");
        auto want = c.want;
        // This row uses the high preset, which leaves fsr and sharpening to the file, so the two
        // values can be checked here. They are then removed from the expected map to match the
        // erased copy above.
        if (std::string_view{c.name} == "a full set") {
            EXPECT_EQ(run.overrides.at("fsr_enabled"), "true");
            EXPECT_EQ(run.overrides.at("rcas_enabled"), "false");
            want.erase("fsr_enabled"), want.erase("rcas_enabled");
        }
        // The remaining map is compared in full, so a rejected value that still became an override
        // fails the row.
        EXPECT_EQ(overrides, want);
        std::vector<std::string> warnings;
        for (const auto& line : run.warnings) {
            // Only warnings about the file itself are kept; others do not affect this test.
            if (line.starts_with("settings.ini")) {
                warnings.push_back(line);
            }
        }
        // The tables list the warnings in alphabetical order, so the order in which the keys are
        // read and reported does not matter. A new expected warning has to be entered at its
        // sorted place.
        std::sort(warnings.begin(), warnings.end());
        EXPECT_EQ(warnings, c.warnings);
        if (c.refresh_line) {
            EXPECT_TRUE(run.HasInfo(c.refresh_line));
        }
    }
}

} // namespace
