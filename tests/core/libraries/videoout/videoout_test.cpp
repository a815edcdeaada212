#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <algorithm>
#include <array>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/thread.h"
#include "core/debug_state.h"
#include "core/aerolib/nid.h"
#include "core/libraries/kernel/equeue.h"
#include "core/platform/irq_controller.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "support/bad_pages.h"
#include "support/log_capture.h"
#include "support/wait.h"

using namespace Libraries::VideoOut;
using Libraries::Kernel::KEvent;

namespace {

/// Records what the driver asks of the presenter; Present can be held at a gate.
class RecordingPresenter final : public FramePresenter {
public:
    void RegisterVideoOutSurface(const BufferAttributeGroup&, VAddr address) override {
        std::scoped_lock lock{mutex};
        surfaces.push_back(address);
    }
    Frame* PrepareFrame(const BufferAttributeGroup&, VAddr address) override {
        std::scoped_lock lock{mutex};
        frames.push_back(std::make_unique<Frame>(Frame{address, false}));
        return frames.back().get();
    }
    Frame* PrepareBlankFrame(bool) override { return &blank; }
    Frame* PrepareLastFrame() override {
        std::scoped_lock lock{mutex};
        return last;
    }
    void Present(Frame* frame, bool reused, bool game_frame) override {
        std::unique_lock lock{mutex};
        gate_cv.wait(lock, [this] { return open; });
        last = frame;
        if (reused) {
            ++reused_presents;
            return;
        }
        if (!game_frame && frame->blank) {
            ++blank_presents;
        }
        if (game_frame) {
            presented.push_back(frame->blank ? ~VAddr{0} : frame->address);
            present_ns.push_back(Common::SteadyNowNs());
            if (port) {
                std::scoped_lock vo_lock{port->vo_mutex};
                present_blank.push_back(port->vblank_status.count);
            }
        }
    }
    void Drop(Frame* frame) override {
        std::scoped_lock lock{mutex};
        dropped.push_back(frame);
    }
    std::vector<Frame*> Dropped() {
        std::scoped_lock lock{mutex};
        return dropped;
    }
    void Hold() {
        std::scoped_lock lock{mutex};
        open = false;
    }
    void Release() {
        std::scoped_lock lock{mutex};
        open = true;
        gate_cv.notify_all();
    }
    std::vector<VAddr> Presented() {
        std::scoped_lock lock{mutex};
        return presented;
    }
    std::vector<u64> PresentBlanks() {
        std::scoped_lock lock{mutex};
        return present_blank;
    }
    std::vector<s64> PresentTimes() {
        std::scoped_lock lock{mutex};
        return present_ns;
    }

    std::mutex mutex;
    std::condition_variable gate_cv;
    bool open = true;
    std::vector<VAddr> surfaces;
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<VAddr> presented;
    std::vector<s64> present_ns;
    std::vector<u64> present_blank;
    std::vector<Frame*> dropped;
    VideoOutPort* port = nullptr;
    Frame blank{0, true};
    Frame* last = nullptr;
    std::atomic<u32> reused_presents{0};
    std::atomic<u32> blank_presents{0}; ///< black frames the vertical blank showed
};

constexpr VAddr Blank = ~VAddr{0};

BufferAttribute Attr(u32 width = 1920, u32 pitch = 1920) {
    return {0x80000000, 0, 0, width, 1080, pitch, 0, 0, 0};
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = ::Test::HangLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

class VideoOutTest : public ::testing::Test {
protected:
    void Start(VblankConfig config = {}) {
        SetDriver(std::make_unique<VideoOutDriver>(1280, 720, presenter, std::move(config)));
        driver = GetDriver();
        port = driver->GetPort();
        presenter.port = port;
    }
    void SetUp() override { Start(); }
    void TearDown() override {
        presenter.Release();
        Shutdown();
    }
    s32 FlipCount() {
        FlipStatus status{};
        EXPECT_EQ(sceVideoOutGetFlipStatus(1, &status), 0);
        return static_cast<s32>(status.count);
    }

    RecordingPresenter presenter;
    VideoOutDriver* driver = nullptr;
    VideoOutPort* port = nullptr;
    VAddr addrs[16] = {0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000, 0x8000,
                       0x9000, 0xA000, 0xB000, 0xC000, 0xD000, 0xE000, 0xF000, 0x10000};
};

TEST_F(VideoOutTest, RegistrationMatrix) {
    struct Case {
        const char* name;
        s32 start;
        s32 count;
        BufferAttribute attr;
        s32 expected;
        const char* log;
    };
    BufferAttribute reserved = Attr();
    reserved.reserved1 = 1;
    BufferAttribute aspect = Attr();
    aspect.aspect_ratio = 1;
    BufferAttribute tiling = Attr();
    tiling.tiling_mode = 2;
    const Case cases[] = {
        {"start 17", 17, 1, Attr(), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE,
         "Attempted to register too many buffers startIndex = 17, bufferNum = 1"},
        {"10 + 7", 10, 7, Attr(), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE,
         "startIndex = 10, bufferNum = 7"},
        {"count -1", 0, -1, Attr(), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE, "bufferNum = -1"},
        {"reserved", 0, 1, reserved, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE,
         "Invalid reserved members"},
        {"aspect", 0, 1, aspect, ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO,
         "Invalid aspect ratio = 1"},
        {"width > pitch", 0, 1, Attr(1921, 1920), ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH,
         "Buffer width 1921 is larger than pitch 1920"},
        {"tiling", 0, 1, tiling, ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE,
         "Invalid tilingMode = 2"},
    };
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::Test::LogCapture log;
        EXPECT_EQ(sceVideoOutRegisterBuffers(1, c.start, addrs, c.count, &c.attr), c.expected);
        EXPECT_TRUE(log.Contains(c.log));
    }
    // No refused call occupied a group or a slot.
    EXPECT_EQ(port->FindFreeGroup(), 0);

    const BufferAttribute attr = Attr();
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, addrs, 16, &attr), 0);
    EXPECT_EQ(presenter.surfaces.size(), 16u);
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 15, addrs, 1, &attr),
              ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED);
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 16, addrs, 0, &attr), 1);
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 16, addrs, 0, &attr), 2);
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 16, addrs, 0, &attr), 3);
    // Full groups are reported before any argument check.
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 99, addrs, -5, &attr),
              ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT);
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, nullptr, 1, &attr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(sceVideoOutRegisterBuffers(2, 0, addrs, 1, &attr),
              ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);

    // Unregistering frees the slots but keeps the addresses; the library refuses their flips.
    EXPECT_EQ(sceVideoOutUnregisterBuffers(1, 0), 0);
    EXPECT_EQ(sceVideoOutUnregisterBuffers(1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutUnregisterBuffers(1, 4), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(port->buffer_slots[3].address_left, addrs[3]);
    EXPECT_EQ(sceVideoOutSubmitFlip(1, 3, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX);

    BufferAttribute changed = Attr(1280, 1280);
    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, 1, &changed), 0);
    EXPECT_EQ(port->groups[1].attrib.width, 1280u);
    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, 0, &changed),
              ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    changed.width = 2000;
    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, 1, &changed),
              ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH);
}

