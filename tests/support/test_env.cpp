/*
 * Finds the test folders and makes changes that undo themselves. A folder comes from its
 * environment variable, or else from a path relative to the working directory. The two guard
 * classes act in their constructors and undo it in their destructors, so guards on the same name
 * must end in reverse order.
 */
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>
#include "common/env_switch.h"
#include "support/test_env.h"

namespace Test {

namespace {
std::filesystem::path FromEnv(const char* name, const char* fallback) {
    // A variable set to an empty text counts as unset.
    if (const char* value = std::getenv(name); value && *value) {
        return value;
    }
    return fallback;
}
} // namespace

std::filesystem::path FixturesDir() {
    return FromEnv("VANTOR_FIXTURES_DIR", "../shared/fixtures");
}

std::filesystem::path DataDir() {
    return FromEnv("VANTOR_DATA_DIR", "../shared/data");
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantor-test-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's, so the pattern is the real path afterwards.
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ec);
}

ScopedEnv::ScopedEnv(std::string name_, std::optional<std::string> value) : name(std::move(name_)) {
    if (const char* old = std::getenv(name.c_str())) {
        // Copied, since the setenv below may invalidate the pointer.
        previous = old;
    }
    if (value) {
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
    // The program reads its switches from the table, not the environment: set both, so the
    // code under test and a child process the test starts see the same value.
    if (name.starts_with("VANTOR_")) {
        is_switch = true;
        if (const char* old = Common::GetEnvSwitchText(name)) {
            previous_switch = old;
        }
        Common::SetEnvSwitchForTesting(name, value);
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous) {
        setenv(name.c_str(), previous->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
    if (is_switch) {
        Common::SetEnvSwitchForTesting(name, previous_switch);
    }
}

} // namespace Test
