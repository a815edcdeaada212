#pragma once

// Helpers shared by libSceHttp's entry-point sources.

#include "common/logging/log.h"
#include "core/guest_string.h"
#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_state.h"
#include <mutex>
#include <string>
#include <string_view>

namespace Libraries::Http {

constexpr u64 MaxUrlText = 65535;
constexpr u64 MaxOtherText = 8191;

/// A text argument of the game, read once with a bound.
struct TextArg {
    bool null = true;
    bool ok = false; ///< Readable and within the bound.
    std::string text;

    /// How the argument prints in a log line.
    std::string Log() const {
        if (null) {
            return "(null)";
        }
        return ok ? text : std::string{"(unreadable or too long)"};
    }
    /// True when the text holds a CR or LF (it would end a header or request line).
    bool HasLineBreak() const {
        return text.find_first_of("\r\n") != std::string::npos;
    }
};

inline TextArg ReadTextArg(const char* pointer, u64 limit) {
    TextArg arg;
    if (pointer == nullptr) {
        return arg;
    }
    arg.null = false;
    auto copy = Core::CopyGuestString(pointer, limit);
    arg.ok = copy.Ok();
    arg.text = std::move(copy.text);
    return arg;
}

/// The entry rule: the library must be initialized.
#define HTTP_REQUIRE_INIT(state)                                                                   \
    do {                                                                                           \
        if (!(state).initialized) {                                                                \
            LOG_ERROR(Lib_Http, "Not initialized");                                                \
            return ORBIS_HTTP_ERROR_BEFORE_INIT;                                                   \
        }                                                                                          \
    } while (0)

/// The start most entry points share: logs the call, takes the library mutex (as `state` and
/// `lock`, held to the end of the entry point) and applies the entry rule.
#define HTTP_LOCKED_ENTRY(...)                                                                     \
    LOG_INFO(Lib_Http, __VA_ARGS__);                                                               \
    auto& state = State();                                                                         \
    std::scoped_lock lock{state.mutex};                                                            \
    HTTP_REQUIRE_INIT(state)

/// No exception leaves an entry point: the body runs inside these two.
#define HTTP_GUARD_BEGIN try {
#define HTTP_GUARD_END                                                                             \
    }                                                                                              \
    catch (const std::exception& e) {                                                              \
        LOG_ERROR(Lib_Http, "unexpected failure: {}", e.what());                                   \
        return ORBIS_HTTP_ERROR_UNKNOWN;                                                           \
    }                                                                                              \
    catch (...) {                                                                                  \
        LOG_ERROR(Lib_Http, "unexpected failure");                                                 \
        return ORBIS_HTTP_ERROR_UNKNOWN;                                                           \
    }

} // namespace Libraries::Http
