// The working functions of the system service and the registration of its family; the
// relaunch of sceSystemServiceLoadExec is the start-up's (a path that names no file ends the
// process instead).

#include "common/splash_screen.h"
#include "core/libraries/system/systemservice.h"

#include <deque>
#include <mutex>
#include "common/assert.h"
#include "common/host/safe_read.h"
#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "core/file_sys/mount_table.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/lib_rows.h"
#include "core/user_settings.h"

namespace Libraries::SystemService {

namespace {
// Null until SetLoadExecHandler runs; until then sceSystemServiceLoadExec returns an error for a
// path that exists.
std::atomic<LoadExecHandler> g_load_exec{nullptr};

// Guards event_queue, which game calls read while AddSystemServiceEvent fills it; events leave in
// the order they came in.
std::mutex event_mutex;
std::deque<OrbisSystemServiceEvent> event_queue;
} // namespace

// Swaps a language number for another when the game's SDK is older than the matching row's limit.
// The ranges include both ends and below_sdk itself is excluded: language 24 becomes 18 with SDK
// 0x04500000 and stays 24 with 0x05000000. Values outside the table, such as 20, pass unchanged.
s32 LanguageForSdk(s32 language, u32 sdk_version) {
    struct Replacement {
        s32 first, last;
        u32 below_sdk;
        s32 value;
    };
    static constexpr Replacement Replacements[] = {
        {21, 21, 0x02000000, 18}, {22, 22, 0x02500000, 2}, {23, 26, 0x05000000, 18},
        {27, 29, 0x05000000, 1},  {30, 30, 0x10000000, 18},
    };
    for (const auto& r : Replacements) {
        if (language >= r.first && language <= r.last && sdk_version < r.below_sdk) {
            return r.value;
        }
    }
    return language;
}

void AddSystemServiceEvent(const OrbisSystemServiceEvent& event) {
    std::scoped_lock lock{event_mutex};
    event_queue.push_back(event);
}

void ClearSystemServiceEvents() {
    std::scoped_lock lock{event_mutex};
    event_queue.clear();
}

s32 sceSystemServiceParamGetInt(s32 param_id, s32* value) {
    LOG_DEBUG(Lib_SystemService, "called param_id {}", param_id);
    if (value == nullptr) {
        LOG_ERROR(Lib_SystemService, "value is null");
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    const auto settings = EmulatorSettingsImpl::GetInstance();
    s32 answer = 0;
    switch (static_cast<OrbisSystemServiceParamId>(param_id)) {
    case OrbisSystemServiceParamId::Lang:
        // compiled_sdk_version is stored by RegisterLib, so the replacement is right only once the
        // family is registered.
        answer = LanguageForSdk(settings->GetConsoleLanguage(), compiled_sdk_version);
        break;
    case OrbisSystemServiceParamId::DateFormat:
    case OrbisSystemServiceParamId::TimeFormat:
    case OrbisSystemServiceParamId::Summertime:
        answer = 1;
        break;
    case OrbisSystemServiceParamId::TimeZone:
        answer = 120;
        break;
    case OrbisSystemServiceParamId::GameParentalLevel:
        answer = 0;
        break;
    case OrbisSystemServiceParamId::EnterButtonAssign:
        answer = settings->GetIsCircleEnter() ? 0 : 1;
        break;
    default:
        // Logged but not refused: the game gets 0 in value and a success code.
        LOG_ERROR(Lib_SystemService, "param_id {} unsupported!", param_id);
        break;
    }
    if (!Core::WriteGuestRecord(value, answer)) {
        LOG_ERROR(Lib_SystemService, "value is not writable");
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    return 0;
}

s32 sceSystemServiceParamGetString(s32 param_id, char* buf, u64 buf_size) {
    LOG_DEBUG(Lib_SystemService, "called param_id {}", param_id);
    if (buf == nullptr || buf_size == 0) {
        LOG_ERROR(Lib_SystemService, "invalid output buffer");
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    // Written alone on a refusal, so a game that ignores the error code reads an empty string and
    // not what its buffer held before; the size check above guarantees room for this one byte.
    static constexpr char Empty = '\0';
    if (param_id != static_cast<s32>(OrbisSystemServiceParamId::SystemName)) {
        LOG_ERROR(Lib_SystemService, "param_id {} unsupported", param_id);
        (void)Core::CopyToGuest(buf, &Empty, 1);
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    std::string name;
    if (const User* user =
            UserSettingsImpl::GetInstance()->GetUserManager().GetUserByPlayerIndex(1)) {
        name = user->user_name;
    }
    // Covers both a missing user and a user without a name.
    if (name.empty()) {
        name = "Player";
    }
    // Equality is refused too, because the NUL needs a byte: "Player" has 6 characters and wants a
    // buffer of 7. A name is never cut to fit.
    if (buf_size <= name.size()) {
        LOG_ERROR(Lib_SystemService, "output buffer is too short");
        (void)Core::CopyToGuest(buf, &Empty, 1);
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    if (!Core::CopyToGuest(buf, name.c_str(), name.size() + 1)) {
        LOG_ERROR(Lib_SystemService, "output buffer is not writable");
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    return 0;
}

s32 sceSystemServiceReceiveEvent(OrbisSystemServiceEvent* event) {
    if (event == nullptr) {
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    std::scoped_lock lock{event_mutex};
    if (event_queue.empty()) {
        return ORBIS_SYSTEM_SERVICE_ERROR_NO_EVENT;
    }
    // The copy into the game's record never faults, so holding the queue's lock over it is safe;
    // a record the game cannot take keeps the event queued.
    if (!Core::WriteGuestRecord(event, event_queue.front())) {
        LOG_ERROR(Lib_SystemService, "event is not writable");
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    // Copied out because pop_front destroys the event whose type the log line still needs.
    const u32 type = event_queue.front().event_type;
    event_queue.pop_front();
    LOG_DEBUG(Lib_SystemService, "delivered event type={:#x} ({} still queued)", type,
              event_queue.size());
    return 0;
}

s32 sceSystemServiceGetStatus(OrbisSystemServiceStatus* status) {
    if (status == nullptr) {
        LOG_ERROR(Lib_SystemService, "OrbisSystemServiceStatus is null");
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    OrbisSystemServiceStatus out{};
    {
        // Held only for the count, which is a snapshot: another thread may take or add an event
        // before the game reads it.
        std::scoped_lock lock{event_mutex};
        out.event_num = static_cast<s32>(event_queue.size());
    }
    out.is_cpu_mode_7cpu_normal = 1;
    if (!Core::CopyToGuest(status, &out, SystemServiceStatusBytes)) {
        LOG_ERROR(Lib_SystemService, "OrbisSystemServiceStatus is not writable");
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    return 0;
}

s32 sceSystemServiceGetDisplaySafeAreaInfo(OrbisSystemServiceDisplaySafeAreaInfo* info) {
    LOG_DEBUG(Lib_SystemService, "called");
    if (info == nullptr) {
        LOG_ERROR(Lib_SystemService, "OrbisSystemServiceDisplaySafeAreaInfo is null");
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    if (!Core::WriteGuestRecord(info, OrbisSystemServiceDisplaySafeAreaInfo{1.0f})) {
        LOG_ERROR(Lib_SystemService, "OrbisSystemServiceDisplaySafeAreaInfo is not writable");
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    return 0;
}

s32 sceSystemServiceHideSplashScreen() {
    LOG_INFO(Lib_SystemService, "called");
    splash_screen_visible.store(false, std::memory_order_release);
    Common::SplashScreen::Hide(); // the presenter stops drawing the splash picture
    return 0;
}

void SetLoadExecHandler(LoadExecHandler handler) {
    g_load_exec.store(handler);
}

// Copies the game's argument list into host strings. The list ends at a null entry, at one that
// cannot be read, or after MaxArguments, so a list without its null cannot run on for ever. A bad
// text ends it as well but keeps what came before: of three arguments with an unreadable second,
// one is returned.
std::vector<std::string> ReadGuestArguments(const char* const* argv) {
    std::vector<std::string> args;
    if (argv == nullptr) {
        return args;
    }
    for (u32 i = 0; i < MaxArguments; ++i) {
        const char* entry = nullptr;
        // The pointer array itself is game memory, so each slot is read by a checked copy; a short
        // read means the array runs into unreadable memory.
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
    // Path and arguments are copied before anything else happens, so the later steps no longer
    // depend on the game's memory.
    const auto guest_path = Core::CopyGuestString(path, MaxPathLength);
    if (!guest_path.Ok() || guest_path.text.empty()) {
        LOG_ERROR(Lib_SystemService, "The executable's path is unreadable");
        return ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER;
    }
    const std::vector<std::string> args = ReadGuestArguments(argv);
    LOG_INFO(Lib_SystemService, "called, path {} with {} arguments", guest_path.text,
             args.size());
    auto& mounts = Core::FileSys::GetMountTable();
    // Checked before the handler: a path that names nothing ends the process with code 0, whether
    // or not a relaunch is installed.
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
    // Loaded once, so the pointer tested is also the pointer called.
    const LoadExecHandler handler = g_load_exec.load();
    if (handler == nullptr) {
        LOG_ERROR(Lib_SystemService, "No relaunch installed, {} not started", guest_path.text);
        return ORBIS_SYSTEM_SERVICE_ERROR_INTERNAL;
    }
    handler(executable, args);
    return ORBIS_SYSTEM_SERVICE_ERROR_INTERNAL; // a relaunch does not return
}

// The export list is included twice with different row macros. Here only the stub rows expand,
// each into a placeholder function, so that the table in RegisterLib can name it; the other rows
// expand to nothing.
#define LIB_ROW(...)
#define LIB_AGAIN_ROW(...)
#define LIB_STUB_ROW(name, library) LIB_PLACEHOLDER(Lib_SystemService, name)
#include "core/libraries/system/systemservice_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_AGAIN_ROW
#undef LIB_ROW

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    s32 version = 0;
    // A failure stops here, since a version left at 0 lies below every limit in LanguageForSdk and
    // would replace all languages from 21 to 30.
    ASSERT_MSG(Libraries::Kernel::GetCompiledSdkVersion(&version) == 0,
               "Failed to retrieve SDK version");
    compiled_sdk_version = static_cast<u32>(version);
    // Here all three kinds of row become table entries, so the stubs are registered beside the
    // working functions. A row added to the list reaches the table without a change here.
    static const FamilyExport Exports[] = {
#define LIB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#define LIB_AGAIN_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#define LIB_STUB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#include "core/libraries/system/systemservice_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_AGAIN_ROW
#undef LIB_ROW
    };
    RegisterFamily(sym, Exports, "libSceSystemService");
}

} // namespace Libraries::SystemService
