// The audio-output library on the recording back end: argument checks, handles and port ids,
// the hand-over slot and its waits, pacing, volumes, port state, closing under a waiter, the
// cutscene skip's time scale and unreadable buffers. Port threads are emulated kernel threads.

#include "core/cutscene_skip.h"
#include "core/libraries/audio/audioout.h"
#include "core/libraries/audio/audioout_error.h"
#include "core/libraries/kernel/time.h"
#include "core/loader/symbols_resolver.h"
#include "support/bad_pages.h"
#include "support/log_capture.h"
#include "support/recording_audio_out.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace AudioOut = Libraries::AudioOut;
using namespace AudioOut;
using namespace std::chrono_literals;

namespace {

// The process clock the ports stamp and pace with, started as the program starts it (its
// frequency is measured once, before the first reading).
const bool ProcessClockStarted = [] {
    // The resolver is a throwaway: registering the time functions is wanted for its effect of
    // starting the clock, and the symbols it collects are dropped. As the initialiser of a
    // namespace-scope constant, this runs before the tests do.
    Core::Loader::SymbolsResolver symbols;
    Libraries::Kernel::RegisterTime(&symbols);
    return Libraries::Kernel::sceKernelGetProcessTime() < 60'000'000;
}();

// These codes go in the low byte of the open call's last argument. With 256 frames, stereo takes
// 512 samples and eight channels take 2048.
constexpr u32 S16Stereo = 1;
constexpr u32 S16_8CH = 2;

// Each test gets a freshly initialised library whose back end writes into a record that the test
// can read. The record is shared between the two, so it stays valid whichever of them lets go
// first.
class AudioOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetForTests();
        record = std::make_shared<::Test::AudioRecord>();
        // The back end has to be in place before sceAudioOutInit, because a library that is
        // already running keeps the one it started with.
        SetBackendForTests(std::make_unique<::Test::RecordingAudioOut>(record));
        ASSERT_EQ(sceAudioOutInit(), 0);
    }
    void TearDown() override {
        // The time scale is a process-wide value. Restoring it here covers a test that a failed
        // assertion ended early, which would otherwise leave the next tests running fast.
        Core::CutsceneSkip::g_time_scale.store(1.0f);
        ResetForTests();
    }

    // User 1, index 0 and 48000 Hz are fixed. The handle or error code comes back unchecked, so
    // tests can also use this for opens that must fail.
    static s32 Open(OrbisAudioOutPort type, u32 length = 256, u32 format = S16Stereo) {
        return sceAudioOutOpen(1, type, 0, length, 48000, format);
    }
    static s32 Main(u32 length = 256, u32 format = S16Stereo) {
        return Open(OrbisAudioOutPort::Main, length, format);
    }

    // Ports in the record are numbered in the order they were opened, not by port id, and they
    // stay listed after they are closed.
    std::shared_ptr<::Test::AudioRecord> record;
};

// Builds a rising ramp, so neighbouring samples differ and a shifted, cut or swapped buffer is
// noticed. The count is in samples: a stereo port of 512 frames needs 1024.
std::vector<s16> Tone(u32 samples, s16 start) {
    std::vector<s16> buffer(samples);
    for (u32 i = 0; i < samples; ++i) {
        buffer[i] = static_cast<s16>(start + i);
    }
    return buffer;
}

// A plain TEST, because the fixture would initialise the library. The handles are well formed but
// name ports that are not open, so the expected code also shows that the initialisation check
// comes before the port checks.
TEST(AudioOutUninitialised, WorkingFunctionsRefuseAndStubsAnswerZero) {
    ResetForTests();
    u64 time = 0;
    OrbisAudioOutPortState state{};
    OrbisAudioOutSystemState system{};
    const s32 volume = 0;
    const OrbisAudioOutOutputParam param{0x20000000, 0, 0};
    const s32 results[] = {
        sceAudioOutOpen(1, OrbisAudioOutPort::Main, 0, 256, 48000, 1),
        sceAudioOutClose(0x20000000),
        sceAudioOutOutput(0x20000000, nullptr),
        sceAudioOutOutputs(&param, 1),
        sceAudioOutSetVolume(0x20000000, 1, &volume),
        sceAudioOutGetLastOutputTime(0x20000000, &time),
        sceAudioOutGetPortState(0x20000000, &state),
        sceAudioOutGetSystemState(&system),
        sceAudioOutSetMixLevelPadSpk(0x20040011, 0),
    };
    for (const s32 result : results) {
        EXPECT_EQ(result, ORBIS_AUDIO_OUT_ERROR_NOT_INIT);
    }
    // Mastering init answers without the library being initialised, yet it still looks at its
    // flag: 0 is accepted and 1 refused.
    EXPECT_EQ(sceAudioOutMasteringInit(0), 0);
    EXPECT_EQ(sceAudioOutMasteringInit(1), ORBIS_AUDIO_OUT_ERROR_INVALID_FLAG);
}

