/*
 * Checks the table of functions the graphics driver registers for games, entry by entry against a
 * generated list of expected NIDs, and then calls some of the simple entries through the addresses
 * found there. Both tests fill a symbol resolver of their own, so neither depends on the other.
 */
#include <gtest/gtest.h>
#include <set>
#include <string>
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/loader/symbols_resolver.h"
#include "gnm_expected_nids.h"

namespace {

TEST(GnmRegistration, EntriesAndTheirNids) {
    Core::Loader::SymbolsResolver sym;
    Libraries::GnmDriver::RegisterEntries(&sym);
    const auto& records = sym.GetSymbols();
    ASSERT_EQ(records.size(), 254u);
    ASSERT_EQ(std::size(ExpectedEntries), 254u);
    std::set<std::string> nids;
    u32 func_names = 0;
    for (u32 i = 0; i < records.size(); i++) {
        // Compared by index, so registration order is part of what is checked.
        const ExpectedEntry& want = ExpectedEntries[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(records[i].nid, want.nid);
        EXPECT_EQ(records[i].library, want.library);
        EXPECT_EQ(records[i].module, "libSceGnmDriver");
        EXPECT_EQ(records[i].library_version, 1);
        EXPECT_EQ(records[i].type, Core::Loader::SymbolType::Function);
        EXPECT_NE(records[i].address, 0u);
        nids.insert(records[i].nid);
        func_names += std::string_view{want.name}.starts_with("Func_") ? 1 : 0;
    }
    // 254 entries but 251 different NIDs: three entries repeat a NID, which is allowed under
    // another library name.
    EXPECT_EQ(nids.size(), 251u);
    EXPECT_EQ(func_names, 41u);
    std::size_t under_main = 0;
    for (const auto& record : records) {
        under_main += record.library == "libSceGnmDriver" ? 1 : 0;
    }
    // The remaining 16 entries belong to other libraries of the same module.
    EXPECT_EQ(under_main, 238u);
    // One function under two libraries.
    const auto* main = sym.FindSymbol("R3TYO7Tdv5o", "libSceGnmDriver", "libSceGnmDriver");
    const auto* wait_free =
        sym.FindSymbol("R3TYO7Tdv5o", "libSceGnmWaitFreeSubmit", "libSceGnmDriver");
    ASSERT_TRUE(main && wait_free);
    EXPECT_EQ(main->address, wait_free->address);
}

TEST(GnmRegistration, StubsAndFixedAnswers) {
    Core::Loader::SymbolsResolver sym;
    Libraries::GnmDriver::RegisterEntries(&sym);
    // Finds the NID by name and library, then calls the address with no arguments. That suits only
    // functions that ignore their parameters and return a 32-bit value.
    auto call = [&](const char* name, const char* library = "libSceGnmDriver") {
        for (const ExpectedEntry& e : ExpectedEntries) {
            if (std::string_view{e.name} == name && std::string_view{e.library} == library) {
                const auto* record = sym.FindSymbol(e.nid, library, "libSceGnmDriver");
                return reinterpret_cast<s32 (*)()>(record->address)();
            }
        }
        // An unknown name fails the test here, so the 0 returned next cannot pass for an expected
        // 0.
        ADD_FAILURE() << name;
        return 0;
    };
    struct Case {
        const char* name;
        s32 want;
    };
    // The casts turn error codes above 0x7FFFFFFF into the negative values a signed result
    // carries.
    const Case cases[] = {
        {"sceGnmSqttInit", static_cast<s32>(0x8EEE00FF)},
        {"sceGnmDriverInternalRetrieveGnmInterface", static_cast<s32>(0x80000000)},
        {"sceGnmDriverTriggerCapture", static_cast<s32>(0x80D15001)},
        {"sceGnmValidateCommandBuffers", static_cast<s32>(0x80D13FFF)},
        {"sceRazorCaptureImmediate", static_cast<s32>(0x80D1500F)},
        {"sceRazorIsLoaded", 0},
        {"sceGnmGetDbgGcHandle", -1},
        {"sceGnmSetGsRingSizes", 0},
        {"Func_4774D83BB4DDBF9A", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.name), c.want) << c.name;
    }
}

} // namespace
