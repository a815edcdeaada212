// The SDL back end's port: device choice by the settings' names, one queue-fed device per port,
// pacing to the buffer period on the process clock, and a queue kept short. A port whose device
// is disabled or failed to open keeps no device and consumes its buffers silently.

#include "core/libraries/audio/sdl_audio_out.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/cutscene_skip.h"
#include "core/emulator_settings.h"
#include "core/libraries/kernel/time.h"
#include <SDL.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Libraries::AudioOut {

namespace {

DeviceChannelProbe& ProbeOverride() {
    static DeviceChannelProbe probe;
    return probe;
}

std::optional<int> SdlDeviceChannels(const char* device) {
    SDL_AudioSpec format{};
    if (device == nullptr) {
        char* name = nullptr;
        if (SDL_GetDefaultAudioInfo(&name, &format, 0) != 0) {
            return std::nullopt;
        }
        SDL_free(name);
        return format.channels;
    }
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 0);
        if (name != nullptr && std::strcmp(name, device) == 0) {
            if (SDL_GetAudioDeviceSpec(i, 0, &format) != 0) {
                return std::nullopt;
            }
            return format.channels;
        }
    }
    return std::nullopt;
}

std::optional<int> DeviceChannels(const char* device) {
    if (const auto& probe = ProbeOverride()) {
        return probe(device);
    }
    return SdlDeviceChannels(device);
}

u64 NowUs() {
    return Kernel::sceKernelGetProcessTime();
}

float Slider() {
    return static_cast<float>(EmulatorSettingsImpl::GetInstance()->GetVolumeSlider()) * 0.01f;
}

} // namespace

void SetDeviceChannelProbeForTests(DeviceChannelProbe probe) {
    ProbeOverride() = std::move(probe);
}

SDLAudioOut::SDLAudioOut() {
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        LOG_ERROR(Lib_AudioOut, "Failed to start SDL audio: {}", SDL_GetError());
    }
}

std::unique_ptr<PortBackend> SDLAudioOut::Open(PortOut& port) {
    return std::make_unique<SDLPortBackend>(port);
}

void SDLPortBackend::AlignedFree::operator()(float* p) const {
    std::free(p);
}

SDLPortBackend::SDLPortBackend(const PortOut& port)
    : frames(port.buffer_frames), sample_rate(port.sample_rate),
      channels(port.format_info.num_channels), is_float(port.format_info.is_float),
      is_std(port.format_info.is_std), channel_layout(port.format_info.channel_layout) {
    guest_buffer_bytes = frames * channels * port.format_info.sample_size;
    period_us = (u64{frames} * 1'000'000 + sample_rate / 2) / sample_rate;
    output_bytes = frames * channels * 4;
    if (!Initialize(port.type)) {
        output_buffer.reset();
        if (device != 0) {
            SDL_CloseAudioDevice(device);
            device = 0;
        }
        LOG_ERROR(Lib_AudioOut, "Failed to initialize SDL audio backend");
    }
}

SDLPortBackend::~SDLPortBackend() {
    if (device != 0) {
        SDL_CloseAudioDevice(device);
    }
}

bool SDLPortBackend::Initialize(OrbisAudioOutPort type) {
    // The buffer is sized for the guest's channel count: a downmix only uses less of it.
    const std::size_t size = (std::size_t{output_bytes} + 31) & ~std::size_t{31};
    output_buffer.reset(static_cast<float*>(std::aligned_alloc(32, size)));
    if (!output_buffer) {
        LOG_ERROR(Lib_AudioOut, "Failed to allocate aligned audio buffer of size {}", size);
        return false;
    }
    current_gain = Slider();
    const auto name = SelectAudioDevice(type);
    if (!name) {
        LOG_INFO(Lib_AudioOut, "Audio device disabled for port type {}", static_cast<s32>(type));
        return false;
    }
    if (!OpenDevice(*name)) {
        return false;
    }
    converter = SelectConverter(FormatInfo{is_float, static_cast<u8>(is_float ? 4 : 2),
                                           static_cast<u8>(channels), channel_layout, is_std},
                                downmix);
    if (converter == nullptr) {
        if (is_float) {
            LOG_ERROR(Lib_AudioOut, "Unsupported float channel count: {}", channels);
        } else {
            LOG_ERROR(Lib_AudioOut, "Unsupported S16 channel count: {}", channels);
        }
        return false;
    }
    CalculateQueueThreshold();
    return true;
}

std::optional<std::string> SDLPortBackend::SelectAudioDevice(OrbisAudioOutPort type) {
    const auto settings = EmulatorSettingsImpl::GetInstance();
    device_setting = type == OrbisAudioOutPort::PadSpk ? settings->GetSdlPadSpkOutputDevice()
                                                       : settings->GetSdlMainOutputDevice();
    if (device_setting.empty() || device_setting == "Default Device") {
        return std::string{};
    }
    if (device_setting == "None") {
        return std::nullopt;
    }
    const int count = SDL_GetNumAudioDevices(0);
    if (count < 0) {
        LOG_WARNING(Lib_AudioOut, "No audio devices found, using default");
        return std::string{};
    }
    for (int i = 0; i < count; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 0);
        if (name != nullptr && device_setting == name) {
            return device_setting;
        }
    }
    LOG_WARNING(Lib_AudioOut, "Audio device '{}' not found, using default", device_setting);
    return std::string{};
}