TEST_F(AudioOutTest, ASecondInitIsRefusedAndKeepsTheFirstBackEnd) {
    auto other = std::make_shared<::Test::AudioRecord>();
    // The replacement is offered while the library runs. The port opened below must appear in the
    // first record and leave this one empty.
    SetBackendForTests(std::make_unique<::Test::RecordingAudioOut>(other));
    EXPECT_EQ(sceAudioOutInit(), ORBIS_AUDIO_OUT_ERROR_ALREADY_INIT);
    ASSERT_GE(Main(), 0);
    EXPECT_EQ(record->Ports().size(), 1u);
    EXPECT_TRUE(other->Ports().empty());
}

TEST_F(AudioOutTest, OpenChecksItsArgumentsInOrder) {
    struct Case {
        const char* name;
        s32 type;
        s32 index;
        u32 length;
        u32 rate;
        u32 param;
        s32 want; ///< 0: a handle
    };
    // 2304 is nine times 256, so it fails for being over 2048 and not for its step. In the last
    // column but one, the low byte is the format and the bits from 16 up are attributes: 0x20001
    // is format 1 with attribute 2, refused on type 0 and accepted on type 3. The final row has
    // two wrong values and must report the size.
    constexpr Case Cases[] = {
        {"256 frames", 0, 0, 256, 48000, 1, 0},
        {"2048 frames", 0, 0, 2048, 48000, 1, 0},
        {"0 frames", 0, 0, 0, 48000, 1, ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE},
        {"128 frames", 0, 0, 128, 48000, 1, ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE},
        {"255 frames", 0, 0, 255, 48000, 1, ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE},
        {"257 frames", 0, 0, 257, 48000, 1, ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE},
        {"300 frames", 0, 0, 300, 48000, 1, ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE},
        {"2304 frames", 0, 0, 2304, 48000, 1, ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE},
        {"44100 Hz", 0, 0, 256, 44100, 1, ORBIS_AUDIO_OUT_ERROR_INVALID_SAMPLE_FREQ},
        {"index 1", 0, 1, 256, 48000, 1, 0},
        {"type 5", 5, 0, 256, 48000, 1, ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE},
        {"mix to main on Main", 0, 0, 256, 48000, 0x20001, ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT},
        {"mix to main on Personal", 3, 0, 256, 48000, 0x20001, 0},
        {"attribute 3 on Personal", 3, 0, 256, 48000, 0x30001,
         ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT},
        {"bit 28 on Voice", 2, 0, 256, 48000, 0x10000001, ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT},
        {"bit 28 on Main", 0, 0, 256, 48000, 0x10000001, 0},
        {"format 8", 0, 0, 256, 48000, 8, ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT},
        {"size before rate", 0, 0, 100, 44100, 1, ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.name);
        const s32 handle = sceAudioOutOpen(1, static_cast<OrbisAudioOutPort>(c.type), c.index,
                                           c.length, c.rate, c.param);
        // Closing at once keeps the rows independent: type 0 has a limited number of ports, and an
        // open left behind would count against later rows.
        if (c.want == 0) {
            ASSERT_GE(handle, 0);
            EXPECT_EQ(sceAudioOutClose(handle), 0);
        } else {
            EXPECT_EQ(handle, c.want);
        }
    }
    // Five rows expect a handle, and the record keeps closed ports, so five entries mean that the
    // refused opens never got as far as the back end.
    EXPECT_TRUE(record->Ports().size() == 5u) << "a refused open made a back end";
}

