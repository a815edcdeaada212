// Asynchronous I/O: ids, request states and results, poll, cancel, delete and waits.
#include "core/file_sys/devices/character_device.h"
#include "core/libraries/kernel/aio.h"
#include "file_fixture.h"
#include <cstring>
#include <future>
#include <latch>
#include <set>
#include <thread>

namespace Kernel = Libraries::Kernel;
using Kernel::OrbisKernelAioResult;
using Kernel::OrbisKernelAioRWRequest;

namespace {

// The numbers a poll can store in these tests; an id that was never used polls as 0. The results
// array is compared with unsigned literals instead, so 3u and 4u there mean the same as Completed
// and Aborted here.
constexpr s32 Processing = 2;
constexpr s32 Completed = 3;
constexpr s32 Aborted = 4;
// An error is a negative s32 whose low byte is the errno number: 0x0E is 14, 0x16 is 22 and 0x3C
// is 60. The cast states the change of sign, so that the constants compare equal to what the calls
// return.
constexpr s32 StatusFault = static_cast<s32>(0x8002000E);
constexpr s32 StatusInval = static_cast<s32>(0x80020016);
constexpr s32 StatusTimedOut = static_cast<s32>(0x8002003C);

// A device whose positional reads wait until the test lets them go, so a request stays in
// progress as long as the test needs.
class GateDevice final : public Core::Devices::CharacterDevice {
public:
    GateDevice() : CharacterDevice{0} {}
    // Counting down entered before blocking tells the test that the request is now inside the
    // device. Each latch starts at 1 and can't be reset, so one device serves one read. The buffer
    // isn't touched; returning nbytes reports a full transfer.
    s64 read(void*, u64 nbytes) override {
        entered.count_down();
        release.wait();
        return static_cast<s64>(nbytes);
    }
    s64 write(const void*, u64 nbytes) override { return static_cast<s64>(nbytes); }
    std::latch entered{1};
    std::latch release{1};
};

class KernelAio : public Test::KernelFileTest {
protected:
    // ResetAio lets each test count ids from 1, which the tests with fixed ids depend on. The base
    // set-up comes first because the file is written and opened through that fixture. The tests
    // both read and write through this descriptor.
    void SetUp() override {
        KernelFileTest::SetUp();
        Kernel::ResetAio();
        WriteData("aio.txt", "0123456789");
        fd = Open("/data/aio.txt", 0x2);
    }
    void TearDown() override {
        Close(fd);
        KernelFileTest::TearDown();
    }

    // Starting from -1, which is no request state, makes a poll that returns 0 without storing
    // anything visible to the caller's comparison.
    static s32 Poll(s32 id) {
        s32 state = -1;
        EXPECT_EQ(Kernel::sceKernelAioPollRequest(id, &state), 0);
        return state;
    }
    // A submission of zero requests still takes an id and completes it, so tests get a finished id
    // without any file access. The empty request is there only to give a pointer that isn't null.
    s32 SubmitEmptyRead() {
        OrbisKernelAioRWRequest none{};
        s32 id = -1;
        EXPECT_EQ(Kernel::sceKernelAioSubmitReadCommands(&none, 0, 0, &id), 0);
        return id;
    }

