// Guest C library streams on real files through the kernel's file calls, and the library's
// lock words.
#include "../kernel/file_fixture.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/libc_internal/libc_io.h"
#include "core/libraries/libc_internal/libc_mutex.h"
#include <cerrno>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace Libc = Libraries::LibcInternal;
namespace Kernel = Libraries::Kernel;
using Libc::FileStream;
namespace Mode = Libc::StreamMode;

namespace {

// Counts the kernel calls the streams make, and can make writes fail.
struct CallCounter {
    // The counters are static because the hooks are installed as plain function pointers and have
    // no object to reach. SetUp clears them for each test.
    static inline int reads = 0;
    static inline int seeks = 0;
    static inline bool fail_writes = false;
    // Holds the call table as it was before the hooks went in. The hooks forward through this
    // copy; going through the live table they would call themselves without end.
    static inline Libc::StreamFileCalls real{};

    static s64 Read(s32 fd, void* buf, u64 n) {
        ++reads;
        return real.read(fd, buf, n);
    }
    static s64 Seek(s32 fd, s64 offset, s32 whence) {
        ++seeks;
        return real.lseek(fd, offset, whence);
    }
    // A failing write reports a negative value and leaves the file untouched.
    static s64 Write(s32 fd, const void* buf, u64 n) {
        return fail_writes ? -static_cast<s64>(0x80020005) : real.write(fd, buf, n);
    }
};

class LibcStreams : public Test::KernelFileTest {
protected:
    void SetUp() override {
        KernelFileTest::SetUp();
        // A stream's lock records its owner, so this host thread gets a guest thread record before
        // any stream is opened.
        Kernel::SetCurrentThread(&self);
        // The copy must be taken before the three assignments below, or it would hold the hooks
        // instead of the real calls.
        CallCounter::real = Libc::FileCalls();
        CallCounter::reads = 0;
        CallCounter::seeks = 0;
        CallCounter::fail_writes = false;
        Libc::FileCalls().read = &CallCounter::Read;
        Libc::FileCalls().lseek = &CallCounter::Seek;
        Libc::FileCalls().write = &CallCounter::Write;
        // Each digit equals its own offset, so a character read back tells the position it came
        // from.
        WriteData("ten.bin", "0123456789");
    }
    void TearDown() override {
        // The table is shared by the whole process, so the real calls go back in before another
        // test can use it.
        Libc::FileCalls() = CallCounter::real;
        // self dies with the fixture, so the thread must stop pointing at it first.
        Kernel::SetCurrentThread(nullptr);
        KernelFileTest::TearDown();
    }

    Kernel::Pthread self{};
};

TEST_F(LibcStreams, ModeTextsAndTableIndices) {
    struct Case {
        const char* mode;
        u16 bits;
    };
    // "b" adds 0x20 to the bits of "r" and "+" adds 0x02, while a repeated "b" changes nothing:
    // "rbb" equals "rb".
    const Case cases[] = {{"r", 0x0081}, {"rb", 0x00A1}, {"r+", 0x0083},
                          {"w", 0x009A}, {"a+", 0x0097}, {"rbb", 0x00A1}};
    for (const Case& c : cases) {
        FileStream* s = Libc::OpenStream("/data/ten.bin", c.mode);
        ASSERT_NE(s, nullptr) << c.mode;
        EXPECT_EQ(s->mode, c.bits) << c.mode;
        // The first stream takes index 5; a closed one's index is handed out again.
        EXPECT_EQ(s->index, 5) << c.mode;
        EXPECT_EQ(Libc::Fclose(s), 0);
        // The "w" case empties the file, so the ten digits are put back for the next one.
        WriteData("ten.bin", "0123456789");
    }
    // A successful call need not clear errno, so it is zeroed to keep an old value from passing
    // the checks below.
    Errno() = 0;
    EXPECT_EQ(Libc::OpenStream("/data/ten.bin", "x"), nullptr);
    EXPECT_EQ(Errno(), EINVAL);
    EXPECT_EQ(Libc::OpenStream("/data/missing.bin", "r"), nullptr);
    EXPECT_NE(Errno(), 0);
    FileStream* again = Libc::OpenStream("/data/ten.bin", "r");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->index, 5) << "failed opens give their record back";
    EXPECT_EQ(Libc::Fclose(again), 0);
}

