/*
 * Checks how emulated libraries enter the symbol table, using one small library defined here. Its
 * RegisterLib counts its calls and registers two functions, so the tests can tell both whether
 * InitHLELibs called it and what that call added.
 */
#include "core/aerolib/nid.h"
#include "core/libraries/libs.h"
#include "core/linker.h"
#include "support/test_env.h"
#include <fstream>
#include <gtest/gtest.h>

namespace {
int g_registrations = 0;
s32 sceTestOpen() {
    return 0;
}
// The 16 hex digits in the name are taken as the NID itself instead of being hashed, and the
// lookup below finds them in encoded form as R3TYO7Tdv5o.
s32 Func_4774D83BB4DDBF9A() {
    return 1;
}
} // namespace

// Stands in for one emulated library of the registration table.
namespace Libraries::DiscMap {
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    ++g_registrations;
    static const Export Exports[] = {
        LIB_FUNCTION(sceTestOpen),
        LIB_FUNCTION(Func_4774D83BB4DDBF9A),
    };
    RegisterExports(sym, Exports, "libSceDiscMap", "libSceDiscMap");
}
} // namespace Libraries::DiscMap

namespace {

TEST(Libs, RegistersUnderTheNidsOfTheNames) {
    Core::Loader::SymbolsResolver sym;
    Libraries::DiscMap::RegisterLib(&sym);
    ASSERT_EQ(sym.Size(), 2u);
    const auto* open =
        sym.FindSymbol(Core::AeroLib::NidOfName("sceTestOpen"), "libSceDiscMap", "libSceDiscMap");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->address, reinterpret_cast<u64>(&sceTestOpen));
    EXPECT_EQ(open->library_version, 1);
    EXPECT_EQ(open->type, Core::Loader::SymbolType::Function);
    EXPECT_TRUE(open->name.empty());
    const auto* func = sym.FindSymbol("R3TYO7Tdv5o", "libSceDiscMap", "libSceDiscMap");
    ASSERT_NE(func, nullptr);
    EXPECT_EQ(func->address, reinterpret_cast<u64>(&Func_4774D83BB4DDBF9A));
    // NID and library match here; the differing module name alone makes the lookup fail.
    EXPECT_EQ(sym.FindSymbol("R3TYO7Tdv5o", "libSceDiscMap", "libSceOther"), nullptr);
}

TEST(Libs, ModulesTheGameShipsAreLeftToTheLoader) {
    ::Test::TempDir dir;
    Core::SetSystemModulesDir(dir.Path());
    g_registrations = 0;
    {
        Core::Loader::SymbolsResolver sym;
        Libraries::InitHLELibs(&sym);
        EXPECT_EQ(g_registrations, 1);
        EXPECT_EQ(sym.Size(), 2u);
    }
    std::filesystem::create_directories(dir.Path() / "no_serial");
    std::ofstream(dir.Path() / "no_serial" / "libSceDiscMap.sprx") << "module";
    {
        Core::Loader::SymbolsResolver sym;
        Libraries::InitHLELibs(&sym);
        // The counter was not reset, so 1 means no further call.
        EXPECT_EQ(g_registrations, 1);
        EXPECT_EQ(sym.Size(), 0u);
    }
    // The folder setting is process-wide and would otherwise still name the temporary directory in
    // later tests.
    Core::SetSystemModulesDir({});
}

} // namespace