// The status records are copied out after the port's lock is released: a bad record gives
// the address error and the next call (which takes the same lock) works.
// Every entry that copies a record through a game pointer, handed an unmapped page, a record
// cut short by the end of a mapping and (for outputs) a read-only page: the address error, the
// port untouched, and the same call with a good pointer works.
TEST_F(VideoOutTest, RecordsThroughBadPointers) {
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const BufferAttribute attr = Attr();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addrs, 2, &attr), 0); // group 0 to change
    const auto bytes = [](const auto& record) {
        std::vector<u8> out(sizeof(record));
        std::memcpy(out.data(), &record, sizeof(record));
        return out;
    };
    KEvent flip_event{};
    flip_event.ident = 6;
    flip_event.filter = static_cast<s16>(Libraries::Kernel::EventFilter::VideoOut);
    struct Row {
        const char* name;
        u64 size;
        bool output;
        std::function<s32(void*)> call;
        std::vector<u8> good_input{};
        s32 good_result = 0;
    };
    const std::vector<Row> rows{
        {"GetVblankStatus", sizeof(VblankStatus), true,
         [](void* p) { return sceVideoOutGetVblankStatus(1, static_cast<VblankStatus*>(p)); }},
        {"GetFlipStatus", sizeof(FlipStatus), true,
         [](void* p) { return sceVideoOutGetFlipStatus(1, static_cast<FlipStatus*>(p)); }},
        {"GetResolutionStatus", sizeof(ResolutionStatus), true,
         [](void* p) {
             return sceVideoOutGetResolutionStatus(1, static_cast<ResolutionStatus*>(p));
         }},
        {"GetBufferLabelAddress", sizeof(u64), true,
         [](void* p) { return sceVideoOutGetBufferLabelAddress(1, static_cast<u64*>(p)); },
         {}, 16},
        {"GetDeviceCapabilityInfo_", sizeof(u64), true,
         [](void* p) { return sceVideoOutGetDeviceCapabilityInfo_(1, static_cast<u64*>(p)); }},
        {"ColorSettingsSetGamma_", sizeof(float), true,
         [](void* p) { return sceVideoOutColorSettingsSetGamma_(static_cast<float*>(p), 1.0f); }},
        {"AdjustColor_", sizeof(float), false,
         [](void* p) { return sceVideoOutAdjustColor_(1, static_cast<const float*>(p)); },
         bytes(1.0f)},
        {"GetEventId", sizeof(KEvent), false,
         [](void* p) { return sceVideoOutGetEventId(static_cast<const KEvent*>(p)); },
         bytes(flip_event)},
        {"GetEventCount", sizeof(KEvent), false,
         [](void* p) { return sceVideoOutGetEventCount(static_cast<const KEvent*>(p)); },
         bytes(flip_event)},
        {"GetEventData event", sizeof(KEvent), false,
         [](void* p) {
             s64 data = 0;
             return sceVideoOutGetEventData(static_cast<const KEvent*>(p), &data);
         },
         bytes(flip_event)},
        {"GetEventData data", sizeof(s64), true,
         [flip_event](void* p) {
             return sceVideoOutGetEventData(&flip_event, static_cast<s64*>(p));
         }},
        {"ConfigureOutputMode_", 8, false,
         [](void* p) {
             return sceVideoOutConfigureOutputMode_(1, 0, static_cast<const u8*>(p), nullptr);
         },
         std::vector<u8>{0, 0, 0, 0, 0, 0, 0xFF, 0}},
        {"SubmitChangeBufferAttribute", sizeof(BufferAttribute), false,
         [](void* p) {
             return sceVideoOutSubmitChangeBufferAttribute(
                 1, 0, static_cast<const BufferAttribute*>(p));
         },
         bytes(attr)},
        {"RegisterBuffers attribute", sizeof(BufferAttribute), false,
         [this](void* p) {
             const s32 group = sceVideoOutRegisterBuffers(
                 1, 4, addrs, 2, static_cast<const BufferAttribute*>(p));
             if (group >= 0) {
                 sceVideoOutUnregisterBuffers(1, group);
             }
             return group >= 0 ? 0 : group;
         },
         bytes(attr)},
        {"RegisterBuffers addresses", 2 * sizeof(VAddr), false,
         [attr](void* p) {
             const s32 group =
                 sceVideoOutRegisterBuffers(1, 8, static_cast<const VAddr*>(p), 2, &attr);
             if (group >= 0) {
                 sceVideoOutUnregisterBuffers(1, group);
             }
             return group >= 0 ? 0 : group;
         },
         bytes(std::array<VAddr, 2>{0x20000, 0x21000})},
    };
    const ::Test::BadPages pages;
    for (const Row& row : rows) {
        ::Test::ForEachBadPointer(row.name, row.output, [&](::Test::BadPointer kind) {
            EXPECT_EQ(row.call(pages.Get(kind, row.size)), ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
            alignas(16) std::array<u8, 256> good{};
            std::copy(row.good_input.begin(), row.good_input.end(), good.begin());
            EXPECT_EQ(row.call(good.data()), row.good_result);
        });
    }
    EXPECT_EQ(FlipCount(), 0);
    EXPECT_EQ(port->FindFreeGroup(), 1); // the refused registrations took no group
    // The void entries write nothing where they cannot, and do not fault.
    sceVideoOutSetBufferAttribute(
        static_cast<BufferAttribute*>(pages.Get(::Test::BadPointer::ReadOnly, 40)), 0, 0, 0, 1,
        1, 1);
    sceVideoOutModeSetAny_(static_cast<u8*>(pages.Get(::Test::BadPointer::CutShort, 600)), 600);
    std::array<u8, 300> mode{};
    sceVideoOutModeSetAny_(mode.data(), 300);
    u32 size_word = 0;
    std::memcpy(&size_word, mode.data(), 4);
    EXPECT_EQ(size_word, 300u);
    EXPECT_TRUE(std::all_of(mode.begin() + 4, mode.end(), [](u8 b) { return b == 0xFF; }));
}

