// The SDL back end on SDL's disk driver, which writes what a device plays to a file: the eight
// formats fed tones that sox made come out as sox's own conversion (with its remix for the Std
// order and the stereo downmix), the slider scales them, "None" plays nothing at the normal
// pace, and absent device names fall back to the default device. The converters are checked
// on their own against exact values.

#include "core/emulator_settings.h"
#include "core/libraries/audio/audio_converters.h"
#include "core/libraries/audio/sdl_audio_out.h"
#include "core/libraries/kernel/time.h"
#include "core/loader/symbols_resolver.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <SDL.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace Libraries::AudioOut;
using namespace std::chrono_literals;

namespace {

void Shell(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::vector<u8> ReadFile(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> AsFloats(const std::vector<u8>& bytes) {
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// The process clock the ports stamp and pace with, started as the program starts it (its
// frequency is measured once, before the first reading).
const bool ProcessClockStarted = [] {
    Core::Loader::SymbolsResolver symbols;
    Libraries::Kernel::RegisterTime(&symbols);
    return Libraries::Kernel::sceKernelGetProcessTime() < 60'000'000;
}();

constexpr u32 Frames = 1024;
constexpr u32 Buffers = 10;

class SdlDiskOutput : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before SDL's audio starts: the driver is chosen once per process.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        // The disk device writes one buffer per 30 ms, slower than the port's 21.3 ms: what is
        // queued is played whole, without gaps.
        setenv("SDL_DISKAUDIODELAY", "30", 1);
        dir = new ::Test::TempDir;
        // Devices opened without a file of their own write here, not into the working folder.
        setenv("SDL_DISKAUDIOFILE", (dir->Path() / "default.raw").c_str(), 1);
        backend = new SDLAudioOut;
    }
    static void TearDownTestSuite() {
        delete backend;
        delete dir;
    }
    void SetUp() override { Settings()->SetVolumeSlider(100); }
    void TearDown() override {
        Settings()->SetVolumeSlider(100);
        Settings()->SetSdlMainOutputDevice("Default Device");
        Settings()->SetSdlPadSpkOutputDevice("Default Device");
        SetDeviceChannelProbeForTests({});
    }
    static std::shared_ptr<EmulatorSettingsImpl> Settings() {
        return EmulatorSettingsImpl::GetInstance();
    }

    static std::unique_ptr<PortOut> Port(OrbisAudioOutParamFormat format,
                                         OrbisAudioOutPort type = OrbisAudioOutPort::Main) {
        auto port = std::make_unique<PortOut>();
        port->type = type;
        port->format_info = FormatInfo::Of(format);
        port->buffer_frames = Frames;
        return port;
    }

    /// The port's buffers played on the disk device, as the device's float samples.
    static std::vector<float> Play(const PortOut& port, const std::vector<u8>& input,
                                   const char* file, bool* playing = nullptr) {
        const auto path = dir->Path() / file;
        ::Test::ScopedEnv out{"SDL_DISKAUDIOFILE", path.string()};
        {
            SDLPortBackend sdl{port};
            if (playing) {
                *playing = sdl.Playing();
            }
            const u32 bytes = port.BufferBytes();
            for (u32 offset = 0; offset + bytes <= input.size(); offset += bytes) {
                sdl.Output(input.data() + offset);
            }
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (sdl.QueuedBytes() != 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
            }
        }
        return AsFloats(ReadFile(path));
    }

    /// The tone as the port's format (sox-made), and sox's float conversion of it.
    struct Tone {
        std::vector<u8> input;
        std::vector<float> want;
    };
    static Tone MakeTone(const FormatInfo& format, const std::string& remix = "") {
        const std::string d = dir->Path().string();
        const std::string kind = format.is_float ? "-e floating-point -b 32" : "-e signed -b 16";
        const std::string raw = "-t raw -r 48000 -c " + std::to_string(format.num_channels) + " ";
        std::string tones;
        for (u32 c = 0; c < format.num_channels; ++c) {
            tones += " sine " + std::to_string(300 + 110 * c);
        }
        Shell("cd '" + d + "' && sox -D -n " + raw + kind + " in.raw synth " +
              std::to_string(Frames * Buffers) + "s" + tones + " vol 0.3 && sox -D " + raw + kind +
              " in.raw -t raw -e floating-point -b 32 want.raw " + remix);
        return {ReadFile(dir->Path() / "in.raw"), AsFloats(ReadFile(dir->Path() / "want.raw"))};
    }

    /// The played samples without the device buffers that were all silence (those before the
    /// tone, after it, and any the device played while a late port had nothing queued) equal
    /// want x scale within 1e-6. The device takes whole port buffers, one per period.
    static void ExpectPlayed(const std::vector<float>& played, const std::vector<float>& want,
                             u32 channels, float scale) {
        const std::size_t chunk = std::size_t{Frames} * channels;
        std::vector<float> heard;
        for (std::size_t at = 0; at + chunk <= played.size(); at += chunk) {
            const auto begin = played.begin() + static_cast<std::ptrdiff_t>(at);
            const auto end = begin + static_cast<std::ptrdiff_t>(chunk);
            if (std::any_of(begin, end, [](float x) { return x != 0.0f; })) {
                heard.insert(heard.end(), begin, end);
            }
        }
        ASSERT_FALSE(heard.empty()) << "nothing was heard";
        ASSERT_EQ(heard.size(), want.size()) << "the tone was cut short or played twice";
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            if (std::fabs(heard[i] - want[i] * scale) > 1e-6f && wrong++ < 5) {
                ADD_FAILURE() << "sample " << i << ": " << heard[i] << " against "
                              << want[i] * scale;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }

    static inline ::Test::TempDir* dir = nullptr;
    static inline SDLAudioOut* backend = nullptr;
};

TEST_F(SdlDiskOutput, EveryFormatReachesTheDeviceAsSoxConvertsIt) {
    struct Case {
        const char* name;
        OrbisAudioOutParamFormat format;
        const char* remix;
    };
    const Case Cases[] = {
        {"S16Mono", OrbisAudioOutParamFormat::S16Mono, ""},
        {"S16Stereo", OrbisAudioOutParamFormat::S16Stereo, ""},
        {"S16_8CH", OrbisAudioOutParamFormat::S16_8CH, ""},
        {"FloatMono", OrbisAudioOutParamFormat::FloatMono, ""},
        {"FloatStereo", OrbisAudioOutParamFormat::FloatStereo, ""},
        {"Float_8CH", OrbisAudioOutParamFormat::Float_8CH, ""},
        {"S16_8CH_Std", OrbisAudioOutParamFormat::S16_8CH_Std, "remix 1 2 3 4 7 8 5 6"},
        {"Float_8CH_Std", OrbisAudioOutParamFormat::Float_8CH_Std, "remix 1 2 3 4 7 8 5 6"},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.name);
        const auto port_record = Port(c.format);
        const PortOut& port = *port_record;
        const Tone tone = MakeTone(port.format_info, c.remix);
        ASSERT_EQ(tone.input.size(), std::size_t{Frames} * Buffers * port.format_info.FrameBytes());
        bool playing = false;
        const auto played = Play(port, tone.input, "out.raw", &playing);
        EXPECT_TRUE(playing);
        ExpectPlayed(played, tone.want, port.format_info.num_channels, 1.0f);
    }
}

TEST_F(SdlDiskOutput, EightChannelsOnAStereoDeviceAreMixedDown) {
    std::vector<const char*> asked;
    SetDeviceChannelProbeForTests([&](const char* device) -> std::optional<int> {
        asked.push_back(device);
        return 2;
    });
    const char* Downmix = "remix 1,3v0.7071,5v0.7071,7v0.7071 2,3v0.7071,6v0.7071,8v0.7071";
    for (const auto format :
         {OrbisAudioOutParamFormat::S16_8CH, OrbisAudioOutParamFormat::Float_8CH_Std}) {
        SCOPED_TRACE(FormatName(static_cast<u32>(format)));
        const auto port_record = Port(format);
        const PortOut& port = *port_record;
        const Tone tone = MakeTone(port.format_info, Downmix);
        ::Test::LogCapture log;
        const auto played = Play(port, tone.input, "downmix.raw");
        EXPECT_TRUE(log.Contains("using PS4-accurate 8ch->stereo downmix"));
        ExpectPlayed(played, tone.want, 2, 1.0f);
    }
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], nullptr) << "the default device was probed";

