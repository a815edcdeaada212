/*
 * Turns the address arithmetic behind buffer loads into flat node lists, one per buffer binding,
 * and later bounds those lists for a draw. DescribeBufferAddress walks the program and hands each
 * eligible access to a Describer, which follows the address value backwards and appends nodes with
 * operands before the operators that use them. The accesses of one binding share its list and keep
 * only the index of their root node. Evaluate then works from a root down to its leaves, taking
 * intervals from the draw context and reading memory through its callback. A value that cannot be
 * followed drops its whole binding in the first stage, while one that cannot be bounded merely
 * yields an indeterminate range in the second.
 */
#include "shader_translator/frontend/buffer_address.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/program.h"
#include <algorithm>
#include <bit>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <set>

namespace Shader {

namespace {

using IR::Opcode;
using Kind = BufferAddressNodeKind;

// Largest 32-bit value, kept as u64 so that it compares with 64-bit intermediate results without
// narrowing them.
constexpr u64 Max32 = 0xFFFFFFFFull;

// element_size is the unit in bytes that the address counts in, and size is the total number of
// bytes read. A three-component load has 4 and 12.
struct LoadShape {
    u8 element_size;
    u8 size;
};

/// The loads whose addresses are followed; ReadConstBuffer only as an access, never as a value.
std::optional<LoadShape> ShapeOf(Opcode op) {
    switch (op) {
    case Opcode::ReadConstBuffer:
    case Opcode::LoadBufferU32:
    case Opcode::LoadBufferF32:
        return LoadShape{4, 4};
    case Opcode::LoadBufferU8:
        return LoadShape{1, 1};
    case Opcode::LoadBufferU16:
        return LoadShape{2, 2};
    case Opcode::LoadBufferU32x2:
    case Opcode::LoadBufferF32x2:
        return LoadShape{4, 8};
    case Opcode::LoadBufferU32x3:
    case Opcode::LoadBufferF32x3:
        return LoadShape{4, 12};
    case Opcode::LoadBufferU32x4:
    case Opcode::LoadBufferF32x4:
        return LoadShape{4, 16};
    default:
        return std::nullopt;
    }
}

std::optional<Kind> BinaryKindOf(Opcode op) {
    switch (op) {
    case Opcode::IAdd32:
        return Kind::Add;
    case Opcode::ISub32:
        return Kind::Sub;
    case Opcode::IMul32:
        return Kind::Mul;
    case Opcode::ShiftLeftLogical32:
        return Kind::ShiftLeft;
    case Opcode::ShiftRightLogical32:
        return Kind::ShiftRight;
    case Opcode::BitwiseAnd32:
        return Kind::And;
    case Opcode::BitwiseOr32:
        return Kind::Or;
    case Opcode::UMin32:
        return Kind::UMin;
    case Opcode::UMax32:
        return Kind::UMax;
    default:
        return std::nullopt;
    }
}

bool IsU32Immediate(const IR::Value& value) {
    return value.Tag() == IR::Type::U32;
}

/// Describes the address of one access into one buffer's node list.
class Describer {
public:
    // Holds a reference, so the expression must outlive the describer. A fresh describer per
    // access starts with an empty reason, while the nodes of earlier accesses stay in the list.
    explicit Describer(BufferAddressExpr& expr_) : expr{expr_} {}

