/*
 * Checks how a copy is divided between the pool's workers and the calling thread, and that the
 * bytes arrive whole. The copy goes through a read callback that records the size of each chunk,
 * which makes the split visible to the test.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "render/buffer_cache/copy_pool.h"

namespace Render {
namespace {

constexpr u64 MiB = 1 << 20;
constexpr u64 KiB = 1 << 10;

/// Guest memory of the test's own: "address" is an offset into a patterned source; every chunk
/// read is recorded.
struct Source {
    explicit Source(u64 size) : bytes(size) {
        for (u64 i = 0; i < size; ++i) {
            // The i >> 12 term shifts the repeating 256-byte pattern by one every 4 KiB, so
            // neighbouring pages differ.
            bytes[i] = static_cast<u8>(i * 7 + (i >> 12));
        }
    }

    static void Read(void* context, VAddr address, u8* dst, u64 size) {
        auto* self = static_cast<Source*>(context);
        std::memcpy(dst, self->bytes.data() + address, size);
        // The lock covers only the record, so the copies themselves can overlap.
        std::scoped_lock lock{self->mutex};
        self->chunks.push_back(size);
    }

    std::vector<u64> Chunks() {
        std::scoped_lock lock{mutex};
        auto sorted = chunks;
        // Chunks finish in no fixed order, so they are compared by size.
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

    std::vector<u8> bytes;
    std::mutex mutex;
    std::vector<u64> chunks;
};

TEST(CopyPool, LargeCopiesSplitIntoChunksOfWholeSixteenKiBAndCopyEveryByte) {
    struct Case {
        u32 workers;
        u64 size;
        std::vector<u64> chunks;
    };
    // Three workers and the caller split 10 MiB into four. For 3 MiB + 1 a third is rounded up to
    // MiB + 16 KiB, and the last chunk takes what remains.
    const Case cases[] = {
        {1, 2 * MiB - 1, {2 * MiB - 1}},
        {1, 2 * MiB, {MiB, MiB}},
        {3, 10 * MiB, {2621440, 2621440, 2621440, 2621440}},
        {3, 3 * MiB + 1, {MiB - 32 * KiB + 1, MiB + 16 * KiB, MiB + 16 * KiB}},
        {0, 10 * MiB, {10 * MiB}},
    };
    for (const Case& c : cases) {
        CopyPool pool{c.workers};
        Source source{c.size};
        std::vector<u8> dst(c.size);
        pool.Copy(&Source::Read, &source, 0, dst.data(), c.size);
        EXPECT_EQ(source.Chunks(), c.chunks) << c.workers << " workers, " << c.size << " bytes";
        EXPECT_TRUE(dst == source.bytes) << c.size;
    }
}

TEST(CopyPool, ConcurrentCallersEachReturnWithTheirBytesCopied) {
    CopyPool pool{3};
    constexpr u64 Size = 9 * MiB + 12345;
    Source source{Size};
    std::vector<std::vector<u8>> dsts(4, std::vector<u8>(Size));
    std::vector<std::jthread> callers;
    for (auto& dst : dsts) {
        callers.emplace_back([&] {
            for (int i = 0; i < 8; ++i) {
                pool.Copy(&Source::Read, &source, 0, dst.data(), Size);
            }
        });
    }
    // Clearing the vector joins the callers, which must end before their buffers are compared.
    callers.clear();
    for (const auto& dst : dsts) {
        EXPECT_TRUE(dst == source.bytes);
    }
}

} // namespace
} // namespace Render
