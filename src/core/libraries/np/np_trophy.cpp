// The trophy library: context and handle tables, registration of a context with its trophy set,
// and the library's exports (the queries are in np_trophy_queries.cpp). One trophy mutex is held
// around every call; the tables and records live for the process.

#include "core/libraries/np/np_trophy.h"

#include "common/elf_info.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/guest_copy.h"
#include "core/libraries/lib_rows.h"
#include "core/libraries/np/np_trophy_state.h"

namespace Libraries::Np::NpTrophy {

using namespace Detail;

// Creates the shared tables on the first call; C++ runs a local static's initialiser once even
// when threads race for it, so callers fetch the tables first and then take the lock stored inside
// them. The object is never deleted, so a call that comes late in the process's exit still finds
// it whole.
Tables& Detail::State() {
    static Tables* tables = new Tables(); // lives to the end of the process
    return *tables;
}

// Turns an id into its slot (id 1 is slot 0), reads the user and service label stored there and
// looks the record up by that key. The callers here test LiveId first, because the slot is indexed
// without a check. The pointer leads into the shared map, so it may be used only while the lock is
// held.
TrophyContextRecord* Detail::FindRecord(Tables& t, s32 context) {
    const auto it = t.records.find(t.contexts[Common::SlotId{static_cast<u32>(context) - 1}]);
    return it == t.records.end() ? nullptr : &it->second;
}

namespace {

/// The set's text file for the console language: "TROP_NN.XML" where the pack has it for a
/// language 0 to 30, else "TROP.XML".
std::filesystem::path ChooseTextFile(const std::filesystem::path& xml_dir) {
    const s32 language = EmulatorSettingsImpl::GetInstance()->GetConsoleLanguage();
    if (language >= 0 && language <= 30) {
        // Language 5 looks for "TROP_05.XML". The error_code form of exists() reports a file
        // system error as absent instead of throwing, so such an error falls back to the common
        // file.
        const auto localized = xml_dir / fmt::format("TROP_{:02}.XML", language);
        std::error_code ec;
        if (std::filesystem::exists(localized, ec)) {
            return localized;
        }
    }
    return xml_dir / "TROP.XML";
}

} // namespace

s32 sceNpTrophyCreateContext(s32* context, s32 user_id, u32 service_label, u64 options) {
    if (context == nullptr || options != 0) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }
    auto& t = State();
    std::scoped_lock lock{t.lock};
    // Tested before the duplicate check: with 8 contexts live, asking again for an existing user
    // and label gives the exceeds-max status, not already-exists.
    if (t.contexts.Size() >= MaxContexts) {
        return ORBIS_NP_TROPHY_ERROR_CONTEXT_EXCEEDS_MAX;
    }
    const TrophyContextKey key{user_id, service_label};
    if (t.records.contains(key)) {
        return ORBIS_NP_TROPHY_ERROR_CONTEXT_ALREADY_EXISTS;
    }
    const auto slot = t.contexts.TryInsert(key);
    if (!slot) {
        return ORBIS_NP_TROPHY_ERROR_CONTEXT_EXCEEDS_MAX;
    }
    // Ids are the slot index plus one, so the first slot gives 1 and 0 is never handed out.
    const s32 id = static_cast<s32>(slot->index) + 1;
    if (!Core::WriteGuestRecord(context, id)) {
        t.contexts.Erase(*slot); // the game never learnt of it
        return ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }
    // Stored only after the game has received the id, so a failed write leaves no record that
    // would block a later create for the same user and label. The paths stay empty until
    // registration.
    t.records[key] = {id, service_label, user_id, false, {}};
    LOG_INFO(Lib_NpTrophy, "New context = {}, user_id = {} service label = {}", id, user_id,
             service_label);
    return 0;
}

s32 sceNpTrophyCreateHandle(s32* handle) {
    if (handle == nullptr) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }
    auto& t = State();
    std::scoped_lock lock{t.lock};
    const auto slot = t.handles.TryInsert();
    if (!slot) {
        return ORBIS_NP_TROPHY_ERROR_HANDLE_EXCEEDS_MAX;
    }
    const s32 id = static_cast<s32>(slot->index) + 1;
    if (!Core::WriteGuestRecord(handle, id)) {
        // Gives the slot back, since the game has no id to destroy it with and only 4 handles
        // exist.
        t.handles.Erase(*slot);
        return ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }
    LOG_INFO(Lib_NpTrophy, "New handle = {}", id);
    return 0;
}

s32 sceNpTrophyDestroyContext(s32 context) {
    LOG_INFO(Lib_NpTrophy, "Destroyed Context {}", context);
    auto& t = State();
    std::scoped_lock lock{t.lock};
    if (!LiveId(t.contexts, context)) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT;
    }
    const Common::SlotId slot{static_cast<u32>(context) - 1};
    // The key must be copied out before the slot is erased, as it is the only way from the id to
    // the record. Both entries have to go: a record left behind would make a new context for this
    // user and label fail as already existing.
    const TrophyContextKey key = t.contexts[slot];
    t.contexts.Erase(slot);
    t.records.erase(key);
    return 0;
}

