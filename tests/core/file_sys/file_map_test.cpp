/*
 * Checks the two ways in which an open file fills a guest memory range. Bytes of an archive entry
 * are copied into anonymous memory, while a host folder's file is handed on as a view of its
 * native handle. Both tests open a file through a mount table and call MapInto with callbacks that
 * log to a Calls object, then compare the logged order and arguments.
 */
#include "core/file_sys/mount_table.h"
#include "support/test_env.h"
#include <algorithm>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace Core::FileSys;
using Core::MemoryProt;

struct Calls {
    std::vector<std::string> order;
    u64 view_handle = 0;
    u64 view_offset = 0;
    MemoryProt prot = MemoryProt::NoAccess;
};

// The lambdas keep a reference to `calls`, so it must outlive the returned callbacks. They only
// log; the caller supplies memory wherever MapInto itself writes.
Core::FileMapCallbacks Record(Calls& calls, u64 handle) {
    Core::FileMapCallbacks callbacks;
    callbacks.host_handle = handle;
    callbacks.map_view = [&calls](VAddr, u64, u64 offset, MemoryProt prot, u64 h) {
        calls.order.push_back("view");
        calls.view_handle = h;
        calls.view_offset = offset;
        calls.prot = prot;
    };
    callbacks.map_anonymous = [&calls](VAddr, u64) { calls.order.push_back("anonymous"); };
    callbacks.protect = [&calls](VAddr, u64, MemoryProt prot) {
        calls.order.push_back("protect");
        calls.prot = prot;
    };
    return callbacks;
}

TEST(FileMapTest, ArchiveFilesCopyTheirBytesAndZeroTheRest) {
    MountTable table;
    table.Mount(::Test::FixturesDir() / "zar" / "game.zar", "/app0", true);
    auto file = table.OpenFile("/app0/data/hello.txt", FileAccessMode::Read);
    ASSERT_NE(file, nullptr);
    std::vector<u8> expected(23);
    ASSERT_EQ(file->Read(expected.data(), expected.size()), 23);

    // The 0xCC fill shows that the zeros checked below were really written.
    std::vector<u8> guest(4096, 0xCC);
    Calls calls;
    const auto address = reinterpret_cast<VAddr>(guest.data());
    // Offset 3 into 23 bytes leaves 20 to copy; the other 4076 bytes of the range must become
    // zero.
    ASSERT_TRUE(file->MapInto(address, guest.size(), 3, MemoryProt::CpuRead, Record(calls, 0)));
    EXPECT_EQ(calls.order, (std::vector<std::string>{"anonymous", "protect"}));
    EXPECT_EQ(calls.prot, MemoryProt::CpuRead);
    EXPECT_EQ(std::memcmp(guest.data(), expected.data() + 3, 20), 0);
    EXPECT_TRUE(std::all_of(guest.begin() + 20, guest.end(), [](u8 b) { return b == 0; }));
}

TEST(FileMapTest, HostFilesMapAViewThroughTheirHandle) {
    ::Test::TempDir temp;
    std::ofstream(temp.Path() / "data.bin") << "0123456789";
    MountTable table;
    table.Mount(temp.Path(), "/data", false);
    auto file = table.OpenFile("/data/data.bin", FileAccessMode::Read);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->GetNativeFile(), nullptr);
    const u64 handle = static_cast<u64>(file->GetNativeFile()->GetFileMapping());
    Calls calls;
    // Nothing touches address 0x10000, since the callbacks only log. Offset 0x2000 lies past the
    // ten-byte file and is still passed on unchanged.
    ASSERT_TRUE(
        file->MapInto(0x10000, 0x4000, 0x2000, MemoryProt::CpuReadWrite, Record(calls, handle)));
    EXPECT_EQ(calls.order, (std::vector<std::string>{"view"}));
    EXPECT_EQ(calls.view_handle, handle);
    EXPECT_EQ(calls.view_offset, 0x2000u);
    EXPECT_EQ(calls.prot, MemoryProt::CpuReadWrite);
}

} // namespace
