#pragma once

#include "common/types.h"
#include <cstddef>
#include <string_view>

namespace Core::AeroLib {

/// The built-in table of known NIDs and their console names, generated at build time from the
/// console symbol list and the names the emulated libraries register. Lookups are binary
/// searches over a sorted array; the table is immutable and safe to read from any thread.
class NidTable {
public:
    /// The console name of a NID text, empty when the NID is unknown or not a valid NID.
    static std::string_view FindName(std::string_view nid);
    /// The console name of a NID value, empty when unknown.
    static std::string_view FindName(u64 nid_value);
    /// Number of NIDs in the table.
    static std::size_t Size();
};

} // namespace Core::AeroLib
