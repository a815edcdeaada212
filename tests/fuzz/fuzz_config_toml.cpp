// Takes over a legacy config.toml: the settings' migration and the key store's.
#include "common/key_manager.h"
#include "core/emulator_settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto engine = Fuzz::PutEngineFile("config.toml", data, size);
    EmulatorSettingsImpl settings;
    settings.MigrateFromToml();
    KeyManager keys(engine);
    keys.MigrateFromConfigToml();
    return 0;
}
