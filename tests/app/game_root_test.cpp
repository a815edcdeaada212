// Where a game's root lies and what its writable folders are called.
#include "emulator/crash_message.h"
#include "emulator/emulator.h"
#include "support/test_env.h"
#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(GameRoot, SettlesRootAndExecutable) {
    ::Test::TempDir dir;
    const fs::path game = dir.Path() / "game";
    fs::create_directories(game / "sce_module");
    std::ofstream{game / "eboot.bin"} << "x";
    std::ofstream{dir.Path() / "pack.zar"} << "x";
    const fs::path other = dir.Path() / "other";
    fs::create_directories(other);

    const struct {
        fs::path executable;
        std::optional<fs::path> override_root;
        fs::path root;
        fs::path relative;
    } cases[] = {
        {game, {}, game, "eboot.bin"},
        {game / "eboot.bin", {}, game, "eboot.bin"},
        {game / "sce_module" / "x.prx", game, game, "sce_module/x.prx"},
        {dir.Path() / "pack.zar", {}, dir.Path() / "pack.zar", "eboot.bin"},
        {dir.Path() / "pack.zar" / "bin" / "main.elf", other, dir.Path() / "pack.zar",
         "bin/main.elf"},
        // An override root the executable does not lie in gives no path inside it.
        {game / "eboot.bin", other, other, ""},
        {game / "eboot.bin", game / "sce_module", game / "sce_module", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable.string());
        const auto settled = Core::SettleGameRoot(c.executable, c.override_root);
        EXPECT_EQ(settled.root, c.root);
        EXPECT_EQ(settled.relative, c.relative);
    }
}

TEST(GameRoot, SerialNamesOnlyAPlainFolder) {
    const struct {
        const char* serial;
        const char* folder;
    } cases[] = {
        {"CUSA51807", "CUSA51807"}, {"", "no_serial"},    {"..", "no_serial"},
        {".hidden", "no_serial"},   {"a/b", "no_serial"}, {"a\\b", "no_serial"},
        {"C:", "no_serial"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Core::SerialFolderName(c.serial), c.folder) << c.serial;
    }
}

} // namespace

namespace {

int FunctionInThisProgram() {
    return 1;
}

TEST(CrashMessage, NamesModuleOffsetAndFolder) {
    const auto own = Core::LocateCrashAddress(reinterpret_cast<u64>(&FunctionInThisProgram));
    EXPECT_EQ(own.module, "app_game_root_test");
    EXPECT_NE(own.offset, reinterpret_cast<u64>(&FunctionInThisProgram));
    const auto nowhere = Core::LocateCrashAddress(0x10);
    EXPECT_EQ(nowhere.module, "unknown module");
    EXPECT_EQ(nowhere.offset, 0x10u);

    EXPECT_EQ(Core::FormatCrashMessage("access violation", {"eboot.bin", 0x6aba0}, "/u/Logs"),
              "The game stopped with an error (access violation in eboot.bin+0x6aba0).\n\n"
              "Please send the files in this folder to the developer:\n/u/Logs");
    EXPECT_NE(Core::FormatCrashMessage("x", nowhere, "").find("\n(the Logs folder)"),
              std::string::npos);
}

} // namespace
