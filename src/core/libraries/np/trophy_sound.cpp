// The notice sound on SDL2: a callback device fed by our own mixer (SDL2 has no per-stream
// gain, and its mixer stops at unity, so the gain of up to 1.2 is applied here with clipping).
// WAV files are loaded by SDL; MP3 files are decoded with FFmpeg's parser and MP3 decoder
// (libavformat would drop the tags and trim the encoder delay, which the console's decoder
// keeps) and brought to 16-bit samples by libswresample. Both are converted to the device's
// format with an SDL audio stream before they are queued.

#include "core/libraries/np/trophy_sound.h"
#include "common/host/file_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <SDL.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "resources/resources.h"

namespace Libraries::Np::NpTrophy {

namespace {

// Five minutes at the device's rate, counted in single samples across the channels. Mp3Sink
// applies the same count to samples still at the file's own rate, so there the playing time it
// allows differs.
constexpr u64 MaxDeviceSamples = u64{NoticeSound::DeviceRate} * NoticeSound::DeviceChannels * 300;

// Reads a whole file, or gives nullopt when it cannot be opened, measured or read in full, or is
// over the limit. The size is tested before the vector is allocated.
std::optional<std::vector<u8>> ReadSmallFile(const std::filesystem::path& path) {
    Common::Host::FileReadStream in{path};
    std::error_code ec;
    const u64 size = std::filesystem::file_size(path, ec);
    if (!in || ec || size > MaxSoundFileBytes) {
        return std::nullopt;
    }
    std::vector<u8> bytes(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        return std::nullopt;
    }
    return bytes;
}

/// Converts samples of any SDL format to the device's format.
std::optional<std::vector<s16>> ToDevice(SDL_AudioFormat format, u32 channels, u32 rate,
                                         const u8* data, std::size_t bytes) {
    SDL_AudioStream* stream =
        SDL_NewAudioStream(format, static_cast<u8>(channels), static_cast<int>(rate),
                           AUDIO_S16SYS, NoticeSound::DeviceChannels, NoticeSound::DeviceRate);
    if (stream == nullptr) {
        return std::nullopt;
    }
    std::optional<std::vector<s16>> out;
    // The flush makes the stream give up what it holds back for resampling; without it the end of
    // the sound would be missing.
    if (SDL_AudioStreamPut(stream, data, static_cast<int>(bytes)) == 0 &&
        SDL_AudioStreamFlush(stream) == 0) {
        const int available = SDL_AudioStreamAvailable(stream);
        // SDL counts bytes here while the vector counts samples, hence the divisions by
        // sizeof(s16).
        out.emplace(static_cast<std::size_t>(available) / sizeof(s16));
        const int got = SDL_AudioStreamGet(stream, out->data(), available);
        out->resize(got > 0 ? static_cast<std::size_t>(got) / sizeof(s16) : 0);
        if (out->size() > MaxDeviceSamples) {
            out->resize(MaxDeviceSamples);
        }
    }
    SDL_FreeAudioStream(stream);
    return out;
}

// Most of these FFmpeg functions take the address of a pointer so that they can null it. They get
// the address of the by-value parameter, which is enough because unique_ptr drops its own pointer.
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
    void operator()(AVPacket* p) const { av_packet_free(&p); }
    void operator()(AVFrame* f) const { av_frame_free(&f); }
    void operator()(SwrContext* s) const { swr_free(&s); }
};
template <typename T>
using Owned = std::unique_ptr<T, CodecDeleter>;

/// The decoder's frames converted to 16-bit samples in the first frame's format.
class Mp3Sink {
public:
    // Appends one decoded frame to pcm. False tells the decode loop to stop, either because no
    // converter could be set up or because the sample limit is reached; what was gathered before
    // stays in pcm. Frames without usable audio are passed over with true.
    bool Take(const AVFrame& frame) {
        if (frame.sample_rate <= 0 || frame.nb_samples <= 0 || frame.ch_layout.nb_channels <= 0) {
            return true;
        }
        // The first usable frame fixes the output rate and channel count. If a file starts at
        // 44100 Hz stereo and a later frame is 22050 Hz mono, that frame is converted up to 44100
        // Hz stereo, so pcm has one format throughout.
        if (pcm.rate == 0) {
            pcm.rate = static_cast<u32>(frame.sample_rate);
            pcm.channels = static_cast<u32>(frame.ch_layout.nb_channels);
            av_channel_layout_default(&out_layout, frame.ch_layout.nb_channels);
        }
        // The converter is kept while the input format stays the same, because it carries
        // resampling state from frame to frame; it is rebuilt only on a change.
        if (!swr || frame.sample_rate != in_rate || frame.format != in_format ||
            av_channel_layout_compare(&frame.ch_layout, &in_layout) != 0) {
            SwrContext* raw = nullptr;
            if (swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_S16,
                                    static_cast<int>(pcm.rate), const_cast<AVChannelLayout*>(&frame.ch_layout),
                                    static_cast<AVSampleFormat>(frame.format), frame.sample_rate,
                                    0, nullptr) < 0 ||
                swr_init(raw) < 0) {
                swr_free(&raw);
                return false;
            }
            swr.reset(raw);
            in_rate = frame.sample_rate;
            in_format = frame.format;
            av_channel_layout_uninit(&in_layout);
            // A copy of its own is needed: the caller unreferences the frame after Take, and the
            // next frame is compared with this layout.
            av_channel_layout_copy(&in_layout, &frame.ch_layout);
        }
        // An upper bound in samples per channel, not the exact yield. The vector is grown to the
        // bound and then cut to what swr_convert returned: 1152 stereo samples per channel leave
        // 2304 new values. A negative result counts as zero and restores the old size.
        const int capacity = swr_get_out_samples(swr.get(), frame.nb_samples);
        if (capacity <= 0) {
            return true;
        }
        const std::size_t at = pcm.samples.size();
        pcm.samples.resize(at + static_cast<std::size_t>(capacity) * pcm.channels);
        u8* out = reinterpret_cast<u8*>(pcm.samples.data() + at);
        const int got = swr_convert(swr.get(), &out, capacity,
                                    const_cast<const u8**>(frame.extended_data), frame.nb_samples);
        pcm.samples.resize(at + static_cast<std::size_t>(std::max(got, 0)) * pcm.channels);
        return pcm.samples.size() < MaxDeviceSamples;
    }
    ~Mp3Sink() {
        av_channel_layout_uninit(&in_layout);
        av_channel_layout_uninit(&out_layout);
    }

