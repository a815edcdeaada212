/*
 * Walks a resolver's records beside a table of expected entries and notes each mismatch without
 * stopping. A map from NID to first address then shows that repeats share one function and that
 * different NIDs do not. The caller gets both counts back to check against fixed numbers.
 */
#pragma once

// Checks a library family's registration against the rows computed by expected_nids.py: the
// same records in the same order under one module, each twice-registered NID at one address.

#include <map>
#include <set>
#include <span>
#include <string>
#include <gtest/gtest.h>
#include "core/loader/symbols_resolver.h"

namespace Test {

// The two differ when a NID is registered more than once: 51 records with 47 distinct NIDs mean
// four repeats.
struct FamilyCounts {
    std::size_t records;
    std::size_t distinct_nids;
};

template <typename Entry>
FamilyCounts CheckFamily(const Core::Loader::SymbolsResolver& sym, std::span<const Entry> expected,
                         const std::string& module) {
    const auto& records = sym.GetSymbols();
    EXPECT_EQ(records.size(), expected.size());
    std::map<std::string, u64> address_of_nid;
    // Stops at the shorter list, as a size mismatch above is reported without ending the function.
    for (std::size_t i = 0; i < records.size() && i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        const auto& r = records[i];
        EXPECT_EQ(r.nid, expected[i].nid);
        EXPECT_EQ(r.library, expected[i].library);
        EXPECT_EQ(r.module, module);
        EXPECT_EQ(r.library_version, 1);
        EXPECT_EQ(r.type, Core::Loader::SymbolType::Function);
        EXPECT_NE(r.address, 0u);
        const auto [it, fresh] = address_of_nid.emplace(r.nid, r.address);
        if (!fresh) {
            EXPECT_EQ(it->second, r.address) << "a NID registered twice names two functions";
        }
    }
    std::set<u64> addresses;
    for (const auto& [nid, address] : address_of_nid) {
        addresses.insert(address);
    }
    EXPECT_EQ(addresses.size(), address_of_nid.size()) << "two NIDs share one function";
    return {records.size(), address_of_nid.size()};
}

} // namespace Test
