#pragma once

// Appending to the shader info's fixed resource tables. A game shader may name more distinct
// descriptors than a stage's table holds; that shader then fails to translate (the caller skips
// its draws), and nothing past the table is ever written.

#include "common/types.h"
#include <stdexcept>
#include <utility>

namespace Shader::IR {

/// Thrown when a table is full; the translation that meets it fails with the message.
struct ResourceTableFull : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Appends entry to table (one of Info's static vectors) and returns its index; a full table
/// throws ResourceTableFull with the text the container's own capacity error carries, so the
/// translation's reason reads the same whichever table ran out.
template <typename Table, typename Entry>
u32 AppendResource(Table& table, Entry&& entry) {
    if (table.size() == table.capacity()) [[unlikely]] {
        throw ResourceTableFull{"boost::container::bad_alloc thrown"};
    }
    table.push_back(std::forward<Entry>(entry));
    return static_cast<u32>(table.size() - 1);
}

} // namespace Shader::IR
