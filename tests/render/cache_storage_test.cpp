/*
 * Exercises the persistent blob store through its public calls, planting files on disk before an
 * open and checking bytes, file times and log text after it. Most tests share a fixture whose
 * Reopen closes one store and opens the next over the same folder, so each call stands for a
 * program restart. Loads are checked against files, the preload, the pack or a zip archive,
 * depending on how many runs came before. Packs and archives are also written or read by Python
 * and by a builder kept here, so a mistake shared by the store's reader and writer would still
 * show. One test starts this same binary again as a child that kills itself in the middle of a
 * write.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "common/hash.h"
#include "common/host/atomic_file.h"
#include "render/cache_storage.h"
#include "support/log_capture.h"
#include "support/test_env.h"

// POSIX leaves this declaration to the program. It has to stand at global scope: inside the
// namespace it would name a different variable.
extern char** environ;

namespace Storage {
namespace {

namespace fs = std::filesystem;

// A blob file as the store writes it: the data, then the XXH3-64 of the data.
std::string Sealed(std::string_view data) {
    // The hash goes in as its 8 raw bytes in the host's byte order, so "good" becomes a file of 4
    // + 8 = 12 bytes.
    std::string out{data};
    const u64 hash = Common::ComputeHash64(data.data(), data.size());
    out.append(reinterpret_cast<const char*>(&hash), 8);
    return out;
}

// The width on disk is sizeof(T), so callers cast to the exact field type first: a name length
// takes 4 bytes, a data size 8. Only plain values without pointers or padding make sense here.
template <typename T>
void Put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Pack bytes written field by field, apart from the store's own writer.
struct PackBuilder {
    std::string bytes;
    // The count is written as given and never compared with the entries added, which lets a test
    // claim three entries and supply two. Exactly four bytes of magic are read, so a shorter
    // string must not be passed.
    explicit PackBuilder(u32 count, const char* magic = "VTPK", u32 version = 1) {
        bytes.append(magic, 4);
        Put(bytes, version);
        Put(bytes, count);
    }
    // Takes the data as it stands and adds no hash: a caller that wants a loadable blob passes
    // Sealed data. Returning the builder allows chaining, and reading bytes at the end of a chain
    // on a temporary copies the string before the temporary dies.
    PackBuilder& Entry(std::string_view name, std::string_view data, u64 time) {
        Put(bytes, static_cast<u32>(name.size()));
        bytes += name;
        Put(bytes, static_cast<u64>(data.size()));
        Put(bytes, time);
        bytes += data;
        return *this;
    }
};

// The file's modification time in pack units. An entry is used only when its time equals this
// value, so tests take it after the file's last write. A failed stat marks the test as failed but
// still returns the time of the zeroed struct.
u64 PackTime(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return Pack::ToPackTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Opening the stream truncates, so a file that exists is replaced as a whole. The content may hold
// zero bytes, as its length comes from the view.
void WriteFile(const fs::path& path, std::string_view content) {
    std::ofstream{path, std::ios::binary}.write(content.data(), content.size());
}

// Returns the raw bytes, with any hash still on them. A file that can't be opened gives an empty
// string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

class CacheStorage : public ::testing::Test {
protected:
    // Only the cache root is created, not the serial's folder below it. The first open therefore
    // finds no folder, and tests that plant files have to create it themselves.
    void SetUp() override {
        config.cache_root = temp.Path() / "Cache";
        config.serial = "CUSA00001";
        fs::create_directories(config.cache_root);
        folder = config.cache_root / config.serial;
    }

    // Opens a fresh store (as a new run would) with the log of its Open.
    DataBase& Reopen() {
        // Close comes before the log is cleared, so messages of the old run can't satisfy a check
        // meant for the new one. Anything a test wants to see from Close has to be checked before
        // calling this.
        if (db) {
            db->Close();
        }
        log.Clear();
        db = std::make_unique<DataBase>();
        db->Open(config);
        return *db;
    }
    std::string Bytes(BlobType type, const std::string& name) {
        // The vector starts with three bytes so that a load which leaves it untouched can't pass
        // for a missing blob: an expected "" means the open store emptied it.
        std::vector<u8> out{1, 2, 3};
        db->LoadVector(type, name, out);
        return {out.begin(), out.end()};
    }
    // Success means the write was accepted, not that the file is there yet, so tests call WaitIdle
    // or Close before they look at the disk. A failed assertion leaves only this helper; the
    // calling test goes on.
    void Write(BlobType type, const std::string& name, std::string_view data) {
        ASSERT_TRUE(db->WriteVector(type, name, std::vector<u8>(data.begin(), data.end())));
    }
    fs::path PackPath() const {
        fs::path p = folder;
        // Appending text instead of a path component puts the pack beside the folder:
        // Cache/CUSA00001 gives Cache/CUSA00001.pack. It therefore never counts among the files in
        // the folder.
        p += ".pack";
        return p;
    }

    ::Test::TempDir temp;
    ::Test::LogCapture log;
    StoreConfig config;
    fs::path folder;
    std::unique_ptr<DataBase> db;
};

// Before Open a write is refused and a load leaves the caller's vector alone, here still holding
// 9, unlike a missing blob in an open store. Close without Open must stay silent too.
TEST_F(CacheStorage, ClosedStoreNeitherReadsNorWrites) {
    DataBase closed;
    EXPECT_FALSE(closed.WriteVector(BlobType::Bin, "profile", std::vector<u8>{1}));
    std::vector<u8> out{9};
    closed.LoadVector(BlobType::Bin, "profile", out);
    EXPECT_EQ(out, std::vector<u8>{9});
    closed.Close();
    EXPECT_FALSE(log.Contains("Cache dumped"));
}

// Follows one set of blobs over several runs. The first writes files, the second preloads them and
// saves a pack when the preload finishes, and the third preloads from that pack. The order
// matters: a pack can't serve the run that creates it.
TEST_F(CacheStorage, BlobsSurviveARestartAndComeFromThePackTheRunAfter) {
    Reopen();
    EXPECT_TRUE(log.Contains("Pipeline cache: 0 files read in"));
    db->FinishPreload();
    Write(BlobType::Bin, "profile", "device profile");
    Write(BlobType::Spirv, "0x0000000000000001", std::string(10, 'w'));
    Write(BlobType::Bin, "profile", "newer profile"); // in call order: the later one wins
    db->WaitIdle();
    EXPECT_EQ(Bytes(BlobType::Bin, "profile"), "newer profile");
    EXPECT_EQ(Bytes(BlobType::Meta, "missing"), "");
    EXPECT_TRUE(fs::exists(folder / "profile.bin"));

    Reopen();
    EXPECT_TRUE(log.Contains("Pipeline cache: 2 files read in"));
    EXPECT_TRUE(log.Contains("0 of them from the pack"));
    // Words: 10 bytes are two words, read from the preload.
    std::vector<u32> words;
    db->LoadVector(BlobType::Spirv, "0x0000000000000001", words);
    // The 10 bytes without their hash hold 10 / 4 = 2 whole 32-bit words; the last two bytes don't
    // make a third.
    EXPECT_EQ(words.size(), 2u);
    db->FinishPreload();
    db->WaitIdle();
    EXPECT_TRUE(log.Contains("Pipeline cache pack saved with 2 files"));
    // After the preload reads go to the files.
    EXPECT_EQ(Bytes(BlobType::Bin, "profile"), "newer profile");

    Reopen();
    EXPECT_TRUE(log.Contains("2 of them from the pack"));
    std::vector<std::string> keys;
    // Written without FinishPreload in this run, so a write has to be accepted while the preload
    // is still in use.
    Write(BlobType::Key, "c_0x0000000000000002", "compute");
    db->Close();
    EXPECT_TRUE(log.Contains("Cache dumped"));
    Reopen();
    db->ForEach(BlobType::Key, [&](std::vector<u8>&& b) { keys.emplace_back(b.begin(), b.end()); });
    EXPECT_EQ(keys, std::vector<std::string>{"compute"});
}

TEST_F(CacheStorage, CloseRunsEveryQueuedWrite) {
    Reopen();
    db->FinishPreload();
    for (int i = 0; i < 50; ++i) {
        // Each index gives its own name of 0x and 16 digits, so no write replaces another and 50
        // calls must leave 50 files.
        Write(BlobType::Meta, fmt::format("{:#018x}", i), std::string(1000, char(i)));
    }
    db->Close();
    u32 files = 0;
    // Counts everything in the folder, not just .meta files, so a temporary file left behind would
    // raise the total above 50 just as a lost write would lower it.
    for ([[maybe_unused]] const auto& item : fs::directory_iterator{folder}) {
        ++files;
    }
    EXPECT_EQ(files, 50u);
}

// Three files cover the cases: a intact, b with one data bit flipped so that its hash no longer
// matches, and c with 5 bytes, too few to hold the 8-byte hash. ForEach must skip the damaged ones
// as well instead of handing out empty vectors.
TEST_F(CacheStorage, DamagedBlobsReadAsMissingWithAWarning) {
    fs::create_directories(folder);
    WriteFile(folder / "a.meta", Sealed("good"));
    std::string flipped = Sealed("bad!");
    flipped[0] ^= 1;
    WriteFile(folder / "b.meta", flipped);
    WriteFile(folder / "c.meta", "short");
    Reopen();
    EXPECT_EQ(Bytes(BlobType::Meta, "a"), "good");
    EXPECT_EQ(Bytes(BlobType::Meta, "b"), "");
    EXPECT_EQ(Bytes(BlobType::Meta, "c"), "");
    EXPECT_TRUE(log.Contains("Pipeline cache blob b.meta is damaged, ignoring it"));
    std::vector<std::string> seen;
    db->ForEach(BlobType::Meta, [&](std::vector<u8>&& b) { seen.emplace_back(b.begin(), b.end()); });
    EXPECT_EQ(seen, std::vector<std::string>{"good"});
}

// Whatever the pack holds, both blobs must load with their right content, because the files stay
// the reference. What varies is how many come from the pack and whether it is reported as damaged:
// a broken layout rejects the whole pack, while a time that doesn't match rejects only that entry.
TEST_F(CacheStorage, DamagedOrForeignPacksAreNotUsedAtAll) {
    fs::create_directories(folder);
    const std::string a = Sealed("alpha"), b = Sealed("beta");
    WriteFile(folder / "a.meta", a);
    WriteFile(folder / "b.meta", b);
    const u64 ta = PackTime(folder / "a.meta"), tb = PackTime(folder / "b.meta");
    struct Case {
        const char* name;
        std::string pack;
        // True when the pack's layout is broken and the warning is expected. A stale time or a
        // doubled name is no damage.
        bool damaged;
        // How many of the two files must be served by the pack; the rest are read from the folder.
        u64 from_pack;
    };
    const std::string whole = PackBuilder{2}.Entry("a.meta", a, ta).Entry("b.meta", b, tb).bytes;
    const Case cases[] = {
        {"valid", whole, false, 2},
        {"trailing bytes ignored", whole + "junk", false, 2},
        {"header only", PackBuilder{0}.bytes, false, 0},
        {"count too large", PackBuilder{3}.Entry("a.meta", a, ta).Entry("b.meta", b, tb).bytes,
         true, 0},
        {"truncated", whole.substr(0, whole.size() - 1), true, 0},
        {"huge name length", PackBuilder{1}.bytes + std::string("\xff\xff\xff\xff", 4), true, 0},
        {"other magic", PackBuilder{2, "ZZZZ"}.Entry("a.meta", a, ta).bytes, true, 0},
        {"other version", PackBuilder{2, "VTPK", 2}.Entry("a.meta", a, ta).bytes, true, 0},
        {"stale time", PackBuilder{2}.Entry("a.meta", a, ta + 1).Entry("b.meta", b, tb).bytes,
         false, 1},
        // The first of two same names is used; the file matches only the later one.
        {"duplicate names",
         PackBuilder{3}.Entry("a.meta", a, ta - 5).Entry("a.meta", a, ta).Entry("b.meta", b, tb)
             .bytes,
         false, 1},
    };
    // The files are never touched inside the loop, so the times taken above hold for every case;
    // only the pack is replaced before each open.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(PackPath(), c.pack);
        Reopen();
        EXPECT_EQ(log.Contains("is damaged, reading the files instead"), c.damaged);
        EXPECT_TRUE(log.Contains(fmt::format("2 files read in")));
        EXPECT_TRUE(log.Contains(fmt::format("{} of them from the pack", c.from_pack)));
        EXPECT_EQ(Bytes(BlobType::Meta, "a"), "alpha");
        EXPECT_EQ(Bytes(BlobType::Meta, "b"), "beta");
        db->Close();
    }
}

// A pack laid out by Python's struct, apart from our writer and our test builder: magic,
// version and count, then per entry the name's length and bytes, the data's size, the file's
// time and the data. The store reads both blobs from it; with the count one too large, or the
// last byte cut, it reads the files instead.
TEST_F(CacheStorage, APackLaidOutByPythonsStructIsRead) {
    // The blobs exist as ordinary files first: the script copies their bytes, hash included, and
    // their times are passed in so that the entries match.
    fs::create_directories(folder);
    WriteFile(folder / "a.meta", Sealed("alpha"));
    WriteFile(folder / "b.meta", Sealed("beta"));
    const u64 ta = PackTime(folder / "a.meta"), tb = PackTime(folder / "b.meta");
    struct Case {
        const char* name;
        // Added to the count in the header without adding an entry: with 1, the header claims
        // three entries and two follow.
        int extra_count;
        // Bytes dropped from the end of the finished pack; 1 cuts into the data of b.meta.
        int cut;
        bool damaged;
    };
    for (const Case c : {Case{"whole", 0, 0, false}, Case{"count too large", 1, 0, true},
                         Case{"last byte cut", 0, 1, true}}) {
        SCOPED_TRACE(c.name);
        // The first two placeholders fill the times inside the script, the other four become
        // sys.argv[1] to [4]. The script sits in double quotes for the shell, so it may use only
        // single quotes itself. The < in each struct format means little-endian without padding,
        // so the header is 4 + 4 + 4 = 12 bytes.
        const std::string command = fmt::format(
            "python3 -c \"import struct, sys\n"
            "folder, out, extra, cut = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])\n"
            "entries = [('a.meta', {}), ('b.meta', {})]\n"
            "pack = struct.pack('<4sII', b'VTPK', 1, len(entries) + extra)\n"
            "for name, time in entries:\n"
            "    data = open(folder + '/' + name, 'rb').read()\n"
            "    pack += struct.pack('<I', len(name)) + name.encode()\n"
            "    pack += struct.pack('<QQ', len(data), time) + data\n"
            "open(out, 'wb').write(pack[:len(pack) - cut])\" {} {} {} {}",
            ta, tb, folder.string(), PackPath().string(), c.extra_count, c.cut);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        log.Clear();
        Reopen();
        EXPECT_EQ(log.Contains("is damaged, reading the files instead"), c.damaged);
        EXPECT_TRUE(log.Contains(fmt::format("{} of them from the pack", c.damaged ? 0 : 2)));
        EXPECT_EQ(Bytes(BlobType::Meta, "a"), "alpha");
        EXPECT_EQ(Bytes(BlobType::Meta, "b"), "beta");
        db->Close();
    }
}

// Every cut of a valid pack parses as incomplete without reading past the bytes (the sanitizer
// build holds each cut in a buffer of exactly its size).
TEST(PackParse, EveryPrefixIsIncompleteButSafe) {
    // The pack has 12 header bytes, 4 + 6 + 8 + 8 + 5 = 31 for the first entry and 4 + 2 + 8 + 8 =
    // 22 for the second, 65 in all. A cut at 43 ends exactly between the entries and is still
    // incomplete, as the count says two. The last entry has no data, so a cut at 64 falls into its
    // time field.
    const std::string pack = PackBuilder{2}.Entry("a.meta", "alpha", 1).Entry("bb", "", 2).bytes;
    for (std::size_t n = 0; n < pack.size(); ++n) {
        SCOPED_TRACE(n);
        std::vector<u8> cut(pack.begin(), pack.begin() + n);
        const auto parsed = Pack::Parse(cut);
        // The header counts as valid as soon as all of it is there, even when no entry can be
        // read.
        EXPECT_EQ(parsed.header_valid, n >= Pack::HeaderSize);
        EXPECT_FALSE(parsed.complete);
    }
    std::vector<u8> whole(pack.begin(), pack.end());
    const auto parsed = Pack::Parse(whole);
    ASSERT_TRUE(parsed.complete);
    ASSERT_EQ(parsed.entries.size(), 2u);
    EXPECT_EQ(parsed.entries[0].name, "a.meta");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(parsed.entries[0].data), 5), "alpha");
    EXPECT_EQ(parsed.entries[1].write_time, 2u);
}

TEST(PackTime, CountsHundredsOfNanosecondsSince1601) {
    EXPECT_EQ(Pack::ToPackTime(0, 0), 116444736000000000ull);
    // One second adds 10,000,000 units and 250 ns add 2, the remaining 50 ns being dropped.
    EXPECT_EQ(Pack::ToPackTime(1, 250), 116444736010000002ull);
    s64 sec = 0, nsec = 0;
    // The way back is exact only for nanoseconds that are a multiple of 100, as 987,654,300 is.
    Pack::FromPackTime(Pack::ToPackTime(1'700'000'000, 987'654'300), sec, nsec);
    EXPECT_EQ(sec, 1'700'000'000);
    EXPECT_EQ(nsec, 987'654'300);
}

// An entry of size 0 is well formed and counts as a file read from the pack, yet loading it gives
// nothing. Being listed and holding a usable blob are checked separately.
TEST_F(CacheStorage, EmptyEntryIsValidInPackAndFile) {
    fs::create_directories(folder);
    WriteFile(folder / "e.bin", "");
    WriteFile(PackPath(), PackBuilder{1}.Entry("e.bin", "", PackTime(folder / "e.bin")).bytes);
    Reopen();
    EXPECT_TRUE(log.Contains("1 files read in"));
    EXPECT_TRUE(log.Contains("1 of them from the pack"));
    // Zero bytes hold no hash: stale, not a crash.
    EXPECT_EQ(Bytes(BlobType::Bin, "e"), "");
}

TEST_F(CacheStorage, FirstStartIsSeededFromTheProgramsPack) {
    config.executable_dir = temp.Path() / "program";
    fs::create_directories(config.executable_dir / "shader_cache");
    // The nanoseconds are a multiple of 100, so the time survives being set on a file and read
    // back for the comparison below.
    const u64 time = Pack::ToPackTime(1'600'000'000, 123'456'700);
    // The middle entry's name would land in the cache root, one level above the folder. It must be
    // skipped without spoiling the rest, hence 2 files from an intact pack of 3 entries.
    const std::string seed = PackBuilder{3}
                                 .Entry("profile.bin", Sealed("seeded"), time)
                                 .Entry("../escape.bin", Sealed("no"), time)
                                 .Entry("0x1.spv", Sealed("words..."), time + 10)
                                 .bytes;
    WriteFile(config.executable_dir / "shader_cache" / "CUSA00001.pack", seed);
    Reopen();
    EXPECT_TRUE(log.Contains("Pipeline cache: first start, 2 files from"));
    EXPECT_FALSE(fs::exists(config.cache_root / "escape.bin"));
    // Seeded files carry the times from the pack instead of the current time. That makes the
    // copied pack match them at once, so this same open already reads both from it.
    EXPECT_EQ(PackTime(folder / "profile.bin"), time);
    EXPECT_EQ(PackTime(folder / "0x1.spv"), time + 10);
    // The seed is copied byte for byte, with the skipped entry still inside.
    EXPECT_EQ(ReadFile(PackPath()), seed);
    EXPECT_TRUE(log.Contains("2 files read in"));
    EXPECT_TRUE(log.Contains("2 of them from the pack"));
    EXPECT_EQ(Bytes(BlobType::Bin, "profile"), "seeded");

    // A seed of another build is refused; a folder with files is never seeded.
    fs::remove_all(folder);
    fs::remove(PackPath());
    // These 5 bytes are fewer than the 12 of a header, so the seed has to be turned down.
    WriteFile(config.executable_dir / "shader_cache" / "CUSA00001.pack", "VTPK\x02");
    Reopen();
    EXPECT_TRUE(log.Contains("isn't a pack of this build"));
}

// The mask becomes part of the folder and pack names, which keeps these blobs apart from the plain
// cache. The seed lies ready under the plain serial, so the missing "first start" message shows
// that it was left alone.
TEST_F(CacheStorage, ShaderFixesGetAFolderOfTheirOwnWithoutSeeding) {
    config.shader_fixes_mask = 1;
    config.executable_dir = temp.Path() / "program";
    fs::create_directories(config.executable_dir / "shader_cache");
    WriteFile(config.executable_dir / "shader_cache" / "CUSA00001.pack",
              PackBuilder{1}.Entry("profile.bin", Sealed("x"), 0).bytes);
    Reopen();
    EXPECT_EQ(db->FolderPath(), config.cache_root / "CUSA00001-fixes1");
    EXPECT_EQ(db->PackPath(), config.cache_root / "CUSA00001-fixes1.pack");
    EXPECT_TRUE(log.Contains("Shader fixes 1 of 3: using cache"));
    EXPECT_FALSE(log.Contains("first start"));
}

TEST_F(CacheStorage, ACacheAboveTheLimitStartsOver) {
    fs::create_directories(folder);
    WriteFile(folder / "keep.meta", Sealed("kept"));
    const u64 kept = fs::file_size(folder / "keep.meta");
    config.size_limit = 1 << 20;
    // Sparse files: the apparent sizes count; exactly the limit stays.
    WriteFile(folder / "big.meta", "");
    // keep.meta has 4 + 8 = 12 bytes and the limit is 1,048,576, so big.meta gets 1,048,564 and
    // the sum meets the limit exactly. One byte more further down must clear the folder, keep.meta
    // included.
    fs::resize_file(folder / "big.meta", config.size_limit - kept);
    Reopen();
    EXPECT_FALSE(log.Contains("starting it over"));
    EXPECT_EQ(Bytes(BlobType::Meta, "keep"), "kept");
    db->Close();
    fs::resize_file(folder / "big.meta", config.size_limit - kept + 1);
    Reopen();
    EXPECT_TRUE(log.Contains("Pipeline cache grew to 1 MB, starting it over"));
    EXPECT_FALSE(fs::exists(folder / "keep.meta"));
    EXPECT_TRUE(log.Contains("0 files read in"));
    db->Close();

    // The real limit is 2 GiB: one byte more (a sparse file, cleared before anything is read).
    config.size_limit = StoreConfig{}.size_limit;
    EXPECT_EQ(config.size_limit, u64{2147483648});
    WriteFile(folder / "big.meta", "");
    fs::resize_file(folder / "big.meta", config.size_limit + 1);
    Reopen();
    EXPECT_TRUE(log.Contains("Pipeline cache grew to 2048 MB, starting it over"));
    EXPECT_FALSE(fs::exists(folder / "big.meta"));
}

// Two runs are needed first: one to write the blob, another whose finished preload saves the pack.
// The last load shows that no copy in memory outlives Clear.
TEST_F(CacheStorage, ClearRemovesBlobsAndPack) {
    Reopen();
    db->FinishPreload();
    Write(BlobType::Bin, "revision", "r1");
    db->WaitIdle();
    Reopen();
    db->FinishPreload();
    db->WaitIdle();
    ASSERT_TRUE(fs::exists(PackPath()));
    db->Clear();
    EXPECT_FALSE(fs::exists(PackPath()));
    EXPECT_FALSE(fs::exists(folder / "revision.bin"));
    EXPECT_EQ(Bytes(BlobType::Bin, "revision"), "");
}

TEST_F(CacheStorage, AnUnusableFolderLeavesTheStoreClosedWithOneWarning) {
    WriteFile(temp.Path() / "not_a_folder", "x");
    // The cache root is now a regular file, so no folder can be made below it. The store must stay
    // closed and refuse writes, and say so once.
    config.cache_root = temp.Path() / "not_a_folder";
    Reopen();
    EXPECT_FALSE(db->IsOpen());
    EXPECT_EQ(log.Count("running without a pipeline cache"), 1u);
    EXPECT_FALSE(db->WriteVector(BlobType::Bin, "profile", std::vector<u8>{1}));
}

TEST_F(CacheStorage, NamesOfEveryLengthReadTheSameFromFilesPreloadAndPack) {
    // Short names are put together on the stack for the lookup, long ones on the heap (the
    // buffer holds 96 characters: a name of 91 and ".meta" fill it).
    const std::vector<std::string> names{"p", std::string(91, 'a'), std::string(92, 'b'),
                                         std::string(93, 'c'), std::string(200, 'd')};
    Reopen();
    db->FinishPreload();
    for (const std::string& name : names) {
        Write(BlobType::Meta, name, name.substr(0, 5));
    }
    db->WaitIdle();
    // The first pass reads the files, as the preload is over. The Reopen after it preloads from
    // files, and the second pass then saves the pack. The third pass reads what came from the
    // pack, and the final Reopen leaves the log that is checked after the loop.
    for (const bool preloaded : {false, true, true}) { // files, then the preload, then the pack
        for (const std::string& name : names) {
            EXPECT_EQ(Bytes(BlobType::Meta, name), name.substr(0, 5)) << name.size();
            // Only the .meta file exists, so the same name under another type has to be missing:
            // the lookup must compare the extension too.
            EXPECT_EQ(Bytes(BlobType::Spirv, name), "") << name.size(); // another type's
        }
        if (preloaded) {
            db->FinishPreload();
            db->WaitIdle();
        }
        Reopen();
    }
    EXPECT_TRUE(log.Contains("5 of them from the pack"));
}

// A name with a parent step is refused when writing and reads as missing when loading.
TEST_F(CacheStorage, NamesThatLeaveTheFolderAreRefused) {
    Reopen();
    db->FinishPreload();
    EXPECT_FALSE(db->WriteVector(BlobType::Bin, "../outside", std::vector<u8>{1}));
    EXPECT_EQ(Bytes(BlobType::Bin, "../outside"), "");
}

// Archive entries as Python's zipfile reads them: "name size compress_type" lines.
std::string ListArchive(const fs::path& archive) {
    // testzip reads each entry and checks its CRC, so a broken archive ends the script with an
    // error, which the pclose check turns into a test failure.
    const std::string command = "python3 -c \"import sys, zipfile\n"
                                "z = zipfile.ZipFile(sys.argv[1])\n"
                                "assert z.testzip() is None\n"
                                "for i in z.infolist(): print(i.filename, i.file_size, "
                                "i.compress_type)\" " +
                                archive.string();
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        // A line longer than the buffer arrives in pieces, which the appending joins again.
        while (std::fgets(buffer, sizeof(buffer), pipe)) {
            out += buffer;
        }
        EXPECT_EQ(::pclose(pipe), 0);
    }
    return out;
}

// The same calls as in folder mode, with one zip in place of folder and pack. The archive is
// listed only after Close, when the queued writes are done.
TEST_F(CacheStorage, ArchiveModeKeepsBlobsInOneZip) {
    config.archived = true;
    Reopen();
    ASSERT_TRUE(db->IsOpen());
    EXPECT_EQ(db->FolderPath(), config.cache_root / "CUSA00001.zip");
    db->FinishPreload();
    Write(BlobType::Key, "g_0x0000000000000001", "graphics");
    Write(BlobType::Spirv, "0x0000000000000002", std::string(10, 's'));
    Write(BlobType::Key, "g_0x0000000000000001", "graphics v2"); // overwrites
    db->Close();
    // Deflated (8), each blob with its 8-byte hash; one entry per name.
    EXPECT_EQ(ListArchive(config.cache_root / "CUSA00001.zip"),
              "g_0x0000000000000001.key 19 8\n0x0000000000000002.spv 18 8\n");

    Reopen();
    EXPECT_FALSE(log.Contains("not found or archive is corrupted"));
    std::vector<u32> words;
    db->LoadVector(BlobType::Spirv, "0x0000000000000002", words);
    EXPECT_EQ(words.size(), 2u);
    std::vector<std::string> keys;
    db->ForEach(BlobType::Key, [&](std::vector<u8>&& b) { keys.emplace_back(b.begin(), b.end()); });
    EXPECT_EQ(keys, std::vector<std::string>{"graphics v2"});
    EXPECT_EQ(Bytes(BlobType::Meta, "absent"), "");
    EXPECT_TRUE(log.Contains("File absent.meta is not found in the archive"));
    db->Close();

    // A damaged archive is replaced by an empty one.
    WriteFile(config.cache_root / "CUSA00001.zip", "PK\x03\x04 not really");
    Reopen();
    EXPECT_TRUE(log.Contains("is not found or archive is corrupted"));
    // The old key is gone together with the damaged archive, but the store stays usable: the write
    // that follows ends up in a new valid zip.
    EXPECT_EQ(Bytes(BlobType::Key, "g_0x0000000000000001"), "");
    Write(BlobType::Bin, "profile", "p");
    db->Close();
    EXPECT_EQ(ListArchive(config.cache_root / "CUSA00001.zip"), "profile.bin 9 8\n");
}

// A removed blob reads as missing at once (also from the preload of a packed folder) and at the
// next start, where the pack's stale copy is not used; removing a missing blob does nothing.
// Folder and archive alike; a blob written again after its removal is there.
TEST_F(CacheStorage, RemovedBlobsAreGoneNowAndAtTheNextStart) {
    for (const bool archived : {false, true}) {
        SCOPED_TRACE(archived ? "archive" : "folder");
        config.archived = archived;
        Reopen();
        db->FinishPreload();
        Write(BlobType::Key, "g_0x0000000000000001", "graphics");
        Write(BlobType::Meta, "0x0000000000000002", "stage");
        // Three opens prepare the folder case: this run writes the files, the next one packs them,
        // and the one after it preloads from the pack, so the removal meets a copy in memory, a
        // file and a pack entry.
        db->Close();
        Reopen(); // the folder's start writes its pack
        db->FinishPreload();
        Reopen();
        EXPECT_EQ(Bytes(BlobType::Meta, "0x0000000000000002"), "stage");
        db->Remove(BlobType::Meta, "0x0000000000000002"); // during the preload
        db->Remove(BlobType::Meta, "0x0000000000000003"); // never written
        db->FinishPreload();
        db->Remove(BlobType::Key, "g_0x0000000000000001");
        db->WaitIdle();
        EXPECT_EQ(Bytes(BlobType::Meta, "0x0000000000000002"), "");
        EXPECT_EQ(Bytes(BlobType::Key, "g_0x0000000000000001"), "");
        // Queued after the removal of the same name, so the two must take effect in call order or
        // the blob would be missing at the next start.
        Write(BlobType::Meta, "0x0000000000000002", "again");
        Reopen();
        std::vector<std::string> keys;
        db->ForEach(BlobType::Key,
                    [&](std::vector<u8>&& b) { keys.emplace_back(b.begin(), b.end()); });
        EXPECT_TRUE(keys.empty());
        EXPECT_EQ(Bytes(BlobType::Meta, "0x0000000000000002"), "again");
        EXPECT_FALSE(log.Contains("Couldn't remove"));
        db->Close();
    }
}

// The crash child: writes one blob over an existing one and is killed half-way.
TEST(CacheStorageChild, KilledMidWrite) {
    const char* root = std::getenv("VANTOR_STORE_CRASH_ROOT");
    if (!root) {
        GTEST_SKIP() << "run by CacheStorage.KillMidWriteLeavesTheOldBlob";
    }
    // SIGKILL can't be caught, so no destructor or cleanup runs and the half-written state stays
    // on disk as it is. The hook has to be set before the write it is to interrupt.
    Common::Host::SetAtomicWriteHookForTesting([](Common::Host::AtomicWriteStage stage,
                                                  const fs::path&) {
        if (stage == Common::Host::AtomicWriteStage::HalfWritten) {
            ::raise(SIGKILL);
        }
    });
    DataBase db;
    db.Open({.cache_root = root, .serial = "CUSA00001"});
    db.FinishPreload();
    db.WriteVector(BlobType::Meta, "blob", std::vector<u8>(4096, 'n'));
    db.Close();
}

// The old blob must survive whole: the next open finds the remains of the broken write, reports
// them, and sees no damaged blob.
TEST_F(CacheStorage, KillMidWriteLeavesTheOldBlob) {
    Reopen();
    db->FinishPreload();
    Write(BlobType::Meta, "blob", "old");
    db->Close();

    // The link names the running test program, so the child is this same binary with the filter
    // reduced to one test.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=CacheStorageChild.KilledMidWrite";
    const std::string root_env = "VANTOR_STORE_CRASH_ROOT=" + config.cache_root.string();
    // A copy of the environment with one variable more. This process's own environment stays
    // unchanged, so the child test keeps skipping here. The array borrows its strings, so root_env
    // has to live until the spawn, and both arrays must end with a null pointer.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        env.push_back(*e);
    }
    env.push_back(const_cast<char*>(root_env.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that skipped its test or finished the write would exit normally. Only death by
    // SIGKILL proves that the write was really interrupted, without which the checks below would
    // mean nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    Reopen();
    EXPECT_EQ(Bytes(BlobType::Meta, "blob"), "old");
    EXPECT_TRUE(log.Contains("left by an interrupted pipeline cache write"));
    EXPECT_FALSE(log.Contains("damaged"));
}

} // namespace
} // namespace Storage
