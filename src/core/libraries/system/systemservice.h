#pragma once

// The system-service library, in the least form the start-up needs: the game's request to run
// another executable in its place. The start-up installs the relaunch that carries it out.

#include <filesystem>
#include <string>
#include <vector>
#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::SystemService {

inline constexpr s32 ORBIS_SYSTEM_SERVICE_ERROR_INTERNAL = static_cast<s32>(0x80A10001);
inline constexpr s32 ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER = static_cast<s32>(0x80A10003);

/// Limits on what a LoadExec request may carry.
inline constexpr u64 MaxPathLength = 1024;
inline constexpr u32 MaxArguments = 256;
inline constexpr u64 MaxArgumentLength = 4096;

/// Starts the program anew with the executable (its host path, or its guest path when it has
/// no host file of its own) and the game's arguments; does not return.
using LoadExecHandler = void (*)(const std::filesystem::path& executable,
                                 const std::vector<std::string>& args);
void SetLoadExecHandler(LoadExecHandler handler);

/// The game's null-terminated argument list, read without faulting: it ends at the first
/// null, unreadable or unterminated entry, or after MaxArguments.
std::vector<std::string> ReadGuestArguments(const char* const* argv);

/// Runs the executable in this process's place with the arguments; a path that names no file
/// ends the process with status 0 (through the kernel's exit handler). Returns only when the
/// path cannot be read (parameter error) or no relaunch is installed.
s32 sceSystemServiceLoadExec(const char* path, const char* const* argv);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::SystemService
