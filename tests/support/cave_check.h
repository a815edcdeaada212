#pragma once

// Decodes a generated cave with Zydis and gathers what a review of it checks: the registers
// it writes (general registers by their 64-bit name, vector registers as "xmmN", "flags"),
// whether its pushes and pops (and rsp adjustments) balance at every way out, the targets of
// the jumps that leave it, and its listing in Intel syntax. For a cave that saves registers
// and calls out it also follows the stack: which registers leave it with a value other than
// the one they came in with, counting everything a System V call may change at each call.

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
    /// Registers that may leave the cave (at any way out) changed: written by the cave itself
    /// or free for a function it calls to change, and not brought back from where the cave put
    /// them before (a push and its pop, a store to the stack and its load, xsave and xrstor of
    /// the whole vector state, "x87" among it).
    std::set<std::string> changed;
    /// At each way out, how many bytes below its entry rsp stands (-1 where the check could not
    /// follow it): 0 for a balanced cave, 16 for one that ends with the game's push rbp; mov
    /// rbp, rsp; push r15.
    std::vector<s64> exit_depths;

    bool Lists(const std::string& instruction) const;
    /// The written registers that are not in the allowed set.
    std::set<std::string> WrittenOutside(const std::set<std::string>& allowed) const;
};

CaveFacts DecodeCave(const u8* code, std::size_t size);

/// What a compiled host function does on every path the decoder can follow from its entry
/// (each direct jump and branch followed, each ret an end).
struct FunctionFacts {
    std::vector<std::string> listing;
    /// Instructions that use a vector, x87, MMX or mask register or the vector state.
    std::vector<std::string> vector_uses;
    /// Calls and indirect jumps (ways into other code).
    std::vector<std::string> calls;
    bool decoded = true;
};

FunctionFacts DecodeFunction(const void* entry);

} // namespace Test
