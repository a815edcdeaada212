// The system-module table and loader with a recording stand-in for the linker: dependency
// walks and use counts, the fallback registration of the clock library, module files in the
// system-modules folder, the file-name suffixes, the preloading and the unload check.

#include <fstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "common/elf_info.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/sysmodule/sysmodule.h"
#include "core/libraries/sysmodule/sysmodule_internal.h"
#include "core/linker.h"
#include "core/loader/symbols_resolver.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

using namespace Libraries::SysModule;

// Points the loader at two temporary folders and replaces its outside services with lambdas that
// record into the fixture. The module table is shared by the whole process, so it is reset before
// and after each test to keep handles and use counts from carrying over.
class SysModule : public ::testing::Test {
protected:
    void SetUp() override {
        Common::FS::SetUserRoot(root.Path());
        Core::SetSystemModulesDir(modules.Path());
        // The serial names the subfolder searched for module files, and the SDK version decides
        // which modules are preloaded.
        Common::ElfInfo::Instance().game_serial = "CUSA00001";
        Common::ElfInfo::Instance().sdk_ver = 0x09000000;
        ResetForTests();
        Services s;
        // Stands for the linker: it notes the path and answers load_index, where -1 is a failed
        // load and any other value used here becomes the module's handle. The start result is
        // written only if the caller wants one.
        s.load_and_start = [this](const std::filesystem::path& path, u64, const void*,
                                  s32* result) {
            loads.push_back(path.string());
            if (result != nullptr) {
                *result = start_result;
            }
            return load_index;
        };
        // The lambdas hold a pointer to this fixture, which gtest builds anew for each test, so
        // the services have to be set each time.
        s.symbols = [this] { return &symbols; };
        s.relocate_all = [this] { ++relocations; };
        // This recorder returns, so a test sees what the loader does and answers after a fatal
        // error.
        s.fatal = [this](std::string_view message) { fatal.emplace_back(message); };
        SetServices(std::move(s));
    }
    void TearDown() override {
        ResetForTests();
        // This flag, the game's serial and version and the two mode settings are global, so
        // whatever a test changed has to be put back here.
        Core::Linker::needs_libc = false;
        Common::ElfInfo::Instance().game_serial.clear();
        Common::ElfInfo::Instance().sdk_ver = 0;
        auto settings = EmulatorSettingsImpl::GetInstance();
        settings->SetDevKitMode(false);
        settings->SetNeoMode(false);
    }
    // The path may include a serial folder, which is created first. The content does not matter,
    // as the recorder never opens the file.
    void AddModuleFile(const std::filesystem::path& relative) {
        std::filesystem::create_directories((modules.Path() / relative).parent_path());
        std::ofstream{modules.Path() / relative} << "module";
    }
    // Positions are places in the table and not module ids: position 5 carries the id 0x8000001C.
    static const ModuleEntry& Row(std::size_t position) { return ModuleTable()[position]; }

    ::Test::TempDir root;
    ::Test::TempDir modules;
    // Takes the functions registered when the clock library falls back to the built-in one, so its
    // size shows whether that happened.
    Core::Loader::SymbolsResolver symbols;
    std::vector<std::string> loads;
    std::vector<std::string> fatal;
    s32 load_index = -1;
    s32 start_result = 0;
    int relocations = 0;
};