    Pcm pcm;

private:
    Owned<SwrContext> swr;
    int in_rate = 0;
    int in_format = -1;
    AVChannelLayout in_layout{};
    AVChannelLayout out_layout{};
};

} // namespace

// Decodes a whole MP3 held in memory: skips a leading ID3v2 tag, lets the parser cut the rest into
// packets, and collects the decoder's frames in an Mp3Sink. The result keeps the file's own rate
// and channel count; Prepare converts it if needed. Gives nullopt for oversized input, when FFmpeg
// cannot be set up, or when no sample came out.
std::optional<Pcm> DecodeMp3(std::span<const u8> bytes) {
    if (bytes.size() > MaxSoundFileBytes) {
        return std::nullopt;
    }
    std::size_t start = 0;
    if (bytes.size() >= 10 && std::memcmp(bytes.data(), "ID3", 3) == 0) {
        // The tag length is stored in four bytes of seven bits each and leaves out the 10-byte
        // header. Bytes 00 00 02 01 mean 2 * 128 + 1 = 257, so audio starts at 267, or at 277 when
        // flag 0x10 announces a footer. The min keeps a length that runs past the end from moving
        // start outside the input.
        const u64 tag = (u64{bytes[6] & 0x7Fu} << 21) | (u64{bytes[7] & 0x7Fu} << 14) |
                        (u64{bytes[8] & 0x7Fu} << 7) | u64{bytes[9] & 0x7Fu};
        start = static_cast<std::size_t>(std::min<u64>(
            bytes.size(), 10 + tag + ((bytes[5] & 0x10) != 0 ? 10 : 0)));
    }
    const AVCodec* codec = avcodec_find_decoder_by_name("mp3float");
    if (codec == nullptr) {
        codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    }
    Owned<AVCodecParserContext> parser{av_parser_init(AV_CODEC_ID_MP3)};
    Owned<AVCodecContext> context{codec != nullptr ? avcodec_alloc_context3(codec) : nullptr};
    Owned<AVPacket> packet{av_packet_alloc()};
    Owned<AVFrame> frame{av_frame_alloc()};
    if (!parser || !context || !packet || !frame || avcodec_open2(context.get(), codec, nullptr) < 0) {
        return std::nullopt;
    }
    // The parser reads a little past its input: the copy is padded with zeros.
    std::vector<u8> input(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
    // The length before padding is what the loop below compares with, so the padding zeros are not
    // fed in as audio.
    const std::size_t length = input.size();
    input.resize(length + AV_INPUT_BUFFER_PADDING_SIZE);

    Mp3Sink sink;
    bool more = true;
    const auto drain = [&] {
        // One packet may yield no frame or several, so the decoder is emptied after each send.
        // Once the sink refuses a frame, more turns false and ends both this loop and the outer
        // one.
        while (more && avcodec_receive_frame(context.get(), frame.get()) == 0) {
            more = sink.Take(*frame);
            av_frame_unref(frame.get());
        }
    };
    const auto decode = [&](const AVPacket* p) {
        if (avcodec_send_packet(context.get(), p) == 0) {
            drain();
        } else {
            drain(); // a damaged frame is skipped
        }
    };
    std::size_t at = 0;
    while (more) {
        // The parser may consume input without completing a packet, so at advances by used whether
        // or not size is set. After the last byte it is called with null input to release a packet
        // it still holds; the loop ends when such a call yields nothing.
        const bool flushing = at >= length;
        u8* data = nullptr;
        int size = 0;
        const int used = av_parser_parse2(parser.get(), context.get(), &data, &size,
                                          flushing ? nullptr : input.data() + at,
                                          flushing ? 0 : static_cast<int>(std::min<std::size_t>(
                                                             length - at, 1 << 20)),
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0) {
            break;
        }
        at += static_cast<std::size_t>(used);
        if (size > 0) {
            packet->data = data;
            packet->size = size;
            decode(packet.get());
        }
        if (flushing && size == 0) {
            break;
        }
    }
    // A null packet puts the decoder into draining mode and brings out frames it has delayed.
    // After a stop by the sink, drain takes none of them.
    decode(nullptr);
    if (sink.pcm.rate == 0 || sink.pcm.samples.empty()) {
        return std::nullopt;
    }
    return std::move(sink.pcm);
}

// The object is not destroyed at exit, so an audio callback still running then does not find its
// mutex and voices gone.
NoticeSound& NoticeSound::Instance() {
    static NoticeSound* sound = new NoticeSound(); // lives to the end of the process
    return *sound;
}

// Makes sure a device matching the current settings is open, reopening it when the back end or
// device name has changed. A failed open leaves device at 0, so the next call tries again. Where
// both locks are needed, device_lock is taken before mix_lock.
bool NoticeSound::EnsureDevice() {
    auto settings = EmulatorSettingsImpl::GetInstance();
    const u32 backend = settings->GetAudioBackend();
    const std::string name = backend == 0   ? settings->GetSdlMainOutputDevice()
                             : backend == 1 ? settings->GetOpenalMainOutputDevice()
                                            : std::string{"Default Device"};
    std::scoped_lock lock{device_lock};
    if (device != 0 && backend == open_backend && name == open_name) {
        return true;
    }
    if (device != 0) {
        // Closing waits for a running callback, and the callback takes mix_lock. The lock is
        // therefore taken only after the close; holding it across the close could deadlock.
        SDL_CloseAudioDevice(device);
        device = 0;
        std::scoped_lock mix{mix_lock};
        mp3.reset();
        wavs.clear();
    }
    // SDL counts subsystem initialisations, so the flag keeps this to one, matched by the single
    // quit in Close.
    if (!subsystem) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            LOG_ERROR(Lib_NpTrophy, "Unable to init SDL Audio for trophy sound: {}",
                      SDL_GetError());
            return false;
        }
        subsystem = true;
    }
    // The OpenAL back end names devices "OpenAL Soft on " + the endpoint name SDL reports.
    std::string chosen;
    if (name != "Default Device") {
        const int count = SDL_GetNumAudioDevices(0);
        for (int i = 0; i < count; ++i) {
            const char* device_name = SDL_GetAudioDeviceName(i, 0);
            if (device_name == nullptr) {
                continue;
            }
            const std::string_view sdl_name{device_name};
            const std::string_view compared =
                backend == 1 ? sdl_name.substr(std::min<std::size_t>(15, sdl_name.size()))
                             : sdl_name;
            if (compared == name) {
                chosen = device_name;
                break;
            }
        }
    }
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(DeviceRate);
    want.format = AUDIO_S16SYS;
    want.channels = DeviceChannels;
    want.samples = 1024;
    want.callback = &NoticeSound::Callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // With no device name chosen, null selects the system default. The 0 for allowed changes makes
    // SDL convert to the hardware's format itself, so the callback gets the wanted format and have
    // need not be looked at.
    device = SDL_OpenAudioDevice(chosen.empty() ? nullptr : chosen.c_str(), 0, &want, &have, 0);
    if (device == 0) {
        LOG_ERROR(Lib_NpTrophy, "Unable to open audio device for trophy sound playback: {}",
                  SDL_GetError());
        return false;
    }
    open_backend = backend;
    open_name = name;
    // SDL opens devices paused; without this the callback would not run.
    SDL_PauseAudioDevice(device, 0);
    return true;
}

