// The text that tells the player the game stopped: which fault, in which module at which
// offset, and where the log files are.
#pragma once

#include <string>
#include "common/types.h"

namespace Core {

struct CrashLocation {
    std::string module; ///< file name, "unknown module" when no module holds the address
    u64 offset = 0;     ///< from the module's load address; the address itself when unknown
};

/// The game's executable (through its load range), else the host module (the program or a
/// shared library) that holds the address.
CrashLocation LocateCrashAddress(u64 address);

/// "The game stopped with an error ({kind} in {module}+{offset:#x}) ..." with the log folder,
/// or "(the Logs folder)" when it is empty.
std::string FormatCrashMessage(std::string_view kind, const CrashLocation& where,
                               const std::string& log_folder);

} // namespace Core
