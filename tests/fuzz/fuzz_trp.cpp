// Unpacks a trophy pack with a fixed key into a scratch folder.
#include "core/file_format/trp.h"
#include "fuzz_support.h"
#include <array>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = Fuzz::WorkDir() / "trophy00.trp";
    const auto out = Fuzz::WorkDir() / "out";
    Fuzz::WriteFile(path, data, size);
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    static constexpr std::array<u8, 16> Key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    TRP::Extract(path, "NPWR00000_00", out, Key);
    return 0;
}
