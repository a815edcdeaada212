#include "common/hash.h"
#include "support/test_env.h"
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Sizes that take each of the hash's code paths: empty, 1-3, 4-8, 9-16, 17-128, 129-240 and
// the long-input loop over several stripes and blocks.
constexpr size_t Sizes[] = {0, 3, 7, 16, 100, 200, 241, 1024, 5000};

std::vector<u8> Pattern(size_t size) {
    std::vector<u8> data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<u8>((i * 31 + 7) ^ (i >> 3));
    }
    return data;
}

/// What `xxhsum -H3` prints for the file, or empty when the command is not there.
std::string XxhsumOf(const std::filesystem::path& file) {
    const std::string command = "xxhsum -H3 '" + file.string() + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        return {};
    }
    char line[512] = {};
    if (!std::fgets(line, sizeof(line), pipe.get())) {
        return {};
    }
    // "XXH3 (<file>) = <16 hex digits>"
    const std::string text = line;
    const auto equals = text.rfind("= ");
    return equals == std::string::npos ? std::string{} : text.substr(equals + 2, 16);
}

TEST(ContentHash, MatchesTheCommandLineTool) {
    ::Test::TempDir dir;
    for (const size_t size : Sizes) {
        SCOPED_TRACE(size);
        const auto data = Pattern(size);
        const auto file = dir.Path() / ("data" + std::to_string(size));
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
        const std::string want = XxhsumOf(file);
        if (want.empty()) {
            GTEST_SKIP() << "xxhsum is not installed";
        }
        char got[17];
        std::snprintf(got, sizeof(got), "%016llx",
                      static_cast<unsigned long long>(Common::ComputeHash64(data)));
        EXPECT_EQ(got, want);
    }
}

TEST(ContentHash, KnownValues) {
    // Printed by `xxhsum -H3` for an empty file and for the three bytes "abc".
    EXPECT_EQ(Common::ComputeHash64(nullptr, 0), 0x2d06800538d394c2ull);
    EXPECT_EQ(Common::ComputeHash64("abc", 3), 0x78af5f94892f3950ull);
}

} // namespace
