#pragma once

#include "common/types.h"
#include "core/libraries/audio/audioout_backend.h"
#include "core/libraries/audio/openal_converters.h"
#include <memory>
#include <string>
#include <vector>

// The OpenAL audio-output back end: one source per port with six buffers in rotation on the
// device the port's setting names (shared through the device manager). Guest buffers are
// converted to 16-bit or float OpenAL buffers, mixed down to stereo where the output has no
// room for eight channels, and paced to the buffer period on the process clock. The channel
// volumes, the slider and the cutscene fade are the source's gain.
namespace Libraries::AudioOut {

class OpenALDeviceManager;

class OpenALAudioOut final : public AudioOutBackend {
public:
    std::unique_ptr<PortBackend> Open(PortOut& port) override;
};

class OpenALPortBackend final : public PortBackend {
public:
    static constexpr u32 NumBuffers = 6;

    explicit OpenALPortBackend(const PortOut& port);
    ~OpenALPortBackend() override;
    OpenALPortBackend(const OpenALPortBackend&) = delete;
    OpenALPortBackend& operator=(const OpenALPortBackend&) = delete;

    void Output(const void* buffer) override;
    void SetVolume(const std::array<s32, 8>& volumes) override;

    /// Whether set-up completed (false: every call does nothing).
    bool Playing() const { return source != 0; }
    u32 Source() const { return source; }
    std::size_t FreeBuffers() const { return free_buffers.size(); }
    s32 AlFormat() const { return al_format; }
    bool NativeFloat() const { return native_float; }
    bool Downmix() const { return downmix; }
    float CurrentGain() const { return current_gain; }
    u32 BufferBytes() const { return al_buffer_bytes; }
    OpenAL::Converter Converter() const { return converter; }

private:
    bool Initialize(OrbisAudioOutPort type);
    void DetermineOpenALFormat();
    void CheckOutputLayout();
    void SelectConverter();
    bool CreateOpenALObjects();
    void UpdateVolumeIfChanged();
    void FoldLfe();
    void* ConvertedSamples();

    u32 frames = 0;
    u32 sample_rate = 0;
    u32 channels = 0;
    bool is_float = false;
    bool is_std = false;
    u64 period_us = 0;
    s64 next_deadline_us = 0;
    u64 last_volume_check_us = 0;
    OpenALDeviceManager* manager = nullptr;
    u32 source = 0;
    std::vector<u32> buffers;
    std::vector<u32> free_buffers;
    s32 al_format = 0;
    u32 al_buffer_bytes = 0;
    std::vector<s16> s16_buffer;
    std::vector<float> float_buffer;
    bool has_float_ext = false;
    bool native_float = false;
    bool downmix = false;
    bool fold_lfe = false;
    bool hrtf_active = false;
    OpenAL::Converter converter = nullptr;
    float current_gain = 1.0f;
    float channel_volume = 1.0f;
    std::string device_name;
    bool registered = false;
};

} // namespace Libraries::AudioOut
