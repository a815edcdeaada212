#include "common/thread.h"
#include "core/file_sys/zar_reader.h"
#include "support/test_env.h"
#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <openssl/evp.h>
#include <sstream>
#include <thread>

namespace {

using Core::FileSys::ZArchiveReader;

std::filesystem::path FixtureArchive() {
    return ::Test::FixturesDir() / "zar" / "game.zar";
}

std::string Sha256Hex(const std::vector<u8>& data) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

struct ManifestFile {
    std::string sha256;
    u64 size;
};

struct Manifest {
    std::map<std::string, ManifestFile> files;
    std::vector<std::string> empty_dirs;
};

Manifest ReadManifest() {
    Manifest manifest;
    std::ifstream in(::Test::FixturesDir() / "zar" / "manifest.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first, second, third;
        fields >> first >> second;
        if (first == "dir") {
            manifest.empty_dirs.push_back(second);
        } else if (fields >> third) {
            manifest.files[third] = {first, std::stoull(second)};
        }
    }
    return manifest;
}

// Walks the archive and returns every file (with size) and every empty folder.
void Walk(const ZArchiveReader& reader, const std::string& dir, std::map<std::string, u64>& files,
          std::vector<std::string>& empty_dirs) {
    const auto entries = reader.ListDirectory(reader.Lookup(dir));
    ASSERT_TRUE(entries.has_value()) << dir;
    if (entries->empty() && !dir.empty()) {
        empty_dirs.push_back(dir);
    }
    for (const auto& entry : *entries) {
        const std::string path = dir.empty() ? entry.name : dir + "/" + entry.name;
        if (entry.is_directory) {
            Walk(reader, path, files, empty_dirs);
        } else {
            files[path] = entry.size;
        }
    }
}

std::vector<u8> ReadAll(ZArchiveReader& reader, u32 node) {
    std::vector<u8> data(reader.GetFileSize(node));
    EXPECT_EQ(reader.ReadFile(node, 0, data.data(), data.size()), static_cast<s64>(data.size()));
    return data;
}

std::vector<u8> LoadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Archive offset of a footer section (0 data, 1 offset records, 2 names, 3 file tree).
u64 SectionOffset(const std::vector<u8>& archive, int section) {
    u64 value = 0;
    const u64 at = archive.size() - 0x90 + section * 16;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | archive[at + i];
    }
    return value;
}

void PutBe(std::vector<u8>& bytes, u64 at, u64 value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes[at + i] = static_cast<u8>(value >> (8 * (width - 1 - i)));
    }
}

void StoreBytes(const std::filesystem::path& path, const std::vector<u8>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

TEST(ZArchiveReaderTest, ListsExactlyTheManifestEntries) {
    auto reader = ZArchiveReader::Open(FixtureArchive());
    ASSERT_NE(reader, nullptr);
    const Manifest manifest = ReadManifest();
    ASSERT_FALSE(manifest.files.empty());

    std::map<std::string, u64> files;
    std::vector<std::string> empty_dirs;
    Walk(*reader, "", files, empty_dirs);

    std::map<std::string, u64> expected;
    for (const auto& [path, file] : manifest.files) {
        expected[path] = file.size;
    }
    EXPECT_EQ(files, expected);
    auto want_dirs = manifest.empty_dirs;
    std::sort(want_dirs.begin(), want_dirs.end());
    std::sort(empty_dirs.begin(), empty_dirs.end());
    EXPECT_EQ(empty_dirs, want_dirs);
}

TEST(ZArchiveReaderTest, EveryFileReadsBackWithItsHash) {
    auto reader = ZArchiveReader::Open(FixtureArchive());
    ASSERT_NE(reader, nullptr);
    const auto files = ReadManifest().files;
    // The second round reads again what the block cache kept of the first.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [path, file] : files) {
            SCOPED_TRACE(path + " round " + std::to_string(round));
            const u32 node = reader->Lookup(path);
            ASSERT_TRUE(reader->IsFile(node));
            EXPECT_EQ(Sha256Hex(ReadAll(*reader, node)), file.sha256);
            EXPECT_EQ(Sha256Hex(ReadAll(*reader, node)), file.sha256) << "read at once again";
        }
    }
    EXPECT_TRUE(reader->VerifyIntegrity());
}

