// The trophy notice, headless: what each frame hands the toast drawer (placement, times,
// pictures, title and name), replacement, closing, the pop-up switch; and its sound through
// SDL's disk audio driver, compared with Python's wave reader and with mpg123's decoding of an
// MP3 that lame encoded.

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/libraries/np/trophy_sound.h"
#include "core/libraries/np/trophy_ui.h"
#include "imgui/imgui_texture.h"
#include "support/imgui_headless.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/trophy_pack_builder.h"
#include "support/wait.h"

namespace NpTrophyTest {
namespace {

namespace fs = std::filesystem;
using namespace Libraries::Np::NpTrophy;

/// Records the cards of each frame; picture ids are the uploaded pictures' widths.
class RecordingDrawer final : public ToastDrawer {
public:
    // The mutex guards the list against a card being pushed while Take empties it. Title and text
    // are copied into owned strings, so a recorded card can still be examined after the frame that
    // drew it.
    void DrawToast(const ToastCard& card) override {
        std::scoped_lock lock{mutex};
        // Turns the picture handles back into the numbers that UploadByWidth made them from. A
        // card without a picture or badge therefore records 0.
        cards.push_back({card.placement, card.elapsed, card.remaining,
                         reinterpret_cast<uintptr_t>(card.picture),
                         reinterpret_cast<uintptr_t>(card.badge), std::string{card.title},
                         std::string{card.text}});
    }
    struct Card {
        ToastPlacement placement;
        float elapsed;
        float remaining;
        uintptr_t picture;
        uintptr_t badge;
        std::string title;
        std::string text;
    };
    // Hands over the recorded cards and leaves the list empty, so each call returns only what was
    // drawn since the previous one.
    std::vector<Card> Take() {
        std::scoped_lock lock{mutex};
        return std::exchange(cards, {});
    }

private:
    std::mutex mutex;
    std::vector<Card> cards;
};

// Makes no texture: the id is the picture's width, so a picture 7 pixels wide gets id 7. Tests
// tell pictures apart by this number alone, so pictures that must be distinguished need different
// widths.
ImTextureID UploadByWidth(const ImGui::DecodedImage& image) {
    return reinterpret_cast<ImTextureID>(uintptr_t{image.width});
}

// Gives each test a temporary user folder, SDL's dummy audio driver, a recording drawer and a
// headless ImGui. Members are destroyed in reverse order of declaration, so the ImGui goes before
// the drawer and the temporary folder goes last.
class TrophyNotice : public ::testing::Test {
protected:
    void SetUp() override {
        // The user root has to be set before Custom() is asked for its path, so that the folder
        // created at the end lies under the test's own root.
        Common::FS::SetUserRoot(root.Path());
        SetToastDrawer(&drawer);
        ImGui::SetTextureUploader(&UploadByWidth);
        auto settings = EmulatorSettingsImpl::GetInstance();
        // The settings object is shared by the whole process. Every value that a test here changes
        // is set again at the start, so one test's duration, side, switch or volume does not reach
        // the next.
        settings->SetTrophyNotificationDuration(6.0);
        settings->SetTrophyNotificationSide("right");
        settings->SetTrophyPopupDisabled(false);
        settings->SetVolumeSlider(100);
        settings->SetAudioBackend(0);
        settings->SetSdlMainOutputDevice("Default Device");
        fs::create_directories(Custom());
    }
    void TearDown() override {
        // The notice is closed and one more frame run while the recording drawer is still in
        // place. Only then is the drawer withdrawn.
        CloseNoticeForTest();
        ui.Frame(); // the removal applied
        // The drawer and the uploader were handed over as bare pointers. The drawer is a member of
        // this fixture, so its pointer must be taken back before the fixture is destroyed.
        SetToastDrawer(nullptr);
        ImGui::SetTextureUploader(nullptr);
        NoticeSound::Instance().Close();
    }
    static fs::path Custom() {
        return Common::FS::GetUserPath(Common::FS::PathType::CustomTrophyDir);
    }
    /// A notice with pictures decoded, then one frame.
    std::vector<RecordingDrawer::Card> Open(const fs::path& icon, const std::string& name,
                                            const std::string& type) {
        AddTrophyToQueue(icon, name, type);
        // Waits up to 5000 ms for the pictures. Without this the next frame could draw the card
        // before they were ready, and the recorded ids would depend on timing.
        EXPECT_TRUE(NoticeView::WaitForPictures(5000));
        // Drops cards left over from earlier frames, so the returned list holds those of exactly
        // one frame. A size of 1 then also shows that a previous notice is no longer drawn.
        drawer.Take();
        ui.Frame();
        return drawer.Take();
    }

