/*
 * Turns a fault's address into a module and offset by trying the game's executable, the module
 * ranges and the host's loader in turn, then words the player's message from it.
 */
#include "emulator/crash_message.h"

#include <dlfcn.h>
#include <filesystem>
#include <fmt/format.h>
#include "common/memory_patcher.h"
#include "core/module_ranges.h"

namespace Core {

CrashLocation LocateCrashAddress(u64 address) {
    const u64 eboot = MemoryPatcher::g_eboot_address;
    // Subtracting first avoids an overflow in base plus size: with base 0x400000 and size 0x1000,
    // 0x400fff gives offset 0xfff and 0x401000 falls through.
    if (eboot != 0 && address >= eboot && address - eboot < MemoryPatcher::g_eboot_size) {
        return {"eboot.bin", address - eboot};
    }
    char module[ModuleRangeNameSize];
    u64 offset = 0;
    if (FindModuleRange(address, module, offset)) {
        return {module, offset};
    }
    Dl_info info{};
    // dladdr returns 0 when no loaded object holds the address, which leaves the raw address as
    // the offset.
    if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fbase != nullptr) {
        return {std::filesystem::path{info.dli_fname}.filename().string(),
                address - reinterpret_cast<u64>(info.dli_fbase)};
    }
    return {"unknown module", address};
}

std::string FormatCrashMessage(std::string_view kind, const CrashLocation& where,
                               const std::string& log_folder) {
    return fmt::format("The game stopped with an error ({} in {}+{:#x}).\n\nPlease send the "
                       "files in this folder to the developer:\n{}",
                       kind, where.module, where.offset,
                       log_folder.empty() ? std::string{"(the Logs folder)"} : log_folder);
}

} // namespace Core
