#pragma once

#include "common/types.h"
#include "core/libraries/audio/audioout_backend.h"
#include "core/libraries/audio/openal_converters.h"
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The OpenAL audio-output back end: one source per port with six buffers in rotation on the
// device the port's setting names (shared through the device manager). Guest buffers are
// converted to 16-bit or float OpenAL buffers, mixed down to stereo where the output has no
// room for eight channels, and paced to the buffer period on the process clock. The channel
// volumes, the slider and the cutscene fade are the source's gain.
namespace Libraries::AudioOut {

class OpenALDeviceManager;

/// What a port asks OpenAL about the current context before it picks its buffer format.
struct OpenALCapabilities {
    bool float32 = false;           ///< "AL_EXT_FLOAT32"
    std::optional<s32> output_mode; ///< ALC_OUTPUT_MODE_SOFT, when the device has the extension
    std::optional<s32> hrtf;        ///< ALC_HRTF_SOFT, when the device has "ALC_SOFT_HRTF"
};
/// The current context's capabilities as OpenAL reports them.
OpenALCapabilities QueryOpenALCapabilities();
using OpenALCapabilityQuery = OpenALCapabilities (*)();
/// Makes ports ask `query` instead of OpenAL (nullptr: OpenAL again), so that tests stand in
/// for outputs the machine does not have. Set while no port is being opened.
void SetOpenALCapabilityQueryForTesting(OpenALCapabilityQuery query);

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
    bool FoldsLfe() const { return fold_lfe; }
    bool HrtfActive() const { return hrtf_active; }

private:
    bool Initialize(OrbisAudioOutPort type);
    void DetermineOpenALFormat();
    void CheckOutputLayout(const OpenALCapabilities& caps);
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
