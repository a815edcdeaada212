#pragma once

// What all system dialogs share: the common dialog's initialised flag, the in-use flag that keeps
// two dialog libraries from being initialised at once, the dialog status and the dialog
// libraries' status codes.

#include <atomic>
#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::CommonDialog {

/// A dialog's status, as the game polls it.
enum class Status : u32 {
    NONE = 0,
    INITIALIZED = 1,
    RUNNING = 2,
    FINISHED = 3,
};

enum class Error : u32 {
    OK = 0,
    NOT_SYSTEM_INITIALIZED = 0x80B80001,
    ALREADY_SYSTEM_INITIALIZED = 0x80B80002,
    NOT_INITIALIZED = 0x80B80003,
    ALREADY_INITIALIZED = 0x80B80004,
    NOT_FINISHED = 0x80B80005,
    INVALID_STATE = 0x80B80006,
    RESULT_NONE = 0x80B80007,
    BUSY = 0x80B80008,
    OUT_OF_MEMORY = 0x80B80009,
    PARAM_INVALID = 0x80B8000A,
    NOT_RUNNING = 0x80B8000B,
    ALREADY_CLOSE = 0x80B8000C,
    ARG_NULL = 0x80B8000D,
    UNEXPECTED_FATAL = 0x80B8000E,
    NOT_SUPPORTED = 0x80B8000F,
    INHIBIT_SHAREPLAY_CLIENT = 0x80B80010,
};

/// As the game receives it.
constexpr s32 ToStatus(Error error) {
    return static_cast<s32>(error);
}

/// Set by sceCommonDialogInitialize, never cleared.
inline std::atomic<bool> g_is_initialized{false};
/// Set while a dialog library (the message dialog, the save-data dialog) is initialised.
inline std::atomic<bool> g_is_used{false};

s32 sceCommonDialogInitialize();
/// The in-use flag, 0 or 1.
bool sceCommonDialogIsUsed();

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::CommonDialog
