// The guest C library's heap routing, registration, bounds-checked copies and math wrappers.
#include "core/aerolib/nid.h"
#include "core/libraries/libc_internal/heap.h"
#include "core/libraries/libc_internal/libc_math.h"
#include "core/libraries/libc_internal/libc_string.h"
#include "core/linker.h"
#include "core/loader/symbols_resolver.h"
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <utility>
#include <vector>

namespace Libc = Libraries::LibcInternal;

namespace Libraries::LibcInternal {
// The namespace and parameter type must match the definition, or the test program does not link.
void RegisterLib(Core::Loader::SymbolsResolver* sym);
}

namespace {

// A fake game heap: two guest-callable functions that count their calls and use the host heap
// underneath, so blocks are real.
struct FakeGameHeap {
    // The counters are atomic because the eight-thread test calls both functions concurrently.
    static inline std::atomic<int> allocs{0};
    static inline std::atomic<int> releases{0};
    static inline std::atomic<void*> last_released{nullptr};
    static void* Allocate(u64 size) {
        ++allocs;
        return std::malloc(size);
    }
    static void Release(void* ptr) {
        ++releases;
        // Kept only for comparing addresses; the block is freed on the next line and must not be
        // read through this pointer.
        last_released = ptr;
        std::free(ptr);
    }
    static void Reset() {
        allocs = 0;
        releases = 0;
        last_released = nullptr;
    }
};

class LibcHeap : public ::testing::Test {
protected:
    // The counters are static and outlive each test, so they are zeroed before every one.
    void SetUp() override { FakeGameHeap::Reset(); }
    // Address 0 removes the table. The table is a member of the fixture and dies with it, so the
    // linker must not keep pointing at it when the next test starts.
    void TearDown() override { Core::Linker::Instance()->SetHeapApi(0); }

    static void SetTable(u64* table) {
        Core::Linker::Instance()->SetHeapApi(reinterpret_cast<VAddr>(table));
    }

