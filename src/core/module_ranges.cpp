#include "core/module_ranges.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace Core {

namespace {

// A slot is live while its base is not 0. Writers (under the mutex) fill the size and the
// name before they publish the base; a reader takes the base first and checks it again after
// copying, so a slot reused meanwhile is skipped.
struct Slot {
    std::atomic<u64> base{0};
    std::atomic<u64> size{0};
    char name[ModuleRangeNameSize]{};
};

constexpr std::size_t SlotCount = 512;
Slot g_slots[SlotCount];
std::mutex g_writers;

} // namespace

void PublishModuleRange(VAddr base, u64 size, std::string_view file_name) {
    if (base == 0 || size == 0) {
        return;
    }
    std::scoped_lock lock{g_writers};
    for (Slot& slot : g_slots) {
        if (slot.base.load(std::memory_order_relaxed) != 0) {
            continue;
        }
        const std::size_t length = std::min(file_name.size(), ModuleRangeNameSize - 1);
        std::memcpy(slot.name, file_name.data(), length);
        slot.name[length] = '\0';
        slot.size.store(size, std::memory_order_relaxed);
        slot.base.store(base, std::memory_order_release);
        return;
    }
}

void WithdrawModuleRange(VAddr base) {
    std::scoped_lock lock{g_writers};
    for (Slot& slot : g_slots) {
        if (slot.base.load(std::memory_order_relaxed) == base) {
            slot.base.store(0, std::memory_order_release);
        }
    }
}

bool FindModuleRange(u64 address, char (&file_name)[ModuleRangeNameSize], u64& offset) {
    for (Slot& slot : g_slots) {
        const u64 base = slot.base.load(std::memory_order_acquire);
        if (base == 0 || address < base ||
            address - base >= slot.size.load(std::memory_order_relaxed)) {
            continue;
        }
        for (std::size_t i = 0; i < ModuleRangeNameSize; ++i) {
            file_name[i] = slot.name[i];
        }
        file_name[ModuleRangeNameSize - 1] = '\0';
        if (slot.base.load(std::memory_order_acquire) != base) {
            continue;
        }
        offset = address - base;
        return true;
    }
    return false;
}

} // namespace Core
