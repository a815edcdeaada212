/*
 * Builds a small trophy set as files and drives the trophy library on it. MakeSet writes the
 * configuration and text XML, packs them with icons into a game folder and has the start-up
 * extraction unpack them, leaving the bindings in the process-wide ElfInfo. Register then opens a
 * context on that set and remembers which text file it reads, so it belongs after MakeSet, and
 * Oracle belongs after Register. The other helpers run Python over the resulting files or work out
 * where they lie.
 */
#include "trophy_set_fixture.h"

#include <array>
#include <cstdio>
#include <fmt/format.h>
#include "common/elf_info.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/file_sys/mount_table.h"
#include "core/libraries/np/np_trophy.h"
#include "emulator/trophies.h"
#include "support/trophy_pack_builder.h"

namespace NpTrophyTest {

namespace fs = std::filesystem;
using namespace Libraries::Np::NpTrophy;

namespace {

char TypeOf(int id) {
    return id == 0 ? 'P' : id <= 3 ? 'G' : id <= 13 ? 'S' : 'B';
}

std::string UserConfig(int unlocked) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- set configuration -->\n"
                      "<trophyconf version=\"1.1\" policy=\"large\">\n  <npcommid>NPWR12345_00"
                      "</npcommid>\n  <group id=\"001\"><name>G1</name></group>\n";
    for (int id = 0; id < 50; ++id) {
        // Zero is divisible by 7 as well, so the platinum is excluded by hand. The hidden ones are
        // 7, 14, 21, 28, 35, 42 and 49.
        std::string attrs = fmt::format("id=\"{:03}\" hidden=\"{}\" ttype=\"{}\" pid=\"{}\"", id,
                                        id % 7 == 0 && id != 0 ? "yes" : "no", TypeOf(id),
                                        id == 0 || id == 49 ? "-1" : "000");
        if (id >= 21) {
            // Groups 1 and 2 are both referred to, but this file declares only group 1. The text
            // files declare both.
            attrs += fmt::format(" gid=\"{:03}\"", id <= 35 ? 1 : 2);
        }
        // Each unlocked trophy has its own time, so trophy 3 gets 1600000003. With `unlocked` at 0
        // nothing is unlocked, and the platinum is left locked whatever the number.
        if (id >= 1 && id <= unlocked) {
            attrs += fmt::format(" unlockstate=\"true\" timestamp=\"{}\"", 1600000000 + id);
        }
        xml += fmt::format("  <trophy {}><name>Conf {}</name><detail>conf detail</detail>"
                           "</trophy>\n",
                           attrs, id);
    }
    // These two entries are written regardless of `unlocked`, and both already carry an
    // "unlockstate": "true" for 60 and "yes" for 200.
    xml += "  <trophy id=\"060\" ttype=\"\" unlockstate=\"true\"><name>Typeless</name></trophy>\n"
           "  <trophy id=\"200\" ttype=\"\" unlockstate=\"yes\"><name>Far</name></trophy>\n"
           "</trophyconf>\n";
    return xml;
}

// Title and word go into the XML as they are, without escaping. A title containing "&" or "<" has
// to be passed in its XML form.
std::string Text(const std::string& title, const char* word) {
    std::string xml = fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<trophyconf>\n"
                                  "  <title-name>{}</title-name>\n  <title-detail>{} detail"
                                  "</title-detail>\n",
                                  title, word);
    xml += fmt::format("  <group id=\"001\"><name>{} group 1</name><detail>first</detail></group>\n"
                       "  <group id=\"002\"><name>{} group 2</name><detail>second</detail>"
                       "</group>\n",
                       word, word);
    for (int id = 0; id < 50; ++id) {
        // Trophy 5 has an empty name here: the user file's name stands in for notices.
        xml += fmt::format("  <trophy id=\"{:03}\"><name>{}</name><detail>{} {} detail</detail>"
                           "</trophy>\n",
                           id, id == 5 ? std::string{} : fmt::format("{} {}", word, id), word, id);
    }
    return xml + "</trophyconf>\n";
}

} // namespace

// The width depends on the trophy, so no two icons have the same bytes: trophy 5 is 9 by 4 pixels
// and trophy 49 is 53 by 4.
std::vector<u8> IconBytes(int trophy) {
    return ::Test::SolidPng(4 + static_cast<u32>(trophy), 4, static_cast<u8>(trophy * 3));
}

void TrophySet::SetUp() {
    Common::FS::SetUserRoot(root.Path() / "user");
    ResetForTest();
    EmulatorSettingsImpl::GetInstance()->SetConsoleLanguage(1);
}

