// The SDL back end's port: device choice by the settings' names, one queue-fed device per port,
// pacing to the buffer period on the process clock, and a queue kept at a small cushion. The
// device starts only with the cushion queued (silence ahead of the first buffer); a queue found
// empty later gets no more silence than the device already went without sound, so a late
// buffer is heard as a gap of its lateness only. A call waits while the device has more than
// the cushion still to play (the device's clock is the one that counts, so a device that plays
// a little slower than the process clock never backs up), and a queue that backs up all the
// same past twice the cushion loses only its oldest sound, down to the cushion. A port whose
// device is disabled or failed to open keeps no device and consumes its buffers silently.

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

u32 SilentBuffersAhead(bool started, u64 lateness_us, u64 period_us, u32 cushion_buffers) {
    const u32 most = cushion_buffers > 0 ? cushion_buffers - 1 : 0;
    if (!started) {
        return most;
    }
    if (period_us == 0) {
        return 0;
    }
    return static_cast<u32>(std::min<u64>(lateness_us / period_us, most));
}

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
    device_channels = stream_channels;
    // Paused until the first buffer brings the cushion (SDL opens a device paused).
    LOG_INFO(Lib_AudioOut, "Opened audio device: {} ({} Hz, {} ch, gain: {:.3f})", device_setting,
             sample_rate, channels, current_gain);
    return true;
}

u32 SDLPortBackend::QueuedBytes() const {
    return device != 0 ? SDL_GetQueuedAudioSize(device) : 0;
}

bool SDLPortBackend::WantsBufferNow() const {
    return device != 0 && started && SDL_GetQueuedAudioSize(device) < cushion_bytes;
}

void SDLPortBackend::CalculateQueueThreshold() {
    // The cushion: three port buffers, and at least two of the device's own, in whole port
    // buffers so that the silence queued ahead of the sound is whole buffers too.
    const u64 device_bytes = u64{device_frames} * device_channels * 4;
    const u64 wanted = std::max<u64>(3 * u64{output_bytes}, 2 * device_bytes);
    const u64 buffers = (wanted + output_bytes - 1) / output_bytes;
    cushion_bytes = static_cast<u32>(buffers * output_bytes);
    queue_threshold = 2 * cushion_bytes;
    recent.assign(cushion_bytes / sizeof(float), 0.0f);
    recent_at = 0;
    LOG_DEBUG(Lib_AudioOut, "Audio queue threshold: {} bytes (SDL buffer: {} frames)",
              queue_threshold, device_frames);
}

void SDLPortBackend::Queue(const float* samples) {
    // The newest cushion's worth of what was queued, oldest first from recent_at: what the
    // queue holds after a trim.
    const std::size_t count = output_bytes / sizeof(float);
    if (samples != nullptr) {
        std::memcpy(recent.data() + recent_at, samples, output_bytes);
    } else {
        std::fill_n(recent.begin() + static_cast<std::ptrdiff_t>(recent_at), count, 0.0f);
    }
    const float* queued = recent.data() + recent_at;
    recent_at = (recent_at + count) % recent.size();
    if (SDL_QueueAudio(device, queued, output_bytes) != 0) {
        LOG_ERROR(Lib_AudioOut, "Failed to output to SDL audio stream: {}", SDL_GetError());
    }
}

void SDLPortBackend::WaitForRoom(s64 period) {
    // Bounded: a device that stops playing cannot hold the port for more than a few periods.
    const s64 give_up = static_cast<s64>(NowUs()) + 4 * period;
    const u64 bytes_per_second = u64{sample_rate} * device_channels * 4;
    for (;;) {
        const u32 queued = SDL_GetQueuedAudioSize(device);
        const s64 now = static_cast<s64>(NowUs());
        if (queued <= cushion_bytes || now >= give_up || bytes_per_second == 0) {
            return;
        }
        const s64 wait_us = std::max<s64>(
            500, static_cast<s64>(u64{queued - cushion_bytes} * 1'000'000 / bytes_per_second));
        Common::HighResolutionSleep(std::min(wait_us, give_up - now) * 1000);
    }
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
    ++output_count;
    // Under the device's lock the callback cannot take sound between the measure and the
    // refill, so what is put back is exactly the newest cushion of what the queue held.
    SDL_LockAudioDevice(device);
    const u32 queued = SDL_GetQueuedAudioSize(device);
    if (queued >= queue_threshold) {
        LOG_DEBUG(Lib_AudioOut, "Dropping the oldest {} bytes of backed up audio ({} >= {})",
                  queued - cushion_bytes, queued, queue_threshold);
        SDL_ClearQueuedAudio(device);
        const std::size_t at = recent_at * sizeof(float);
        const auto* bytes = reinterpret_cast<const u8*>(recent.data());
        const std::size_t size = recent.size() * sizeof(float);
        SDL_QueueAudio(device, bytes + at, static_cast<u32>(size - at));
        if (at != 0) {
            SDL_QueueAudio(device, bytes, static_cast<u32>(at));
        }
    }
    SDL_UnlockAudioDevice(device);
}

void SDLPortBackend::Output(const void* buffer) {
    if (device == 0 || !output_buffer || buffer == nullptr || converter == nullptr) {
        return;
    }
    UpdateVolumeIfChanged();
    const s64 t = static_cast<s64>(NowUs());
    converter(buffer, output_buffer.get(), frames, current_gain);
    // A device below its cushion plays faster than the period: its clock sets the pace, so the
    // buffer goes in now instead of at the period's deadline.
    if (WantsBufferNow() || next_deadline_us == 0 || t - next_deadline_us >= 100001) {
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
    if (started) {
        WaitForRoom(static_cast<s64>(period_us));
    }
    if (SDL_GetQueuedAudioSize(device) == 0) {
        // Nothing left to play: the first buffer, or the device ran dry and has been playing
        // silence since dry_at_us.
        const u64 now = NowUs();
        const u64 lateness = started && now > dry_at_us ? now - dry_at_us : 0;
        const u32 silent =
            SilentBuffersAhead(started, lateness, period_us, cushion_bytes / output_bytes);
        for (u32 i = 0; i < silent; ++i) {
            Queue(nullptr);
        }
    }
    Queue(output_buffer.get());
    if (!started) {
        SDL_PauseAudioDevice(device, 0);
        started = true;
    }
    ManageAudioQueue();
    // The device's own buffer still plays after the queue empties: counting it makes the
    // lateness, and so the silence queued for it, never more than the gap heard.
    const u64 bytes_per_second = u64{sample_rate} * device_channels * 4;
    if (bytes_per_second != 0) {
        const u64 ahead =
            u64{SDL_GetQueuedAudioSize(device)} + u64{device_frames} * device_channels * 4;
        dry_at_us = NowUs() + ahead * 1'000'000 / bytes_per_second;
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
