#pragma once

// The error dialog: a centred window over the game with the game's error code and an OK
// button, drawn as an overlay layer; the game polls the status until the player dismisses it.
// The game's thread and the presenter's share the dialog under its mutex; the status is an
// atomic.

#include <atomic>
#include <mutex>
#include <string>
#include "common/types.h"
#include "core/libraries/system/commondialog.h"
#include "imgui/imgui_layer.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::ErrorDialog {

using DialogStatus = std::atomic<CommonDialog::Status>;

struct OrbisErrorDialogParam {
    u32 size;
    u32 error_code;
    u64 reserved;
};
static_assert(sizeof(OrbisErrorDialogParam) == 16);

/// The text the dialog shows for an error code ("An error has occurred. \nCode: 0X80B2000E").
std::string ErrorText(u32 error_code);

class ErrorDialogUi final : public ImGui::Layer::Layer {
public:
    ErrorDialogUi() = default;
    ~ErrorDialogUi() override;
    ErrorDialogUi(const ErrorDialogUi&) = delete;
    ErrorDialogUi& operator=(const ErrorDialogUi&) = delete;

    std::mutex& Mutex() { return mutex; }
    /// With the lock held: shows the text, linked to the status (set running), from the next
    /// frame on.
    void ShowLocked(std::string text, DialogStatus* status);
    /// With the lock held: the linked status becomes finished, the link goes, the layer is
    /// withdrawn.
    void DismissLocked();

    void Draw() override;
    bool NeedsRedraw() const override { return true; }

private:
    std::mutex mutex;
    bool first_frame = false;
    DialogStatus* status_link = nullptr;
    std::string message;
};

s32 sceErrorDialogInitialize();
s32 sceErrorDialogOpen(const OrbisErrorDialogParam* param);
s32 sceErrorDialogClose();
CommonDialog::Status sceErrorDialogGetStatus();
s32 sceErrorDialogTerminate();

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::ErrorDialog

namespace Libraries::PlayGo::Dialog {

s32 scePlayGoDialogOpen(const void* param);
s32 scePlayGoDialogGetResult(void* result);

/// The PlayGo dialog: answered without showing anything.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::PlayGo::Dialog
