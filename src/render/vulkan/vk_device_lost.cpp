/*
 * Keeps a running record of GPU work and of address bindings, and writes it to the log when the
 * device is lost. MakeCheckpoint numbers a piece of work, stores its details in a shared ring and
 * returns a 64-bit marker, which FormatCheckpoint later turns back into text.
 * OnAddressBindingReport feeds the AddressBindingHistory that Report consults for the addresses
 * named in a device fault. Report does nothing until SetTarget has been called, and then writes at
 * most one report per reporter.
 */
#include "render/vulkan/vk_device_lost.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <fmt/format.h>
#include "common/logging/log.h"

namespace Render::Vk {

namespace {

// Kept per thread, so a thread sets its source once and the checkpoints it makes carry it. A
// thread that sets none shows up as "other".
thread_local u8 checkpoint_source = 0;

// Event times and the time of the report both come from this clock, which is what makes the ages
// in BindingText meaningful.
u64 SteadyNowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// The position in the table is the stored source number, so the order of the names must not
// change. Numbers past the end give "?".
std::string_view SourceName(u64 source) {
    static constexpr std::string_view names[] = {"other", "gpu command", "draw recorder",
                                                 "present", "vblank"};
    return source < std::size(names) ? names[source] : "?";
}

// Indexed by the kind stored in the marker's top byte; new kinds belong at the end.
std::string_view KindName(u64 kind) {
    static constexpr std::string_view names[] = {"?",          "command buffer start",
                                                 "draw",       "indirect draw",
                                                 "dispatch",   "indirect dispatch",
                                                 "present",    "frame"};
    return kind < std::size(names) ? names[kind] : "?";
}

std::string ObjectTypeName(VkObjectType type) {
    return vk::to_string(static_cast<vk::ObjectType>(type));
}

bool Enabled() {
    return Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan,
                                  Common::Log::Level::Critical);
}

} // namespace

// Holds the number the next checkpoint will get, so the last one made is this value minus one.
std::atomic<u64>& CheckpointCounter() {
    static std::atomic<u64> counter{0};
    return counter;
}

// Allocated on first use and kept until the program exits. Initialisation of a local static is
// thread-safe, so several threads may make the first call together.
CheckpointRecord* CheckpointRing() {
    static const std::unique_ptr<CheckpointRecord[]> ring{
        new CheckpointRecord[CheckpointRingSize]};
    return ring.get();
}

void SetCheckpointSource(u8 source) {
    checkpoint_source = source;
}

u8 CheckpointSource() {
    return checkpoint_source;
}

u64 MakeCheckpoint(u8 kind, u64 command_buffer, u64 value, u64 counts) {
    // The atomic increment gives each caller its own number, and with it a slot, without a lock.
    // Relaxed order is enough, since publishing the slot is left to the marker.
    const u64 sequence = CheckpointCounter().fetch_add(1, std::memory_order_relaxed);
    auto& slot = CheckpointRing()[sequence % CheckpointRingSize];
    slot.command_buffer.store(command_buffer, std::memory_order_relaxed);
    slot.value.store(value, std::memory_order_relaxed);
    slot.counts.store(counts, std::memory_order_relaxed);
    // The sequence sits in the low bits, the source in bits 48 to 55 and the kind in bits 56 to
    // 63. Sequence 5, source 1 and kind 4 give 0x0401000000000005, which FormatCheckpoint prints
    // as "#5 dispatch on gpu command".
    const u64 marker = (sequence & CheckpointSequenceMask) |
                       (static_cast<u64>(checkpoint_source) << 48) |
                       (static_cast<u64>(kind) << 56);
    // Written last, with release order: a reader that loads this marker with acquire also sees the
    // three fields stored before it.
    slot.marker.store(marker, std::memory_order_release);
    return marker;
}