s32 sceNpTrophyDestroyHandle(s32 handle) {
    if (handle == -1) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE;
    }
    auto& t = State();
    std::scoped_lock lock{t.lock};
    // Handle 0 wraps to 4294967295 here, so one comparison refuses zero, negative and too large
    // handles alike.
    const u32 index = static_cast<u32>(handle) - 1;
    if (index >= MaxHandles) {
        LOG_ERROR(Lib_NpTrophy, "Invalid handle {}", handle);
        return ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE;
    }
    if (!t.handles.Erase(Common::SlotId{index})) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE;
    }
    LOG_INFO(Lib_NpTrophy, "Handle {} destroyed", handle);
    return 0;
}

s32 sceNpTrophyRegisterContext(s32 context, s32 handle, u64 options) {
    if (options != 0) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }
    if (context == -1) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT;
    }
    if (handle == -1) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE;
    }
    auto& t = State();
    std::scoped_lock lock{t.lock};
    if (!LiveId(t.contexts, context)) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT;
    }
    if (!LiveId(t.handles, handle)) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE;
    }
    TrophyContextRecord* record = FindRecord(t, context);
    if (record == nullptr) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT;
    }
    // A context is registered once; a repeat is refused and the paths chosen the first time stay
    // in place.
    if (record->registered) {
        return ORBIS_NP_TROPHY_ERROR_CONTEXT_ALREADY_REGISTERED;
    }
    const auto& bindings = Common::ElfInfo::Instance().trophy_bindings;
    // The service label picks the trophy set: the binding found under it names the set's folder
    // and the user's progress file.
    const auto it = bindings.find(static_cast<s32>(record->service_label));
    if (it == bindings.end()) {
        LOG_ERROR(Lib_NpTrophy, "No npCommId found for trophy index/service_label: {}",
                  record->service_label);
        return ORBIS_NP_TROPHY_ERROR_NP_SERVICE_LABEL_NOT_FOUND;
    }
    const std::string& comm_id = it->second;
    const auto set_dir = Common::FS::GetUserPath(Common::FS::PathType::TrophyDir) / comm_id;
    TrophyContextPaths paths;
    paths.user_trophy_file = EmulatorSettingsImpl::GetInstance()->GetHomeDir() /
                             std::to_string(record->user_id) / "trophy" / (comm_id + ".xml");
    paths.xml_dir = set_dir / "Xml";
    paths.icon_dir = set_dir / "Icons";
    // The language is looked up here only, so a change of the console language does not reach a
    // context that is already registered.
    paths.trophy_text_file = ChooseTextFile(paths.xml_dir);
    std::error_code ec;
    // A missing text file is logged but does not fail the registration; the info queries then log
    // their own load error and return 0 with the game's records untouched.
    if (!std::filesystem::exists(paths.trophy_text_file, ec)) {
        LOG_ERROR(Lib_NpTrophy, "Could not find trophy files.");
    }
    record->paths = std::move(paths);
    record->registered = true;
    LOG_INFO(Lib_NpTrophy, "Context {} registered", context);
    return 0;
}

// Copies the paths under the lock, so the caller may use them after the context is destroyed. A
// live but unregistered context gives true with empty paths; on false neither output is written.
bool GetContextPaths(s32 context, TrophyContextPaths& out, bool& registered) {
    auto& t = State();
    std::scoped_lock lock{t.lock};
    if (!LiveId(t.contexts, context)) {
        return false;
    }
    const TrophyContextRecord* record = FindRecord(t, context);
    if (record == nullptr) {
        return false;
    }
    out = record->paths;
    registered = record->registered;
    return true;
}

void ResetForTest() {
    auto& t = State();
    std::scoped_lock lock{t.lock};
    t.records.clear();
    // A fresh run hands out ids from 1 again.
    t.contexts.~FixedSlotVector();
    // Rebuilt in place, because the lock held here is a member of the same Tables object and so
    // the whole object cannot be replaced.
    new (&t.contexts) Common::FixedSlotVector<TrophyContextKey, MaxContexts>();
    t.handles.~FixedSlotVector();
    new (&t.handles) Common::FixedSlotVector<Empty, MaxHandles>();
}

#define LIB_ROW(...)
#define LIB_STUB_ROW(name) LIB_STUB(Lib_NpTrophy, name)
#include "core/libraries/np/np_trophy_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_ROW

// The export list is included a second time here. The first pass, above, defined a function for
// each stub row and skipped the others; this pass turns both kinds into table rows, so a name
// added to the list is also registered.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    static const Export Exports[] = {
#define LIB_ROW(name) LIB_ROW_EXPORT(name),
#define LIB_STUB_ROW(name) LIB_ROW_EXPORT(name),
#include "core/libraries/np/np_trophy_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_ROW
    };
    RegisterExports(sym, Exports, "libSceNpTrophy", "libSceNpTrophy");
}

} // namespace Libraries::Np::NpTrophy