    s32 fd = -1;
    char buffer[16] = {};
    OrbisKernelAioResult results[3] = {};
    // The initializer runs before SetUp opens the file, so fd 0 marks the entry whose descriptor
    // the test fills in later. 900 is a descriptor that isn't open, which makes the second request
    // fail.
    OrbisKernelAioRWRequest GoodThenBad[2] = {
        {.offset = 2, .nbyte = 4, .buf = buffer, .result = &results[0], .fd = 0},
        {.offset = 0, .nbyte = 4, .buf = buffer, .result = &results[1], .fd = 900},
    };
};

TEST_F(KernelAio, IdsRunFromOneTo511ThenStartAgain) {
    for (s32 expected = 1; expected <= 511; ++expected) {
        ASSERT_EQ(SubmitEmptyRead(), expected);
    }
    // The 512th submission gets 1 again: the counter goes from 511 back to 1 and leaves out 0.
    EXPECT_EQ(SubmitEmptyRead(), 1);
}

TEST_F(KernelAio, ConcurrentSubmissionsNeverShareAnId) {
    std::vector<std::future<std::vector<s32>>> workers;
    for (int t = 0; t < 8; ++t) {
        workers.push_back(std::async(std::launch::async, [this] {
            std::vector<s32> ids;
            // 8 workers with 60 submissions each take 480 ids, fewer than the 511 available. The
            // counter can't start again during the test, so a repeated id means two threads were
            // given the same one.
            for (int i = 0; i < 60; ++i) {
                ids.push_back(SubmitEmptyRead());
            }
            return ids;
        }));
    }
    std::set<s32> all;
    for (auto& worker : workers) {
        // get() waits for the worker and passes on an exception it threw. It can be called once
        // per future, and the vector it returns lives until the inner loop ends.
        for (const s32 id : worker.get()) {
            EXPECT_TRUE(all.insert(id).second) << "id " << id << " given twice";
        }
    }
    EXPECT_EQ(all.size(), 480u);
}

TEST_F(KernelAio, GoodThenBadRequestStates) {
    for (auto& request : GoodThenBad) {
        if (request.fd == 0) {
            request.fd = fd;
        }
    }
    s32 id = -1;
    // The results are complete when the call returns, so they are checked without a wait. Four
    // bytes from offset 2 of "0123456789" give "2345".
    ASSERT_EQ(Kernel::sceKernelAioSubmitReadCommands(GoodThenBad, 2, 0, &id), 0);
    EXPECT_EQ(results[0].return_value, 4);
    EXPECT_EQ(results[0].state, 3u);
    EXPECT_EQ(std::string(buffer, 4), "2345");
    // The failed request stores its error sign-extended to 64 bits: 0x80020009 as a negative s32
    // becomes 0xFFFFFFFF80020009.
    EXPECT_EQ(static_cast<u64>(results[1].return_value), 0xFFFFFFFF80020009ULL);
    EXPECT_EQ(results[1].state, 4u);
    EXPECT_EQ(Poll(id), Completed) << "the read form completes its id whatever failed";

    // The buffer still holds "2345" from the read. With new bytes in it, the write at offset 2
    // replaces just those four characters, giving "01WXYZ6789".
    std::memcpy(buffer, "WXYZ", 4);
    ASSERT_EQ(Kernel::sceKernelAioSubmitWriteCommands(GoodThenBad, 2, 0, &id), 0);
    EXPECT_EQ(results[0].return_value, 4);
    EXPECT_EQ(results[1].state, 4u);
    EXPECT_EQ(Poll(id), Aborted) << "the write form ends with its last request's state";
    EXPECT_EQ(ReadHost(Data() / "aio.txt"), "01WXYZ6789");
}

TEST_F(KernelAio, MultipleFormsGiveEachRequestAnId) {
    OrbisKernelAioRWRequest requests[3];
    for (int i = 0; i < 3; ++i) {
        // Request i reads one byte at offset i into buffer + i, so the three separate requests
        // together build "012".
        requests[i] = {.offset = i, .nbyte = 1, .buf = buffer + i, .result = &results[i], .fd = fd};
    }
    s32 ids[3] = {};
    ASSERT_EQ(Kernel::sceKernelAioSubmitReadCommandsMultiple(requests, 3, 0, ids), 0);
    EXPECT_EQ(std::vector<s32>(ids, ids + 3), std::vector<s32>({1, 2, 3}));
    EXPECT_EQ(std::string(buffer, 3), "012");
    // Only the last request is broken, and only its id ends as Aborted. Here a failure belongs to
    // one id, while the single-id write form gives the whole batch one state.
    requests[2].fd = 900;
    ASSERT_EQ(Kernel::sceKernelAioSubmitWriteCommandsMultiple(requests, 3, 0, ids), 0);
    EXPECT_EQ(std::vector<s32>(ids, ids + 3), std::vector<s32>({4, 5, 6}));
    s32 states[3] = {};
    ASSERT_EQ(Kernel::sceKernelAioPollRequests(ids, 3, states), 0);
    EXPECT_EQ(std::vector<s32>(states, states + 3),
              std::vector<s32>({Completed, Completed, Aborted}));
}

TEST_F(KernelAio, PollCancelAndDelete) {
    EXPECT_EQ(Poll(7), 0) << "never used";
    s32 state = -1;
    // Cancelling works on an id that was never submitted and leaves it Aborted for later polls. Id
    // 0 is the exception: the call reports Processing, but its stored state stays 0.
    EXPECT_EQ(Kernel::sceKernelAioCancelRequest(7, &state), 0);
    EXPECT_EQ(state, Aborted);
    EXPECT_EQ(Poll(7), Aborted);
    EXPECT_EQ(Kernel::sceKernelAioCancelRequest(0, &state), 0);
    EXPECT_EQ(state, Processing);
    EXPECT_EQ(Poll(0), 0) << "id 0 is left alone";

    const s32 id = SubmitEmptyRead();
    s32 ret = -1;
    EXPECT_EQ(Kernel::sceKernelAioDeleteRequest(id, &ret), 0);
    EXPECT_EQ(ret, 0);
    // A deleted id isn't returned to the unused state 0; it polls as Aborted.
    EXPECT_EQ(Poll(id), Aborted);

    const s32 ids[] = {8, 9};
    s32 states[2] = {};
    EXPECT_EQ(Kernel::sceKernelAioCancelRequests(ids, 2, states), 0);
    // The second entry is the one checked, here and in rets, which shows that the array forms go
    // past their first id.
    EXPECT_EQ(states[1], Aborted);
    s32 rets[2] = {-1, -1};
    EXPECT_EQ(Kernel::sceKernelAioDeleteRequests(ids, 2, rets), 0);
    EXPECT_EQ(rets[1], 0);
}

TEST_F(KernelAio, BadPointersAndIds) {
    s32 id = 0;
    s32 state = 0;
    const u32 wait = 100;
    struct Case {
        const char* name;
        s32 result;
        s32 want;
    };
    // The calls run while this table is built, so the loop below only compares stored results.
    // Every row has one wrong argument and otherwise usable ones, so the status can be traced to
    // that argument.
    const Case cases[] = {
        {"submit without requests", Kernel::sceKernelAioSubmitReadCommands(nullptr, 1, 0, &id),
         StatusFault},
        {"submit without id", Kernel::sceKernelAioSubmitWriteCommands(GoodThenBad, 1, 0, nullptr),
         StatusFault},
        {"multiple without ids",
         Kernel::sceKernelAioSubmitReadCommandsMultiple(GoodThenBad, 1, 0, nullptr), StatusFault},
        {"poll without state", Kernel::sceKernelAioPollRequest(1, nullptr), StatusFault},
        {"delete without result", Kernel::sceKernelAioDeleteRequest(1, nullptr), StatusFault},
        {"wait without state", Kernel::sceKernelAioWaitRequest(1, nullptr, &wait), StatusFault},
        {"poll id 512", Kernel::sceKernelAioPollRequest(512, &state), StatusInval},
        {"cancel id -1", Kernel::sceKernelAioCancelRequest(-1, &state), StatusInval},
        {"delete id 1 << 30", Kernel::sceKernelAioDeleteRequest(1 << 30, &state), StatusInval},
        {"wait id 600", Kernel::sceKernelAioWaitRequest(600, &state, &wait), StatusInval},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.want);
    }
    // Id 1 is in range and 512 is one past the last, so a single bad id makes the array call fail.
    const s32 ids[] = {1, 512};
    s32 states[2] = {};
    EXPECT_EQ(Kernel::sceKernelAioPollRequests(ids, 2, states), StatusInval);
    EXPECT_EQ(Kernel::sceKernelAioWaitRequests(ids, 2, states, 1, &wait), StatusInval);
}