TEST_F(AudioOutTest, HandlesCarryTheTypeAndTheLowestFreeIdOfItsRange) {
    std::vector<s32> mains;
    for (int i = 0; i < 8; ++i) {
        mains.push_back(Main());
        // A handle is 0x20 in the top byte, the port type in bits 16 to 23 and the port id in the
        // low byte. Main is type 0 with ids 0 to 7.
        EXPECT_EQ(mains.back(), 0x20000000 + i);
    }
    // The ninth Main port is refused although other ids are free, because each type draws from its
    // own range. Below, 0x207E0016 is type 0x7E with id 22, and 0x20040011 is type 4 with id 17.
    EXPECT_EQ(Main(), ORBIS_AUDIO_OUT_ERROR_PORT_FULL);
    EXPECT_EQ(Open(OrbisAudioOutPort::Audio3d), 0x207E0016);
    EXPECT_EQ(Open(OrbisAudioOutPort::Bgm), 0x20010008);
    EXPECT_EQ(Open(OrbisAudioOutPort::Bgm), ORBIS_AUDIO_OUT_ERROR_PORT_FULL);
    EXPECT_EQ(Open(OrbisAudioOutPort::PadSpk), 0x20040011);
    EXPECT_EQ(Open(OrbisAudioOutPort::Aux), 0x207F0017);
    EXPECT_EQ(sceAudioOutClose(mains[3]), 0);
    // The lowest free id is given out again, so the handle of a closed port can come back naming a
    // new one.
    EXPECT_EQ(Main(), 0x20000003);
}

TEST_F(AudioOutTest, BadHandlesAreRefusedByEveryPortFunction) {
    ASSERT_EQ(Main(), 0x20000000);
    s32 volume = 100;
    u64 time = 0;
    OrbisAudioOutPortState state{};
    struct Case {
        const char* name;
        s32 handle;
        s32 want;
    };
    // Each row passes the checks before the one it fails. 0x19 is id 25, one past the last. Type
    // byte 5 comes with id 0, which is open, so just the type is wrong. The last row is well
    // formed but names a port nobody opened.
    constexpr Case Cases[] = {
        {"magic 0x21", 0x21000000, ORBIS_AUDIO_OUT_ERROR_INVALID_PORT},
        {"no magic", 0, ORBIS_AUDIO_OUT_ERROR_INVALID_PORT},
        {"port id 25", 0x20000019, ORBIS_AUDIO_OUT_ERROR_INVALID_PORT},
        {"type byte 5", 0x20050000, ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE},
        {"free port 1", 0x20000001, ORBIS_AUDIO_OUT_ERROR_NOT_OPENED},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sceAudioOutOutput(c.handle, nullptr), c.want);
        EXPECT_EQ(sceAudioOutSetVolume(c.handle, 1, &volume), c.want);
        const OrbisAudioOutOutputParam param{c.handle, 0, 0};
        EXPECT_EQ(sceAudioOutOutputs(&param, 1), c.want);
        // The queries do not test the type byte.
        const s32 query = c.want == ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE ? 0 : c.want;
        // For the handle 0x20050000 the queries go by the id alone and find the open port 0, hence
        // the expected 0.
        EXPECT_EQ(sceAudioOutGetLastOutputTime(c.handle, &time), query);
        EXPECT_EQ(sceAudioOutGetPortState(c.handle, &state), query);
    }
    // Type byte 14 passes the test and reaches port 0.
    EXPECT_EQ(sceAudioOutOutput(0x200E0000, nullptr), 0);
    EXPECT_EQ(sceAudioOutSetMixLevelPadSpk(0x20000000, 0), ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE);
    // Closing does test the type byte, so port 0 is still open for the proper close that follows.
    EXPECT_EQ(sceAudioOutClose(0x20050000), ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE);
    EXPECT_EQ(sceAudioOutClose(0x20000000), 0);
    EXPECT_EQ(sceAudioOutClose(0x20000000), ORBIS_AUDIO_OUT_ERROR_NOT_OPENED);
}