    ::Test::TempDir root;
    ::Test::ScopedEnv audio{"SDL_AUDIODRIVER", "dummy"};
    RecordingDrawer drawer;
    ::Test::ImGuiHeadless ui;
};

TEST_F(TrophyNotice, SideTitleAndTimesOfTheCard) {
    struct Case {
        const char* side;
        ToastPlacement placement;
    };
    // The side is matched exactly: "Left" with a capital and the empty string both end up at the
    // top right, the same place as "right".
    const Case sides[] = {
        {"left", ToastPlacement::TopLeft},       {"top", ToastPlacement::TopCenter},
        {"bottom", ToastPlacement::BottomCenter}, {"right", ToastPlacement::TopRight},
        {"Left", ToastPlacement::TopRight},       {"", ToastPlacement::TopRight},
    };
    for (const Case& c : sides) {
        SCOPED_TRACE(c.side);
        EmulatorSettingsImpl::GetInstance()->SetTrophyNotificationSide(c.side);
        const auto cards = Open(root.Path() / "none.png", "A name", "G");
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_EQ(cards[0].placement, c.placement);
    }
    // Bronze has no title of its own and shares the general one with unknown grades. "GG" shows
    // that the whole string is compared, not just its first letter.
    const std::pair<const char*, const char*> titles[] = {
        {"B", "TROPHY UNLOCKED"}, {"S", "SILVER TROPHY"},   {"G", "GOLD TROPHY"},
        {"P", "PLATINUM TROPHY"}, {"X", "TROPHY UNLOCKED"}, {"GG", "TROPHY UNLOCKED"},
    };
    for (const auto& [type, title] : titles) {
        SCOPED_TRACE(type);
        const auto cards = Open(root.Path() / "none.png", "A name", type);
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_EQ(cards[0].title, title);
        EXPECT_EQ(cards[0].text, "A name");
    }
    // The time counts down frame by frame from the duration.
    EmulatorSettingsImpl::GetInstance()->SetTrophyNotificationDuration(2.0);
    // Open draws the notice's first frame and takes its card away, so the five frames below are
    // the second to the sixth. An empty name is used to see that the card still appears, with
    // empty text.
    Open(root.Path() / "none.png", "", "B");
    for (int i = 0; i < 5; ++i) {
        ui.Frame();
    }
    const auto cards = drawer.Take();
    ASSERT_EQ(cards.size(), 5u);
    // Six frames of 1/60 s have passed, counting the one inside Open: 0.1 s elapsed and 2.0 - 0.1
    // = 1.9 s remaining.
    EXPECT_NEAR(cards.back().elapsed, 6.0f / 60.0f, 1e-5);
    EXPECT_NEAR(cards.back().remaining, 2.0f - 6.0f / 60.0f, 1e-5);
    EXPECT_EQ(cards.back().text, "");
}

TEST_F(TrophyNotice, PicturesAndBadgeByWhatIsThereAndACustomGoldFirst) {
    const fs::path icon = root.Path() / "TROP007.PNG";
    ::Test::StoreFile(icon, ::Test::SolidPng(7, 7, 10));
    // The width of the shipped picture is read from the file itself, so the expectations below
    // follow the artwork when it is replaced by one of another size.
    const u32 builtin_gold = [] {
        const auto bytes = ::Test::ReadWholeFile(fs::path{VANTOR_RESOURCES_DIR} / "gold.png");
        return ImGui::DecodePng({reinterpret_cast<const u8*>(bytes.data()), bytes.size()})->width;
    }();
    // The custom gold picture made later is 33 pixels wide. If the shipped one had that width too,
    // the ids could not tell which of the two was used.
    ASSERT_NE(builtin_gold, 33u);

    // When the trophy has its own picture, the grade's picture moves to the badge. When it has
    // none, the grade's picture becomes the main one and the badge stays empty, so the same
    // picture is not shown twice.
    auto cards = Open(icon, "Seven", "G");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].picture, 7u) << "the trophy's own picture";
    EXPECT_EQ(cards[0].badge, builtin_gold) << "the grade's picture as its badge";
    {
        ::Test::LogCapture log;
        cards = Open(root.Path() / "missing.png", "Seven", "G");
        EXPECT_TRUE(log.Contains("Couldnt load trophy icon at "));
    }
    EXPECT_EQ(cards[0].picture, builtin_gold) << "the grade's picture in its place";
    EXPECT_EQ(cards[0].badge, 0u);

