#pragma once

#include "common/types.h"
#include <cstddef>

// The layout of the generated NID table (nid_table_data.cpp in the build folder).
namespace Core::AeroLib::Generated {

struct NidTableEntry {
    u64 nid;         ///< NID value.
    u32 name_offset; ///< Offset of the name in Names.
    u32 name_length;
};

/// Sorted by NID value, one entry per NID.
extern const NidTableEntry Entries[];
extern const std::size_t EntryCount;
/// All names back to back, without separators.
extern const char Names[];

} // namespace Core::AeroLib::Generated
