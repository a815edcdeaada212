#pragma once

// The trophy notice's sound: one playback device for the process, opened at 44.1 kHz stereo
// 16-bit (the built-in sound's format) on the device the settings name and reopened when they
// change, with a mixer that plays at most one MP3 voice (stopped when its notice closes) and
// any number of WAV voices (each plays to its end). A sound is decoded and converted to the
// device's format before it is played, so playing only queues samples. The gain is applied by
// the mixer, with clipping.

#include <mutex>
#include <optional>
#include <span>
#include <vector>
#include "common/types.h"

namespace Libraries::Np::NpTrophy {

/// Sound files larger than this are not played (the custom folder is the player's, but a
/// stray file must not exhaust memory); decoded sounds are cut at five minutes.
inline constexpr u64 MaxSoundFileBytes = 32ull << 20;

/// 16-bit interleaved samples at a rate and a channel count.
struct Pcm {
    u32 rate = 0;
    u32 channels = 0;
    std::vector<s16> samples;
};

/// Decodes an MP3 file image frame by frame (an ID3v2 tag skipped by its size). The first frame
/// with a rate sets the result's format; later frames of another format are converted to it.
/// Nothing when no frame decodes or the image is too large.
std::optional<Pcm> DecodeMp3(std::span<const u8> bytes);

class NoticeSound {
public:
    static constexpr u32 DeviceRate = 44100;
    static constexpr u32 DeviceChannels = 2;

    /// A sound ready for the device: its samples in the device's format and its gain.
    struct Voice {
        std::vector<s16> samples;
        float gain = 1.2f;
        bool mp3 = false;
    };

    static NoticeSound& Instance();

    /// Opens the device when needed and loads the notice's sound: "trophy.mp3" of the custom
    /// folder, else its "trophy.wav", else the built-in sound. Nothing (with an error line)
    /// when no device opens or the sound cannot be decoded. Never holds the mixer lock while it
    /// decodes.
    std::optional<Voice> Prepare();
    /// Starts a voice. Returns its id for an MP3 (for Stop), 0 for a WAV, which plays out.
    u64 Play(Voice voice);
    /// Stops the MP3 voice of that id, if it still plays.
    void Stop(u64 voice);
    /// The voices still playing (tests).
    struct Voices {
        bool mp3 = false;
        std::size_t wavs = 0;
    };
    Voices ActiveVoices();
    /// Closes the device and gives back the audio subsystem (tests; a later Prepare opens it
    /// again).
    void Close();

private:
    NoticeSound() = default;
    bool EnsureDevice();
    static void Callback(void* self, u8* stream, int length);
    void Mix(s16* out, std::size_t count);

    struct Active {
        std::vector<s16> samples;
        std::size_t position = 0;
        float gain = 1.0f;
        u64 id = 0;
    };

    // Lock order: device_lock, then mix_lock. The device is never closed with mix_lock held
    // (closing waits for the callback, which takes mix_lock).
    std::mutex device_lock;
    u32 device = 0;
    bool subsystem = false;
    u32 open_backend = 0;
    std::string open_name;

    std::mutex mix_lock;
    std::optional<Active> mp3;
    std::vector<Active> wavs;
    std::vector<Active> finished; ///< freed outside the callback
    std::vector<s32> scratch;      ///< the callback's sums
    u64 next_id = 1;
};

} // namespace Libraries::Np::NpTrophy
