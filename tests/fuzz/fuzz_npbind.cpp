// Parses a game's npbind.dat.
#include "core/file_format/npbind.h"

// Hands the whole input to a fresh NPBindFile and always returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NPBindFile file;
    file.Load(std::span<const u8>{data, size});
    return 0;
}
