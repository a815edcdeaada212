// Formats a guest format string with the guest C library's engine. The input up to its first
// NUL byte is the format and the rest sets the output size; every argument the format takes
// is a pointer to one writable text (valid as a string, as a %n target and as a number) or a
// double, so that what the engine does with a hostile format is all that is tested.
#include "core/libraries/libc_internal/printf.h"
#include "fuzz/fuzz_support.h"
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {
char g_text[256] = "the quick brown fox";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t format_size = end ? static_cast<size_t>(end - data) : size;
    const std::string format(reinterpret_cast<const char*>(data), format_size);
    // Each conversion takes one argument, each '*' one more: a format that takes more than the
    // call passes would read the caller's stack, which no engine can tell from arguments.
    if (std::count(format.begin(), format.end(), '%') + std::count(format.begin(), format.end(), '*') >
        8) {
        return 0;
    }
    const size_t out_size = end && end + 1 < data + size ? end[1] : 64;
    std::vector<char> out(out_size);
    char* const p = g_text;
    using Libraries::LibcInternal::Snprintf;
    // Twelve integer-class and eight floating arguments: more than a short format can take.
    Snprintf(out.empty() ? nullptr : out.data(), out.size(), format.c_str(), p, p, p, p, p, p,
             p, p, p, p, p, p, 1.5, -2.25, 1e300, 0.0, 3.0, 1e-300, -0.0, 7.0);
    std::memset(g_text + sizeof(g_text) - 8, 0, 8); // ends every narrow and wide text
    return 0;
}