// The number, kind and source come from the marker itself, so they can be printed even after the
// ring has moved on. The other details need the slot.
std::string FormatCheckpoint(u64 marker) {
    const u64 sequence = marker & CheckpointSequenceMask;
    std::string text = fmt::format("#{} {} on {}", sequence, KindName(marker >> 56),
                                   SourceName((marker >> 48) & 0xff));
    const auto& slot = CheckpointRing()[sequence % CheckpointRingSize];
    // A different marker means that the slot holds another checkpoint, whose details must not be
    // printed under this number.
    if (slot.marker.load(std::memory_order_acquire) != marker) {
        return text;
    }
    const u64 value = slot.value.load(std::memory_order_relaxed);
    const u64 counts = slot.counts.load(std::memory_order_relaxed);
    text += fmt::format(", command buffer {}, {:#x}", slot.command_buffer.load(), value & 0xffffffff);
    // Two 32-bit halves share `value`; the upper one is printed only when it is not zero.
    if (value > 0xffffffff) {
        text += fmt::format(" ps {:#x}", value >> 32);
    }
    // Vertices are in the upper half and instances in the lower: 0x0000000300000002 reads as 3
    // vertices x 2 instances. Zero means there are no counts to show.
    if (counts != 0) {
        text += fmt::format(", {} vertices x {} instances", counts >> 32, counts & 0xffffffff);
    }
    return text;
}

AddressBindingHistory::AddressBindingHistory() : ring(RingSize) {}

void AddressBindingHistory::Add(const AddressBindingEvent& event, std::string_view name) {
    std::scoped_lock lock{mutex};
    // `next` is the slot to overwrite, which is the oldest entry once the ring is full.
    ring[next] = event;
    next = (next + 1) % RingSize;
    auto& record = records[{event.base, event.handle}];
    // Assigns only the event part of the record, so a name learned earlier survives an event that
    // brings none. Freed objects keep their record, which lets BindingText describe bindings the
    // ring has already dropped.
    static_cast<AddressBindingEvent&>(record) = event;
    if (!name.empty()) {
        record.name = name;
    }
}

// Answers from two sources under one lock: up to three of the latest events in the ring, then up
// to six records from the whole session, both newest first.
std::string AddressBindingHistory::BindingText(u64 address, u64 now_ns) const {
    const auto ago = [now_ns](u64 time) { return (now_ns - time) / 1000000; };
    const auto covers = [address](const AddressBindingEvent& e) {
        // Subtracting the base avoids an overflow of base plus size near the top of the address
        // range. With base 0x1000 and size 0x100, 0x10ff is covered and 0x1100 is not.
        return e.size != 0 && e.base <= address && address - e.base < e.size;
    };
    std::scoped_lock lock{mutex};
    std::string recent;
    u32 matches = 0;
    for (std::size_t i = 0; i < RingSize && matches < 3; ++i) {
        // Walks backwards from the newest entry. Adding RingSize keeps the unsigned sum from
        // wrapping: with `next` at 0 the first index is RingSize - 1.
        const auto& e = ring[(next + RingSize - 1 - i) % RingSize];
        if (!covers(e)) {
            continue;
        }
        ++matches;
        recent += fmt::format("; {} {} {:#x} at {:#x}+{:#x} {} ms ago",
                              e.bound ? "BOUND to" : "FREED from", ObjectTypeName(e.type),
                              e.handle, e.base, e.size, ago(e.time));
    }
    // These pointers refer to entries of `records`, so they may be used only while the lock is
    // held.
    std::vector<const AddressBindingRecord*> covering;
    for (const auto& [key, record] : records) {
        if (covers(record)) {
            covering.push_back(&record);
        }
    }
    std::stable_sort(covering.begin(), covering.end(),
                     [](const auto* a, const auto* b) { return a->time > b->time; });
    std::string session;
    if (covering.empty()) {
        session = "; never bound to any object this session";
    }
    for (std::size_t i = 0; i < covering.size() && i < 6; ++i) {
        const auto& r = *covering[i];
        session += fmt::format("; session: last {} {} {:#x} '{}' at {:#x}+{:#x} (+{:#x}) {} ms ago",
                               r.bound ? "BOUND to" : "FREED from", ObjectTypeName(r.type),
                               r.handle, r.name, r.base, r.size, address - r.base, ago(r.time));
    }
    if (matches == 0) {
        // The event count is spelled out in the text and does not follow RingSize by itself.
        return "; no object bound there in the last 32768 events" + recent + session;
    }
    return recent + session;
}