TEST_F(AudioOutTest, BuffersReachTheBackEndWholeAndInOrder) {
    const s32 handle = Main(512);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(sceAudioOutOutput(handle, nullptr), 0) << "an idle port waits for nothing";
    const auto first = Tone(1024, 0);
    const auto second = Tone(1024, 5000);
    // The single-port call returns samples over all channels, 512 frames times 2, while
    // sceAudioOutOutputs returns frames.
    EXPECT_EQ(sceAudioOutOutput(handle, first.data()), 1024);
    EXPECT_EQ(sceAudioOutOutput(handle, second.data()), 1024);
    // A null buffer queues nothing and waits until the slot is empty. The buffer taken from it may
    // still be on its way to the record, hence the bounded wait that follows.
    EXPECT_EQ(sceAudioOutOutput(handle, nullptr), 0);
    ASSERT_TRUE(record->WaitForBuffers(0, 2, 2s));
    const auto port = record->Ports()[0];
    ASSERT_EQ(port.buffers.size(), 2u);
    // 512 frames of two 2-byte samples are 2048 bytes.
    EXPECT_EQ(std::memcmp(port.buffers[0].bytes.data(), first.data(), 2048), 0);
    EXPECT_EQ(std::memcmp(port.buffers[1].bytes.data(), second.data(), 2048), 0);
    u64 time = 0;
    EXPECT_EQ(sceAudioOutGetLastOutputTime(handle, &time), 0);
    // Stamped just after the back end took the buffer.
    EXPECT_GE(time, port.buffers[1].time_us);
    // A stamp within one second of the record's own time also shows that both use the same clock
    // and the same unit, microseconds.
    EXPECT_LT(time, port.buffers[1].time_us + 1'000'000);
}

TEST_F(AudioOutTest, LastOutputTimeIsZeroUntilABufferPlayed) {
    const s32 handle = Main();
    // Starting from 123 proves that the zero is written by the call and not left over.
    u64 time = 123;
    EXPECT_EQ(sceAudioOutGetLastOutputTime(handle, &time), 0);
    EXPECT_EQ(time, 0u);
    EXPECT_EQ(sceAudioOutGetLastOutputTime(handle, nullptr), ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER);
}

TEST_F(AudioOutTest, PortsArePacedToTheirPeriod) {
    // 200 buffers of 1024 frames are handed over 21.333 ms apart. The intervals are judged by
    // their median, which a busy machine does not move: a port thread that wakes late makes
    // one long interval and catches up with short ones (the pacing debt keeps the schedule),
    // and a feeding thread that comes late finds the slot free and makes one interval of two
    // periods. A port that is not paced, or paced to another period, moves the median.
    const s32 handle = Main(1024);
    const auto samples = Tone(2048, 0);
    u32 late = 0;
    for (int i = 0; i < 200; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(sceAudioOutOutput(handle, samples.data()), 2048);
        // A call that has to wait for the slot takes far longer than 500 microseconds, so a quick
        // return means the slot was free. The first call is left out because it finds the slot
        // empty anyway.
        if (i > 0 && std::chrono::steady_clock::now() - start < 500us) {
            ++late;
        }
    }
    ASSERT_EQ(sceAudioOutOutput(handle, nullptr), 0);
    ASSERT_TRUE(record->WaitForBuffers(0, 200, 2s));
    const auto buffers = record->Ports()[0].buffers;
    ASSERT_EQ(buffers.size(), 200u);
    std::vector<double> intervals;
    for (std::size_t i = 1; i < buffers.size(); ++i) {
        intervals.push_back(static_cast<double>(buffers[i].time_us - buffers[i - 1].time_us));
    }
    // 200 buffers give 199 intervals, an odd number, so the element at index 99 is the exact
    // median and nth_element can stop without sorting the rest.
    std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2,
                     intervals.end());
    const double median = intervals[intervals.size() / 2];
    // 1024 frames at 48000 Hz last 21333.3 microseconds, so the accepted median lies between about
    // 20267 and 22400.
    const double period_us = 1024 * 1e6 / 48000.0;
    EXPECT_GE(median, period_us * 0.95) << late << " calls found the slot free";
    EXPECT_LE(median, period_us * 1.05) << late << " calls found the slot free";
    EXPECT_LT(late, 100u) << "the port took buffers faster than its period";
}

