// The save-data dialog's game-facing functions: the status machine, the result copied out to
// the game, and the progress-bar calls. Everything that shows is in savedatadialog_ui.cpp. The
// window, state, status and result live to the process's end (the presenter may still hold the
// layer). While no overlay frames are drawn (no presenter) a dialog is answered at once as
// though the player went back, so a game polling it always gets its result.

#include "core/libraries/save_data/dialog/savedatadialog.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/libs.h"
#include "core/libraries/save_data/dialog/savedatadialog_ui.h"
#include "imgui/imgui_layer.h"

namespace Libraries::SaveData::Dialog {

using CommonDialog::Error;
using CommonDialog::Status;
using CommonDialog::ToStatus;

namespace {

// The status is an atomic word, so it can be polled without the lock. This code reads and writes
// the state and the result under the lock from ui.Mutex(), and the window reaches all three
// through the pointers given to Bind.
struct Library {
    SaveDialogUi ui;
    SaveDialogState state;
    DialogStatus status{Status::NONE};
    SaveDialogResult result;
};

// C++ runs the static's initialiser once even when several threads arrive first together, so all
// callers share one instance.
Library& Lib() {
    static Library* const library = new Library;
    return *library;
}

const char* ModeName(SaveDataDialogMode mode) {
    switch (mode) {
    case SaveDataDialogMode::INVALID:
        return "INVALID";
    case SaveDataDialogMode::LIST:
        return "LIST";
    case SaveDataDialogMode::USER_MSG:
        return "USER_MSG";
    case SaveDataDialogMode::SYSTEM_MSG:
        return "SYSTEM_MSG";
    case SaveDataDialogMode::ERROR_CODE:
        return "ERROR_CODE";
    case SaveDataDialogMode::PROGRESS_BAR:
        return "PROGRESS_BAR";
    }
    return "";
}

/// The progress-bar calls' shared checks, under the window's lock.
s32 CheckProgressBar(Library& l, s32 target) {
    if (l.status.load(std::memory_order_acquire) != Status::RUNNING) {
        return ToStatus(Error::NOT_RUNNING);
    }
    // Mode and variant are both tested because ProgressOf uses std::get, which throws when another
    // alternative is held.
    if (l.state.mode != SaveDataDialogMode::PROGRESS_BAR ||
        !std::holds_alternative<SaveDialogState::ProgressBarState>(l.state.state)) {
        return ToStatus(Error::NOT_SUPPORTED);
    }
    if (target != 0) {
        return ToStatus(Error::PARAM_INVALID);
    }
    return 0;
}

// Call it only after CheckProgressBar has returned 0, with the lock still held. The counter is a
// plain u32 in the state, and DrawProgressBar reads it through an atomic_ref too, so every access
// while the dialog runs has to go the same way.
std::atomic_ref<u32> ProgressOf(Library& l) {
    return std::atomic_ref<u32>{std::get<SaveDialogState::ProgressBarState>(l.state.state).progress};
}

/// With the window's lock: a running dialog finishes as answered with button 0 and result 0,
/// and the window lets go of it.
void CloseLocked(Library& l) {
    // Finish must come before Unbind, which clears the pointers Finish writes the result and
    // status through. In any other status the pointers are dropped and the status is left as it
    // is.
    if (l.status.load(std::memory_order_acquire) == Status::RUNNING) {
        l.ui.Finish(0, 0);
    }
    l.ui.Unbind();
}

} // namespace

s32 sceSaveDataDialogInitialize() {
    LOG_DEBUG(Lib_SaveDataDialog, "called");
    auto& l = Lib();
    std::scoped_lock lock{l.ui.Mutex()};
    if (!CommonDialog::g_is_initialized.load()) {
        return ToStatus(Error::NOT_SYSTEM_INITIALIZED);
    }
    if (l.status.load() != Status::NONE) {
        return ToStatus(Error::ALREADY_INITIALIZED);
    }
    // The in-use flag is claimed last, so the refusals above leave it untouched. The exchange
    // tests and sets in one step: of two dialogs starting together, one sees false and goes on,
    // the other gets BUSY. Terminate gives the flag back.
    if (CommonDialog::g_is_used.exchange(true)) {
        return ToStatus(Error::BUSY);
    }
    l.status.store(Status::INITIALIZED, std::memory_order_release);
    return 0;
}

s32 sceSaveDataDialogOpen(const OrbisSaveDataDialogParam* param) {
    auto& l = Lib();
    // The test runs twice: first without the lock, to refuse early, then again under it, because
    // another thread may change the status while the records are read. FINISHED is accepted, so a
    // game can open one dialog after another without initializing again.
    const auto accepts = [&l] {
        const Status now = l.status.load(std::memory_order_acquire);
        return now == Status::INITIALIZED || now == Status::FINISHED;
    };
    if (!accepts()) {
        LOG_INFO(Lib_SaveDataDialog, "called without initialize");
        return ToStatus(Error::INVALID_STATE);
    }
    if (param == nullptr) {
        LOG_DEBUG(Lib_SaveDataDialog, "called param:(NULL)");
        return ToStatus(Error::ARG_NULL);
    }
    // The game's records are read and the saves listed before the window's lock is taken.
    SaveDialogState::Fault fault = SaveDialogState::Fault::None;
    SaveDialogState state = SaveDialogState::FromGuest(param, fault);
    LOG_DEBUG(Lib_SaveDataDialog, "called param->mode: {}", ModeName(state.mode));
    if (fault != SaveDialogState::Fault::None) {
        LOG_ERROR(Lib_SaveDataDialog, "refused a dialog record ({})",
                  fault == SaveDialogState::Fault::BadSize ? "size" : "unreadable pointer");
        return ToStatus(Error::ARG_NULL);
    }
    std::scoped_lock lock{l.ui.Mutex()};
    if (!accepts()) {
        return ToStatus(Error::INVALID_STATE); // opened or terminated meanwhile
    }
    // The old result is wiped and the new state put in place before Bind, which sets RUNNING and
    // adds the layer. Later calls and frames then find the new dialog complete.
    l.result = SaveDialogResult{};
    l.state = std::move(state);
    l.ui.Bind(&l.state, &l.status, &l.result);
    if (!ImGui::Layer::FramesDrawn()) {
        LOG_WARNING(Lib_SaveDataDialog, "no overlay is drawn: the dialog is answered as a back");
        // Result 1 with button 0 is the same answer the window's BACK button gives. The status
        // goes through RUNNING to FINISHED inside this call.
        l.ui.Finish(0, 1);
        l.ui.Unbind();
    }
    return 0;
}

s32 sceSaveDataDialogClose() {
    LOG_DEBUG(Lib_SaveDataDialog, "called");
    auto& l = Lib();
    std::scoped_lock lock{l.ui.Mutex()};
    if (l.status.load(std::memory_order_acquire) != Status::RUNNING) {
        return ToStatus(Error::NOT_RUNNING);
    }
    CloseLocked(l);
    return 0;
}

s32 sceSaveDataDialogGetResult(OrbisSaveDataDialogResult* result) {
    LOG_DEBUG(Lib_SaveDataDialog, "called");
    auto& l = Lib();
    if (l.status.load(std::memory_order_acquire) != Status::FINISHED) {
        return ToStatus(Error::NOT_FINISHED);
    }
    if (result == nullptr) {
        return ToStatus(Error::ARG_NULL);
    }
    OrbisSaveDataDialogResult out;
    // The game's record is read first because it carries the pointers for the name and the
    // parameters, which decide what is written below.
    if (!Core::ReadGuestRecord(result, out)) {
        return ToStatus(Error::ARG_NULL);
    }
    std::string dir_name;
    std::optional<OrbisSaveDataParam> param;
    {
        // The lock covers only the copy into locals; the writes to guest memory follow after it is
        // released.
        std::scoped_lock lock{l.ui.Mutex()};
        out.mode = l.result.mode;
        out.result = l.result.result;
        out.button_id = l.result.button_id;
        out.user_data = l.result.user_data;
        dir_name = l.result.dir_name;
        // Parameters are handed out only if the game gave a buffer and the result holds a
        // MAINTITLE. DrawItem fills them when a list entry is chosen, so after a message dialog
        // the game's buffer stays as it was.
        if (out.param != nullptr && l.result.param.GetString("MAINTITLE")) {
            param.emplace();
            param->FillFromParamSet(l.result.param);
        }
    }
    // The pointers and the bytes between them are the game's: only the fields are written.
    constexpr u64 Head = offsetof(OrbisSaveDataDialogResult, dir_name);
    if (!Core::CopyToGuest(result, &out, Head) ||
        !Core::CopyToGuest(&result->user_data, &out.user_data, sizeof(out.user_data))) {
        return ToStatus(Error::ARG_NULL);
    }
    if (out.dir_name != nullptr) {
        char name[sizeof(OrbisSaveDataDirName)]{};
        // One byte is kept for the NUL: in a 32-byte record a 40-character name is cut to 31
        // characters, while "SAVE00" writes 7 bytes and leaves the rest of the game's buffer
        // alone.
        const size_t length = std::min(dir_name.size(), sizeof(name) - 1);
        std::memcpy(name, dir_name.data(), length);
        if (!Core::CopyToGuest(out.dir_name, name, length + 1)) {
            return ToStatus(Error::ARG_NULL);
        }
    }
    if (param && !Core::WriteGuestRecord(out.param, *param)) {
        return ToStatus(Error::ARG_NULL);
    }
    return 0;
}

Status sceSaveDataDialogGetStatus() {
    return Lib().status.load(std::memory_order_acquire);
}

s32 sceSaveDataDialogIsReadyToDisplay() {
    return 1;
}

s32 sceSaveDataDialogProgressBarInc(s32 target, s32 delta) {
    LOG_DEBUG(Lib_SaveDataDialog, "called");
    auto& l = Lib();
    std::scoped_lock lock{l.ui.Mutex()};
    if (const s32 refused = CheckProgressBar(l, target)) {
        return refused;
    }
    // A negative delta works through unsigned wraparound: -5 becomes 4294967291, and adding that
    // to 40 gives 35.
    ProgressOf(l).fetch_add(static_cast<u32>(delta));
    return 0;
}

s32 sceSaveDataDialogProgressBarSetValue(s32 target, u32 rate) {
    LOG_DEBUG(Lib_SaveDataDialog, "called");
    auto& l = Lib();
    std::scoped_lock lock{l.ui.Mutex()};
    if (const s32 refused = CheckProgressBar(l, target)) {
        return refused;
    }
    ProgressOf(l).store(rate);
    return 0;
}

s32 sceSaveDataDialogTerminate() {
    LOG_DEBUG(Lib_SaveDataDialog, "called");
    auto& l = Lib();
    std::scoped_lock lock{l.ui.Mutex()};
    // A running dialog is finished first, which moves the status to FINISHED, so the test for NONE
    // below passes and termination goes on. INITIALIZED and FINISHED go straight there.
    if (l.status.load(std::memory_order_acquire) == Status::RUNNING) {
        CloseLocked(l);
    }
    if (l.status.load(std::memory_order_acquire) == Status::NONE) {
        return ToStatus(Error::NOT_INITIALIZED);
    }
    l.ui.Unbind();
    // This undoes Initialize: the status returns to NONE before the shared flag is freed for
    // another dialog.
    l.status.store(Status::NONE, std::memory_order_release);
    CommonDialog::g_is_used.store(false);
    return 0;
}

// Unlike Terminate, this leaves the status at FINISHED and the in-use flag set, so a polling game
// can still fetch the result.
void Shutdown() {
    auto& l = Lib();
    std::scoped_lock lock{l.ui.Mutex()};
    CloseLocked(l);
}

// sceSaveDataDialogUpdateStatus is a second export name for sceSaveDataDialogGetStatus, so a game
// polling either one reads the same word.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // clang-format off
    static const Export Exports[] = {
        LIB_FUNCTION(sceSaveDataDialogClose),
        LIB_FUNCTION(sceSaveDataDialogGetResult),
        LIB_FUNCTION(sceSaveDataDialogGetStatus),
        LIB_FUNCTION(sceSaveDataDialogInitialize),
        LIB_FUNCTION(sceSaveDataDialogIsReadyToDisplay),
        LIB_FUNCTION(sceSaveDataDialogOpen),
        LIB_FUNCTION(sceSaveDataDialogProgressBarInc),
        LIB_FUNCTION(sceSaveDataDialogProgressBarSetValue),
        LIB_FUNCTION(sceSaveDataDialogTerminate),
        LIB_NAMED("sceSaveDataDialogUpdateStatus", sceSaveDataDialogGetStatus),
    };
    // clang-format on
    RegisterExports(sym, Exports, "libSceSaveDataDialog", "libSceSaveDataDialog");
}

} // namespace Libraries::SaveData::Dialog