    // The order is fixed: entry 0 is the allocator and entry 1 the release function, both stored
    // as plain 64-bit addresses.
    u64 table[2] = {reinterpret_cast<u64>(&FakeGameHeap::Allocate),
                    reinterpret_cast<u64>(&FakeGameHeap::Release)};
};

TEST_F(LibcHeap, BlocksGoBackToTheAllocatorTheyCameFrom) {
    void* host_block = Libc::Malloc(32);
    ASSERT_NE(host_block, nullptr);
    // With no table set the request went to the host heap, so the fake allocator saw nothing.
    EXPECT_EQ(FakeGameHeap::allocs, 0);

    SetTable(table);
    void* game_block = Libc::Malloc(48);
    ASSERT_NE(game_block, nullptr);
    EXPECT_EQ(FakeGameHeap::allocs, 1);

    // The host block set aside before the table existed goes to the host heap.
    Libc::Free(host_block);
    EXPECT_EQ(FakeGameHeap::releases, 0);

    // Replacing the table does not redirect a block made under the old one.
    u64 other[2] = {reinterpret_cast<u64>(&FakeGameHeap::Allocate), 0};
    // This table has no release entry. The release counted below can therefore only come from the
    // entry recorded when the block was made.
    SetTable(other);
    Libc::Free(game_block);
    EXPECT_EQ(FakeGameHeap::releases, 1);
    EXPECT_EQ(FakeGameHeap::last_released, game_block);
    Libc::Free(nullptr);
    EXPECT_EQ(FakeGameHeap::releases, 1);
}

TEST_F(LibcHeap, NullReleaseEntryKeepsTheBlock) {
    u64 no_release[2] = {reinterpret_cast<u64>(&FakeGameHeap::Allocate), 0};
    SetTable(no_release);
    void* block = Libc::Malloc(16);
    ASSERT_NE(block, nullptr);
    // Setting a release entry later changes nothing for this block: its record said none.
    SetTable(table);
    Libc::Free(block);
    EXPECT_EQ(FakeGameHeap::releases, 0);
    // Free left the block alone, so the test returns the memory itself.
    std::free(block);
}

TEST_F(LibcHeap, ForeignPointersFollowTheCurrentTableOrAreIgnored) {
    SetTable(table);
    // Taken straight from the host, so the block map holds no record of it and Free falls back to
    // the release entry of the table now set.
    void* foreign = std::malloc(8);
    Libc::Free(foreign);
    EXPECT_EQ(FakeGameHeap::releases, 1);
    EXPECT_EQ(FakeGameHeap::last_released, foreign);

    // Without a release entry a foreign pointer is left alone (the host heap never sees it).
    SetTable(nullptr);
    // Aligned to 16 bytes, so its address looks like that of an ordinary heap block; only the
    // absence of a record tells it apart.
    alignas(16) static char not_a_heap_block[16];
    Libc::Free(not_a_heap_block);
}

TEST_F(LibcHeap, AnAddressHandedOutTwiceTakesTheNewRecord) {
    // A game block released behind the heap's back and handed out again by the host heap.
    SetTable(table);
    void* block = Libc::Malloc(64);
    ASSERT_NE(block, nullptr);
    SetTable(nullptr);
    // Freeing directly bypasses Libc::Free, so the record naming the game's release entry stays
    // behind for this address.
    std::free(block);
    void* again = nullptr;
    // Up to 64 tries to get the same address back. Blocks at other addresses are returned at once,
    // so after a failed search the pointer is stale and is only compared, never used.
    for (int i = 0; i < 64 && again != block; ++i) {
        again = Libc::Malloc(64);
        if (again != block) {
            Libc::Free(again);
        }
    }
    if (again != block) {
        GTEST_SKIP() << "the host heap did not hand the address out again";
    }
    // The table is set again so that a leftover game record, or a missing one, would reach Release
    // and raise the count to 1.
    SetTable(table);
    Libc::Free(again);
    EXPECT_EQ(FakeGameHeap::releases, 0) << "the host record replaced the game record";
}

TEST_F(LibcHeap, EightThreadsAllocateAndFree) {
    SetTable(table);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The table was set before the threads started and is not changed while they run.
        threads.emplace_back([t] {
            std::vector<void*> blocks;
            for (int i = 0; i < 2000; ++i) {
                // Sizes run from 16 to 79 bytes and are shifted by the thread number, so the
                // threads mix sizes at any moment.
                blocks.push_back(Libc::Malloc(16 + (i + t) % 64));
                // Each thread keeps 16 blocks live: the 17th pushes out the oldest. Of its 2000
                // blocks 1984 are freed here and the last 16 after the loop, so blocks are
                // allocated and released side by side.
                if (blocks.size() > 16) {
                    Libc::Free(blocks.front());
                    blocks.erase(blocks.begin());
                }
            }
            for (void* block : blocks) {
                Libc::Free(block);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Read after the joins, so both totals are final; equal counts mean that no block went to the
    // host heap or was released twice through the table.
    EXPECT_EQ(FakeGameHeap::allocs, 8 * 2000);
    EXPECT_EQ(FakeGameHeap::releases, 8 * 2000);
}

// Game allocators whose blocks the map keeps apart from its fast table: many release entries
// (more than its table of owners holds) and blocks that are not 16-byte aligned.
template <int N>
struct NumberedHeap {
    // Each value of N has its own counter and its own pair of functions, which is how a release
    // through the wrong table shows up.
    static inline std::atomic<int> releases{0};
    static inline bool unaligned = false;
    static void* Allocate(u64 size) {
        // The 16 extra bytes leave room for moving the returned pointer by 8 without the caller
        // running past the end.
        auto* block = static_cast<u8*>(std::malloc(size + 16));
        return unaligned ? block + 8 : block;
    }
    static void Release(void* ptr) {
        ++releases;
        // Undoes the shift made in Allocate, since the host heap accepts only the pointer it
        // handed out. The flag must therefore not change while blocks are live.
        std::free(unaligned ? static_cast<u8*>(ptr) - 8 : ptr);
    }
};

template <int... N>
void EveryBlockGoesBackToItsOwnTable(std::integer_sequence<int, N...>, bool unaligned) {
    ((NumberedHeap<N>::releases = 0, NumberedHeap<N>::unaligned = unaligned), ...);
    // The pack expands to one allocate and release pair for each N. The array must live until the
    // linker's table is cleared below.
    u64 tables[][2] = {{reinterpret_cast<u64>(&NumberedHeap<N>::Allocate),
                        reinterpret_cast<u64>(&NumberedHeap<N>::Release)}...};
    std::vector<void*> blocks;
    for (auto& table : tables) {
        Core::Linker::Instance()->SetHeapApi(reinterpret_cast<VAddr>(table));
        for (int i = 0; i < 3; ++i) {
            blocks.push_back(Libc::Malloc(24));
        }
    }
    // With the table removed before any block is freed, each one can find its way back only
    // through its own record.
    Core::Linker::Instance()->SetHeapApi(0);
    void* host_block = Libc::Malloc(24);
    for (void* block : blocks) {
        Libc::Free(block);
    }
    Libc::Free(host_block); // to the host heap, as none of the tables saw it
    // Every counter must be exactly 3: a block sent to a wrong table would leave one counter at 2
    // and another at 4, which a plain total of 60 would hide.
    EXPECT_EQ(std::vector<int>{NumberedHeap<N>::releases...}, std::vector<int>(sizeof...(N), 3));
}

TEST_F(LibcHeap, ManyTablesAndUnalignedBlocksKeepTheirOwners) {
    for (const bool unaligned : {false, true}) {
        SCOPED_TRACE(unaligned);
        // Twenty tables are used in both rounds. The helper zeroes the counters first, so the
        // unaligned round does not see the releases of the aligned one.
        EveryBlockGoesBackToItsOwnTable(std::make_integer_sequence<int, 20>{}, unaligned);
    }
}

TEST(LibcTraceInfo, PointsAtZeroAreasAndLeavesTheHeadAlone) {
    alignas(8) u8 record[32];
    // The fill pattern makes any write to the first 12 bytes visible.
    std::memset(record, 0xAB, sizeof(record));
    Libc::sceLibcHeapGetTraceInfo(record);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(record[i], 0xAB);
    }
    u32 count;
    u64 word, table;
    // Expected layout: a 32-bit count at offset 12, then two 64-bit addresses at 16 and 24. memcpy
    // reads them from the byte array without breaking aliasing rules.
    std::memcpy(&count, record + 12, 4);
    std::memcpy(&word, record + 16, 8);
    std::memcpy(&table, record + 24, 8);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(*reinterpret_cast<const u64*>(word), 0u);
    const auto* zeros = reinterpret_cast<const u8*>(table);
    // The second address must be followed by at least 512 readable zero bytes.
    EXPECT_TRUE(std::all_of(zeros, zeros + 512, [](u8 b) { return b == 0; }));
    // A null record must be accepted without a write.
    Libc::sceLibcHeapGetTraceInfo(nullptr);
}

TEST(LibcRegistration, SixtyFourNamesInOrderWithTheTraceCallApart) {
    Core::Loader::SymbolsResolver sym;
    Libc::RegisterLib(&sym);
    const auto& symbols = sym.GetSymbols();
    const std::vector<std::string> leading = {"sin", "sinf", "cos"};
    // Fatal on mismatch, because the fixed positions below index up to 63.
    ASSERT_EQ(symbols.size(), 64u);
    for (std::size_t i = 0; i < leading.size(); ++i) {
        EXPECT_EQ(symbols[i].nid, Core::AeroLib::NidOfName(leading[i]));
    }
    std::size_t ext = 0;
    for (const auto& record : symbols) {
        EXPECT_EQ(record.module, "libSceLibcInternal");
        EXPECT_EQ(record.library_version, 1);
        EXPECT_EQ(record.type, Core::Loader::SymbolType::Function);
        // Exactly one name belongs to the second library; finding another there fails the name
        // check as well as the count.
        if (record.library == "libSceLibcInternalExt") {
            ++ext;
            EXPECT_EQ(record.nid, Core::AeroLib::NidOfName("sceLibcHeapGetTraceInfo"));
        }
    }
    EXPECT_EQ(ext, 1u);
    // These positions pin the registration order: a name inserted or removed earlier in the list
    // shifts every later one and has to be reflected here.
    EXPECT_EQ(symbols[40].nid, Core::AeroLib::NidOfName("free"));
    EXPECT_EQ(symbols[41].nid, Core::AeroLib::NidOfName("sceLibcHeapGetTraceInfo"));
    EXPECT_EQ(symbols[42].nid, Core::AeroLib::NidOfName("snprintf"));
    EXPECT_EQ(symbols[59].nid, Core::AeroLib::NidOfName("fclose"));
    EXPECT_EQ(symbols[63].nid, Core::AeroLib::NidOfName("_Mtxdst"));
}

// Violations are counted instead of ending the process, so results can be checked.
std::atomic<int> violations{0};
// A plain function that returns, so the checked call carries on and hands its error code to the
// test.
void CountViolation() {
    ++violations;
}

class LibcBounds : public ::testing::Test {
protected:
    void SetUp() override {
        violations = 0;
        Libc::SetViolationHandler(&CountViolation);
    }
    // Passing null drops the counter again, so tests outside this fixture do not run with it.
    void TearDown() override { Libc::SetViolationHandler(nullptr); }
};

TEST_F(LibcBounds, ResultTable) {
    // The largest size_t value, used as the count that asks StrncpyS to cut the text to fit
    // instead of reporting an error.
    constexpr std::size_t All = static_cast<std::size_t>(-1);
    struct Case {
        const char* what;
        // One signature serves all four functions. The adapters below capture nothing, so they
        // convert to this pointer type, and those without a count ignore the last argument.
        int (*call)(char* dest, std::size_t size, const char* src, std::size_t count);
        bool null_dest;
        std::size_t size;
        const char* src;
        std::size_t count;
        int result;
        const char* stored; ///< null: the destination's first byte is untouched
        bool reported;
    };
    const auto strcpy_s = [](char* d, std::size_t s, const char* src, std::size_t) {
        return Libc::StrcpyS(d, s, src);
    };
    const auto strcat_s = [](char* d, std::size_t s, const char* src, std::size_t) {
        return Libc::StrcatS(d, s, src);
    };
    const auto strncpy_s = [](char* d, std::size_t s, const char* src, std::size_t n) {
        return Libc::StrncpyS(d, s, src, n);
    };
    const auto memcpy_s = [](char* d, std::size_t s, const char* src, std::size_t n) {
        return Libc::MemcpyS(d, s, src, n);
    };
    // Sizes include the terminator: "abcd" needs 5 bytes and fails with 4, and "xy" plus "de" also
    // needs 5. On failure a usable destination is left as an empty string. Truncation returns its
    // own result but is not reported as a violation.
    const Case cases[] = {
        {"strcpy fits", strcpy_s, false, 8, "abc", 0, 0, "abc", false},
        {"strcpy exact", strcpy_s, false, 4, "abcd", 0, ERANGE, "", true},
        {"strcpy null dest", strcpy_s, true, 8, "abc", 0, EINVAL, nullptr, true},
        {"strcpy size 0", strcpy_s, false, 0, "abc", 0, EINVAL, nullptr, true},
        {"strcpy null src", strcpy_s, false, 8, nullptr, 0, EINVAL, "", true},
        {"strcat fits", strcat_s, false, 8, "de", 0, 0, "xyde", false},
        {"strcat too long", strcat_s, false, 4, "de", 0, ERANGE, "", true},
        {"strcat null src", strcat_s, false, 8, nullptr, 0, EINVAL, "", true},
        {"strncpy count cuts", strncpy_s, false, 8, "abcdef", 3, 0, "abc", false},
        {"strncpy count 0", strncpy_s, false, 8, "abcdef", 0, 0, "", false},
        {"strncpy null 0 0", strncpy_s, true, 0, "abc", 0, 0, nullptr, false},
        {"strncpy truncating", strncpy_s, false, 4, "abcdef", All, Libc::StrTruncated, "abc",
         false},
        {"strncpy too long", strncpy_s, false, 4, "abcdef", 6, ERANGE, "", true},
        {"strncpy null src", strncpy_s, false, 4, nullptr, 2, EINVAL, "", true},
        {"memcpy fits", memcpy_s, false, 8, "abc", 4, 0, "abc", false},
        {"memcpy count 0 null", memcpy_s, true, 0, nullptr, 0, 0, nullptr, false},
        {"memcpy null dest", memcpy_s, true, 8, "abc", 4, EINVAL, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole table, so the count is cleared for each row.
        violations = 0;
        // Starts as "xy", which serves both as the text StrcatS appends to and as the mark of an
        // untouched destination. The rest of the array is zero, so it always reads as a string.
        char dest[9] = "xy";
        const int result = c.call(c.null_dest ? nullptr : dest, c.size, c.src, c.count);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(violations, c.reported ? 1 : 0);
        if (c.stored != nullptr) {
            EXPECT_STREQ(dest, c.stored);
        } else if (!c.null_dest) {
            EXPECT_STREQ(dest, "xy");
        }
    }
}

TEST_F(LibcBounds, StrcatWithoutTerminatorAndMemcpyClearing) {
    char full[4] = {'a', 'b', 'c', 'd'};
    // No terminator lies within the four bytes, so there is no end to append at. This is EINVAL,
    // unlike ERANGE for a result that is too long, and the first byte is cleared.
    EXPECT_EQ(Libc::StrcatS(full, sizeof(full), "e"), EINVAL);
    EXPECT_EQ(full[0], '\0');

    char dest[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(Libc::MemcpyS(dest, 4, "abcdef", 6), ERANGE);
    // Six bytes do not fit in the stated four: those four are zeroed rather than partly copied,
    // and the 5 and 6 beyond the stated size stay as they were.
    EXPECT_EQ(std::memcmp(dest, "\0\0\0\0\5\6", 6), 0);
    EXPECT_EQ(Libc::MemcpyS(dest, 4, nullptr, 2), EINVAL);
    // One violation for each of the three failing calls.
    EXPECT_EQ(violations, 3);
}

TEST(LibcBoundsDeathTest, ViolationEndsTheProcessWithCode3) {
    // In this style the child process runs the test program afresh instead of continuing from a
    // fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char dest[4];
    // No handler is set here, so copying 6 characters into 4 bytes ends the child with exit code
    // 3.
    EXPECT_EXIT(Libc::StrncpyS(dest, sizeof(dest), "abcdef", 6), ::testing::ExitedWithCode(3),
                "");
}

TEST(LibcMath, SincosStoresSineThenCosine) {
    // Neither result can be -1, so an output that is not written, or a swapped pair, fails the
    // checks.
    double s = -1, c = -1;
    Libc::Sincos(0.0, &s, &c);
    EXPECT_EQ(s, 0.0);
    EXPECT_EQ(c, 1.0);
    float sf = -1, cf = -1;
    Libc::Sincosf(0.0f, &sf, &cf);
    EXPECT_EQ(sf, 0.0f);
    EXPECT_EQ(cf, 1.0f);
}

} // namespace
