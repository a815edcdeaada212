#pragma once

// The message dialog: the game's messages with buttons, progress bars and system messages,
// drawn as an overlay layer by the presenter, and ShowMsgBox, the host's own blocking box.

#include "common/types.h"
#include "core/libraries/system/commondialog.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::MsgDialog {

struct MsgDialogParam;
struct MsgDialogResult;
class MsgDialogState;

s32 sceMsgDialogInitialize();
s32 sceMsgDialogOpen(const MsgDialogParam* param);
s32 sceMsgDialogClose();
s32 sceMsgDialogGetResult(MsgDialogResult* result);
/// The status as a number (also sceMsgDialogUpdateStatus).
CommonDialog::Status sceMsgDialogGetStatus();
s32 sceMsgDialogProgressBarInc(u32 target, u32 delta);
s32 sceMsgDialogProgressBarSetValue(u32 target, u32 value);
s32 sceMsgDialogProgressBarSetMsg(u32 target, const char* msg);
s32 sceMsgDialogTerminate();

/// Shows the box over the game and, with block, waits until the player answers it (or the
/// program shuts down). Never on the presenter's thread. While no frames are drawn (no
/// presenter, a scripted run) it logs the message and answers OK at once: result 0, button 1.
MsgDialogResult ShowMsgBox(MsgDialogState state, bool block = true);

/// Finishes the game's dialog and an open box (result 0, button 0), so a blocked caller
/// returns; the shutdown's step before the presenter goes.
void Shutdown();
/// Lets boxes wait for answers again after Shutdown (tests).
void ResetShutdownForTests();

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::MsgDialog
