// Loads config.json as the program does at start (read, set aside when malformed, save the
// defaults), then saves it again.
#include "core/emulator_settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::PutEngineFile("config.json", data, size);
    EmulatorSettingsImpl settings;
    settings.Load();
    settings.Save();
    return 0;
}
