/*
 * Fills the symbol resolver with the emulated libraries, deciding for each one whether its
 * emulation is used. A table pairs every console module file name with a weakly linked
 * registration function, and InitHLELibs walks it in order. A library is passed over when a module
 * file for it is found, either in the system modules folder for the game's serial or among the
 * game's own modules, or when its registration is not linked in. RegisterExports is the helper
 * that turns a table of named addresses into symbols. The game's serial must be loaded before
 * InitHLELibs runs, because it selects the folder.
 */
#include "core/libraries/libs.h"
#include "common/elf_info.h"
#include "common/logging/log.h"
#include "core/aerolib/nid.h"
#include "core/file_sys/mount_table.h"
#include "core/linker.h"
#include <fmt/format.h>
#include <filesystem>
#include <system_error>

// Each library's registration is declared weak here, so that the table links while libraries
// are still missing from the program; a missing one is skipped with a log line.
#define DECLARE_REGISTRATION(ns)                                                                   \
    namespace Libraries::ns {                                                                      \
    [[gnu::weak]] void RegisterLib(Core::Loader::SymbolsResolver* sym);                            \
    }

// A weak function that nothing defines has a null address, which InitHLELibs tests before calling
// it. Each entry of the table below needs its declaration here; a nested name such as
// SaveData::Dialog works because the argument is pasted into a namespace definition.
DECLARE_REGISTRATION(Kernel)
DECLARE_REGISTRATION(GnmDriver)
DECLARE_REGISTRATION(VideoOut)
DECLARE_REGISTRATION(UserService)
DECLARE_REGISTRATION(SystemService)
DECLARE_REGISTRATION(Net)
DECLARE_REGISTRATION(CommonDialog)
DECLARE_REGISTRATION(MsgDialog)
DECLARE_REGISTRATION(NetCtl)
DECLARE_REGISTRATION(SaveData)
DECLARE_REGISTRATION(SaveData::Dialog)
DECLARE_REGISTRATION(Ssl)
DECLARE_REGISTRATION(Http)
DECLARE_REGISTRATION(Http2)
DECLARE_REGISTRATION(Np::NpManager)
DECLARE_REGISTRATION(Np::NpCommon)
DECLARE_REGISTRATION(Np::NpTrophy)
DECLARE_REGISTRATION(SysModule)
DECLARE_REGISTRATION(Pad)
DECLARE_REGISTRATION(Mouse)
DECLARE_REGISTRATION(AudioOut)
DECLARE_REGISTRATION(AppContent)
DECLARE_REGISTRATION(PlayGo)
DECLARE_REGISTRATION(PlayGo::Dialog)
DECLARE_REGISTRATION(AudioIn)
DECLARE_REGISTRATION(ErrorDialog)
DECLARE_REGISTRATION(Ajm)
DECLARE_REGISTRATION(Videodec)
DECLARE_REGISTRATION(Videodec2)
DECLARE_REGISTRATION(GameLiveStreaming)
DECLARE_REGISTRATION(Fiber)
DECLARE_REGISTRATION(DiscMap)
DECLARE_REGISTRATION(Vdecsw)

#undef DECLARE_REGISTRATION

namespace Libraries::Net {
// Points the kernel's socket functions at the network library; weak like the registrations.
[[gnu::weak]] void AttachSocketCalls();
} // namespace Libraries::Net