TEST_F(AudioOutTest, OutputsQueuesOneBufferPerPortOrNone) {
    const s32 a = Main(512);
    const s32 b = Main(512);
    const s32 small = Main(256);
    const auto left = Tone(1024, 1);
    const auto right = Tone(1024, 3000);
    const OrbisAudioOutOutputParam both[] = {{a, 0, reinterpret_cast<u64>(left.data())},
                                             {b, 0, reinterpret_cast<u64>(right.data())}};
    // The result is the frame count of one port, 512, however many ports are named.
    EXPECT_EQ(sceAudioOutOutputs(both, 2), 512);
    // Entries with a null pointer wait for their ports' slots to empty and queue nothing, just as
    // a null buffer does in the single call.
    const OrbisAudioOutOutputParam drain[] = {{a, 0, 0}, {b, 0, 0}};
    EXPECT_EQ(sceAudioOutOutputs(drain, 2), 512);
    ASSERT_TRUE(record->WaitForBuffers(0, 1, 2s));
    ASSERT_TRUE(record->WaitForBuffers(1, 1, 2s));
    EXPECT_EQ(std::memcmp(record->Ports()[1].buffers[0].bytes.data(), right.data(), 2048), 0);

    // Naming one port twice is refused, even when there is nothing to queue.
    const OrbisAudioOutOutputParam twice[] = {{a, 0, 0}, {a, 0, 0}};
    EXPECT_EQ(sceAudioOutOutputs(twice, 2), ORBIS_AUDIO_OUT_ERROR_INVALID_PORT);
    // Ports served by one call must have the same length; here 512 frames meet 256.
    const OrbisAudioOutOutputParam sizes[] = {{a, 0, reinterpret_cast<u64>(left.data())},
                                              {small, 0, reinterpret_cast<u64>(left.data())}};
    EXPECT_EQ(sceAudioOutOutputs(sizes, 2), ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE);
    EXPECT_EQ(sceAudioOutOutputs(both, 0), ORBIS_AUDIO_OUT_ERROR_PORT_FULL);
    // The array holds two entries, so a count of 26 must be refused before the entries are read.
    // Zero gives the same code.
    EXPECT_EQ(sceAudioOutOutputs(both, 26), ORBIS_AUDIO_OUT_ERROR_PORT_FULL);
    EXPECT_EQ(sceAudioOutOutputs(nullptr, 1), ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER);
    // Three periods of a 512-frame port, 10.7 ms each, fit in less than 33 ms, so a buffer queued
    // by mistake would have had time to reach the record.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(record->BufferCount(0), 1u) << "a refused call queued a buffer";
    EXPECT_EQ(record->BufferCount(2), 0u);
}

TEST_F(AudioOutTest, OutputsNamingPortsInOppositeOrdersOnTwoThreadsBothFinish) {
    const s32 a = Main(256);
    const s32 b = Main(256);
    const auto samples = Tone(512, 0);
    const u64 data = reinterpret_cast<u64>(samples.data());
    // Each round needs both slots, and the two threads name them in opposite orders. If the locks
    // were taken in the order of the entries, each thread could hold one port and wait for the
    // other. A failure is returned as false, since the fatal assertions cannot be used in a
    // function that returns a value.
    const auto feed = [&](s32 first, s32 second) {
        const OrbisAudioOutOutputParam param[] = {{first, 0, data}, {second, 0, data}};
        for (int i = 0; i < 40; ++i) {
            if (sceAudioOutOutputs(param, 2) != 256) {
                return false;
            }
        }
        return true;
    };
    auto one = std::async(std::launch::async, feed, a, b);
    auto two = std::async(std::launch::async, feed, b, a);
    // Each port gets 80 buffers of 5.33 ms, about 0.43 s in all, so ten seconds is ample even on a
    // slow machine.
    ASSERT_EQ(one.wait_for(10s), std::future_status::ready) << "deadlock";
    ASSERT_EQ(two.wait_for(10s), std::future_status::ready) << "deadlock";
    EXPECT_TRUE(one.get());
    EXPECT_TRUE(two.get());
}

