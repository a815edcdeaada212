#pragma once

#include "common/types.h"
#include <span>
#include <string>
#include <vector>

/// The game's npbind.dat: a big-endian header (magic 0xD294A018, version, u64 file size,
/// u64 entry size, u64 entry count) and one body per online-services binding, each holding
/// an NPCommID ("NPWR12345_00": four capital letters, five digits, '_', two digits) among
/// its fields. The reader collects the NPCommIDs in file order.
class NPBindFile {
public:
    /// Parses the bytes; false when they are not an npbind.dat.
    bool Load(std::span<const u8> bytes);
    const std::vector<std::string>& GetNpCommIds() const { return np_comm_ids; }

private:
    std::vector<std::string> np_comm_ids;
};
