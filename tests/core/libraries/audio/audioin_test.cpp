// The audio-input library on SDL's disk driver, whose recording device reads a file that sox
// made: reads give the file's samples, disabled and unusable device settings give silence, a
// device that delivers nothing gives 0 after about a second, and the handle and argument checks.

#include "core/emulator_settings.h"
#include "core/libraries/audio/audioin.h"
#include "core/libraries/audio/audioin_error.h"
#include "support/bad_pages.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <vector>

using namespace Libraries::AudioIn;

namespace {

// The whole file is read as bytes and copied over 16-bit samples in the host's byte order. The
// division drops an odd last byte, so 5 bytes give 2 samples. A file that cannot be opened gives
// an empty vector, which the caller's size check catches.
std::vector<s16> ReadSamples(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    std::vector<s16> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

class AudioInTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before SDL's audio starts: the driver is chosen once per process.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        // A raw pointer owned by the suite: gtest builds a new fixture object for each test, and
        // the sample file has to outlive them until TearDownTestSuite deletes it.
        dir = new ::Test::TempDir;
        tone = dir->Path() / "tone.raw";
        // Half a second at 48000 frames of two 16-bit channels is 48000 samples, or 96000 bytes.
        // Raw output puts no header before the first sample, and -D turns off dither, which would
        // add noise.
        const std::string command = "sox -D -n -t raw -r 48000 -c 2 -e signed -b 16 '" +
                                    tone.string() +
                                    "' synth 0.5 sine 440 sine 620 vol 0.5 > /dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static void TearDownTestSuite() { delete dir; }
    // The microphone setting lives in one process-wide instance, so a value left by one test would
    // reach the next. The reset drops ports still open, since the handle tests count on ids
    // starting at 0.
    void SetUp() override {
        ResetForTests();
        Mic("Default Device");
    }
    void TearDown() override {
        ResetForTests();
        Mic("Default Device");
    }
    static void Mic(const std::string& setting) {
        EmulatorSettingsImpl::GetInstance()->SetSdlMicDevice(setting);
    }
    // Param 2 makes a frame two samples and param 0 one, so the default 256 frames need a buffer
    // of 512 values. The result is passed on unchecked, which lets a test expect an error code.
    static s32 Open(u32 len = 256, u32 freq = 48000, u32 param = 2, u32 type = 0) {
        return sceAudioInOpen(1, type, 0, len, freq, param);
    }

    static inline ::Test::TempDir* dir = nullptr;
    static inline std::filesystem::path tone;
};

TEST_F(AudioInTest, ReadsGiveWhatTheDeviceCaptured) {
    ::Test::ScopedEnv file{"SDL_DISKAUDIOFILEIN", tone.string()};
    ::Test::ScopedEnv delay{"SDL_DISKAUDIODELAY", "1"};
    const auto want = ReadSamples(tone);
    // Eight reads of 256 stereo frames take 4096 samples. The comparison below walks that many
    // entries of the file's vector and does not check its end, so the size is settled here.
    ASSERT_GT(want.size(), 8u * 512);
    const s32 handle = Open();
    ASSERT_GE(handle, 0);
    EXPECT_EQ(sceAudioInGetSilentState(handle), 0);
    std::vector<s16> got;
    for (int i = 0; i < 8; ++i) {
        std::vector<s16> buffer(512, 0x5555);
        // The return value counts frames, not samples: 256 for 512 values. A value the read
        // skipped would keep 0x5555 and show up in the comparison.
        ASSERT_EQ(sceAudioInInput(handle, buffer.data()), 256);
        got.insert(got.end(), buffer.begin(), buffer.end());
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()))
        << "the capture starts with the file's first sample";
    EXPECT_EQ(sceAudioInClose(handle), 0);
}

TEST_F(AudioInTest, DisabledAndUnusableDevicesAreSilent) {
    struct Case {
        const char* setting;
        s32 silent_state;
    };
    // "None" and a name disable input; a number past SDL's list leaves input on but silent.
    constexpr Case Cases[] = {{"None", 1}, {"abc", 1}, {"", 1}, {"99", 0}};
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.setting);
        Mic(c.setting);
        const s32 handle = Open(100, 16000, 0);
        ASSERT_GE(handle, 0);
        EXPECT_EQ(sceAudioInGetSilentState(handle), c.silent_state);
        // The non-zero fill proves that silence is written to the buffer and not merely reported.
        // The 100 mono frames last 6.25 ms at 16 kHz.
        std::vector<s16> buffer(100, 0x1234);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(sceAudioInInput(handle, buffer.data()), 100);
        // Far below the second a device that delivers nothing is waited for, with room for a
        // loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        EXPECT_EQ(buffer, std::vector<s16>(100, 0));
        EXPECT_EQ(sceAudioInClose(handle), 0);
    }
}

TEST_F(AudioInTest, ADeviceThatDeliversNothingGivesZeroAfterASecond) {
    ::Test::ScopedEnv file{"SDL_DISKAUDIOFILEIN", tone.string()};
    ::Test::ScopedEnv delay{"SDL_DISKAUDIODELAY", "3000"};
    Mic("0"); // the first recording device by its number
    const s32 handle = Open();
    ASSERT_GE(handle, 0);
    std::vector<s16> buffer(512, 0x1234);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sceAudioInInput(handle, buffer.data()), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound leaves some slack under one second. The upper one stays below the driver's
    // delay of 3000 ms, so the return cannot be due to data arriving.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
    EXPECT_EQ(buffer, std::vector<s16>(512, 0x1234)) << "a failed read leaves the buffer";
}