// Indices 5 to 255 make 251 streams, and 255 is the last number the index byte can hold.
TEST_F(LibcStreams, TableHolds251Streams) {
    std::vector<FileStream*> open;
    for (int i = 0; i < 251; ++i) {
        FileStream* s = Libc::OpenStream("/data/ten.bin", "r");
        ASSERT_NE(s, nullptr) << i;
        EXPECT_EQ(s->index, 5 + i);
        open.push_back(s);
    }
    Errno() = 0;
    // With the table full, the next open has to fail rather than take over a stream in use.
    EXPECT_EQ(Libc::OpenStream("/data/ten.bin", "r"), nullptr);
    EXPECT_EQ(Errno(), ENOMEM);
    // Other tests expect index 5 from their first open, so every record must be given back.
    for (FileStream* s : open) {
        EXPECT_EQ(Libc::Fclose(s), 0);
    }
}

TEST_F(LibcStreams, BufferedReadsToTheEnd) {
    FileStream* s = Libc::OpenStream("/data/ten.bin", "rb");
    ASSERT_NE(s, nullptr);
    char out[12] = {};
    // Twelve bytes are asked for and ten exist: two whole items of 4 count, yet the two bytes left
    // over are still copied to out.
    EXPECT_EQ(Libc::Fread(out, 4, 3, s), 2u) << "a partial last item is not counted";
    EXPECT_EQ(std::string(out, 10), "0123456789");
    EXPECT_NE(s->mode & Mode::OwnBuffer, 0);
    // The stream gets its own 64 KiB buffer by the first read, not from the caller, which the
    // OwnBuffer bit records.
    EXPECT_EQ(s->buffer_end - s->buffer_start, static_cast<std::ptrdiff_t>(64 * 1024));
    EXPECT_NE(s->mode & Mode::Eof, 0);
    // The count is remembered here so that the next read can be shown to make no kernel call at
    // all.
    const int reads = CallCounter::reads;
    EXPECT_EQ(Libc::Fread(out, 1, 1, s), 0u);
    EXPECT_EQ(CallCounter::reads, reads) << "end of file is remembered";

    // Nothing is buffered: a seek by 0 from here makes no lseek but clears end of file.
    EXPECT_EQ(Libc::Fseek(s, 0, 1), 0);
    EXPECT_EQ(CallCounter::seeks, 0);
    EXPECT_EQ(s->mode & Mode::Eof, 0);
    Errno() = 0;
    EXPECT_EQ(Libc::Fseek(s, 0, 3), -1);
    EXPECT_EQ(Errno(), EINVAL);
    EXPECT_EQ(Libc::Fseek(s, 0, -1), -1);

    // With buffered data not yet consumed, the position is corrected for it.
    EXPECT_EQ(Libc::Fseek(s, 2, 0), 0);
    EXPECT_EQ(Libc::Fread(out, 1, 3, s), 3u);
    EXPECT_EQ(std::string(out, 3), "234");
    // The read above left the stream at 5 while the kernel's offset is already at the file's end,
    // 10. Moving by 1 must lead to 6; without the correction it would lead to 11.
    EXPECT_EQ(Libc::Fseek(s, 1, 1), 0);
    EXPECT_EQ(Libc::Fread(out, 1, 1, s), 1u);
    EXPECT_EQ(out[0], '6');
    EXPECT_EQ(Libc::Fclose(s), 0);
}

TEST_F(LibcStreams, UnbufferedReadsGoThroughTheOneByteBuffer) {
    FileStream* s = Libc::OpenStream("/data/ten.bin", "r");
    ASSERT_NE(s, nullptr);
    // The bit is set before the first read, while the stream has no buffer yet.
    s->mode |= Mode::Unbuffered;
    char out[4] = {};
    EXPECT_EQ(Libc::Fread(out, 1, 3, s), 3u);
    EXPECT_EQ(std::string(out, 3), "012");
    EXPECT_EQ(s->buffer_start, &s->one_byte);
    // Without read-ahead, three bytes cost three kernel reads.
    EXPECT_EQ(CallCounter::reads, 3);
    EXPECT_EQ(Libc::Fclose(s), 0);
}

