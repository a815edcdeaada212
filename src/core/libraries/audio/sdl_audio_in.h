#pragma once

#include "core/libraries/audio/audioin.h"

// The SDL audio-input back end: one SDL recording device per port, read by dequeueing whole
// guest buffers of 16-bit samples. The device setting is "Default Device", "None", or the
// index of a recording device in SDL's list.
namespace Libraries::AudioIn {

class SDLAudioIn final : public AudioInBackend {
public:
    /// Starts SDL's audio subsystem when the window has not.
    SDLAudioIn();
    std::unique_ptr<PortInBackend> Open(PortIn& port) override;
};

class SDLInPortBackend final : public PortInBackend {
public:
    explicit SDLInPortBackend(const PortIn& port);
    ~SDLInPortBackend() override;
    SDLInPortBackend(const SDLInPortBackend&) = delete;
    SDLInPortBackend& operator=(const SDLInPortBackend&) = delete;

    s32 Read(void* destination) override;
    void Clear() override;
    bool IsAvailable() override { return !disabled; }

private:
    const PortIn& port;
    u32 device = 0; ///< the SDL device id; 0 when there is none
    std::unique_ptr<u8[]> null_buffer;
    bool disabled = false;
};

} // namespace Libraries::AudioIn