void DeviceLostReporter::SetTarget(const DeviceLostTarget& new_target) {
    target = new_target;
    // The release store comes after the copy, so a thread that sees the flag in Report also sees
    // the complete target.
    has_target.store(true, std::memory_order_release);
}

void DeviceLostReporter::ClearTarget() {
    // Only the flag is lowered; the old target stays stored but Report no longer reads it.
    has_target.store(false, std::memory_order_release);
}

void DeviceLostReporter::SetDescriber(std::function<std::string(u64)> new_describer) {
    std::scoped_lock lock{describer_mutex};
    describer = std::move(new_describer);
}

void DeviceLostReporter::Report() {
    // The order of the two tests matters: a call made without a target does not use up the single
    // report. Of several threads that notice the loss together, only the first gets past the
    // exchange.
    if (!has_target.load(std::memory_order_acquire) || reported.exchange(true)) {
        return;
    }
    if (!Enabled()) {
        return;
    }
    LOG_CRITICAL(Render_Vulkan, "Device lost. Last checkpoint made: #{}",
                 (CheckpointCounter().load() - 1) & CheckpointSequenceMask);
    auto& d = Dispatch();
    if (target.gpu_checkpoints) {
        ReportQueueCheckpoints(target.graphics_queue, "graphics");
        // The graphics and present queues can be the same one, which would otherwise be listed
        // twice.
        if (target.present_queue != target.graphics_queue) {
            ReportQueueCheckpoints(target.present_queue, "present");
        }
    }
    if (!target.device_fault) {
        return;
    }
    VkDeviceFaultCountsEXT counts{VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT};
    // With a null info pointer the call only fills in the counts, which size the arrays for the
    // second call.
    if (d.vkGetDeviceFaultInfoEXT(target.device, &counts, nullptr) != VK_SUCCESS) {
        LOG_CRITICAL(Render_Vulkan, "Device fault: no information");
        return;
    }
    std::vector<VkDeviceFaultAddressInfoEXT> addresses(counts.addressInfoCount);
    std::vector<VkDeviceFaultVendorInfoEXT> vendors(counts.vendorInfoCount);
    // No vendor binary is fetched, as no buffer for it is supplied.
    counts.vendorBinarySize = 0;
    VkDeviceFaultInfoEXT info{VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT};
    info.pAddressInfos = addresses.data();
    info.pVendorInfos = vendors.data();
    d.vkGetDeviceFaultInfoEXT(target.device, &counts, &info);
    // The driver may report fewer records than it counted first.
    addresses.resize(std::min<std::size_t>(addresses.size(), counts.addressInfoCount));
    vendors.resize(std::min<std::size_t>(vendors.size(), counts.vendorInfoCount));
    LOG_CRITICAL(Render_Vulkan, "Device fault: {}",
                 std::string_view(info.description, strnlen(info.description, sizeof(info.description))));
    for (const auto& a : addresses) {
        std::string binding;
        if (target.address_binding_report) {
            binding = history.BindingText(a.reportedAddress, SteadyNowNs());
        }
        std::string what = "?";
        {
            // The describer runs under the mutex, so SetDescriber on another thread waits instead
            // of replacing the function in the middle of a call.
            std::scoped_lock lock{describer_mutex};
            if (describer) {
                what = describer(a.reportedAddress);
            }
        }
        LOG_CRITICAL(Render_Vulkan, "Device fault: address {:#x} (+-{:#x}), {}: {}{}",
                     a.reportedAddress, a.addressPrecision,
                     vk::to_string(static_cast<vk::DeviceFaultAddressTypeEXT>(a.addressType)),
                     what, binding);
    }
    for (const auto& v : vendors) {
        LOG_CRITICAL(Render_Vulkan, "Device fault: {} (code {:#x}, data {:#x})",
                     std::string_view(v.description, strnlen(v.description, sizeof(v.description))),
                     v.vendorFaultCode, v.vendorFaultData);
    }
}

