// What works: sceSystemServiceLoadExec, through the relaunch the start-up installs (a path
// that names no file ends the process instead). Nothing else of the library is emulated
// yet; its other imports stay unresolved stubs.

#include "core/libraries/system/systemservice.h"

#include <atomic>
#include "common/host/safe_read.h"
#include "common/logging/log.h"
#include "core/file_sys/mount_table.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/libs.h"

namespace Libraries::SystemService {

namespace {
std::atomic<LoadExecHandler> g_load_exec{nullptr};
} // namespace

void SetLoadExecHandler(LoadExecHandler handler) {
    g_load_exec.store(handler);
}

std::vector<std::string> ReadGuestArguments(const char* const* argv) {
    std::vector<std::string> args;
    if (argv == nullptr) {
        return args;
    }
    for (u32 i = 0; i < MaxArguments; ++i) {
        const char* entry = nullptr;
        if (Common::Host::ReadMemorySafely(&entry, argv + i, sizeof(entry)) != sizeof(entry) ||
            entry == nullptr) {
            break;
        }
        auto text = Core::CopyGuestString(entry, MaxArgumentLength);
        if (!text.Ok()) {
            LOG_ERROR(Lib_SystemService, "Argument {} of the executable is unreadable", i);
            break;
        }
        args.push_back(std::move(text.text));
    }
    return args;
}

s32 sceSystemServiceLoadExec(const char* path, const char* const* argv) {
    const auto guest_path = Core::CopyGuestString(path, MaxPathLength);
    if (!guest_path.Ok() || guest_path.text.empty()) {
        LOG_ERROR(Lib_SystemService, "The executable's path is unreadable");
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    const std::vector<std::string> args = ReadGuestArguments(argv);
    LOG_INFO(Lib_SystemService, "called, path {} with {} arguments", guest_path.text,
             args.size());
    auto& mounts = Core::FileSys::GetMountTable();
    if (!mounts.Exists(guest_path.text)) {
        LOG_INFO(Lib_SystemService, "Restart called with invalid file '{}', exiting.",
                 guest_path.text);
        Libraries::Kernel::EndProcess(0);
    }
    // An executable inside an archive has no host file: the relaunch takes its guest path.
    std::filesystem::path executable = mounts.ResolveHostPath(guest_path.text);
    if (executable.empty()) {
        executable = guest_path.text;
    }
    const LoadExecHandler handler = g_load_exec.load();
    if (handler == nullptr) {
        LOG_ERROR(Lib_SystemService, "No relaunch installed, {} not started", guest_path.text);
        return ORBIS_SYSTEM_SERVICE_ERROR_INTERNAL;
    }
    handler(executable, args);
    return ORBIS_SYSTEM_SERVICE_ERROR_INTERNAL; // a relaunch does not return
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    static const Export Exports[] = {
        LIB_FUNCTION(sceSystemServiceLoadExec),
    };
    RegisterExports(sym, Exports, "libSceSystemService", "libSceSystemService");
}

} // namespace Libraries::SystemService
