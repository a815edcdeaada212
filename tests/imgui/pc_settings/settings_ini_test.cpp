/*
 * Checks the reading and rewriting of the settings file at three levels. ParseIni and RewriteIni
 * are first run on plain strings, so every expected byte can be spelled out. The fixture then
 * points the user root at a temporary directory, and ReadIni and WriteIni work on a real file
 * there, whose bytes are compared directly. The later tests put WriteIni under stress with a size
 * limit, two threads and a killed child process, and finally have Python's configparser read its
 * result. ReadText and WriteText bypass the tested functions, so a fault in those cannot hide
 * itself.
 */
#include "imgui/pc_settings/settings_ini.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/path_util.h"
#include "support/test_env.h"

namespace {

using ImGui::PcSettings::IniPath;
using ImGui::PcSettings::ParseIni;
using ImGui::PcSettings::ReadIni;
using ImGui::PcSettings::RewriteIni;
using ImGui::PcSettings::WriteIni;

// Binary mode keeps carriage returns and other bytes as they are, which the exact comparisons rely
// on. A file that cannot be opened gives an empty string.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces whatever the file held. The stream closes on return, so the bytes can be read back by
// the next statement.
void WriteText(const std::filesystem::path& path, std::string_view text) {
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file << text;
}

TEST(SettingsIniRead, KeyLinesAnywhereTheLastWinning) {
    // Keys and values lose the blanks around them, the carriage return included: "\t fps_limit\t=
    // 60 \r\n" gives "fps_limit" and "60". Sections play no part in the lookup, so the quality
    // under [Advanced] replaces the one under [Graphics].
    const auto values = ParseIni("[Display]\r\n"
                                 "\t fps_limit\t=  60 \r\n"
                                 "; quality = low\n"
                                 "  [Graphics]\n"
                                 "quality=high\n"
                                 "#lod_detail = high\n"
                                 "no equals here\n"
                                 "render_resolution = 75\n"
                                 "Fsr = on\n"
                                 "dlss_preset = a=b = c\n"
                                 "[Advanced]\n"
                                 "quality = epic\n"
                                 "empty =\n"
                                 "\x01\xff = \x80"); // any bytes, no final line feed
    EXPECT_EQ(values.at("fps_limit"), "60");
    EXPECT_EQ(values.at("quality"), "epic");
    EXPECT_EQ(values.at("#lod_detail"), "high"); // a key line for this reader
    EXPECT_EQ(values.at("render_resolution"), "75");
    EXPECT_EQ(values.count("fsr"), 0u); // keys are compared byte for byte
    // Only the first equals sign splits the line; later ones belong to the value.
    EXPECT_EQ(values.at("dlss_preset"), "a=b = c");
    EXPECT_EQ(values.at("empty"), "");
    EXPECT_EQ(values.at("\x01\xff"), "\x80");
    // Three quality lines give one entry, as the one behind the semicolon is skipped and the last
    // wins. Headers and the line without an equals sign add nothing.
    EXPECT_EQ(values.size(), 8u);
}

TEST(SettingsIniWrite, ChangesOnlyTheKeysLines) {
    // One call of RewriteIni: before is the whole text going in, after the whole text expected
    // back.
    struct Case {
        const char* name;
        const char* before;
        const char* section;
        const char* key;
        const char* value;
        const char* after;
    };
    // A changed line is written anew as "key = value" with a bare line feed, so "\t\tquality =
    // low\r\n" becomes "quality = epic\n" while its neighbours keep their bytes. A last line
    // without a line feed gains one.
    constexpr Case cases[] = {
        {"inserted below its header", "[Display]\nfps_limit = 60\n[Graphics]\nfsr = on\n",
         "Graphics", "quality", "epic",
         "[Display]\nfps_limit = 60\n[Graphics]\nquality = epic\nfsr = on\n"},
        {"appended with its header", "[Display]\nfps_limit = 60\n", "Advanced", "dlss", "on",
         "[Display]\nfps_limit = 60\n[Advanced]\ndlss = on\n"},
        {"no file", "", "Advanced", "dlss", "on", "[Advanced]\ndlss = on\n"},
        {"both lines of a repeated key", "[Display]\nquality = low\n[Graphics]\nquality=high\n",
         "Graphics", "quality", "epic",
         "[Display]\nquality = epic\n[Graphics]\nquality = epic\n"},
        {"comments stay", "; quality = low\n[Graphics]\n", "Graphics", "quality", "epic",
         "; quality = low\n[Graphics]\nquality = epic\n"},
        {"carriage returns of other lines stay", "[Graphics]\r\n\t\tquality = low\r\nfsr = on\r\n",
         "Graphics", "quality", "epic", "[Graphics]\r\nquality = epic\nfsr = on\r\n"},
        {"a header in other letter case is another header", "[graphics]\nfsr = on\n",
         "Graphics", "quality", "epic", "[graphics]\nfsr = on\n[Graphics]\nquality = epic\n"},
        {"a value holding equals signs", "[Advanced]\ndlss_preset = x\n", "Advanced",
         "dlss_preset", "a=b", "[Advanced]\ndlss_preset = a=b\n"},
        {"an indented header matches", "  [Graphics]  \nfsr = on", "Graphics", "quality", "low",
         "  [Graphics]  \nquality = low\nfsr = on\n"},
        {"a key in other letter case is another key", "[Graphics]\nQuality = low\n", "Graphics",
         "quality", "epic", "[Graphics]\nquality = epic\nQuality = low\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RewriteIni(c.before, c.section, c.key, c.value), c.after);
        // The reader takes a key's last line from any section. This is why a repeated key has both
        // lines changed: with only the first rewritten, the old value could still win.
        EXPECT_EQ(ParseIni(c.after).at(c.key), c.value);
    }
}

class SettingsIniFile : public testing::Test {
protected:
    // Members are constructed before SetUp runs, so root already has its path. Each test gets its
    // own fixture object and with it its own root.
    void SetUp() override { Common::FS::SetUserRoot(root.Path()); }
    ::Test::TempDir root;
};

TEST_F(SettingsIniFile, WritesThroughTheFileKeepingItsMode) {
    EXPECT_TRUE(ReadIni().empty());
    WriteIni("Graphics", "quality", "epic");
    EXPECT_EQ(ReadText(IniPath()), "[Graphics]\nquality = epic\n");
    // Set between two writes so that the second has a mode to preserve; a replacement file created
    // with default permissions would fail the check below.
    ASSERT_EQ(::chmod(IniPath().c_str(), 0640), 0);
    WriteIni("Display", "fps_limit", "30");
    struct stat status {};
    ASSERT_EQ(::stat(IniPath().c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    const auto values = ReadIni();
    EXPECT_EQ(values.at("quality"), "epic");
    EXPECT_EQ(values.at("fps_limit"), "30");
    EXPECT_FALSE(std::filesystem::exists(IniPath().string() + ".tmp"));
}

TEST_F(SettingsIniFile, AFileOverTheLimitIsNeitherReadNorRewritten) {
    std::string big = "quality = low\n";
    // The padding is a single line starting with a semicolon, so it adds bytes but no settings.
    // The file ends up one byte over the limit.
    big.resize(ImGui::PcSettings::MaxIniBytes + 1, ';');
    WriteText(IniPath(), big);
    EXPECT_TRUE(ReadIni().empty());
    WriteIni("Graphics", "quality", "epic");
    EXPECT_EQ(ReadText(IniPath()), big);

    // Cuts off one semicolon, leaving exactly MaxIniBytes: the limit itself is still accepted.
    big.resize(ImGui::PcSettings::MaxIniBytes);
    WriteText(IniPath(), big);
    EXPECT_EQ(ReadIni().at("quality"), "low");
}

// A file just under the limit that one change would push past it keeps what it has: written,
// it would read back as no settings at all.
TEST_F(SettingsIniFile, AChangeThatWouldPassTheLimitIsNotWritten) {
    std::string full = "[Display]\nfps_limit = 30\n";
    full.resize(ImGui::PcSettings::MaxIniBytes - 4, ';');
    full += "\n";
    // Three bytes below 4,194,304, so this also fails if MaxIniBytes changes.
    ASSERT_EQ(full.size(), 4'194'301u);
    WriteText(IniPath(), full);
    ASSERT_EQ(ReadIni().at("fps_limit"), "30");
    // Needs a new header of 11 bytes and a line of 17, which would make 4,194,329 bytes.
    WriteIni("Graphics", "quality", "custom");
    EXPECT_EQ(ReadText(IniPath()), full);
    EXPECT_EQ(ReadIni().at("fps_limit"), "30");
    // A change that keeps it within the limit is still written.
    WriteIni("Display", "fps_limit", "60");
    // 60 is as long as 30, so the size stays at 4,194,301 bytes.
    EXPECT_EQ(ReadIni().at("fps_limit"), "60");
}

TEST_F(SettingsIniFile, TwoThreadsChangingSettingsKeepBothChanges) {
    constexpr int Rounds = 100;
    // Each WriteIni has to carry over the other thread's line. If both read the same old text, the
    // later one to finish would undo the other's change.
    std::thread other{[] {
        for (int i = 0; i <= Rounds; ++i) {
            WriteIni("Display", "fps_limit", std::to_string(i));
        }
    }};
    for (int i = 0; i <= Rounds; ++i) {
        WriteIni("Graphics", "quality", std::to_string(i));
    }
    other.join();
    // Each thread's last change is there, and no line was lost or doubled on the way.
    const std::string text = ReadText(IniPath());
    // Two headers and two key lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    const auto values = ParseIni(text);
    EXPECT_EQ(values.at("quality"), "100");
    EXPECT_EQ(values.at("fps_limit"), "100");
}

// A child that is killed at random moments while it rewrites the file leaves either the old
// or the new file, never a part of one.
TEST_F(SettingsIniFile, AKilledWriterNeverLeavesAPartialFile) {
    // Ends with the [Graphics] header and filler lines, so the quality line comes last and
    // everything before it must survive byte for byte.
    std::string base = "; the player's own notes\r\n[Graphics]\r\n";
    for (int i = 0; i < 200; ++i) {
        base += "other_key_" + std::to_string(i) + " = value\r\n";
    }
    WriteText(IniPath(), base + "quality = 0\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int writes_seen = 0;
    // The file carries over from round to round. The deadline only stops new rounds from starting
    // on a slow machine.
    for (int round = 0; round < 20 && std::chrono::steady_clock::now() < deadline; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 1; i <= 1000; ++i) {
                // Values run from 1 in round 0 to 20000 in round 19, never 0, so a child's line
                // always differs from the starting one.
                WriteIni("Graphics", "quality", std::to_string(round * 1000 + i));
            }
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(500 + (round * 7919) % 20000));
        ::kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped nothing writes to the file any more. Its status is not checked,
        // as it may have finished its writes before the signal.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string text = ReadText(IniPath());
        ASSERT_EQ(text.rfind(base, 0), 0u) << "round " << round;
        const std::string rest = text.substr(base.size());
        ASSERT_EQ(rest.rfind("quality = ", 0), 0u) << rest;
        // The check above has shown that rest is not empty, which back() requires. A value cut
        // short would lack this line feed.
        ASSERT_EQ(rest.back(), '\n') << rest;
        writes_seen += rest != "quality = 0\n";
    }
    // Had every kill landed before the first finished write, the checks above would have passed
    // without testing anything.
    EXPECT_GT(writes_seen, 0);
}

// Python's configparser, as strict about the format as players' tools are, reads each change.
TEST_F(SettingsIniFile, AnotherIniReaderSeesTheChangeInItsSection) {
    if (std::system("/usr/bin/python3 -c pass") != 0) {
        GTEST_SKIP() << "no /usr/bin/python3";
    }
    struct Case {
        const char* name;
        // Null means that no file exists before the write, unlike an empty file.
        const char* before;
    };
    constexpr Case cases[] = {
        {"carriage returns and tabs", "[Display]\r\n\tfps_limit = 60\r\n[Graphics]\r\nfsr = on\r\n"},
        {"comments", "; notes\n# more notes\n[Graphics]\nquality = low\n"},
        {"a key in two sections", "[Display]\nquality = low\n[Graphics]\nquality = high\n"},
        {"lower-case header", "[graphics]\nfsr = on\n"},
        {"a value with equals", "[Graphics]\nfsr = a=b\n"},
        {"no file", nullptr},
    };
    const auto script = root.Path() / "read.py";
    // Keeps configparser from altering what it reads: optionxform stops it lower-casing keys, and
    // only the equals sign delimits. Section names are case-sensitive, so after "[graphics]" the
    // lookup succeeds only if the write added a [Graphics] header of its own.
    WriteText(script, "import configparser, sys\n"
                      "p = configparser.ConfigParser(strict=False, delimiters=('=',), "
                      "interpolation=None)\n"
                      "p.optionxform = str\n"
                      "p.read(sys.argv[1])\n"
                      "print(p['Graphics']['quality'])\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one root, so the previous case's file has to go first. Removing a file
        // that is not there is no error.
        std::filesystem::remove(IniPath());
        if (c.before != nullptr) {
            WriteText(IniPath(), c.before);
        }
        WriteIni("Graphics", "quality", "epic");
        const auto out = root.Path() / "out.txt";
        const std::string command =
            "/usr/bin/python3 " + script.string() + " " + IniPath().string() + " > " + out.string();
        // A missing section or key raises an exception in the script, which gives a non-zero exit
        // status here.
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(ReadText(out), "epic\n");
    }
}

} // namespace
