/*
 * Keeps two process-wide books of GPU memory, each behind its own mutex: bytes in use per
 * device-memory block, and bytes per named category. A block has to be recorded before bytes are
 * booked on it, since a booking on an unknown handle is dropped, while a category is made on
 * demand and then booked by its index. The text summary sorts and formats a copy of the
 * categories, so no lock is held meanwhile.
 */
#include "render/vulkan/memory_block_use.h"

#include <algorithm>
#include <fmt/format.h>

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

MemoryTally& MemoryTally::Get() {
    static MemoryTally tally;
    return tally;
}

s32 MemoryTally::FindOrAdd(std::string_view name) {
    std::scoped_lock lock{mutex};
    for (std::size_t i = 0; i < categories.size(); ++i) {
        if (categories[i].name == name) {
            return static_cast<s32>(i);
        }
    }
    // Appended at the end, so indices handed out earlier keep naming the same category.
    categories.push_back({std::string{name}, 0});
    return static_cast<s32>(categories.size() - 1);
}

void MemoryTally::Add(s32 index, s64 bytes) {
    std::scoped_lock lock{mutex};
    if (index >= 0 && static_cast<std::size_t>(index) < categories.size()) {
        categories[index].bytes += bytes;
    }
}

std::vector<MemoryTally::Category> MemoryTally::Snapshot() const {
    std::scoped_lock lock{mutex};
    return categories;
}

std::string DescribeGpuMemoryUse(const std::vector<MemoryTally::Category>& categories) {
    constexpr s64 MiB = 1 << 20;
    std::vector<MemoryTally::Category> sorted = categories;
    // Stable, so categories with equal bytes stay in the order given.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
    std::string text;
    for (const auto& category : sorted) {
        // The list is in falling order, so the first category under 1 MiB, or below zero, ends it.
        if (category.bytes < MiB) {
            break;
        }
        // Whole division rounds down: 1,572,864 bytes read as 1 MB.
        fmt::format_to(std::back_inserter(text), "{}{} {} MB", text.empty() ? "" : ", ",
                       category.name, category.bytes / MiB);
    }
    return text;
}

std::string DescribeGpuMemoryUse() {
    return DescribeGpuMemoryUse(MemoryTally::Get().Snapshot());
}

} // namespace Render