    // Returns the index of the node that stands for value, or nullopt with reason set. Recursion
    // appends the operands first: (VertexId << 2) + 16 in an empty list becomes 0 VertexId, 1
    // Constant 2, 2 ShiftLeft(0, 1), 3 Constant 16, 4 Add(2, 3), and 4 is returned.
    std::optional<u8> Describe(const IR::Value& value, u32 depth) {
        // The depth limit bounds the recursion on long or cyclic value chains. The node limit
        // counts the whole binding, so earlier accesses use up part of it.
        if (depth > 24 || expr.nodes.size() >= BufferAddressExpr::MaxNodes) {
            return Fail("expression too deep");
        }
        if (value.IsImmediate()) {
            if (!IsU32Immediate(value)) {
                return Fail(fmt::format("immediate of type {}", value.Type()));
            }
            return Add({Kind::Constant, 0, 0, 0, 0, value.U32()});
        }
        const IR::Inst* const inst = value.InstOrNull();
        if (inst == nullptr) {
            return Fail(fmt::format("value of type {}", value.Tag()));
        }
        const Opcode op = inst->GetOpcode();
        if (const auto kind = BinaryKindOf(op)) {
            const auto a = Describe(inst->Arg(0), depth + 1);
            if (!a) {
                return std::nullopt;
            }
            const auto b = Describe(inst->Arg(1), depth + 1);
            if (!b) {
                return std::nullopt;
            }
            // Both operands are already in the list, so their indices are smaller than this
            // node's, which Evaluate insists on.
            return Add({*kind, *a, *b, 0, 0, 0});
        }
        switch (op) {
        case Opcode::GetUserData:
            return Add({Kind::UserData, 0, 0, 0, 0, static_cast<u32>(inst->Arg(0).GetScalarReg())});
        case Opcode::GetAttributeU32: {
            const IR::Attribute attr = inst->Arg(0).GetAttribute();
            switch (attr) {
            case IR::Attribute::VertexId:
                return Add({Kind::VertexId, 0, 0, 0, 0, 0});
            case IR::Attribute::InstanceId:
                return Add({Kind::InstanceId, 0, 0, 0, 0, 0});
            case IR::Attribute::BaseVertex:
                return Add({Kind::BaseVertex, 0, 0, 0, 0, 0});
            case IR::Attribute::BaseInstance:
                return Add({Kind::BaseInstance, 0, 0, 0, 0, 0});
            default:
                return Fail(fmt::format("attribute {}", attr));
            }
        }
        case Opcode::CompositeExtractU32x2:
        case Opcode::CompositeExtractU32x3:
        case Opcode::CompositeExtractU32x4:
        case Opcode::CompositeExtractF32x2:
        case Opcode::CompositeExtractF32x3:
        case Opcode::CompositeExtractF32x4: {
            // The load itself gets no node for its full vector; only the extracted component is
            // described, which is why its number must be known here.
            const IR::Inst* const composite = inst->Arg(0).InstOrNull();
            if (composite == nullptr || !IsU32Immediate(inst->Arg(1))) {
                return Fail("composite extract of a non-load");
            }
            return LoadNode(*composite, inst->Arg(1).U32(), depth);
        }
        case Opcode::BitCastU32F32:
            // A bit cast leaves the bits unchanged, so it adds no node and only uses up one level
            // of depth.
            return Describe(inst->Arg(0), depth + 1);
        case Opcode::BitFieldUExtract: {
            const IR::Value offset = inst->Arg(1);
            const IR::Value count = inst->Arg(2);
            if (!IsU32Immediate(offset) || !IsU32Immediate(count)) {
                return Fail("bitfield extract at a varying position");
            }
            // The packed field holds the offset in its low byte.
            if (offset.U32() > 0xFF || count.U32() > 32) {
                return Fail(fmt::format("bitfield extract at offset {} of {} bits", offset.U32(),
                                        count.U32()));
            }
            const auto base = Describe(inst->Arg(0), depth + 1);
            if (!base) {
                return std::nullopt;
            }
            // Offset 8 with count 8 is packed as 8 + 256 * 8 = 2056; Evaluate gets them back as
            // 2056 & 0xFF = 8 and 2056 >> 8 = 8.
            return Add({Kind::BitfieldExtract, *base, 0, 0, 0, offset.U32() + 256 * count.U32()});
        }
        case Opcode::ConvertU32U16:
        case Opcode::ConvertU32U8: {
            const IR::Inst* const source = inst->Arg(0).InstOrNull();
            if (source == nullptr) {
                return Fail("conversion of an immediate");
            }
            return LoadNode(*source, 0, depth);
        }
        case Opcode::LoadBufferU32:
        case Opcode::LoadBufferF32:
            return LoadNode(*inst, 0, depth);
        default:
            return Fail(fmt::format("opcode {}", IR::NameOf(op)));
        }
    }

    /// The first reason of the current access.
    std::string reason;

private:
    // Describes a value that was itself read from a buffer, which makes the address depend on
    // memory contents. The binding must be an immediate because the node stores its number.
    std::optional<u8> LoadNode(const IR::Inst& load, u32 component, u32 depth) {
        const Opcode op = load.GetOpcode();
        const auto shape = ShapeOf(op);
        if (!shape || op == Opcode::ReadConstBuffer || !IsU32Immediate(load.Arg(0))) {
            return Fail(fmt::format("value from {}", IR::NameOf(op)));
        }
        const u64 width = shape->element_size;
        // Widened to 64 bits so that adding 1 to a huge component cannot wrap to 0. For a 12-byte
        // load, component 2 ends at byte 12 and passes, while component 3 would end at 16 and
        // fails.
        if ((u64{component} + 1) * width > shape->size) {
            return Fail("component outside its load");
        }
        const auto address = Describe(load.Arg(1), depth + 1);
        if (!address) {
            return std::nullopt;
        }
        return Add({Kind::Load, *address, static_cast<u8>(component), static_cast<u8>(width),
                    static_cast<u8>(width), load.Arg(0).U32()});
    }