namespace Libraries {

namespace {

using RegisterFunc = void (*)(Core::Loader::SymbolsResolver*);

// Ties a module's file name, used both for the lookups and in the log, to the function that
// registers its emulation. That pointer is null when the library is not linked in.
struct HleLibrary {
    const char* module_file;
    RegisterFunc registration;
};

// clang-format off
const HleLibrary HleLibraries[] = {
    {"libkernel.sprx",               &Kernel::RegisterLib},
    {"libSceGnmDriver.sprx",         &GnmDriver::RegisterLib},
    {"libSceVideoOut.sprx",          &VideoOut::RegisterLib},
    {"libSceUserService.sprx",       &UserService::RegisterLib},
    {"libSceSystemService.sprx",     &SystemService::RegisterLib},
    {"libSceNet.sprx",               &Net::RegisterLib},
    {"libSceCommonDialog.sprx",      &CommonDialog::RegisterLib},
    {"libSceMsgDialog.sprx",         &MsgDialog::RegisterLib},
    {"libSceNetCtl.sprx",            &NetCtl::RegisterLib},
    {"libSceSaveData.sprx",          &SaveData::RegisterLib},
    {"libSceSaveDataDialog.sprx",    &SaveData::Dialog::RegisterLib},
    {"libSceSsl2.sprx",              &Ssl::RegisterLib},
    {"libSceHttp.sprx",              &Http::RegisterLib},
    {"libSceHttp2.sprx",             &Http2::RegisterLib},
    {"libSceNpManager.sprx",         &Np::NpManager::RegisterLib},
    {"libSceNpCommon.sprx",          &Np::NpCommon::RegisterLib},
    {"libSceNpTrophy.sprx",          &Np::NpTrophy::RegisterLib},
    {"libSceSysmodule.sprx",         &SysModule::RegisterLib},
    {"libScePad.sprx",               &Pad::RegisterLib},
    {"libSceMouse.sprx",             &Mouse::RegisterLib},
    {"libSceAudioOut.sprx",          &AudioOut::RegisterLib},
    {"libSceAppContent.sprx",        &AppContent::RegisterLib},
    {"libScePlayGo.sprx",            &PlayGo::RegisterLib},
    {"libScePlayGoDialog.sprx",      &PlayGo::Dialog::RegisterLib},
    {"libSceAudioIn.sprx",           &AudioIn::RegisterLib},
    {"libSceErrorDialog.sprx",       &ErrorDialog::RegisterLib},
    {"libSceAjm.sprx",               &Ajm::RegisterLib},
    {"libSceVideodec.sprx",          &Videodec::RegisterLib},
    {"libSceVideodec2.sprx",         &Videodec2::RegisterLib},
    {"libSceGameLiveStreaming.sprx", &GameLiveStreaming::RegisterLib},
    {"libSceFiber.sprx",             &Fiber::RegisterLib},
    {"libSceDiscMap.sprx",           &DiscMap::RegisterLib},
    {"libSceVdecsw.sprx",            &Vdecsw::RegisterLib},
};
// clang-format on
static_assert(std::size(HleLibraries) == 33);

} // namespace

void RegisterExports(Core::Loader::SymbolsResolver* sym, std::span<const Export> exports,
                     std::string_view library, std::string_view module, u16 version) {
    for (const auto& row : exports) {
        // The symbol is filed under the NID computed from the name, not under the name itself. The
        // version describes the library, which is why it is passed right after it and ahead of the
        // module.
        sym->AddSymbol(Core::AeroLib::NidOfName(row.name), library, version, module, row.address,
                       row.type);
    }
}

bool GameShipsModule(std::string_view module_file) {
    const auto& mounts = Core::FileSys::GetMountTable();
    // Drops the extension so that both spellings can be tried: "libSceNet.sprx" becomes
    // "libSceNet", and then "libSceNet.prx" is looked up before "libSceNet.sprx". A name without a
    // dot is kept whole, since substr accepts npos as its length.
    const std::string_view stem = module_file.substr(0, module_file.rfind('.'));
    for (const std::string_view extension : {".prx", ".sprx"}) {
        const std::string path = fmt::format("{}/{}{}", Core::GameModuleFolder, stem, extension);
        // A directory that happens to carry the module's name does not count.
        if (mounts.Exists(path) && !mounts.IsDirectory(path)) {
            return true;
        }
    }
    return false;
}

void InitHLELibs(Core::Loader::SymbolsResolver* sym) {
    LOG_INFO(Loader, "Initializing HLE libraries");
    // The kernel's sockets are ours even when the game ships its own network library.
    if (&Net::AttachSocketCalls != nullptr) {
        // Guarded because the function is weak: without the network library its address is null
        // and the call would crash.
        Net::AttachSocketCalls();
    }
    // The game's identity is read before the libraries are registered; without it the
    // modules are looked for under "no_serial".
    const std::string& serial = Common::ElfInfo::Instance().game_serial;
    // The serial is a path component here, so each game has its own folder of system modules. An
    // empty one would otherwise select the parent folder itself.
    const auto folder = Core::GetSystemModulesDir() / (serial.empty() ? "no_serial" : serial);
    for (const auto& library : HleLibraries) {
        // Selects the overload of is_regular_file that does not throw. A missing folder or file
        // simply reads as false, and the error is not looked at.
        std::error_code ec;
        // The kernel is always emulated: every other library and the loader stand on it.
        const bool is_kernel = library.registration == &Kernel::RegisterLib;
        // The system modules folder is checked first, and the game's mounts are searched only if
        // nothing was found there.
        if (std::filesystem::is_regular_file(folder / library.module_file, ec) ||
            (!is_kernel && GameShipsModule(library.module_file))) {
            LOG_WARNING(Loader, "{} LLEd", library.module_file);
            // Leaving the loop body here keeps this library's emulated symbols out of the
            // resolver.
            continue;
        }
        // Tested after the module files, so a library without emulation is still logged as "LLEd"
        // when a module for it exists.
        if (!library.registration) {
            LOG_DEBUG(Loader, "{} has no emulation in this program", library.module_file);
            continue;
        }
        // Runs in table order, with all libraries adding to the same resolver.
        library.registration(sym);
    }
}

} // namespace Libraries
