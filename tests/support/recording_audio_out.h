#pragma once

// The null audio-output back end for tests: every port it opens records what the library hands
// it (each buffer's bytes with the process time it came, and each volume set) instead of
// playing. The record outlives the back end, which the library owns once initialised.

#include "core/libraries/audio/audioout_backend.h"
#include "core/libraries/kernel/time.h"
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace Test {

class AudioRecord {
public:
    struct Buffer {
        std::vector<u8> bytes;
        u64 time_us;
    };
    struct Port {
        Libraries::AudioOut::OrbisAudioOutPort type;
        Libraries::AudioOut::FormatInfo format;
        u32 frames;
        std::vector<Buffer> buffers;
        std::vector<std::array<s32, 8>> volumes;
    };

    /// Ports in the order they were opened.
    std::vector<Port> Ports() const {
        std::scoped_lock lock{mutex};
        return ports;
    }
    std::size_t BufferCount(std::size_t port) const {
        std::scoped_lock lock{mutex};
        return port < ports.size() ? ports[port].buffers.size() : 0;
    }
    /// Waits up to the bound for port's count of buffers to reach count.
    bool WaitForBuffers(std::size_t port, std::size_t count, std::chrono::milliseconds bound) {
        std::unique_lock lock{mutex};
        return changed.wait_for(lock, bound, [&] {
            return port < ports.size() && ports[port].buffers.size() >= count;
        });
    }

    std::size_t Add(const Libraries::AudioOut::PortOut& port) {
        std::scoped_lock lock{mutex};
        ports.push_back({port.type, port.format_info, port.buffer_frames, {}, {}});
        return ports.size() - 1;
    }
    void AddBuffer(std::size_t port, const void* data, std::size_t size) {
        {
            std::scoped_lock lock{mutex};
            const auto* bytes = static_cast<const u8*>(data);
            ports[port].buffers.push_back({std::vector<u8>(bytes, bytes + size),
                                           Libraries::Kernel::sceKernelGetProcessTime()});
        }
        changed.notify_all();
    }
    void AddVolume(std::size_t port, const std::array<s32, 8>& volumes) {
        std::scoped_lock lock{mutex};
        ports[port].volumes.push_back(volumes);
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Port> ports;
};

class RecordingPortBackend final : public Libraries::AudioOut::PortBackend {
public:
    RecordingPortBackend(std::shared_ptr<AudioRecord> record, std::size_t index, u32 bytes)
        : record(std::move(record)), index(index), bytes(bytes) {}
    void Output(const void* buffer) override { record->AddBuffer(index, buffer, bytes); }
    void SetVolume(const std::array<s32, 8>& volumes) override {
        record->AddVolume(index, volumes);
    }

private:
    std::shared_ptr<AudioRecord> record;
    std::size_t index;
    u32 bytes;
};

class RecordingAudioOut final : public Libraries::AudioOut::AudioOutBackend {
public:
    explicit RecordingAudioOut(std::shared_ptr<AudioRecord> record) : record(std::move(record)) {}
    std::unique_ptr<Libraries::AudioOut::PortBackend>
    Open(Libraries::AudioOut::PortOut& port) override {
        const std::size_t index = record->Add(port);
        return std::make_unique<RecordingPortBackend>(record, index, port.BufferBytes());
    }

private:
    std::shared_ptr<AudioRecord> record;
};

} // namespace Test
