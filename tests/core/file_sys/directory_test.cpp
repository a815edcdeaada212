#include "core/file_sys/directories/normal_directory.h"
#include "core/file_sys/directories/pfs_directory.h"
#include "core/file_sys/mount_table.h"
#include "support/test_env.h"
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

namespace {

using namespace Core::Directories;

struct Record {
    u32 fileno;
    u16 reclen;
    u8 type;
    std::string name;
};

// Parses guest entry records, checking that each name is NUL-terminated inside its record.
std::vector<Record> ParseDirents(const u8* data, u64 size) {
    std::vector<Record> records;
    for (u64 at = 0; at < size;) {
        Record r{};
        std::memcpy(&r.fileno, data + at, 4);
        std::memcpy(&r.reclen, data + at + 4, 2);
        r.type = data[at + 6];
        const u8 namlen = data[at + 7];
        EXPECT_GE(r.reclen, 8u + namlen + 1);
        EXPECT_EQ(data[at + 8 + namlen], 0);
        r.name.assign(reinterpret_cast<const char*>(data + at + 8), namlen);
        records.push_back(r);
        if (r.reclen == 0) {
            break;
        }
        at += r.reclen;
    }
    return records;
}

std::vector<std::pair<std::string, bool>> ManyNames(int count) {
    std::vector<std::pair<std::string, bool>> names;
    for (int i = 0; i < count; ++i) {
        names.emplace_back("entry_with_a_longish_name_" + std::to_string(i), i % 3 == 0);
    }
    return names;
}

TEST(NormalDirectoryTest, RecordsFillWholeBlocks) {
    const auto names = ManyNames(40); // about 36 bytes each: several 512-byte blocks
    NormalDirectory dir{names};
    OrbisKernelStat st{};
    ASSERT_EQ(dir.fstat(&st), 0);
    EXPECT_EQ(st.st_mode, 0x41FF);
    EXPECT_EQ(st.st_blksize, 0x8000u);
    EXPECT_EQ(st.st_blocks, 8);
    ASSERT_GT(st.st_size, 512);
    EXPECT_EQ(st.st_size % 512, 0);

    std::vector<u8> buffer(st.st_size + 512);
    s64 base = -1;
    // A size just under two blocks copies one block only.
    ASSERT_EQ(dir.getdents(buffer.data(), 1023, &base), 512);
    EXPECT_EQ(base, 0);
    const s64 rest = dir.getdents(buffer.data() + 512, buffer.size(), &base);
    EXPECT_EQ(base, 512);
    EXPECT_EQ(rest, st.st_size - 512);
    EXPECT_EQ(dir.getdents(buffer.data(), buffer.size(), nullptr), 0);

    const auto records = ParseDirents(buffer.data(), st.st_size);
    ASSERT_EQ(records.size(), names.size());
    u64 at = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].name, names[i].first);
        EXPECT_EQ(records[i].type, names[i].second ? 4 : 8);
        EXPECT_EQ(records[i].reclen % 4, 0);
        // No record crosses a block boundary.
        EXPECT_EQ(at / 512, (at + records[i].reclen - 1) / 512);
        at += records[i].reclen;
        if (i > 0) {
            EXPECT_NE(records[i].fileno, records[i - 1].fileno);
        }
    }

    EXPECT_EQ(dir.lseek(0, 0), 0);
    EXPECT_EQ(dir.lseek(-1, 1), static_cast<s32>(0x80020016u));
    EXPECT_EQ(dir.lseek(0, 2), st.st_size);
    std::vector<u8> raw(16);
    OrbisKernelIovec iov[2] = {{raw.data(), 8}, {raw.data() + 8, 8}};
    EXPECT_EQ(dir.preadv(iov, 2, 0), 16);
    EXPECT_EQ(std::memcmp(raw.data(), buffer.data(), 16), 0);
    EXPECT_EQ(dir.read(raw.data(), raw.size()), 0); // the offset stayed at the end
}