TEST_F(AudioInTest, OpenChecksSizeFormatAndRateInThatOrder) {
    Mic("None");
    struct Case {
        const char* name;
        u32 len;
        u32 freq;
        u32 param;
        s32 want; ///< 0: a handle
    };
    // The last row has a wrong size, rate and param at once and must report the size, which shows
    // that the size is judged first.
    constexpr Case Cases[] = {
        {"2048", 2048, 48000, 2, 0},
        {"1", 1, 48000, 0, 0},
        {"100 at 16 kHz", 100, 16000, 0, 0},
        {"0", 0, 48000, 2, ORBIS_AUDIO_IN_ERROR_INVALID_SIZE},
        {"2049", 2049, 48000, 2, ORBIS_AUDIO_IN_ERROR_INVALID_SIZE},
        {"param 1", 256, 48000, 1, ORBIS_AUDIO_IN_ERROR_INVALID_PARAM},
        {"param 3", 256, 48000, 3, ORBIS_AUDIO_IN_ERROR_INVALID_PARAM},
        {"44.1 kHz", 256, 44100, 2, ORBIS_AUDIO_IN_ERROR_INVALID_FREQ},
        {"all wrong", 0, 44100, 3, ORBIS_AUDIO_IN_ERROR_INVALID_SIZE},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.name);
        const s32 handle = Open(c.len, c.freq, c.param);
        if (c.want == 0) {
            ASSERT_GE(handle, 0);
            EXPECT_EQ(sceAudioInClose(handle), 0);
        } else {
            EXPECT_EQ(handle, c.want);
        }
    }
    // This second way to open applies the same size limit. Its port stays open until TearDown
    // resets the library.
    EXPECT_GE(sceAudioInHqOpen(1, 0, 0, 256, 48000, 2), 0);
    EXPECT_EQ(sceAudioInHqOpen(1, 0, 0, 0, 48000, 2), ORBIS_AUDIO_IN_ERROR_INVALID_SIZE);
}

TEST_F(AudioInTest, SevenPortsAtMostAndFreedIdsComeBack) {
    Mic("None");
    std::vector<s32> handles;
    for (int i = 0; i < 7; ++i) {
        handles.push_back(Open());
        // The low byte of a handle is the port id, here 0 to 6, under the marker 0x30 in the top
        // byte.
        EXPECT_EQ(handles.back(), 0x30000000 + i);
    }
    ::Test::LogCapture log;
    EXPECT_EQ(Open(), ORBIS_AUDIO_IN_ERROR_PORT_FULL);
    EXPECT_TRUE(log.Contains("No free audio input ports available"));
    // With the other six ports still open, id 2 is the one free id, so the next open must return
    // it.
    EXPECT_EQ(sceAudioInClose(handles[2]), 0);
    EXPECT_EQ(Open(), 0x30000002);
}

TEST_F(AudioInTest, HandlesAreCheckedAndAWideTypeStillCloses) {
    Mic("None");
    // A type from 0x100 up: only its low byte is in the handle, so the port can be used and
    // closed like any other.
    const s32 wide = Open(256, 48000, 2, 0x105);
    ASSERT_GE(wide, 0);
    // The low byte of 0x105 is 5 and lands in bits 16 to 23, with port id 0 below it.
    EXPECT_EQ(wide, 0x30050000);
    std::vector<s16> buffer(512);
    EXPECT_EQ(sceAudioInInput(wide, buffer.data()), 256);
    EXPECT_EQ(sceAudioInClose(wide), 0);
    // The handle is still well formed, so the error is about the closed port and not about the
    // handle.
    EXPECT_EQ(sceAudioInClose(wide), ORBIS_AUDIO_IN_ERROR_NOT_OPENED);
    EXPECT_EQ(sceAudioInInput(wide, buffer.data()), ORBIS_AUDIO_IN_ERROR_NOT_OPENED);
    EXPECT_EQ(sceAudioInGetSilentState(wide), ORBIS_AUDIO_IN_ERROR_NOT_OPENED);

    const s32 handle = Open();
    ASSERT_EQ(handle, 0x30000000);
    struct Case {
        const char* name;
        s32 handle;
        s32 want;
    };
    // Ids end at 6, so 7 is refused, as is a wrong marker. The last two rows reach port 0, opened
    // just above: the type bits are not compared with the port's type, and bit 31 on top of 0x30
    // does not spoil the marker.
    constexpr Case Cases[] = {
        {"port 7", 0x30000007, ORBIS_AUDIO_IN_ERROR_INVALID_HANDLE},
        {"marker 0x20", 0x20000000, ORBIS_AUDIO_IN_ERROR_INVALID_HANDLE},
        {"no marker", 0, ORBIS_AUDIO_IN_ERROR_INVALID_HANDLE},
        {"other type bits", 0x30420000, 256},
        {"bit 31 set", static_cast<s32>(0xB0000000), 256},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sceAudioInInput(c.handle, buffer.data()), c.want);
    }
    EXPECT_EQ(sceAudioInInput(handle, nullptr), ORBIS_AUDIO_IN_ERROR_INVALID_POINTER);
    ::Test::BadPages pages;
    ::Test::ForEachBadPointer("buffer", true, [&](::Test::BadPointer kind) {
        // The size asked for is that of a full read: 256 frames of two 2-byte samples are 1024
        // bytes.
        EXPECT_EQ(sceAudioInInput(handle, pages.Get(kind, 1024)),
                  ORBIS_AUDIO_IN_ERROR_INVALID_POINTER);
    });
}

} // namespace
