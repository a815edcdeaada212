// The audio-input library: open, close, read and the silent state of up to seven input ports,
// read through the SDL back end (silence when input is disabled or the device fails). The
// other 37 entries only pretend ("(STUBBED) called").
//
// Locks, in this order: the open lock (opens and closes), the table lock (probe, store or take
// a slot; never held with a port lock), a port's lock (every back-end call). A read can hold
// its port's lock for about a second while it waits for capture. The game's buffer is written
// through a checked copy after the read, so a bad pointer never faults a host thread.

#include "core/libraries/audio/audioin.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/audio/audioin_error.h"
#include "core/libraries/audio/sdl_audio_in.h"
#include "core/libraries/lib_rows.h"
#include <array>
#include <new>
#include <shared_mutex>
#include <vector>

namespace Libraries::AudioIn {

namespace {

constexpr s32 HandleMagic = 0x30000000;

struct Library {
    std::array<std::shared_ptr<PortIn>, MaxPorts> ports;
    std::shared_mutex table_mutex;
    std::mutex open_mutex;
    std::unique_ptr<AudioInBackend> backend;
};

/// Lives to the end of the process.
Library& State() {
    static Library* library = new Library();
    return *library;
}

std::shared_ptr<PortIn> FindPort(s32 id) {
    auto& state = State();
    std::shared_lock lock{state.table_mutex};
    return state.ports[id];
}

} // namespace

s32 GetPortId(s32 handle) {
    const s32 id = handle & 0xFF;
    if (id >= static_cast<s32>(MaxPorts)) {
        LOG_ERROR(Lib_AudioIn, "Invalid port");
        return -1;
    }
    if ((handle & 0x7F000000) != HandleMagic) {
        LOG_ERROR(Lib_AudioIn, "Invalid handle format");
        return -1;
    }
    return id;
}

s32 sceAudioInOpen(s32 user_id, u32 type, u32 index, u32 len, u32 freq, u32 param) {
    LOG_INFO(Lib_AudioIn, "called, userId={}, type={}, index={}, len={}, freq={}, param={}",
             user_id, type, index, len, freq, param);
    auto& state = State();
    try {
        {
            std::scoped_lock lock{state.open_mutex};
            if (!state.backend) {
                state.backend = std::make_unique<SDLAudioIn>();
            }
        }
        if (len == 0 || len > 2048) {
            LOG_ERROR(Lib_AudioIn, "Invalid size");
            return ORBIS_AUDIO_IN_ERROR_INVALID_SIZE;
        }
        if (param != 0 && param != 2) {
            LOG_ERROR(Lib_AudioIn, "Invalid format");
            return ORBIS_AUDIO_IN_ERROR_INVALID_PARAM;
        }
        if (freq != 16000 && freq != 48000) {
            LOG_ERROR(Lib_AudioIn, "Invalid sample rate");
            return ORBIS_AUDIO_IN_ERROR_INVALID_FREQ;
        }
        std::scoped_lock open_lock{state.open_mutex};
        s32 id = -1;
        for (u32 i = 0; i < MaxPorts && id < 0; ++i) {
            if (!FindPort(static_cast<s32>(i))) {
                id = static_cast<s32>(i);
            }
        }
        if (id < 0) {
            LOG_ERROR(Lib_AudioIn, "No free audio input ports available");
            return ORBIS_AUDIO_IN_ERROR_PORT_FULL;
        }
        auto port = std::make_shared<PortIn>();
        port->type = type;
        port->format = param;
        port->samples_num = len;
        port->freq = freq;
        port->channels_num = param == 2 ? 2 : 1;
        port->sample_size = 2;
        port->backend = state.backend->Open(*port);
        if (!port->backend) {
            LOG_ERROR(Lib_AudioIn, "Failed to open audio input port: {}",
                      "Failed to create audio backend");
            return ORBIS_AUDIO_IN_ERROR_NOT_OPENED;
        }
        {
            std::unique_lock lock{state.table_mutex};
            state.ports[id] = std::move(port);
        }
        // Only the type's low byte enters the handle: a wider type would spill into the
        // handle's marker, and every later call (its close too) would refuse the handle.
        const s32 handle = HandleMagic | static_cast<s32>((type & 0xFF) << 16) | id;
        LOG_INFO(Lib_AudioIn, "Opened audio input port {}: type={}, samples={}, freq={}, format={}",
                 handle, type, len, freq, param);
        return handle;
    } catch (const std::bad_alloc&) {
        LOG_ERROR(Lib_AudioIn, "Failed to allocate memory for audio port");
        return ORBIS_AUDIO_IN_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        LOG_ERROR(Lib_AudioIn, "Failed to open audio input port: {}", e.what());
        return ORBIS_AUDIO_IN_ERROR_NOT_OPENED;
    }
}

s32 sceAudioInHqOpen(s32 user_id, u32 type, u32 index, u32 len, u32 freq, u32 param) {
    LOG_INFO(Lib_AudioIn, "called, userId={}, type={}, index={}, len={}, freq={}, param={}",
             user_id, type, index, len, freq, param);
    const s32 result = sceAudioInOpen(user_id, type, index, len, freq, param);
    if (result < 0) {
        LOG_ERROR(Lib_AudioIn, "Error returned  {:#x}", static_cast<u32>(result));
    }
    return result;
}

s32 sceAudioInClose(s32 handle) {
    LOG_INFO(Lib_AudioIn, "called, handle={:#x}", handle);
    const s32 id = GetPortId(handle);
    if (id < 0) {
        LOG_ERROR(Lib_AudioIn, "Invalid port id");
        return ORBIS_AUDIO_IN_ERROR_INVALID_HANDLE;
    }
    auto& state = State();
    std::scoped_lock open_lock{state.open_mutex};
    std::shared_ptr<PortIn> port;
    {
        std::unique_lock lock{state.table_mutex};
        port = std::move(state.ports[id]);
    }
    if (!port) {
        LOG_ERROR(Lib_AudioIn, "Port wasn't open {}", id);
        return ORBIS_AUDIO_IN_ERROR_NOT_OPENED;
    }
    {
        std::scoped_lock lock{port->mutex};
        port->backend.reset();
        LOG_INFO(Lib_AudioIn, "Closed audio input port {}", handle);
    }
    return 0;
}

s32 sceAudioInInput(s32 handle, void* dest) {
    const s32 id = GetPortId(handle);
    if (id < 0) {
        LOG_ERROR(Lib_AudioIn, "Invalid port id");
        return ORBIS_AUDIO_IN_ERROR_INVALID_HANDLE;
    }
    if (dest == nullptr) {
        LOG_ERROR(Lib_AudioIn, "Invalid output buffer pointer");
        return ORBIS_AUDIO_IN_ERROR_INVALID_POINTER;
    }
    const auto port = FindPort(id);
    if (!port) {
        LOG_ERROR(Lib_AudioIn, "Audio input port {} is not open", handle);
        return ORBIS_AUDIO_IN_ERROR_NOT_OPENED;
    }
    std::scoped_lock lock{port->mutex};
    if (!port->backend) {
        LOG_ERROR(Lib_AudioIn, "Audio input port {} is not open", handle);
        return ORBIS_AUDIO_IN_ERROR_NOT_OPENED;
    }
    // At most 2048 stereo frames: 8 KiB, read into the host first.
    std::array<u8, 2048 * 2 * 2> samples;
    const s32 frames = port->backend->Read(samples.data());
    if (frames > 0 &&
        !Core::CopyToGuest(dest, samples.data(),
                           static_cast<u64>(frames) * port->channels_num * port->sample_size)) {
        LOG_ERROR(Lib_AudioIn, "Invalid output buffer pointer");
        return ORBIS_AUDIO_IN_ERROR_INVALID_POINTER;
    }
    return frames;
}

s32 sceAudioInGetSilentState(s32 handle) {
    const s32 id = GetPortId(handle);
    if (id < 0) {
        LOG_ERROR(Lib_AudioIn, "Invalid port id");
        return ORBIS_AUDIO_IN_ERROR_INVALID_HANDLE;
    }
    const auto port = FindPort(id);
    if (!port) {
        LOG_ERROR(Lib_AudioIn, "Audio input port {} is not open", handle);
        return ORBIS_AUDIO_IN_ERROR_NOT_OPENED;
    }
    std::scoped_lock lock{port->mutex};
    if (!port->backend) {
        LOG_ERROR(Lib_AudioIn, "Audio input port {} is not open", handle);
        return ORBIS_AUDIO_IN_ERROR_NOT_OPENED;
    }
    return port->backend->IsAvailable() ? 0 : 1;
}

void ResetForTests() {
    auto& state = State();
    std::scoped_lock open_lock{state.open_mutex};
    for (auto& slot : state.ports) {
        std::shared_ptr<PortIn> port;
        {
            std::unique_lock lock{state.table_mutex};
            port = std::move(slot);
        }
        if (port) {
            std::scoped_lock lock{port->mutex};
            port->backend.reset();
        }
    }
    state.backend.reset();
}

#define LIB_ROW(name)
#define LIB_STUB_ROW(name) LIB_STUB(Lib_AudioIn, name)
#include "core/libraries/audio/audioin_exports.inc"
#undef LIB_ROW
#undef LIB_STUB_ROW

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    static const Export Exports[] = {
#define LIB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
#define LIB_STUB_ROW(...) LIB_ROW_EXPORT(__VA_ARGS__),
#include "core/libraries/audio/audioin_exports.inc"
#undef LIB_ROW
#undef LIB_STUB_ROW
    };
    static_assert(std::size(Exports) == 42);
    RegisterExports(sym, Exports, "libSceAudioIn", "libSceAudioIn");
}

} // namespace Libraries::AudioIn
