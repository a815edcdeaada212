// Every kernel entry that copies a record or buffer through a game pointer, handed an unmapped
// page, a record cut short by the end of a mapping and (for outputs) a read-only page: the
// console's EFAULT, the process alive, and a second call on the same descriptor or queue works
// (no lock left held).
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/time.h"
#include "file_fixture.h"
#include "support/bad_pages.h"
#include "threads/sync_fixture.h"
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <vector>

namespace Kernel = Libraries::Kernel;
using Kernel::KEvent;
using Kernel::OrbisKernelTimespec;
using Test::BadPointer;

namespace {

constexpr s64 Efault = static_cast<s32>(0x8002000E);
constexpr s32 PosixEfault = 14;

struct Row {
    const char* name;
    u64 size;    ///< bytes of the record or buffer the pointer names
    bool output; ///< the call writes through it: a read-only page is refused too
    bool posix;  ///< -1 with errno 14; else the status 0x8002000E
    std::function<s64(void*)> call;
    std::vector<u8> good_input{}; ///< what a good pointer's record holds for an input
};

template <typename T>
std::vector<u8> Bytes(const T& record) {
    std::vector<u8> bytes(sizeof(T));
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

class GuestPointers : public Test::KernelFileTest {
protected:
    void SetUp() override {
        KernelFileTest::SetUp();
        SyncTest::Symbols(); // the clocks are set up with the registration
        Kernel::SetCurrentThread(&self);
    }
    void TearDown() override {
        Kernel::SetCurrentThread(nullptr);
        KernelFileTest::TearDown();
    }

    Kernel::Pthread self;
    ::Test::BadPages pages;
};

TEST_F(GuestPointers, EveryEntryGivesEfaultAndStaysUsable) {
    WriteData("file", std::string(256, 'x'));
    for (int i = 0; i < 12; ++i) {
        WriteData("list/entry_with_a_rather_long_name_" + std::to_string(i), "y");
    }
    const s32 file = Open("/data/file", 2);
    const s32 dir = Open("/data/list");
    u64 eq = 0;
    ASSERT_EQ(Kernel::sceKernelCreateEqueue(&eq, "pointers"), 0);
    ASSERT_EQ(Kernel::sceKernelAddUserEvent(eq, 7), 0);
    const s32 kq = Kernel::kqueue();
    ASSERT_GE(kq, 0);
    std::array<u8, 64> scratch{};
    s32 count = 0;
    const u32 no_wait = 0;
    const OrbisKernelTimespec no_time{0, 0};

    const std::vector<Row> rows{
        {"sceKernelRead", 64, true, false,
         [&](void* p) { return Kernel::sceKernelRead(file, p, 64); }},
        {"sceKernelPread", 64, true, false,
         [&](void* p) { return Kernel::sceKernelPread(file, p, 64, 0); }},
        {"sceKernelWrite", 64, false, false,
         [&](void* p) { return Kernel::sceKernelWrite(file, p, 64); }},
        {"write to a device", 64, false, true, [&](void* p) { return Kernel::write(1, p, 64); }},
        {"_readv array", 2 * sizeof(Kernel::OrbisKernelIovec), false, true,
         [&](void* p) {
             return Kernel::_readv(file, static_cast<Kernel::OrbisKernelIovec*>(p), 2);
         },
         Bytes(std::array<Kernel::OrbisKernelIovec, 2>{
             {{scratch.data(), 32}, {scratch.data() + 32, 32}}})},
        {"_readv element", 64, true, true,
         [&](void* p) {
             const Kernel::OrbisKernelIovec iov[2]{{scratch.data(), 8}, {p, 64}};
             Kernel::lseek(file, 0, 0);
             return Kernel::_readv(file, iov, 2);
         }},
        {"_readv of a directory", 64, true, true,
         [&](void* p) {
             const Kernel::OrbisKernelIovec iov{p, 64};
             Kernel::lseek(dir, 0, 0);
             return Kernel::_readv(dir, &iov, 1);
         }},
        {"sceKernelStat", sizeof(Kernel::OrbisKernelStat), true, false,
         [&](void* p) {
             return static_cast<s64>(
                 Kernel::sceKernelStat("/data/file", static_cast<Kernel::OrbisKernelStat*>(p)));
         }},
        {"sceKernelFstat", sizeof(Kernel::OrbisKernelStat), true, false,
         [&](void* p) {
             return static_cast<s64>(
                 Kernel::sceKernelFstat(file, static_cast<Kernel::OrbisKernelStat*>(p)));
         }},
        {"sceKernelGetdents", 512, true, false,
         [&](void* p) {
             Kernel::lseek(dir, 0, 0);
             return Kernel::sceKernelGetdents(dir, p, 512);
         }},
        {"sceKernelWaitEqueue events", sizeof(KEvent), true, false,
         [&](void* p) {
             Kernel::sceKernelTriggerUserEvent(eq, 7, 0);
             return static_cast<s64>(
                 Kernel::sceKernelWaitEqueue(eq, static_cast<KEvent*>(p), 1, &count, &no_wait));
         }},
        {"sceKernelWaitEqueue count", sizeof(s32), true, false,
         [&](void* p) {
             Kernel::sceKernelTriggerUserEvent(eq, 7, 0);
             auto* events = reinterpret_cast<KEvent*>(scratch.data());
             return static_cast<s64>(
                 Kernel::sceKernelWaitEqueue(eq, events, 1, static_cast<s32*>(p), &no_wait));
         }},
        {"sceKernelWaitEqueue timeout", sizeof(u32), false, false,
         [&](void* p) {
             Kernel::sceKernelTriggerUserEvent(eq, 7, 0);
             auto* events = reinterpret_cast<KEvent*>(scratch.data());
             return static_cast<s64>(Kernel::sceKernelWaitEqueue(eq, events, 1, &count,
                                                                 static_cast<const u32*>(p)));
         },
         Bytes(no_wait)},
        {"kevent change list", sizeof(KEvent), false, true,
         [&](void* p) {
             return static_cast<s64>(
                 Kernel::kevent(kq, static_cast<KEvent*>(p), 1, nullptr, 0, nullptr));
         },
         Bytes(KEvent{9, static_cast<s16>(Kernel::EventFilter::User), Kernel::EV_ADD, 0, 0, 0})},
        {"kevent timeout", sizeof(OrbisKernelTimespec), false, true,
         [&](void* p) {
             auto* events = reinterpret_cast<KEvent*>(scratch.data());
             return static_cast<s64>(Kernel::kevent(
                 kq, nullptr, 0, events, 1, static_cast<const OrbisKernelTimespec*>(p)));
         },
         Bytes(no_time)},
        {"sceKernelAddHRTimerEvent", sizeof(OrbisKernelTimespec), false, false,
         [&](void* p) {
             return static_cast<s64>(Kernel::sceKernelAddHRTimerEvent(
                 eq, 3, static_cast<const OrbisKernelTimespec*>(p), 0));
         },
         Bytes(OrbisKernelTimespec{5, 0})},
        {"clock_gettime", sizeof(OrbisKernelTimespec), true, true,
         [&](void* p) {
             return static_cast<s64>(
                 Kernel::ClockGettime(0, static_cast<OrbisKernelTimespec*>(p)));
         }},
        {"sceKernelClockGettime", sizeof(OrbisKernelTimespec), true, false,
         [&](void* p) {
             using Fn = s32 (*)(s32, OrbisKernelTimespec*);
             return static_cast<s64>(SyncTest::Fn<Fn>("sceKernelClockGettime")(
                 4, static_cast<OrbisKernelTimespec*>(p)));
         }},
        {"sceKernelNanosleep request", sizeof(OrbisKernelTimespec), false, false,
         [&](void* p) {
             return static_cast<s64>(
                 Kernel::sceKernelNanosleep(static_cast<OrbisKernelTimespec*>(p), nullptr));
         },
         Bytes(no_time)},
        {"sceKernelNanosleep remainder", sizeof(OrbisKernelTimespec), true, false,
         [&](void* p) {
             return static_cast<s64>(
                 Kernel::sceKernelNanosleep(&no_time, static_cast<OrbisKernelTimespec*>(p)));
         }},
    };

    for (const Row& row : rows) {
        for (const BadPointer kind :
             {BadPointer::Unmapped, BadPointer::CutShort, BadPointer::ReadOnly}) {
            if (kind == BadPointer::ReadOnly && !row.output) {
                continue;
            }
            SCOPED_TRACE(std::string{row.name} + ", " + ::Test::BadPointerName(kind));
            Errno() = 0;
            const s64 result = row.call(pages.Get(kind, row.size));
            if (row.posix) {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(Errno(), PosixEfault);
            } else {
                EXPECT_EQ(result, Efault);
            }
            // The same call with a good pointer: nothing was left locked or broken.
            alignas(16) std::array<u8, 1024> good{};
            std::copy(row.good_input.begin(), row.good_input.end(), good.begin());
            EXPECT_GE(row.call(good.data()), 0) << "errno " << Errno();
        }
    }
    EXPECT_EQ(Kernel::sceKernelDeleteEqueue(eq), 0);
    Close(kq);
    Close(dir);
    Close(file);
}

} // namespace