    std::optional<u8> Add(const BufferAddressNode& node) {
        // Also here: an operator's node comes after its operands' checks.
        if (expr.nodes.size() >= BufferAddressExpr::MaxNodes) {
            return Fail("expression too deep");
        }
        expr.nodes.push_back(node);
        // MaxNodes is 64, so the index always fits in a u8.
        return static_cast<u8>(expr.nodes.size() - 1);
    }

    std::optional<u8> Fail(std::string text) {
        // The innermost failure is reported first and callers pass nullopt on, so the earliest
        // text is the precise one and is kept.
        if (reason.empty()) {
            reason = std::move(text);
        }
        return std::nullopt;
    }

    BufferAddressExpr& expr;
};

} // Anonymous namespace

std::vector<BufferAddressExpr> DescribeBufferAddress(const IR::Program& program, const Info& info,
                                                     std::string* error) {
    std::map<u32, BufferAddressExpr> exprs;
    std::set<u32> failed;
    for (const IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            const auto shape = ShapeOf(inst.GetOpcode());
            if (!shape || !IsU32Immediate(inst.Arg(0))) {
                continue;
            }
            const u32 binding = inst.Arg(0).U32();
            // Once a binding has failed, its later accesses are skipped; otherwise they would
            // create a new entry holding only part of its accesses.
            if (binding >= info.buffers.size() || failed.contains(binding)) {
                continue;
            }
            const BufferResource& buffer = info.buffers[binding];
            // Only guest buffers that the shader does not write are described.
            if (buffer.buffer_type != BufferType::Guest || buffer.is_written != 0) {
                continue;
            }
            // Creates an empty entry on the first access of a binding and extends the same entry
            // on later ones.
            BufferAddressExpr& expr = exprs[binding];
            expr.binding = binding;
            Describer describer{expr};
            const auto root = describer.Describe(inst.Arg(1), 0);
            if (root) {
                expr.accesses.push_back({*root, shape->element_size, shape->size});
                continue;
            }
            // Written only while the string is empty, so the caller must pass in an empty one to
            // receive a reason.
            if (error != nullptr && error->empty()) {
                *error = fmt::format("buffer {}: {}", binding, describer.reason);
            }
            failed.insert(binding);
            // Also discards accesses described earlier, along with any nodes the failed attempt
            // left behind.
            exprs.erase(binding);
        }
    }
    std::vector<BufferAddressExpr> result;
    result.reserve(exprs.size());
    for (auto& [binding, expr] : exprs) {
        result.push_back(std::move(expr));
    }
    return result;
}

