// The settings check on small texts: what it keeps is what the overlay writes, and what Dear
// ImGui's own reader then holds; the table entries it leaves out are the ones whose column
// count Dear ImGui would have allocated for, and the caps bound the entries Dear ImGui walks.
#include "imgui/ini_check.h"
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <string>
#include <vector>

namespace {

using ImGui::Core::CheckIniText;

TEST(IniCheck, KeepsSoundEntriesAndLeavesOutTheRestWithTheirLines) {
    struct Case {
        const char* name;
        std::string text;
        std::string kept;
        std::size_t dropped;
    };
    const std::string ours = "[Window][Debug##Default]\nPos=60,60\nSize=400,400\nCollapsed=0\n"
                             "[Table][0x0A1B2C3D,3]\nRefScale=13\nColumn 2  Weight=1.0\n";
    const Case cases[] = {
        {"the overlay's own file", ours + "\n; note\n\n", ours, 0},
        {"carriage returns end lines too", "[Window][A]\r\nPos=1,2\r\n",
         "[Window][A]\nPos=1,2\n", 0},
        {"a crashing count, no line end", "[Table][0x2,444444444]", "", 1},
        {"a count past int, then a window",
         "[Table][0x1,2147483647]\nColumn 0 Width=4\n[Window][A]\nPos=1,2\n",
         "[Window][A]\nPos=1,2\n", 2},
        {"the column limit", "[Table][0x1,64]\n[Table][0x2,65]\n[Table][0x3,0]\n",
         "[Table][0x1,64]\n", 2},
        {"forms the table reader would misread",
         "[Table][0x1,-1]\n[Table][0x123456789,3]\n[Table][0x1,3x]\n[Table][1,3]\n"
         "[Table][0x1, 3]\n[Table][0x1,1234567890]\n",
         "", 6},
        {"stray lines and headers", "Pos=1,1\n[Window]\nPos=2,2\n[Docking][Data]\nX=1\n[Window",
         "", 6},
        {"a NUL byte", std::string{"[Window][A"} + '\0' + "B]\nPos=1,1\n", "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = CheckIniText(c.text);
        EXPECT_EQ(check.text, c.kept);
        EXPECT_EQ(check.dropped, c.dropped);
        EXPECT_EQ(check.first_problem.empty(), c.dropped == 0);
    }
}

// 1,000 tables of 99,999 columns took Dear ImGui over 2 GB and 11 s; the caps hold the
// windows and tables it keeps, and Dear ImGui reads what is left at once.
TEST(IniCheck, CapsTheEntriesDearImGuiReads) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        text += "[Table][0x" + std::to_string(10000000 + i) + ",99999]\nColumn 0 Width=1\n";
    }
    for (int i = 0; i < 1000; ++i) {
        text += "[Table][0x" + std::to_string(10000000 + i) + ",4]\nColumn 3 Width=1\n";
        text += "[Window][W" + std::to_string(i) + "]\nPos=1,1\n";
    }
    const auto check = CheckIniText(text);
    ImGuiContext* context = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::LoadIniSettingsFromMemory(check.text.data(), check.text.size());
    std::size_t windows = 0;
    for (auto* s = GImGui->SettingsWindows.begin(); s != nullptr;
         s = GImGui->SettingsWindows.next_chunk(s)) {
        ++windows;
    }
    std::size_t tables = 0;
    for (auto* s = GImGui->SettingsTables.begin(); s != nullptr;
         s = GImGui->SettingsTables.next_chunk(s)) {
        EXPECT_EQ(s->ColumnsCount, 4);
        ++tables;
    }
    ImGui::DestroyContext(context);
    EXPECT_EQ(windows, ImGui::Core::MaxIniWindows);
    EXPECT_EQ(tables, ImGui::Core::MaxIniTables);
    EXPECT_EQ(check.first_problem, "\"[Table][0x10000000,99999]\" is not a table of 1 to 64 columns");
}

// The writer's bound: what it keeps the check keeps whole, within the byte limit; the
// session's entries go first when not all fit, and the text keeps its order.
TEST(IniCheck, TheWritersBoundKeepsTheSessionsEntriesFirstAndPassesTheCheck) {
    using ImGui::Core::BoundIniText;
    const std::string a = "[Window][A]\nPos=1,1\n";
    const std::string b = "[Window][B]\nPos=2,2\n";
    const std::string t = "[Table][0x00000001,2]\nColumn 0  Width=4\n";
    std::string many_windows;
    std::string many_tables;
    for (std::size_t i = 0; i < ImGui::Core::MaxIniWindows; ++i) {
        many_windows += "[Window][W" + std::to_string(i) + "]\n";
        many_tables += "[Table][0x" + std::to_string(10000000 + i) + ",1]\n";
    }
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> first;
        std::size_t max_bytes;
        std::size_t dropped;
        std::vector<std::string> kept; ///< header lines that must be in the result
    };
    const Case cases[] = {
        {"all fit, order kept", b + t + a, {"[Window][A]"}, 1024, 0, {}},
        {"room for one: the session's", a + b, {"[Window][B]"}, b.size() + 1, 1, {"[Window][B]"}},
        {"room for one: the first", a + b, {}, a.size() + 1, 1, {"[Window][A]"}},
        {"no room", a, {}, a.size(), 1, {}},
        {"a name Dear ImGui broke across lines", "[Window][X\nY]\nPos=1,1\n" + a, {}, 1024, 3,
         {"[Window][A]"}},
        {"window cap: the session's window past it", many_windows + b + t, {"[Window][B]"},
         ImGui::Core::MaxIniBytes, 1, {"[Window][B]", "[Table][0x00000001,2]"}},
        {"table cap: windows count apart", many_tables + t + a, {"[Table][0x00000001,2]"},
         ImGui::Core::MaxIniBytes, 1, {"[Table][0x00000001,2]", "[Window][A]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bound = BoundIniText(c.text, c.first, c.max_bytes);
        EXPECT_LE(bound.text.size(), c.max_bytes);
        EXPECT_EQ(bound.dropped, c.dropped);
        EXPECT_EQ(bound.first_problem.empty(), c.dropped == 0);
        const auto again = CheckIniText(bound.text);
        EXPECT_EQ(again.dropped, 0u);
        for (const std::string& header : c.kept) {
            EXPECT_NE(bound.text.find(header + "\n"), std::string::npos) << header;
        }
        if (c.dropped == 0) {
            EXPECT_EQ(again.text, CheckIniText(c.text).text) << "everything, in its order";
        }
    }
}

} // namespace