TEST_F(VideoOutTest, OpenCloseAndSubmitChecks) {
    EXPECT_EQ(sceVideoOutOpen(255, 0, 1, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    // Another bus is a refusal, not the end of the process; closing a handle that is not open
    // leaves the real port alone.
    EXPECT_EQ(sceVideoOutOpen(255, 1, 0, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceVideoOutClose(1), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    EXPECT_EQ(sceVideoOutClose(2), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    EXPECT_TRUE(port->is_open.load());
    EXPECT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY);
    port->hdr = true;
    EXPECT_EQ(sceVideoOutClose(1), 0);
    EXPECT_TRUE(port->hdr.load());
    EXPECT_EQ(port->resolution.full_width, 1280u);
    EXPECT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);

    EXPECT_EQ(sceVideoOutSubmitFlip(2, -1, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sceVideoOutSubmitFlip(1, 16, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX);
    EXPECT_EQ(sceVideoOutSubmitFlip(1, -2, 1, 0), ORBIS_VIDEO_OUT_ERROR_INVALID_INDEX);
    {
        ::Test::LogCapture log;
        EXPECT_EQ(sceVideoOutSubmitFlip(1, -1, 0, 9), 0);
        EXPECT_TRUE(log.Contains("flipmode = 0"));
    }
    ASSERT_TRUE(WaitFor([&] { return FlipCount() == 1; }));
    FlipStatus status{};
    sceVideoOutGetFlipStatus(1, &status);
    EXPECT_EQ(status.flip_arg, 9);
    EXPECT_EQ(status.current_buffer, -1);
    EXPECT_EQ(status.flip_pending_num, 0);
    EXPECT_EQ(presenter.Presented(), std::vector<VAddr>{Blank});
}

TEST_F(VideoOutTest, SeventeenFlipsPendingTheEighteenthRefused) {
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const BufferAttribute attr = Attr();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addrs, 2, &attr), 0);
    presenter.Hold();
    for (s32 i = 0; i < 17; i++) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, i % 2, 1, i), 0) << i;
    }
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 17);
    {
        // One line a refusal, the same each time, so that the log's duplicate filter folds a
        // run of them into one line and a count.
        ::Test::LogCapture log;
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 17), ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL);
        }
        std::vector<std::string> lines;
        for (const auto& line : log.Lines()) {
            if (line.text.find("Flip queue is full") != std::string::npos) {
                lines.push_back(line.text);
            }
        }
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), lines[0]), 5) << lines[1];
    }
    // A blank flip is never refused.
    EXPECT_EQ(sceVideoOutSubmitFlip(1, -1, 1, 18), 0);
    presenter.Release();
    ASSERT_TRUE(WaitFor([&] { return FlipCount() == 18; }));
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 0);
    const auto shown = presenter.Presented();
    ASSERT_EQ(shown.size(), 18u);
    EXPECT_EQ(shown[0], addrs[0]);
    EXPECT_EQ(shown[1], addrs[1]);
    EXPECT_EQ(shown[17], Blank);
}