void DeviceLostReporter::ReportQueueCheckpoints(VkQueue queue, std::string_view name) {
    auto& d = Dispatch();
    u32 count = 0;
    d.vkGetQueueCheckpointDataNV(queue, &count, nullptr);
    // Vulkan requires the structure type in each element before the call, hence the filled vector.
    std::vector<VkCheckpointDataNV> data(count, {VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV});
    if (count > 0) {
        d.vkGetQueueCheckpointDataNV(queue, &count, data.data());
        data.resize(std::min<std::size_t>(count, data.size()));
    }
    if (data.empty()) {
        LOG_CRITICAL(Render_Vulkan, "Device lost: {} queue reports no checkpoint", name);
        return;
    }
    u64 last = 0;
    for (const auto& entry : data) {
        // The marker pointer is not an address but the 64-bit value from MakeCheckpoint, so it is
        // never dereferenced.
        const u64 marker = reinterpret_cast<u64>(entry.pCheckpointMarker);
        LOG_CRITICAL(Render_Vulkan, "Device lost: {} queue reached {} at {}", name,
                     FormatCheckpoint(marker),
                     vk::to_string(static_cast<vk::PipelineStageFlagBits>(entry.stage)));
        // The queue may report several checkpoints; the highest sequence is the furthest point it
        // is known to have reached.
        last = std::max(last, marker & CheckpointSequenceMask);
    }
    // Lists the work recorded just after that point: with `last` at 100, sequences 101 to 124 are
    // looked up. Slots holding another sequence are skipped, which also covers numbers not handed
    // out yet.
    for (u64 s = last + 1; s <= last + 24; ++s) {
        const u64 marker = CheckpointRing()[s % CheckpointRingSize].marker.load();
        if ((marker & CheckpointSequenceMask) == s) {
            LOG_CRITICAL(Render_Vulkan, "Device lost: then {}", FormatCheckpoint(marker));
        }
    }
}

DeviceLostReporter& GetDeviceLostReporter() {
    static DeviceLostReporter reporter;
    return reporter;
}

void ReportDeviceLost() {
    GetDeviceLostReporter().Report();
}

VKAPI_ATTR VkBool32 VKAPI_CALL OnAddressBindingReport(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                      VkDebugUtilsMessageTypeFlagsEXT,
                                                      const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                      void*) {
    if (!data) {
        return VK_FALSE;
    }
    // The binding data arrives as an extension structure in the pNext chain, so the chain is
    // searched by type and other messages leave no event.
    for (auto* s = static_cast<const VkBaseInStructure*>(data->pNext); s; s = s->pNext) {
        if (s->sType != VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT) {
            continue;
        }
        const auto* b = reinterpret_cast<const VkDeviceAddressBindingCallbackDataEXT*>(s);
        AddressBindingEvent event;
        event.base = b->baseAddress;
        event.size = b->size;
        event.bound = b->bindingType == VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT;
        std::string_view name;
        // The first object alone supplies the handle, type and name; the name may be missing.
        if (data->objectCount > 0 && data->pObjects) {
            event.handle = data->pObjects[0].objectHandle;
            event.type = data->pObjects[0].objectType;
            if (data->pObjects[0].pObjectName) {
                name = data->pObjects[0].pObjectName;
            }
        }
        event.time = SteadyNowNs();
        GetDeviceLostReporter().History().Add(event, name);
    }
    // Returning VK_FALSE lets the Vulkan call that triggered the message carry on.
    return VK_FALSE;
}

} // namespace Render::Vk
