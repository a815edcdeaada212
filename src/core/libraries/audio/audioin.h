#pragma once

#include "common/types.h"
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Core::Loader {
class SymbolsResolver;
}

// The audio-input library: up to seven input ports reading 16-bit buffers from a host
// recording device (SDL), or silence when none is configured or it fails to open.
namespace Libraries::AudioIn {

class PortInBackend;

/// An open input port, shared by the port table and the calls using it.
struct PortIn {
    /// Held around every call into the back end.
    std::mutex mutex;
    std::unique_ptr<PortInBackend> backend;
    u32 type = 0;
    u32 format = 0; ///< 0: mono, 2: stereo
    u32 samples_num = 0;
    u32 freq = 0;
    u32 channels_num = 0;
    u32 sample_size = 2;

    u32 BufferBytes() const { return sample_size * samples_num * channels_num; }
};

class PortInBackend {
public:
    virtual ~PortInBackend() = default;
    /// Fills one guest buffer; the sample frames delivered (0: nothing, destination untouched).
    virtual s32 Read(void* destination) = 0;
    /// Drops what was captured and not read yet.
    virtual void Clear() = 0;
    /// False when input is disabled by the settings.
    virtual bool IsAvailable() = 0;
};

class AudioInBackend {
public:
    virtual ~AudioInBackend() = default;
    virtual std::unique_ptr<PortInBackend> Open(PortIn& port) = 0;
};

constexpr u32 MaxPorts = 7;

s32 sceAudioInOpen(s32 user_id, u32 type, u32 index, u32 len, u32 freq, u32 param);
s32 sceAudioInHqOpen(s32 user_id, u32 type, u32 index, u32 len, u32 freq, u32 param);
s32 sceAudioInClose(s32 handle);
s32 sceAudioInInput(s32 handle, void* dest);
s32 sceAudioInGetSilentState(s32 handle);

/// Handle to port id, or -1 (logged).
s32 GetPortId(s32 handle);

/// For tests: closes every port and drops the back end, so the next open makes a new one.
void ResetForTests();

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::AudioIn
