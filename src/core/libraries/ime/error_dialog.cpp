// The error dialog (a window with the code and an OK button) and the PlayGo dialog, which is
// answered without showing anything.

#include "core/libraries/ime/error_dialog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/libs.h"
#include "imgui/overlay_style.h"

namespace Libraries::ErrorDialog {

using CommonDialog::Error;
using CommonDialog::Status;
using CommonDialog::ToStatus;

namespace {

// The one dialog of the process. Its status goes from NONE to INITIALIZED, RUNNING and FINISHED; a
// finished dialog can be opened again, and only Terminate leads back to NONE. The ui points at the
// status only while it is shown.
struct Dialog {
    ErrorDialogUi ui;
    DialogStatus status{Status::NONE};
};

Dialog& GetDialog() {
    static Dialog* const dialog = new Dialog; // the presenter may hold the layer to the end
    return *dialog;
}

} // namespace

std::string ErrorText(u32 error_code) {
    return fmt::format("An error has occurred. \nCode: {:#X}", error_code);
}

ErrorDialogUi::~ErrorDialogUi() {
    // Waits for a Draw in progress; a dialog destroyed while shown still ends as FINISHED for
    // whoever polls its status.
    std::scoped_lock lock{mutex};
    DismissLocked();
}

void ErrorDialogUi::ShowLocked(std::string text, DialogStatus* status) {
    message = std::move(text);
    status_link = status;
    // The status is also read without the mutex, so the change is published by the atomic itself.
    status->store(Status::RUNNING, std::memory_order_release);
    first_frame = true;
    ImGui::Layer::AddLayer(this);
}

void ErrorDialogUi::DismissLocked() {
    // A second dismissal finds no link and leaves the status alone, so FINISHED is stored once for
    // each showing.
    if (status_link != nullptr) {
        status_link->store(Status::FINISHED, std::memory_order_release);
        status_link = nullptr;
    }
    ImGui::Layer::RemoveLayer(this);
}

void ErrorDialogUi::Draw() {
    std::scoped_lock lock{mutex};
    // A dialog that is no longer running returns before any window is begun, so no End is owed.
    if (status_link == nullptr || status_link->load(std::memory_order_acquire) != Status::RUNNING) {
        return;
    }
    if (ImGui::BeginDialogWindow("Error Dialog##ErrorDialog", first_frame)) {
        const ImVec2 window = ImGui::GetWindowSize();
        // A slowly pulsing grey gradient behind the text.
        const ImVec2 padding = ImGui::GetStyle().WindowPadding;
        const ImVec2 cursor = ImGui::GetCursorScreenPos();
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        // The cosine becomes a v between 0 and 1, with a period of about 9.4 seconds (2π · 1.5).
        const float v = static_cast<float>((std::cos(ImGui::GetTime() / 1.5) + 1.0) / 2.0);
        // Cubing d flattens the middle of the pulse: v = 0 gives d = -0.7937 and x = 0, v = 0.5
        // gives x = 0.5, v = 1 gives x = 1.
        const float d = 1.587401f * v - 0.7937f;
        const float x = 0.5f + d * d * d;
        const auto grey = [](float level) {
            const int l = static_cast<int>(level);
            return IM_COL32(l, l, l, 255);
        };
        // Starts one padding outside the content and spans two paddings more, so the gradient also
        // covers the border: 484 available with a padding of 8 gives 500.
        const ImVec2 from{cursor.x - padding.x, cursor.y - padding.y};
        ImGui::GetWindowDrawList()->AddRectFilledMultiColor(
            from, {from.x + 2 * padding.x + avail.x, from.y + 2 * padding.y + avail.y},
            grey(19 - 14 * x), grey(7 * x), grey(3 + 36 * x), grey(5 - 5 * x));

        // Must precede CalcTextSize, which measures at the current scale; it is set back to 1
        // before the button so that only the message is enlarged.
        ImGui::SetWindowFontScale(1.3f);
        const ImVec2 area = ImGui::GetContentRegionAvail();
        const ImVec2 at = ImGui::GetCursorPos();
        // The lowest 45 units are kept for the button, and the message is centred in what remains
        // above them.
        const ImVec2 text_area{area.x, area.y - 45.0f};
        const ImVec2 text_size = ImGui::CalcTextSize(message.c_str(), nullptr, false, area.x - 40.0f);
        ImGui::PushTextWrapPos(area.x);
        ImGui::SetCursorPos({at.x + (text_area.x - text_size.x) / 2.0f,
                             at.y + (text_area.y - text_size.y) / 2.0f});
        ImGui::TextUnformatted(message.c_str());
        ImGui::PopTextWrapPos();
        ImGui::SetCursorPos({at.x + area.x, at.y + area.y - 45.0f});
        ImGui::Dummy({0.0f, 0.0f});
        ImGui::SetWindowFontScale(1.0f);

        // Centres the 100 wide button and leaves 10 below it: it starts 40 above the window's
        // bottom edge and is 30 high.
        ImGui::SetCursorPos({window.x / 2.0f - 50.0f, window.y - 40.0f});
        if (ImGui::Button("OK", {100.0f, 30.0f})) {
            // Draw already holds the mutex, hence the locked form; sceErrorDialogClose would lock
            // it a second time.
            DismissLocked();
        }
        // Focus goes to the button on the first frame only; repeating it would take the focus back
        // on every frame.
        if (first_frame) {
            ImGui::FocusLastItem();
        }
    }
    // Stands outside the condition because a window that was begun has to be ended even when its
    // contents are skipped.
    ImGui::End();
    first_frame = false;
}

s32 sceErrorDialogInitialize() {
    LOG_DEBUG(Lib_ErrorDialog, "called");
    auto& d = GetDialog();
    std::scoped_lock lock{d.ui.Mutex()};
    // Any status but NONE is refused, so a finished dialog also needs Terminate before it can be
    // initialized again.
    if (d.status.load() != Status::NONE) {
        return ToStatus(Error::ALREADY_INITIALIZED);
    }
    d.status.store(Status::INITIALIZED, std::memory_order_release);
    return 0;
}

s32 sceErrorDialogOpen(const OrbisErrorDialogParam* param) {
    auto& d = GetDialog();
    // An early check without the lock; it comes before the pointer check, so a null parameter on
    // an uninitialized dialog gives INVALID_STATE.
    const Status now = d.status.load(std::memory_order_acquire);
    if (now != Status::INITIALIZED && now != Status::FINISHED) {
        LOG_INFO(Lib_ErrorDialog, "called without initialize");
        return ToStatus(Error::INVALID_STATE);
    }
    if (param == nullptr) {
        LOG_DEBUG(Lib_ErrorDialog, "called param:(NULL)");
        return ToStatus(Error::ARG_NULL);
    }
    // The size check and the displayed code both use this one copy, whatever the game does to its
    // record meanwhile.
    OrbisErrorDialogParam record;
    if (!Core::ReadGuestRecord(param, record)) {
        LOG_ERROR(Lib_ErrorDialog, "the parameter record is unreadable");
        return ToStatus(Error::ARG_NULL);
    }
    LOG_DEBUG(Lib_ErrorDialog, "called param->errorCode = {:#x}", record.error_code);
    if (record.size != sizeof(OrbisErrorDialogParam)) {
        LOG_ERROR(Lib_ErrorDialog, "refused a parameter record of size {}", record.size);
        return ToStatus(Error::PARAM_INVALID);
    }
    std::scoped_lock lock{d.ui.Mutex()};
    // Checked again under the lock, since another thread may have opened or terminated the dialog
    // while the record was being read.
    const Status current = d.status.load(std::memory_order_acquire);
    if (current != Status::INITIALIZED && current != Status::FINISHED) {
        return ToStatus(Error::INVALID_STATE);
    }
    d.ui.ShowLocked(ErrorText(record.error_code), &d.status);
    return 0;
}

s32 sceErrorDialogClose() {
    LOG_DEBUG(Lib_ErrorDialog, "called");
    auto& d = GetDialog();
    std::scoped_lock lock{d.ui.Mutex()};
    // If the player's OK got the mutex first, the status is already FINISHED and the call answers
    // NOT_RUNNING.
    if (d.status.load(std::memory_order_acquire) != Status::RUNNING) {
        return ToStatus(Error::NOT_RUNNING);
    }
    d.ui.DismissLocked();
    return 0;
}

// Takes no lock, so a polling game never waits for a frame being drawn. It is also exported as
// sceErrorDialogUpdateStatus.
Status sceErrorDialogGetStatus() {
    return GetDialog().status.load(std::memory_order_acquire);
}

s32 sceErrorDialogTerminate() {
    LOG_DEBUG(Lib_ErrorDialog, "called");
    auto& d = GetDialog();
    // Done before locking because Close takes the same non-recursive mutex. Its result is ignored:
    // the dialog may have been dismissed in between.
    if (d.status.load(std::memory_order_acquire) == Status::RUNNING) {
        sceErrorDialogClose();
    }
    std::scoped_lock lock{d.ui.Mutex()};
    if (d.status.load(std::memory_order_acquire) == Status::NONE) {
        return ToStatus(Error::NOT_INITIALIZED);
    }
    // Also withdraws a dialog that another thread opened after the Close above. It may store
    // FINISHED, so NONE has to be stored after it.
    d.ui.DismissLocked();
    d.status.store(Status::NONE, std::memory_order_release);
    return 0;
}

namespace {

s32 sceErrorDialogOpenDetail() {
    LOG_ERROR(Lib_ErrorDialog, "(STUBBED) called");
    return 0;
}

s32 sceErrorDialogOpenWithReport() {
    LOG_ERROR(Lib_ErrorDialog, "(STUBBED) called");
    return 0;
}

} // namespace

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // clang-format off
    static const Export Exports[] = {
        LIB_FUNCTION(sceErrorDialogClose),
        LIB_FUNCTION(sceErrorDialogGetStatus),
        LIB_FUNCTION(sceErrorDialogInitialize),
        LIB_FUNCTION(sceErrorDialogOpen),
        LIB_FUNCTION(sceErrorDialogOpenDetail),
        LIB_FUNCTION(sceErrorDialogOpenWithReport),
        LIB_FUNCTION(sceErrorDialogTerminate),
        LIB_NAMED("sceErrorDialogUpdateStatus", sceErrorDialogGetStatus),
    };
    // clang-format on
    RegisterExports(sym, Exports, "libSceErrorDialog", "libSceErrorDialog");
}

} // namespace Libraries::ErrorDialog

