#pragma once

#include "common/types.h"
#include "core/libraries/kernel/threads/pthread.h"
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

// The audio-output port record and the back-end interface the SDL and OpenAL back ends (and the
// tests' recording back end) implement.
namespace Libraries::AudioOut {

enum class OrbisAudioOutPort : s32 {
    Main = 0,
    Bgm = 1,
    Voice = 2,
    Personal = 3,
    PadSpk = 4,
    Audio3d = 126,
    Aux = 127,
};

enum class OrbisAudioOutParamFormat : u32 {
    S16Mono = 0,
    S16Stereo = 1,
    S16_8CH = 2,
    FloatMono = 3,
    FloatStereo = 4,
    Float_8CH = 5,
    S16_8CH_Std = 6,
    Float_8CH_Std = 7,
};

enum class OrbisAudioOutParamAttr : u32 {
    None = 0,
    Restricted = 1,
    MixToMain = 2,
};

/// One row of the data-format table: how the samples of a buffer are laid out.
struct FormatInfo {
    bool is_float = false;
    u8 sample_size = 0;
    u8 num_channels = 0;
    /// The format's channel order: the identity, or 0, 1, 2, 3, 6, 7, 4, 5 for the Std formats.
    std::array<s32, 8> channel_layout{};
    bool is_std = false;

    u32 FrameBytes() const { return u32{sample_size} * num_channels; }
    static const FormatInfo& Of(OrbisAudioOutParamFormat format);
};

/// The name of a port type for logs ("" for any other number).
std::string_view PortTypeName(s32 type);
std::string_view FormatName(u32 format);

constexpr std::size_t MaxPorts = 25;
constexpr s32 FullVolume = 32768;

class PortBackend;

/// An open port: a one-buffer hand-over slot between game threads and the port's output thread,
/// which hands one buffer per period to the port back end. Shared by the port table, the output
/// thread's function and every call working on the port.
struct PortOut {
    /// Guards everything below that changes after open and serialises calls into port_backend.
    std::mutex mutex;
    std::unique_ptr<PortBackend> port_backend;
    std::vector<u8> output_buffer;
    /// Signalled after every output-thread cycle, when the thread ends and by a close.
    std::condition_variable output_cv;
    bool output_ready = false;
    bool is_closed = false;
    Kernel::Thread output_thread;

    OrbisAudioOutPort type = OrbisAudioOutPort::Main;
    FormatInfo format_info{};
    u32 sample_rate = 48000;
    u32 buffer_frames = 1024;
    u64 last_output_time = 0;
    std::array<s32, 8> volume{FullVolume, FullVolume, FullVolume, FullVolume,
                              FullVolume, FullVolume, FullVolume, FullVolume};
    s32 user_id = 0;
    s32 mixlevel_padspk = 11626;
    bool is_restricted = false;
    bool is_mix_to_main = false;

    u32 BufferBytes() const { return buffer_frames * format_info.FrameBytes(); }

    ~PortOut();
};

/// Plays one port's buffers on the host. Output is called only by the port's output thread and
/// SetVolume by the library, both with the port's mutex held, so they never overlap.
class PortBackend {
public:
    virtual ~PortBackend() = default;
    /// One buffer in the port's format (buffer_frames x frame bytes). May block for a period.
    virtual void Output(const void* buffer) = 0;
    /// The port's eight effective channel volumes (32768 = full level).
    virtual void SetVolume(const std::array<s32, 8>& volumes) = 0;
    /// Whether the device wants the next buffer before the period is up (its clock runs faster
    /// than the port's); a back end that keeps no queue paces by the period alone.
    virtual bool WantsBufferNow() const { return false; }
};

/// Makes the port back ends; chosen at sceAudioOutInit.
class AudioOutBackend {
public:
    virtual ~AudioOutBackend() = default;
    /// A back end for the port (type, format, rate and length are set). Null or an exception
    /// fails the open.
    virtual std::unique_ptr<PortBackend> Open(PortOut& port) = 0;
};

} // namespace Libraries::AudioOut
