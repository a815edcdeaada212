// The message dialog's game-facing functions and the host's message box. The game's dialog and
// the box each have their own state, status, result and layer; neither is freed before the
// process ends (the presenter may still hold the layer), and Shutdown finishes both.

#include "core/libraries/system/msgdialog.h"

#include <chrono>
#include <cstring>
#include <thread>
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/libs.h"
#include "core/libraries/system/msgdialog_ui.h"
#include "imgui/imgui_layer.h"

namespace Libraries::MsgDialog {

using CommonDialog::Error;
using CommonDialog::Status;
using CommonDialog::ToStatus;

namespace {

/// One dialog's long-lived parts. The layer's mutex guards the state and the result.
struct Dialog {
    // OpenLocked is given pointers to the three members below, so a Dialog must stay at one
    // address for as long as its layer may use them.
    MsgDialogUi ui;
    MsgDialogState state;
    // Atomic because the game polls it without the lock. Changes are made under the layer's mutex,
    // so a decision that leads to a change has to read it again there.
    DialogStatus status{Status::NONE};
    MsgDialogResult result{};
};

Dialog& GameDialog() {
    static Dialog* const dialog = new Dialog;
    return *dialog;
}

Dialog& HostBox() {
    static Dialog* const dialog = new Dialog;
    return *dialog;
}

/// Set by Shutdown: boxes no longer wait for an answer.
std::atomic<bool> g_shut_down{false};

/// One box at a time: a second caller waits for the first box to be answered.
std::mutex& HostBoxCallers() {
    static std::mutex mutex;
    return mutex;
}

// A value outside the enum gives an empty string. sceMsgDialogOpen logs the mode before it looks
// at the fault, so the name must not depend on a valid record.
const char* ModeName(MsgDialogMode mode) {
    switch (mode) {
    case MsgDialogMode::USER_MSG:
        return "USER_MSG";
    case MsgDialogMode::PROGRESS_BAR:
        return "PROGRESS_BAR";
    case MsgDialogMode::SYSTEM_MSG:
        return "SYSTEM_MSG";
    }
    return "";
}

/// The message a state shows, for the log of a box nobody can see.
std::string MessageOf(const MsgDialogState& state) {
    // Each mode reads the alternative that belongs to it; asking for another one would not match
    // what the state holds.
    switch (state.GetMode()) {
    case MsgDialogMode::USER_MSG:
        return state.Get<MsgDialogState::UserState>().msg;
    case MsgDialogMode::PROGRESS_BAR:
        return state.Get<MsgDialogState::ProgressState>().msg;
    case MsgDialogMode::SYSTEM_MSG:
        return SystemMessageText(state.Get<MsgDialogState::SystemState>().type);
    }
    return {};
}

/// The progress-bar calls' shared checks; the state when they pass.
s32 CheckProgressBar(Dialog& d, u32 target) {
    // The caller must hold the dialog's mutex, so that the dialog cannot finish or be replaced
    // between these checks and the change that follows. The order decides which error is seen: a
    // wrong target on a dialog that is not running gives NOT_RUNNING.
    if (d.status.load(std::memory_order_acquire) != Status::RUNNING) {
        return ToStatus(Error::NOT_RUNNING);
    }
    if (d.state.GetMode() != MsgDialogMode::PROGRESS_BAR) {
        return ToStatus(Error::NOT_SUPPORTED);
    }
    if (target != 0) {
        return ToStatus(Error::PARAM_INVALID);
    }
    return 0;
}

} // namespace

s32 sceMsgDialogInitialize() {
    LOG_DEBUG(Lib_MsgDlg, "called");
    auto& d = GameDialog();
    std::scoped_lock lock{d.ui.Mutex()};
    if (!CommonDialog::g_is_initialized.load()) {
        return ToStatus(Error::NOT_SYSTEM_INITIALIZED);
    }
    if (d.status.load() != Status::NONE) {
        return ToStatus(Error::ALREADY_INITIALIZED);
    }
    // The in-use flag is shared with the save-data dialog: taken by whichever comes first.
    if (CommonDialog::g_is_used.exchange(true)) {
        // The exchange found the flag already true and so changed nothing. The status stays NONE,
        // and the other library still holds the flag.
        return ToStatus(Error::BUSY);
    }
    // The release store pairs with the acquire loads of the functions that read the status without
    // the lock.
    d.status.store(Status::INITIALIZED, std::memory_order_release);
    return 0;
}

s32 sceMsgDialogOpen(const MsgDialogParam* param) {
    auto& d = GameDialog();
    const Status now = d.status.load(std::memory_order_acquire);
    // FINISHED is accepted too, so the game can show one dialog after another without terminating
    // in between. This first look takes no lock and merely turns away calls that cannot succeed;
    // it is repeated under the lock.
    if (now != Status::INITIALIZED && now != Status::FINISHED) {
        LOG_INFO(Lib_MsgDlg, "called without initialize");
        return ToStatus(Error::INVALID_STATE);
    }
    if (param == nullptr) {
        LOG_DEBUG(Lib_MsgDlg, "called param:(NULL)");
        return ToStatus(Error::ARG_NULL);
    }
    // The game's records are copied before the dialog's lock is taken.
    ParamFault fault = ParamFault::None;
    MsgDialogState state = MsgDialogState::FromGuest(param, fault);
    LOG_DEBUG(Lib_MsgDlg, "called param->mode: {}", ModeName(state.GetMode()));
    if (fault != ParamFault::None) {
        LOG_ERROR(Lib_MsgDlg, "refused a dialog record ({})",
                  fault == ParamFault::BadSize    ? "size"
                  : fault == ParamFault::BadMode  ? "mode"
                  : fault == ParamFault::BadIndex ? "type out of range"
                                                  : "unreadable pointer");
        // The log tells the faults apart, but the game gets the same code for each of them.
        return ToStatus(Error::ARG_NULL);
    }
    std::scoped_lock lock{d.ui.Mutex()};
    const Status current = d.status.load(std::memory_order_acquire);
    if (current != Status::INITIALIZED && current != Status::FINISHED) {
        return ToStatus(Error::INVALID_STATE); // closed or opened meanwhile
    }
    // The result is cleared and the new state stored before the layer opens, so it does not start
    // with the previous dialog's answer or content.
    d.result = {};
    d.state = std::move(state);
    d.ui.OpenLocked(&d.state, &d.status, &d.result);
    return 0;
}

s32 sceMsgDialogClose() {
    LOG_DEBUG(Lib_MsgDlg, "called");
    auto& d = GameDialog();
    std::scoped_lock lock{d.ui.Mutex()};
    if (d.status.load(std::memory_order_acquire) != Status::RUNNING) {
        return ToStatus(Error::NOT_RUNNING);
    }
    // FinishLocked relies on the mutex taken above; Shutdown, which holds no lock, calls Finish
    // instead.
    d.ui.FinishLocked(0, 0);
    return 0;
}

s32 sceMsgDialogGetResult(MsgDialogResult* result) {
    LOG_DEBUG(Lib_MsgDlg, "called");
    auto& d = GameDialog();
    if (d.status.load(std::memory_order_acquire) != Status::FINISHED) {
        return ToStatus(Error::NOT_FINISHED);
    }
    if (result == nullptr) {
        return ToStatus(Error::ARG_NULL);
    }
    // The result is copied under the lock and written to the game's memory after the lock is
    // released, so the layer is not held up by that write.
    MsgDialogResult copy;
    {
        std::scoped_lock lock{d.ui.Mutex()};
        copy = d.result;
    }
    return Core::WriteGuestRecord(result, copy) ? 0 : ToStatus(Error::ARG_NULL);
}

Status sceMsgDialogGetStatus() {
    return GameDialog().status.load(std::memory_order_acquire);
}

s32 sceMsgDialogProgressBarInc(u32 target, u32 delta) {
    LOG_DEBUG(Lib_MsgDlg, "called");
    auto& d = GameDialog();
    std::scoped_lock lock{d.ui.Mutex()};
    if (const s32 refused = CheckProgressBar(d, target)) {
        return refused;
    }
    // The sum is stored as it stands: 40 plus a delta of 15 gives 55, and no limit is applied
    // here.
    d.state.Get<MsgDialogState::ProgressState>().progress += delta;
    return 0;
}

s32 sceMsgDialogProgressBarSetValue(u32 target, u32 value) {
    LOG_DEBUG(Lib_MsgDlg, "called");
    auto& d = GameDialog();
    std::scoped_lock lock{d.ui.Mutex()};
    if (const s32 refused = CheckProgressBar(d, target)) {
        return refused;
    }
    d.state.Get<MsgDialogState::ProgressState>().progress = value;
    return 0;
}

s32 sceMsgDialogProgressBarSetMsg(u32 target, const char* msg) {
    LOG_DEBUG(Lib_MsgDlg, "called");
    // At most 16384 is passed as the length limit. The copy is made before the lock, since it
    // reads the game's memory; a null pointer skips it and leaves a default GuestString.
    auto text = msg ? Core::CopyGuestString(msg, 16 * 1024) : Core::GuestString{};
    auto& d = GameDialog();
    std::scoped_lock lock{d.ui.Mutex()};
    if (const s32 refused = CheckProgressBar(d, target)) {
        return refused;
    }
    // Reported after the shared checks, so a bad pointer on a dialog that is not running still
    // gives NOT_RUNNING.
    if (text.status == Core::GuestStringStatus::Fault) {
        return ToStatus(Error::ARG_NULL);
    }
    d.state.Get<MsgDialogState::ProgressState>().msg = std::move(text.text);
    return 0;
}

s32 sceMsgDialogTerminate() {
    LOG_DEBUG(Lib_MsgDlg, "called");
    auto& d = GameDialog();
    if (d.status.load(std::memory_order_acquire) == Status::RUNNING) {
        // Close takes the dialog's mutex itself, so it is called before the lock below.
        sceMsgDialogClose();
    }
    std::scoped_lock lock{d.ui.Mutex()};
    // Returning here also protects the shared flag: without an initialised message dialog, it may
    // belong to the save-data dialog and must not be cleared.
    if (d.status.load(std::memory_order_acquire) == Status::NONE) {
        return ToStatus(Error::NOT_INITIALIZED);
    }
    d.ui.FinishLocked(0, 0); // a dialog opened meanwhile
    d.status.store(Status::NONE, std::memory_order_release);
    // Cleared last, so another dialog library can claim the flag only once this dialog's status is
    // NONE.
    CommonDialog::g_is_used.store(false);
    return 0;
}

MsgDialogResult ShowMsgBox(MsgDialogState state, bool block) {
    // Held during the whole wait, so callers queue here. The shutdown flag is read after it, which
    // lets those still queued at shutdown return a default result.
    std::scoped_lock caller{HostBoxCallers()};
    auto& box = HostBox();
    if (g_shut_down.load()) {
        return MsgDialogResult{};
    }
    // Without drawn frames nobody could answer and a blocking call would hang, so the message goes
    // to the log and the box counts as answered with button 1.
    if (!ImGui::Layer::FramesDrawn()) {
        LOG_ERROR(Lib_MsgDlg, "{}", MessageOf(state));
        MsgDialogResult answered{};
        answered.result = 0;
        answered.button_id = 1;
        return answered;
    }
    {
        // The inner scope releases the mutex before the wait; holding it would keep the layer from
        // finishing the box.
        std::scoped_lock lock{box.ui.Mutex()};
        box.state = std::move(state);
        box.ui.OpenLocked(&box.state, &box.status, &box.result);
    }
    // The status is polled, so an answer is noticed up to about 100 ms late. Without block the
    // loop is skipped and the box may still be open when the result is copied.
    while (block && box.status.load(std::memory_order_acquire) == Status::RUNNING &&
           !g_shut_down.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
    }
    std::scoped_lock lock{box.ui.Mutex()};
    return box.result;
}

void Shutdown() {
    // Raised before the boxes are finished, so a waiting ShowMsgBox leaves its loop and later
    // callers open nothing new.
    g_shut_down.store(true);
    GameDialog().ui.Finish(0, 0);
    HostBox().ui.Finish(0, 0);
}

void ResetShutdownForTests() {
    // Lowers the flag alone; both dialogs keep their last status and result.
    g_shut_down.store(false);
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // clang-format off
    static const Export Exports[] = {
        LIB_FUNCTION(sceMsgDialogClose),
        LIB_FUNCTION(sceMsgDialogGetResult),
        LIB_FUNCTION(sceMsgDialogGetStatus),
        LIB_FUNCTION(sceMsgDialogInitialize),
        LIB_FUNCTION(sceMsgDialogOpen),
        LIB_FUNCTION(sceMsgDialogProgressBarInc),
        LIB_FUNCTION(sceMsgDialogProgressBarSetMsg),
        LIB_FUNCTION(sceMsgDialogProgressBarSetValue),
        LIB_FUNCTION(sceMsgDialogTerminate),
        LIB_NAMED("sceMsgDialogUpdateStatus", sceMsgDialogGetStatus),
    };
    // clang-format on
    RegisterExports(sym, Exports, "libSceMsgDialog", "libSceMsgDialog");
}

} // namespace Libraries::MsgDialog
