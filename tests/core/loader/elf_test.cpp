/*
 * Exercises the executable reader with one homebrew fixture and with damaged variants built from
 * it in memory. ReadAll takes the fixture's raw bytes, Poke overwrites single header fields in a
 * copy, and Elf::Open then gets a byte vector, a host path or a guest file. The good runs check
 * that segments are found through the wrapper's entry table and again at their plain ELF offsets.
 * The bad runs expect Open to return false with an error that contains the name it was given. The
 * numeric offsets belong to this fixture, so replacing it means new constants.
 */
#include "core/loader/elf.h"
#include "support/claimed_size_file.h"
#include "support/test_env.h"
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

namespace {

using namespace Core::Loader;

std::filesystem::path QuakeEboot() {
    return ::Test::FixturesDir() / "homebrew/quake/eboot.bin";
}

// A file that cannot be opened yields an empty vector rather than an error, which is why the
// corruption test asserts that the original is not empty before damaging copies.
std::vector<u8> ReadAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Overwrites one field in place; T fixes how many bytes change, so callers name it explicitly. The
// bounds assertion leaves only Poke itself: a failure marks the test, but the caller goes on with
// unchanged bytes. memcpy allows offsets that are not aligned for T.
template <typename T>
void Poke(std::vector<u8>& bytes, u64 offset, T value) {
    ASSERT_LE(offset + sizeof(T), bytes.size());
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Offsets in the fixture: 8 SELF entries, then the ELF header, then 9 program headers.
constexpr u64 SelfEntries = 32;
// With 8 entries of 32 bytes after a 32-byte header this is 288, so the 64-byte ELF header ends at
// 352, where the program headers begin.
constexpr u64 ElfHeaderAt = 32 + 8 * 32;
constexpr u64 PhdrsAt = ElfHeaderAt + 64;

TEST(Elf, ReadsTheFakeSignedSelfFixture) {
    Elf elf;
    ASSERT_TRUE(elf.Open(QuakeEboot())) << elf.Error();
    EXPECT_TRUE(elf.IsSelf());
    EXPECT_TRUE(elf.IsConsoleType());
    EXPECT_EQ(elf.Header().type, ET_SCE_DYNEXEC);
    ASSERT_EQ(elf.ProgramHeaders().size(), 9u);
    EXPECT_EQ(elf.SdkVersion(), 0x04508101u);

    // Code is stored by its own SELF entry: the first bytes are those of the entry's offset.
    const auto bytes = ReadAll(QuakeEboot());
    const auto& code = elf.ProgramHeaders()[0];
    ASSERT_EQ(code.type, PT_LOAD);
    const auto data = elf.SegmentData(code);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), code.filesz);
    EXPECT_EQ(std::memcmp(data->data(), bytes.data() + 0xC00, 64), 0);

    // The dynamic table has no entry of its own: it lies inside the library data.
    const auto* dynamic = elf.FindProgramHeader(PT_DYNAMIC);
    ASSERT_NE(dynamic, nullptr);
    const auto table = elf.SegmentData(*dynamic);
    ASSERT_TRUE(table);
    DynamicEntry first{};
    std::memcpy(&first, table->data(), sizeof(first));
    EXPECT_NE(first.tag, DT_NULL);
}

TEST(Elf, ReadsAPlainElfOutOfTheSelf) {
    // Strip the SELF wrapper and lay the segments out at their ELF offsets.
    Elf self;
    ASSERT_TRUE(self.Open(QuakeEboot()));
    // The floor of 288 + 64 + 504 = 856 bytes is more than the 568 header bytes copied below, so
    // that copy fits even if no segment reached further.
    u64 end = ElfHeaderAt + 64 + 9 * 56;
    for (const auto& phdr : self.ProgramHeaders()) {
        end = std::max(end, phdr.offset + phdr.filesz);
    }
    const auto bytes = ReadAll(QuakeEboot());
    std::vector<u8> plain(end);
    std::memcpy(plain.data(), bytes.data() + ElfHeaderAt, 64 + 9 * 56);
    for (const auto& phdr : self.ProgramHeaders()) {
        if (const auto data = self.SegmentData(phdr); data && !data->empty()) {
            std::memcpy(plain.data() + phdr.offset, data->data(), data->size());
        }
    }
    Elf elf;
    ASSERT_TRUE(elf.Open(plain, "plain.elf")) << elf.Error();
    EXPECT_FALSE(elf.IsSelf());
    EXPECT_EQ(elf.SdkVersion(), 0x04508101u);
}

