// The Vulkan rasterizer on the CPU device as the renderer of the command processor's suites:
// the caches take the suites' fake guest memory whole, the validation layer (with its
// synchronisation checks) watches every case, and a message fails the case.

#include <cstdlib>
#include <memory>
#include <optional>
#include "render/amdgpu/registers.h"
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/draw_streams.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_test_device.h"
#include "tests/render/amdgpu/liverpool_fixture.h"

namespace Render::Vk {
namespace {

/// One instance for the whole program, made once the tests start.
class DeviceEnvironment final : public ::testing::Environment {
public:
    // The layer reads this variable when the instance is made, so it has to be set first. The log
    // capture also comes before the instance, to catch what is logged while it is made.
    void SetUp() override {
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT",
               1);
        why = Test::Unavailable();
        if (why.empty()) {
            log = std::make_unique<::Test::LogCapture>();
            instance = std::make_unique<Instance>(WindowSystem::Headless, -1, true, false);
        }
    }
    // The instance goes before the log, so messages from its destruction are still captured.
    void TearDown() override {
        instance.reset();
        log.reset();
    }

    // Empty means the device can be used. It starts out filled, so asking before SetUp has run
    // gives a reason and not a false yes.
    static inline std::string why = "the tests have not started";
    static inline std::unique_ptr<::Test::LogCapture> log;
    static inline std::unique_ptr<Instance> instance;
};

/// Guest memory as the caches read and write it: the fake memory's bytes, zeros outside it.
void ReadGuest(void* context, VAddr address, u8* dst, u64 size) {
    // A refused read clears the whole destination, so the caches never take in bytes left over
    // from before.
    if (!static_cast<::Test::FakeGuestMemory*>(context)->Read(address, dst, size)) {
        std::memset(dst, 0, size);
    }
}
bool WriteGuest(void* context, VAddr address, const u8* src, u64 size) {
    return static_cast<::Test::FakeGuestMemory*>(context)->Write(address, src, size);
}

class VulkanRenderer final : public ::Test::DeviceRenderer {
public:
    // The memory is held by reference and must outlive the renderer. The message count is noted
    // first, so the destructor blames this case only for messages of its own.
    VulkanRenderer(AmdGpu::Liverpool& gpu, ::Test::FakeGuestMemory& memory_, bool with_pipe)
        : memory{memory_}, messages_before{ValidationMessageCount()} {
        Instance& instance = *DeviceEnvironment::instance;
        scheduler = std::make_unique<Scheduler>(instance);
        runtime = std::make_unique<Runtime>(instance, *scheduler);
        RasterizerConfig config;
        // The thread count decides whether the rasterizer makes a draw pipe; the check after
        // construction confirms that 16 does and 4 does not.
        config.hardware_threads = with_pipe ? 16 : 4;
        config.guest = {&ReadGuest, &WriteGuest, &memory, nullptr};
        // Page protection does nothing here, as the guest memory is a fake and not pages the
        // caches could guard.
        config.protect = [](VAddr, u64, bool, bool, bool) {};
        config.protect_thread = false;
        // Answers that no variable is set, so the developer's own environment cannot change how a
        // case runs.
        config.environment = [](const char*) -> const char* { return nullptr; };
        config.guest_memory = &memory;
        config.pipelines.async_compile = false;
        rasterizer = std::make_unique<Rasterizer>(instance, *scheduler, *runtime, &gpu,
                                                  std::move(config));
        EXPECT_EQ(rasterizer->HasDrawPipe(), with_pipe);
        rasterizer->PrepareRange(memory.Base(), memory.Size());
        rasterizer->MapMemory(memory.Base(), memory.Size());
    }