TEST_F(SysModule, TheTablesShape) {
    ASSERT_EQ(ModuleTable().size(), 310u);
    EXPECT_EQ(Row(5).name, "libSceNet");
    EXPECT_EQ(Row(5).id, 0x8000001Cu);
    EXPECT_EQ(Row(309).name, "libSceNpAuthAuthorizedAppDialog");
    EXPECT_EQ(Row(13).flags, 0x401u);
    EXPECT_TRUE(Row(1).dependencies.empty());
    EXPECT_TRUE(Row(32).dependencies.empty());
    // The 39 entries include the row itself, which stands first in its own list.
    EXPECT_EQ(Row(41).dependencies.size(), 39u);
    EXPECT_EQ(Row(41).dependencies[0], 41);
    EXPECT_EQ(PreloadList().size(), 38u);
    EXPECT_EQ(HleFallbackList().size(), 34u);
    for (std::size_t i = 0; i < ModuleTable().size(); ++i) {
        EXPECT_EQ(Row(i).handle, -1);
        // A row without a name is a gap and must have no flags, and a named row must have some.
        EXPECT_EQ(Row(i).name.empty(), Row(i).flags == 0) << i;
        // The elements are positions in the same table, so one of 310 or more would point past its
        // end.
        for (const u16 element : Row(i).dependencies) {
            EXPECT_LT(element, 310);
        }
        if (!Row(i).dependencies.empty()) {
            EXPECT_EQ(Row(i).dependencies[0], i) << "a list starts with its row";
        }
    }
}

TEST_F(SysModule, LoadingWalksTheListAndCountsEveryOccurrence) {
    ::Test::LogCapture log;
    EXPECT_EQ(sceSysmoduleLoadModule(0), ORBIS_SYSMODULE_INVALID_ID);
    EXPECT_EQ(sceSysmoduleIsLoaded(0), ORBIS_SYSMODULE_INVALID_ID);
    EXPECT_EQ(sceSysmoduleLoadModuleInternalWithArg(0x8000008F, 0, nullptr, 1, nullptr),
              ORBIS_SYSMODULE_INVALID_ID);
    EXPECT_EQ(Row(41).use_count, 0) << "non-zero flags load nothing";

    ASSERT_EQ(sceSysmoduleLoadModuleInternal(0x8000008F), 0); // libSceNpWebApi2
    EXPECT_EQ(Row(5).use_count, 8) << "libSceNet is reached eight times";
    // With no module files, handles are numbered upward as modules load, so a lower handle means
    // an earlier load.
    EXPECT_LT(Row(39).handle, Row(20).handle) << "libSceSsl2 before libSceHttp";
    EXPECT_LT(Row(9).handle, Row(20).handle) << "libSceRtc before libSceHttp";
    EXPECT_EQ(log.Count("Can't Load libSceRtc.sprx switching to HLE"), 1u);
    EXPECT_EQ(symbols.Size(), 47u) << "the clock library is registered on demand";
    // One relocation serves the whole walk, however many modules it reached.
    EXPECT_EQ(relocations, 1);
    EXPECT_TRUE(loads.empty()) << "no file anywhere";
    EXPECT_EQ(sceSysmoduleIsLoadedInternal(0x8000008F), 0);
    s32 handle = 0;
    ASSERT_EQ(sceSysmoduleGetModuleHandleInternal(0x8000008F, &handle), 0);
    EXPECT_EQ(handle, Row(41).handle);
    // The handle pointer is optional: null still answers 0 for a loaded module.
    EXPECT_EQ(sceSysmoduleGetModuleHandleInternal(0x8000008F, nullptr), 0);
    EXPECT_EQ(sceSysmoduleGetModuleHandleInternal(0x0007, &handle), ORBIS_SYSMODULE_NOT_LOADED);

    // A library without the program's own: marked loaded.
    ASSERT_EQ(sceSysmoduleLoadModule(0x000B), 0); // libSceNgs2
    // Neither a file nor a built-in version exists for this one, yet the load succeeds and the
    // module counts as loaded.
    EXPECT_TRUE(log.Contains("No HLE available for libSceNgs2.sprx module"));
    EXPECT_EQ(sceSysmoduleIsLoaded(0x000B), 0);
    EXPECT_EQ(sceSysmoduleIsLoaded(0x0007), ORBIS_SYSMODULE_NOT_LOADED);
}

