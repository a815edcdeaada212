// The address ranges of the loaded guest modules with their file names, readable without a
// lock: a fault report, which may run while any lock is held, names the module and offset of
// a guest address through them.
#pragma once

#include "common/types.h"
#include <string_view>

namespace Core {

inline constexpr std::size_t ModuleRangeNameSize = 64;

/// Records a module's range; a full table (hundreds of modules) drops the record.
void PublishModuleRange(VAddr base, u64 size, std::string_view file_name);
/// Forgets the range that starts at base.
void WithdrawModuleRange(VAddr base);

/// The module holding address: copies its file name (cut to fit, NUL-ended) and the offset
/// of the address in it; false when no module holds it. Async-signal-safe.
bool FindModuleRange(u64 address, char (&file_name)[ModuleRangeNameSize], u64& offset);

} // namespace Core
