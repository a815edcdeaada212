// The upscaler choice and the DLSS and FSR 3 layers' own decisions, without the vendors'
// libraries: the player's key, the start-up choice, the switches, DLSS's mode choice, FSR 3's
// surface formats and frame-generation queue, and what the layers do with the files beside the
// program.

#include <fstream>
#include <gtest/gtest.h>
#include "common/env_switch.h"
#include "render/vulkan/upscaler_logic.h"
#include "render/vulkan/upscaler_resolve.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_upscaler.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace Render::Vk {
namespace {

// Runs the upscaler and HUD decisions as plain logic: flags, switch texts and draw facts go in,
// and choices, flags and log lines come out. The start choice, the key and the layers share the
// one state that GetUpscalerState hands out, and switches are read through a cache, so this
// fixture resets both around each test. LibraryLayers adds a temporary folder where the layers
// look for their libraries, filled with files that a test makes. The suites without a fixture call
// single functions or drive small objects such as the pending-frame queue, while HudRedirectDraws
// feeds a redirect one draw after another.
class Upscalers : public ::testing::Test {
protected:
    void SetUp() override {
        ResetUpscalerState();
        Common::ClearEnvSwitchCache();
    }
    void TearDown() override {
        ResetUpscalerState();
        // A test's own ScopedEnv is gone by now, so a value cached while it held must not reach
        // the next test.
        Common::ClearEnvSwitchCache();
    }
    // A reference, bound before SetUp runs, so the tests see the state as it is after the reset
    // and not an earlier copy.
    UpscalerState& state = GetUpscalerState();
    ::Test::LogCapture log;
};

TEST_F(Upscalers, WithNothingReadyTheStartChoiceIsNoneAndTheKeyOnlyReports) {
    ChooseAtStart();
    EXPECT_FALSE(state.enabled);
    EXPECT_FALSE(state.fsr3_active);
    EXPECT_TRUE(log.Contains("Upscalers: DLSS not here, FSR 3 not here; at start none"));
    Dlss::ToggleByUser();
    EXPECT_TRUE(log.Contains("DLSS: not running (see the DLSS lines at start-up)"));
    EXPECT_FALSE(state.enabled);
}

TEST_F(Upscalers, AReadyFsr3NotAskedForIsTakenByTheFirstKeyPressAndKeptOverOffAndOn) {
    state.fsr3_ready = true;
    state.running = true;
    // Being ready is not enough to be chosen at the start; FSR 3 must also be asked for, as
    // VANTOR_UPSCALER does in the next test.
    ChooseAtStart();
    EXPECT_FALSE(state.fsr3_active);
    EXPECT_FALSE(state.enabled);
    EXPECT_TRUE(log.Contains("at start none"));
    Dlss::ToggleByUser();
    EXPECT_TRUE(state.fsr3_active);
    EXPECT_TRUE(state.enabled);
    EXPECT_TRUE(state.changed);
    EXPECT_TRUE(log.Contains("Upscaler: FSR 3"));
    // The on and off lines say DLSS even while FSR 3 is the upscaler in use.
    EXPECT_TRUE(log.Contains("DLSS: on"));
    // Off never changes the upscaler; on again keeps it.
    Dlss::ToggleByUser();
    EXPECT_FALSE(state.enabled);
    EXPECT_TRUE(state.fsr3_active);
    EXPECT_TRUE(log.Contains("DLSS: off (the game's own anti-aliasing)"));
    Dlss::ToggleByUser();
    EXPECT_TRUE(state.enabled);
    EXPECT_TRUE(state.fsr3_active);
    // Three key presses but one line: the upscaler is named when it is chosen, not each time it is
    // switched on.
    EXPECT_EQ(log.Count("Upscaler: FSR 3"), 1u);
}

TEST_F(Upscalers, Fsr3AskedForAndReadyIsActiveAtStart) {
    ::Test::ScopedEnv upscaler{"VANTOR_UPSCALER", "fsr3"};
    // Cleared after the variable is set, so that a value cached earlier can't hide it from
    // ChooseAtStart.
    Common::ClearEnvSwitchCache();
    state.fsr3_ready = true;
    ChooseAtStart();
    EXPECT_TRUE(state.fsr3_active);
    EXPECT_TRUE(state.enabled);
    EXPECT_TRUE(log.Contains("Upscalers: DLSS not here, FSR 3 ready; at start FSR 3"));
}

TEST_F(Upscalers, SetActiveTwiceLogsAndMarksTheChangeOnce) {
    Fsr3::SetActive(true);
    // Lowered by hand, so that the second, equal call would show if it raised the flag again.
    state.changed = false;
    Fsr3::SetActive(true);
    EXPECT_FALSE(state.changed);
    EXPECT_EQ(log.Count("Upscaler: FSR 3"), 1u);
    Fsr3::SetActive(false);
    EXPECT_TRUE(log.Contains("Upscaler: not FSR 3"));
}

TEST(UpscalerSwitches, OnlyTheFirstCharacterOfTheUpscalersSwitchCounts) {
    EXPECT_TRUE(UpscalersAllowedFrom(std::nullopt));
    EXPECT_TRUE(UpscalersAllowedFrom("1"));
    EXPECT_TRUE(UpscalersAllowedFrom(""));
    // A leading 0 is enough to refuse, so 00 and 0x are off without being read as numbers; unset
    // and empty text leave the upscalers allowed.
    for (const char* off : {"0", "00", "0x"}) {
        EXPECT_FALSE(UpscalersAllowedFrom(off)) << off;
    }
}

TEST(UpscalerSwitches, ModesPresetsAndSharpness) {
    struct ModeCase {
        std::optional<std::string_view> text;
        u8 want;
    };
    // Text that names no mode, such as fast, gives 1 just as unset, empty and dlaa do, so a typing
    // mistake doesn't switch upscaling off. Both performance names share 4.
    const ModeCase modes[] = {{std::nullopt, 1}, {"", 1},      {"1", 1},        {"dlaa", 1},
                              {"DLAA", 1},       {"0", 0},     {"quality", 2},  {"balanced", 3},
                              {"performance", 4}, {"ultra_performance", 4}, {"fast", 1}};
    for (const auto& c : modes) {
        EXPECT_EQ(Dlss::ModeFromText(c.text), c.want) << c.text.value_or("(unset)");
    }
    struct PresetCase {
        const char* text;
        u32 want;
    };
    // Letters count from A as 1 in either case, so E is 5 and K is 11, but F gives 0 and not 6.
    // Digits are read up to the first other character, so 12abc is 12. Values out of range, 14 and
    // -5, and a number too long to hold give 0.
    const PresetCase presets[] = {{"k", 11}, {"E", 5},   {"F", 0},      {"5", 5},  {"13", 13},
                                  {"14", 0}, {"12abc", 12}, {"", 0},   {"J", 10}, {"m", 13},
                                  {"-5", 0}, {"99999999999999999999", 0}};
    for (const auto& c : presets) {
        EXPECT_EQ(Dlss::ParsePreset(c.text), c.want) << c.text;
    }
    EXPECT_EQ(Dlss::ParseSharpness("medium"), 0.5f);
    EXPECT_EQ(Dlss::ParseSharpness("low"), 0.25f);
    EXPECT_EQ(Dlss::ParseSharpness("high"), 0.8f);
    // Unlike the mode and preset texts, these words must match in case, so High gives 0 just as
    // empty text does.
    EXPECT_EQ(Dlss::ParseSharpness("High"), 0.0f);
    EXPECT_EQ(Dlss::ParseSharpness(""), 0.0f);
}

TEST(UpscalerSwitches, TheSwitchesFillTheSettingsAndAnUnsetSharpnessKeepsItsValue) {
    Dlss::Settings s;
    // The map below has no sharpness entry, so this value must still be there after both reads.
    s.sharpness = 0.5f;
    const std::map<std::string, std::string> env = {{"VANTOR_DLSS_FG", "3x"},
                                                    {"VANTOR_DLSS_JITTER", "flip_y"},
                                                    {"VANTOR_DLSS_PRE_AA", "0"},
                                                    {"VANTOR_REFLEX", "boost"},
                                                    {"VANTOR_DLSS_PRESET", "K"}};
    // A name that isn't in the map reads as an empty string, which ReadSwitches has to take as
    // unset.
    const auto read = [&](const char* name) {
        const auto it = env.find(name);
        return it == env.end() ? std::string{} : it->second;
    };
    // The frame-generation text comes back as it was given, while the setting holds one less than
    // it says: 3x is stored as 2.
    EXPECT_EQ(Dlss::ReadSwitches(s, read), "3x");
    EXPECT_EQ(s.fg_multiplier, 2u);
    EXPECT_EQ(s.jitter_mode, 4);
    EXPECT_FALSE(s.pre_aa);
    EXPECT_EQ(s.reflex_mode, 2u);
    EXPECT_EQ(s.preset, 11u);
    EXPECT_EQ(s.sharpness, 0.5f);
    // The same object is read again with nothing set. Values from the first read must not stay:
    // generation returns to 0, jitter to 1, pre_aa to on and Reflex to 1. Sharpness alone keeps
    // what it had.
    Dlss::ReadSwitches(s, [](const char*) { return std::string{}; });
    EXPECT_EQ(s.fg_multiplier, 0u);
    EXPECT_EQ(s.jitter_mode, 1);
    EXPECT_TRUE(s.pre_aa);
    EXPECT_EQ(s.reflex_mode, 1u);
}

TEST(DlssModeChoice, EqualSizesAreDlaaAndTheWantedModeWinsWhenItFits) {
    int asked = 0;
    // Max quality and balanced accept 1280x720 into 2560x1440; max performance only 960x540.
    const Dlss::OptimalSettingsQuery query = [&](u32 mode, u32, u32) -> std::optional<Dlss::RenderRange> {
        ++asked;
        // These numbers differ from those of ModeFromText: here 3 is max quality, 2 balanced and 1
        // max performance. ChooseMode translates between them, so a wanted 3 (balanced) comes back
        // as 2 and a wanted 4 (performance) as 1.
        if (mode == 3 || mode == 2) {
            // Width from 1000 to 1800 and height from 600 to 1000: 1280x720 fits and 960x540 does
            // not. The narrower range below, 900 to 1000 by 500 to 600, takes 960x540 and refuses
            // 1280x720.
            return Dlss::RenderRange{1000, 1800, 600, 1000};
        }
        if (mode == 1) {
            return Dlss::RenderRange{900, 1000, 500, 600};
        }
        return std::nullopt;
    };
    EXPECT_EQ(Dlss::ChooseMode(2, 1920, 1080, 1920, 1080, query), 6u);
    // Equal sizes settle the mode before any query, so the counter has not moved.
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(Dlss::ChooseMode(3, 1280, 720, 2560, 1440, query), 2u); // balanced fits
    // One call asks about five modes although the wanted one fits, so the ranges are gathered
    // first and the choice is made afterwards.
    EXPECT_EQ(asked, 5);
    EXPECT_EQ(Dlss::ChooseMode(1, 1280, 720, 2560, 1440, query), 3u); // DLAA wanted: first fit
    EXPECT_EQ(Dlss::ChooseMode(2, 960, 540, 2560, 1440, query), 1u);  // only max performance
    // 100x100 lies in neither range and the other modes give no answer, so the result is no mode
    // at all rather than the nearest one.
    EXPECT_EQ(Dlss::ChooseMode(4, 100, 100, 2560, 1440, query), std::nullopt);
    // Without the query the wanted mode is taken unchecked.
    EXPECT_EQ(Dlss::ChooseMode(4, 100, 100, 2560, 1440, {}), 1u);
}

TEST(Fsr3Logic, SurfaceFormats) {
    struct Case {
        VkFormat format;
        u32 want;
    };
    // A format with no match, such as the block-compressed one or UNDEFINED, gives 0 instead of a
    // similar format.
    const Case cases[] = {{VK_FORMAT_R8G8B8A8_UNORM, 10},    {VK_FORMAT_B8G8R8A8_SRGB, 15},
                          {VK_FORMAT_D16_UNORM_S8_UINT, 23}, {VK_FORMAT_D24_UNORM_S8_UINT, 8},
                          {VK_FORMAT_D32_SFLOAT, 28},        {VK_FORMAT_R16G16_SFLOAT, 18},
                          {VK_FORMAT_R16G16B16A16_SFLOAT, 4}, {VK_FORMAT_S8_UINT, 7},
                          {VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 29}, {VK_FORMAT_BC1_RGB_UNORM_BLOCK, 0},
                          {VK_FORMAT_UNDEFINED, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(Fsr3::ToFfxSurfaceFormat(c.format), c.want) << static_cast<int>(c.format);
    }
}

TEST(Fsr3Logic, ThePendingQueueKeepsTheLastEightAndATokenTakesWhatItCovers) {
    Fsr3::PendingFrames pending;
    // Frame i gets the token i x 10. The ninth push goes into a full queue and drops the oldest
    // entry, token 10.
    for (u64 i = 1; i <= 9; ++i) {
        pending.Push(i * 10, i);
    }
    EXPECT_EQ(pending.Size(), 8u);
    EXPECT_EQ(pending.Take(0), std::nullopt);
    // A token of 15 would cover token 10 alone. The oldest one left is 20, so nothing is taken and
    // the size stays 8.
    EXPECT_EQ(pending.Take(15), std::nullopt); // frame 1 was dropped
    // Everything up to the token leaves the queue, here 20, 30 and 40, and the newest frame among
    // them is returned. Eight less three leaves the 5 checked next.
    EXPECT_EQ(pending.Take(40), 4u);           // frames 2, 3 and 4
    EXPECT_EQ(pending.Size(), 5u);
    EXPECT_EQ(pending.Take(1000), 9u);
    EXPECT_EQ(pending.Size(), 0u);
}

TEST(Fsr3Logic, PresentsWithoutAPreparedFrameSwitchGenerationOffAtTheTenth) {
    // AtPresent takes whether a frame is prepared and whether generation is wanted. It answers
    // with the setting to configure, or with nothing when it should stay as it is. It doesn't
    // assume that its answer was carried out: the caller reports that through Configured.
    Fsr3::FrameGenSwitch fg;
    EXPECT_EQ(fg.AtPresent(false, true), std::nullopt); // off and nothing prepared
    EXPECT_EQ(fg.AtPresent(true, true), true);
    fg.Configured(true);
    // Nine misses in a row leave generation on, so a short gap in prepared frames doesn't switch
    // it off; the next one asks for off.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(fg.AtPresent(false, true), std::nullopt) << i;
    }
    EXPECT_EQ(fg.AtPresent(false, true), false);
    fg.Configured(false);
    // Not wanted any more: the next present with a frame configures it off at once.
    fg.Configured(true);
    // No counting to ten here. Configured isn't called between these two lines, so generation
    // still counts as on and both answer off, without a prepared frame and with one.
    EXPECT_EQ(fg.AtPresent(false, false), false);
    EXPECT_EQ(fg.AtPresent(true, false), false);
}

TEST(UpscalerLogText, TrailingLineBreaksGo) {
    EXPECT_EQ(Dlss::TrimLogText("one\r\n\n"), "one");
    // A null pointer gives empty text and is not read as a string.
    EXPECT_EQ(Dlss::TrimLogText(nullptr), "");
}

class LibraryLayers : public Upscalers {
protected:
    ::Test::TempDir folder;
    // Makes a regular file under a library's name whose content no loader would accept.
    void Touch(const std::filesystem::path& path) { std::ofstream{path} << "not a library"; }
};

TEST_F(LibraryLayers, WithoutTheFilesTheLinesSaySoAndNothingIsReady) {
    LibraryUpscalers layers{folder.Path()};
    std::vector<std::string> extensions;
    layers.Startup(extensions);
    // A layer that didn't load must not ask for extensions.
    EXPECT_TRUE(extensions.empty());
    // A build without FSR 3 or DLSS says so once each, as news, not as a fault, and does not
    // tell where the Windows libraries it never loads would go.
    const auto lines_with = [&](std::string_view text) {
        std::vector<::Test::LogCapture::Line> lines;
        for (auto& line : log.Lines()) {
            if (line.text.find(text) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    // The log is searched afresh at each call, so the counts after the second start-up take in
    // both runs.
    const auto fsr3 = [&] { return lines_with("FSR 3 is not available in this build"); };
    const auto dlss = [&] { return lines_with("DLSS is not available in this build"); };
    ASSERT_EQ(fsr3().size(), 1u);
    EXPECT_EQ(fsr3()[0].level, Common::Log::Level::Info);
    ASSERT_EQ(dlss().size(), 1u);
    EXPECT_EQ(dlss()[0].level, Common::Log::Level::Info);
    EXPECT_EQ(log.Count(".dll"), 0u);
    EXPECT_FALSE(layers.DeviceSupported(VK_NULL_HANDLE));
    EXPECT_TRUE(log.Contains("at start none"));
    EXPECT_FALSE(state.running);
    EXPECT_FALSE(layers.IsActive());
    // A second start-up re-reads the switches and loads nothing.
    layers.Startup(extensions);
    EXPECT_EQ(dlss().size(), 1u);
    EXPECT_EQ(fsr3().size(), 1u);
}

TEST_F(LibraryLayers, AnInterposerIsNeverLoadedAndALinkOrFolderIsNotTakenForOne) {
    std::filesystem::create_directory(folder.Path() / "dlss");
    {
        LibraryUpscalers layers{folder.Path()};
        // Something exists at the library's path, but it is a folder. The line must then be the
        // general one that goes on with NVIDIA's, not the one that names a file it found.
        std::filesystem::create_directory(folder.Path() / "dlss" / "sl.interposer.dll");
        std::vector<std::string> extensions;
        layers.Startup(extensions);
        EXPECT_TRUE(log.Contains("DLSS is not available in this build (NVIDIA's"));
        std::filesystem::remove(folder.Path() / "dlss" / "sl.interposer.dll");
    }
    Touch(folder.Path() / "real.dll");
    // The link points to a regular file and is still refused, so the entry itself counts and not
    // its target.
    std::filesystem::create_symlink(folder.Path() / "real.dll",
                                    folder.Path() / "dlss" / "sl.interposer.dll");
    {
        // The folder case logged the same text, which would let the check below pass whatever this
        // case does.
        log.Clear();
        LibraryUpscalers layers{folder.Path()};
        std::vector<std::string> extensions;
        layers.Startup(extensions);
        EXPECT_TRUE(log.Contains("DLSS is not available in this build (NVIDIA's"));
    }
    std::filesystem::remove(folder.Path() / "dlss" / "sl.interposer.dll");
    // Now a regular file stands at the path. It is recognised but still not loaded, and the line
    // gives its full path and the reason.
    Touch(folder.Path() / "dlss" / "sl.interposer.dll");
    log.Clear();
    LibraryUpscalers layers{folder.Path()};
    std::vector<std::string> extensions;
    layers.Startup(extensions);
    const std::string file = (folder.Path() / "dlss" / "sl.interposer.dll").string();
    EXPECT_EQ(log.Count("DLSS is not available in this build (" + file +
                        " is a Windows library, which a Linux build never loads)"),
              1u);
    EXPECT_FALSE(state.running);
}

TEST_F(LibraryLayers, UpscalersSwitchedOffLookForNothing) {
    ::Test::ScopedEnv off{"VANTOR_UPSCALERS", "0"};
    Common::ClearEnvSwitchCache();
    LibraryUpscalers layers{folder.Path()};
    std::vector<std::string> extensions;
    layers.Startup(extensions);
    EXPECT_TRUE(log.Contains("DLSS: off in settings.ini"));
    // Both the DLSS and the FSR 3 line end in this text, so one check covers both layers.
    EXPECT_FALSE(log.Contains("not available in this build"));
}

TEST_F(LibraryLayers, Fsr3LoaderThatIsNoLibraryOrLacksTheEntryPointsIsNotTaken) {
    Touch(folder.Path() / "amd_fidelityfx_loader_vk.dll");
    {
        LibraryUpscalers layers{folder.Path()};
        // Called directly, because Startup is expected above to report FSR 3 as not available in
        // this build.
        EXPECT_FALSE(layers.Fsr3Startup());
        // Each absent companion library gets its own line and the attempt goes on: the loader file
        // is still tried, and fails on its content.
        EXPECT_TRUE(log.Contains("FSR: amd_fidelityfx_upscaler_vk.dll not next to the exe"));
        EXPECT_TRUE(log.Contains("FSR: amd_fidelityfx_framegeneration_vk.dll not next to the exe"));
        EXPECT_TRUE(log.Contains("FSR 3: loading"));
        EXPECT_TRUE(log.Contains("failed ("));
    }
    // A real library without the five functions.
    std::filesystem::remove(folder.Path() / "amd_fidelityfx_loader_vk.dll");
    // The maths library does load, so this case gets past the step where the text file failed and
    // stops at the lookup of the functions. The path is fixed and copy_file throws where it is
    // absent, so the test needs a system with that layout.
    std::filesystem::copy_file("/lib/x86_64-linux-gnu/libm.so.6",
                               folder.Path() / "amd_fidelityfx_loader_vk.dll");
    log.Clear();
    LibraryUpscalers layers{folder.Path()};
    EXPECT_FALSE(layers.Fsr3Startup());
    EXPECT_TRUE(log.Contains("amd_fidelityfx_loader_vk.dll lacks the FFX API functions"));
    EXPECT_FALSE(layers.Fsr3Available());
}

TEST_F(LibraryLayers, AFailedFrameGenerationSwapchainTurnsItOffWithItsLines) {
    LibraryUpscalers layers{folder.Path()};
    // The first argument tells whose swapchain failed: 2 gives the FSR 3 lines and 1, further
    // down, the Streamline line.
    layers.FrameGenFailed(2, "ErrorInitializationFailed");
    EXPECT_TRUE(log.Contains("FSR 3: the swapchain wasn't made (ErrorInitializationFailed)"));
    EXPECT_TRUE(log.Contains("FSR 3: frame generation off for this session"));
    EXPECT_FALSE(layers.Fsr3FrameGenUsable());
    layers.FrameGenFailed(1, "ErrorOutOfHostMemory");
    EXPECT_TRUE(log.Contains("Streamline couldn't make the swapchain (ErrorOutOfHostMemory)"));
}

TEST_F(Upscalers, EvaluateWithoutAReadyUpscalerKeepsTheGamesPictureAndTakesTheChange) {
    state.changed = true;
    // The handle is null, so Evaluate has to decide from the state before it uses it. The change
    // is taken even though the answer is false, so it isn't left for a later frame.
    EXPECT_FALSE(Dlss::Evaluate(VK_NULL_HANDLE, {}, {}, {}, {}, 0.0f, 0.0f, false));
    EXPECT_FALSE(state.changed);
    // Each call gives the next number, also when no upscaler is ready.
    const u64 a = Dlss::ApplyOptions();
    EXPECT_EQ(Dlss::ApplyOptions(), a + 1);
}

TEST(UpscalerJitter, PhaseCountsCodesAndHaltonOffsets) {
    // The count is 8 x (output width / render width) squared, held between 8 and 72. For 1280 into
    // 1920 that is 8 x 2.25 = 18, and for 640 it is 8 x 9 = 72. Rendering at 2560 would give 4.5
    // and is raised to 8; 100 is cut to 72. A render width of 0 gives 0, without a division.
    EXPECT_EQ(UpscalerJitter::PhaseCount(1, 1920, 1920), 8u);
    EXPECT_EQ(UpscalerJitter::PhaseCount(1, 2560, 1920), 8u);
    EXPECT_EQ(UpscalerJitter::PhaseCount(1, 1280, 1920), 18u);
    EXPECT_EQ(UpscalerJitter::PhaseCount(1, 640, 1920), 72u);
    EXPECT_EQ(UpscalerJitter::PhaseCount(1, 100, 1920), 72u);
    EXPECT_EQ(UpscalerJitter::PhaseCount(0, 1280, 1920), 0u); // the game's own jitter
    EXPECT_EQ(UpscalerJitter::PhaseCount(1, 0, 1920), 0u);
    struct Code {
        float constant;
        u8 want;
    };
    // The constant goes to the nearest whole number, with a half going up: 0.5 becomes 1 and 2.5
    // becomes 3. Then 1 and 2 are their own codes, 0 becomes code 3, and anything else is 0, the
    // unknown code. The first entry names Code so that the list's type can be deduced.
    for (const Code c : {Code{1.0f, 1}, {0.5f, 1}, {1.5f, 2}, {2.4f, 2}, {0.2f, 3}, {-0.4f, 3},
                         {2.5f, 0}, {-1.0f, 0}}) {
        EXPECT_EQ(UpscalerJitter::PhaseCode(c.constant), c.want) << c.constant;
    }
    // Index x 1024 = 5.5 rounds to 6: h2(6) = 0.375, h3(6) = 2/9.
    const auto halton = UpscalerJitter::FrameOffset(5.5f / 1024.0f, true, 1);
    // The offset is the Halton value less 0.5, which centres it on the pixel: 0.375 - 0.5 =
    // -0.125.
    EXPECT_FLOAT_EQ(halton.x, -0.125f);
    EXPECT_NEAR(halton.y, 2.0 / 9.0 - 0.5, 1e-6);
    EXPECT_TRUE(halton.halton);
    // Without the hook the phase gives the offset; only the diagonal T2x positions are not
    // counted as Halton frames.
    const auto phase2 = UpscalerJitter::FrameOffset(5.5f / 1024.0f, false, 2);
    EXPECT_EQ(phase2.x, 0.25f);
    EXPECT_EQ(phase2.y, 0.25f);
    EXPECT_FALSE(phase2.halton);
    // Index 0 isn't used as a Halton index, which would give -0.5. The offset comes from the code
    // instead, 0 for the unknown one, and the frame still counts as Halton.
    const auto unknown = UpscalerJitter::FrameOffset(0.0f, true, 0);
    EXPECT_EQ(unknown.x, 0.0f);
    EXPECT_TRUE(unknown.halton);
    // Index 80 lies past the last phase, so code 1 gives its -0.25; Halton value 80 would have
    // given about -0.461.
    EXPECT_EQ(UpscalerJitter::FrameOffset(80.0f / 1024.0f, true, 1).x, -0.25f); // past 72.5
}

// Feeds HudRedirect one set of draw facts at a time. The redirect is armed for a layer, begins at
// the scene's depth reset or, in pause, at a draw into the layer, and ends at a pass that shows
// the HUD is over. Ending also disarms it, so a test that goes on must call Arm again.
class HudRedirectDraws : public ::testing::Test {
protected:
    static constexpr u64 Layer = 0x4000000;
    static constexpr u32 Rgba8 = 37;
    static constexpr u32 Bgra8 = 44;
    void SetUp() override {
        // The callback captures the fixture and is asked again at later draws, so a test can clear
        // views after arming and see the next draw refused.
        hud.Arm(Layer, Rgba8, 1920, [this](u32 format) { return format == Bgra8 && views; });
    }
    bool Draw(const HudDrawFacts& facts, bool paused = false) {
        bool changed = false;
        return hud.Decide(facts, paused, changed);
    }
    // The default pitch is 32 above the armed render width and still counts as the scene's size;
    // 64 above does not.
    static HudDrawFacts DepthReset(u32 pitch = 1920 + 32) {
        HudDrawFacts f;
        f.depth_base = HudRedirect::SceneDepthBase;
        f.depth_valid = true;
        f.depth_pitch = pitch;
        f.z_enable = f.z_write = true;
        f.z_function = 7;
        return f;
    }
    static HudDrawFacts IntoLayer(u32 format = Rgba8, u32 samples = 1) {
        HudDrawFacts f;
        f.color_mask = 1;
        f.color0_address = Layer;
        f.color0_format = format;
        f.samples = samples;
        return f;
    }
    // The flag puts the pass on the scene's depth or on none, and in pause that decides whether
    // the HUD ends.
    static HudDrawFacts IntoOther(bool scene_depth) {
        HudDrawFacts f;
        f.color_mask = 1;
        f.color0_address = 0x8000000;
        f.color0_format = Rgba8;
        if (scene_depth) {
            f.depth_base = HudRedirect::SceneDepthBase;
            f.depth_valid = true;
            f.depth_pitch = 1920;
        }
        return f;
    }
    HudRedirect hud;
    bool views = true;
};

TEST_F(HudRedirectDraws, TheDepthResetBeginsTheHudAndLayerDrawsAreRedirected) {
    EXPECT_FALSE(Draw(DepthReset(1920 + 64))); // not the scene's size: neither begins nor goes
    EXPECT_FALSE(hud.Active());
    bool changed = false;
    EXPECT_TRUE(hud.Decide(DepthReset(), false, changed));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(hud.Active());
    EXPECT_TRUE(hud.Decide(IntoLayer(), false, changed));
    // The draw before left changed true, so Decide itself must clear it when nothing begins or
    // ends.
    EXPECT_FALSE(changed);
    EXPECT_TRUE(Draw(IntoLayer(Bgra8)));
    EXPECT_TRUE(hud.UsesOtherView());
    // Multisampled, or a format with no view: kept at render size, the HUD goes on.
    EXPECT_FALSE(Draw(IntoLayer(Rgba8, 4)));
    views = false;
    EXPECT_FALSE(Draw(IntoLayer(Bgra8)));
    EXPECT_TRUE(hud.Active());
    // The depth reset, the Rgba8 draw and the Bgra8 draw were redirected; the two kept at render
    // size don't count.
    EXPECT_EQ(hud.HudDraws(), 3u);
    // A pass into another target ends it.
    EXPECT_FALSE(Draw(IntoOther(false)));
    EXPECT_FALSE(hud.Armed());
    // Once disarmed, even a proper depth reset can't begin the HUD again.
    EXPECT_FALSE(Draw(DepthReset()));
}

TEST_F(HudRedirectDraws, WhilePausedTheLayerBeginsItAndOtherPassesOffTheSceneDepthLetItGoOn) {
    EXPECT_TRUE(Draw(IntoLayer(), true));
    EXPECT_TRUE(hud.Active());
    // Without the pause this same draw ends the HUD, as the test above shows; here it is just left
    // where it was going.
    EXPECT_FALSE(Draw(IntoOther(false), true));
    EXPECT_TRUE(hud.Active());
    EXPECT_FALSE(Draw(IntoOther(true), true)); // on the scene depth: over
    EXPECT_FALSE(hud.Armed());
}

TEST_F(HudRedirectDraws, ALayerDrawKeptAtRenderSizeSaysWhyAndWhetherPaused) {
    ::Test::LogCapture log;
    EXPECT_TRUE(Draw(DepthReset()));
    EXPECT_FALSE(Draw(IntoLayer(Rgba8, 4)));
    // The two formats in the line are equal, so the 4 samples are what kept this draw at render
    // size.
    EXPECT_TRUE(log.Contains("HUD: a draw into the layer kept at render size (format "
                             "R8G8B8A8Unorm vs R8G8B8A8Unorm, 4 samples; depth false scene false "
                             "pitch 0 render width 1920)"));
    // Checked before the paused draw, because the log keeps its lines and the next draw adds this
    // very text.
    EXPECT_FALSE(log.Contains("kept at render size in pause"));
    EXPECT_FALSE(Draw(IntoLayer(Rgba8, 4), true));
    EXPECT_TRUE(log.Contains("HUD: a draw into the layer kept at render size in pause"));
    EXPECT_FALSE(Draw(IntoOther(false), true));
    // The one HUD draw is the depth reset, as both draws into the layer were kept at render size.
    EXPECT_TRUE(log.Contains("HUD in pause: a pass into 0x8000000 (depth false) after 1 HUD "
                             "draws, going on"));
}

TEST_F(HudRedirectDraws, MarkerShadowPassAndTwoThousandDrawsEndIt) {
    HudDrawFacts marker = IntoLayer();
    marker.pixel_shader_hash = HudRedirect::MarkerShader;
    EXPECT_TRUE(Draw(DepthReset()));
    EXPECT_TRUE(Draw(marker)); // into the layer: does not end it
    marker.color0_address = 0x8000000;
    EXPECT_FALSE(Draw(marker));
    EXPECT_FALSE(hud.Armed());
    // The marker is the regular end, so neither counter for the other endings may rise.
    EXPECT_EQ(hud.EndedAtShadowPass() + hud.EndedWithoutMarker(), 0u);

    // No view callback is given, since none of the draws that follow goes into the layer.
    hud.Arm(Layer, Rgba8, 1920, {});
    HudDrawFacts shadow;
    // A valid depth at an address other than the scene's ends the redirect even though no depth
    // reset has begun it.
    shadow.depth_base = 0x1000;
    shadow.depth_valid = true;
    EXPECT_FALSE(Draw(shadow));
    EXPECT_EQ(hud.EndedAtShadowPass(), 1u);
    EXPECT_FALSE(hud.Armed());

    hud.Arm(Layer, Rgba8, 1920, {});
    HudDrawFacts nothing;
    nothing.color_mask = 0;
    // The limit lets 2000 draws pass and ends at the next one. None of these begins the HUD, so
    // the count runs from Arm and not from the depth reset.
    for (int i = 0; i < 2000; ++i) {
        Draw(nothing);
    }
    EXPECT_TRUE(hud.Armed());
    Draw(nothing);
    EXPECT_FALSE(hud.Armed());
    EXPECT_EQ(hud.EndedWithoutMarker(), 1u);
}

} // namespace
} // namespace Render::Vk
