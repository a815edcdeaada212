#pragma once

#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/emulator_settings_file.h"
#include "support/test_env.h"
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace SettingsTest {

/// A fresh user root per test, with helpers to write and read the settings files and to count
/// completed saves.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        Common::FS::SetUserRoot(root.Path());
        saves.store(0);
        SettingsFile::SetFaultHookForTesting(&CountSaves);
    }
    void TearDown() override { SettingsFile::SetFaultHookForTesting(nullptr); }

public:
    static void Write(const std::filesystem::path& path, const std::string& text) {
        std::ofstream out{path, std::ios::binary | std::ios::trunc};
        out << text;
    }
    static std::string Read(const std::filesystem::path& path) {
        std::ifstream in{path, std::ios::binary};
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static nlohmann::json ReadJson(const std::filesystem::path& path) {
        return nlohmann::json::parse(Read(path));
    }

protected:
    static std::filesystem::path Engine() {
        return Common::FS::GetUserPath(Common::FS::PathType::EngineDir);
    }
    static std::filesystem::path ConfigJson() { return Engine() / "config.json"; }
    static std::filesystem::path GameFile(const std::string& serial) {
        return Common::FS::GetUserPath(Common::FS::PathType::CustomConfigsDir) / (serial + ".json");
    }

    /// Completed atomic writes since SetUp.
    static int Saves() { return saves.load(); }

    ::Test::TempDir root;

private:
    static void CountSaves(SettingsFile::SaveStage stage, const std::filesystem::path& target) {
        // Only the settings files: the key store writes keys.json the same way.
        if (stage == SettingsFile::SaveStage::Renamed && target.extension() == ".json" &&
            target.filename() != "keys.json") {
            saves.fetch_add(1);
        }
    }
    static inline std::atomic<int> saves{0};
};

/// A well-formed object whose one key holds arrays nested depth deep.
inline std::string DeeplyNested(const char* key, std::size_t depth) {
    return "{\"" + std::string{key} + "\": " + std::string(depth, '[') + std::string(depth, ']') +
           "}";
}

/// A JSON value of under 2 MB whose two-space indented form is over 20 MB: a long list of
/// zeros, twelve lists deep.
inline std::string ListLargeOnceIndented() {
    constexpr std::size_t Depth = 12;
    std::string text(Depth, '[');
    text += '0';
    for (int i = 0; i < 800'000; ++i) {
        text += ",0";
    }
    return text + std::string(Depth, ']');
}

} // namespace SettingsTest
