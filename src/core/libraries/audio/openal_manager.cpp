// The OpenAL device registry: device keys, opening with the settings' context attributes and a
// report of what the device gives, port counting and context switching.

// The thread-local context calls are declared only with the extension prototypes.
#define AL_ALEXT_PROTOTYPES
#include "core/libraries/audio/openal_manager.h"
#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <array>

// Newer library versions' enumerations, for headers that predate them; a device without the
// extension never reports them.
#ifndef ALC_OUTPUT_MODE_SOFT
#define ALC_OUTPUT_MODE_SOFT 0x19AC
#define ALC_STEREO_BASIC_SOFT 0x19AE
#define ALC_STEREO_UHJ_SOFT 0x19AF
#define ALC_STEREO_HRTF_SOFT 0x19B2
#endif
#ifndef ALC_DONT_CARE_SOFT
#define ALC_DONT_CARE_SOFT 0x0002
#endif

namespace Libraries::AudioOut {

namespace {

const char* OutputModeName(ALCint mode) {
    switch (mode) {
    case ALC_MONO_SOFT:
        return "mono";
    case ALC_STEREO_SOFT:
    case ALC_STEREO_BASIC_SOFT:
        return "stereo";
    case ALC_QUAD_SOFT:
        return "quadraphonic";
    case ALC_5POINT1_SOFT:
        return "5.1 surround";
    case ALC_6POINT1_SOFT:
        return "6.1 surround";
    case ALC_7POINT1_SOFT:
        return "7.1 surround";
    case ALC_STEREO_UHJ_SOFT:
        return "stereo (UHJ)";
    case ALC_STEREO_HRTF_SOFT:
        return "stereo (HRTF)";
    default:
        return "unknown";
    }
}

const char* HrtfStatusName(ALCint status) {
    // The status value itself is the index, so the strings must stay in the order of the
    // ALC_HRTF_*_SOFT status values, which run from 0 to 5.
    static constexpr std::array<const char*, 6> Names{
        "disabled",
        "enabled",
        "denied by configuration",
        "required by configuration",
        "enabled (headphones detected)",
        "unsupported output format",
    };
    return status >= 0 && status < static_cast<ALCint>(Names.size()) ? Names[status]
                                                                       : "unknown";
}

bool HasThreadContexts() {
    // Asked once, of the library rather than of a device, and then kept, so MakeContextCurrent and
    // UnregisterPort take the same branch for the whole run.
    static const bool present = alcIsExtensionPresent(nullptr, "ALC_EXT_thread_local_context");
    return present;
}

} // namespace

OpenALDeviceManager& OpenALDeviceManager::Instance() {
    static OpenALDeviceManager* const manager = new OpenALDeviceManager();
    return *manager;
}

// Resolves the default to its real name, so a port asking for the default and one naming that same
// device share an entry. Takes no lock itself: the public methods call it with the mutex held, and
// locking again (as KeyOf does) would deadlock.
std::string OpenALDeviceManager::Key(std::string_view device_name) const {
    if (device_name.empty() || device_name == "Default Device") {
        const ALCchar* name = alcGetString(nullptr, ALC_DEFAULT_DEVICE_SPECIFIER);
        return name != nullptr && *name != '\0' ? std::string{name} : std::string{"Default Device"};
    }
    return std::string{device_name};
}

bool OpenALDeviceManager::RegisterPort(std::string_view device_name) {
    // Held through the opening as well, so a second port naming the same new device waits and then
    // finds the entry instead of opening the device twice.
    std::scoped_lock lock{mutex};
    const std::string key = Key(device_name);
    if (const auto it = devices.find(key); it != devices.end()) {
        ++it->second.port_count;
        LOG_INFO(Lib_AudioOut, "Reusing OpenAL device '{}', port count: {}", key,
                 it->second.port_count);
        return true;
    }
    DeviceEntry entry;
    // The entry is filled outside the map and added only on success, so a failed opening leaves
    // nothing behind and the next port tries afresh.
    if (!InitializeDevice(key, entry)) {
        LOG_ERROR(Lib_AudioOut, "Failed to initialize OpenAL device '{}'", key);
        return false;
    }
    entry.port_count = 1;
    devices.emplace(key, std::move(entry));
    LOG_INFO(Lib_AudioOut, "Created new OpenAL device '{}'", key);
    return true;
}

bool OpenALDeviceManager::InitializeDevice(const std::string& key, DeviceEntry& entry) {
    // Refused before any opening: as an unknown device name it would otherwise fall back to the
    // default device and play there.
    if (key == "None") {
        return false;
    }
    ALCdevice* device = nullptr;
    if (key == "Default Device") {
        device = alcOpenDevice(nullptr);
    } else {
        device = alcOpenDevice(key.c_str());
        if (device == nullptr) {
            LOG_WARNING(Lib_AudioOut, "Device '{}' not found, falling back to default", key);
            // The entry still goes under the requested key although the default device was opened;
            // entry.name, read back from the device further down, tells which one it really is.
            device = alcOpenDevice(nullptr);
        }
    }
    if (device == nullptr) {
        LOG_ERROR(Lib_AudioOut, "Failed to open OpenAL device");
        return false;
    }

    const auto settings = EmulatorSettingsImpl::GetInstance();
    const bool has_output_mode = alcIsExtensionPresent(device, "ALC_SOFT_output_mode");
    const bool has_hrtf = alcIsExtensionPresent(device, "ALC_SOFT_HRTF");
    // Room for three name and value pairs and the closing zero. Another attribute needs two more
    // slots, or the terminator would be written past the end.
    std::array<ALCint, 7> attributes{};
    std::size_t n = 0;
    attributes[n++] = ALC_FREQUENCY;
    attributes[n++] = 48000;
    if (has_output_mode) {
        static constexpr std::array<ALCint, 4> Modes{ALC_STEREO_SOFT, ALC_QUAD_SOFT,
                                                     ALC_5POINT1_SOFT, ALC_7POINT1_SOFT};
        const u32 mode = settings->GetOpenalOutputMode();
        // The setting counts from 1, so 3 picks Modes[2], 5.1 surround. Zero or a value above 4
        // sends no attribute and leaves the output mode to the library.
        if (mode >= 1 && mode <= 4) {
            attributes[n++] = ALC_OUTPUT_MODE_SOFT;
            attributes[n++] = Modes[mode - 1];
        }
    }
    if (has_hrtf) {
        const u32 hrtf = settings->GetOpenalHrtf();
        attributes[n++] = ALC_HRTF_SOFT;
        // 1 forces HRTF on, 2 forces it off, and every other value leaves the choice to the
        // library.
        attributes[n++] = hrtf == 1 ? ALC_TRUE : hrtf == 2 ? ALC_FALSE : ALC_DONT_CARE_SOFT;
    }
    attributes[n] = 0;

    ALCcontext* context = alcCreateContext(device, attributes.data());
    if (context == nullptr) {
        LOG_ERROR(Lib_AudioOut, "Failed to create OpenAL context");
        // The entry has not taken the device yet, so nothing else would close it. On success both
        // handles pass to the entry, and UnregisterPort releases them.
        alcCloseDevice(device);
        return false;
    }

    const ALCchar* name = alcGetString(
        device, alcIsExtensionPresent(nullptr, "ALC_ENUMERATE_ALL_EXT") ? ALC_ALL_DEVICES_SPECIFIER
                                                                        : ALC_DEVICE_SPECIFIER);
    entry.device = device;
    entry.context = context;
    entry.name = name != nullptr && *name != '\0' ? name : "Unknown";

    ALCint rate = 0;
    // The attributes are only requests, so the values obtained are read back. A rate still 0 means
    // the query gave nothing, and the resampling warning is then skipped.
    alcGetIntegerv(device, ALC_FREQUENCY, 1, &rate);
    LOG_INFO(Lib_AudioOut, "OpenAL mixer rate for '{}': {} Hz", entry.name, rate);
    if (has_output_mode) {
        ALCint mode = 0;
        alcGetIntegerv(device, ALC_OUTPUT_MODE_SOFT, 1, &mode);
        LOG_INFO(Lib_AudioOut, "OpenAL output mode for '{}': {}", entry.name,
                 OutputModeName(mode));
    }
    if (rate != 0 && rate != 48000) {
        LOG_WARNING(Lib_AudioOut,
                    "OpenAL mixer is not running at 48000 Hz; per-source resampling active");
    }
    if (has_hrtf) {
        ALCint status = 0;
        alcGetIntegerv(device, ALC_HRTF_STATUS_SOFT, 1, &status);
        LOG_INFO(Lib_AudioOut, "OpenAL HRTF status for '{}': {}", entry.name,
                 HrtfStatusName(status));
    } else {
        LOG_INFO(Lib_AudioOut, "OpenAL device '{}' does not support ALC_SOFT_HRTF", entry.name);
    }
    LOG_INFO(Lib_AudioOut, "OpenAL device initialized: '{}'", entry.name);
    return true;
}

bool OpenALDeviceManager::MakeContextCurrent(std::string_view device_name) {
    std::scoped_lock lock{mutex};
    const auto it = devices.find(Key(device_name));
    if (it == devices.end() || it->second.device == nullptr || it->second.context == nullptr) {
        return false;
    }
    // A thread's own context takes precedence over the process-wide one for that thread alone. The
    // mutex stays held across the switch, so the last port cannot close the device between the
    // lookup and the call.
    if (HasThreadContexts()) {
        return alcSetThreadContext(it->second.context) == ALC_TRUE;
    }
    return alcMakeContextCurrent(it->second.context) == ALC_TRUE;
}

void OpenALDeviceManager::UnregisterPort(std::string_view device_name) {
    std::scoped_lock lock{mutex};
    const std::string key = Key(device_name);
    const auto it = devices.find(key);
    if (it == devices.end()) {
        return;
    }
    DeviceEntry& entry = it->second;
    --entry.port_count;
    LOG_INFO(Lib_AudioOut, "Port unregistered from '{}', remaining ports: {}", key,
             entry.port_count);
    if (entry.port_count < 1) {
        LOG_INFO(Lib_AudioOut, "Cleaning up OpenAL device '{}'", key);
        // A context still current (on this thread or process-wide) is released before it goes.
        if (HasThreadContexts() && alcGetThreadContext() == entry.context) {
            alcSetThreadContext(nullptr);
        }
        if (alcGetCurrentContext() == entry.context) {
            alcMakeContextCurrent(nullptr);
        }
        // The order matters: a device cannot be closed while it still has a context, and erasing
        // comes last because entry refers into the map.
        alcDestroyContext(entry.context);
        alcCloseDevice(entry.device);
        devices.erase(it);
    }
}

s32 OpenALDeviceManager::PortCount(std::string_view device_name) {
    std::scoped_lock lock{mutex};
    const auto it = devices.find(Key(device_name));
    return it == devices.end() ? 0 : it->second.port_count;
}

std::string OpenALDeviceManager::KeyOf(std::string_view device_name) {
    std::scoped_lock lock{mutex};
    return Key(device_name);
}

bool OpenALDefaultDeviceOpens() {
    // Opens a handle of its own and touches no registry state, so it needs no lock. Success does
    // not show that a context could be created.
    ALCdevice* device = alcOpenDevice(nullptr);
    if (device == nullptr) {
        return false;
    }
    alcCloseDevice(device);
    return true;
}

} // namespace Libraries::AudioOut