TEST_F(AudioOutTest, ClosingAPortWakesItsWaiterWithNotOpened) {
    // The waiter must be waiting on the port when it closes: a buffer is queued right after the
    // thread took one, so the next waits most of a period. Should the thread take it first on a
    // busy machine, the round is run again.
    ::Test::LogCapture log;
    bool seen = false;
    for (int round = 0; round < 10 && !seen; ++round) {
        // 2048 frames is the longest period a port can have, 42.7 ms, which gives the close below
        // the widest window.
        const s32 handle = Main(2048);
        ASSERT_GE(handle, 0);
        const auto samples = Tone(4096, 0);
        ASSERT_EQ(sceAudioOutOutput(handle, samples.data()), 4096);
        // The drain returns once the port thread has taken the first buffer. The buffer queued
        // next then fills the slot for most of a period, so the waiter's own call has to block.
        ASSERT_EQ(sceAudioOutOutput(handle, nullptr), 0);
        ASSERT_EQ(sceAudioOutOutput(handle, samples.data()), 4096);
        auto waiter = std::async(std::launch::async,
                                 [&] { return sceAudioOutOutput(handle, samples.data()); });
        // Long enough for the new thread to reach its wait, and short against the 42.7 ms period
        // that keeps the slot full.
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(sceAudioOutClose(handle), 0);
        ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
        const s32 result = waiter.get();
        // The error alone is not enough: a waiter that starts late and finds the port already
        // closed gets the same code. The log message tells that it was woken while waiting.
        if (result == ORBIS_AUDIO_OUT_ERROR_NOT_OPENED &&
            log.Contains("closed while waiting for drain")) {
            seen = true;
        } else {
            // The round missed its moment: either the slot came free and the buffer was queued,
            // giving 4096, or the port was closed before the wait began.
            EXPECT_TRUE(result == 4096 || result == ORBIS_AUDIO_OUT_ERROR_NOT_OPENED) << result;
        }
        // Without this, a message from an earlier round could be counted for a later one.
        log.Clear();
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(sceAudioOutClose(0x20000000), ORBIS_AUDIO_OUT_ERROR_NOT_OPENED);
}

TEST_F(AudioOutTest, UnreadableBuffersAreRefusedAndQueueNothing) {
    const s32 handle = Main(256);
    const s32 other = Main(256);
    ::Test::BadPages pages;
    const auto good = Tone(512, 0);
    ::Test::ForEachBadPointer("buffer", false, [&](::Test::BadPointer kind) {
        const void* bad = pages.Get(kind, 1024);
        EXPECT_EQ(sceAudioOutOutput(handle, bad), ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER);
        // The good entry comes first on purpose. It must not be queued when the second one is
        // refused, so all buffers have to be checked before the first is handed over; the empty
        // record of the second port confirms it at the end.
        const OrbisAudioOutOutputParam param[] = {{other, 0, reinterpret_cast<u64>(good.data())},
                                                  {handle, 0, reinterpret_cast<u64>(bad)}};
        EXPECT_EQ(sceAudioOutOutputs(param, 2), ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER);
        // Here the entry array itself is unreadable; its two entries take 32 bytes.
        EXPECT_EQ(sceAudioOutOutputs(
                      static_cast<const OrbisAudioOutOutputParam*>(pages.Get(kind, 32)), 2),
                  ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER);
        const s32* volume = static_cast<const s32*>(pages.Get(kind, 4));
        EXPECT_EQ(sceAudioOutSetVolume(handle, 1, volume), ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER);
    });
    ::Test::ForEachBadPointer("state", true, [&](::Test::BadPointer kind) {
        EXPECT_EQ(sceAudioOutGetPortState(
                      handle, static_cast<OrbisAudioOutPortState*>(pages.Get(kind, 16))),
                  ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER);
        EXPECT_EQ(sceAudioOutGetLastOutputTime(handle, static_cast<u64*>(pages.Get(kind, 8))),
                  ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER);
    });
    // Several periods of 5.33 ms, enough for a buffer queued by mistake to show up in the record.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(record->BufferCount(0), 0u);
    EXPECT_EQ(record->BufferCount(1), 0u);
}

TEST_F(AudioOutTest, SetVolumeGivesTheValueToTheFlaggedChannels) {
    const s32 handle = Main(256, S16_8CH);
    const s32 half = 16384;
    // The flags set bits 0, 2 and 8. Channels 0 and 2 get the one value passed, and bit 8, past
    // the eight channels, is ignored without an error.
    EXPECT_EQ(sceAudioOutSetVolume(handle, 5 | 0x100, &half), 0);
    const s32 too_loud = 32769;
    EXPECT_EQ(sceAudioOutSetVolume(handle, 1, &too_loud), ORBIS_AUDIO_OUT_ERROR_INVALID_VOLUME);
    const s32 full = 32768;
    // No flag is set, so no channel changes, but the call is accepted and the back end is still
    // given the volumes again. That is why the third entry equals the second.
    EXPECT_EQ(sceAudioOutSetVolume(handle, 0, &full), 0);
    const s32 negative = -1;
    // There is an upper limit of 32768 but no lower one: -1 is accepted and stored for channel 1.
    EXPECT_EQ(sceAudioOutSetVolume(handle, 2, &negative), 0);
    EXPECT_EQ(sceAudioOutSetVolume(handle, 1, nullptr), ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER);
    const auto volumes = record->Ports()[0].volumes;
    ASSERT_EQ(volumes.size(), 4u) << "open, then every accepted call";
    const std::array<s32, 8> full_all{32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768};
    EXPECT_EQ(volumes[0], full_all);
    const std::array<s32, 8> flagged{16384, 32768, 16384, 32768, 32768, 32768, 32768, 32768};
    EXPECT_EQ(volumes[1], flagged);
    EXPECT_EQ(volumes[2], flagged);
    EXPECT_EQ(volumes[3][1], -1);
}

TEST_F(AudioOutTest, PadSpeakerPortsPlayAtTheSwitchPercentage) {
    struct Case {
        const char* text;
        s32 want;
    };
    // The number is read from the front of the text: leading space and a sign are allowed, and
    // what follows the digits is dropped. Text without a number gives 0, not the default of 25,
    // and the result is held between 0 and 200.
    constexpr Case Cases[] = {{nullptr, 25}, {"", 25},   {"100", 100}, {"250", 200},
                              {"-5", 0},     {"abc", 0}, {" 40x", 40}, {"+7", 7}};
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.text ? c.text : "unset");
        EXPECT_EQ(PadSpkVolumePercentOf(c.text), c.want);
    }
    // The percentage in force depends on the environment of the test run, so the expected volume
    // is worked out from it. At 25 it is 32768 * 25 / 100 = 8192.
    const s32 percent = GetPadSpkVolumePercent();
    const s32 pad = Open(OrbisAudioOutPort::PadSpk);
    const s32 main = Main();
    ASSERT_GE(pad, 0);
    ASSERT_GE(main, 0);
    const auto ports = record->Ports();
    // The pad speaker port is entry 0 because it was opened first, although its port id is 17.
    EXPECT_EQ(ports[0].volumes[0][0], static_cast<s32>(32768LL * percent / 100));
    EXPECT_EQ(ports[1].volumes[0][0], 32768);
}

