/*
 * Checks the table that hands out guest file descriptors and the records behind them. The first
 * tests run on one thread and cover slot reuse, searches over the records and the three standard
 * devices. The last one has threads open, read and close archive files through one shared table.
 * Its safety rests on two things: a record's mutex guards its file and fields, and a reference
 * from GetFile keeps the record alive after its descriptor is deleted.
 */
#include "core/file_sys/devices/base_device.h"
#include "core/file_sys/handle_table.h"
#include "core/file_sys/mount_table.h"
#include "support/test_env.h"
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using namespace Core::FileSys;

TEST(HandleTableTest, ReusesTheLowestFreeSlot) {
    HandleTable table;
    EXPECT_EQ(table.CreateHandle(), 0);
    EXPECT_EQ(table.CreateHandle(), 1);
    EXPECT_EQ(table.CreateHandle(), 2);
    EXPECT_EQ(table.CreateHandle(), 3);
    // Slots are freed in the order 2, 1 but come back as 1, 2, so the lowest number wins and not
    // the latest freed. With both taken again the table grows to 4.
    table.DeleteHandle(2);
    table.DeleteHandle(1);
    EXPECT_EQ(table.GetFile(1), nullptr);
    EXPECT_EQ(table.CreateHandle(), 1);
    EXPECT_EQ(table.CreateHandle(), 2);
    EXPECT_EQ(table.CreateHandle(), 4);

    // Bad descriptors are no records, and deleting one changes nothing.
    for (s32 bad : {-1, 5, 1 << 30}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(table.GetFile(bad), nullptr);
        table.DeleteHandle(bad);
    }
    // Slots 0 to 4 are still in use, so the bad deletes above freed nothing.
    EXPECT_EQ(table.CreateHandle(), 5);

    const auto record = table.GetFile(3);
    ASSERT_NE(record, nullptr);
    // A new record is a closed regular file with no IFile attached; whoever created the handle
    // fills it in.
    EXPECT_FALSE(record->is_opened);
    EXPECT_EQ(record->type, FileType::Regular);
    EXPECT_EQ(record->file, nullptr);
}

TEST(HandleTableTest, LooksUpByHostPathAndListsSockets) {
    HandleTable table;
    for (int i = 0; i < 4; ++i) {
        table.CreateHandle();
    }
    table.GetFile(1)->host_path = "/h/a";
    table.GetFile(3)->host_path = "/h/a";
    table.GetFile(2)->type = FileType::Socket;
    table.GetFile(3)->type = FileType::Socket;
    // Records 1 and 3 share the path, and the lower descriptor is the one found.
    EXPECT_EQ(table.FindByHostPath("/h/a"), table.GetFile(1));
    EXPECT_EQ(table.FindByHostPath("/h/b"), nullptr);
    EXPECT_EQ(table.GetSocketFds(), (std::vector<s32>{2, 3}));
    EXPECT_EQ(GetFileTypeName(FileType::Equeue), "Equeue");
    EXPECT_EQ(GetFileTypeName(FileType::Regular), "Regular");
}

TEST(HandleTableTest, StandardHandlesAreLoggerDevices) {
    HandleTable table;
    table.CreateStdHandles();
    const char* paths[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    for (s32 fd = 0; fd < 3; ++fd) {
        SCOPED_TRACE(fd);
        const auto record = table.GetFile(fd);
        ASSERT_NE(record, nullptr);
        EXPECT_TRUE(record->is_opened);
        EXPECT_EQ(record->type, FileType::Device);
        EXPECT_EQ(record->guest_path, paths[fd]);
        ASSERT_NE(record->device, nullptr);
        // The returned count covers all ten bytes passed in, 4 + 2 + 4, line break included.
        EXPECT_EQ(record->device->write("line\r\nrest", 10), 10);
        EXPECT_EQ(record->device->fsync(), 0);
        char buf[4];
        EXPECT_EQ(record->device->read(buf, sizeof(buf)), static_cast<s32>(0x80020009u));
        EXPECT_EQ(record->device->ioctl(0, nullptr), static_cast<s32>(0x80020019u));
    }
    // The standard handles occupy 0 to 2, so the first descriptor for anything else is 3.
    EXPECT_EQ(table.CreateHandle(), 3);
}

// Readers hold strong references, so closes on other threads never free a record (or its
// open archive file) under them.
TEST(HandleTableTest, ConcurrentOpenReadClose) {
    MountTable mounts;
    mounts.Mount(::Test::FixturesDir() / "zar" / "game.zar", "/app0", true);
    HandleTable table;
    table.CreateStdHandles();

    constexpr int Threads = 6;
    constexpr int Rounds = 60;
    std::atomic<bool> failed{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<u8> buffer(4096);
            for (int round = 0; round < Rounds; ++round) {
                // For a given round number, three of the six threads open and three read. The
                // threads are not kept in step, so the two kinds of work also overlap across
                // rounds.
                if ((t + round) % 2 == 0) {
                    // Open, read and close our own descriptor.
                    const s32 fd = table.CreateHandle();
                    auto record = table.GetFile(fd);
                    {
                        // Other threads can find the record as soon as CreateHandle returns, so
                        // its file and path are set under its mutex.
                        std::scoped_lock lock{record->mutex};
                        record->file =
                            mounts.OpenFile("/app0/data/nested/big.bin", FileAccessMode::Read);
                        record->guest_path = "/app0/data/nested/big.bin";
                        record->is_opened = record->file != nullptr;
                    }
                    if (!record->is_opened) {
                        failed = true;
                        return;
                    }
                    table.DeleteHandle(fd);
                    // Still ours to use after the close.
                    std::scoped_lock lock{record->mutex};
                    // A reader may have moved the shared position first. It seeks to 70,000 and
                    // reads up to 4096 bytes, leaving 74,096, so a full read here needs a file of
                    // at least 78,192 bytes.
                    if (record->file->Read(buffer.data(), buffer.size()) != 4096) {
                        failed = true;
                    }
                } else {
                    // Read whatever another thread has open right now.
                    for (s32 fd = 3; fd < 3 + Threads; ++fd) {
                        auto record = table.GetFile(fd);
                        if (!record || !record->is_opened) {
                            continue;
                        }
                        std::scoped_lock lock{record->mutex};
                        if (record->file) {
                            // Seek and read happen under one lock, so no other thread can move the
                            // position between them.
                            record->file->Seek(70'000, 0);
                            if (record->file->Read(buffer.data(), buffer.size()) < 0) {
                                failed = true;
                            }
                            ++reads;
                        }
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The flag is checked after the joins, when no worker can still set it.
    EXPECT_FALSE(failed);
    // Every descriptor opened above was closed again: only the standard handles remain.
    for (s32 fd = 3; fd < 3 + Threads; ++fd) {
        EXPECT_EQ(table.GetFile(fd), nullptr);
    }
    EXPECT_NE(table.GetFile(2), nullptr);
}

} // namespace
