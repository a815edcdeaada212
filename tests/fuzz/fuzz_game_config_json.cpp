// Loads a title's per-game settings file over the defaults as the program does when a game
// starts (the overrides applied, the change list logged), then again keeping the values set
// before, and saves the global file beside it.
#include "core/emulator_settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto engine = Fuzz::PutEngineFile("custom_configs/CUSA51807.json", data, size);
    (void)engine;
    EmulatorSettingsImpl settings;
    settings.Load();
    settings.Load("CUSA51807");
    (void)settings.CaptureGameSpecificValues();
    settings.ReloadKeepingGameSpecific("CUSA51807");
    settings.Save();
    return 0;
}
