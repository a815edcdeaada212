// Live streaming and the disc map: their fixed answers and their registrations (live streaming
// against NIDs computed by Python's hashlib at build time).

#include <cstring>
#include <gtest/gtest.h>
#include "core/libraries/game_live_streaming/gamelivestreaming.h"
#include "core/loader/symbols_resolver.h"
#include "family_registration.h"
#include "gamelivestreaming_expected_nids.h"
#include "support/bad_pages.h"

namespace {

// CheckFamily compares each record with the computed table, and the fixed counts catch a table
// that changed along with the library.
TEST(LiveStreaming, NothingIsBroadcastAndEveryCallIsAccepted) {
    using namespace Libraries::GameLiveStreaming;
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    const auto counts = ::Test::CheckFamily(sym, std::span<const ExpectedEntry>{ExpectedEntries},
                                            "libSceGameLiveStreaming");
    EXPECT_EQ(counts.records, 51u);
    EXPECT_EQ(counts.distinct_nids, 47u);

    // The record is followed by 8 spare bytes. The call must clear the first 72 and leave 0xEE in
    // the rest, which shows that it writes no further than the structure.
    u8 record[80];
    std::memset(record, 0xEE, sizeof(record));
    EXPECT_EQ(sceGameLiveStreamingGetCurrentStatus(
                  reinterpret_cast<OrbisGameLiveStreamingStatus*>(record)),
              0);
    for (std::size_t i = 0; i < sizeof(record); ++i) {
        EXPECT_EQ(record[i], i < 72 ? 0 : 0xEE) << i;
    }
    EXPECT_EQ(sceGameLiveStreamingGetCurrentStatus(nullptr), 0);
    ::Test::BadPages pages;
    // The page can be read but not written, so clearing the record cannot work there. The call
    // still answers 0 and must not crash.
    EXPECT_EQ(sceGameLiveStreamingGetCurrentStatus(static_cast<OrbisGameLiveStreamingStatus*>(
                  pages.Get(::Test::BadPointer::ReadOnly, 72))),
              0);
    const auto* init = sym.FindSymbol("kvYEw2lBndk", "libSceGameLiveStreaming",
                                      "libSceGameLiveStreaming");
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(reinterpret_cast<u64 (*)(void*)>(init->address)(nullptr), 0u);
}

TEST(DiscMap, EveryQuestionButOneIsRefused) {
    using namespace Libraries::DiscMap;
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    constexpr const char* Nids[] = {"fl1eoDnwQ4s", "lbQKqsERhtE", "fJgP+wqifno", "ioKMruft1ek",
                                    "5+vOlukvkfg"};
    ASSERT_EQ(sym.Size(), std::size(Nids));
    for (std::size_t i = 0; i < std::size(Nids); ++i) {
        const auto& r = sym.GetSymbols()[i];
        EXPECT_EQ(r.nid, Nids[i]);
        EXPECT_EQ(r.library, "libSceDiscMap");
        // Index 2 is the one function with an answer of its own; the others share a single
        // address.
        if (i != 2) {
            EXPECT_EQ(r.address, sym.GetSymbols()[0].address);
        }
    }
    EXPECT_EQ(sceDiscMapGetPackageSize(), ORBIS_DISC_MAP_ERROR_NO_BITMAP_INFO);
    // The fourth value is not passed in the first call and has to keep its 7.
    s32 values[4] = {7, 7, 7, 7};
    EXPECT_EQ(Func_7C980FFB0AA27E7A(1, 2, 3, &values[0], &values[1], &values[2]), 0);
    EXPECT_EQ(values[0] | values[1] | values[2], 0);
    EXPECT_EQ(values[3], 7);
    // Output pointers may be null: the two missing ones are skipped and the one given is still set
    // to 0.
    EXPECT_EQ(Func_7C980FFB0AA27E7A(0, 0, 0, nullptr, &values[3], nullptr), 0);
    EXPECT_EQ(values[3], 0);
}

} // namespace
