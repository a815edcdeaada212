// Loads keys.json as the key store does, then writes it back.
#include "common/key_manager.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto dir = Fuzz::WorkDir() / "keys";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    Fuzz::WriteFile(dir / "keys.json", data, size);
    KeyManager keys(dir);
    if (keys.LoadFromFile()) {
        keys.SaveToFile();
    }
    return 0;
}
