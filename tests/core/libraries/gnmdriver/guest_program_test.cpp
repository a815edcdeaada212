// A console executable made by the test-executable builder records a frame with the
// graphics driver's builders and submits it with a flip, all through NIDs; the recording
// renderer sees the draw and the presenter the flip.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include "core/checked_guest_memory.h"
#include "core/guest_entry.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/libs.h"
#include "core/libraries/videoout/video_out.h"
#include "core/platform/irq_controller.h"
#include "core/linker.h"
#include "core/memory.h"
#include "core/tls.h"
#include "render/amdgpu/liverpool.h"
#include "support/fake_gpu.h"

namespace {

std::mutex g_records_mutex;
// Filled by the guest program through `sceTestRecord`: the key is the step number, the value that
// step's result. The lock is needed because the guest runs on a thread of its own.
std::map<long, long> g_records;

void sceTestRecord(long key, long value) {
    std::scoped_lock lock{g_records_mutex};
    g_records[key] = value;
}

// Stands in for the display. The address given to `PrepareFrame` travels inside the frame to
// `Present`, which publishes it for the test thread to poll.
class FlipRecorder final : public Libraries::VideoOut::FramePresenter {
public:
    void RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup&,
                                 VAddr) override {}
    Libraries::VideoOut::Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup&,
                                             VAddr address) override {
        // One frame object is reused for every flip, which is enough for the single flip of this
        // test.
        frame.address = address;
        return &frame;
    }
    Libraries::VideoOut::Frame* PrepareBlankFrame(bool) override { return &blank; }
    Libraries::VideoOut::Frame* PrepareLastFrame() override { return nullptr; }
    void Present(Libraries::VideoOut::Frame* f, bool, bool game_frame) override {
        // Blank frames and repeats that are not the game's are passed over, so `presented` stays 0
        // until the game's own buffer is shown.
        if (game_frame && !f->blank) {
            presented.store(f->address);
        }
    }
    std::atomic<VAddr> presented{0};

private:
    Libraries::VideoOut::Frame frame{};
    Libraries::VideoOut::Frame blank{0, true};
};

template <typename F>
bool Eventually(F&& cond) {
    // Polls up to 20000 times, a millisecond or more apart, so a missing event fails after about
    // 20 seconds instead of hanging. The condition is evaluated once more at the end and must bear
    // repeating.
    for (int i = 0; i < 20000 && !cond(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return cond();
}

TEST(GnmGuestProgram, BuildsAFrameAndFlipsIt) {
    namespace VideoOut = Libraries::VideoOut;
    auto linker = std::make_unique<Core::Linker>();
    linker->SetGuestFileOpener(nullptr);
    auto& sym = linker->GetHLESymbols();
    static const Libraries::Export TestExports[] = {LIB_FUNCTION(sceTestRecord)};
    // Both libraries go into the symbol table before the module is loaded, so its imports can be
    // resolved against them.
    Libraries::RegisterExports(&sym, TestExports, "libSceTest", "libSceTest");
    Libraries::GnmDriver::RegisterEntries(&sym);
    ASSERT_EQ(linker->LoadModule(GNM_GUEST_PROGRAM), 0);
    Core::Module* game = linker->GetModule(0);

    Core::CheckedGuestMemory memory{*Core::GetMemoryManager()};
    auto gpu = std::make_unique<AmdGpu::Liverpool>(memory, AmdGpu::LiverpoolConfig{},
                                                   Platform::IrqController::Instance());
    ::Test::FakeRasterizer rasterizer;
    gpu->BindRasterizer(&rasterizer);
    Libraries::GnmDriver::ResetSubmissionState();
    Libraries::GnmDriver::SetGpu(gpu.get(), &memory);
    FlipRecorder presenter;
    VideoOut::SetDriver(std::make_unique<VideoOut::VideoOutDriver>(
        1280, 720, presenter, VideoOut::VblankConfig{}, gpu.get(), &memory));
    ASSERT_EQ(VideoOut::sceVideoOutOpen(255, 0, 0, nullptr), 1);
    alignas(256) static u32 display[16 * 16];
    // Handed to the video output as display buffer 0, so the address the presenter reports can be
    // compared with it later.
    const VAddr buffers[1] = {reinterpret_cast<VAddr>(display)};
    const VideoOut::BufferAttribute attr{0x80000000, 0, 0, 16, 16, 16, 0, 0, 0};
    ASSERT_EQ(VideoOut::sceVideoOutRegisterBuffers(1, 0, buffers, 1, &attr), 0);

    std::vector<u8> stack(1_MB);
    std::thread game_thread{[&] {
        {
            // Held for the thread setup alone; the inner scope releases it before guest code runs,
            // which may need the linker itself.
            std::scoped_lock lock{linker->GetMutex()};
            Core::SetupGuestThreadTcb(*linker, false);
        }
        // Passes the end of the allocation, because an x86-64 stack grows downwards.
        Core::RunOnGuestStack(game->entry_address, 0, 0, 0, stack.data() + stack.size());
    }};
    game_thread.join();
    {
        std::scoped_lock lock{g_records_mutex};
        // Step 1 returns the dwords written (256); steps 2 to 6 return a status, 0 for success.
        EXPECT_EQ(g_records[1], 256);
        for (long key = 2; key <= 6; key++) {
            EXPECT_EQ(g_records[key], 0) << key;
        }
    }
    // The guest thread has ended, but the GPU and video output work on their own threads, so the
    // results are polled for.
    EXPECT_TRUE(Eventually([&] { return rasterizer.Count("Draw(false,0)") == 1; }));
    EXPECT_TRUE(Eventually([&] { return presenter.presented.load() == buffers[0]; }));
    // The GPU marked the display buffer as in flight (the next flip of the port clears it).
    auto* port = VideoOut::GetDriver()->GetPort();
    EXPECT_EQ(std::atomic_ref<u64>{port->buffer_labels[0]}.load(), 1u);
    // 0x2D is what the default state block writes to this register, so the whole command buffer
    // was run and not just its draw.
    EXPECT_EQ(gpu->regs[0xA2F9], 0x2Du);

    // Order matters: the flips stop first, then the driver forgets the GPU before it is destroyed,
    // and the video output, which was given pointers to it, is shut down last.
    VideoOut::Stop();
    Libraries::GnmDriver::SetGpu(nullptr, nullptr);
    gpu.reset();
    Platform::IrqController::Instance().Reset();
    VideoOut::Shutdown();
}

} // namespace