// With vertices 10 to 13, the tree for (VertexId << 2) + 16 gives 40..52 after the shift and
// 56..68 at the root.
void BufferAddressExpr::Evaluate(const BufferAddressContext& context, u32 index,
                                 ValueRange& out) const {
    // Cleared first, so each early return below reports an indeterminate range.
    out = ValueRange{};
    if (index >= nodes.size()) {
        return;
    }
    const BufferAddressNode& node = nodes[index];
    // Evaluates an operand only if it comes before this node, so the index falls with each call
    // and the recursion must end.
    const auto operand = [&](u8 which, ValueRange& range) {
        if (which >= index) {
            range = ValueRange{};
            return false;
        }
        Evaluate(context, which, range);
        return range.determinate;
    };
    switch (node.kind) {
    case Kind::Constant:
        out = ValueRange::Single(node.value);
        return;
    case Kind::VertexId:
        out = ValueRange::Of(context.first_vertex, context.last_vertex);
        return;
    case Kind::InstanceId:
        out = ValueRange::Single(context.instance);
        return;
    case Kind::BaseVertex:
        out = ValueRange::Single(context.base_vertex);
        return;
    case Kind::BaseInstance:
        out = ValueRange::Single(context.base_instance);
        return;
    case Kind::UserData:
        if (node.value < context.user_data.size()) {
            out = ValueRange::Single(context.user_data[node.value]);
        }
        return;
    case Kind::Load: {
        ValueRange address;
        // Checking hi < lo first keeps the subtraction from wrapping. The span limit caps one
        // evaluation of this node at 65 reads.
        if (!operand(node.a, address) || address.hi < address.lo || address.hi - address.lo > 64 ||
            !context.reader) {
            return;
        }
        // Starts inverted so that the first value read replaces both bounds; the checks above
        // guarantee at least one address.
        u64 lo = ~u64{0};
        u64 hi = 0;
        for (u64 i = address.lo; i <= address.hi; ++i) {
            u32 read = 0;
            // Index 5, component 2 and width 4 read at byte 5 * 4 + 2 * 4 = 28. One failed read
            // leaves the whole range indeterminate, since the missing value could lie outside the
            // others.
            if (!context.reader(node.value, i * node.scale + u64{node.b} * node.width, node.width,
                                read)) {
                return;
            }
            lo = std::min<u64>(lo, read);
            hi = std::max<u64>(hi, read);
        }
        out = ValueRange::Of(lo, hi);
        return;
    }
    case Kind::BitfieldExtract: {
        ValueRange base;
        if (!operand(node.a, base)) {
            return;
        }
        const u32 offset = node.value & 0xFF;
        const u32 count = node.value >> 8;
        // A count of 32 takes the full mask directly; a count of 8 gives 255.
        const u64 mask = count < 32 ? (u64{1} << count) - 1 : Max32;
        if (base.IsSingle()) {
            // Shifting a u64 by 64 or more is undefined in C++, so such offsets yield 0 without a
            // shift.
            out = ValueRange::Single(offset < 64 ? (base.lo >> offset) & mask : 0);
        } else {
            // Extracted bits of a varying base need not rise with it, so only the field's width
            // bounds the result.
            out = ValueRange::Of(0, mask);
        }
        return;
    }
    default:
        break;
    }

    ValueRange a;
    ValueRange b;
    // With both operands within 32 bits, the u64 sums, products and shifts below cannot overflow.
    if (!operand(node.a, a) || !operand(node.b, b) || a.hi > Max32 || b.hi > Max32) {
        return;
    }
    // Stays indeterminate when a case below finds that it cannot bound the operation.
    ValueRange result;
    switch (node.kind) {
    case Kind::Add:
        result = ValueRange::Of(a.lo + b.lo, a.hi + b.hi);
        break;
    case Kind::Sub:
        // Guarantees that no pair of operands goes below zero. For 10..20 minus 1..4 the result is
        // 6..19.
        if (a.lo >= b.hi) {
            result = ValueRange::Of(a.lo - b.hi, a.hi - b.lo);
        }
        break;
    case Kind::Mul:
        // Dividing tests the largest product against the 32-bit limit; the zero check comes first
        // to avoid dividing by zero.
        if (a.hi == 0 || b.hi <= Max32 / a.hi) {
            result = ValueRange::Of(a.lo * b.lo, a.hi * b.hi);
        }
        break;
    case Kind::ShiftLeft:
        if (b.IsSingle() && b.lo < 32 && (a.hi << b.lo) <= Max32) {
            result = ValueRange::Of(a.lo << b.lo, a.hi << b.lo);
        }
        break;
    case Kind::ShiftRight:
        if (b.IsSingle() && b.lo < 32) {
            result = ValueRange::Of(a.lo >> b.lo, a.hi >> b.lo);
        }
        break;
    case Kind::And:
        // An AND never exceeds its smaller operand, so 0..1000 masked with 255 gives 0..255.
        result = a.IsSingle() && b.IsSingle() ? ValueRange::Single(a.lo & b.lo)
                                              : ValueRange::Of(0, std::min(a.hi, b.hi));
        break;
    case Kind::Or:
        if (a.IsSingle() && b.IsSingle()) {
            result = ValueRange::Single(a.lo | b.lo);
        } else {
            // An OR is at least as large as either operand and sets no bit above the highest one
            // in use. For 4..9 with 0..2, bit_width(9) is 4, which gives 4..15.
            const u32 bits = std::bit_width(std::max(a.hi, b.hi));
            result = ValueRange::Of(std::max(a.lo, b.lo), (u64{1} << bits) - 1);
        }
        break;
    case Kind::UMin:
        result = ValueRange::Of(std::min(a.lo, b.lo), std::min(a.hi, b.hi));
        break;
    case Kind::UMax:
        result = ValueRange::Of(std::max(a.lo, b.lo), std::max(a.hi, b.hi));
        break;
    default:
        return;
    }
    // The hardware wraps at 32 bits: a sum past them bounds nothing.
    if (result.determinate && result.hi <= Max32) {
        out = result;
    }
}

} // namespace Shader
