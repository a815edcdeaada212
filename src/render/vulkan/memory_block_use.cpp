#include "render/vulkan/memory_block_use.h"

namespace Render {

MemoryBlockUse& MemoryBlockUse::Get() {
    static MemoryBlockUse table;
    return table;
}

void MemoryBlockUse::Set(u64 memory, u64 size, bool device_local) {
    std::scoped_lock lock{mutex};
    records[memory] = Record{size, 0, device_local};
}

void MemoryBlockUse::Remove(u64 memory) {
    std::scoped_lock lock{mutex};
    records.erase(memory);
}

void MemoryBlockUse::Add(u64 memory, s64 bytes) {
    if (memory == 0) {
        return;
    }
    std::scoped_lock lock{mutex};
    if (const auto it = records.find(memory); it != records.end()) {
        it->second.in_use += bytes;
    }
}

std::optional<MemoryBlockUse::Record> MemoryBlockUse::Find(u64 memory) const {
    std::scoped_lock lock{mutex};
    if (const auto it = records.find(memory); it != records.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::size_t MemoryBlockUse::Count() const {
    std::scoped_lock lock{mutex};
    return records.size();
}

} // namespace Render