    ~VulkanRenderer() override {
        // The rasterizer has the GPU finish its work first, so what it freed can go at once.
        rasterizer.reset();
        // The queued frees run while the runtime and scheduler still exist. The runtime is then
        // destroyed before the scheduler it was built on.
        DeferredFree::Get().Drain();
        runtime->FlushBarriers();
        scheduler->Wait(scheduler->CurrentTick());
        runtime.reset();
        scheduler.reset();
        if (ValidationMessageCount() != messages_before) {
            for (const auto& line : DeviceEnvironment::log->Lines()) {
                if (line.text.find("Validation") != std::string::npos ||
                    line.text.find("VUID") != std::string::npos) {
                    ADD_FAILURE() << line.text;
                }
            }
        }
        EXPECT_EQ(ValidationMessageCount(), messages_before) << "validation messages";
    }

    AmdGpu::Rasterizer& Get() override { return *rasterizer; }
    u64 GuestWrites() const override { return rasterizer->GuestWrites(); }
    u64 DrainRequests() const override {
        return rasterizer->Pipe() ? rasterizer->Pipe()->DrainRequests() : 0;
    }

    bool SetUpMarkingDispatch(::Test::Pm4Builder& b, ::Test::FakeGuestMemory& where,
                              VAddr mark) override {
#ifdef PIPELINE_PROGRAMS_DIR
        namespace Regs = AmdGpu::Regs;
        // Zero means not placed yet. The program is placed once and its address used again by
        // later calls.
        if (!program) {
            program = PlaceProgram(where, "cs_scale", 0x5CA1E001);
        }
        // The address is passed in units of 256 bytes: the first register takes bits 8 to 39, the
        // second the bits from 40 up. For 0x12345600 that is 0x123456 and 0.
        b.SetShReg(Regs::COMPUTE_PGM_LO - Regs::ShBase,
                   {static_cast<u32>(program >> 8), static_cast<u32>(program >> 40)});
        b.SetShReg(Regs::COMPUTE_PGM_RSRC1 - Regs::ShBase, {1, 8u << 1 | 1u << 7});
        b.SetShReg(Regs::COMPUTE_NUM_THREAD_X - Regs::ShBase, {8, 1, 1});
        // The program reads and writes the same 32 bytes.
        const u32 lo = static_cast<u32>(mark);
        const u32 hi = static_cast<u32>(mark >> 32);
        const u32 format = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15;
        // The same four-word buffer description twice, once for reading and once for writing. The
        // stride is zero, so the 32 is a size in bytes.
        b.SetShReg(Regs::COMPUTE_USER_DATA_0 - Regs::ShBase,
                   {lo, hi, 32, format, lo, hi, 32, format});
        return true;
#else
        (void)b;
        (void)where;
        (void)mark;
        // Tells the caller that no dispatch was set up, as there are no programs to run in this
        // build.
        return false;
#endif
    }

    u32 ReadWritten(VAddr address) override {
        // The order matters: pending barriers are recorded, the GPU finishes, the buffer cache
        // writes its copy back to guest memory, and only then is guest memory read.
        runtime->FlushBarriers();
        scheduler->Wait(scheduler->CurrentTick());
        rasterizer->Buffers().ReadMemory(address, 4, false);
        u32 value = 0;
        EXPECT_TRUE(memory.Read(address, &value, 4));
        return value;
    }

private:
    ::Test::FakeGuestMemory& memory;
    VAddr program = 0;
    u64 messages_before;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<Rasterizer> rasterizer;
};

// Runs while the program's globals are set up, before main, so the suites find the renderer
// already registered. The test framework owns the environment and deletes it. The first function
// reads the reason when it is called, so it sees what SetUp found.
[[maybe_unused]] const bool registered = [] {
    ::testing::AddGlobalTestEnvironment(new DeviceEnvironment);
    ::Test::device_renderers = {
        [] { return DeviceEnvironment::why; },
        [](AmdGpu::Liverpool& gpu, ::Test::FakeGuestMemory& memory,
           bool with_pipe) -> std::unique_ptr<::Test::DeviceRenderer> {
            return std::make_unique<VulkanRenderer>(gpu, memory, with_pipe);
        },
    };
    return true;
}();

} // namespace
} // namespace Render::Vk