TEST_F(VideoOutTest, FlipOfBufferUnregisteredMeanwhileIsBlank) {
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const BufferAttribute attr = Attr();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addrs, 1, &attr), 0);
    ASSERT_EQ(sceVideoOutUnregisterBuffers(1, 0), 0);
    ::Test::LogCapture log;
    // What a queued end-of-pipe flip of that buffer does once the GPU reaches it.
    ASSERT_TRUE(driver->SubmitFlip(port, 0, 4, true));
    ASSERT_TRUE(WaitFor([&] { return FlipCount() == 1; }));
    EXPECT_TRUE(log.Contains("Trying to flip an unregistered buffer!"));
    EXPECT_EQ(presenter.Presented(), std::vector<VAddr>{Blank});
    FlipStatus status{};
    sceVideoOutGetFlipStatus(1, &status);
    EXPECT_EQ(status.gc_queue_num, 0);
}

// Each queue is listed once however often the game adds its event, a deleted queue leaves the
// list, and an add on a queue being closed answers the queue error.
TEST_F(VideoOutTest, EventListsHoldOneEntryPerLiveQueue) {
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const s32 kept = Libraries::Kernel::CreateEqueue("kept");
    const s32 gone = Libraries::Kernel::CreateEqueue("gone");
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(sceVideoOutAddFlipEvent(kept, 1, nullptr), 0);
        ASSERT_EQ(sceVideoOutAddVblankEvent(kept, 1, nullptr), 0);
    }
    ASSERT_EQ(sceVideoOutAddFlipEvent(gone, 1, nullptr), 0);
    ASSERT_EQ(sceVideoOutAddVblankEvent(gone, 1, nullptr), 0);
    const auto lists = [&] {
        std::scoped_lock flip_lock{port->port_mutex};
        std::scoped_lock vblank_lock{port->vo_mutex};
        return std::pair{port->flip_events, port->vblank_events};
    };
    EXPECT_EQ(lists(), (std::pair{std::vector<s32>{kept, gone}, std::vector<s32>{kept, gone}}));

    ASSERT_EQ(Libraries::Kernel::sceKernelDeleteEqueue(static_cast<u64>(gone)), 0);
    // The next vertical blank and the next flip drop it.
    ASSERT_EQ(sceVideoOutSubmitFlip(1, -1, 1, 0), 0);
    ASSERT_TRUE(WaitFor([&] {
        return lists() == std::pair{std::vector<s32>{kept}, std::vector<s32>{kept}};
    }));

    Libraries::Kernel::GetEqueue(kept)->Close();
    EXPECT_EQ(sceVideoOutAddFlipEvent(kept, 1, nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE);
    EXPECT_EQ(Libraries::Kernel::sceKernelDeleteEqueue(static_cast<u64>(kept)), 0);
}

// End-of-pipe flips waiting for their interrupt count against the flip queue's limit, and an
// interrupt for a buffer the labels do not show in flight is a logged skip.
TEST_F(VideoOutTest, EopFlipsWaitingForTheirInterruptFillTheQueue) {
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const BufferAttribute attr = Attr();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addrs, 2, &attr), 0);
    for (int i = 0; i <= MaxPendingFlips; i++) {
        ASSERT_EQ(sceVideoOutSubmitEopFlip(1, 0, 1, i, nullptr), 0) << i;
    }
    EXPECT_EQ(sceVideoOutSubmitEopFlip(1, 0, 1, 99, nullptr),
              ORBIS_VIDEO_OUT_ERROR_FLIP_QUEUE_FULL);
    {
        ::Test::LogCapture log;
        // Buffer 0's label is 0: the game never marked it in flight.
        Platform::IrqController::Instance().Signal(Platform::InterruptId::Flip);
        EXPECT_TRUE(log.Contains("Out of order flip IRQ"));
    }
    EXPECT_EQ(FlipCount(), 0);
    // The skipped flip left the queue: one more fits.
    EXPECT_EQ(sceVideoOutSubmitEopFlip(1, 0, 1, 100, nullptr), 0);
    Platform::IrqController::Instance().Reset();
}

