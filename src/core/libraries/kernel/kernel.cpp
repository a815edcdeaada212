#include "core/libraries/kernel/kernel.h"
#include "common/logging/log.h"
#include "core/libraries/kernel/aio.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/file_system.h"
#include "core/libraries/kernel/kernel_services.h"
#include "core/libraries/kernel/memory.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/kernel/raw_system_calls.h"
#include "core/libraries/kernel/service_thread.h"
#include "core/libraries/kernel/threads/event_flag.h"
#include "core/libraries/kernel/threads/exception.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/kernel/time.h"
#include "core/libraries/libs.h"
#include "core/linker.h"

namespace Libraries::Kernel {

namespace {

thread_local s32 g_posix_errno = 0;

s32 _sigprocmask() {
    return 0;
}

} // namespace

u64 __stack_chk_guard = 0x4C9A1F3B5D7E2068ULL;
const char* __progname = "eboot.bin";
char* g_guest_environ[64] = {};

// The guest reads `environ` as a pointer to the list.
char** g_guest_environ_list = g_guest_environ;

s32* __Error() {
    return &g_posix_errno;
}

s32 sceKernelError(s32 error) {
    return error == 0 ? 0 : static_cast<s32>(Common::CONSOLE_STATUS_BASE + static_cast<u32>(error));
}

s32 NativeToPosixErrno(s32 host_errno) {
    // The one table of host to console numbers; a host error the console has no number for
    // becomes EIO (and a line), never a Linux number the game would misread.
    if (const auto mapped = Common::TryHostErrnoToConsole(host_errno)) {
        return *mapped;
    }
    LOG_WARNING(Kernel, "Unhandled errno {}", host_errno);
    return Common::CONSOLE_EIO;
}

s32 StatusToPosixResult(s32 result) {
    if (result < 0) {
        SetPosixErrno(static_cast<s32>(static_cast<u32>(result) - Common::CONSOLE_STATUS_BASE));
        return -1;
    }
    return result;
}

s32 PosixResultToStatus(s32 result) {
    return result == -1 ? ErrnoToStatus(*__Error()) : 0;
}

static void RegisterFrame(Core::Loader::SymbolsResolver* sym) {
    static const Export Exports[] = {
        LIB_FUNCTION(sceKernelError),
        LIB_NAMED("__error", __Error),
        LIB_FUNCTION(_sigprocmask),
        LIB_OBJECT(__stack_chk_guard),
        Export{"environ", ExportAddress(&g_guest_environ_list), Core::Loader::SymbolType::Object},
        LIB_OBJECT(__progname),
    };
    RegisterExports(sym, Exports, "libkernel", "libkernel");
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    StartKernelServiceThread();
    RegisterFileSystem(sym);
    RegisterTime(sym);
    RegisterThreads(sym);
    RegisterEventFlag(sym);
    RegisterEqueueFunctions(sym);
    RegisterSignalFunctions(sym);
    RegisterMemory(sym);
    RegisterProcessFunctions(sym);
    RegisterAio(sym);
    static const Export DebugOut[] = {LIB_FUNCTION(sceKernelDebugOutText)};
    RegisterExports(sym, DebugOut, "libkernel", "libkernel");
    RegisterCoredump(sym);
    RegisterFrame(sym);
    RegisterKernelServices(sym);
    RegisterRawSystemCalls();
    // The game's main thread is an emulated thread like the game's own: created by a host
    // thread, so with a primary thread block, and with the record's default name.
    Core::SetGuestThreadStarter([](void* (*start)(void*), void* arg) -> std::function<void()> {
        PthreadT thread = nullptr;
        if (posix_pthread_create_name_np(&thread, nullptr, start, arg, nullptr) != 0) {
            return {};
        }
        return [thread] { ThreadJoin(thread, nullptr, nullptr); };
    });
}

} // namespace Libraries::Kernel