TEST(PfsDirectoryTest, PackageRecordsConvertToEntryRecords) {
    const std::vector<std::pair<std::string, bool>> names = {
        {"eboot.bin", false}, {"sce_sys", true}, {"a", false}};
    PfsDirectory dir{names};
    OrbisKernelStat st{};
    ASSERT_EQ(dir.fstat(&st), 0);
    EXPECT_EQ(st.st_blksize, 0x10000u);
    EXPECT_EQ(st.st_blocks, 128);
    // Package records: name length + 17 rounded up to 8.
    EXPECT_EQ(st.st_size, 32 + 24 + 24);

    std::vector<u8> raw(st.st_size);
    ASSERT_EQ(dir.read(raw.data(), raw.size()), st.st_size);
    u32 type = 0, namelen = 0, reclen = 0;
    std::memcpy(&type, &raw[32 + 4], 4);
    std::memcpy(&namelen, &raw[32 + 8], 4);
    std::memcpy(&reclen, &raw[32 + 12], 4);
    EXPECT_EQ(type, 4u);
    EXPECT_EQ(namelen, 7u);
    EXPECT_EQ(reclen, 24u);

    ASSERT_EQ(dir.lseek(0, 0), 0);
    std::vector<u8> out(512);
    // Room for the first record only (20 bytes), then the rest.
    ASSERT_EQ(dir.getdents(out.data(), 30, nullptr), 20);
    s64 base = 0;
    const s64 more = dir.getdents(out.data() + 20, 512, &base);
    EXPECT_EQ(base, 32);
    EXPECT_EQ(more, 16 + 12);
    const auto records = ParseDirents(out.data(), 20 + more);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].name, "eboot.bin");
    EXPECT_EQ(records[0].type, 8);
    EXPECT_EQ(records[1].name, "sce_sys");
    EXPECT_EQ(records[1].type, 4);
    EXPECT_EQ(records[2].name, "a");
    EXPECT_EQ(dir.getdents(out.data(), 512, nullptr), 0);
}

// A read of zero bytes touches no buffer, even a null one, and keeps the position; a null
// buffer with a size is a fault.
TEST(DirectoryTest, ReadsOfNothingIntoNoBufferReturnZero) {
    const std::vector<std::pair<std::string, bool>> names = {{"a", false}, {"b", true}};
    NormalDirectory normal{names};
    PfsDirectory pfs{names};
    for (BaseDirectory* dir : {static_cast<BaseDirectory*>(&normal),
                               static_cast<BaseDirectory*>(&pfs)}) {
        EXPECT_EQ(dir->read(nullptr, 0), 0);
        EXPECT_EQ(dir->read(nullptr, 16), Core::FileSys::StatusFault);
        std::vector<u8> first(4);
        EXPECT_EQ(dir->read(first.data(), first.size()), 4);
        EXPECT_EQ(dir->lseek(0, 1), 4);
    }
}

// After a seek into the middle of a record, a name whose bytes look like a record header (a
// huge name length) is not taken for one: nothing is listed until the next real record.
TEST(PfsDirectoryTest, SeekIntoARecordListsNothing) {
    std::string tricky(8, 'x');
    tricky += std::string("\xff\xff\xff\xff\x10\x00\x00\x00", 8) + "tail";
    PfsDirectory dir{{{tricky, false}, {"next", false}}};
    std::vector<u8> out(512);
    ASSERT_EQ(dir.lseek(PfsDirectory::PfsHeaderSize, 0), PfsDirectory::PfsHeaderSize);
    EXPECT_EQ(dir.getdents(out.data(), out.size(), nullptr), 0);
    // From the start both records are listed, the first with its bytes intact.
    ASSERT_EQ(dir.lseek(0, 0), 0);
    const s64 size = dir.getdents(out.data(), out.size(), nullptr);
    const auto records = ParseDirents(out.data(), static_cast<u64>(size));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, tricky);
    EXPECT_EQ(records[1].name, "next");
}

TEST(DirectoryTest, CreateListsThroughTheMountTable) {
    ::Test::TempDir temp;
    std::filesystem::create_directories(temp.Path() / "base" / "folder");
    std::ofstream(temp.Path() / "base" / "file.txt") << "x";
    auto& mounts = Core::FileSys::GetMountTable();
    mounts.Mount(temp.Path() / "base", "/temp0", false);
    const auto dir = NormalDirectory::Create("/temp0");
    mounts.Unmount("/temp0");

    std::vector<u8> out(512);
    const s64 size = dir->getdents(out.data(), out.size(), nullptr);
    ASSERT_EQ(size, 512);
    auto records = ParseDirents(out.data(), size);
    std::sort(records.begin(), records.end(),
              [](const Record& a, const Record& b) { return a.name < b.name; });
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "file.txt");
    EXPECT_EQ(records[1].name, "folder");
    EXPECT_EQ(records[1].type, 4);
    // A path no mount holds lists nothing.
    EXPECT_EQ(PfsDirectory::Create("/nowhere")->getdents(out.data(), out.size(), nullptr), 0);
}

} // namespace