// An end-of-pipe flip whose buffer is no longer marked in flight when its interrupt comes is
// skipped, logged by its cause: a flip of the same buffer shown since (the game flips it
// directly as well) or its registration anew is what the game asked for (a Debug line); so is
// a label value the game wrote (a Warning); only a mark that never came is an Error.
TEST_F(VideoOutTest, AnEopFlipWhoseBufferIsNoLongerInFlightIsLoggedByItsCause) {
    using Common::Log::Level;
    auto& filter = Common::Log::Filter[static_cast<u8>(Common::Log::Class::Lib_VideoOut)];
    const u8 old_filter = filter.load();
    filter.store(static_cast<u8>(Level::Debug));
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const BufferAttribute attr = Attr();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addrs, 2, &attr), 0);
    // Buffer 0 is shown: the next flip of any buffer lets go of it.
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 0), 0);
    ASSERT_TRUE(WaitFor([&] { return FlipCount() == 1; }));
    auto& label = port->buffer_labels[0];
    enum class Then { Nothing, FlipDirectly, Register, GameWrites };
    struct Case {
        const char* name;
        Then then; ///< after the command stream marked buffer 0 in flight
        Level level;
        const char* logged;
    };
    const Case cases[] = {
        {"the mark never came", Then::Nothing, Level::Error, "Out of order flip IRQ for buffer 0"},
        {"flipped directly meanwhile", Then::FlipDirectly, Level::Debug,
         "a flip shown since it was asked for let go of the buffer"},
        {"registered anew", Then::Register, Level::Debug, "or it was registered anew"},
        {"the game wrote its label", Then::GameWrites, Level::Warning,
         "the game wrote 0x7 to its label"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const s32 flips = FlipCount();
        ASSERT_EQ(sceVideoOutSubmitEopFlip(1, 0, 1, 1, nullptr), 0);
        if (c.then != Then::Nothing) {
            std::atomic_ref<u64>{label}.store(1);
        }
        if (c.then == Then::FlipDirectly) {
            ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 2), 0);
            // The flip is counted before it lets go of the buffer shown before it.
            ASSERT_TRUE(WaitFor([&] { return std::atomic_ref<u64>{label}.load() == 0; }));
            ASSERT_EQ(FlipCount(), flips + 1);
        } else if (c.then == Then::Register) {
            ASSERT_EQ(sceVideoOutUnregisterBuffers(1, 0), 0);
            ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addrs, 2, &attr), 0);
        } else if (c.then == Then::GameWrites) {
            std::atomic_ref<u64>{label}.store(7);
        }
        ::Test::LogCapture log;
        Platform::IrqController::Instance().Signal(Platform::InterruptId::Flip);
        const auto lines = log.Lines();
        const auto line = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
            return l.text.find("buffer 0") != std::string::npos &&
                   l.text.find("skipped") != std::string::npos;
        });
        ASSERT_NE(line, lines.end());
        EXPECT_EQ(static_cast<int>(line->level), static_cast<int>(c.level)) << line->text;
        EXPECT_NE(line->text.find(c.logged), std::string::npos) << line->text;
        EXPECT_EQ(FlipCount(), c.then == Then::FlipDirectly ? flips + 1 : flips);
        std::atomic_ref<u64>{label}.store(0);
    }
    Platform::IrqController::Instance().Reset();
    filter.store(old_filter);
}

// Once the window is closed the game still runs until the process ends: its flips, direct and
// end-of-pipe, are dropped without an error or a line each.
TEST_F(VideoOutTest, FlipsAfterTheStopAreDroppedQuietly) {
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const BufferAttribute attr = Attr();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addrs, 2, &attr), 0);
    driver->Stop();
    ::Test::LogCapture log;
    for (int i = 0; i < 2 * MaxPendingFlips; i++) {
        EXPECT_EQ(sceVideoOutSubmitFlip(1, i % 2, 1, i), 0) << i;
        EXPECT_EQ(sceVideoOutSubmitEopFlip(1, i % 2, 1, i, nullptr), 0) << i;
    }
    EXPECT_FALSE(log.Contains("Flip queue is full"));
    EXPECT_EQ(port->eop_flips_waiting, 0) << "no interrupt is waited for";
    EXPECT_EQ(FlipCount(), 0);
}

// An end-of-pipe flip asked for before the window closed whose interrupt comes after it: the
// flip is dropped like the later ones, without an error.
TEST_F(VideoOutTest, AnEopFlipWhoseInterruptComesAfterTheStopIsDroppedQuietly) {
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const BufferAttribute attr = Attr();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addrs, 2, &attr), 0);
    std::atomic_ref<u64>{port->buffer_labels[0]}.store(1);
    ASSERT_EQ(sceVideoOutSubmitEopFlip(1, 0, 1, 7, nullptr), 0);
    driver->Stop();
    ::Test::LogCapture log;
    Platform::IrqController::Instance().Signal(Platform::InterruptId::Flip);
    EXPECT_FALSE(log.Contains("EOP flip submission failed"));
    EXPECT_EQ(port->eop_flips_waiting, 0);
    EXPECT_EQ(FlipCount(), 0);
    Platform::IrqController::Instance().Reset();
}

// The stop with flips queued (a frame cap of 1 keeps them there): no queued frame is lost, each
// is shown or handed back to the presenter, and the frame of a flip prepared after the stop
// goes straight back, so that no preparation waits for frames that nothing shows.
TEST_F(VideoOutTest, TheStopHandsBackTheFramesOfQueuedFlipsAndOfLaterOnes) {
    Shutdown();
    Start({60, [] { return 1u; }});
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const BufferAttribute attr = Attr();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addrs, 2, &attr), 0);
    for (s32 i = 0; i < 8; i++) {
        driver->SubmitFlipInternal(port, i % 2, i);
    }
    driver->Stop();
    driver->SubmitFlipInternal(port, 0, 8);
    std::vector<Frame*> prepared;
    {
        std::scoped_lock lock{presenter.mutex};
        for (const auto& frame : presenter.frames) {
            prepared.push_back(frame.get());
        }
    }
    ASSERT_EQ(prepared.size(), 9u);
    const auto dropped = presenter.Dropped();
    ASSERT_FALSE(dropped.empty());
    EXPECT_EQ(dropped.back(), prepared.back()) << "the flip prepared after the stop";
    EXPECT_EQ(presenter.Presented().size() + dropped.size(), prepared.size())
        << "a queued frame was neither shown nor handed back";
}

