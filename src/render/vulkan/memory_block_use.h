#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include "common/types.h"

namespace Render {

/// The process's live device-memory blocks, keyed by their VkDeviceMemory handle.
class MemoryBlockUse {
public:
    struct Record {
        u64 size = 0;
        s64 in_use = 0;
        bool device_local = false;
    };

    /// The table, made on first use.
    static MemoryBlockUse& Get();

    /// Adds or overwrites the record of a block (bytes in use start at 0).
    void Set(u64 memory, u64 size, bool device_local);
    /// Removes the record of a block; an unknown handle is no error.
    void Remove(u64 memory);
    /// Adds bytes to the in-use count of a block; a null or unknown handle is ignored.
    void Add(u64 memory, s64 bytes);
    std::optional<Record> Find(u64 memory) const;
    /// A copy of every record, taken under the table's lock.
    std::unordered_map<u64, Record> Snapshot() const {
        std::scoped_lock lock{mutex};
        return records;
    }
    std::size_t Count() const;

private:
    mutable std::mutex mutex;
    std::unordered_map<u64, Record> records;
};

inline void AddMemoryBlockUse(u64 memory, s64 bytes) {
    MemoryBlockUse::Get().Add(memory, bytes);
}

/// The device-local bytes of buffers by named category, process-wide. Categories are kept in
/// order of first booking and never removed; their bytes go up and down.
class MemoryTally {
public:
    struct Category {
        std::string name;
        s64 bytes = 0;
    };

    static MemoryTally& Get();

    /// The index of the category with exactly this name, appended with 0 bytes when new.
    s32 FindOrAdd(std::string_view name);
    /// Adds bytes (negative to take them off) to a category; an unknown index is ignored.
    void Add(s32 index, s64 bytes);
    std::vector<Category> Snapshot() const;

private:
    mutable std::mutex mutex;
    std::vector<Category> categories;
};

/// The categories of at least 1 MiB, largest first: "name N MB, name M MB".
std::string DescribeGpuMemoryUse(const std::vector<MemoryTally::Category>& categories);
/// The same of the process-wide tally.
std::string DescribeGpuMemoryUse();

} // namespace Render
