#pragma once

// How a shader computes the addresses at which it reads its plain buffers, as small expression
// trees, and the interval each tree takes for one draw. The describer looks at a translated
// program once; the evaluation runs per draw and only answers "indeterminate" when it cannot
// bound a value.

#include "common/types.h"
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace Shader {

struct Info;

namespace IR {
struct Program;
}

enum class BufferAddressNodeKind : u8 {
    Constant = 0,
    VertexId = 1,
    InstanceId = 2,
    BaseVertex = 3,
    BaseInstance = 4,
    UserData = 5, ///< value: the user-data register
    Load = 6,     ///< a: address node, b: component, scale = width: bytes, value: binding
    Add = 7,
    Sub = 8,
    Mul = 9,
    ShiftLeft = 10,
    ShiftRight = 11,
    And = 12,
    Or = 13,
    UMin = 14,
    UMax = 15,
    BitfieldExtract = 16, ///< a: base, value: offset + 256 x count
};

struct BufferAddressNode {
    BufferAddressNodeKind kind;
    u8 a;
    u8 b;
    u8 scale;
    u8 width;
    u32 value;
};

/// One read: bytes [element_size x root value, element_size x root value + size).
struct BufferAccess {
    u8 root;
    u8 element_size;
    u8 size;
};

/// An interval of 64-bit values; an indeterminate range carries no bounds.
struct ValueRange {
    u64 lo = 0;
    u64 hi = 0;
    bool determinate = false;

    static ValueRange Of(u64 lo, u64 hi) { return {lo, hi, true}; }
    static ValueRange Single(u64 value) { return {value, value, true}; }
    [[nodiscard]] bool IsSingle() const { return determinate && lo == hi; }
};

/// The draw parameters one evaluation works with.
struct BufferAddressContext {
    u64 first_vertex = 0;
    u64 last_vertex = 0;
    u64 instance = 0;
    u32 base_vertex = 0;
    u32 base_instance = 0;
    std::span<const u32> user_data;
    /// (binding, byte offset, size, out value): true when the value could be read.
    std::function<bool(u32, u64, u32, u32&)> reader;
};

struct BufferAddressExpr {
    static constexpr std::size_t MaxNodes = 64;

    u32 binding = 0;
    std::vector<BufferAddressNode> nodes; ///< shared by every access of this buffer
    std::vector<BufferAccess> accesses;

    /// The interval of node index under the draw's parameters. A node index outside the list,
    /// or an operand that does not come before its node, is indeterminate.
    void Evaluate(const BufferAddressContext& context, u32 node, ValueRange& out) const;
};

/// The expressions of every buffer whose loads can all be followed, by ascending binding.
/// error, when given, receives the first reason why a buffer was dropped ("buffer {}: {}").
std::vector<BufferAddressExpr> DescribeBufferAddress(const IR::Program& program, const Info& info,
                                                     std::string* error = nullptr);

} // namespace Shader