TEST(ZArchiveReaderTest, ChunkedReadsAcrossBlockBoundariesMatchWholeRead) {
    auto reader = ZArchiveReader::Open(FixtureArchive());
    ASSERT_NE(reader, nullptr);
    // big.bin starts mid-block and spans several blocks; chunks of an odd size start and end
    // at every possible phase relative to the 64 KiB blocks.
    for (const char* path : {"data/nested/big.bin", "eboot.bin", "data/nested/deeper/zeros.bin"}) {
        SCOPED_TRACE(path);
        const u32 node = reader->Lookup(path);
        const auto whole = ReadAll(*reader, node);
        std::vector<u8> pieces;
        constexpr u64 Chunk = 40'009;
        std::vector<u8> buffer(Chunk);
        for (u64 at = 0; at < whole.size(); at += Chunk) {
            const s64 got = reader->ReadFile(node, at, buffer.data(), Chunk);
            ASSERT_EQ(got, static_cast<s64>(std::min<u64>(Chunk, whole.size() - at)));
            pieces.insert(pieces.end(), buffer.begin(), buffer.begin() + got);
        }
        EXPECT_EQ(pieces, whole);
        // A read exactly across the first block boundary of the stream and a read past the end.
        const u64 boundary = ZArchiveReader::BlockSize - 3;
        if (whole.size() > boundary + 6) {
            ASSERT_EQ(reader->ReadFile(node, boundary, buffer.data(), 6), 6);
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 6, whole.begin() + boundary));
        }
        EXPECT_EQ(reader->ReadFile(node, whole.size(), buffer.data(), 10), 0);
        EXPECT_EQ(reader->ReadFile(node, whole.size() - 1, buffer.data(), 10), 1);
    }
}

// The game's threads read through the archive's IO thread, the program's threads read
// themselves; block buffers go back and forth between the cache and new decompressions. Small
// reads cycling over more blocks than the cache holds, from both kinds of thread at once, must
// give the bytes of a whole read.
TEST(ZArchiveReaderTest, GameAndProgramThreadsReadTheSameBytesWhileTheCacheCycles) {
    auto reader = ZArchiveReader::Open(FixtureArchive());
    ASSERT_NE(reader, nullptr);
    const char* paths[] = {"eboot.bin", "data/nested/deeper/zeros.bin",
                           "data/nested/text_pattern.txt", "data/nested/big.bin"};
    std::map<u32, std::vector<u8>> wholes;
    for (const char* path : paths) {
        const u32 node = reader->Lookup(path);
        wholes[node] = ReadAll(*reader, node);
    }
    const auto cycle = [&](const char* thread_name, std::atomic<int>& mismatches) {
        if (thread_name) {
            Common::SetCurrentThreadName(thread_name);
        }
        std::vector<u8> buffer(5000);
        for (int round = 0; round < 3; ++round) {
            for (const auto& [node, whole] : wholes) {
                for (u64 at = 1000; at < whole.size(); at += ZArchiveReader::BlockSize) {
                    const s64 got = reader->ReadFile(node, at, buffer.data(), buffer.size());
                    const u64 want = std::min<u64>(buffer.size(), whole.size() - at);
                    if (got != static_cast<s64>(want) ||
                        !std::equal(buffer.begin(), buffer.begin() + got, whole.begin() + at)) {
                        ++mismatches;
                    }
                }
            }
        }
    };
    std::atomic<int> game_mismatches{0}, program_mismatches{0};
    std::thread game(cycle, "Game:Reader", std::ref(game_mismatches));
    std::thread program(cycle, nullptr, std::ref(program_mismatches));
    game.join();
    program.join();
    EXPECT_EQ(game_mismatches, 0);
    EXPECT_EQ(program_mismatches, 0);

    // A whole file read on a game thread.
    std::thread whole_reader([&] {
        Common::SetCurrentThreadName("Game:Whole");
        for (const auto& [node, whole] : wholes) {
            EXPECT_EQ(ReadAll(*reader, node), whole);
        }
    });
    whole_reader.join();
}

