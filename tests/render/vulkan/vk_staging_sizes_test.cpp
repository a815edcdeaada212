/*
 * Checks a table of request sizes against the padded size of a dedicated staging buffer and the
 * largest buffer that may be reused for it.
 */
#include <gtest/gtest.h>
#include "render/vulkan/vk_staging_buffer_pool.h"

namespace Render::Vk {
namespace {

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;

TEST(StagingSizes, DedicatedBuffersGrowInCoarseStepsAndReuseUpToAQuarterMore) {
    struct Case {
        const char* name;
        u64 size;
        u64 padded;
        u64 bound;
    };
    // The bound is the larger of the padded size and five quarters of the request, rounded down:
    // 100'000 gives 125'000, below 128 KiB, so 128 KiB holds; 110'000 gives 137'500, which wins.
    constexpr Case cases[] = {
        {"below a granule", 100'000, 128 * KiB, 128 * KiB},
        {"exactly a granule", 64 * KiB, 64 * KiB, 80 * KiB},
        {"granule of a quarter power of two", 600 * KiB, 640 * KiB, 750 * KiB},
        {"just past the pooled limit", 16 * MiB + 1, 20 * MiB, 20 * MiB + 1},
        {"the colour-depth scratch", 128 * MiB, 128 * MiB, 160 * MiB},
        {"one byte", 1, 64 * KiB, 64 * KiB},
        {"nothing still makes a buffer", 0, 64 * KiB, 64 * KiB},
        {"reuse bound above the padded size", 110'000, 128 * KiB, 137'500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StagingBufferPool::DedicatedSize(c.size), c.padded);
        EXPECT_EQ(StagingBufferPool::ReuseBound(c.size), c.bound);
    }
}

} // namespace
} // namespace Render::Vk
