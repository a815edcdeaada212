// Loads config.json as the program does at start (read, set aside when malformed, save the
// defaults), then saves it again.
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::WorkDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto engine = Common::FS::GetUserPath(Common::FS::PathType::EngineDir);
    std::error_code ec;
    std::filesystem::remove_all(engine, ec);
    Fuzz::WriteFile(engine / "config.json", data, size);
    EmulatorSettingsImpl settings;
    settings.Load();
    settings.Save();
    return 0;
}