// Does the slow work of a notice (opening the device, reading, decoding, converting) and returns a
// voice for Play. mix_lock is not held while decoding, so sounds already playing are not held up.
// A custom trophy.mp3 goes before a custom trophy.wav, and that before the built-in sound; a
// custom file that fails gives nullopt and does not fall through to the next choice.
std::optional<NoticeSound::Voice> NoticeSound::Prepare() {
    {
        // The block ends before EnsureDevice, which may take mix_lock itself while holding
        // device_lock.
        std::scoped_lock lock{mix_lock};
        finished.clear(); // voices that played out, freed here rather than in the callback
    }
    if (!EnsureDevice()) {
        return std::nullopt;
    }
    auto settings = EmulatorSettingsImpl::GetInstance();
    Voice voice;
    // Slider 100 gives a gain of 1.2 and slider 50 gives 0.6.
    voice.gain = static_cast<float>(settings->GetVolumeSlider()) * 0.01f * 1.2f;
    const auto& custom = Common::FS::GetUserPath(Common::FS::PathType::CustomTrophyDir);
    std::error_code ec;
    if (std::filesystem::exists(custom / "trophy.mp3", ec)) {
        const auto bytes = ReadSmallFile(custom / "trophy.mp3");
        auto pcm = bytes ? DecodeMp3(*bytes) : std::nullopt;
        if (!pcm) {
            return std::nullopt; // no frame: a silent notice
        }
        if (pcm->channels == DeviceChannels && pcm->rate == DeviceRate) {
            voice.samples = std::move(pcm->samples); // already the device's format
        } else {
            auto samples = ToDevice(AUDIO_S16SYS, pcm->channels, pcm->rate,
                                    reinterpret_cast<const u8*>(pcm->samples.data()),
                                    pcm->samples.size() * sizeof(s16));
            if (!samples) {
                return std::nullopt;
            }
            voice.samples = std::move(*samples);
        }
        voice.mp3 = true;
        return voice;
    }
    std::vector<u8> wav;
    if (std::filesystem::exists(custom / "trophy.wav", ec)) {
        auto bytes = ReadSmallFile(custom / "trophy.wav");
        if (!bytes) {
            LOG_ERROR(Lib_NpTrophy, "Unable to load trophy wave file data: {}",
                      "the file cannot be read or is too large");
            return std::nullopt;
        }
        wav = std::move(*bytes);
    } else {
        const auto builtin = Resources::OpenResource(EmbeddedResources::GetFilesystem(),
                                                     "src/resources/trophy.wav");
        wav.assign(builtin.begin(), builtin.end());
    }
    SDL_AudioSpec format{};
    u8* buffer = nullptr;
    u32 length = 0;
    // SDL reads straight from wav without copying, so the vector must outlive this call. The 1 has
    // SDL free the RWops, also on failure; the decoded buffer is a separate allocation, released
    // once ToDevice has copied from it.
    if (SDL_LoadWAV_RW(SDL_RWFromConstMem(wav.data(), static_cast<int>(wav.size())), 1, &format,
                       &buffer, &length) == nullptr) {
        LOG_ERROR(Lib_NpTrophy, "Unable to load trophy wave file data: {}", SDL_GetError());
        return std::nullopt;
    }
    auto samples =
        ToDevice(format.format, format.channels, static_cast<u32>(format.freq), buffer, length);
    SDL_FreeWAV(buffer);
    if (!samples) {
        LOG_ERROR(Lib_NpTrophy, "Unable to load trophy wave file data: {}", SDL_GetError());
        return std::nullopt;
    }
    voice.samples = std::move(*samples);
    return voice;
}

