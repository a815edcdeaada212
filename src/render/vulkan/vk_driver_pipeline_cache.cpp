/*
 * Loads the driver's pipeline cache from a file, hands it to Vulkan and writes it back when its
 * data has grown. The constructor falls back to an empty cache when the file is absent, foreign or
 * refused by the driver. Save may be reached from the saver thread, from SaveAll and from other
 * callers, and `save_mutex` makes those take turns. The list of living caches has its own lock,
 * which SaveAll holds while it saves, so no cache can be destroyed under it.
 */
#include "render/vulkan/vk_driver_pipeline_cache.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>
#include "common/assert.h"
#include "common/host/atomic_file.h"
#include "common/host/file.h"
#include "common/host/thread.h"
#include "common/logging/log.h"
#include "common/thread.h"

namespace Render::Vk {
namespace {

// Every failure gives an empty or shortened result rather than an error, and the constructor
// treats empty bytes as having no file.
std::vector<u8> ReadCacheFile(const std::filesystem::path& path) {
    std::vector<u8> bytes;
    int descriptor = -1;
    if (Common::Host::OpenReadDescriptor(path, descriptor) != 0) {
        return bytes;
    }
    Common::Host::PathStatus status;
    if (Common::Host::StatNoFollow(path.c_str(), status) == 0 && !status.is_folder) {
        // An oversized file is read as its first bytes only: its header then decides.
        bytes.resize(std::min<u64>(status.size, DriverPipelineCache::MaxFileSize + 1));
        u64 done = 0;
        if (Common::Host::ReadAt(descriptor, 0, bytes.data(), bytes.size(), done) != 0) {
            done = 0;
        }
        // The buffer shrinks to the bytes really read, so a short read leaves no zero-filled tail.
        bytes.resize(done);
    }
    Common::Host::CloseDescriptor(descriptor);
    return bytes;
}

} // namespace

bool DriverPipelineCache::HeaderMatches(std::span<const u8> bytes,
                                        const VkPhysicalDeviceProperties& props) {
    // Four 4-byte words and the 16-byte UUID make the 32 bytes compared below; the first word is
    // not checked.
    if (bytes.size() < 32) {
        return false;
    }
    u32 words[4];
    std::memcpy(words, bytes.data(), sizeof(words));
    return words[1] == VK_PIPELINE_CACHE_HEADER_VERSION_ONE && words[2] == props.vendorID &&
           words[3] == props.deviceID &&
           std::memcmp(bytes.data() + 16, props.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

namespace {

/// The caches alive now, for SaveAll. Taken before a cache's own save mutex.
std::mutex& LiveMutex() {
    static std::mutex mutex;
    return mutex;
}
// Callers must hold LiveMutex. The constructor's use of both statics creates them before a cache
// is complete, so they outlive even a cache with static storage.
std::vector<DriverPipelineCache*>& LiveCaches() {
    static std::vector<DriverPipelineCache*> caches;
    return caches;
}

} // namespace

DriverPipelineCache::DriverPipelineCache(VkDevice device,
                                         const VkPhysicalDeviceProperties& properties,
                                         std::filesystem::path path_)
    : device{device}, path{std::move(path_)} {
    std::vector<u8> bytes = ReadCacheFile(path);
    // ReadCacheFile reads at most one byte past MaxFileSize, which is enough for this test to
    // recognise an oversized file.
    if (!bytes.empty() && (bytes.size() > MaxFileSize || !HeaderMatches(bytes, properties))) {
        LOG_INFO(Render_Vulkan, "Driver pipeline cache is from another GPU or driver, starting a "
                                "new one");
        bytes.clear();
    }
    auto& d = Dispatch();
    VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    info.initialDataSize = bytes.size();
    info.pInitialData = bytes.empty() ? nullptr : bytes.data();
    VkResult result = d.vkCreatePipelineCache(device, &info, nullptr, &cache);
    // A matching header does not oblige the driver to accept the data, so a refusal leads to a
    // second try with none.
    if (result != VK_SUCCESS && !bytes.empty()) {
        LOG_WARNING(Render_Vulkan, "Driver pipeline cache could not be loaded: {}",
                    ResultName(result));
        bytes.clear();
        info.initialDataSize = 0;
        info.pInitialData = nullptr;
        result = d.vkCreatePipelineCache(device, &info, nullptr, &cache);
    }
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create pipeline cache: {}", ResultName(result));
    // This is the baseline for Save. It is 0 after a rejected file, so the first data the driver
    // reports replaces that file.
    size = bytes.size();
    LOG_INFO(Render_Vulkan, "Driver pipeline cache: {} KiB loaded", size / 1024);
    std::scoped_lock lock{LiveMutex()};
    LiveCaches().push_back(this);
}

DriverPipelineCache::~DriverPipelineCache() {
    {
        // Leaving the list comes first, and it waits for a SaveAll in progress. The lock is
        // released before the join, so the saver's last write does not hold up other caches.
        std::scoped_lock lock{LiveMutex()};
        std::erase(LiveCaches(), this);
    }
    if (saver.joinable()) {
        saver.request_stop();
        wait_cv.notify_all();
        // The saver's last pass still reads `cache`, so it must be joined before the handle is
        // destroyed.
        saver.join();
    }
    Dispatch().vkDestroyPipelineCache(device, cache, nullptr);
}

u64 DriverPipelineCache::Size() const {
    std::scoped_lock lock{save_mutex};
    return size;
}

void DriverPipelineCache::Save() {
    std::scoped_lock lock{save_mutex};
    auto& d = Dispatch();
    std::vector<u8> data;
    VkResult result;
    // The first call asks for the size and the second fetches the data. If the cache grew in
    // between, the second reports VK_INCOMPLETE and both are repeated.
    do {
        std::size_t data_size = 0;
        result = d.vkGetPipelineCacheData(device, cache, &data_size, nullptr);
        if (result != VK_SUCCESS) {
            break;
        }
        data.resize(data_size);
        result = d.vkGetPipelineCacheData(device, cache, &data_size, data.data());
        data.resize(data_size);
    } while (result == VK_INCOMPLETE);
    // Only the size is compared, so data of equal or smaller size is not written.
    if (result != VK_SUCCESS || data.size() <= size) {
        return;
    }
    const std::string_view content{reinterpret_cast<const char*>(data.data()), data.size()};
    if (const int error = Common::Host::WriteFileAtomically(path, content, 0644)) {
        LOG_WARNING(Render_Vulkan, "Couldn't save the driver pipeline cache: {}",
                    Common::Host::ErrnoText(error));
        return;
    }
    // Set only after a successful write, so a failed one is tried again at the next Save.
    size = data.size();
    LOG_INFO(Render_Vulkan, "Driver pipeline cache: {} KiB saved", size / 1024);
}

void DriverPipelineCache::SaveAll() {
    std::scoped_lock lock{LiveMutex()};
    for (DriverPipelineCache* cache : LiveCaches()) {
        if (!cache->path.empty()) {
            cache->Save();
        }
    }
}

void DriverPipelineCache::StartSaver(std::chrono::milliseconds interval) {
    saver = std::jthread{[this, interval](std::stop_token stop) { SaverLoop(stop, interval); }};
}

void DriverPipelineCache::SaverLoop(std::stop_token stop, std::chrono::milliseconds interval) {
    Common::SetCurrentThreadName("VantorEmberlin:PipelineCacheSaver");
    Common::Host::LowerCurrentThreadPriority();
    while (true) {
        {
            std::unique_lock lock{wait_mutex};
            // The predicate is always false, so only the interval's end or a stop request ends the
            // wait; a spurious wake does not cause an early save.
            wait_cv.wait_for(lock, stop, interval, [] { return false; });
        }
        // The pass in which the stop arrives still saves.
        Save();
        if (stop.stop_requested()) {
            return;
        }
    }
}

} // namespace Render::Vk
