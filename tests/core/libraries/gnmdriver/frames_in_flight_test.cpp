// The frames-in-flight limit is read once per process: CTest runs this program once per value
// of VANTOR_FRAMES_IN_FLIGHT, with the limit and the log line it expects.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include "core/emulator_settings.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "support/log_capture.h"

namespace {

std::string Env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

TEST(FramesInFlight, LimitFromTheEnvironment) {
    const u32 want = static_cast<u32>(std::stoul(Env("VANTOR_TEST_WANT_LIMIT", "0")));
    const bool logged = Env("VANTOR_TEST_WANT_LOG", "0") == "1";
    EmulatorSettingsImpl::GetInstance()->SetCopyGpuBuffers(Env("VANTOR_TEST_COPY", "0") == "1");
    ::Test::LogCapture log;
    EXPECT_EQ(Libraries::GnmDriver::FramesInFlight(), want);
    EXPECT_EQ(log.Contains("Frames in flight: " + std::to_string(want)), logged);
    // Kept for the process.
    EmulatorSettingsImpl::GetInstance()->SetCopyGpuBuffers(false);
    EXPECT_EQ(Libraries::GnmDriver::FramesInFlight(), want);
    EXPECT_EQ(log.Count("Frames in flight"), logged ? 1u : 0u);
}

} // namespace
