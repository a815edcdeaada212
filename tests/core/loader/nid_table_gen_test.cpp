// The build-time generator of the NID table: console names and the names the library sources
// register end up in one sorted table, one entry per NID.
#include "core/aerolib/nid.h"
#include "support/test_env.h"
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace {

TEST(NidTableGen, MergesConsoleNamesAndRegisteredNames) {
    ::Test::TempDir dir;
    std::ofstream(dir.Path() / "names.txt") << "printf\nmalloc\r\nprintf\n\nbad name\n";
    std::ofstream(dir.Path() / "lib.cpp") << "static const Export Exports[] = {\n"
                                             "    LIB_FUNCTION( sceVantorTestOnly ),\n"
                                             "    LIB_FUNCTION(Func_4774D83BB4DDBF9A),\n"
                                             "    LIB_OBJECT(vantor_test_object),\n"
                                             "    LIB_NAMED(\"sceVantorNamed\", Other),\n"
                                             "    LIB_FUNCTION(malloc),\n"
                                             "};\n";
    const auto out = dir.Path() / "table.cpp";
    const std::string command = std::string(NID_TABLE_GEN) + " " + out.string() + " " +
                                (dir.Path() / "names.txt").string() + " " +
                                (dir.Path() / "lib.cpp").string();
    ASSERT_EQ(std::system(command.c_str()), 0);

    std::ifstream file(out);
    std::stringstream text;
    text << file.rdbuf();
    const std::string table = text.str();

    const std::regex row(R"(\{0x([0-9a-f]{16})ULL, (\d+), (\d+)\})");
    std::vector<u64> nids;
    for (auto it = std::sregex_iterator(table.begin(), table.end(), row);
         it != std::sregex_iterator(); ++it) {
        nids.push_back(std::stoull((*it)[1].str(), nullptr, 16));
    }
    // printf, malloc, four registered names; the repeated and the invalid ones are dropped.
    ASSERT_EQ(nids.size(), 6u);
    EXPECT_TRUE(std::is_sorted(nids.begin(), nids.end()));
    const auto has = [&](u64 nid) {
        return std::find(nids.begin(), nids.end(), nid) != nids.end();
    };
    EXPECT_TRUE(has(Core::AeroLib::ComputeNidValue("printf")));
    EXPECT_TRUE(has(Core::AeroLib::ComputeNidValue("sceVantorTestOnly")));
    EXPECT_TRUE(has(Core::AeroLib::ComputeNidValue("vantor_test_object")));
    EXPECT_TRUE(has(Core::AeroLib::ComputeNidValue("sceVantorNamed")));
    EXPECT_TRUE(has(0x4774D83BB4DDBF9AULL));
    EXPECT_NE(table.find("\"sceVantorTestOnly\""), std::string::npos);

    // An unchanged table is not rewritten (its users are not rebuilt).
    const auto written = std::filesystem::last_write_time(out);
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(std::filesystem::last_write_time(out), written);
}

} // namespace
