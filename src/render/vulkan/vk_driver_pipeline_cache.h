#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {

/// The driver's own pipeline cache, kept in a file between runs: loaded at construction when
/// its header names this device and driver, saved (through a temporary file renamed over it)
/// whenever the driver's data has grown, by a saver thread every interval and once more when
/// the object goes. Save may run on several threads at once.
class DriverPipelineCache {
public:
    /// A file larger than this is not a cache this program wrote.
    static constexpr u64 MaxFileSize = u64{1} << 30;

    DriverPipelineCache(VkDevice device, const VkPhysicalDeviceProperties& properties,
                        std::filesystem::path path);
    /// Stops the saver (which saves once more) and destroys the cache.
    ~DriverPipelineCache();
    DriverPipelineCache(const DriverPipelineCache&) = delete;
    DriverPipelineCache& operator=(const DriverPipelineCache&) = delete;

    VkPipelineCache Handle() const { return cache; }
    /// Bytes of driver data last loaded or saved.
    u64 Size() const;

    /// Writes the driver's data when it is larger than what was loaded or saved last. A
    /// failed write is logged and leaves the old file.
    void Save();
    /// Saves every living cache that has a file (the shutdown step: a program that leaves by
    /// _exit runs no destructor).
    static void SaveAll();
    /// Starts the thread that saves every interval. Called once.
    void StartSaver(std::chrono::milliseconds interval = std::chrono::seconds{60});

    /// Whether a file's first 32 bytes are a version-one header of this device and driver.
    static bool HeaderMatches(std::span<const u8> bytes, const VkPhysicalDeviceProperties& props);

private:
    void SaverLoop(std::stop_token stop, std::chrono::milliseconds interval);

    VkDevice device;
    std::filesystem::path path;
    VkPipelineCache cache = VK_NULL_HANDLE;
    u64 size = 0;
    mutable std::mutex save_mutex;
    std::mutex wait_mutex;
    std::condition_variable_any wait_cv;
    std::jthread saver;
};

} // namespace Render::Vk
