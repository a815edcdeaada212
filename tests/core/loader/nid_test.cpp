/*
 * Checks the conversions between names, 11-character NID text and 64-bit values, then looks names
 * up in the generated table by that same text. The expected NIDs are fixed strings, so a change in
 * the hash or the alphabet shows up here.
 */
#include "core/aerolib/aerolib.h"
#include "core/aerolib/nid.h"
#include <gtest/gtest.h>

namespace {

using namespace Core::AeroLib;

TEST(Nid, NamesGiveTheConsoleNids) {
    struct Case {
        const char* name;
        const char* nid;
    };
    constexpr Case Cases[] = {
        {"printf", "hcuQgD53UxM"},
        {"malloc", "gQX+4GDQjpM"},
        {"sceKernelGetProcessTime", "4J2sUJmuHZQ"},
        // A Func_ name stands for the NID its digits spell, not for the hash of the text.
        {"Func_4774D83BB4DDBF9A", "R3TYO7Tdv5o"},
        {"Func_4774d83bb4ddbf9a", "R3TYO7Tdv5o"},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NidOfName(c.name), c.nid);
    }
}

TEST(Nid, DecodeIsTheInverseOfEncodeAndRefusesNonNids) {
    for (const u64 value : {0ULL, 1ULL, 0x4774D83BB4DDBF9AULL, ~0ULL}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(DecodeNid(EncodeNid(value)), value);
    }
    // Eleven characters of 6 bits hold 66 bits, two more than the value, so the last one must have
    // its low two bits clear. M is 12 and passes; N is 13 and is refused.
    for (const char* bad : {"", "hcuQgD53Ux", "hcuQgD53UxMM", "hcuQgD53Ux/", "hcuQgD53UxN"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(DecodeNid(bad).has_value());
    }
    EXPECT_FALSE(ParseFuncName("Func_4774D83BB4DDBF9").has_value());
    EXPECT_FALSE(ParseFuncName("Func_4774D83BB4DDBF9G").has_value());
}

TEST(Nid, ShortIdsOfSymbolNames) {
    EXPECT_EQ(DecodeBase64Id("A"), 0);
    EXPECT_EQ(DecodeBase64Id("B"), 1);
    // The first character weighs most: 1 * 64 + 0.
    EXPECT_EQ(DecodeBase64Id("BA"), 64);
    EXPECT_FALSE(DecodeBase64Id("").has_value());
    EXPECT_FALSE(DecodeBase64Id("#").has_value());
    EXPECT_FALSE(DecodeBase64Id("AAAA").has_value());
}

TEST(NidTable, FindsConsoleNamesByNid) {
    EXPECT_GE(NidTable::Size(), 42000u);
    EXPECT_EQ(NidTable::FindName("hcuQgD53UxM"), "printf");
    EXPECT_EQ(NidTable::FindName("4J2sUJmuHZQ"), "sceKernelGetProcessTime");
    EXPECT_EQ(NidTable::FindName(NidOfName("sceVideoOutSysGetVblankStatus")),
              "sceVideoOutSysGetVblankStatus");
    // Well-formed text for NID 0 and malformed text both give an empty name.
    EXPECT_TRUE(NidTable::FindName("AAAAAAAAAAA").empty());
    EXPECT_TRUE(NidTable::FindName("not a nid").empty());
}

} // namespace
