#pragma once

// Shared by the fuzz harnesses: one private folder per process (it is also the user folder,
// so settings code never touches the real one) and writing an input into a file there.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace Fuzz {

inline const std::filesystem::path& WorkDir() {
    static const std::filesystem::path dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string{tmp && *tmp ? tmp : "/tmp"} + "/vantor-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        setenv("VANTOR_USER_DIR", pattern.c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(WorkDir(), ec);
        });
        return std::filesystem::path{pattern};
    }();
    return dir;
}

inline void WriteFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace Fuzz
