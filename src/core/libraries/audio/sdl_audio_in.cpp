// Capture through SDL: the device is opened for 16-bit samples in the port's channel count and
// rate, SDL converting from whatever the device gives, and started at once, so what is captured
// before the first read waits in SDL's queue. A read takes exactly one buffer, waiting for it up
// to a second.

#include "core/libraries/audio/sdl_audio_in.h"
#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include <SDL.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace Libraries::AudioIn {

namespace {

/// The setting's device number, read as an unsigned decimal (blanks and a sign first); empty
/// when it does not start with digits or is out of range.
std::optional<u32> DeviceNumber(const std::string& text) {
    const char* begin = text.c_str();
    const char* p = begin;
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (*p == '+' || *p == '-') {
        ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        return std::nullopt;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(begin, nullptr, 10);
    if (errno == ERANGE || value > std::numeric_limits<u32>::max()) {
        return std::nullopt;
    }
    return static_cast<u32>(value);
}

} // namespace

SDLAudioIn::SDLAudioIn() {
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        LOG_ERROR(Lib_AudioIn, "Failed to start SDL audio: {}", SDL_GetError());
    }
}

std::unique_ptr<PortInBackend> SDLAudioIn::Open(PortIn& port) {
    return std::make_unique<SDLInPortBackend>(port);
}

SDLInPortBackend::SDLInPortBackend(const PortIn& port_) : port{port_} {
    const std::string setting = EmulatorSettingsImpl::GetInstance()->GetSdlMicDevice();
    std::optional<std::string> device_name; // empty text: the default device
    if (setting == "Default Device") {
        device_name = std::string{};
        LOG_INFO(Lib_AudioIn, "Using default audio input device");
    } else if (setting == "None") {
        disabled = true;
        LOG_INFO(Lib_AudioIn, "Audio input disabled by configuration");
    } else if (const auto number = DeviceNumber(setting)) {
        // The number is an index into SDL's list of recording devices.
        LOG_INFO(Lib_AudioIn, "Using audio input device ID: {}", *number);
        const int count = SDL_GetNumAudioDevices(1);
        const char* name = static_cast<int>(*number) >= 0 && static_cast<int>(*number) < count
                               ? SDL_GetAudioDeviceName(static_cast<int>(*number), 1)
                               : nullptr;
        if (name != nullptr) {
            device_name = std::string{name};
        } else {
            LOG_ERROR(Lib_AudioIn, "Failed to open audio input device: {}",
                      "no recording device of that number");
        }
    } else {
        disabled = true;
        LOG_WARNING(Lib_AudioIn, "Invalid device ID '{}', disabling input", setting);
    }

    if (device_name) {
        SDL_AudioSpec desired{};
        desired.freq = static_cast<int>(port.freq);
        desired.format = AUDIO_S16LSB;
        desired.channels = static_cast<Uint8>(port.channels_num);
        desired.samples = 512;
        SDL_AudioSpec obtained{};
        device = SDL_OpenAudioDevice(device_name->empty() ? nullptr : device_name->c_str(), 1,
                                     &desired, &obtained, 0);
        if (device == 0) {
            LOG_ERROR(Lib_AudioIn, "Failed to open audio input device: {}", SDL_GetError());
        } else {
            SDL_PauseAudioDevice(device, 0);
            LOG_INFO(Lib_AudioIn, "Audio input opened: {} Hz, {} channels, format {}", port.freq,
                     port.channels_num, port.format);
        }
    }
    if (device == 0) {
        null_buffer.reset(new (std::nothrow) u8[port.BufferBytes()]());
        if (null_buffer) {
            LOG_INFO(Lib_AudioIn, "Created null audio input buffer of {} bytes",
                     port.BufferBytes());
        }
    }
}

SDLInPortBackend::~SDLInPortBackend() {
    if (device != 0) {
        SDL_CloseAudioDevice(device);
    }
}

s32 SDLInPortBackend::Read(void* destination) {
    const u32 bytes = port.BufferBytes();
    if (device == 0) {
        if (!null_buffer) {
            return 0;
        }
        std::memcpy(destination, null_buffer.get(), bytes);
        return static_cast<s32>(port.samples_num);
    }
    // Polled every millisecond for a second of the clock, not a count of polls: on a busy host
    // a thousand short sleeps last much longer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{1};
    while (true) {
        if (SDL_GetQueuedAudioSize(device) >= bytes) {
            const u32 read = SDL_DequeueAudio(device, destination, bytes);
            return static_cast<s32>(read / (port.channels_num * port.sample_size));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return 0;
        }
        SDL_Delay(1);
    }
}

void SDLInPortBackend::Clear() {
    if (device != 0) {
        SDL_ClearQueuedAudio(device);
    }
}

} // namespace Libraries::AudioIn
