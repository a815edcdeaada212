#pragma once

#include "common/types.h"
#include "core/libraries/audio/audio_converters.h"
#include "core/libraries/audio/audioout_backend.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The SDL audio-output back end: one SDL playback device per port, fed 32-bit float frames by
// queueing. The port's channel volumes, the volume slider and the cutscene fade are one gain
// that the converter multiplies in, so a change is heard after what is already queued. An
// 8-channel port on a mono or stereo device is mixed down to stereo here; other channel counts
// are left to SDL.
namespace Libraries::AudioOut {

class SDLAudioOut final : public AudioOutBackend {
public:
    /// Starts SDL's audio subsystem when the window has not.
    SDLAudioOut();
    std::unique_ptr<PortBackend> Open(PortOut& port) override;
};

/// The channel count of a playback device (null: the default device); empty when SDL cannot
/// tell, which leaves 8-channel ports unmixed.
using DeviceChannelProbe = std::function<std::optional<int>(const char* device)>;
/// For tests: replaces SDL's answer. Set it before any port opens; an empty probe restores it.
void SetDeviceChannelProbeForTests(DeviceChannelProbe probe);

/// How many port buffers of silence go ahead of a buffer that finds the device's queue empty.
/// Before the device starts: the cushion less that buffer, so that one late buffer is no gap.
/// Once it plays: no more silence than the device has already gone without sound
/// (`lateness_us`), in whole periods, and never more than the cushion less a buffer; a feeder
/// late by less than a period is heard as a gap of its lateness, not of the cushion.
u32 SilentBuffersAhead(bool started, u64 lateness_us, u64 period_us, u32 cushion_buffers);

class alignas(64) SDLPortBackend final : public PortBackend {
public:
    explicit SDLPortBackend(const PortOut& port);
    ~SDLPortBackend() override;
    SDLPortBackend(const SDLPortBackend&) = delete;
    SDLPortBackend& operator=(const SDLPortBackend&) = delete;

    void Output(const void* buffer) override;
    void SetVolume(const std::array<s32, 8>& volumes) override;

    /// Whether a device is open (false: the port plays silence at its pace).
    bool Playing() const { return device != 0; }
    float CurrentGain() const { return current_gain; }
    bool Downmix() const { return downmix; }
    /// Where a backed-up queue is cut back to the cushion (the queue the device starts on and
    /// the calls keep): twice the cushion.
    u32 QueueThreshold() const { return queue_threshold; }
    /// Bytes queued on the device and not yet played (0 without a device).
    u32 QueuedBytes() const;
    /// The started device holds less than the cushion: it plays faster than the period.
    bool WantsBufferNow() const override;

private:
    bool Initialize(OrbisAudioOutPort type);
    /// The device name to open: empty for the default, nullopt when disabled ("None").
    std::optional<std::string> SelectAudioDevice(OrbisAudioOutPort type);
    bool OpenDevice(const std::string& name);
    void CalculateQueueThreshold();
    void UpdateVolumeIfChanged();
    void ManageAudioQueue();
    /// Queues one port buffer of samples (null: silence) and keeps it among the recent ones.
    void Queue(const float* samples);
    /// Waits while the device has more than the cushion queued, for at most four periods.
    void WaitForRoom(s64 period);

    struct AlignedFree {
        void operator()(float* p) const;
    };

    u32 guest_buffer_bytes = 0;
    u32 frames = 0;
    u32 sample_rate = 0;
    u32 channels = 0;
    bool is_float = false;
    bool is_std = false;
    bool downmix = false;
    std::array<s32, 8> channel_layout{};
    u64 period_us = 0;
    s64 next_deadline_us = 0;
    u64 last_volume_check_us = 0;
    u32 output_count = 0;
    u32 output_bytes = 0;
    std::unique_ptr<float, AlignedFree> output_buffer;
    SampleConverter converter = nullptr;
    float current_gain = 1.0f;
    float channel_volume = 1.0f;
    u32 device = 0; ///< the SDL device id; 0 when disabled or opening failed
    u32 device_frames = 0;
    u32 queue_threshold = 0;
    u32 cushion_bytes = 0;
    u32 device_channels = 0;
    bool started = false; ///< the device was resumed, after the first cushion was queued
    /// When what was queued last runs out on the device, its own buffer included (µs).
    u64 dry_at_us = 0;
    std::vector<float> recent; ///< ring of the newest cushion_bytes queued
    std::size_t recent_at = 0; ///< the oldest sample of the ring
    std::string device_setting;
};

} // namespace Libraries::AudioOut
