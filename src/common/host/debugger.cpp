#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include "common/host/debugger.h"

namespace Common::Host {

bool IsDebuggerAttached() {
    std::ifstream file("/proc/self/status");
    if (!file) {
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return ParseTracerPid(text.str()) != 0;
}

u32 ParseTracerPid(std::string_view status) {
    constexpr std::string_view Key = "TracerPid:";
    std::size_t pos = 0;
    while (pos < status.size()) {
        const std::size_t end = status.find('\n', pos);
        std::string_view line = status.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end == std::string_view::npos ? status.size() : end + 1;
        if (!line.starts_with(Key)) {
            continue;
        }
        line.remove_prefix(Key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        u32 pid = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
        return ec == std::errc{} ? pid : 0;
    }
    return 0;
}

} // namespace Common::Host
