#include "core/file_sys/handle_table.h"
#include "core/file_sys/host_file.h"
#include "core/memory/memory_fixture.h"
#include "core/memory_handle_table_lookup.h"
#include "support/test_env.h"
#include <cstdio>
#include <gtest/gtest.h>

namespace {

using Core::MemoryMapFlags;
using Core::MemoryProt;
using Core::FileSys::FileAccessMode;
namespace Status = Core::VmmStatus;

constexpr u64 Page = 0x4000;
constexpr VAddr Base = 0x200000000ULL;

// Guest files opened through the real descriptor table and host files.
class HandleTableFiles : public ::Test::MemoryTest {
protected:
    void SetUp() override {
        MemoryTest::SetUp();
        mm->SetFileLookup(&table_lookup);
        path = dir.Path() / "data.bin";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        for (int i = 0; i < 100; ++i) {
            std::fputc(i, f);
        }
        std::fclose(f);
    }

    s32 Open(FileAccessMode mode, Core::FileSys::FileType type = Core::FileSys::FileType::Regular) {
        auto& table = Core::FileSys::GetHandleTable();
        const s32 fd = table.CreateHandle();
        auto record = table.GetFile(fd);
        record->type = type;
        record->file = std::make_unique<Core::FileSys::HostFile>(path, mode);
        record->is_opened = true;
        return fd;
    }

    s32 MapFd(s32 fd, MemoryProt prot) {
        VAddr out = 0;
        return mm->MapFile(&out, Base, Page, prot, MemoryMapFlags::Fixed, fd, 0);
    }

    Core::HandleTableFileLookup table_lookup;
    ::Test::TempDir dir;
    std::filesystem::path path;
};

TEST_F(HandleTableFiles, ReadOnlyFileIsCopiedWithoutWrite) {
    const s32 fd = Open(FileAccessMode::Read);
    ASSERT_EQ(MapFd(fd, MemoryProt::CpuReadWrite), Status::Ok);
    EXPECT_EQ(Vma(Base).prot, MemoryProt::CpuRead);
    EXPECT_EQ(Peek(Base + 98, 4), (std::vector<u8>{98, 99, 0, 0}));
}

TEST_F(HandleTableFiles, ReadWriteFileIsShared) {
    const s32 fd = Open(FileAccessMode::ReadWrite);
    ASSERT_EQ(MapFd(fd, MemoryProt::CpuReadWrite), Status::Ok);
    EXPECT_EQ(Vma(Base).prot, MemoryProt::CpuReadWrite);
    EXPECT_EQ(host->At(Base)->kind, ::Test::FakeHost::Kind::File);
    EXPECT_EQ(host->At(Base + 0x1000)->kind, ::Test::FakeHost::Kind::Anonymous);
}

TEST_F(HandleTableFiles, ClosedAndOtherDescriptorsAreRefused) {
    const s32 closed = Open(FileAccessMode::Read);
    Core::FileSys::GetHandleTable().DeleteHandle(closed);
    const s32 directory = Open(FileAccessMode::Read, Core::FileSys::FileType::Directory);
    EXPECT_EQ(MapFd(closed, MemoryProt::CpuRead), Status::BadDescriptor);
    EXPECT_EQ(MapFd(directory, MemoryProt::CpuRead), Status::BadDescriptor);
    EXPECT_TRUE(Vma(Base).IsFree());
}

} // namespace
