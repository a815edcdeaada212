// The OpenAL back end's port: registration with the device manager, the buffer format and
// converter for the port's data and the output's layout, the six-buffer rotation with underrun
// restarts, pacing on the process clock and the source gain. A port whose set-up failed keeps
// no source and consumes its buffers silently at the output thread's pace.

#include "core/libraries/audio/openal_audio_out.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/cutscene_skip.h"
#include "core/emulator_settings.h"
#include "core/libraries/audio/openal_manager.h"
#include "core/libraries/kernel/time.h"
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <algorithm>
#include <atomic>
#include <cmath>

#ifndef ALC_OUTPUT_MODE_SOFT
// Fallbacks for an alext.h that lacks the output-mode names. The values are compared with what the
// driver reports, so they have to equal the extension's own.
#define ALC_OUTPUT_MODE_SOFT 0x19AC
#define ALC_STEREO_BASIC_SOFT 0x19AE
#define ALC_STEREO_UHJ_SOFT 0x19AF
#define ALC_STEREO_HRTF_SOFT 0x19B2
#endif
#ifndef AL_REMIX_UNMATCHED_SOFT
#define AL_REMIX_UNMATCHED_SOFT 0x0002
#endif

namespace Libraries::AudioOut {

namespace {

// Microseconds of process time. The volume throttle and the output pacing both use this clock, so
// their intervals are in the same unit.
u64 NowUs() {
    return Kernel::sceKernelGetProcessTime();
}

// The slider is a percentage: 50 gives a factor of 0.5. It is read afresh on every call, so a
// changed setting is picked up without reopening the port.
float Slider() {
    return static_cast<float>(EmulatorSettingsImpl::GetInstance()->GetVolumeSlider()) * 0.01f;
}

const char* AlErrorName(ALenum error) {
    switch (error) {
    case AL_INVALID_NAME:
        return "AL_INVALID_NAME";
    case AL_INVALID_ENUM:
        return "AL_INVALID_ENUM";
    case AL_INVALID_VALUE:
        return "AL_INVALID_VALUE";
    case AL_INVALID_OPERATION:
        return "AL_INVALID_OPERATION";
    case AL_OUT_OF_MEMORY:
        return "AL_OUT_OF_MEMORY";
    default:
        return "Unknown AL error";
    }
}

// Null means the real driver is asked. Atomic because a test may set it on one thread while a port
// is being opened on another.
std::atomic<OpenALCapabilityQuery> g_capability_query{nullptr};

} // namespace

// Needs a current context, since the device is found through it. Without one, output_mode and hrtf
// stay empty, which CheckOutputLayout treats as "layout unknown" and then neither folds nor
// downmixes.
OpenALCapabilities QueryOpenALCapabilities() {
    OpenALCapabilities caps;
    caps.float32 = alIsExtensionPresent("AL_EXT_FLOAT32") == AL_TRUE;
    ALCcontext* context = alcGetCurrentContext();
    ALCdevice* device = context != nullptr ? alcGetContextsDevice(context) : nullptr;
    if (device == nullptr) {
        return caps;
    }
    if (alcIsExtensionPresent(device, "ALC_SOFT_output_mode")) {
        ALCint mode = 0;
        alcGetIntegerv(device, ALC_OUTPUT_MODE_SOFT, 1, &mode);
        caps.output_mode = mode;
    }
    if (alcIsExtensionPresent(device, "ALC_SOFT_HRTF")) {
        ALCint hrtf = 0;
        alcGetIntegerv(device, ALC_HRTF_SOFT, 1, &hrtf);
        caps.hrtf = hrtf;
    }
    return caps;
}

void SetOpenALCapabilityQueryForTesting(OpenALCapabilityQuery query) {
    g_capability_query.store(query, std::memory_order_release);
}

// Does not return null when OpenAL set-up fails: the constructor logs the error and the port still
// opens, only without a source.
std::unique_ptr<PortBackend> OpenALAudioOut::Open(PortOut& port) {
    return std::make_unique<OpenALPortBackend>(port);
}

// A failed Initialize does not throw. The object stays usable because Output and SetVolume return
// early while source is 0.
OpenALPortBackend::OpenALPortBackend(const PortOut& port)
    : frames{port.buffer_frames}, sample_rate{port.sample_rate},
      channels{port.format_info.num_channels}, is_float{port.format_info.is_float},
      is_std{port.format_info.is_std}, al_format{AL_FORMAT_STEREO16} {
    if (!Initialize(port.type)) {
        LOG_ERROR(Lib_AudioOut, "Failed to initialize OpenAL audio backend");
    }
}

// The order of steps matters: the context must be current before the capabilities are read, the
// format and layout must be settled before the sample buffers are sized and the converter chosen,
// and the AL objects come last. Returning false leaves source at 0.
bool OpenALPortBackend::Initialize(OrbisAudioOutPort type) {
    const auto settings = EmulatorSettingsImpl::GetInstance();
    device_name = type == OrbisAudioOutPort::PadSpk ? settings->GetOpenalPadSpkOutputDevice()
                                                    : settings->GetOpenalMainOutputDevice();
    auto& devices = OpenALDeviceManager::Instance();
    if (!devices.RegisterPort(device_name)) {
        if (device_name == "None") {
            LOG_INFO(Lib_AudioOut, "Audio device disabled for port type {}",
                     static_cast<s32>(type));
        } else {
            LOG_ERROR(Lib_AudioOut, "Failed to register OpenAL device '{}'", device_name);
        }
        return false;
    }
    // Set at once, so that the destructor gives the registration back even if a later step fails.
    registered = true;
    manager = &devices;
    if (!manager->MakeContextCurrent(device_name)) {
        LOG_ERROR(Lib_AudioOut, "Failed to make OpenAL context current for device '{}'",
                  device_name);
        return false;
    }
    LOG_INFO(Lib_AudioOut, "Using OpenAL device for port type {}: '{}'", static_cast<s32>(type),
             device_name);
    // Length of one buffer in microseconds, rounded to nearest: 1024 frames at 48000 Hz give
    // 21333. The 64-bit product matters from 4295 frames on, where frames x 1000000 no longer fits
    // in 32 bits.
    period_us = (u64{frames} * 1000000 + sample_rate / 2) / sample_rate;

    const OpenALCapabilityQuery query = g_capability_query.load(std::memory_order_acquire);
    const OpenALCapabilities caps = query != nullptr ? query() : QueryOpenALCapabilities();
    has_float_ext = caps.float32;
    if (has_float_ext && is_float) {
        LOG_INFO(Lib_AudioOut, "AL_EXT_FLOAT32 extension detected - using native float format");
    }
    // Drops any stale error, so that the checks in the following steps see only errors of their
    // own calls.
    alGetError();
    DetermineOpenALFormat();
    CheckOutputLayout(caps);

    // Sizes describe the data after conversion, not the game's buffer. With 1024 frames of 8
    // channels, a float downmix takes 1024 x 2 x 4 = 8192 bytes, and undownmixed S16 takes 1024 x
    // 8 x 2 = 16384.
    const u32 out_channels = downmix ? 2 : channels;
    if (native_float) {
        float_buffer.assign(std::size_t{frames} * out_channels, 0.0f);
        al_buffer_bytes = frames * out_channels * 4;
    } else {
        s16_buffer.assign(std::size_t{frames} * out_channels, 0);
        al_buffer_bytes = frames * out_channels * 2;
    }
    SelectConverter();
    if (!CreateOpenALObjects()) {
        return false;
    }

    // Replaces the 1.0 set at creation, before anything plays. current_gain mirrors the gain last
    // accepted by the source, and later updates are compared with it.
    current_gain = Slider();
    alSourcef(source, AL_GAIN, current_gain);

    // Five buffers of silence queued, one left free, and the source started.
    const std::vector<u8> silence(std::size_t{channels} * frames * (native_float ? 4 : 2), 0);
    for (u32 i = 0; i + 1 < NumBuffers; ++i) {
        const ALuint buffer = free_buffers.back();
        free_buffers.pop_back();
        // The silence is sized by the port's own channel count, so under a downmix it is longer
        // than needed; al_buffer_bytes limits what is read.
        alBufferData(buffer, al_format, silence.data(), static_cast<ALsizei>(al_buffer_bytes),
                     static_cast<ALsizei>(sample_rate));
        alSourceQueueBuffers(source, 1, &buffer);
    }
    alSourcePlay(source);

    LOG_INFO(Lib_AudioOut, "Initialized OpenAL backend ({} Hz, {} ch, {} format, {}) for device '{}'",
             sample_rate, channels, is_float ? "float" : "int16",
             native_float ? "native" : "converted", device_name);
    return true;
}

// Picks the AL format and whether samples stay float. Float is kept only with the float extension
// and a matching format; otherwise the port falls through to the S16 choices, and an 8-channel
// port without a 7.1 format ends as a stereo downmix.
void OpenALPortBackend::DetermineOpenALFormat() {
    if (is_float && has_float_ext) {
        if (channels == 1) {
            al_format = AL_FORMAT_MONO_FLOAT32;
            native_float = true;
            return;
        }
        if (channels == 2) {
            al_format = AL_FORMAT_STEREO_FLOAT32;
            native_float = true;
            return;
        }
        if (channels == 8) {
            // The 7.1 formats are looked up by name because they come from an extension; an
            // unknown name yields 0 or an error, and either one rejects it.
            const ALenum format = alGetEnumValue("AL_FORMAT_71CHN32");
            if (format != 0 && alGetError() == AL_NO_ERROR) {
                al_format = format;
                native_float = true;
                return;
            }
        }
        LOG_WARNING(Lib_AudioOut,
                    "Float format for {} channels not supported, falling back to S16 conversion",
                    channels);
    }
    native_float = false;
    if (channels == 1) {
        al_format = AL_FORMAT_MONO16;
    } else if (channels == 2) {
        al_format = AL_FORMAT_STEREO16;
    } else {
        const ALenum format = alGetEnumValue("AL_FORMAT_71CHN16");
        if (format != 0 && alGetError() == AL_NO_ERROR) {
            al_format = format;
        } else {
            LOG_WARNING(Lib_AudioOut, "7.1 format not supported, falling back to stereo");
            al_format = AL_FORMAT_STEREO16;
            downmix = true;
        }
    }
}

// May override the format chosen before, so it has to run after DetermineOpenALFormat and before
// the buffers are sized. For 8 channels, a 7.1 output changes nothing, plain stereo switches to
// the downmix, and stereo with HRTF active keeps all 8 channels but folds the LFE.
void OpenALPortBackend::CheckOutputLayout(const OpenALCapabilities& caps) {
    const bool has_mode = caps.output_mode.has_value();
    const ALCint mode = caps.output_mode.value_or(0);
    // An unreported mode must not trigger the fold: value_or(0) would otherwise pass as an output
    // without LFE.
    fold_lfe = has_mode && channels == 8 && mode != ALC_5POINT1_SOFT &&
               mode != ALC_6POINT1_SOFT && mode != ALC_7POINT1_SOFT && !downmix;
    if (fold_lfe) {
        LOG_INFO(Lib_AudioOut, "Output has no LFE channel; folding buffer LFE into fronts");
    }
    hrtf_active = caps.hrtf == 1;
    const bool stereo_out = mode == ALC_MONO_SOFT || mode == ALC_STEREO_SOFT ||
                            mode == ALC_STEREO_BASIC_SOFT || mode == ALC_STEREO_UHJ_SOFT ||
                            mode == ALC_STEREO_HRTF_SOFT;
    if (has_mode && stereo_out && !hrtf_active && channels == 8 && !downmix) {
        downmix = true;
        fold_lfe = false;
        // From here native_float describes the output alone: an S16 port is also mixed to float
        // when the extension exists. That is why SelectConverter handles all four input and output
        // pairs.
        native_float = has_float_ext;
        al_format = has_float_ext ? AL_FORMAT_STEREO_FLOAT32 : AL_FORMAT_STEREO16;
        LOG_INFO(Lib_AudioOut, "Stereo output: using internal {}ch->stereo downmix ({})",
                 channels, native_float ? "float" : "int16");
    }
}

// is_float gives the input sample type and native_float the output type. The choice must agree
// with the buffer Initialize allocated, because the converter writes there without knowing its
// size.
void OpenALPortBackend::SelectConverter() {
    using namespace OpenAL;
    if (downmix) {
        if (is_float) {
            converter = native_float ? DownmixFloatToFloatStereo : DownmixFloatToS16Stereo;
        } else {
            converter = native_float ? DownmixS16ToFloatStereo : DownmixS16ToS16Stereo;
        }
        return;
    }
    // native_float needs no test here: without a downmix it is set only for float input. The Std
    // variants matter only for 8 channels, where the last two channel pairs are swapped.
    if (!is_float) {
        converter = channels == 1   ? CopyS16Mono
                    : channels == 2 ? CopyS16Stereo
                    : is_std        ? ReorderS16MultiStd
                                    : CopyS16Multi;
    } else if (native_float) {
        converter = channels == 1   ? CopyFloatMono
                    : channels == 2 ? CopyFloatStereo
                    : is_std        ? ReorderFloatMultiStd
                                    : CopyFloatMulti;
    } else {
        converter = channels == 1   ? ConvertFloatToS16Mono
                    : channels == 2 ? ConvertFloatToS16Stereo
                    : is_std        ? ConvertFloatToS16MultiStd
                                    : ConvertFloatToS16Multi;
    }
}

// Either both the source and the buffers exist afterwards or neither does: if the buffers fail,
// the source is deleted and set back to 0, the value the other methods test.
bool OpenALPortBackend::CreateOpenALObjects() {
    ALuint name = 0;
    alGenSources(1, &name);
    if (alGetError() != AL_NO_ERROR) {
        LOG_ERROR(Lib_AudioOut, "Failed to generate OpenAL source");
        return false;
    }
    source = name;
    buffers.assign(NumBuffers, 0);
    alGenBuffers(static_cast<ALsizei>(NumBuffers), buffers.data());
    if (alGetError() != AL_NO_ERROR) {
        LOG_ERROR(Lib_AudioOut, "Failed to generate OpenAL buffers");
        alDeleteSources(1, &name);
        source = 0;
        buffers.clear();
        return false;
    }
    free_buffers.reserve(NumBuffers);
    free_buffers.assign(buffers.begin(), buffers.end());

    alSourcef(source, AL_PITCH, 1.0f);
    alSourcef(source, AL_GAIN, 1.0f);
    // The listener gain applies to the whole context, so it mutes test runs while the source gain
    // is still computed and logged as usual.
    if (Common::IsTestScriptMode()) {
        alListenerf(AL_GAIN, 0.0f);
    }
    alSource3f(source, AL_POSITION, 0.0f, 0.0f, 0.0f);
    alSource3f(source, AL_VELOCITY, 0.0f, 0.0f, 0.0f);
    alSourcei(source, AL_LOOPING, AL_FALSE);
    // With a zero position relative to the listener, the source stays centred and unattenuated
    // wherever the listener is.
    alSourcei(source, AL_SOURCE_RELATIVE, AL_TRUE);
    // Direct channels send each channel to its matching speaker, bypassing virtual positioning.
    // For 8 channels the remix mode is required, so that channels without a speaker are mixed into
    // others rather than lost; with HRTF active the virtual positioning is kept.
    if (alIsExtensionPresent("AL_SOFT_direct_channels")) {
        if (channels == 2 || downmix) {
            alSourcei(source, AL_DIRECT_CHANNELS_SOFT, AL_TRUE);
        } else if (channels == 8 && !hrtf_active &&
                   alIsExtensionPresent("AL_SOFT_direct_channels_remix")) {
            alSourcei(source, AL_DIRECT_CHANNELS_SOFT, AL_REMIX_UNMATCHED_SOFT);
        }
    }
    LOG_DEBUG(Lib_AudioOut, "Created OpenAL source {} with {} buffers", source, NumBuffers);
    return true;
}

// Only one of the two buffers is allocated, so this has to follow native_float as it stood when
// Initialize sized them.
void* OpenALPortBackend::ConvertedSamples() {
    return native_float ? static_cast<void*>(float_buffer.data())
                        : static_cast<void*>(s16_buffer.data());
}

// Runs on every buffer but looks at the gain at most once per 50 ms. It is how slider moves and
// the cutscene fade reach a playing port: slider 50, channel volume 1.0 and fade 0.5 give 0.25.
void OpenALPortBackend::UpdateVolumeIfChanged() {
    const u64 now = NowUs();
    if (now - last_volume_check_us < 50000) {
        return;
    }
    last_volume_check_us = now;
    const float gain = Slider() * channel_volume *
                       Core::CutsceneSkip::g_audio_fade.load(std::memory_order_relaxed);
    if (std::fabs(gain - current_gain) <= 0.001f) {
        return;
    }
    alSourcef(source, AL_GAIN, gain);
    // current_gain changes only on success, so a failed update is tried again at a later check.
    if (const ALenum error = alGetError(); error == AL_NO_ERROR) {
        current_gain = gain;
        LOG_DEBUG(Lib_AudioOut, "Updated audio gain to {:.3f}", gain);
    } else {
        LOG_ERROR(Lib_AudioOut, "Failed to set audio gain: {}", AlErrorName(error));
    }
}

// Adds channel 3 to the two fronts and then clears it, working in place on converted samples.
// Float sums may pass 1.0, while S16 sums are clamped: front 30000 with LFE 10000 makes 37071,
// stored as 32767.
void OpenALPortBackend::FoldLfe() {
    constexpr float K = 0.7071f;
    if (native_float) {
        for (u32 f = 0; f < frames; ++f) {
            float* s = &float_buffer[std::size_t{f} * 8];
            s[0] += K * s[3];
            s[1] += K * s[3];
            s[3] = 0.0f;
        }
        return;
    }
    const auto mix = [](s16 front, s16 lfe) {
        const float v = std::clamp(static_cast<float>(front) + K * static_cast<float>(lfe),
                                   -32768.0f, 32767.0f);
        return static_cast<s16>(v);
    };
    for (u32 f = 0; f < frames; ++f) {
        s16* s = &s16_buffer[std::size_t{f} * 8];
        s[0] = mix(s[0], s[3]);
        s[1] = mix(s[1], s[3]);
        s[3] = 0;
    }
}

// Converts one buffer, reclaims played ones, queues the new one, restarts a stalled source and
// then sleeps to hold the pace. The caller's buffer is not used after the conversion.
void OpenALPortBackend::Output(const void* buffer) {
    // The source test comes first because manager may be null when set-up failed; a nonzero source
    // implies a valid manager.
    if (source == 0 || buffer == nullptr || converter == nullptr ||
        !manager->MakeContextCurrent(device_name)) {
        return;
    }
    UpdateVolumeIfChanged();
    // Taken before the conversion, so the time spent converting and queueing counts as part of the
    // period instead of adding to it.
    const s64 t = static_cast<s64>(NowUs());
    converter(buffer, ConvertedSamples(), frames);
    if (fold_lfe) {
        FoldLfe();
    }

    ALint processed = 0;
    alGetSourcei(source, AL_BUFFERS_PROCESSED, &processed);
    // Played buffers must be unqueued before they can be refilled. An error ends the loop, since
    // the returned name could not be relied on.
    while (processed > 0) {
        ALuint done = 0;
        alSourceUnqueueBuffers(source, 1, &done);
        if (alGetError() != AL_NO_ERROR) {
            break;
        }
        free_buffers.push_back(done);
        --processed;
    }
    // With no free buffer this period's samples are dropped, but the pacing below still applies.
    if (!free_buffers.empty()) {
        const ALuint next = free_buffers.back();
        free_buffers.pop_back();
        alBufferData(next, al_format, ConvertedSamples(), static_cast<ALsizei>(al_buffer_bytes),
                     static_cast<ALsizei>(sample_rate));
        alSourceQueueBuffers(source, 1, &next);
    }

    ALint state = 0;
    ALint queued = 0;
    alGetSourcei(source, AL_SOURCE_STATE, &state);
    alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
    // A source that runs out of data stops by itself and does not resume when more is queued. The
    // check follows the queueing so that there is something to play.
    if (state != AL_PLAYING && queued > 0) {
        LOG_DEBUG(Lib_AudioOut, "Audio underrun detected (queued: {}), restarting source",
                  queued);
        alSourcePlay(source);
    }

    // Starts the schedule afresh, without sleeping, on the first call, when the queue is nearly
    // empty and needs the next buffer soon, or when the call is over 100 ms late and catching up
    // would rush many buffers.
    if (queued <= 1 || next_deadline_us == 0 || t - next_deadline_us >= 100001) {
        next_deadline_us = t + static_cast<s64>(period_us);
        return;
    }
    const s64 d = t - next_deadline_us;
    const s64 wake = next_deadline_us - 10;
    // Advances from the old deadline, not from t, so small delays do not add up. With deadline
    // 50000, t 30000 and period 21333, the call sleeps until 49990 and the next deadline is 71333.
    next_deadline_us += static_cast<s64>(period_us);
    if (d <= -11) {
        // Until 10 µs before the previous deadline; never shorter.
        for (s64 now = static_cast<s64>(NowUs()); now < wake; now = static_cast<s64>(NowUs())) {
            Common::HighResolutionSleep((wake - now) * 1000);
        }
    }
}

// A source has a single gain, so the loudest of the port's channels stands for all, and
// differences between channels are not reproduced. Volumes 16384 and 8192 give 0.5; with the
// slider at 80 the gain is 0.4.
void OpenALPortBackend::SetVolume(const std::array<s32, 8>& volumes) {
    if (source == 0 || !manager->MakeContextCurrent(device_name)) {
        return;
    }
    float loudest = 0.0f;
    for (u32 i = 0; i < std::min<u32>(channels, 8); ++i) {
        loudest = std::max(loudest, static_cast<float>(volumes[i]) / 32768.0f);
    }
    // Stored before the early return, because UpdateVolumeIfChanged multiplies by it later even if
    // the gain is unchanged now.
    channel_volume = loudest;
    const float slider = Slider();
    const float gain = slider * channel_volume;
    if (std::fabs(gain - current_gain) < 0.001f) {
        return;
    }
    alSourcef(source, AL_GAIN, gain);
    if (const ALenum error = alGetError(); error == AL_NO_ERROR) {
        current_gain = gain;
        LOG_DEBUG(Lib_AudioOut, "Set combined audio gain to {:.3f} (channel: {:.3f}, slider: {:.3f})",
                  gain, channel_volume, slider);
    } else {
        LOG_ERROR(Lib_AudioOut, "Failed to set OpenAL source gain: {}", AlErrorName(error));
    }
}

OpenALPortBackend::~OpenALPortBackend() {
    if (registered) {
        OpenALDeviceManager::Instance().UnregisterPort(device_name);
    }
    if (manager != nullptr && manager->MakeContextCurrent(device_name)) {
        if (source != 0) {
            // Stopping marks every queued buffer as processed, which lets the loop unqueue them
            // all. Buffers still attached to a source cannot be deleted, so this comes before
            // alDeleteBuffers.
            alSourceStop(source);
            ALint queued = 0;
            alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
            for (ALint i = 0; i < queued; ++i) {
                ALuint done = 0;
                alSourceUnqueueBuffers(source, 1, &done);
            }
            alDeleteSources(1, &source);
            source = 0;
        }
        if (!buffers.empty()) {
            alDeleteBuffers(static_cast<ALsizei>(buffers.size()), buffers.data());
            buffers.clear();
        }
    }
}

} // namespace Libraries::AudioOut
