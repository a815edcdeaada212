// Frame capture through RenderDoc's interface, against a fake library that records the calls,
// and once against Debian's own library.
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <thread>
#include <gtest/gtest.h>
#include "render/renderdoc.h"
#include "support/log_capture.h"

struct FakeRenderDocCalls {
    int get_api = 0;
    int set_capture_keys = 0;
    bool keys_null_and_zero = false;
    int unload_crash_handler = 0;
    int start = 0;
    int end = 0;
    bool null_device_and_window = true;
    std::string path_template;
    bool refuse = false;
};

namespace {

namespace RD = Render::RenderDoc;

class RenderDocTest : public ::testing::Test {
protected:
    void SetUp() override { RD::ResetForTest(); }
    void TearDown() override { RD::ResetForTest(); }

    /// The fake, loaded on first use; its record of calls, cleared.
    static FakeRenderDocCalls& Fake() {
        static void* handle = dlopen(FAKE_RENDERDOC_PATH, RTLD_NOW);
        EXPECT_NE(handle, nullptr) << dlerror();
        auto* record = reinterpret_cast<FakeRenderDocCalls* (*)()>(
            dlsym(handle, "FakeRenderDocCallsRecord"))();
        *record = {};
        return *record;
    }
};

TEST_F(RenderDocTest, AbsentOrOffMeansNoCapture) {
    EXPECT_FALSE(RD::Load(true, "/nonexistent/librenderdoc.so"));
    EXPECT_FALSE(RD::Available());
    // Off and not loaded yet (a name nothing loaded): the library is not opened.
    EXPECT_FALSE(RD::Load(false, "libvantor_no_such_renderdoc.so"));
    RD::SetOutputDir("/tmp", "X"); // without an interface: nothing
    RD::RequestCapture();
    RD::StartCapture();
    EXPECT_EQ(RD::State(), RD::CaptureState::Requested) << "no interface: never starts";
}

TEST_F(RenderDocTest, LoadingDropsRenderDocsKeysAndCrashHandlerAndSetsThePath) {
    FakeRenderDocCalls& fake = Fake();
    ASSERT_TRUE(RD::Load(true, FAKE_RENDERDOC_PATH));
    EXPECT_TRUE(RD::Available());
    EXPECT_EQ(fake.set_capture_keys, 1);
    EXPECT_TRUE(fake.keys_null_and_zero);
    EXPECT_EQ(fake.unload_crash_handler, 1);

    ::Test::LogCapture log;
    const std::filesystem::path captures = "/home/player/Engine/captures";
    RD::SetOutputDir(captures, "CUSA51807");
    EXPECT_EQ(fake.path_template, "/home/player/Engine/captures/CUSA51807");
    EXPECT_TRUE(log.Contains("RenderDoc capture path: /home/player/Engine/captures/CUSA51807"));
    RD::SetOutputDir(captures, "../../x"); // from the game's files: never climbs out
    EXPECT_EQ(fake.path_template, "/home/player/Engine/captures/______x");
}

TEST_F(RenderDocTest, AlreadyLoadedIsUsedWithTheSettingOff) {
    FakeRenderDocCalls& fake = Fake(); // the fake is loaded: as if started from RenderDoc
    EXPECT_TRUE(RD::Load(false, FAKE_RENDERDOC_PATH));
    EXPECT_EQ(fake.get_api, 1);
}

TEST_F(RenderDocTest, ARefusedVersionLeavesCaptureOffWithAWarning) {
    FakeRenderDocCalls& fake = Fake();
    fake.refuse = true;
    ::Test::LogCapture log;
    EXPECT_FALSE(RD::Load(true, FAKE_RENDERDOC_PATH));
    EXPECT_FALSE(RD::Available());
    EXPECT_TRUE(log.Contains("refused interface version 1.6.0"));
}

TEST_F(RenderDocTest, OneCapturePerRequestFromTheNextCycleToTheFrameEnd) {
    FakeRenderDocCalls& fake = Fake();
    ASSERT_TRUE(RD::Load(true, FAKE_RENDERDOC_PATH));
    RD::EndCapture(); // nothing under way
    RD::RequestCapture();
    RD::RequestCapture(); // a double press: one capture
    EXPECT_EQ(RD::State(), RD::CaptureState::Requested);
    RD::StartCapture();
    RD::StartCapture(); // the next cycle while capturing: nothing new
    RD::RequestCapture(); // a press during the capture does nothing
    EXPECT_EQ(RD::State(), RD::CaptureState::Capturing);
    RD::EndCapture();
    RD::EndCapture();
    EXPECT_EQ(RD::State(), RD::CaptureState::Idle);
    EXPECT_EQ(fake.start, 1);
    EXPECT_EQ(fake.end, 1);
    EXPECT_TRUE(fake.null_device_and_window);
}

TEST_F(RenderDocTest, TheWindowAndTheGpuThreadShareTheState) {
    FakeRenderDocCalls& fake = Fake();
    ASSERT_TRUE(RD::Load(true, FAKE_RENDERDOC_PATH));
    std::atomic<bool> stop{false};
    std::thread gpu{[&] {
        while (!stop.load()) {
            RD::StartCapture();
            RD::EndCapture();
        }
    }};
    for (int i = 0; i < 2000; ++i) {
        RD::RequestCapture();
    }
    stop.store(true);
    gpu.join();
    RD::StartCapture();
    RD::EndCapture();
    EXPECT_EQ(fake.start, fake.end) << "every started capture ended";
    EXPECT_EQ(RD::State(), RD::CaptureState::Idle);
}

TEST_F(RenderDocTest, DebiansLibraryAnswersVersion160) {
    if (!std::filesystem::exists("/usr/lib/librenderdoc.so")) {
        GTEST_SKIP() << "librenderdoc is not installed";
    }
    EXPECT_TRUE(RD::Load(true, "librenderdoc.so"));
    RD::SetOutputDir(std::filesystem::temp_directory_path(), "CUSA51807");
}

} // namespace