TEST_F(KernelAio, WaitsOnCompletedAndInProgressRequests) {
    const s32 done = SubmitEmptyRead();
    s32 state = -1;
    EXPECT_EQ(Kernel::sceKernelAioWaitRequest(done, &state, nullptr), 0)
        << "a completed id returns at once without reading the wait time";
    EXPECT_EQ(state, Completed);

    // A request held inside its submit call stays in progress.
    auto& handles = Core::FileSys::GetHandleTable();
    // The slot is filled in by hand with type, device and open flag, so that a submission with
    // this descriptor reaches the gate device.
    const s32 gate_fd = handles.CreateHandle();
    const auto device = std::make_shared<GateDevice>();
    handles.GetFile(gate_fd)->type = Core::FileSys::FileType::Device;
    handles.GetFile(gate_fd)->device = device;
    handles.GetFile(gate_fd)->is_opened = true;
    OrbisKernelAioRWRequest held{
        .offset = 0, .nbyte = 4, .buf = buffer, .result = &results[0], .fd = gate_fd};
    s32 held_id = -1;
    // The submit call blocks until the gate opens, so it needs its own thread. Until join() the
    // checks must not return early: destroying a joinable std::thread ends the process, which is
    // why only EXPECT forms are used in between.
    std::thread submitter{[&] { Kernel::sceKernelAioSubmitReadCommands(&held, 1, 0, &held_id); }};
    // Once entered has counted down, the request is known to be in progress. held_id belongs to
    // the submitting thread until the join, so the id is worked out as the one after done.
    device->entered.wait();
    const s32 pending = done + 1;
    EXPECT_EQ(Poll(pending), Processing);

    const u32 short_wait = 200;
    EXPECT_EQ(Kernel::sceKernelAioWaitRequest(pending, &state, &short_wait), StatusTimedOut);
    EXPECT_EQ(state, Processing);
    EXPECT_EQ(Kernel::sceKernelAioWaitRequest(pending, &state, nullptr), StatusFault)
        << "a wait that must sleep needs its wait time";
    const s32 ids[] = {pending, done};
    s32 states[2] = {};
    // Mode 1 times out although the second id is already complete, so one finished request isn't
    // enough to end this wait.
    EXPECT_EQ(Kernel::sceKernelAioWaitRequests(ids, 2, states, 1, &short_wait), StatusTimedOut);
    EXPECT_EQ(states[0], Processing);
    EXPECT_EQ(states[1], Completed) << "states reached so far are stored";

    // The gate must open before the unlimited wait and the join, or both would block forever. The
    // submitter may still be finishing its read when the wait starts, so the wait has to last
    // until the state changes.
    device->release.count_down();
    const u32 no_limit = 0;
    EXPECT_EQ(Kernel::sceKernelAioWaitRequests(ids, 2, states, 2, &no_limit), 0);
    EXPECT_EQ(states[0], Completed);
    submitter.join();
    EXPECT_EQ(held_id, pending);
    handles.DeleteHandle(gate_fd);
}

} // namespace
