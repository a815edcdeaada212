#pragma once

// Decodes a generated cave with Zydis and gathers what a review of it checks: the registers
// it writes (general registers by their 64-bit name, vector registers as "xmmN", "flags"),
// whether its pushes and pops (and rsp adjustments) balance at every way out, the targets of
// the jumps that leave it, and its listing in Intel syntax.

#include "common/types.h"
#include <set>
#include <string>
#include <vector>

namespace Test {

struct CaveFacts {
    std::vector<std::string> listing;
    std::set<std::string> written;
    bool balanced = true;
    bool decoded = true; ///< every byte decoded
    bool calls = false;
    std::vector<uintptr_t> exits;

    bool Lists(const std::string& instruction) const;
    /// The written registers that are not in the allowed set.
    std::set<std::string> WrittenOutside(const std::set<std::string>& allowed) const;
};

CaveFacts DecodeCave(const u8* code, std::size_t size);

} // namespace Test