TEST(Elf, CorruptFilesFailWithAnErrorNamingTheFile) {
    struct Case {
        const char* name;
        void (*corrupt)(std::vector<u8>&);
    };
    // Values are chosen to break sums as well as plain comparisons: a SELF entry offset of 2^64 -
    // 5 wraps to a small number once 5 or more bytes are added. Pokes at PhdrsAt + 32 and + 40 hit
    // the first program header's file and memory sizes.
    const Case Cases[] = {
        {"empty", [](std::vector<u8>& b) { b.clear(); }},
        {"three bytes", [](std::vector<u8>& b) { b.resize(3); }},
        {"SELF header cut", [](std::vector<u8>& b) { b.resize(20); }},
        {"SELF table cut", [](std::vector<u8>& b) { b.resize(100); }},
        {"ELF header cut", [](std::vector<u8>& b) { b.resize(ElfHeaderAt + 10); }},
        {"program headers cut", [](std::vector<u8>& b) { b.resize(PhdrsAt + 100); }},
        {"segments cut", [](std::vector<u8>& b) { b.resize(b.size() / 2); }},
        {"last byte missing", [](std::vector<u8>& b) { b.pop_back(); }},
        {"not an executable", [](std::vector<u8>& b) { Poke<u32>(b, 0, 0x12345678); }},
        {"SELF entry count huge", [](std::vector<u8>& b) { Poke<u16>(b, 24, 0xFFFF); }},
        {"SELF entry offset huge",
         [](std::vector<u8>& b) { Poke<u64>(b, SelfEntries + 32 + 8, ~0ULL - 4); }},
        {"SELF entry size huge",
         [](std::vector<u8>& b) { Poke<u64>(b, SelfEntries + 32 + 16, 1ULL << 62); }},
        {"compressed SELF entry",
         [](std::vector<u8>& b) { Poke<u64>(b, SelfEntries + 32, 0x2804 | 0x8); }},
        {"ELF magic broken", [](std::vector<u8>& b) { Poke<u8>(b, ElfHeaderAt + 1, 'X'); }},
        {"32-bit ELF", [](std::vector<u8>& b) { Poke<u8>(b, ElfHeaderAt + 4, 1); }},
        {"program header offset huge",
         [](std::vector<u8>& b) { Poke<u64>(b, ElfHeaderAt + 32, 1ULL << 63); }},
        {"program header count huge",
         [](std::vector<u8>& b) { Poke<u16>(b, ElfHeaderAt + 56, 0xFFFF); }},
        {"program header entry size wrong",
         [](std::vector<u8>& b) { Poke<u16>(b, ElfHeaderAt + 54, 32); }},
        {"segment file size huge",
         [](std::vector<u8>& b) { Poke<u64>(b, PhdrsAt + 32, 1ULL << 40); }},
        // The dynamic table has no SELF entry of its own; moved, it lies in no stored data.
        {"dynamic table outside the stored data",
         [](std::vector<u8>& b) { Poke<u64>(b, PhdrsAt + 4 * 56 + 8, 0x7FFFFFFFFFFFULL); }},
        {"segment larger in the file than in memory",
         [](std::vector<u8>& b) { Poke<u64>(b, PhdrsAt + 40, 0x10); }},
    };
    const auto original = ReadAll(QuakeEboot());
    ASSERT_FALSE(original.empty());
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.name);
        auto bytes = original;
        c.corrupt(bytes);
        Elf elf;
        EXPECT_FALSE(elf.Open(bytes, "broken.bin"));
        EXPECT_FALSE(elf.IsElfFile());
        EXPECT_NE(elf.Error().find("broken.bin"), std::string::npos) << elf.Error();
    }
}

// An archive entry that claims a huge executable but whose blocks are damaged: the loader
// reads it without first allocating what it claims.
TEST(Elf, GuestFileClaimingMoreThanItHoldsFailsEarly) {
    auto bytes = ReadAll(QuakeEboot());
    bytes.resize(4096);
    ::Test::ClaimedSizeFile file{1_GB + 12345, bytes};
    Elf elf;
    // Only 4096 bytes stand behind a claimed size of over 1 GB. The largest single read must stay
    // within 1 MB, so a reader that asks for the claimed size at once fails here.
    EXPECT_FALSE(elf.Open(file, "eboot.bin"));
    EXPECT_NE(elf.Error().find("eboot.bin"), std::string::npos);
    EXPECT_LE(file.largest_read, 1_MB);

    ::Test::ClaimedSizeFile whole{ReadAll(QuakeEboot()).size(), ReadAll(QuakeEboot())};
    // The same Elf object is opened again after a failure and must work, so a failed Open may
    // leave nothing behind that spoils the next one.
    EXPECT_TRUE(elf.Open(whole, "eboot.bin")) << elf.Error();
}

TEST(Elf, MissingHostFileFails) {
    Elf elf;
    EXPECT_FALSE(elf.Open(std::filesystem::path("/nonexistent/eboot.bin")));
    EXPECT_NE(elf.Error().find("/nonexistent/eboot.bin"), std::string::npos);
}

} // namespace
