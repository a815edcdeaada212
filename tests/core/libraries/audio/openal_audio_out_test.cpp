// The OpenAL device manager and back end on OpenAL's wave-file output (no sound card needed):
// one device per key with counted ports, the buffer format and converter chosen per port
// format, the six-buffer rotation and its pacing, inert ports, the source gain, and a tone that
// reaches the written file sample for sample.

#include "common/env_switch.h"
#include "core/emulator_settings.h"
#include "core/libraries/audio/openal_audio_out.h"
#include "core/libraries/audio/openal_manager.h"
#include "core/libraries/kernel/time.h"
#include "core/loader/symbols_resolver.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace Libraries::AudioOut;
using namespace std::chrono_literals;

namespace {

// OpenAL reads its configuration once, at its first call: the wave writer into a temporary
// file, and no configuration from the user's folders.
::Test::TempDir& Dir() {
    static ::Test::TempDir dir;
    return dir;
}
std::filesystem::path WaveFile() {
    return Dir().Path() / "out.wav";
}
const bool OpenALConfigured = [] {
    const auto conf = Dir().Path() / "alsoft.conf";
    std::ofstream{conf} << "[general]\ndrivers = wave\nfrequency = 48000\n"
                        << "[wave]\nfile = " << WaveFile().string() << "\n";
    setenv("ALSOFT_CONF", conf.c_str(), 1);
    setenv("HOME", Dir().Path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", Dir().Path().c_str(), 1);
    setenv("XDG_CONFIG_DIRS", Dir().Path().c_str(), 1);
    return true;
}();

// The process clock the back end paces with, started as the program starts it.
const bool ProcessClockStarted = [] {
    Core::Loader::SymbolsResolver symbols;
    Libraries::Kernel::RegisterTime(&symbols);
    return Libraries::Kernel::sceKernelGetProcessTime() < 60'000'000;
}();

constexpr u32 Frames = 1024;
constexpr std::array<s32, 8> Full{32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768};

std::shared_ptr<EmulatorSettingsImpl> Settings() {
    return EmulatorSettingsImpl::GetInstance();
}

std::unique_ptr<PortOut> Port(OrbisAudioOutParamFormat format,
                              OrbisAudioOutPort type = OrbisAudioOutPort::Main) {
    auto port = std::make_unique<PortOut>();
    port->type = type;
    port->format_info = FormatInfo::Of(format);
    port->buffer_frames = Frames;
    return port;
}

class OpenALOutput : public ::testing::Test {
protected:
    void SetUp() override { Settings()->SetVolumeSlider(100); }
    void TearDown() override {
        Settings()->SetVolumeSlider(100);
        Settings()->SetOpenalMainOutputDevice("Default Device");
        Settings()->SetOpenalPadSpkOutputDevice("Default Device");
    }
    OpenALDeviceManager& manager = OpenALDeviceManager::Instance();
};

TEST_F(OpenALOutput, PortsNamingOneDeviceShareItAndTheLastOneClosesIt) {
    ::Test::LogCapture log;
    const std::string key = manager.KeyOf("Default Device");
    EXPECT_NE(key, "Default Device"); // the library names its default device
    EXPECT_EQ(manager.KeyOf(""), key);

    ASSERT_TRUE(manager.RegisterPort("Default Device"));
    ASSERT_TRUE(manager.RegisterPort(""));
    ASSERT_TRUE(manager.RegisterPort(key));
    EXPECT_EQ(manager.PortCount("Default Device"), 3);
    EXPECT_EQ(log.Count("Created new OpenAL device '" + key + "'"), 1u);
    EXPECT_TRUE(log.Contains("Reusing OpenAL device '" + key + "', port count: 2"));
    EXPECT_TRUE(log.Contains("OpenAL mixer rate for '"));
    EXPECT_TRUE(log.Contains("OpenAL device initialized: '"));
    EXPECT_TRUE(manager.MakeContextCurrent(""));

    manager.UnregisterPort(key);
    manager.UnregisterPort("");
    EXPECT_TRUE(log.Contains("Port unregistered from '" + key + "', remaining ports: 1"));
    EXPECT_FALSE(log.Contains("Cleaning up OpenAL device"));
    EXPECT_TRUE(manager.MakeContextCurrent("Default Device"));
    manager.UnregisterPort("Default Device");
    EXPECT_TRUE(log.Contains("Cleaning up OpenAL device '" + key + "'"));
    EXPECT_EQ(manager.PortCount(""), 0);
    EXPECT_FALSE(manager.MakeContextCurrent(""));
    manager.UnregisterPort(""); // no entry: nothing changes
}

TEST_F(OpenALOutput, AMissingDeviceFallsBackUnderItsOwnNameAndNoneFails) {
    ::Test::LogCapture log;
    ASSERT_TRUE(manager.RegisterPort("No Such Device"));
    EXPECT_TRUE(log.Contains("Device 'No Such Device' not found, falling back to default"));
    EXPECT_EQ(manager.PortCount("No Such Device"), 1);
    EXPECT_EQ(manager.PortCount("Default Device"), 0);
    ASSERT_TRUE(manager.RegisterPort("No Such Device"));
    EXPECT_EQ(log.Count("not found, falling back to default"), 1u);
    ASSERT_TRUE(manager.RegisterPort("Default Device"));
    EXPECT_EQ(manager.PortCount("Default Device"), 1);
    manager.UnregisterPort("No Such Device");
    manager.UnregisterPort("No Such Device");
    manager.UnregisterPort("Default Device");
    EXPECT_EQ(manager.PortCount("No Such Device"), 0);

    log.Clear();
    EXPECT_FALSE(manager.RegisterPort("None"));
    EXPECT_TRUE(log.Contains("Failed to initialize OpenAL device 'None'"));
    EXPECT_FALSE(log.Contains("Failed to open OpenAL device"));
    EXPECT_EQ(manager.PortCount("None"), 0);
}

TEST_F(OpenALOutput, EachFormatGetsItsBufferFormatAndConverter) {
    using namespace Libraries::AudioOut::OpenAL;
    struct Case {
        OrbisAudioOutParamFormat format;
        const char* al_format;
        bool native_float;
        Converter converter;
        u32 buffer_bytes;
    };
    // This output takes eight channels directly, in both sample types.
    const Case cases[] = {
        {OrbisAudioOutParamFormat::S16Mono, "AL_FORMAT_MONO16", false, CopyS16Mono, Frames * 2},
        {OrbisAudioOutParamFormat::S16Stereo, "AL_FORMAT_STEREO16", false, CopyS16Stereo,
         Frames * 4},
        {OrbisAudioOutParamFormat::S16_8CH, "AL_FORMAT_71CHN16", false, CopyS16Multi,
         Frames * 16},
        {OrbisAudioOutParamFormat::S16_8CH_Std, "AL_FORMAT_71CHN16", false, ReorderS16MultiStd,
         Frames * 16},
        {OrbisAudioOutParamFormat::FloatMono, "AL_FORMAT_MONO_FLOAT32", true, CopyFloatMono,
         Frames * 4},
        {OrbisAudioOutParamFormat::FloatStereo, "AL_FORMAT_STEREO_FLOAT32", true,
         CopyFloatStereo, Frames * 8},
        {OrbisAudioOutParamFormat::Float_8CH, "AL_FORMAT_71CHN32", true, CopyFloatMulti,
         Frames * 32},
        {OrbisAudioOutParamFormat::Float_8CH_Std, "AL_FORMAT_71CHN32", true,
         ReorderFloatMultiStd, Frames * 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FormatName(static_cast<u32>(c.format)));
        ::Test::LogCapture log;
        const auto port = Port(c.format);
        OpenALPortBackend al{*port};
        ASSERT_TRUE(al.Playing());
        EXPECT_EQ(al.AlFormat(), alGetEnumValue(c.al_format));
        EXPECT_EQ(al.NativeFloat(), c.native_float);
        EXPECT_FALSE(al.Downmix());
        EXPECT_EQ(al.Converter(), c.converter);
        EXPECT_EQ(al.BufferBytes(), c.buffer_bytes);
        EXPECT_EQ(al.FreeBuffers(), 1u); // five buffers of silence queued
        const FormatInfo& info = port->format_info;
        EXPECT_TRUE(log.Contains(fmt::format(
            "Initialized OpenAL backend (48000 Hz, {} ch, {} format, {}) for device 'Default "
            "Device'",
            info.num_channels, info.is_float ? "float" : "int16",
            c.native_float ? "native" : "converted")));
    }
    EXPECT_EQ(manager.PortCount(""), 0);
}

TEST_F(OpenALOutput, BuffersArePacedToThePeriod) {
    const auto port = Port(OrbisAudioOutParamFormat::S16Stereo);
    OpenALPortBackend al{*port};
    ASSERT_TRUE(al.Playing());
    const std::vector<u8> silence(port->BufferBytes(), 0);
    const auto start = std::chrono::steady_clock::now();
    al.Output(silence.data()); // the sixth buffer: queued at once, no wait
    EXPECT_EQ(al.FreeBuffers(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20ms); // a wait would be a period

    constexpr int Count = 40;
    for (int i = 0; i < Count; ++i) {
        al.Output(silence.data());
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto period = std::chrono::microseconds{21333};
    // Never faster than the period; late calls on a busy machine only make it slower.
    EXPECT_GE(elapsed, period * (Count - 1));
    EXPECT_LT(elapsed, 10s);
}

TEST_F(OpenALOutput, NoneSilencesOnlyThePadSpeakerPorts) {
    Settings()->SetOpenalPadSpkOutputDevice("None");
    ::Test::LogCapture log;
    const auto pad_port = Port(OrbisAudioOutParamFormat::S16Mono, OrbisAudioOutPort::PadSpk);
    const auto main_port = Port(OrbisAudioOutParamFormat::S16Stereo);
    OpenALPortBackend pad{*pad_port};
    OpenALPortBackend main{*main_port};
    EXPECT_FALSE(pad.Playing());
    EXPECT_TRUE(main.Playing());
    EXPECT_TRUE(log.Contains("Audio device disabled for port type 4"));
    EXPECT_TRUE(log.Contains("Failed to initialize OpenAL audio backend"));

    // An inert port takes buffers and volumes at once and does nothing with them.
    const std::vector<u8> samples(pad_port->BufferBytes(), 1);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        pad.Output(samples.data());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    pad.SetVolume({});
    EXPECT_EQ(pad.CurrentGain(), 1.0f);
}

TEST_F(OpenALOutput, ChannelVolumesSliderAndFadeSetTheSourceGain) {
    const auto port = Port(OrbisAudioOutParamFormat::S16Stereo);
    OpenALPortBackend al{*port};
    ASSERT_TRUE(al.Playing());
    ASSERT_TRUE(manager.MakeContextCurrent(""));
    const auto source_gain = [&] {
        manager.MakeContextCurrent("");
        ALfloat gain = -1.0f;
        alGetSourcef(al.Source(), AL_GAIN, &gain);
        return gain;
    };
    al.SetVolume(Full);
    EXPECT_FLOAT_EQ(al.CurrentGain(), 1.0f);
    al.SetVolume({16384, 8192});
    EXPECT_FLOAT_EQ(al.CurrentGain(), 0.5f);
    EXPECT_FLOAT_EQ(source_gain(), 0.5f);
    al.SetVolume({16384 + 10, 0}); // less than 0.001 apart: left as it is
    EXPECT_FLOAT_EQ(al.CurrentGain(), 0.5f);
    al.SetVolume({0, 0, 32768, 32768}); // only the port's own two channels count
    EXPECT_FLOAT_EQ(al.CurrentGain(), 0.0f);
    EXPECT_FLOAT_EQ(source_gain(), 0.0f);

    // The slider comes in at the next volume check of a playing port.
    al.SetVolume(Full);
    Settings()->SetVolumeSlider(50);
    EXPECT_FLOAT_EQ(al.CurrentGain(), 1.0f);
    const std::vector<u8> silence(port->BufferBytes(), 0);
    al.Output(silence.data());
    EXPECT_FLOAT_EQ(al.CurrentGain(), 0.5f);
    EXPECT_FLOAT_EQ(source_gain(), 0.5f);
}

// A scripted run is one whose VANTOR_TEST_SCRIPT is set and not empty; an empty value is a
// player's run and keeps its sound.
TEST_F(OpenALOutput, TestScriptRunsMuteTheContext) {
    for (const auto& [value, want] : {std::pair{"1", 0.0f}, std::pair{"", 1.0f}}) {
        SCOPED_TRACE(value);
        ::Test::ScopedEnv script{"VANTOR_TEST_SCRIPT", value};
        Common::ClearEnvSwitchCache();
        const auto port = Port(OrbisAudioOutParamFormat::S16Stereo);
        OpenALPortBackend al{*port};
        ASSERT_TRUE(al.Playing());
        ASSERT_TRUE(manager.MakeContextCurrent(""));
        ALfloat gain = -1.0f;
        alGetListenerf(AL_GAIN, &gain);
        EXPECT_EQ(gain, want);
    }
    Common::ClearEnvSwitchCache();
}

// The output the port finds decides its layout: an eight-channel port is mixed down on a
// stereo-like output without HRTF, keeps its channels with the LFE folded into the fronts on
// one with HRTF on or on a quadraphonic one, and is handed over unchanged to a surround one.
// The outputs are stood in for: the wave writer has one layout of its own.
OpenALCapabilities g_caps;
OpenALCapabilities FakeCapabilities() {
    return g_caps;
}

TEST_F(OpenALOutput, TheOutputsLayoutAndHrtfChooseTheBufferFormat) {
    using namespace Libraries::AudioOut::OpenAL;
    using Format = OrbisAudioOutParamFormat;
    constexpr s32 Stereo = ALC_STEREO_SOFT;
    constexpr s32 Uhj = 0x19AF;       // ALC_STEREO_UHJ_SOFT
    constexpr s32 HrtfStereo = 0x19B2; // ALC_STEREO_HRTF_SOFT
    struct Case {
        const char* name;
        Format format;
        OpenALCapabilities caps;
        const char* al_format;
        bool native_float, downmix, fold_lfe;
        Converter converter;
        ALint direct; // AL_DIRECT_CHANNELS_SOFT on the source
        const char* line;
    };
    const Case cases[] = {
        {"8 float on stereo", Format::Float_8CH, {true, Stereo, 0}, "AL_FORMAT_STEREO_FLOAT32",
         true, true, false, DownmixFloatToFloatStereo, 1,
         "Stereo output: using internal 8ch->stereo downmix (float)"},
        {"8 int16 on HRTF stereo, HRTF off, no float", Format::S16_8CH, {false, HrtfStereo, {}},
         "AL_FORMAT_STEREO16", false, true, false, DownmixS16ToS16Stereo, 1,
         "Stereo output: using internal 8ch->stereo downmix (int16)"},
        {"8 int16 on UHJ with float", Format::S16_8CH_Std, {true, Uhj, 0},
         "AL_FORMAT_STEREO_FLOAT32", true, true, false, DownmixS16ToFloatStereo, 1,
         "Stereo output: using internal 8ch->stereo downmix (float)"},
        {"8 float on HRTF stereo, HRTF on", Format::Float_8CH, {true, HrtfStereo, 1},
         "AL_FORMAT_71CHN32", true, false, true, CopyFloatMulti, 0,
         "Output has no LFE channel; folding buffer LFE into fronts"},
        {"8 float on quad", Format::Float_8CH_Std, {true, ALC_QUAD_SOFT, 0}, "AL_FORMAT_71CHN32",
         true, false, true, ReorderFloatMultiStd, 2,
         "Output has no LFE channel; folding buffer LFE into fronts"},
        {"8 int16 on 5.1", Format::S16_8CH_Std, {true, ALC_5POINT1_SOFT, 0}, "AL_FORMAT_71CHN16",
         false, false, false, ReorderS16MultiStd, 2, nullptr},
        {"8 float on 7.1", Format::Float_8CH, {true, ALC_7POINT1_SOFT, 0}, "AL_FORMAT_71CHN32",
         true, false, false, CopyFloatMulti, 2, nullptr},
        {"8 float, no mode reported", Format::Float_8CH, {true, {}, {}}, "AL_FORMAT_71CHN32",
         true, false, false, CopyFloatMulti, 2, nullptr},
        {"float stereo without float buffers", Format::FloatStereo, {false, Stereo, 0},
         "AL_FORMAT_STEREO16", false, false, false, ConvertFloatToS16Stereo, 1,
         "Initialized OpenAL backend (48000 Hz, 2 ch, float format, converted)"},
        {"mono on stereo", Format::S16Mono, {true, Stereo, 0}, "AL_FORMAT_MONO16", false, false,
         false, CopyS16Mono, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_caps = c.caps;
        SetOpenALCapabilityQueryForTesting(&FakeCapabilities);
        ::Test::LogCapture log;
        const auto port = Port(c.format);
        OpenALPortBackend al{*port};
        SetOpenALCapabilityQueryForTesting(nullptr);
        ASSERT_TRUE(al.Playing());
        EXPECT_EQ(al.AlFormat(), alGetEnumValue(c.al_format));
        EXPECT_EQ(al.NativeFloat(), c.native_float);
        EXPECT_EQ(al.Downmix(), c.downmix);
        EXPECT_EQ(al.FoldsLfe(), c.fold_lfe);
        EXPECT_EQ(al.HrtfActive(), c.caps.hrtf == 1);
        EXPECT_EQ(al.Converter(), c.converter);
        ASSERT_TRUE(manager.MakeContextCurrent(""));
        // The remix mode is asked for only where the library has it (Debian's may not).
        const bool remix = alIsExtensionPresent("AL_SOFT_direct_channels_remix") == AL_TRUE;
        ALint direct = -1;
        alGetSourcei(al.Source(), AL_DIRECT_CHANNELS_SOFT, &direct);
        EXPECT_EQ(direct, c.direct == 2 && !remix ? 0 : c.direct);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Contains(c.line)) << c.line;
        }
        EXPECT_EQ(log.Contains("Stereo output:"), c.downmix);
        if (!c.downmix) {
            // (A stereo output logs the fold first, then the downmix that replaces it.)
            EXPECT_EQ(log.Contains("folding buffer LFE"), c.fold_lfe);
        }
    }
}

// The wave writer's file: a 32-bit float stream after the header's "data" chunk.
std::vector<float> WaveSamples() {
    std::ifstream in{WaveFile(), std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    const std::string_view view{bytes.data(), bytes.size()};
    const auto data = view.find("data");
    if (data == std::string_view::npos) {
        return {};
    }
    std::vector<float> samples((bytes.size() - data - 8) / 4);
    std::memcpy(samples.data(), bytes.data() + data + 8, samples.size() * 4);
    return samples;
}

TEST_F(OpenALOutput, AStereoToneReachesTheOutputUnchanged) {
    constexpr u32 Buffers = 12;
    std::vector<s16> tone(std::size_t{Frames} * Buffers * 2);
    for (std::size_t f = 0; f < tone.size() / 2; ++f) {
        tone[2 * f] = static_cast<s16>(std::lround(12000.0 * std::sin(f * 0.031)));
        tone[2 * f + 1] = static_cast<s16>(std::lround(-9000.0 * std::sin(f * 0.017)));
    }
    {
        const auto port = Port(OrbisAudioOutParamFormat::S16Stereo);
        OpenALPortBackend al{*port};
        ASSERT_TRUE(al.Playing());
        for (u32 b = 0; b < Buffers; ++b) {
            if (b == Buffers - 1) {
                // A buffer that finds every OpenAL buffer queued is dropped; the last one is
                // given a free buffer (bounded wait), so the tail below is known to be queued.
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                ALint processed = 0;
                while (al.FreeBuffers() == 0 && processed == 0 &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(5ms);
                    alGetSourcei(al.Source(), AL_BUFFERS_PROCESSED, &processed);
                }
            }
            al.Output(tone.data() + std::size_t{b} * Frames * 2);
        }
        // What is queued plays out before the device closes: the source stops once its queue
        // has been mixed (bounded, for a machine busy enough to mix slowly).
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        ALint state = AL_PLAYING;
        while (state == AL_PLAYING && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            alGetSourcei(al.Source(), AL_SOURCE_STATE, &state);
        }
        EXPECT_NE(state, AL_PLAYING);
        // The device writes what it has mixed a period or more later.
        std::this_thread::sleep_for(400ms);
    }
    const std::vector<float> played = WaveSamples();
    std::size_t first = 0;
    while (first < played.size() && played[first] == 0.0f) {
        ++first;
    }
    first &= ~std::size_t{1};
    // The first tone frame is (0, 0): the tone starts one frame before the first non-zero one.
    ASSERT_GE(first, 2u);
    first -= 2;
    // Buffers reach the output whole and in order. The game's second buffer finds all six
    // OpenAL buffers queued (five of silence) and is dropped; later ones may be too on a busy
    // machine, but nothing else is lost or changed.
    const std::size_t chunk = std::size_t{Frames} * 2;
    std::vector<u32> heard;
    u32 next = 0;
    for (std::size_t at = first; at + chunk <= played.size() && next < Buffers; at += chunk) {
        const auto matches = [&](u32 b) {
            for (std::size_t i = 0; i < chunk; ++i) {
                if (std::fabs(played[at + i] - tone[b * chunk + i] / 32768.0f) > 1e-4f) {
                    return false;
                }
            }
            return true;
        };
        u32 b = next;
        while (b < Buffers && !matches(b)) {
            ++b;
        }
        if (b == Buffers) {
            break;
        }
        heard.push_back(b);
        next = b + 1;
    }
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), 0u);
    EXPECT_EQ(heard.back(), Buffers - 1);
    EXPECT_GE(heard.size(), Buffers / 2);
}

} // namespace
