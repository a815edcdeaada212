// The audio library asked for OpenAL on a machine where no OpenAL device opens: it says so and
// plays through SDL instead. A process of its own, because OpenAL reads its configuration once
// (here: no driver it knows) and SDL picks its audio driver once (here: its disk writer).

#include "core/emulator_settings.h"
#include "core/libraries/audio/audioout.h"
#include "core/libraries/audio/openal_manager.h"
#include "core/libraries/kernel/time.h"
#include "core/loader/symbols_resolver.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/wait.h"
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace Libraries::AudioOut;

::Test::TempDir& Dir() {
    static ::Test::TempDir dir;
    return dir;
}
std::filesystem::path DiskFile() {
    return Dir().Path() / "out.raw";
}

// Before the first OpenAL or SDL call of the process.
const bool OutputsConfigured = [] {
    const auto conf = Dir().Path() / "alsoft.conf";
    std::ofstream{conf} << "[general]\ndrivers = nonesuch\n";
    setenv("ALSOFT_CONF", conf.c_str(), 1);
    setenv("ALSOFT_DRIVERS", "nonesuch", 1);
    setenv("HOME", Dir().Path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", Dir().Path().c_str(), 1);
    setenv("XDG_CONFIG_DIRS", Dir().Path().c_str(), 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", DiskFile().c_str(), 1);
    return true;
}();

const bool ProcessClockStarted = [] {
    Core::Loader::SymbolsResolver symbols;
    Libraries::Kernel::RegisterTime(&symbols);
    return Libraries::Kernel::sceKernelGetProcessTime() < 60'000'000;
}();

TEST(AudioOutFallback, NoOpenALDeviceMeansSdlPlays) {
    ASSERT_FALSE(OpenALDefaultDeviceOpens());
    auto settings = EmulatorSettingsImpl::GetInstance();
    settings->SetAudioBackend(1);
    ResetForTests();
    ::Test::LogCapture log;
    ASSERT_EQ(sceAudioOutInit(), 0);
    EXPECT_TRUE(log.Contains("No OpenAL device could be opened; using SDL"));

    const s32 handle = sceAudioOutOpen(1, OrbisAudioOutPort::Main, 0, 256, 48000, 1);
    ASSERT_GT(handle, 0);
    std::vector<s16> tone(512);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<s16>(1000 + i);
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_GE(sceAudioOutOutput(handle, tone.data()), 0);
    }
    // SDL's disk writer has the port's buffers (bounded wait for a loaded machine).
    std::error_code ec;
    EXPECT_GE(::Test::MsUntil(
                  [&] { return std::filesystem::file_size(DiskFile(), ec) >= tone.size() * 2; },
                  std::chrono::steady_clock::now(), std::chrono::milliseconds{10000}),
              0);
    EXPECT_EQ(sceAudioOutClose(handle), 0);
    ResetForTests();
    settings->SetAudioBackend(0);
}

} // namespace
