#pragma once

#include "common/types.h"
#include <string_view>

namespace Core::AeroLib {

/// Creates a function for an import that nothing provides: when the guest calls it, it logs the
/// import's name (from the NID table, else the NID itself) with its library and module and
/// returns 0. One stub exists per (NID, library, module); asking again gives the same address.
/// Thread-safe. The stubs live until the process ends.
u64 GetUnresolvedStub(std::string_view nid, std::string_view library, std::string_view module);

/// Whether an address is one of the stubs made by GetUnresolvedStub.
bool IsUnresolvedStub(u64 address);

} // namespace Core::AeroLib
