/*
 * Checks the patcher in three steps: parsing patch XML and the JSON index from strings, writing
 * patches into a memory image, and the whole path from a game folder to patched bytes. The parsing
 * tests need no image. The writing tests use a zeroed buffer or mapped read-execute pages, so a
 * stray or leftover byte shows up as a non-zero value. The folder tests go through the GameLoaded
 * fixture, which sets the patcher's global serial before a load and clears its globals afterwards.
 * Captured log lines show why a patch or file was left out.
 */
#include "common/memory_patcher.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <vector>

namespace {

using MemoryPatcher::Patch;
using Bytes = std::vector<u8>;

// A failed parse is recorded as a test failure with the parser's message, but the test goes on
// with an empty list. Callers must therefore assert the size before they index the result.
std::vector<Patch> ParseOk(std::string_view xml) {
    std::string error;
    auto patches = MemoryPatcher::ParsePatchXml(xml, error);
    EXPECT_TRUE(patches.has_value()) << error;
    return patches.value_or(std::vector<Patch>{});
}

TEST(MemoryPatcher, ParsesEveryValueType) {
    const auto patches = ParseOk(R"(
        <Patches Serial="CUSA51807 CUSA51826">
          <Patch Name="all types" Enabled="false">
            <Write Offset="0x10" Value="90 90 c3"/>
            <Write Offset="16" Type="u8" Value="0xff"/>
            <Write Offset="0x0" Type="u16" Value="0x1234"/>
            <Write Offset="0x0" Type="u32" Value="1" Expect="00 00 00 00"/>
            <Write Offset="0x0" Type="u64" Value="0x0102030405060708"/>
            <Write Offset="0x0" Type="f32" Value="1.5"/>
            <Write Offset="0x0" Type="f64" Value="-2"/>
          </Patch>
          <Patch Name="own serial" Serial="CUSA00001"/>
        </Patches>)");
    ASSERT_EQ(patches.size(), 2u);
    const auto& w = patches[0].writes;
    ASSERT_EQ(w.size(), 7u);
    EXPECT_FALSE(patches[0].enabled);
    // The root's Serial attribute is a list split at spaces, and a patch without a Serial of its
    // own takes it over.
    EXPECT_EQ(patches[0].serials, (std::vector<std::string>{"CUSA51807", "CUSA51826"}));
    // A patch's own Serial replaces the root's list; the two are not joined.
    EXPECT_EQ(patches[1].serials, (std::vector<std::string>{"CUSA00001"}));
    EXPECT_EQ(w[0].offset, 0x10u);
    EXPECT_EQ(w[0].bytes, (Bytes{0x90, 0x90, 0xC3}));
    // Offsets may be hexadecimal or decimal: "0x10" and "16" both give 16.
    EXPECT_EQ(w[1].offset, 16u);
    EXPECT_EQ(w[1].bytes, (Bytes{0xFF}));
    // Typed numbers are stored little-endian, as the guest's x86 code reads them: 0x1234 becomes
    // 34 12.
    EXPECT_EQ(w[2].bytes, (Bytes{0x34, 0x12}));
    EXPECT_EQ(w[3].bytes, (Bytes{1, 0, 0, 0}));
    // Expect is given as hex bytes even when Value is a typed number, and it covers the value's
    // full width, here the four bytes of a u32.
    EXPECT_EQ(w[3].expected, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(w[4].bytes, (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    // 1.5 as a 32-bit float is 0x3FC00000, lowest byte first.
    EXPECT_EQ(w[5].bytes, (Bytes{0x00, 0x00, 0xC0, 0x3F}));
    // -2 as a 64-bit float is 0xC000000000000000, so only the last byte is set.
    EXPECT_EQ(w[6].bytes, (Bytes{0, 0, 0, 0, 0, 0, 0, 0xC0}));
}

// One bad write refuses the whole document instead of dropping just that write. The values sit
// right at the edge of what is valid: 256 is one more than a u8 holds, and "909" leaves a hex
// digit without a partner.
TEST(MemoryPatcher, MalformedPatchFilesAreRefused) {
    struct Case {
        const char* name;
        const char* xml;
    };
    const Case cases[] = {
        {"not XML", "<Patches><Patch"},
        {"wrong root", "<Other/>"},
        {"no name", "<Patches><Patch><Write Offset='0' Value='90'/></Patch></Patches>"},
        {"bad offset",
         "<Patches><Patch Name='a'><Write Offset='0xZZ' Value='90'/></Patch></Patches>"},
        {"negative offset",
         "<Patches><Patch Name='a'><Write Offset='-1' Value='90'/></Patch></Patches>"},
        {"odd hex", "<Patches><Patch Name='a'><Write Offset='0' Value='909'/></Patch></Patches>"},
        {"empty value", "<Patches><Patch Name='a'><Write Offset='0' Value=''/></Patch></Patches>"},
        {"u8 overflow",
         "<Patches><Patch Name='a'><Write Offset='0' Type='u8' Value='256'/></Patch></Patches>"},
        {"unknown type",
         "<Patches><Patch Name='a'><Write Offset='0' Type='s128' Value='1'/></Patch></Patches>"},
        {"expect size differs",
         "<Patches><Patch Name='a'><Write Offset='0' Value='9090' Expect='90'/></Patch></Patches>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that a message from an earlier case can't satisfy the check
        // for a non-empty error.
        std::string error;
        EXPECT_FALSE(MemoryPatcher::ParsePatchXml(c.xml, error).has_value());
        EXPECT_FALSE(error.empty());
    }
}

// Leaves the serial list empty and the enabled flag at its default. The tests below rely on such a
// patch being applied to the running game.
Patch MakePatch(std::string name, u64 offset, Bytes bytes, Bytes expected = {}) {
    Patch patch;
    patch.name = std::move(name);
    patch.writes.push_back({offset, std::move(bytes), std::move(expected)});
    return patch;
}

TEST(MemoryPatcher, AppliesWholePatchesInsideTheImageOnly) {
    Bytes image(64, 0);
    const u64 base = reinterpret_cast<u64>(image.data());
    std::vector<Patch> patches;
    // 62 + 2 = 64, exactly the image size, so this is the last position where two bytes fit.
    patches.push_back(MakePatch("fits at the end", 62, {1, 2}));
    patches.push_back(MakePatch("one past the end", 63, {9, 9}));
    // The offset is 2^64 - 2, so adding the four bytes wraps round to 2. A bounds check that
    // compared offset + size with 64 would let this through.
    patches.push_back(MakePatch("wrapping offset", ~0ull - 1, {9, 9, 9, 9}));
    // Its first write would fit; its second expects other bytes, so neither is written.
    Patch mismatch = MakePatch("expects other code", 0, {7});
    mismatch.writes.push_back({1, {7}, {0x55}});
    patches.push_back(mismatch);
    Patch other_game = MakePatch("other game", 10, {5});
    other_game.serials = {"CUSA00001"};
    patches.push_back(other_game);
    Patch disabled = MakePatch("disabled", 11, {5});
    disabled.enabled = false;
    patches.push_back(disabled);
    patches.push_back(MakePatch("expected matches", 20, {4, 4}, {0, 0}));
    // The write fits but the bytes it expects would be read past the end.
    patches.push_back(MakePatch("expects past the end", 63, {3}, {0, 0, 0, 0}));

    ::Test::LogCapture log;
    // Of the eight patches only "fits at the end" and "expected matches" go in.
    EXPECT_EQ(MemoryPatcher::ApplyPatches(patches, "CUSA51807", base, image.size()), 2u);
    // One line for each patch says what became of it.
    for (const auto& patch : patches) {
        // Applied patches are reported too, not just refused ones. The closing quote in the search
        // text keeps a name from matching a longer one that starts the same way.
        EXPECT_EQ(log.Count("Patch '" + patch.name + "'"), 1u) << patch.name;
    }
    EXPECT_TRUE(log.Contains("Patch 'other game' is for CUSA00001, not CUSA51807; left out"));
    Bytes want(64, 0);
    want[62] = 1;
    want[63] = 2;
    want[20] = want[21] = 4;
    // Comparing the whole buffer also catches writes by the refused patches, such as a 9 at 63 or
    // a 7 at 0.
    EXPECT_EQ(image, want);
}

// A write that fails after others succeeded undoes them: the image is as it was.
TEST(MemoryPatcher, PatchFailingHalfWayIsRolledBack) {
    constexpr u64 Page = 4096;
    u8* image = static_cast<u8*>(
        mmap(nullptr, 3 * Page, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(image, MAP_FAILED);
    ASSERT_EQ(munmap(image + 2 * Page, Page), 0); // a hole inside the image
    const u64 base = reinterpret_cast<u64>(image);
    // The pages are zero and not writable, so the patcher has to change their protection before it
    // can store anything.
    Patch patch = MakePatch("third write hits a hole", 0x10, {1, 2, 3});
    // The overlap makes the undo order matter. After the first write 0x10 holds 1 2 3, so the
    // bytes found under this one are 2 3. Undoing the first write and then this one would put 2 3
    // back; undoing in reverse ends with zeros.
    patch.writes.push_back({0x11, {9, 9}, {}}); // overlaps the first
    // Offset 8208 lies within the 12288 bytes passed as the image size, so a range check accepts
    // it and only the write itself can fail.
    patch.writes.push_back({2 * Page + 0x10, {7}, {}});

    ::Test::LogCapture log;
    EXPECT_EQ(MemoryPatcher::ApplyPatches({patch}, "CUSA51807", base, 3 * Page), 0u);
    // Stops after two pages because reading the third would fault.
    EXPECT_TRUE(std::all_of(image, image + 2 * Page, [](u8 b) { return b == 0; }));
    EXPECT_TRUE(log.Contains("write 3 of 3 failed; the earlier writes were undone"));
    munmap(image, 2 * Page);
}

TEST(MemoryPatcher, WriteCodeRestoresTheProtection) {
    u8* page = static_cast<u8*>(
        mmap(nullptr, 8192, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(page, MAP_FAILED);
    const u8 bytes[] = {0x90, 0xC3};
    // Across the page boundary.
    EXPECT_TRUE(MemoryPatcher::WriteCode(reinterpret_cast<u64>(page + 4095), bytes, 2));
    // The two bytes lie on different pages, so both pages have to be made writable for the one
    // call.
    EXPECT_EQ(page[4095], 0x90);
    EXPECT_EQ(page[4096], 0xC3);
    std::ifstream maps{"/proc/self/maps"};
    // Lines in /proc/self/maps begin with the start address in bare lower-case hex, followed by a
    // dash.
    const std::string start = fmt::format("{:x}-", reinterpret_cast<u64>(page));
    std::string line;
    bool found = false;
    while (std::getline(maps, line)) {
        if (line.starts_with(start)) {
            found = true;
            EXPECT_NE(line.find(" r-xp "), std::string::npos) << line;
        }
    }
    // Without this the test would pass when no line matched and the protection was never compared.
    EXPECT_TRUE(found);
    munmap(page, 8192);
    // Unmapped now: refused, nothing written.
    EXPECT_FALSE(MemoryPatcher::WriteCode(reinterpret_cast<u64>(page), bytes, 2));
}

TEST(MemoryPatcher, IndexKeepsFilesInsideThePatchFolder) {
    std::string error;
    const auto entries = MemoryPatcher::ParsePatchIndex(R"({"files": [
        {"file": "a.xml"},
        {"file": "../outside.xml"},
        {"file": "/etc/passwd"},
        {"file": "sub/b.xml", "enabled": false, "disabled_patches": ["x", 3]}
    ]})",
                                                        error);
    ASSERT_TRUE(entries.has_value()) << error;
    // The parent-folder path and the absolute path are dropped without failing the index, while a
    // path into a subfolder is kept.
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].file, "a.xml");
    // An entry that doesn't mention "enabled" counts as enabled.
    EXPECT_TRUE((*entries)[0].enabled);
    EXPECT_EQ((*entries)[1].file, "sub/b.xml");
    EXPECT_FALSE((*entries)[1].enabled);
    // The number 3 in the list is skipped; only strings can name a patch.
    EXPECT_EQ((*entries)[1].disabled_patches, (std::vector<std::string>{"x"}));

    // Unlike a single unwanted path, a wrong overall shape refuses the whole index, as does an
    // entry without "file".
    for (const char* bad : {"", "[]", "{\"files\": 3}", "{\"files\": [{\"name\": 1}]}", "{"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(MemoryPatcher::ParsePatchIndex(bad, error).has_value());
    }
}

// Creates missing parent folders, so tests can write into subfolders directly. The stream is a
// temporary, so the text is flushed and the file closed before the next statement loads it.
void WriteText(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream{path} << text;
}

class GameLoaded : public ::testing::Test {
protected:
    void SetUp() override {
        MemoryPatcher::g_game_serial = "CUSA51807";
        MemoryPatcher::g_patch_file.clear();
    }
    // The address and size set by a load refer to this fixture's image, which is destroyed with
    // it, so they must not outlive the test.
    void TearDown() override {
        MemoryPatcher::g_game_serial.clear();
        MemoryPatcher::g_patch_file.clear();
        MemoryPatcher::g_eboot_address = 0;
        MemoryPatcher::g_eboot_size = 0;
    }
    // Returns how many patches were applied. With scan false the folder's files are left alone.
    u32 Load(bool scan) {
        return MemoryPatcher::OnGameLoaded(reinterpret_cast<u64>(image.data()), image.size(),
                                           dir.Path(), scan);
    }
    // The value has no type and is therefore read as hex: "11" writes the single byte 0x11.
    static std::string OneWrite(const char* name, u32 offset, const char* value) {
        return fmt::format("<Patches><Patch Name='{}'><Write Offset='{}' Value='{}'/></Patch>"
                           "</Patches>",
                           name, offset, value);
    }
    ::Test::TempDir dir;
    Bytes image = Bytes(32, 0);
};

TEST_F(GameLoaded, FolderFilesFollowTheIndex) {
    WriteText(dir.Path() / "a.xml", OneWrite("a", 0, "11"));
    WriteText(dir.Path() / "b.xml", OneWrite("b", 1, "22"));
    WriteText(dir.Path() / "broken.xml", "<Patches><");
    WriteText(dir.Path() / "patches.json",
              R"({"files": [{"file": "broken.xml"}, {"file": "a.xml", "disabled_patches": ["a"]},
                            {"file": "b.xml"}, {"file": "missing.xml"}]})");
    ::Test::LogCapture log;
    // The broken and the missing file are skipped without stopping the rest, and the only patch in
    // a.xml is disabled by name, which leaves the one in b.xml.
    EXPECT_EQ(Load(true), 1u);
    EXPECT_TRUE(log.Contains("broken.xml is malformed"));
    EXPECT_TRUE(log.Contains("missing.xml can't be read"));
    EXPECT_EQ(image[0], 0);
    EXPECT_EQ(image[1], 0x22);
    EXPECT_EQ(MemoryPatcher::g_eboot_address, reinterpret_cast<u64>(image.data()));
    EXPECT_EQ(MemoryPatcher::g_eboot_size, image.size());
}

TEST_F(GameLoaded, WithoutAnIndexEveryXmlFileApplies) {
    WriteText(dir.Path() / "a.xml", OneWrite("a", 0, "11"));
    WriteText(dir.Path() / "b.xml", OneWrite("b", 0, "22"));
    // Holds a valid patch, so only its extension keeps it out; otherwise the count would be 3 and
    // the byte 0x33.
    WriteText(dir.Path() / "notes.txt", OneWrite("c", 0, "33"));
    EXPECT_EQ(Load(false), 0u);
    EXPECT_EQ(Load(true), 2u);
    EXPECT_EQ(image[0], 0x22); // in name order, b last
}

// The folder is the player's: past the bound its further files are named and left unread.
TEST_F(GameLoaded, FolderFilesAreBounded) {
    // The inclusive bound creates one file more than the limit. Zero-padded names keep name order
    // equal to number order.
    for (std::size_t i = 0; i <= MemoryPatcher::MaxPatchFiles; ++i) {
        WriteText(dir.Path() / fmt::format("{:04}.xml", i), OneWrite("p", 0, "11"));
    }
    ::Test::LogCapture log;
    EXPECT_EQ(Load(true), MemoryPatcher::MaxPatchFiles);
    EXPECT_TRUE(log.Contains(fmt::format("names {} files; only the first {} are read",
                                         MemoryPatcher::MaxPatchFiles + 1,
                                         MemoryPatcher::MaxPatchFiles)));
}

TEST_F(GameLoaded, PatchFileReplacesTheFolder) {
    WriteText(dir.Path() / "a.xml", OneWrite("a", 0, "11"));
    WriteText(dir.Path() / "chosen" / "mine.xml", OneWrite("mine", 2, "33"));
    MemoryPatcher::g_patch_file = "chosen/mine.xml"; // relative to the patch folder
    EXPECT_EQ(Load(true), 1u);
    // The folder's a.xml is not applied as well, although scanning is on.
    EXPECT_EQ(image[0], 0);
    EXPECT_EQ(image[2], 0x33);
}

} // namespace