// Hands a prepared voice to the mixer. WAV voices play over each other and return 0; an MP3 voice
// replaces the one before it and returns an id for Stop.
u64 NoticeSound::Play(Voice voice) {
    std::scoped_lock lock{mix_lock};
    Active playing{std::move(voice.samples), 0, voice.gain, 0};
    // Room for each voice that can still end: those in finished, the current WAVs, a current MP3
    // and the new voice. The callback's push_back then needs no allocation on the audio thread.
    // The scratch reserve does the same for callbacks of up to 4096 samples.
    finished.reserve(finished.size() + wavs.size() + 2); // the callback moves voices here
    scratch.reserve(4096);
    if (!voice.mp3) {
        wavs.push_back(std::move(playing));
        return 0;
    }
    playing.id = next_id++;
    if (mp3) {
        // The replaced voice is parked, and its samples are freed by a later Prepare or Close.
        finished.push_back(std::move(*mp3));
    }
    mp3 = std::move(playing);
    return mp3->id;
}

// Ends the MP3 voice if it is still the one with this id. A late stop for a replaced voice does
// nothing, and neither does the 0 that Play returns for a WAV.
void NoticeSound::Stop(u64 voice) {
    std::scoped_lock lock{mix_lock};
    if (voice != 0 && mp3 && mp3->id == voice) {
        finished.push_back(std::move(*mp3));
        mp3.reset();
    }
}

