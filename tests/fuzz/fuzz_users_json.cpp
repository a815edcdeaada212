// Loads users.json as the program does at start, then saves the users back.
#include "core/user_settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::PutEngineFile("users.json", data, size);
    UserSettingsImpl users;
    users.Load();
    users.Save();
    return 0;
}