TEST_F(VideoOutTest, EventsOnKernelQueuesAndLabels) {
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const s32 eq = Libraries::Kernel::CreateEqueue("videoout");
    ASSERT_GE(eq, 0);
    auto queue = Libraries::Kernel::GetEqueue(eq);
    int udata = 0;
    EXPECT_EQ(sceVideoOutAddFlipEvent(eq, 2, &udata), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sceVideoOutAddFlipEvent(123456, 1, &udata),
              ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT_QUEUE);
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, &udata), 0);
    ASSERT_EQ(sceVideoOutAddVblankEvent(eq, 1, &udata), 0);

    const BufferAttribute attr = Attr();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addrs, 2, &attr), 0);
    u64 labels_addr = 0;
    EXPECT_EQ(sceVideoOutGetBufferLabelAddress(1, &labels_addr), 16);
    auto* labels = reinterpret_cast<u64*>(labels_addr);
    labels[0] = 1; // what the flip packet stores
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 5), 0);

    KEvent events[4]{};
    bool saw_flip = false;
    bool saw_vblank = false;
    for (int round = 0; round < 50 && !(saw_flip && saw_vblank); round++) {
        const s32 n = queue->WaitForEvents(events, 4, 100'000);
        for (s32 i = 0; i < n; i++) {
            s64 data = -1;
            ASSERT_EQ(sceVideoOutGetEventData(&events[i], &data), 0);
            EXPECT_EQ(events[i].udata, reinterpret_cast<u64>(&udata));
            if (events[i].ident == 6) {
                EXPECT_EQ(sceVideoOutGetEventId(&events[i]), 0);
                EXPECT_EQ(data, 5);
                saw_flip = true;
            } else {
                EXPECT_EQ(sceVideoOutGetEventId(&events[i]), 1);
                EXPECT_GE(data, 0);
                saw_vblank = true;
            }
        }
    }
    EXPECT_TRUE(saw_flip);
    EXPECT_TRUE(saw_vblank);
    // The next flip releases the buffer shown before it.
    EXPECT_EQ(labels[0], 1u);
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 1, 1, 6), 0);
    ASSERT_TRUE(WaitFor([&] { return FlipCount() == 2; }));
    EXPECT_TRUE(WaitFor([&] { return std::atomic_ref<u64>{labels[0]}.load() == 0; }));

    // Added twice, deleted once: the queue is listed once, and the delete takes its event and
    // its entry.
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, 1, &udata), 0);
    EXPECT_EQ(port->flip_events.size(), 1u);
    EXPECT_EQ(sceVideoOutDeleteFlipEvent(eq, 1), 0);
    EXPECT_TRUE(port->flip_events.empty());
    EXPECT_FALSE(queue->Peek(6, -13).has_value());
    EXPECT_EQ(sceVideoOutClose(1), 0);
    EXPECT_TRUE(port->flip_events.empty());
    EXPECT_TRUE(port->vblank_events.empty());
    EXPECT_FALSE(queue->Peek(7, -13).has_value());
    Libraries::Kernel::sceKernelDeleteEqueue(static_cast<u64>(eq));
}

TEST_F(VideoOutTest, WhileTheDebuggerHoldsTheGameOnlyItsLastFrameIsShown) {
    struct Paused : Core::DebugState {
        std::atomic<bool> paused{false};
        bool GuestThreadsPaused() const override { return paused.load(); }
    } debug;
    struct Restore {
        ~Restore() { Core::SetDebugState(nullptr); } // also when an assertion ends the test
    } restore;
    const auto vblanks = [this] {
        VblankStatus status{};
        EXPECT_EQ(sceVideoOutGetVblankStatus(1, &status), 0);
        return status.count;
    };
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const BufferAttribute attr = Attr();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addrs, 2, &attr), 0);
    auto& frames = Common::Perf::FrameCounter();
    const u64 frames_before = frames.load();
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 0), 0);
    ASSERT_TRUE(WaitFor([&] { return FlipCount() == 1; }));
    // Each flip is a frame of the profiler, but for the process's first, which starts its clock.
    const u64 frames_shown = frames.load();
    EXPECT_LE(frames_shown - frames_before, 1u);

    // The debugger arrives while the display runs.
    Core::SetDebugState(&debug);
    debug.paused = true;
    // A blank under way when the hold began still ends: wait until the count stands still
    // (however slowly a loaded machine runs the vertical-blank thread).
    u64 held_at = vblanks();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        const u64 now = vblanks();
        if (now == held_at) {
            break;
        }
        held_at = now;
    }
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 1, 1, 0), 0);
    const u32 reused_before = presenter.reused_presents.load();
    ASSERT_TRUE(WaitFor([&] { return presenter.reused_presents.load() >= reused_before + 2; }))
        << "the last frame is shown again while held";
    EXPECT_EQ(vblanks(), held_at) << "no vertical blank while held";
    EXPECT_EQ(FlipCount(), 1) << "no flip while held";
    EXPECT_EQ(frames.load(), frames_shown);
    EXPECT_EQ(presenter.Presented(), (std::vector<VAddr>{addrs[0]}));

    debug.paused = false;
    EXPECT_TRUE(WaitFor([&] { return FlipCount() == 2; }));
    EXPECT_GT(vblanks(), held_at);
}

