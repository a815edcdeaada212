#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace Test {

/// The shared fixture folder (the real console files tests read from), as CTest passes it.
std::filesystem::path FixturesDir();
/// The shared data folder (console symbol names).
std::filesystem::path DataDir();

/// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path; }

private:
    std::filesystem::path path;
};

/// Sets (or unsets) an environment variable for the life of the object, then restores it. A
/// VANTOR_ name is set in the program's switch table as well.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
    bool is_switch = false;
    std::optional<std::string> previous_switch;
};

} // namespace Test