// Both figures are read under one lock, so they describe the same moment between callbacks.
NoticeSound::Voices NoticeSound::ActiveVoices() {
    std::scoped_lock lock{mix_lock};
    return {mp3.has_value(), wavs.size()};
}

// Closes the device first, so no callback runs any more, and then drops the voices. As in
// EnsureDevice, mix_lock is taken after the close. A later Prepare can open everything again,
// since device and subsystem are reset.
void NoticeSound::Close() {
    std::scoped_lock lock{device_lock};
    if (device != 0) {
        SDL_CloseAudioDevice(device);
        device = 0;
    }
    if (subsystem) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        subsystem = false;
    }
    open_name.clear();
    std::scoped_lock mix{mix_lock};
    mp3.reset();
    wavs.clear();
    finished.clear();
}

// SDL gives the length in bytes: 4096 bytes are 2048 samples, counted across the channels.
void NoticeSound::Callback(void* self, u8* stream, int length) {
    static_cast<NoticeSound*>(self)->Mix(reinterpret_cast<s16*>(stream),
                                         static_cast<std::size_t>(length) / sizeof(s16));
}

void NoticeSound::Mix(s16* out, std::size_t count) {
    // Each voice's samples scaled by its gain (rounded to nearest, ties to even), summed, then
    // clipped to 16 bits.
    std::scoped_lock lock{mix_lock};
    // Starting from zeros makes the output silent wherever no voice adds to it. The sums are
    // 32-bit so that clipping happens once, after all voices are added: 36000 and -12000 give
    // 24000, where clipping each voice first would give 20767.
    scratch.assign(count, 0);
    auto& sum = scratch;
    const auto add = [&](Active& voice) {
        // A voice near its end adds what it has left: with 500 samples remaining and count 2048,
        // the other 1548 get nothing from it.
        const std::size_t n = std::min(count, voice.samples.size() - voice.position);
        const double gain = voice.gain;
        for (std::size_t i = 0; i < n; ++i) {
            sum[i] += static_cast<s32>(std::nearbyint(voice.samples[voice.position + i] * gain));
        }
        voice.position += n;
        // True once the voice is used up, which an empty voice is at its first callback.
        return voice.position >= voice.samples.size();
    };
    if (mp3 && add(*mp3)) {
        // Moving the voice to finished keeps its sample buffer from being freed on the audio
        // thread.
        finished.push_back(std::move(*mp3));
        mp3.reset();
    }
    for (auto it = wavs.begin(); it != wavs.end();) {
        if (add(*it)) {
            finished.push_back(std::move(*it));
            it = wavs.erase(it);
        } else {
            ++it;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        // A full-scale sample of 32767 at gain 1.2 sums to 39320 and is written as 32767; a plain
        // cast would wrap it to a negative value.
        out[i] = static_cast<s16>(std::clamp(sum[i], -32768, 32767));
    }
}

} // namespace Libraries::Np::NpTrophy
