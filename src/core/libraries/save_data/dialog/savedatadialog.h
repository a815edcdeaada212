#pragma once

// libSceSaveDataDialog: the console's save and load dialog. The library keeps the status word,
// the result of the last dialog and one dialog window; the window is drawn by the present
// thread (savedatadialog_ui.h).

#include "common/types.h"
#include "core/libraries/system/commondialog.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::SaveData::Dialog {

struct OrbisSaveDataDialogParam;
struct OrbisSaveDataDialogResult;

s32 sceSaveDataDialogClose();
s32 sceSaveDataDialogGetResult(OrbisSaveDataDialogResult* result);
/// The status word (also sceSaveDataDialogUpdateStatus).
CommonDialog::Status sceSaveDataDialogGetStatus();
s32 sceSaveDataDialogInitialize();
s32 sceSaveDataDialogIsReadyToDisplay();
s32 sceSaveDataDialogOpen(const OrbisSaveDataDialogParam* param);
s32 sceSaveDataDialogProgressBarInc(s32 target, s32 delta);
s32 sceSaveDataDialogProgressBarSetValue(s32 target, u32 rate);
s32 sceSaveDataDialogTerminate();

/// Finishes a running dialog (button 0, result 0), so a game polling it goes on; the
/// shutdown's step before the presenter goes.
void Shutdown();

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::SaveData::Dialog