TEST_F(LibcStreams, FlushWritesTheGamesBufferedOutputOrFails) {
    FileStream* s = Libc::OpenStream("/data/out.bin", "w");
    ASSERT_NE(s, nullptr);
    // The game's own code fills the buffer.
    char buffer[8] = {'a', 'b', 'c'};
    // The pending output is what lies between buffer_start and next, here 3 bytes. The test does
    // not set OwnBuffer, as the array is its own and not the stream's to free.
    s->buffer_start = reinterpret_cast<u8*>(buffer);
    s->next = s->buffer_start + 3;
    s->mode |= Mode::LastWrite;
    // A null stream means every open one, so this flush has to find s by itself.
    EXPECT_EQ(Libc::Fflush(nullptr), 0);
    EXPECT_EQ(s->mode & Mode::LastWrite, 0);
    EXPECT_EQ(ReadHost(Data() / "out.bin"), "abc");

    s->next = s->buffer_start + 2;
    s->mode |= Mode::LastWrite;
    CallCounter::fail_writes = true;
    // A failed flush drops the two pending bytes: next returns to the start of the buffer and the
    // Error bit stays as the trace.
    EXPECT_EQ(Libc::Fflush(s), -1);
    EXPECT_NE(s->mode & Mode::Error, 0);
    EXPECT_EQ(s->next, s->buffer_start);
    // One new pending byte gives Fclose something to flush, so that its own write fails too.
    s->next = s->buffer_start + 1;
    s->mode |= Mode::LastWrite;
    EXPECT_EQ(Libc::Fclose(s), -1) << "a failing flush still closes";
    CallCounter::fail_writes = false;
    // Getting index 5 again proves that the failed close did release the record.
    FileStream* reused = Libc::OpenStream("/data/ten.bin", "r");
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(reused->index, 5);
    EXPECT_EQ(Libc::Fclose(reused), 0);
}

