// The common dialog: its initialised flag and the in-use flag that the dialog libraries share.
// The console's dialog-client class is only pretended: each of its functions is a placeholder.

#include "core/libraries/system/commondialog.h"
#include "common/logging/log.h"
#include "core/libraries/libs.h"

namespace Libraries::CommonDialog {

// This must succeed before a dialog library can start: sceMsgDialogInitialize answers
// NOT_SYSTEM_INITIALIZED while the flag set here is false. It does not touch the in-use flag, so
// the common dialog can be initialised while no dialog library holds that flag.
s32 sceCommonDialogInitialize() {
    // Setting the flag and reading its old value are one atomic step. If two threads call at once,
    // one sees false and gets 0, and the other sees true and gets the error; a separate load and
    // store could let both succeed.
    if (g_is_initialized.exchange(true)) {
        LOG_INFO(Lib_CommonDlg, "already initialized");
        // The code 0x80B80002 does not fit a positive s32, so the game receives it as the negative
        // number -2135425022. A test for a value below zero therefore recognises it as a failure.
        return ToStatus(Error::ALREADY_SYSTEM_INITIALIZED);
    }
    LOG_DEBUG(Lib_CommonDlg, "initialized");
    return 0;
}

// The answer is a snapshot and reserves nothing. Another thread may take or release the flag right
// after the load, so a dialog library must claim it with an exchange, as sceMsgDialogInitialize
// does, and not by asking here first.
bool sceCommonDialogIsUsed() {
    return g_is_used.load();
}

namespace {

// A placeholder that logs under its console name, which need not be an identifier.
#define CDLG_PLACEHOLDER(function, console_name)                                                   \
    u64 function() {                                                                               \
        if (::Common::Log::IsEnabled(::Common::Log::Class::Lib_CommonDlg,                          \
                                     ::Common::Log::Level::Error)) {                               \
            ::Common::Log::FmtLogMessage(::Common::Log::Class::Lib_CommonDlg,                      \
                                         ::Common::Log::Level::Error, __FILE__, __LINE__,          \
                                         console_name, "(STUBBED) called");                        \
        }                                                                                          \
        return 0;                                                                                  \
    }

// Each line defines a function without parameters that returns a 64-bit zero, so whatever the game
// passes is ignored and memory behind a passed pointer stays as it was. The zero reads as false, a
// null pointer or status 0, depending on what the caller expects. The second argument serves the
// log alone; the name the game links against is given separately in RegisterLib, so a renamed
// entry has to be changed in both places. The level is tested first, so nothing is formatted when
// errors of this class are switched off.
CDLG_PLACEHOLDER(GetSelfAppId, "_ZN3sce16CommonDialogUtil12getSelfAppIdEv")
CDLG_PLACEHOLDER(ClientCloseModule, "_ZN3sce16CommonDialogUtil6Client11closeModuleEv")
CDLG_PLACEHOLDER(ClientUpdateState, "_ZN3sce16CommonDialogUtil6Client11updateStateEv")
CDLG_PLACEHOLDER(ClientLaunchCmnDialog, "_ZN3sce16CommonDialogUtil6Client15launchCmnDialogEv")
CDLG_PLACEHOLDER(ClientDeletingDestructor, "_ZN3sce16CommonDialogUtil6ClientD0Ev")
CDLG_PLACEHOLDER(ClientCompleteDestructor, "_ZN3sce16CommonDialogUtil6ClientD1Ev")
CDLG_PLACEHOLDER(ClientBaseDestructor, "_ZN3sce16CommonDialogUtil6ClientD2Ev")
CDLG_PLACEHOLDER(ClientIsCloseReq, "_ZNK3sce16CommonDialogUtil6Client10isCloseReqEv")
CDLG_PLACEHOLDER(ClientGetFinishData, "_ZNK3sce16CommonDialogUtil6Client13getFinishDataEPvm")
CDLG_PLACEHOLDER(ClientGetClientState, "_ZNK3sce16CommonDialogUtil6Client14getClientStateEv")
CDLG_PLACEHOLDER(ClientIsInitializedStatus,
                 "_ZNK3sce16CommonDialogUtil6Client19isInitializedStatusEv")
CDLG_PLACEHOLDER(ClientGetAppId, "_ZNK3sce16CommonDialogUtil6Client8getAppIdEv")
CDLG_PLACEHOLDER(ClientIsFinish, "_ZNK3sce16CommonDialogUtil6Client8isFinishEv")
CDLG_PLACEHOLDER(ClientGetResult, "_ZNK3sce16CommonDialogUtil6Client9getResultEv")
CDLG_PLACEHOLDER(ClientVirtualTable, "_ZTVN3sce16CommonDialogUtil6ClientE")
CDLG_PLACEHOLDER(Func_0FF577E4E8457883, "Func_0FF577E4E8457883")
CDLG_PLACEHOLDER(Func_41716C2CE379416C, "Func_41716C2CE379416C")
CDLG_PLACEHOLDER(Func_483A427D8F6E0748, "Func_483A427D8F6E0748")
CDLG_PLACEHOLDER(Func_6944B83E02727BDF, "Func_6944B83E02727BDF")
CDLG_PLACEHOLDER(Func_69F2DD23A8B4950C, "Func_69F2DD23A8B4950C")
CDLG_PLACEHOLDER(Func_9954673DEAC170AD, "Func_9954673DEAC170AD")
CDLG_PLACEHOLDER(Func_A7D4D3AB86CB7455, "Func_A7D4D3AB86CB7455")
CDLG_PLACEHOLDER(Func_ADE4C51256B8350C, "Func_ADE4C51256B8350C")
CDLG_PLACEHOLDER(Func_B71349CF15FACAB0, "Func_B71349CF15FACAB0")
CDLG_PLACEHOLDER(Func_CB18E00EFA946C64, "Func_CB18E00EFA946C64")
CDLG_PLACEHOLDER(Func_F2AEE270605622B0, "Func_F2AEE270605622B0")

#undef CDLG_PLACEHOLDER

} // namespace

// LIB_FUNCTION exports a function under its own identifier, while LIB_NAMED pairs a readable
// function with the mangled C++ name that the game imports. A mangled name must match character
// for character: D0, D1 and D2 near the end, for instance, tell the deleting, complete and base
// destructors apart, and each needs its own entry. The table is static, so it is built once and
// outlives the call.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // clang-format off
    static const Export Exports[] = {
        LIB_FUNCTION(sceCommonDialogInitialize),
        LIB_FUNCTION(sceCommonDialogIsUsed),
        LIB_NAMED("_ZN3sce16CommonDialogUtil12getSelfAppIdEv", GetSelfAppId),
        LIB_NAMED("_ZN3sce16CommonDialogUtil6Client11closeModuleEv", ClientCloseModule),
        LIB_NAMED("_ZN3sce16CommonDialogUtil6Client11updateStateEv", ClientUpdateState),
        LIB_NAMED("_ZN3sce16CommonDialogUtil6Client15launchCmnDialogEv", ClientLaunchCmnDialog),
        LIB_NAMED("_ZN3sce16CommonDialogUtil6ClientD0Ev", ClientDeletingDestructor),
        LIB_NAMED("_ZN3sce16CommonDialogUtil6ClientD1Ev", ClientCompleteDestructor),
        LIB_NAMED("_ZN3sce16CommonDialogUtil6ClientD2Ev", ClientBaseDestructor),
        LIB_NAMED("_ZNK3sce16CommonDialogUtil6Client10isCloseReqEv", ClientIsCloseReq),
        LIB_NAMED("_ZNK3sce16CommonDialogUtil6Client13getFinishDataEPvm", ClientGetFinishData),
        LIB_NAMED("_ZNK3sce16CommonDialogUtil6Client14getClientStateEv", ClientGetClientState),
        LIB_NAMED("_ZNK3sce16CommonDialogUtil6Client19isInitializedStatusEv", ClientIsInitializedStatus),
        LIB_NAMED("_ZNK3sce16CommonDialogUtil6Client8getAppIdEv", ClientGetAppId),
        LIB_NAMED("_ZNK3sce16CommonDialogUtil6Client8isFinishEv", ClientIsFinish),
        LIB_NAMED("_ZNK3sce16CommonDialogUtil6Client9getResultEv", ClientGetResult),
        LIB_NAMED("_ZTVN3sce16CommonDialogUtil6ClientE", ClientVirtualTable),
        LIB_FUNCTION(Func_0FF577E4E8457883),
        LIB_FUNCTION(Func_41716C2CE379416C),
        LIB_FUNCTION(Func_483A427D8F6E0748),
        LIB_FUNCTION(Func_6944B83E02727BDF),
        LIB_FUNCTION(Func_69F2DD23A8B4950C),
        LIB_FUNCTION(Func_9954673DEAC170AD),
        LIB_FUNCTION(Func_A7D4D3AB86CB7455),
        LIB_FUNCTION(Func_ADE4C51256B8350C),
        LIB_FUNCTION(Func_B71349CF15FACAB0),
        LIB_FUNCTION(Func_CB18E00EFA946C64),
        LIB_FUNCTION(Func_F2AEE270605622B0),
    };
    // clang-format on
    RegisterExports(sym, Exports, "libSceCommonDialog", "libSceCommonDialog");
}

} // namespace Libraries::CommonDialog
