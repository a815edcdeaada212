#include "core/file_sys/folder_memory.h"
#include "common/host/descriptors.h"
#include "common/host/file.h"
#include <algorithm>
#include <functional>

namespace Core::FileSys {

std::size_t FolderMemory::KeyHash::operator()(const KeyView& key) const noexcept {
    return std::hash<std::string_view>{}(key.folder) ^ (key.owner * 0x9E3779B97F4A7C15ULL);
}

FolderMemory::~FolderMemory() {
    for (const Entry& entry : order) {
        Common::Host::CloseDescriptor(entry.descriptor);
    }
}

u64 FolderMemory::NewOwner() {
    return next_owner.fetch_add(1, std::memory_order_relaxed);
}

void FolderMemory::Touch(Order::iterator entry) {
    // An entry moved within the last eighth of the bound's ticks has at most that many
    // entries before it: it is nowhere near the back, where folders go.
    const u64 now = tick.load(std::memory_order_relaxed);
    const u64 near = std::max<u64>(bound.load(std::memory_order_relaxed) / 8, 1);
    if (now - entry->moved_at.load(std::memory_order_relaxed) < near) {
        return;
    }
    std::scoped_lock lock{order_mutex};
    order.splice(order.begin(), order, entry);
    entry->moved_at.store(tick.fetch_add(1, std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
}

void FolderMemory::RefreshBound() {
    bound_changes = Common::Host::DescriptorLimitChanges();
    Common::Host::DescriptorLimit limit;
    const u64 soft = Common::Host::ReadDescriptorLimit(limit) == 0 ? limit.soft : 1024;
    bound.store(static_cast<std::size_t>(std::clamp<u64>(soft / 4, MinBound, MaxBound)),
                std::memory_order_relaxed);
}

void FolderMemory::Erase(Order::iterator entry) {
    Common::Host::CloseDescriptor(entry->descriptor);
    if (const auto it = index.find(KeyView{entry->owner, entry->folder}); it != index.end()) {
        index.erase(it);
    }
    order.erase(entry);
}

void FolderMemory::Remember(u64 owner, std::string_view folder, int descriptor) {
    std::unique_lock lock{mutex};
    if (index.contains(KeyView{owner, folder})) {
        Common::Host::CloseDescriptor(descriptor); // another query found it meanwhile
        return;
    }
    // The limit is read once and again only when the program changed it: a read at every
    // folder that comes to a full memory was a system call more on each miss.
    if (bound.load(std::memory_order_relaxed) == 0 ||
        bound_changes != Common::Host::DescriptorLimitChanges()) {
        RefreshBound();
    }
    while (!order.empty() && order.size() >= bound.load(std::memory_order_relaxed)) {
        Erase(std::prev(order.end()));
    }
    order.emplace_front(owner, std::string{folder}, descriptor,
                        tick.fetch_add(1, std::memory_order_relaxed) + 1);
    index.emplace(Key{owner, std::string{folder}}, order.begin());
}

void FolderMemory::Drop(u64 owner, std::string_view folder, int descriptor) {
    std::unique_lock lock{mutex};
    if (const auto it = index.find(KeyView{owner, folder});
        it != index.end() && it->second->descriptor == descriptor) {
        Erase(it->second);
    }
}

void FolderMemory::ForgetOwner(u64 owner) {
    std::unique_lock lock{mutex};
    for (auto it = order.begin(); it != order.end();) {
        const auto next = std::next(it);
        if (it->owner == owner) {
            Erase(it);
        }
        it = next;
    }
}

bool FolderMemory::Shed() {
    std::unique_lock lock{mutex};
    const bool held = !order.empty();
    while (!order.empty()) {
        Erase(order.begin());
    }
    RefreshBound();
    return held;
}

} // namespace Core::FileSys
