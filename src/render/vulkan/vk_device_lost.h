#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

// What the log can still learn about a lost device: the checkpoints the queues reached, the
// driver's fault report and the history of address bindings around each faulting address.
namespace Render::Vk {

/// One slot of the process-wide checkpoint ring. Written by the scheduler (marker last) and
/// read without a lock by the device-lost report, so every field is atomic.
struct CheckpointRecord {
    std::atomic<u64> marker{0};
    std::atomic<u64> command_buffer{0};
    std::atomic<u64> value{0};
    std::atomic<u64> counts{0}; ///< vertices << 32 | instances; 0 when not a draw
};

inline constexpr u64 CheckpointRingSize = 16384;
inline constexpr u64 CheckpointSequenceMask = (1ull << 48) - 1;

/// The number of checkpoints made so far in the process.
std::atomic<u64>& CheckpointCounter();
/// The ring of the latest checkpoints; slot = sequence number mod CheckpointRingSize.
CheckpointRecord* CheckpointRing();

/// Who records on the calling thread: 0 other, 1 GPU command processor, 2 draw recorder,
/// 3 present, 4 vertical blank.
void SetCheckpointSource(u8 source);
inline constexpr u8 CheckpointSourceDrawRecorder = 2;
u8 CheckpointSource();

/// Takes the next checkpoint number and fills its ring slot; returns the marker to record.
u64 MakeCheckpoint(u8 kind, u64 command_buffer, u64 value, u64 counts);

/// The text of a checkpoint marker, with the ring slot's details while it still holds it.
std::string FormatCheckpoint(u64 marker);

struct AddressBindingEvent {
    u64 base = 0;
    u64 size = 0;
    u64 handle = 0;
    VkObjectType type = VK_OBJECT_TYPE_UNKNOWN;
    bool bound = false;
    u64 time = 0; ///< steady clock, ns
};

struct AddressBindingRecord : AddressBindingEvent {
    std::string name;
};

/// The address bindings the driver reported: the latest events and, for the whole run, the
/// last state of every (address, object) pair. Thread-safe.
class AddressBindingHistory {
public:
    static constexpr std::size_t RingSize = 32768;

    AddressBindingHistory();
    void Add(const AddressBindingEvent& event, std::string_view name);
    /// What is known of the objects bound around an address, as appended to a fault line.
    std::string BindingText(u64 address, u64 now_ns) const;

private:
    mutable std::mutex mutex;
    std::vector<AddressBindingEvent> ring;
    std::size_t next = 0;
    std::map<std::pair<u64, u64>, AddressBindingRecord> records;
};

/// The device whose loss is reported, with the extension flags that say what it can tell.
struct DeviceLostTarget {
    VkDevice device = VK_NULL_HANDLE;
    VkQueue graphics_queue = VK_NULL_HANDLE;
    VkQueue present_queue = VK_NULL_HANDLE;
    bool gpu_checkpoints = false;
    bool device_fault = false;
    bool address_binding_report = false;
};

/// Writes the device-lost report once. All lines are Fatal, class Render.Vulkan.
class DeviceLostReporter {
public:
    void SetTarget(const DeviceLostTarget& target);
    void ClearTarget();
    AddressBindingHistory& History() { return history; }
    /// Installs the text source for a faulting GPU address (the buffer cache's).
    void SetDescriber(std::function<std::string(u64)> describer);

    /// Reports on the first call after a target was set; later calls do nothing.
    void Report();

private:
    void ReportQueueCheckpoints(VkQueue queue, std::string_view name);

    std::atomic<bool> reported{false};
    std::atomic<bool> has_target{false};
    DeviceLostTarget target;
    AddressBindingHistory history;
    std::mutex describer_mutex;
    std::function<std::string(u64)> describer;
};

/// The process's reporter.
DeviceLostReporter& GetDeviceLostReporter();

/// Reports the lost device of the process's instance; only the first call reports.
void ReportDeviceLost();

/// The callback of the address-binding messenger; records into the process's history.
VKAPI_ATTR VkBool32 VKAPI_CALL OnAddressBindingReport(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT types,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user_data);

} // namespace Render::Vk
