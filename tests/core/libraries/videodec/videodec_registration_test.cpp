// The three libraries' entries under the NIDs of their console names, computed apart from the
// program at build time.

#include "core/libraries/videodec/vdecsw.h"
#include "core/libraries/videodec/videodec.h"
#include "core/libraries/videodec/videodec2.h"
#include "core/loader/symbols_resolver.h"
#include <gtest/gtest.h>
#include <set>
#include <span>
#include <string>

namespace VdecswNids {
#include "vdecsw_expected_nids.h"
}
namespace Videodec2Nids {
#include "videodec2_expected_nids.h"
}
namespace VideodecNids {
#include "videodec_expected_nids.h"
}

namespace {

// A template because each expected-NID header is included in its own namespace, which makes the
// three ExpectedEntry types distinct.
template <typename Entry>
void ExpectRegistration(void (*register_lib)(Core::Loader::SymbolsResolver*),
                        std::span<const Entry> expected, const char* library,
                        std::size_t count) {
    SCOPED_TRACE(library);
    Core::Loader::SymbolsResolver sym;
    register_lib(&sym);
    const auto& records = sym.GetSymbols();
    // Both sizes must match before the loop indexes the two lists. The separate count also catches
    // an entry missing from both.
    ASSERT_EQ(expected.size(), count);
    ASSERT_EQ(records.size(), count);
    std::set<std::string> nids;
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(expected[i].name);
        // Entries are compared by position, so the order of registration matters as well as the
        // set of names.
        EXPECT_EQ(records[i].nid, expected[i].nid);
        EXPECT_EQ(records[i].library, library);
        EXPECT_EQ(records[i].module, library);
        EXPECT_EQ(records[i].library_version, 1);
        EXPECT_EQ(records[i].type, Core::Loader::SymbolType::Function);
        EXPECT_NE(records[i].address, 0u);
        nids.insert(records[i].nid);
    }
    // A repeated NID would collapse in the set: 17 records with one repeat give 16.
    EXPECT_EQ(nids.size(), count);
}

TEST(VideoDecoderRegistration, EachLibraryUnderItsNids) {
    // The span type is spelled out because the compiler does not consider conversions to a span
    // when it deduces Entry.
    ExpectRegistration(&Libraries::Vdecsw::RegisterLib,
                       std::span<const VdecswNids::ExpectedEntry>{VdecswNids::ExpectedEntries}, "libSceVdecsw", 17);
    ExpectRegistration(&Libraries::Videodec2::RegisterLib,
                       std::span<const Videodec2Nids::ExpectedEntry>{Videodec2Nids::ExpectedEntries}, "libSceVideodec2", 12);
    ExpectRegistration(&Libraries::Videodec::RegisterLib,
                       std::span<const VideodecNids::ExpectedEntry>{VideodecNids::ExpectedEntries}, "libSceVideodec", 7);
}

} // namespace