namespace Libraries::PlayGo::Dialog {

namespace {

constexpr u32 PlayGoDialogParamSize = 104;

s32 Dummy() {
    LOG_ERROR(Lib_PlayGoDialog, "(DUMMY) called");
    return 0;
}

} // namespace

s32 scePlayGoDialogOpen(const void* param) {
    LOG_ERROR(Lib_PlayGoDialog, "(DUMMY) called");
    if (param == nullptr) {
        return CommonDialog::ToStatus(CommonDialog::Error::ARG_NULL);
    }
    // Just long enough for the two fields checked: a u64 at offset 0 and a u32 at offset 48,
    // ending at 52. The rest of the 104 bytes is not read.
    u8 record[52];
    if (!Core::CopyFromGuest(record, param, sizeof(record))) {
        return CommonDialog::ToStatus(CommonDialog::Error::ARG_NULL);
    }
    u64 base_size = 0;
    u32 size = 0;
    std::memcpy(&base_size, record, sizeof(base_size));
    std::memcpy(&size, record + 48, sizeof(size));
    // Both sizes must match exactly; a record that passes is accepted with 0, though nothing is
    // opened.
    if (base_size != 48 || size != PlayGoDialogParamSize) {
        return CommonDialog::ToStatus(CommonDialog::Error::PARAM_INVALID);
    }
    return 0;
}

s32 scePlayGoDialogGetResult(void* result) {
    LOG_ERROR(Lib_PlayGoDialog, "(DUMMY) called");
    if (result == nullptr) {
        return CommonDialog::ToStatus(CommonDialog::Error::ARG_NULL);
    }
    // Only the four bytes at offset 4 are written; the first four keep what the game had there. A
    // failed write is answered like a null pointer.
    constexpr u32 Value = 3;
    return Core::CopyToGuest(static_cast<u8*>(result) + 4, &Value, sizeof(Value))
               ? 0
               : CommonDialog::ToStatus(CommonDialog::Error::ARG_NULL);
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // clang-format off
    static const Export Exports[] = {
        LIB_NAMED("scePlayGoDialogClose", Dummy),
        LIB_FUNCTION(scePlayGoDialogGetResult),
        LIB_NAMED("scePlayGoDialogGetStatus", Dummy),
        LIB_NAMED("scePlayGoDialogInitialize", Dummy),
        LIB_FUNCTION(scePlayGoDialogOpen),
        LIB_NAMED("scePlayGoDialogTerminate", Dummy),
        LIB_NAMED("scePlayGoDialogUpdateStatus", Dummy),
    };
    // clang-format on
    RegisterExports(sym, Exports, "libScePlayGoDialog", "libScePlayGoDialog");
}

} // namespace Libraries::PlayGo::Dialog
