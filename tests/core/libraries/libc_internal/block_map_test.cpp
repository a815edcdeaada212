// The heap's block map: records by address in leaves across the address space, replaced where
// they stand, and the overflow map for what has no byte.
#include "core/libraries/libc_internal/block_map.h"
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

using Libraries::LibcInternal::BlockMap;
using Libraries::LibcInternal::BlockRecord;

bool Same(const BlockRecord& a, const BlockRecord& b) {
    return a.host == b.host && a.release == b.release;
}

// Random enters (new and again, so records are replaced wherever they stand) and takes against
// a plain map, over addresses in three GiB of address space, neighbours 16 bytes apart and a few
// unaligned ones; 300 release entries (more than have an owner number) send records to the
// overflow map and back.
TEST(BlockMap, RandomEntersAndTakesAgreeWithAPlainMap) {
    BlockMap map;
    std::map<VAddr, BlockRecord> model;
    std::mt19937 random{7};
    std::vector<VAddr> addresses;
    for (u32 i = 0; i < 96; ++i) {
        addresses.push_back(0x7f0000000000ull + (i % 3) * (u64{1} << 30) + (i / 3) * 0x10 +
                            (i % 11 == 0 ? 8 : 0));
    }
    const auto record_for = [&](u32 pick) {
        return pick == 0 ? BlockRecord{0, true} : BlockRecord{0x400000ull + pick * 0x40, false};
    };
    for (u32 step = 0; step < 40000; ++step) {
        const VAddr address = addresses[random() % addresses.size()];
        if (random() % 2 == 0) {
            // Mostly a few owners, now and then one of many.
            const u32 pick = random() % 4 != 0 ? random() % 4 : random() % 301;
            const BlockRecord record = record_for(pick);
            map.Enter(address, record);
            model[address] = record;
            continue;
        }
        BlockRecord taken;
        const bool found = map.Take(address, taken);
        const auto it = model.find(address);
        ASSERT_EQ(found, it != model.end()) << std::hex << address << " at step " << step;
        if (found) {
            ASSERT_TRUE(Same(taken, it->second)) << std::hex << address << " at step " << step;
            model.erase(it);
        }
    }
    for (const auto& [address, record] : model) {
        BlockRecord taken;
        ASSERT_TRUE(map.Take(address, taken)) << std::hex << address;
        EXPECT_TRUE(Same(taken, record)) << std::hex << address;
    }
    for (const VAddr address : addresses) {
        BlockRecord taken;
        EXPECT_FALSE(map.Take(address, taken)) << std::hex << address;
    }
    EXPECT_EQ(map.OverflowCount(), 0u);
}

// Eight threads enter and take their own blocks, neighbours of each other's, the first ones in a
// leaf none of them made yet: every record comes back to the thread that made it, with its
// owner.
TEST(BlockMap, ThreadsWithNeighbouringBlocksKeepTheirRecords) {
    BlockMap map;
    constexpr u32 Threads = 8;
    constexpr u32 BlocksEach = 5;
    std::vector<std::optional<std::string>> failures(Threads);
    std::vector<std::thread> threads;
    for (u32 t = 0; t < Threads; ++t) {
        threads.emplace_back([&map, &failures, t] {
            const BlockRecord mine =
                t == 0 ? BlockRecord{0, true} : BlockRecord{0x1000ull * t, false};
            for (u32 round = 0; round < 4000 && !failures[t]; ++round) {
                for (u32 i = 0; i < BlocksEach; ++i) {
                    map.Enter(0x10000000ull + (i * Threads + t) * 0x10, mine);
                }
                for (u32 i = 0; i < BlocksEach; ++i) {
                    BlockRecord taken;
                    if (!map.Take(0x10000000ull + (i * Threads + t) * 0x10, taken) ||
                        !Same(taken, mine)) {
                        failures[t] = "thread " + std::to_string(t) + " block " +
                                      std::to_string(i) + " round " + std::to_string(round);
                        break;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& failure : failures) {
        EXPECT_FALSE(failure) << *failure;
    }
    EXPECT_EQ(map.OverflowCount(), 0u);
}

} // namespace
