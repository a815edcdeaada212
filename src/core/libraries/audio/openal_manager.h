#pragma once

#include "common/types.h"
#include <AL/alc.h>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// One OpenAL playback device and context per device name, shared by every audio-output port
// that names it and closed when its last port goes. Making a port's context current is per
// thread where the library offers thread-local contexts, so ports on different devices that
// run on different output threads never act on each other's context.
namespace Libraries::AudioOut {

class OpenALDeviceManager {
public:
    struct DeviceEntry {
        ALCdevice* device = nullptr;
        ALCcontext* context = nullptr;
        std::string name;
        s32 port_count = 0;
    };

    /// The process-wide manager, created on first use. It is never destroyed: a port thread
    /// still running at exit may reach it; devices left open are the system's to close.
    static OpenALDeviceManager& Instance();

    /// Counts one port on the name's device, opening it first when no port uses it yet.
    bool RegisterPort(std::string_view device_name);
    /// Makes the name's context current for the calling thread (process-wide when the library
    /// has no thread-local contexts).
    bool MakeContextCurrent(std::string_view device_name);
    /// Uncounts one port; the last one closes the device.
    void UnregisterPort(std::string_view device_name);

    /// For tests: the ports counted on the name's entry (0 when there is none) and the key.
    s32 PortCount(std::string_view device_name);
    std::string KeyOf(std::string_view device_name);

private:
    OpenALDeviceManager() = default;
    std::string Key(std::string_view device_name) const;
    bool InitializeDevice(const std::string& key, DeviceEntry& entry);

    std::mutex mutex;
    std::unordered_map<std::string, DeviceEntry> devices;
};

/// Whether OpenAL can open its default playback device now (the device is closed again).
bool OpenALDefaultDeviceOpens();

} // namespace Libraries::AudioOut