TEST_F(LibcStreams, LockNameNullStreamsAndAlteredRecords) {
    // A null path with descriptor 10 makes a stream around a given number; no file is opened for
    // it.
    FileStream* s = Libc::Foprep(nullptr, "r", Libc::Fofind(), 10, 0, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->fd, 10);
    ASSERT_NE(s->lock, nullptr);
    // The name carries the descriptor as eight uppercase hex digits: 10 becomes 0000000A.
    EXPECT_EQ(s->lock->name, "SceLibcI_FileFD:0x0000000A");
    // The same thread locks twice, which only a recursive lock allows, and the owner is gone only
    // after the matching second unlock.
    Libc::Lockfilelock(s);
    Libc::Lockfilelock(s);
    Libc::Unlockfilelock(s);
    Libc::Unlockfilelock(s);
    EXPECT_EQ(s->lock->m_owner.load(), nullptr);

    // The game moved the index byte: the record is only reset, never freed for another's slot.
    const u8 index = s->index;
    s->index = 77;
    Libc::Fofree(s);
    EXPECT_EQ(s->mode, 0);
    EXPECT_EQ(s->fd, -1);
    FileStream* next = Libc::Fofind();
    EXPECT_EQ(next, s) << "the reset record is free for reuse at its index";
    EXPECT_EQ(next->mode, 0xFF7F);
    // The saved index and the OwnRecord bit go back in so that this Fofree really releases the
    // record instead of just resetting it.
    next->mode = Mode::OwnRecord;
    next->index = index;
    Libc::Fofree(next);

    Errno() = 0;
    char out[4];
    EXPECT_EQ(Libc::Fseek(nullptr, 0, 0), -1);
    EXPECT_EQ(Libc::Fread(out, 1, 4, nullptr), 0u);
    EXPECT_EQ(Libc::Fspos(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(Libc::Frprep(nullptr), -1);
    EXPECT_EQ(Errno(), EBADF);
    Libc::Fofree(nullptr);
    EXPECT_EQ(Libc::Fclose(nullptr), -1);

    FileStream* closed = Libc::Fofind();
    ASSERT_NE(closed, nullptr);
    Errno() = 0;
    EXPECT_EQ(Libc::Fclose(closed), 0) << "a stream that is not open closes with EBADF";
    EXPECT_EQ(Errno(), EBADF);

    FileStream* huge = Libc::OpenStream("/data/ten.bin", "r");
    ASSERT_NE(huge, nullptr);
    // 2^40 times 2^40 is 2^80, whose low 64 bits are all 0, so the product alone cannot reveal the
    // overflow.
    EXPECT_EQ(Libc::Fread(out, std::size_t{1} << 40, std::size_t{1} << 40, huge), 0u);
    EXPECT_EQ(CallCounter::reads, 0) << "an overflowing size x count reads nothing";
    EXPECT_EQ(Libc::Fclose(huge), 0);
}

class LibcLocks : public ::testing::Test {
protected:
    void SetUp() override { Kernel::SetCurrentThread(&self); }
    void TearDown() override { Kernel::SetCurrentThread(nullptr); }

    // Runs body on another host thread with its own guest thread record.
    template <typename F>
    static void OnOtherThread(F body) {
        // The record lives on the new thread's stack and is detached before it goes away. Joining
        // before the return lets body capture the caller's locals by reference and makes its
        // results readable without a lock.
        std::thread other([&] {
            Kernel::Pthread record{};
            Kernel::SetCurrentThread(&record);
            body();
            Kernel::SetCurrentThread(nullptr);
        });
        other.join();
    }

    Kernel::Pthread self{};
};

TEST_F(LibcLocks, InitNamesAndRecursion) {
    Libc::LockWord word = nullptr;
    ASSERT_EQ(Libc::Mtxinit(&word, nullptr), 0);
    EXPECT_EQ(word->name, "SceLibcI");
    EXPECT_EQ(word->Type(), Kernel::PthreadMutexType::Recursive);
    EXPECT_EQ(Libc::Mtxlock(&word), 0);
    EXPECT_EQ(Libc::Mtxlock(&word), 0);
    EXPECT_EQ(Libc::Mtxunlock(&word), 0);
    EXPECT_EQ(Libc::Mtxunlock(&word), 0);
    EXPECT_EQ(Libc::Mtxdst(&word), 0);

    Libc::LockWord named = nullptr;
    ASSERT_EQ(Libc::Mtxinit(&named, "abcdefghijklmnopqrstuvwxyz0123"), 0);
    // The name is cut to 31 characters: 9 for the prefix with its underscore and 22 letters, a to
    // v.
    EXPECT_EQ(named->name, "SceLibcI_abcdefghijklmnopqrstuv");
    EXPECT_EQ(Libc::Mtxdst(&named), 0);
}

TEST_F(LibcLocks, StaticWordsOwnershipAndDestroy) {
    Libc::LockWord word = nullptr;
    // A null word is a lock never used: destroying it succeeds and unlocking it fails. The first
    // Mtxlock creates the mutex and stores it in the word.
    EXPECT_EQ(Libc::Mtxdst(&word), 0);
    EXPECT_EQ(Libc::Mtxunlock(&word), 1);
    EXPECT_EQ(Libc::Mtxlock(&word), 0);
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(Libc::Mtxlock(&word), 1) << "the default mutex is not recursive";

    // Starts at -1 so that a body that never ran cannot pass the check.
    s32 foreign_unlock = -1;
    OnOtherThread([&] { foreign_unlock = Libc::Mtxunlock(&word); });
    EXPECT_EQ(foreign_unlock, EPERM);

    Libc::LockWord held = word;
    // Destroying a held lock fails and leaves the word as it was, so the owner can still unlock
    // it.
    EXPECT_EQ(Libc::Mtxdst(&word), 1);
    EXPECT_EQ(word, held);
    EXPECT_EQ(Libc::Mtxunlock(&word), 0);
    EXPECT_EQ(Libc::Mtxdst(&word), 0);
    // A destroyed word holds a marker and not null. Null would make the next Mtxlock create a
    // fresh mutex; the marker makes it fail.
    EXPECT_EQ(reinterpret_cast<u64>(word), Kernel::MutexDestroyed);
    EXPECT_EQ(Libc::Mtxlock(&word), 1);
    EXPECT_EQ(Libc::Mtxdst(&word), 1);
}

// A word that names no mutex the library made (a stray value, a freed mutex's old address) is
// looked up, not followed: the lock calls refuse it as pthread_mutex_lock does.
TEST_F(LibcLocks, ForgedWordsAreRefusedNotFollowed) {
    // Readable zeroed memory would not crash a library that followed the word, so only a lookup of
    // known mutexes can turn it down. The other value is a plain stray number.
    std::vector<u8> lookalike(4096, 0);
    for (const u64 value : {u64{0xDEAD0000}, reinterpret_cast<u64>(lookalike.data())}) {
        SCOPED_TRACE(value);
        auto word = reinterpret_cast<Libc::LockWord>(value);
        EXPECT_EQ(Libc::Mtxlock(&word), 1);
        EXPECT_EQ(Libc::Mtxunlock(&word), 1);
        Libc::StreamLock(&word);
        Libc::StreamUnlock(&word);
        // The stream calls are judged by their effect: they must come back and leave the word
        // unchanged, with no new mutex stored in it.
        EXPECT_EQ(reinterpret_cast<u64>(word), value);
    }
}

} // namespace
