#include "core/file_sys/i_file.h"
#include "support/claimed_size_file.h"
#include <gtest/gtest.h>

namespace {

using Core::FileSys::ReadWholeFile;
using Test::ClaimedSizeFile;

std::vector<u8> Pattern(u64 size) {
    std::vector<u8> bytes(size);
    for (u64 i = 0; i < size; ++i) {
        bytes[i] = static_cast<u8>(i * 7 + (i >> 16));
    }
    return bytes;
}

// A size claimed by a damaged file is only believed as far as bytes arrive: nothing near the
// claimed size is asked for (and so allocated) before the data exists.
TEST(ReadWholeFileTest, GrowsOnlyAsBytesArrive) {
    struct Case {
        const char* name;
        u64 claimed;
        u64 held;
        u64 cap;
        bool ok;
        u64 largest_read_at_most;
    };
    const Case cases[] = {
        {"claims 3 GiB, holds 100 KB", 3_GB, 100'000, 4_GB, false, 1_MB},
        {"claims more than the cap", 17_MB, 17_MB, 16_MB, false, 0},
        {"ends early", 10, 5, 16_MB, false, 1_MB},
        {"empty", 0, 0, 16_MB, true, 0},
        {"exactly the cap, several steps", 5_MB + 3, 5_MB + 3, 5_MB + 3, true, 2_MB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = Pattern(c.held);
        ClaimedSizeFile file{c.claimed, data};
        const auto read = ReadWholeFile(file, c.cap);
        EXPECT_EQ(read.has_value(), c.ok);
        if (read) {
            EXPECT_EQ(*read, data);
        }
        EXPECT_LE(file.largest_read, c.largest_read_at_most);
    }
}

} // namespace
