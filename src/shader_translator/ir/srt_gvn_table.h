#pragma once

// Value numbers for the expressions of resource-table addresses and offsets: two instructions
// that compute the same thing from the same inputs get the same number. Only the operations
// of address and offset chains are numbered by structure; every other value by identity.

#include "common/types.h"
#include "shader_translator/ir/opcodes.h"
#include "shader_translator/ir/value.h"
#include <boost/container/small_vector.hpp>
#include <unordered_map>

namespace Shader::IR {

/// The offset operations of table addresses: what the walker can compute at run time.
bool IsSrtOffsetOpcode(Opcode op);

/// The instructions a word of a table address comes from: a user-data register or a word read
/// from a table (ReadConst, ReadConstBuffer).
constexpr bool IsSrtPointerWord(Opcode op) {
    return op == Opcode::GetUserData || op == Opcode::ReadConst || op == Opcode::ReadConstBuffer;
}

class SrtGvnTable {
public:
    /// The number of value; the same value always gets the same number from one table.
    u32 GetValueNumber(const Value& value);

private:
    using Key = boost::container::small_vector<u32, 8>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    std::unordered_map<Value, u32> value_numbers;
    std::unordered_map<Key, u32, KeyHash> expression_numbers;
    u32 next_number = 0;
};

} // namespace Shader::IR