TEST_F(SysModule, HandlesAreInventedInOrderFromOneHundred) {
    ASSERT_EQ(sceSysmoduleLoadModule(0x0006), 0); // libSceFiber: 114, 37 (38 and 30 debug only)
    // Row 37 gets 100 before row 114 gets 101, so what a module depends on is loaded ahead of it.
    // Row 49 then takes the next number, 102.
    EXPECT_EQ(Row(37).handle, 100);
    EXPECT_EQ(Row(114).handle, 101);
    EXPECT_EQ(Row(49).handle, 102);
    EXPECT_EQ(Row(30).use_count, 0) << "a debug module outside a development kit";
}

TEST_F(SysModule, ModuleFilesAndModulesTheGameShips) {
    // A console module for the game's serial is loaded and started; its start result returns.
    AddModuleFile("CUSA00001/libSceNgs2.sprx");
    load_index = 3;
    start_result = 42;
    s32 result = 0;
    ::Test::LogCapture log;
    // The last argument receives the module's own start result, 42, while the call itself answers
    // 0.
    ASSERT_EQ(sceSysmoduleLoadModuleInternalWithArg(0x000B, 0, nullptr, 0, &result), 0);
    EXPECT_EQ(result, 42);
    // With a real file the handle is the linker's, 3, and not an invented one from 100 on.
    EXPECT_EQ(Row(51).handle, 3);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0], (modules.Path() / "CUSA00001/libSceNgs2.sprx").string());
    EXPECT_TRUE(log.Contains("Loading libSceNgs2.sprx from game serial file CUSA00001"));

    // A fallback name in the folder itself; a module that will not load ends the run.
    AddModuleFile("libSceUlt.sprx");
    // The file is found but the recorder now refuses it, which is fatal, unlike a file that is
    // simply absent.
    load_index = -1;
    EXPECT_NE(sceSysmoduleLoadModule(0x0007), 0);
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_EQ(fatal[0], "Failed to load module libSceUlt.sprx");

    // A module games ship: from the game's folder, or the linker's failure.
    loads.clear();
    // A failed load hands back the linker's -1 and leaves the module unmarked, so the second call
    // below tries again and succeeds with handle 5.
    EXPECT_EQ(sceSysmoduleLoadModule(0x0102), -1); // libSceNpToolkit2
    EXPECT_EQ(loads.at(0), "/app0/sce_module/libSceNpToolkit2.prx");
    EXPECT_EQ(sceSysmoduleIsLoaded(0x0102), ORBIS_SYSMODULE_NOT_LOADED);
    load_index = 5;
    EXPECT_EQ(sceSysmoduleLoadModule(0x0102), 0);
    EXPECT_EQ(Row(254).handle, 5);
}

TEST_F(SysModule, FileNameSuffixes) {
    auto settings = EmulatorSettingsImpl::GetInstance();
    EXPECT_EQ(ModuleFileName(13), "libSceGnmDriver.sprx");
    EXPECT_EQ(ModuleFileName(105), "libSceVencCore.sprx");
    settings->SetDevKitMode(true);
    settings->SetNeoMode(true);
    EXPECT_EQ(ModuleFileName(179), "libSceVrTracker_debug.sprx");
    // This row's Neo name appears with the setting alone, before the game's attribute is set
    // below.
    EXPECT_EQ(ModuleFileName(105), "libSceVencCoreForNeo.sprx");
    // The game allows the Neo mode (its attribute) and the setting is on.
    auto& info = Common::ElfInfo::Instance();
    const bool was_initialized = info.initialized;
    info.initialized = true;
    info.psf_attributes = 0x800000;
    // The Neo answer is cached, so it has to be dropped after each change to the attribute or the
    // setting, or ModuleFileName would go by the old one.
    Libraries::Kernel::ResetNeoModeCache();
    EXPECT_EQ(ModuleFileName(13), "libSceGnmDriver_padebugForNeoMode.sprx");
    // With the setting off the Neo part goes away, while the development kit's part stays.
    settings->SetNeoMode(false);
    Libraries::Kernel::ResetNeoModeCache();
    EXPECT_EQ(ModuleFileName(13), "libSceGnmDriver_padebug.sprx");
    // TearDown does not restore these fields or the cache, so the test does it here for the ones
    // that follow.
    info.psf_attributes = 0;
    info.initialized = was_initialized;
    Libraries::Kernel::ResetNeoModeCache();
}