TEST_F(AudioOutTest, PortStateDependsOnTheType) {
    struct Case {
        const char* name;
        OrbisAudioOutPort type;
        u32 format;
        u16 output;
        u8 channel;
        s16 volume;
    };
    // The channel count is not simply that of the format: eight channels on Main report 2, stereo
    // Voice reports 1 and Aux 0. The volume is -1 except for the pad speaker's 127.
    constexpr Case Cases[] = {
        {"stereo Main", OrbisAudioOutPort::Main, S16Stereo, 1, 2, -1},
        {"8-channel Main", OrbisAudioOutPort::Main, S16_8CH, 1, 2, -1},
        {"mono Bgm", OrbisAudioOutPort::Bgm, 0, 1, 1, -1},
        {"Voice", OrbisAudioOutPort::Voice, S16Stereo, 64, 1, -1},
        {"PadSpk", OrbisAudioOutPort::PadSpk, 0, 4, 1, 127},
        {"Aux", OrbisAudioOutPort::Aux, S16Stereo, 128, 0, -1},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.name);
        const s32 handle = Open(c.type, 256, c.format);
        ASSERT_GE(handle, 0);
        std::array<u8, 16> bytes;
        // A raw byte array filled with a known pattern shows which bytes the call writes. Byte 3,
        // between the channel and the volume, must keep the pattern.
        bytes.fill(0xAB);
        ASSERT_EQ(sceAudioOutGetPortState(handle,
                                          reinterpret_cast<OrbisAudioOutPortState*>(bytes.data())),
                  0);
        OrbisAudioOutPortState state;
        std::memcpy(&state, bytes.data(), sizeof(state));
        EXPECT_EQ(state.output, c.output);
        EXPECT_EQ(state.channel, c.channel);
        EXPECT_EQ(bytes[3], 0xAB) << "the reserved byte is the game's";
        EXPECT_EQ(state.volume, c.volume);
        EXPECT_EQ(state.reroute_counter, 0);
        EXPECT_EQ(state.flag, 0u);
        EXPECT_EQ(sceAudioOutClose(handle), 0);
    }
    OrbisAudioOutSystemState system;
    std::memset(&system, 0xFF, sizeof(system));
    EXPECT_EQ(sceAudioOutGetSystemState(&system), 0);
    // The OR of the first and last byte is 0 only if both are, after a fill of 0xFF.
    EXPECT_EQ(system.bytes[0] | system.bytes[31], 0);
    EXPECT_EQ(sceAudioOutGetSystemState(nullptr), ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER);
}

