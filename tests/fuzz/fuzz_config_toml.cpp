// Takes over a legacy config.toml: the settings' migration and the key store's.
#include "common/key_manager.h"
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
    Fuzz::WriteFile(engine / "config.toml", data, size);
    EmulatorSettingsImpl settings;
    settings.MigrateFromToml();
    KeyManager keys(engine);
    keys.MigrateFromConfigToml();
    return 0;
}
