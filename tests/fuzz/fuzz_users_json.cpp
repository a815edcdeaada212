// Loads users.json as the program does at start, then saves the users back.
#include "common/path_util.h"
#include "core/user_settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::WorkDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto engine = Common::FS::GetUserPath(Common::FS::PathType::EngineDir);
    std::error_code ec;
    std::filesystem::remove_all(engine, ec);
    Fuzz::WriteFile(engine / "users.json", data, size);
    UserSettingsImpl users;
    users.Load();
    users.Save();
    return 0;
}