TEST_F(AudioOutTest, MixLevelIsForPadSpeakerPortsOnly) {
    const s32 pad = Open(OrbisAudioOutPort::PadSpk);
    EXPECT_EQ(sceAudioOutSetMixLevelPadSpk(pad, 32768), 0);
    EXPECT_EQ(sceAudioOutSetMixLevelPadSpk(pad, 32769), ORBIS_AUDIO_OUT_ERROR_INVALID_MIXLEVEL);
    // 0x12 is id 18, next to the open pad speaker port. The type is right, so the port's being
    // closed is what gets reported.
    EXPECT_EQ(sceAudioOutSetMixLevelPadSpk(0x20040012, 0), ORBIS_AUDIO_OUT_ERROR_NOT_OPENED);
}

TEST_F(AudioOutTest, ASkipRunningTheGameFastDropsWaitingBuffers) {
    const s32 handle = Main(1024);
    const auto samples = Tone(2048, 0);
    Core::CutsceneSkip::g_time_scale.store(16.0f);
    // The thread sees the new scale at its next cycle, at most one period away.
    ASSERT_EQ(sceAudioOutOutput(handle, samples.data()), 2048);
    // Draining makes sure that the first buffer has left the slot before the count is taken.
    ASSERT_EQ(sceAudioOutOutput(handle, nullptr), 0);
    record->WaitForBuffers(0, 1, 0ms);
    // The first buffer may have been played or dropped, depending on when the thread saw the new
    // scale, so the test compares with this count and not with a fixed number.
    const std::size_t before = record->BufferCount(0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(sceAudioOutOutput(handle, samples.data()), 2048);
    }
    ASSERT_EQ(sceAudioOutOutput(handle, nullptr), 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 32 buffers at a sixteenth of the period are two periods; at the normal pace 32. The
    // bound leaves a loaded machine room and still tells the two apart.
    EXPECT_LT(seconds, 24 * 1024 / 48000.0);
    EXPECT_EQ(record->BufferCount(0), before) << "a dropped buffer was played";
    u64 time = 0;
    ASSERT_EQ(sceAudioOutGetLastOutputTime(handle, &time), 0);
    Core::CutsceneSkip::g_time_scale.store(1.0f);
    ASSERT_EQ(sceAudioOutOutput(handle, samples.data()), 2048);
    EXPECT_TRUE(record->WaitForBuffers(0, before + 1, 2s)) << "the normal pace came back";
    u64 later = 0;
    ASSERT_EQ(sceAudioOutGetLastOutputTime(handle, &later), 0);
    // The buffer played after the scale went back to 1 must move the stamp past the one read at
    // the end of the fast run.
    EXPECT_GT(later, time);
}

} // namespace
