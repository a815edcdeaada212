#pragma once

// Shared by the fuzz harnesses: one private folder per process (it is also the user folder,
// so settings code never touches the real one) and writing an input into a file there.

#include "common/env_switch.h"
#include "common/path_util.h"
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
        Common::SetEnvSwitch("VANTOR_USER_DIR", pattern);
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

/// Empties the user's Engine folder and puts the input there as the named settings file;
/// returns the folder.
inline std::filesystem::path PutEngineFile(const char* name, const uint8_t* data, size_t size) {
    const auto engine = Common::FS::GetUserPath(Common::FS::PathType::EngineDir);
    std::error_code ec;
    std::filesystem::remove_all(engine, ec);
    WriteFile(engine / name, data, size);
    return engine;
}

} // namespace Fuzz

// The private folder exists (and is the user folder) before the first input runs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::WorkDir();
    return 0;
}