TEST_F(VideoOutTest, FlipRateOneFlipsOnEvenBlanksOnly) {
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const BufferAttribute attr = Attr();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addrs, 1, &attr), 0);
    sceVideoOutSetFlipRate(1, 1);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, i), 0);
        ASSERT_TRUE(WaitFor([&] { return FlipCount() == i + 1; }));
    }
    for (const u64 count : presenter.PresentBlanks()) {
        EXPECT_EQ(count % 2, 0u) << count;
    }
}

// Without a port open, before the game, the vertical blank shows black frames until one has
// carried the overlay's first frame, and the next ones only once they are asked for (the
// program asks as it enters the game).
TEST_F(VideoOutTest, BlackFramesWithoutAPortWaitUntilTheyAreAskedFor) {
    Shutdown();
    std::atomic<bool> shown{false};
    std::atomic<bool> overlay{false};
    VblankConfig config;
    config.blank_frames = [&] { return shown.load(); };
    config.overlay_drawn = [&] { return overlay.load(); };
    Start(std::move(config));
    const auto blanks = [&] {
        std::scoped_lock lock{port->vo_mutex};
        return port->vblank_status.count;
    };
    ASSERT_TRUE(WaitFor([&] { return presenter.blank_presents.load() >= 3; }))
        << "black frames stopped before the overlay drew one";
    overlay = true;
    // A few blanks on, the black frames have stopped.
    const auto then = blanks();
    ASSERT_TRUE(WaitFor([&] { return blanks() >= then + 6; }));
    const u32 still = presenter.blank_presents.load();
    ASSERT_TRUE(WaitFor([&] { return blanks() >= then + 12; }));
    EXPECT_EQ(presenter.blank_presents.load(), still);
    shown = true;
    EXPECT_TRUE(WaitFor([&] { return presenter.blank_presents.load() >= still + 2; }));
}

struct PeriodCase {
    u32 frequency;
    s64 period_ns;
};

TEST_F(VideoOutTest, VblankPeriodAgainstMonotonicClock) {
    const PeriodCase cases[] = {{60, 16'666'666}, {20, 33'333'333}};
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(c.frequency);
        EXPECT_EQ(VideoOutDriver::VblankPeriodNs(c.frequency), c.period_ns);
        Shutdown();
        Start({c.frequency, [] { return 0u; }});
        VblankStatus first{};
        sceVideoOutWaitVblank(1);
        sceVideoOutGetVblankStatus(1, &first);
        const s64 t0 = Common::SteadyNowNs();
        std::this_thread::sleep_for(std::chrono::milliseconds{600});
        sceVideoOutWaitVblank(1);
        VblankStatus last{};
        sceVideoOutGetVblankStatus(1, &last);
        const s64 elapsed = Common::SteadyNowNs() - t0;
        const double expected = static_cast<double>(elapsed) / c.period_ns;
        const double counted = static_cast<double>(last.count - first.count);
        // The pacing does not drift; a loaded machine may lose a few blanks.
        EXPECT_NEAR(counted, expected, expected * 0.25 + 2);
    }
}

TEST_F(VideoOutTest, FrameRateLimitSpacesFlips) {
    Shutdown();
    Start({60, [] { return 30u; }});
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    const BufferAttribute attr = Attr();
    ASSERT_EQ(sceVideoOutRegisterBuffers(1, 0, addrs, 1, &attr), 0);
    // Requests arrive faster than the limit allows.
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, i), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return FlipCount() == 8; }));
    const auto times = presenter.PresentTimes();
    ASSERT_EQ(times.size(), 8u);
    // Each flip is permitted 0.5 ms before one interval after the previous permitted time, and
    // a late flip lets the next catch up. The first flip's permitted time lies before the
    // requests, so it may be up to an interval late against it and the second may follow at
    // once: against the first present, the k-th comes no earlier than k - 1 intervals less
    // 0.5 ms. The present times are taken a little after the driver's own clock reading, and
    // on a loaded machine the first may be taken late: allow for that too. Without the limit
    // the eight flips come a vertical blank apart (16.7 ms), which this still catches.
    constexpr s64 Interval = 33'333'333;
    constexpr s64 Slack = 500'000 + 4'500'000;
    for (size_t k = 1; k < times.size(); k++) {
        EXPECT_GE(times[k] - times[0], static_cast<s64>(k - 1) * Interval - Slack) << k;
    }
    // And the limit does not starve the flips (generous for a loaded machine).
    EXPECT_LT(times.back() - times.front(), 7 * Interval * 2);
}