TEST_F(SysModule, PreloadingAndTheGuestCLibrary) {
    ::Test::LogCapture log;
    Core::Linker::needs_libc = false;
    ASSERT_EQ(sceSysmodulePreloadModuleForLibkernel(), 0);
    EXPECT_EQ(Row(1).use_count, 1);
    EXPECT_EQ(Row(1).handle, -1) << "libkernel only counts";
    EXPECT_EQ(Row(5).handle, 100) << "libSceNet is the first made available without a file";
    EXPECT_EQ(Row(6).handle, 101);
    EXPECT_EQ(symbols.Size(), 47u);
    EXPECT_TRUE(log.Contains("Can't Load libSceRtc.sprx switching to HLE"));
    EXPECT_EQ(Row(34).use_count, 0) << "no disc map for SDK 9";
    EXPECT_EQ(Row(41).use_count, 1) << "libSceNpWebApi2 from SDK 7.5";
    EXPECT_EQ(Row(4).use_count, 0) << "the game ships no libc";
    EXPECT_TRUE(fatal.empty());
    EXPECT_TRUE(log.Contains("Failed to preload libSceFios2") == false);

    // Again: rows already loaded only count; a game that needs libc and has none stops.
    Core::Linker::needs_libc = true;
    // The call still answers 0 because the recorded fatal error returns here. libkernel's count
    // goes from 1 to 2.
    ASSERT_EQ(sceSysmodulePreloadModuleForLibkernel(), 0);
    EXPECT_EQ(Row(1).use_count, 2);
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_NE(fatal[0].find("libc.prx cannot be loaded"), std::string::npos);
}

TEST_F(SysModule, TheUnloadCheckUnloadsNothing) {
    ASSERT_EQ(sceSysmoduleLoadModule(0x00D7), 0); // libSceDiscMap
    // This module is refused with the invalid id code even though it has just been loaded.
    EXPECT_EQ(sceSysmoduleUnloadModule(0x00D7), ORBIS_SYSMODULE_INVALID_ID);
    EXPECT_EQ(sceSysmoduleUnloadModule(0), ORBIS_SYSMODULE_INVALID_ID);
    EXPECT_EQ(sceSysmoduleUnloadModule(0x0084), ORBIS_SYSMODULE_NOT_LOADED); // libSceFont
    ASSERT_EQ(sceSysmoduleLoadModule(0x0084), 0);
    // Success here means only that the module is loaded: it stays so, with its use count still 1.
    EXPECT_EQ(sceSysmoduleUnloadModule(0x0084), 0);
    EXPECT_EQ(sceSysmoduleIsLoaded(0x0084), 0) << "still loaded";
    EXPECT_EQ(Row(65).use_count, 1);
}

// Records are compared by position, so the list has to follow the order in which RegisterLib adds
// them.
TEST(SysModuleRegistration, SixteenFunctions) {
    constexpr const char* Nids[] = {"D8cuU4d72xM", "4fU5yvOkVG4", "ctfO7dQ7geg", "no6T3EfiS3E",
                                    "fMP5NHUOaMk", "ynFKQ5bfGks", "g8cM39EUZ6o", "CU8m+Qs+HN4",
                                    "39iV5E1HoCk", "hHrGoGoNf+s", "lZ6RvVl0vo0", "DOO+zuW1lrE",
                                    "eR2bZFAAU0Q", "vpTHmA6Knvg", "vXZhrtJxkGc", "aKa6YfBKZs4"};
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    ASSERT_EQ(sym.Size(), std::size(Nids));
    for (std::size_t i = 0; i < std::size(Nids); ++i) {
        EXPECT_EQ(sym.GetSymbols()[i].nid, Nids[i]);
        EXPECT_EQ(sym.GetSymbols()[i].library, "libSceSysmodule");
    }
}

} // namespace