TEST(ZArchiveReaderTest, LookupRules) {
    auto reader = ZArchiveReader::Open(FixtureArchive());
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->IsDirectory(reader->Lookup("")));
    EXPECT_TRUE(reader->IsDirectory(reader->Lookup("empty_dir")));
    EXPECT_TRUE(reader->IsFile(reader->Lookup("SCE_SYS/Param.sfo")));
    EXPECT_EQ(reader->Lookup("eboot.bin/x"), ZArchiveReader::InvalidNode);
    EXPECT_EQ(reader->Lookup("missing"), ZArchiveReader::InvalidNode);
    EXPECT_EQ(reader->ReadFile(reader->Lookup("data"), 0, nullptr, 0), -1);
    EXPECT_FALSE(reader->ListDirectory(reader->Lookup("eboot.bin")).has_value());
}

// Damaged copies of the fixture. Offsets count from the end of the archive, where the footer
// (sections, hash, size, version, magic) and the tables before it lie.
TEST(ZArchiveReaderTest, DamagedCopiesFailCleanly) {
    const auto original = LoadBytes(FixtureArchive());
    ASSERT_GT(original.size(), 1000u);
    ::Test::TempDir temp;
    const auto copy = temp.Path() / "damaged.zar";

    struct Case {
        const char* name;
        std::function<void(std::vector<u8>&)> damage;
    };
    const u64 n = original.size();
    const Case open_fails[] = {
        {"truncated by one byte", [](auto& b) { b.pop_back(); }},
        {"truncated to half", [](auto& b) { b.resize(b.size() / 2); }},
        {"shorter than a footer", [](auto& b) { b.resize(100); }},
        {"bad magic", [n](auto& b) { b[n - 1] ^= 0xFF; }},
        {"file tree offset past the end", [n](auto& b) { b[n - 0x90 + 3 * 16] = 0x7F; }},
        {"offset records size huge", [n](auto& b) { b[n - 0x90 + 16 + 8] = 0x10; }},
        {"root child count huge",
         [n](auto& b) {
             // The first node of the file tree is the root: make its child count huge.
             b[SectionOffset(b, 3) + 8] = 0x7F;
         }},
        {"block sizes beyond the data",
         [](auto& b) {
             const u64 records = SectionOffset(b, 1);
             b[records + 8] = 0xFF;
             b[records + 9] = 0xFF;
             b[records + 10] = 0xFF;
             b[records + 11] = 0xFF;
             b[records + 12] = 0xFF;
             b[records + 13] = 0xFF;
         }},
        // The fixture has two offset records; the second starts where the first ends.
        {"second offset record starts at zero",
         [](auto& b) { PutBe(b, SectionOffset(b, 1) + 40, 0, 8); }},
        {"second offset record starts one byte early",
         [](auto& b) {
             const u64 second = SectionOffset(b, 1) + 40;
             u64 start = 0;
             for (int i = 0; i < 8; ++i) {
                 start = (start << 8) | b[second + i];
             }
             PutBe(b, second, start - 1, 8);
         }},
        {"first offset record all zeros",
         [](auto& b) {
             std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(SectionOffset(b, 1)), 40, 0);
         }},
        {"folders share children",
         [](auto& b) {
             // Nodes 1 and 4 of the fixture are folders (children 6..8 and 9..10): give node 1
             // the children of node 4, which node 4 still lists too.
             const u64 tree = SectionOffset(b, 3);
             PutBe(b, tree + 1 * 16 + 4, 9, 4);
             PutBe(b, tree + 1 * 16 + 8, 2, 4);
         }},
    };
    for (const auto& c : open_fails) {
        SCOPED_TRACE(c.name);
        auto bytes = original;
        c.damage(bytes);
        StoreBytes(copy, bytes);
        EXPECT_EQ(ZArchiveReader::Open(copy), nullptr);
    }

    // Damaged compressed data is found when the block is read, and by the hash check.
    auto bytes = original;
    bytes[0] ^= 0xFF; // first byte of the first block's zstd frame header
    StoreBytes(copy, bytes);
    auto reader = ZArchiveReader::Open(copy);
    ASSERT_NE(reader, nullptr);
    std::vector<u8> buffer(64);
    EXPECT_EQ(reader->ReadFile(reader->Lookup("eboot.bin"), 0, buffer.data(), buffer.size()), -1);
    EXPECT_FALSE(reader->VerifyIntegrity());
}

TEST(ZArchiveReaderTest, MissingFileFailsToOpen) {
    ::Test::TempDir temp;
    EXPECT_EQ(ZArchiveReader::Open(temp.Path() / "none.zar"), nullptr);
    EXPECT_EQ(ZArchiveReader::Open(temp.Path()), nullptr);
}

} // namespace