    ::Test::StoreFile(Custom() / "gold.png", ::Test::SolidPng(33, 33, 200));
    // The custom file was written after notices of the same grade had already been shown. Getting
    // 33 here shows that a new notice looks in the custom folder again instead of keeping the
    // earlier gold picture.
    cards = Open(root.Path() / "missing.png", "Seven", "G");
    EXPECT_EQ(cards[0].picture, 33u);
    cards = Open(icon, "Seven", "G");
    EXPECT_EQ(cards[0].badge, 33u);
    // A picture that does not decode, and a grade without a picture, leave them out.
    ::Test::StoreFile(Custom() / "gold.png", ::Test::Bytes("not a png"));
    // A custom file that exists but does not decode still takes precedence: the result is no
    // picture at all, not a return to the shipped one.
    cards = Open(root.Path() / "missing.png", "Seven", "G");
    EXPECT_EQ(cards[0].picture, 0u);
    cards = Open(root.Path() / "missing.png", "Odd", "X");
    EXPECT_EQ(cards[0].picture, 0u);
    EXPECT_EQ(cards[0].badge, 0u);
    // Missing pictures do not hold the notice back. It is shown with its title and name only.
    EXPECT_TRUE(GetNoticeForTest().shown);
}

TEST_F(TrophyNotice, ANewNoticeReplacesTheOldOneAndTimeUpClosesIt) {
    // Both notices are queued before any frame runs, so the second must replace the first while
    // that one has never been drawn.
    AddTrophyToQueue(root.Path() / "none.png", "First", "B");
    AddTrophyToQueue(root.Path() / "none.png", "Second", "S");
    ui.Frame();
    auto cards = drawer.Take();
    ASSERT_EQ(cards.size(), 1u) << "registered once";
    EXPECT_EQ(cards[0].text, "Second");

    // Duration 0: the first frame closes it (drawn at no time left); no frame draws it again.
    EmulatorSettingsImpl::GetInstance()->SetTrophyNotificationDuration(0.0);
    AddTrophyToQueue(root.Path() / "none.png", "Brief", "B");
    ui.Frame();
    cards = drawer.Take();
    ASSERT_EQ(cards.size(), 1u);
    // The first frame already counts its own 1/60 s, so with a duration of 0 the time left is
    // slightly below zero, about -0.017. Hence the comparison is "at most" and not "equal".
    EXPECT_LE(cards[0].remaining, 0.0f);
    // The notice is marked as gone within the same frame that drew it. The next frame then
    // confirms that nothing is drawn any more.
    EXPECT_FALSE(GetNoticeForTest().shown);
    ui.Frame();
    EXPECT_TRUE(drawer.Take().empty());

    // Pop-ups off: nothing opens, and a notice already shown stays.
    EmulatorSettingsImpl::GetInstance()->SetTrophyNotificationDuration(6.0);
    // The order matters: "Kept" is queued while pop-ups are allowed and "Never" after the switch.
    // One card reading "Kept" shows both that the switch refuses new notices and that it leaves
    // the present one alone.
    AddTrophyToQueue(root.Path() / "none.png", "Kept", "B");
    EmulatorSettingsImpl::GetInstance()->SetTrophyPopupDisabled(true);
    AddTrophyToQueue(root.Path() / "none.png", "Never", "B");
    ui.Frame();
    cards = drawer.Take();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].text, "Kept");
}

TEST_F(TrophyNotice, TheOverlaysPainterDrawsTheCardOnceItHasSlidIn) {
    SetToastDrawer(nullptr); // the overlay's own painter
    AddTrophyToQueue(root.Path() / "none.png", "Seven Seas", "G");
    // Thirty frames at 1/60 s make half a second. That lets the card slide in, yet stays far below
    // the duration of 6 s, after which it would be gone.
    for (int i = 0; i < 30; ++i) {
        ui.Frame();
    }
    EXPECT_TRUE(ui.Drew("GOLD TROPHY"));
    EXPECT_TRUE(ui.Drew("Seven Seas"));
    SetToastDrawer(&drawer);
}