    // Mono and stereo ports are never mixed, and a device of more channels is not either.
    asked.clear();
    EXPECT_FALSE(SDLPortBackend{*Port(OrbisAudioOutParamFormat::S16Stereo)}.Downmix());
    EXPECT_TRUE(asked.empty());
    SetDeviceChannelProbeForTests([](const char*) -> std::optional<int> { return 6; });
    EXPECT_FALSE(SDLPortBackend{*Port(OrbisAudioOutParamFormat::S16_8CH)}.Downmix());
    SetDeviceChannelProbeForTests([](const char*) -> std::optional<int> { return {}; });
    EXPECT_FALSE(SDLPortBackend{*Port(OrbisAudioOutParamFormat::S16_8CH)}.Downmix());
}

TEST_F(SdlDiskOutput, TheSliderScalesWhatIsHeard) {
    Settings()->SetVolumeSlider(50);
    const auto port_record = Port(OrbisAudioOutParamFormat::S16Stereo);
    const PortOut& port = *port_record;
    const Tone tone = MakeTone(port.format_info);
    ExpectPlayed(Play(port, tone.input, "half.raw"), tone.want, 2, 0.5f);
}

TEST_F(SdlDiskOutput, ChannelVolumesSetTheGain) {
    auto port_record = Port(OrbisAudioOutParamFormat::S16Stereo);
    PortOut& port = *port_record;
    SDLPortBackend sdl{port};
    ASSERT_TRUE(sdl.Playing());
    EXPECT_FLOAT_EQ(sdl.CurrentGain(), 1.0f);
    // Only the port's own channels count: channel 2 of a stereo port is not one.
    sdl.SetVolume({16384, 8192, 32768, 0, 0, 0, 0, 0});
    EXPECT_FLOAT_EQ(sdl.CurrentGain(), 0.5f);
    sdl.SetVolume({0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FLOAT_EQ(sdl.CurrentGain(), 0.0f);
    sdl.SetVolume({16400, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FLOAT_EQ(sdl.CurrentGain(), 16400 / 32768.0f);
    sdl.SetVolume({16410, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FLOAT_EQ(sdl.CurrentGain(), 16400 / 32768.0f) << "a change under 0.001 is kept out";
}

TEST_F(SdlDiskOutput, ADisabledDeviceIsSilentAtTheNormalPace) {
    Settings()->SetSdlMainOutputDevice("None");
    Settings()->SetSdlPadSpkOutputDevice("No Such Device");
    ::Test::LogCapture log;
    const auto port_record = Port(OrbisAudioOutParamFormat::S16Stereo);
    const PortOut& port = *port_record;
    SDLPortBackend sdl{port};
    EXPECT_FALSE(sdl.Playing());
    EXPECT_TRUE(log.Contains("Audio device disabled for port type 0"));
    EXPECT_TRUE(log.Contains("Failed to initialize SDL audio backend"));
    // A port without a device is paced by its output thread alone; the back end does nothing.
    std::vector<u8> buffer(port.BufferBytes());
    sdl.Output(buffer.data());
    sdl.SetVolume({});

    // The pad speaker reads its own setting: an absent name falls back to the default device.
    log.Clear();
    SDLPortBackend pad{*Port(OrbisAudioOutParamFormat::S16Mono, OrbisAudioOutPort::PadSpk)};
    EXPECT_TRUE(pad.Playing());
    EXPECT_TRUE(log.Contains("Audio device 'No Such Device' not found, using default"));
}

TEST_F(SdlDiskOutput, DeviceNamesMatchExactly) {
    // The disk driver has one device; its name opens it, another case of it falls back.
    std::string name;
    ASSERT_GE(SDL_GetNumAudioDevices(0), 1);
    name = SDL_GetAudioDeviceName(0, 0);
    ::Test::LogCapture log;
    Settings()->SetSdlMainOutputDevice(name);
    EXPECT_TRUE(SDLPortBackend{*Port(OrbisAudioOutParamFormat::S16Stereo)}.Playing());
    EXPECT_FALSE(log.Contains("not found"));
    std::string upper = name;
    for (auto& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    Settings()->SetSdlMainOutputDevice(upper);
    EXPECT_TRUE(SDLPortBackend{*Port(OrbisAudioOutParamFormat::S16Stereo)}.Playing());
    EXPECT_TRUE(log.Contains("not found, using default"));
}

TEST_F(SdlDiskOutput, OutputsArePacedToThePeriod) {
    const auto port_record = Port(OrbisAudioOutParamFormat::S16Stereo);
    const PortOut& port = *port_record;
    ::Test::ScopedEnv out{"SDL_DISKAUDIOFILE", (dir->Path() / "pace.raw").string()};
    SDLPortBackend sdl{port};
    std::vector<u8> buffer(port.BufferBytes());
    sdl.Output(buffer.data()); // the first sets the deadline without waiting
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        sdl.Output(buffer.data());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Each call waits until 10 us before the previous call's deadline: nine periods at least.
    EXPECT_GE(seconds, 9 * Frames / 48000.0 - 0.0001);
    EXPECT_LT(seconds, 10 * Frames / 48000.0 + 0.5);
}

TEST_F(SdlDiskOutput, TheDeviceStartsOnACushionAndABackedUpQueueLosesOnlyItsOldest) {
    const auto port_record = Port(OrbisAudioOutParamFormat::S16Stereo);
    const PortOut& port = *port_record;
    const auto path = dir->Path() / "backed_up.raw";
    ::Test::ScopedEnv out{"SDL_DISKAUDIOFILE", path.string()};
    // A device that plays a buffer per 250 ms, far slower than the port.
    ::Test::ScopedEnv slow{"SDL_DISKAUDIODELAY", "250"};
    constexpr int Count = 24;
    {
        SDLPortBackend sdl{port};
        // The cushion is three buffers of the device's floats; the threshold twice that.
        const u32 buffer_bytes = Frames * 2 * 4;
        const u32 cushion = 3 * buffer_bytes;
        EXPECT_EQ(sdl.QueueThreshold(), 2 * cushion);
        std::vector<s16> buffer(Frames * 2);
        for (int k = 1; k <= Count; ++k) {
            std::fill(buffer.begin(), buffer.end(), static_cast<s16>(k * 100));
            sdl.Output(buffer.data());
            if (k == 1) {
                // Started with the cushion queued: silence ahead of the first buffer.
                EXPECT_GE(sdl.QueuedBytes(), 2 * buffer_bytes);
            }
            EXPECT_LT(sdl.QueuedBytes(), sdl.QueueThreshold()) << "after buffer " << k;
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (sdl.QueuedBytes() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
    }
    // Each played buffer is one of the port's, whole; they come in order, none twice, and
    // the newest cushion's worth (the last three) is all there.
    const auto played = AsFloats(ReadFile(path));
    std::vector<int> order;
    for (std::size_t at = 0; at + Frames * 2 <= played.size(); at += Frames * 2) {
        const float first = played[at];
        if (first == 0.0f) {
            continue;
        }
        for (std::size_t i = at; i < at + Frames * 2; ++i) {
            ASSERT_EQ(played[i], first) << "a buffer was cut";
        }
        order.push_back(static_cast<int>(std::lround(first * 32768.0f / 100.0f)));
    }
    ASSERT_GE(order.size(), 3u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) &&
                std::adjacent_find(order.begin(), order.end()) == order.end())
        << "played out of order or twice";
    EXPECT_EQ(std::vector<int>(order.end() - 3, order.end()),
              (std::vector<int>{Count - 2, Count - 1, Count}));
    EXPECT_LT(order.size(), static_cast<std::size_t>(Count)) << "nothing was dropped";
}

// A device that ran dry gets no more silence ahead of the late buffer than it already played:
// a buffer late by less than a period goes straight in.
TEST_F(SdlDiskOutput, ABufferThatFindsTheQueueEmptyIsQueuedWithoutTheCushion) {
    const auto port_record = Port(OrbisAudioOutParamFormat::S16Stereo);
    ::Test::ScopedEnv out{"SDL_DISKAUDIOFILE", (dir->Path() / "dry.raw").string()};
    SDLPortBackend sdl{*port_record};
    const u32 buffer_bytes = Frames * 2 * 4;
    std::vector<s16> buffer(Frames * 2, 1000);
    const auto fed = std::chrono::steady_clock::now();
    sdl.Output(buffer.data());
    EXPECT_EQ(sdl.QueuedBytes(), 3 * buffer_bytes) << "the start's cushion";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sdl.QueuedBytes() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(sdl.QueuedBytes(), 0u);
    sdl.Output(buffer.data());
    const u32 queued = sdl.QueuedBytes();
    // The device cannot run dry before the cushion's three periods from the first buffer have
    // passed, by the clock: silence is owed only for the periods past that. Measured from the
    // clock, not from when this thread saw the queue empty: on a busy machine the disk device
    // falls behind the clock, so the queue empties later than the program (rightly, for a
    // device that plays in real time) reckons the device ran dry.
    const double period = double{Frames} / 48000.0;
    const double late =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fed).count() -
        3 * period;
    const auto late_periods = static_cast<u32>(std::max(late, 0.0) / period);
    EXPECT_LE(queued, (1 + std::min(late_periods, 2u)) * buffer_bytes);
}

TEST(SdlUnderrun, SilenceAheadOfABufferIsNoLongerThanTheGapAlreadyHeard) {
    struct Case {
        const char* name;
        bool started;
        u64 lateness_us;
        u32 want;
    };
    constexpr u64 Period = 21'333;
    const Case cases[] = {
        {"the start: the cushion less the buffer", false, 0, 2},
        {"on time", true, 0, 0},
        {"late by 13 ms", true, 13'000, 0},
        {"late by just under a period", true, Period - 1, 0},
        {"late by a period and a half", true, Period * 3 / 2, 1},
        {"late by a second: the cushion at most", true, 1'000'000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SilentBuffersAhead(c.started, c.lateness_us, Period, 3), c.want);
    }
    EXPECT_EQ(SilentBuffersAhead(true, 1'000'000, Period, 1), 0u) << "a cushion of one buffer";
}

TEST(AudioConverters, SamplesBecomeFloatWithTheGainAndNothingClipped) {
    const s16 s16_in[] = {-32768, 32767, 0, 16384};
    float out[16];
    ConvertS16StereoToFloat(s16_in, out, 2, 1.0f);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 32767.0f / 32768.0f);
    EXPECT_EQ(out[3], 0.5f);
    ConvertS16MonoToFloat(s16_in, out, 4, 0.5f);
    EXPECT_EQ(out[0], -0.5f);
    const float loud[] = {2.5f, -3.0f};
    CopyFloatStereo(loud, out, 1, 1.0f);
    EXPECT_EQ(out[0], 2.5f) << "float input is not clipped";
    CopyFloatStereo(loud, out, 1, 0.5f);
    EXPECT_EQ(out[1], -1.5f);

    // The downmix: left = (k s2 + s0) + k (s4 + s6), right alike; the low-frequency channel
    // is dropped.
    const s16 frame[8] = {1000, -2000, 3000, 32767, 400, 500, -600, 700};
    DownmixS16ToStereo(frame, out, 1, 1.0f);
    const float k = DownmixWeight;
    EXPECT_EQ(out[0], ((k * 3000.0f + 1000.0f) + k * static_cast<float>(400 - 600)) / 32768.0f);
    EXPECT_EQ(out[1], ((k * 3000.0f - 2000.0f) + k * static_cast<float>(500 + 700)) / 32768.0f);
    const s16 lfe_only[8] = {0, 0, 0, 32767, 0, 0, 0, 0};
    DownmixS16ToStereo(lfe_only, out, 1, 1.0f);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);

    // The Std order exchanges channels 4 and 5 with 6 and 7.
    const float std_frame[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    CopyFloatStd(std_frame, out, 1, 1.0f);
    const float host[8] = {0, 1, 2, 3, 6, 7, 4, 5};
    EXPECT_EQ(std::memcmp(out, host, sizeof(host)), 0);
}

TEST(AudioConverters, EachFormatHasItsConverter) {
    struct Case {
        OrbisAudioOutParamFormat format;
        bool downmix;
        SampleConverter want;
    };
    const Case Cases[] = {
        {OrbisAudioOutParamFormat::S16Mono, false, &ConvertS16MonoToFloat},
        {OrbisAudioOutParamFormat::S16Mono, true, nullptr},
        {OrbisAudioOutParamFormat::S16Stereo, false, &ConvertS16StereoToFloat},
        {OrbisAudioOutParamFormat::S16_8CH, false, &ConvertS16MultiToFloat},
        {OrbisAudioOutParamFormat::S16_8CH, true, &DownmixS16ToStereo},
        {OrbisAudioOutParamFormat::S16_8CH_Std, false, &ConvertS16StdToFloat},
        {OrbisAudioOutParamFormat::S16_8CH_Std, true, &DownmixS16ToStereo},
        {OrbisAudioOutParamFormat::FloatMono, false, &CopyFloatMono},
        {OrbisAudioOutParamFormat::FloatStereo, true, nullptr},
        {OrbisAudioOutParamFormat::Float_8CH, false, &CopyFloatMulti},
        {OrbisAudioOutParamFormat::Float_8CH_Std, false, &CopyFloatStd},
        {OrbisAudioOutParamFormat::Float_8CH_Std, true, &DownmixFloatToStereo},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(FormatName(static_cast<u32>(c.format)));
        EXPECT_EQ(SelectConverter(FormatInfo::Of(c.format), c.downmix), c.want);
    }
}

} // namespace