TEST(VideoOutLibrary, PureFunctions) {
    float gamma = 0;
    struct GammaCase {
        float value;
        s32 expected;
    };
    for (const GammaCase& c : {GammaCase{0.1f, 0}, GammaCase{2.0f, 0},
                               GammaCase{0.09f, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE},
                               GammaCase{2.01f, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE}}) {
        EXPECT_EQ(sceVideoOutColorSettingsSetGamma_(&gamma, c.value), c.expected) << c.value;
    }
    EXPECT_FLOAT_EQ(gamma, 2.0f);

    u8 mode[40];
    std::memset(mode, 0, sizeof(mode));
    sceVideoOutModeSetAny_(mode, 32);
    u32 size = 0;
    std::memcpy(&size, mode, 4);
    EXPECT_EQ(size, 32u);
    for (int i = 4; i < 32; i++) {
        EXPECT_EQ(mode[i], 0xFF) << i;
    }
    EXPECT_EQ(mode[32], 0);

    struct IdCase {
        u64 ident;
        s16 filter;
        s32 expected;
    };
    const IdCase ids[] = {{6, -13, 0},  {7, -13, 1},  {99, -13, 1},
                          {81, -13, 8}, {88, -13, 12}, {89, -13, 2},
                          {5, -13, ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT},
                          {6, -11, ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT}};
    for (const IdCase& c : ids) {
        const KEvent ev{c.ident, c.filter, 0, 0, 0, 0};
        EXPECT_EQ(sceVideoOutGetEventId(&ev), c.expected) << c.ident;
    }
    EXPECT_EQ(sceVideoOutGetEventId(nullptr), ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS);
    const KEvent user{1, -11, 0, 0, 0, 0};
    s64 data = 0;
    EXPECT_EQ(sceVideoOutGetEventData(&user, &data), ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT);
    EXPECT_EQ(sceVideoOutGetEventCount(&user), ORBIS_VIDEO_OUT_ERROR_INVALID_EVENT);

    EXPECT_STREQ(GetPixelFormatString(0x88740000), "A2R10G10B10Bt2020Pq");
    EXPECT_STREQ(GetPixelFormatString(0x12345678), "Unknown");

    BufferAttribute attr;
    std::memset(&attr, 0xAB, sizeof(attr));
    sceVideoOutSetBufferAttribute(&attr, 0x80000000, 1, 0, 1920, 1080, 2048);
    EXPECT_EQ(attr.pitch_in_pixel, 2048u);
    EXPECT_EQ(attr.option, 0u);
    EXPECT_EQ(attr.reserved0, 0u);
    EXPECT_EQ(attr.reserved1, 0u);
}

TEST(VideoOutLibrary, RegistersThirtyEntriesInOrder) {
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    Shutdown();
    const char* expected[] = {
        "SbU3dwp80lQ", "U46NwOiJpys", "w3BY+tAEiQY", "HXzjK9yI30k", "Xru92wHJRmg",
        "CBiu4mCE1DA", "i6-sR91Wt-4", "6kPnj51T62Y", "8XGijEoThE0", "Ek+VR4lcJQI",
        "Up36PTk687E", "zgXifHT9ErY", "N5KDtkIjjJ4", "OcQybQejHEY", "uquVH4-Du78",
        "1FZBKy8HeNU", "d1AjT2uZJn0", "kGVLc3htQE8", "j6RaAUlaLv0", "U2JJtSqNKZI",
        "rWUTcKdkUzQ", "Mt4QHHkxkOc", "DYhhWbJSeRg", "pv9CI5VC+R0", "-Ozn0F1AFRg",
        "oNOQn3knW6s", "pjkDsgxli6c", "N1bEoJ4SRw4", "MTxxrOCeSig", "IOdgHlCGU-k",
    };
    const auto& records = sym.GetSymbols();
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); i++) {
        EXPECT_EQ(records[i].nid, expected[i]) << i;
        EXPECT_EQ(records[i].library, "libSceVideoOut");
        EXPECT_EQ(records[i].module, "libSceVideoOut");
        EXPECT_EQ(records[i].library_version, 1);
    }
    EXPECT_EQ(Core::AeroLib::NidOfName("sceVideoOutSubmitFlip"), "U46NwOiJpys");
    // The system aliases answer with the same bodies.
    EXPECT_EQ(records[8].address, records[7].address);
    EXPECT_EQ(records[9].address, records[4].address);
    EXPECT_EQ(records[16].address, records[15].address);
}

} // namespace

// The process's end stops video out while game threads wait for a vertical blank: they leave
// with an error and the stop returns (it used to wait for them for good).
TEST_F(VideoOutTest, StopEndsVblankWaitsWithAnErrorAndReturns) {
    std::atomic<int> waits{0};
    std::atomic<s32> last{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            s32 result = 0;
            while ((result = sceVideoOutWaitVblank(1)) == 0) {
                waits.fetch_add(1);
            }
            last = result;
        });
    }
    ASSERT_TRUE(WaitFor([&] { return waits.load() >= 6; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        Shutdown();
        stopped = true;
    });
    if (!WaitFor([&] { return stopped.load(); })) {
        // The stuck waiters and stopper hold the port every later test needs.
        std::fprintf(stderr, "video out's stop still waits after a minute\n");
        std::_Exit(1);
    }
    stopper.join();
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(last.load(), ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE);
    EXPECT_FALSE(driver->SubmitFlip(port, -1, 0)) << "a stopped port takes no flips";
}