// The sound, through SDL's disk driver into a file of the test's folder.
class TrophyNoticeSound : public TrophyNotice {
protected:
    void SetUp() override {
        TrophyNotice::SetUp();
        // The device object is shared by the process and may still be open from an earlier test.
        // This fixture's environment variables were set when its members were constructed, after
        // the base's "dummy", so a device opened from now on sees "disk".
        NoticeSound::Instance().Close(); // the next notice opens the disk device
    }
    /// Plays one notice to its end and returns the file the device wrote.
    fs::path PlayOut(const std::string& type = "B") {
        // The sound starts with the notice and no frame has to run for it. The loop below only
        // polls the voices, with a limit of 20 seconds, and a result below zero means that the
        // limit was reached.
        AddTrophyToQueue(root.Path() / "none.png", "Sound", type);
        const bool drained = ::Test::MsUntil(
                                 [] {
                                     const auto voices = NoticeSound::Instance().ActiveVoices();
                                     return !voices.mp3 && voices.wavs == 0;
                                 },
                                 std::chrono::steady_clock::now(),
                                 std::chrono::milliseconds{20000}) >= 0;
        EXPECT_TRUE(drained);
        CloseNoticeForTest();
        // The device is closed before the path is returned, so the file is finished when the
        // checker opens it. It also means that the next call opens the device anew and writes the
        // same path again.
        NoticeSound::Instance().Close();
        return output;
    }
    // Runs the checking script through the shell and returns what it printed. The paths are in
    // single quotes, so one with a space stays one argument. If the command cannot be started the
    // result is empty, which fails the callers' test for "ok ".
    std::string Check(const std::string& args) const {
        std::string out;
        FILE* pipe = popen(fmt::format("'{}' '{}' {}", VANTOR_PYTHON, VANTOR_NOTICE_SOUND_PY, args)
                               .c_str(),
                           "r");
        char buffer[512];
        // fgets returns at most 511 characters at a time, so a longer line arrives in pieces and
        // is joined here.
        while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) {
            out += buffer;
        }
        if (pipe != nullptr) {
            pclose(pipe);
        }
        return out;
    }
    // Must be declared before the variable that names the disk file, because that one's
    // initialiser reads this path and members are initialised in order of declaration.
    fs::path output = root.Path() / "disk.raw";
    ::Test::ScopedEnv driver{"SDL_AUDIODRIVER", "disk"};
    ::Test::ScopedEnv file{"SDL_DISKAUDIOFILE", output.string()};
};

TEST_F(TrophyNoticeSound, TheBuiltInSoundIsPlayedTimesTheGainClippedExactly) {
    const std::string wav = fs::path{VANTOR_RESOURCES_DIR} / "trophy.wav";
    // The slider is set before the notice is played, and the same number goes to the script as the
    // gain to expect. Each turn overwrites the previous turn's recording, so it has to be checked
    // within the turn.
    for (const int slider : {100, 50}) {
        SCOPED_TRACE(slider);
        EmulatorSettingsImpl::GetInstance()->SetVolumeSlider(slider);
        const auto raw = PlayOut();
        // Only the first three characters are compared, as the script may add details after "ok ".
        // The second call, which fetches the full report, runs only when the comparison has
        // failed.
        EXPECT_EQ(Check(fmt::format("wav '{}' '{}' {}", wav, raw.string(), slider)).substr(0, 3),
                  "ok ")
            << Check(fmt::format("wav '{}' '{}' {}", wav, raw.string(), slider));
    }
}

TEST_F(TrophyNoticeSound, AnMp3MatchesTheReferenceDecoderAndASecondNoticeStopsIt) {
    // A 0.6 s tone of 440 Hz, encoded by lame and decoded by mpg123 without gapless trimming.
    const fs::path wav = root.Path() / "tone.wav";
    // The notice picks up this file from the custom folder in place of the built-in sound.
    // Encoding it under this name is all that is needed to switch the test to MP3.
    const fs::path mp3 = Custom() / "trophy.mp3";
    const fs::path reference = root.Path() / "reference.raw";
    // 26460 frames at 44100 Hz are the 0.6 s. The right channel carries 660 Hz at a lower
    // amplitude, so swapped or mixed channels would not match. The shell sees the program in
    // double quotes, which is why the Python text uses single quotes only.
    ASSERT_EQ(std::system(fmt::format(
                  "'{}' -c \"import math,struct,wave\nw=wave.open('{}','wb')\nw.setnchannels(2)\n"
                  "w.setsampwidth(2)\nw.setframerate(44100)\nw.writeframes(b''.join("
                  "struct.pack('<hh',int(9000*math.sin(i*2*math.pi*440/44100)),"
                  "int(6000*math.sin(i*2*math.pi*660/44100))) for i in range(26460)))\"",
                  VANTOR_PYTHON, wav.string())
                                  .c_str()),
              0);
    ASSERT_EQ(std::system(fmt::format("lame --quiet -b 192 '{}' '{}'", wav.string(), mp3.string())
                              .c_str()),
              0);
    // Gapless trimming would cut the delay and padding that the encoder adds, and the reference
    // would then begin at a different sample. The option -s sends raw samples to standard output,
    // which is redirected into the file.
    ASSERT_EQ(std::system(fmt::format("mpg123 -q --no-gapless -s '{}' > '{}'", mp3.string(),
                                      reference.string())
                              .c_str()),
              0);
    const auto raw = PlayOut();
    // The 100 stands for the volume slider and must agree with the value that SetUp gave it.
    const std::string report =
        Check(fmt::format("mp3 '{}' '{}' 100 1152", reference.string(), raw.string()));
    EXPECT_EQ(report.substr(0, 3), "ok ") << report;

    // A second notice stops the first one's MP3; WAV sounds play on side by side.
    AddTrophyToQueue(root.Path() / "none.png", "First", "B");
    // PlayOut has closed the device and its voices, so the counts from here on belong to the three
    // notices below.
    EXPECT_TRUE(NoticeSound::Instance().ActiveVoices().mp3);
    // With the custom MP3 gone, the next notice falls back to the built-in WAV. So the first voice
    // has to disappear and exactly one WAV has to start.
    fs::remove(mp3);
    AddTrophyToQueue(root.Path() / "none.png", "Second", "B");
    auto voices = NoticeSound::Instance().ActiveVoices();
    EXPECT_FALSE(voices.mp3);
    EXPECT_EQ(voices.wavs, 1u);
    AddTrophyToQueue(root.Path() / "none.png", "Third", "B");
    voices = NoticeSound::Instance().ActiveVoices();
    EXPECT_EQ(voices.wavs, 2u) << "the second notice's sound plays on";
}