void TrophySet::TearDown() {
    // The bindings and the language belong to the process, not to the fixture, so both are put
    // back for whichever test runs next.
    ResetForTest();
    Common::ElfInfo::Instance().trophy_bindings.clear();
    EmulatorSettingsImpl::GetInstance()->SetConsoleLanguage(1);
}

void TrophySet::MakeSet(int unlocked, const std::string& title) {
    const fs::path game = root.Path() / "CUSA00001";
    // The `title` argument reaches only TROP.SFM. TROP_05.SFM keeps "Titolo" and the word
    // "Trofeo", so a test can see which of the two texts was read.
    std::vector<::Test::TrophyPackEntry> entries = {
        {"TROPCONF.SFM", ::Test::Bytes(UserConfig(unlocked))},
        {"TROP.SFM", ::Test::Bytes(Text(title, "Trophy"))},
        {"TROP_05.SFM", ::Test::Bytes(Text("Titolo", "Trofeo"))},
        {"ICON0.PNG", ::Test::SolidPng(8, 6, 0x40)},
    };
    for (const int id : {0, 1, 2, 3, 4, 5, 49}) {
        entries.push_back({fmt::format("TROP{:03}.PNG", id), IconBytes(id)});
    }
    ::Test::StoreFile(game / "sce_sys" / "trophy" / "trophy00.trp", ::Test::TrophyPack(entries));
    ::Test::StoreFile(game / "sce_sys" / "npbind.dat", ::Test::NpBind({CommId}));
    Core::FileSys::MountTable mounts;
    mounts.Mount(game, "/app0", true);
    const Core::TrophyFolders folders{Common::FS::GetUserPath(Common::FS::PathType::TrophyDir),
                                      EmulatorSettingsImpl::GetInstance()->GetHomeDir(),
                                      root.Path() / "tmp"};
    fs::create_directories(folders.temp_dir);
    // The mount table is local, and the extraction finishes while it still exists. Only the
    // returned bindings outlive this function.
    Common::ElfInfo::Instance().trophy_bindings =
        Core::ExtractTrophies(mounts, "/app0/sce_sys/npbind.dat", "/app0/sce_sys/trophy", folders,
                              {UserId});
}

bool TrophySet::Register() {
    // The steps depend on each other, and the first failure skips the rest: there is no handle
    // without a context and no registration without both.
    if (sceNpTrophyCreateContext(&context, UserId, 0, 0) != 0 ||
        sceNpTrophyCreateHandle(&handle) != 0 ||
        sceNpTrophyRegisterContext(context, handle, 0) != 0) {
        return false;
    }
    TrophyContextPaths paths;
    bool registered = false;
    if (!GetContextPaths(context, paths, registered)) {
        return false;
    }
    text_file = paths.trophy_text_file;
    // A successful registration is not enough. The library's user file must also be the one that
    // UserFile() computes, as the tests would otherwise examine a different file from the one in
    // use.
    return registered && paths.user_trophy_file == UserFile();
}

std::string TrophySet::Run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 4096> buffer;
    // The loop ends when fread returns 0. Appending by length keeps zero bytes in the output.
    while (const std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) {
        out.append(buffer.data(), n);
    }
    pclose(pipe);
    return out;
}

std::string TrophySet::Oracle(const std::string& groups) const {
    return Run(fmt::format("'{}' '{}' '{}' '{}' {}", VANTOR_PYTHON, VANTOR_TROPHY_ORACLE_PY,
                           text_file.string(), UserFile().string(), groups));
}

bool TrophySet::ParsesWithPython(const fs::path& path) {
    // Python prints "ok" and a newline only if the parse raised nothing. An error message goes to
    // standard error, which the pipe does not carry, so the result is then empty.
    return Run(fmt::format("'{}' -c 'import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1]); "
                           "print(\"ok\")' '{}'",
                           VANTOR_PYTHON, path.string())) == "ok\n";
}

fs::path TrophySet::SetDir() const {
    return Common::FS::GetUserPath(Common::FS::PathType::TrophyDir) / CommId;
}

fs::path TrophySet::UserFile() const {
    return EmulatorSettingsImpl::GetInstance()->GetHomeDir() / std::to_string(UserId) / "trophy" /
           (std::string{CommId} + ".xml");
}

fs::path TrophySet::TextFile(const char* name) const {
    return SetDir() / "Xml" / name;
}

} // namespace NpTrophyTest
