#include <cstdlib>
#include "common/assert.h"

namespace Common {

thread_local bool ThrowOnAssert = false;

void AssertFailed(const char* file, u32 line, const char* function, fmt::string_view format,
                  fmt::format_args args) {
    if (ThrowOnAssert) {
        throw AssertFailure{file, static_cast<s32>(line)};
    }
    Log::LogMessage(Log::Class::Debug, Log::Level::Critical, file, line, function, format, args);
    std::abort();
}

} // namespace Common
