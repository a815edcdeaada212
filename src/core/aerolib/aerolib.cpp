#include "core/aerolib/aerolib.h"
#include "core/aerolib/nid.h"
#include "core/aerolib/nid_table_data.h"
#include <algorithm>
#include <vector>

namespace Core::AeroLib {

namespace {

// The table's entries by NID value in an open-addressed index (a quarter full at most), built
// on first use: a name is found in one or two probes instead of a binary search over the whole
// table.
class NidIndex {
public:
    NidIndex() {
        const std::size_t count = Generated::EntryCount;
        while ((std::size_t{1} << bits) < count * 4) {
            ++bits;
        }
        slots.assign(std::size_t{1} << bits, Empty);
        for (u32 i = 0; i < count; ++i) {
            std::size_t slot = Home(Generated::Entries[i].nid);
            while (slots[slot] != Empty) {
                slot = (slot + 1) & (slots.size() - 1);
            }
            slots[slot] = i;
        }
    }

    const Generated::NidTableEntry* Find(u64 nid) const {
        for (std::size_t slot = Home(nid);; slot = (slot + 1) & (slots.size() - 1)) {
            const u32 index = slots[slot];
            if (index == Empty) {
                return nullptr;
            }
            if (Generated::Entries[index].nid == nid) {
                return &Generated::Entries[index];
            }
        }
    }

private:
    static constexpr u32 Empty = ~0u;
    std::size_t Home(u64 nid) const { return (nid * 0x9E3779B97F4A7C15ull) >> (64 - bits); }

    u32 bits = 4;
    std::vector<u32> slots;
};

const NidIndex& Index() {
    static const NidIndex index;
    return index;
}

} // namespace

std::string_view NidTable::FindName(u64 nid_value) {
    const auto* entry = Index().Find(nid_value);
    if (!entry) {
        return {};
    }
    return std::string_view(Generated::Names + entry->name_offset, entry->name_length);
}

std::string_view NidTable::FindName(std::string_view nid) {
    const auto value = DecodeNid(nid);
    return value ? FindName(*value) : std::string_view{};
}

std::size_t NidTable::Size() {
    return Generated::EntryCount;
}

} // namespace Core::AeroLib
