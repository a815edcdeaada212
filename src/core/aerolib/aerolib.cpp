#include "core/aerolib/aerolib.h"
#include "core/aerolib/nid.h"
#include "core/aerolib/nid_table_data.h"
#include <algorithm>

namespace Core::AeroLib {

std::string_view NidTable::FindName(u64 nid_value) {
    const auto* begin = Generated::Entries;
    const auto* end = Generated::Entries + Generated::EntryCount;
    const auto* it = std::lower_bound(
        begin, end, nid_value,
        [](const Generated::NidTableEntry& entry, u64 value) { return entry.nid < value; });
    if (it == end || it->nid != nid_value) {
        return {};
    }
    return std::string_view(Generated::Names + it->name_offset, it->name_length);
}

std::string_view NidTable::FindName(std::string_view nid) {
    const auto value = DecodeNid(nid);
    return value ? FindName(*value) : std::string_view{};
}

std::size_t NidTable::Size() {
    return Generated::EntryCount;
}

} // namespace Core::AeroLib