TEST(NoticeMp3, AMonoFileAt22kHzKeepsItsOwnRateAndChannels) {
    ::Test::TempDir dir;
    const fs::path wav = dir.Path() / "mono.wav";
    const fs::path mp3 = dir.Path() / "mono.mp3";
    const fs::path reference = dir.Path() / "mono.raw";
    // 11025 frames at 22050 Hz are half a second in one channel. The test calls the decoder
    // directly, without the notice fixture or an audio device.
    ASSERT_EQ(std::system(fmt::format(
                  "'{}' -c \"import math,struct,wave\nw=wave.open('{}','wb')\nw.setnchannels(1)\n"
                  "w.setsampwidth(2)\nw.setframerate(22050)\nw.writeframes(b''.join("
                  "struct.pack('<h',int(8000*math.sin(i*2*math.pi*300/22050))) "
                  "for i in range(11025)))\"",
                  VANTOR_PYTHON, wav.string())
                                  .c_str()),
              0);
    ASSERT_EQ(std::system(fmt::format("lame --quiet -m m -b 64 '{}' '{}'", wav.string(),
                                      mp3.string())
                              .c_str()),
              0);
    ASSERT_EQ(std::system(fmt::format("mpg123 -q --no-gapless -s '{}' > '{}'", mp3.string(),
                                      reference.string())
                              .c_str()),
              0);
    const std::string bytes = ::Test::ReadWholeFile(mp3);
    const auto pcm = DecodeMp3({reinterpret_cast<const u8*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->rate, 22050u);
    EXPECT_EQ(pcm->channels, 1u);
    const std::string ref = ::Test::ReadWholeFile(reference);
    // The reference holds 16-bit samples in one channel, so two bytes make one sample.
    const std::size_t ref_samples = ref.size() / 2;
    // The same frames, give or take the information frame the reference decoder skips.
    EXPECT_GE(pcm->samples.size() + 576, ref_samples);
    // At 22050 Hz an MP3 frame holds 576 samples, so the result may be one frame shorter or two
    // frames longer than the reference. For 11520 reference samples that allows 10944 to 12672.
    // The lower bound is written as an addition because the sizes are unsigned and a subtraction
    // could wrap around.
    EXPECT_LE(pcm->samples.size(), ref_samples + 2 * 576);
}

TEST(NoticeMp3, TagsNoFramesAndOversizedFiles) {
    // An MP3 frame header begins with a byte of 0xFF. This buffer has none, so the search for a
    // frame must reach the end and give up.
    EXPECT_FALSE(DecodeMp3(std::vector<u8>(4096, 0x11)));
    EXPECT_FALSE(DecodeMp3({}));
    // An ID3v2 tag claiming more than the file holds.
    std::vector<u8> tag = {'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
    // The four size bytes carry seven bits each, so they claim 268435455 bytes while the vector
    // holds 10. The decoder must not follow the claimed size past the end.
    EXPECT_FALSE(DecodeMp3(tag));
    // One byte more than the limit is the smallest size that counts as too large.
    EXPECT_FALSE(DecodeMp3(std::vector<u8>(MaxSoundFileBytes + 1, 0)));
}

} // namespace
} // namespace NpTrophyTest