bool SDLPortBackend::OpenDevice(const std::string& name) {
    const char* device_name = name.empty() ? nullptr : name.c_str();
    u32 stream_channels = channels;
    if (channels >= 6) {
        const auto host_channels = DeviceChannels(device_name);
        if (host_channels && (*host_channels == 1 || *host_channels == 2)) {
            downmix = true;
            stream_channels = 2;
            output_bytes = frames * 8;
            LOG_INFO(Lib_AudioOut, "Stereo device: using PS4-accurate {}ch->stereo downmix",
                     channels);
        }
    }
    SDL_AudioSpec desired{};
    desired.freq = static_cast<int>(sample_rate);
    desired.format = AUDIO_F32LSB;
    desired.channels = static_cast<Uint8>(stream_channels);
    desired.samples = static_cast<Uint16>(frames);
    SDL_AudioSpec obtained{};
    // No changes allowed: SDL converts to whatever the device takes.
    device = SDL_OpenAudioDevice(device_name, 0, &desired, &obtained, 0);
    if (device == 0) {
        LOG_ERROR(Lib_AudioOut, "Failed to create SDL audio stream: {}", SDL_GetError());
        return false;
    }
    device_frames = obtained.samples;
    SDL_PauseAudioDevice(device, 0);
    LOG_INFO(Lib_AudioOut, "Opened audio device: {} ({} Hz, {} ch, gain: {:.3f})", device_setting,
             sample_rate, channels, current_gain);
    return true;
}

u32 SDLPortBackend::QueuedBytes() const {
    return device != 0 ? SDL_GetQueuedAudioSize(device) : 0;
}

void SDLPortBackend::CalculateQueueThreshold() {
    const u64 device_bytes = u64{device_frames} * channels * 4;
    queue_threshold = static_cast<u32>(4 * std::max<u64>(device_bytes, guest_buffer_bytes));
    LOG_DEBUG(Lib_AudioOut, "Audio queue threshold: {} bytes (SDL buffer: {} frames)",
              queue_threshold, device_frames);
}

void SDLPortBackend::UpdateVolumeIfChanged() {
    const u64 now = NowUs();
    if (now - last_volume_check_us < 50000) {
        return;
    }
    last_volume_check_us = now;
    const float gain = Slider() * channel_volume *
                       Core::CutsceneSkip::g_audio_fade.load(std::memory_order_relaxed);
    if (std::fabs(gain - current_gain) > 0.001f) {
        current_gain = gain;
        LOG_DEBUG(Lib_AudioOut, "Updated audio gain to {:.3f}", gain);
    }
}

void SDLPortBackend::ManageAudioQueue() {
    if (output_count++ % 16 != 0) {
        return;
    }
    const u32 queued = SDL_GetQueuedAudioSize(device);
    if (queued >= queue_threshold) {
        LOG_DEBUG(Lib_AudioOut, "Clearing backed up audio queue ({} >= {})", queued,
                  queue_threshold);
        SDL_ClearQueuedAudio(device);
        CalculateQueueThreshold();
    }
}

void SDLPortBackend::Output(const void* buffer) {
    if (device == 0 || !output_buffer || buffer == nullptr || converter == nullptr) {
        return;
    }
    UpdateVolumeIfChanged();
    const s64 t = static_cast<s64>(NowUs());
    converter(buffer, output_buffer.get(), frames, current_gain);
    if (next_deadline_us == 0 || t - next_deadline_us >= 100001) {
        next_deadline_us = t + static_cast<s64>(period_us);
    } else {
        const s64 d = t - next_deadline_us;
        const s64 wake = next_deadline_us - 10;
        next_deadline_us += static_cast<s64>(period_us);
        if (d <= -11) {
            // Until 10 µs before the previous deadline; never shorter.
            for (s64 now = static_cast<s64>(NowUs()); now < wake; now = static_cast<s64>(NowUs())) {
                Common::HighResolutionSleep((wake - now) * 1000);
            }
        }
    }
    ManageAudioQueue();
    if (SDL_QueueAudio(device, output_buffer.get(), output_bytes) != 0) {
        LOG_ERROR(Lib_AudioOut, "Failed to output to SDL audio stream: {}", SDL_GetError());
    }
}

void SDLPortBackend::SetVolume(const std::array<s32, 8>& volumes) {
    if (device == 0) {
        return;
    }
    float loudest = 0.0f;
    for (u32 i = 0; i < channels && i < volumes.size(); ++i) {
        loudest = std::max(loudest, static_cast<float>(volumes[i]) / 32768.0f);
    }
    channel_volume = loudest;
    const float slider = Slider();
    const float gain = slider * channel_volume;
    if (std::fabs(gain - current_gain) < 0.001f) {
        return;
    }
    current_gain = gain;
    LOG_DEBUG(Lib_AudioOut, "Set combined audio gain to {:.3f} (channel: {:.3f}, slider: {:.3f})",
              gain, channel_volume, slider);
}

} // namespace Libraries::AudioOut
