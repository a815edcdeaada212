// Console hull and domain shaders keep their patch data in the local data share and compute
// every address from the TessConstants buffer. The preprocessing finds that buffer's
// descriptor, reads the buffer at translation time, folds its strides into the program and
// tags every LDS access with the region it addresses (a bit per region, so an access reached
// from both regions is refused); the transforms then turn the accesses into tessellation
// attribute and patch operations, and the hull shader's tess-factor stores into patch writes.

#include "common/assert.h"
#include "common/host/safe_read.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/runtime_info.h"
#include <array>
#include <deque>
#include <optional>
#include <unordered_set>
#include <vector>

namespace Shader::IR {

namespace {

/// Region tags in the low flag bits of LDS accesses; untagged is the input control points.
enum class LdsAttributeType : u32 {
    InputControlPoint = 0,
    OutputControlPoint = 1,
    PatchConstant = 2,
};
constexpr u32 TagMask = 3;

constexpr u32 NumTessConstants = 9;
// Stands in SharpSourceLocation::pointer for a descriptor that lies in the user data itself, with
// no table pointer.
constexpr u32 DescriptorInUserData = 104;

bool IsLdsAccess(Opcode op) {
    return op == Opcode::LoadSharedU32 || op == Opcode::LoadSharedU64 ||
           op == Opcode::WriteSharedU32 || op == Opcode::WriteSharedU64;
}

struct SharpSourceLocation {
    u32 pointer; ///< user-data register of the table, or DescriptorInUserData
    // Dword offset of the descriptor within the table; for a descriptor in user data, the register
    // of its first word.
    u32 dword;
    bool operator==(const SharpSourceLocation&) const = default;
};

// Null for an immediate as well as for another opcode, so a pattern can be matched link by link
// with one test per link.
const Inst* InstOf(const Value& value, Opcode op) {
    const Inst* const inst = value.InstOrNull();
    return inst != nullptr && inst->GetOpcode() == op ? inst : nullptr;
}

/// Where the descriptor words of a ReadConstBuffer come from, when they follow one of the two
/// shapes: a table entry behind a user-data pointer, or the user data itself.
std::optional<SharpSourceLocation> MatchSharp(const Inst& read) {
    const Inst* const words = InstOf(read.Arg(0), Opcode::CompositeConstructU32x4);
    if (words == nullptr) {
        return std::nullopt;
    }
    const Inst* const first = words->Arg(0).InstOrNull();
    if (first == nullptr) {
        return std::nullopt;
    }
    if (first->GetOpcode() == Opcode::GetUserData) {
        return SharpSourceLocation{DescriptorInUserData,
                                   static_cast<u32>(first->Arg(0).GetScalarReg())};
    }
    if (first->GetOpcode() != Opcode::ReadConst || first->Arg(1).IsInst()) {
        return std::nullopt;
    }
    const Inst* const base = InstOf(first->Arg(0), Opcode::CompositeConstructU32x2);
    if (base == nullptr) {
        return std::nullopt;
    }
    const Inst* const pointer = InstOf(base->Arg(0), Opcode::GetUserData);
    if (pointer == nullptr) {
        return std::nullopt;
    }
    return SharpSourceLocation{static_cast<u32>(pointer->Arg(0).GetScalarReg()),
                               first->Arg(1).U32()};
}

/// The first ReadConstBuffer behind an address, breadth first over operands.
const Inst* FindConstantRead(const Inst* address) {
    std::deque<const Inst*> queue{address};
    std::unordered_set<const Inst*> seen{address};
    while (!queue.empty()) {
        const Inst* const inst = queue.front();
        queue.pop_front();
        if (inst->GetOpcode() == Opcode::ReadConstBuffer) {
            return inst;
        }
        // Operands are queued last to first, so of two reads that are operands of one instruction
        // the later operand wins.
        for (u32 i = inst->NumArgs(); i-- > 0;) {
            const Inst* const arg = inst->Arg(i).InstOrNull();
            if (arg != nullptr && seen.insert(arg).second) {
                queue.push_back(arg);
            }
        }
    }
    return nullptr;
}

// Reads the words from guest memory at the address that info yields, so the descriptor location
// must be stored in info before the call. A null address or a partial read fails the assertion
// instead of passing on zero strides.
std::array<u32, NumTessConstants> ReadTessConstants(const Info& info) {
    const u64 address = info.ReadTessConstantBuffer();
    std::array<u32, NumTessConstants> words{};
    const std::size_t read = Common::Host::ReadMemorySafely(
        words.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(address)),
        sizeof(words));
    ASSERT_MSG(address != 0 && read == sizeof(words), "TessConstants buffer {:#x} is unreadable",
               address);
    return words;
}

/// Tags every LDS access whose address is built on one read, each instruction visited once.
void TagUsers(const Inst& read, LdsAttributeType type) {
    std::vector<const Inst*> stack{&read};
    std::unordered_set<const Inst*> visited{&read};
    while (!stack.empty()) {
        const Inst* const inst = stack.back();
        stack.pop_back();
        for (const Use& use : inst->Uses()) {
            Inst* const user = use.user;
            // Just the address operand tags an access; a constant that is stored as data does not.
            // The walk ends at a tagged access, so a loaded value does not pass the tag on to
            // addresses computed from it.
            if (IsLdsAccess(user->GetOpcode()) && use.operand == 0) {
                // Or-ing keeps an earlier tag, so an address built on constants 3 and 5 ends up
                // with 1 | 2 = 3, which GetLdsAttributeType refuses.
                user->SetFlags(user->Flags() | static_cast<u32>(type));
                continue;
            }
            if (visited.insert(user).second) {
                stack.push_back(user);
            }
        }
    }
}

// Replaces known fields extracted from the packed invocation word: bits 0 to 7 become 0, and bits
// 8 to 12 become the invocation id, or 0 for a passthrough shader. Extracts of other fields, and
// extracts with a computed position or width, stay as they are.
void RewriteHullInvocationInfo(Program& program, const RuntimeInfo& runtime_info) {
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it;
            ++it;
            if (inst.GetOpcode() != Opcode::BitFieldUExtract) {
                continue;
            }
            const Inst* const base = InstOf(inst.Arg(0), Opcode::GetAttributeU32);
            if (base == nullptr || base->Arg(0).Tag() != Type::Attribute ||
                base->Arg(0).GetAttribute() != Attribute::PackedHullInvocationInfo ||
                !inst.Arg(1).IsImmediate() || !inst.Arg(2).IsImmediate()) {
                continue;
            }
            const u32 offset = inst.Arg(1).U32();
            const u32 count = inst.Arg(2).U32();
            if (offset == 0 && count == 8) {
                inst.ReplaceUsesWith(Value{u32{0}});
            } else if (offset == 8 && count == 5) {
                if (runtime_info.hull.IsPassthrough()) {
                    inst.ReplaceUsesWith(Value{u32{0}});
                } else {
                    IREmitter ir{*block, inst};
                    inst.ReplaceUsesWith(ir.GetAttributeU32(Attribute::InvocationId, 0u));
                }
            }
        }
    }
}

// Turns the tag bits into a region. A passthrough shader has its control points written by
// PassThroughCopy, so its accesses tagged as output control points count as patch constants; with
// tag 2 or 3 it fails an assertion.
LdsAttributeType GetLdsAttributeType(const Inst& inst, bool passthrough) {
    const u32 tag = static_cast<u32>(inst.Flags()) & TagMask;
    ASSERT_MSG(tag != TagMask, "LDS instruction {} accesses ambiguous attribute type",
               inst.GetOpcode());
    if (tag != 0 && passthrough) {
        ASSERT(tag == static_cast<u32>(LdsAttributeType::OutputControlPoint));
        return LdsAttributeType::PatchConstant;
    }
    return static_cast<LdsAttributeType>(tag);
}

// Tells whether the value is recognisably a multiple of the stride: the stride itself, a product
// with it as a factor, or the low 24 bits of such a value. A different multiple is not recognised,
// so with stride 64 the immediate 128 stays a term and is left to the modulo that follows.
bool HasStrideFactor(const Value& value, u32 stride) {
    if (value.IsImmediate()) {
        return value.Tag() == Type::U32 && value.U32() == stride;
    }
    const Inst* const inst = value.InstOrNull();
    if (inst == nullptr) {
        return false;
    }
    switch (inst->GetOpcode()) {
    case Opcode::IMul32:
        return HasStrideFactor(inst->Arg(0), stride) || HasStrideFactor(inst->Arg(1), stride);
    case Opcode::BitFieldSExtract:
    case Opcode::BitFieldUExtract:
        return inst->Arg(1).IsImmediate() && inst->Arg(1).U32() == 0 &&
               inst->Arg(2).IsImmediate() && inst->Arg(2).U32() == 24 &&
               HasStrideFactor(inst->Arg(0), stride);
    default:
        return false;
    }
}

// Flattens a tree of additions, appends the terms that are not stride multiples and returns
// whether one was dropped. For index * 64 + 20 with stride 64, terms receives 20 and the result is
// true.
bool CollectNonStrideTerms(const Value& value, u32 stride, std::vector<U32>& terms) {
    if (const Inst* const add = InstOf(value, Opcode::IAdd32)) {
        // Both sides are evaluated before the or: a short-circuit would skip the right side and
        // lose its terms.
        const bool left = CollectNonStrideTerms(add->Arg(0), stride, terms);
        const bool right = CollectNonStrideTerms(add->Arg(1), stride, terms);
        return left || right;
    }
    if (HasStrideFactor(value, stride)) {
        return true;
    }
    terms.push_back(U32{value});
    return false;
}

/// The address without its control-point-index-times-stride terms.
U32 StripStrideMultiples(IREmitter& ir, const U32& address, u32 stride) {
    // The result equals the address modulo the stride and not in value, so callers must still
    // apply the modulo.
    std::vector<U32> terms;
    if (!CollectNonStrideTerms(address, stride, terms)) {
        return address;
    }
    U32 sum = ir.Imm32(0u);
    for (const U32& term : terms) {
        sum = U32{ir.IAdd(sum, term)};
    }
    return sum;
}

/// Bytes per control point come from game data: refuse a zero stride before dividing by it.
u32 CheckedStride(u32 stride) {
    ASSERT_MSG(stride != 0, "Tessellation control point stride is 0");
    return stride;
}

// Splits a byte address into vertex, 16-byte attribute and dword component. With stride 64,
// address 148 gives vertex 148 / 64 = 2 and offset 20, hence attribute 20 >> 4 = 1 and component
// (20 & 15) >> 2 = 1. The output flag selects between the hull shader's own outputs and the
// stage's inputs.
F32 ReadControlPointAttribute(IREmitter& ir, U32 address, u32 stride, u32 dword, bool output) {
    stride = CheckedStride(stride);
    // The second dword of a 64-bit access lies 4 bytes on. Adding that before the split lets it
    // cross into the next attribute: offset 12 becomes 16, attribute 1, component 0.
    if (dword == 1) {
        address = U32{ir.IAdd(address, ir.Imm32(4u))};
    }
    // The vertex needs the full address, since the stripped terms are the ones that carry the
    // index.
    const U32 vertex = ir.IDiv(address, ir.Imm32(stride));
    const U32 offset = ir.IMod(StripStrideMultiples(ir, address, stride), ir.Imm32(stride));
    const U32 attribute{ir.ShiftRightLogical(offset, ir.Imm32(4u))};
    const U32 comp{ir.ShiftRightLogical(ir.BitwiseAnd(offset, ir.Imm32(15u)), ir.Imm32(2u))};
    return output ? ir.ReadTcsGenericOuputAttribute(vertex, attribute, comp)
                  : ir.GetTessGenericAttribute(vertex, attribute, comp);
}

// Needs an immediate address, which callers assert first. The preprocessing has put 0 in place of
// the region's base, so the address counts from the start of the patch constants: address 24 with
// dword 1 is component 24 / 4 + 1 = 7.
Patch PatchConstantAt(const U32& address, u32 dword) {
    return static_cast<Patch>(static_cast<u64>(Patch::Component0) + address.U32() / 4 + dword);
}

// Stores one dword as a float of the same bits. An output write takes no vertex operand, so just
// the offset within the control point is worked out; the patch case needs a constant address, and
// a store tagged as neither region fails.
void WriteHullAttribute(IREmitter& ir, U32 address, const U32& data, LdsAttributeType type,
                        u32 dword, const RuntimeInfo& runtime_info) {
    const F32 value = ir.BitCastF32U32(data);
    switch (type) {
    case LdsAttributeType::OutputControlPoint: {
        const u32 stride = CheckedStride(runtime_info.hull.output_control_point_stride);
        if (dword == 1) {
            address = U32{ir.IAdd(address, ir.Imm32(4u))};
        }
        const U32 offset = ir.IMod(StripStrideMultiples(ir, address, stride), ir.Imm32(stride));
        const U32 attribute{ir.ShiftRightLogical(offset, ir.Imm32(4u))};
        const U32 comp{ir.ShiftRightLogical(ir.BitwiseAnd(offset, ir.Imm32(15u)), ir.Imm32(2u))};
        ir.SetTcsGenericAttribute(value, attribute, comp);
        return;
    }
    case LdsAttributeType::PatchConstant:
        ASSERT_MSG(address.IsImmediate(), "patch addr non imm, inst {}",
                   address.InstOrNull() != nullptr ? address.GetInst()->GetOpcode() : Opcode::Void);
        ir.SetPatch(PatchConstantAt(address, dword), value);
        return;
    default:
        ASSERT(false);
    }
}

// Maps a dword index in the factor buffer to a patch enumerator; the domain sets how many factors
// exist: 2, 4 or 6. In domain 1 the fourth factor is the interior one, so index 3 goes to
// TessellationLodInteriorU where domain 2 would use enumerator 3.
Patch TessFactorPatch(u32 index, u32 domain) {
    switch (domain) {
    case 0:
        ASSERT(index < 2);
        return static_cast<Patch>(index);
    case 1:
        ASSERT(index < 4);
        return index == 3 ? Patch::TessellationLodInteriorU : static_cast<Patch>(index);
    case 2:
        ASSERT(index < 6);
        return static_cast<Patch>(index);
    default:
        UNREACHABLE();
    }
}

F32 FactorValue(IREmitter& ir, const Value& value) {
    if (const Inst* const cast = InstOf(value, Opcode::BitCastU32F32)) {
        return F32{cast->Arg(0)};
    }
    return ir.BitCastF32U32(U32{value});
}

void LowerTessFactorStore(Block& block, Inst& inst, const RuntimeInfo& runtime_info) {
    // Tess-factor stores address the factor buffer through an (index, offset, base) triple.
    const Inst* const address = InstOf(inst.Arg(1), Opcode::CompositeConstructU32x3);
    // Other buffer stores come through here too, since the caller does not tell them apart; a
    // store without this address form or base attribute is left untouched.
    if (address == nullptr) {
        return;
    }
    const U32 base{address->Arg(2)};
    const Inst* const base_inst = InstOf(base, Opcode::GetAttributeU32);
    if (base_inst == nullptr || base_inst->Arg(0).Tag() != Type::Attribute ||
        base_inst->Arg(0).GetAttribute() != Attribute::TessFactorsBufferBase) {
        return;
    }
    const Value index = address->Arg(0);
    const Value offset = address->Arg(1);
    ASSERT_MSG(index.IsImmediate() && index.Type() == Type::U32 && index.U32() == 0 &&
                   offset.IsImmediate() && offset.Type() == Type::U32,
               "unhandled pattern in tess factor store");
    // Both offsets are in bytes: an instruction offset of 8 plus an address offset of 4 gives
    // factor (8 + 4) / 4 = 3.
    const u32 first = (inst.Flags<BufferInstInfo>().inst_offset + offset.U32()) / 4;
    const Value data = inst.Arg(2);
    const Opcode op = inst.GetOpcode();
    std::vector<Value> factors;
    if (op == Opcode::StoreBufferU32) {
        factors.push_back(data);
    } else {
        const u32 count = op == Opcode::StoreBufferU32x2   ? 2
                          : op == Opcode::StoreBufferU32x3 ? 3
                                                           : 4;
        const Inst* const composite = data.InstOrNull();
        // Relies on the U32x2, U32x3 and U32x4 construct opcodes having consecutive values, so
        // that count 3 selects the one after U32x2.
        const Opcode construct = Opcode::CompositeConstructU32x2 + (count - 2);
        ASSERT(composite != nullptr && composite->GetOpcode() == construct);
        for (u32 k = 0; k < count; ++k) {
            factors.push_back(composite->Arg(k));
        }
    }
    // The factors and the offset were taken out above because invalidating drops the operands; the
    // dead instruction still marks where the patch writes go.
    inst.Invalidate();
    IREmitter ir{block, inst};
    const u32 domain = runtime_info.hull.tess_type;
    for (u32 k = 0; k < factors.size(); ++k) {
        const F32 value = FactorValue(ir, factors[k]);
        ir.SetPatch(TessFactorPatch(first + k, domain), value);
    }
}

/// The LDS read as control-point attribute or patch reads, one per dword.
Value ReadLds(IREmitter& ir, const Inst& inst, const std::array<F32, 2>& dwords) {
    if (inst.GetOpcode() == Opcode::LoadSharedU32) {
        return ir.BitCastU32F32(dwords[0]);
    }
    const U32 low = ir.BitCastU32F32(dwords[0]);
    const U32 high = ir.BitCastU32F32(dwords[1]);
    return ir.PackUint2x32(ir.CompositeConstruct(low, high));
}

// Makes each invocation copy its own control point from input to output. The copy goes right after
// the prologue, which needs a following instruction to insert before.
void PassThroughCopy(Program& program, const RuntimeInfo& runtime_info) {
    Block& first = *program.blocks.front();
    auto it = first.begin();
    while (it != first.end() && it->GetOpcode() != Opcode::Prologue) {
        ++it;
    }
    ASSERT(it != first.end() && std::next(it) != first.end());
    IREmitter ir{first, std::next(it)};
    const U32 id = ir.GetAttributeU32(Attribute::InvocationId, 0u);
    // Rounded up so a partly filled last attribute is copied too: a stride of 40 gives (40 + 15) /
    // 16 = 3.
    const u32 attributes = (runtime_info.hull.input_stride + 15) / 16;
    for (u32 n = 0; n < attributes; ++n) {
        for (u32 c = 0; c < 4; ++c) {
            const F32 value = ir.GetTessGenericAttribute(id, ir.Imm32(n), ir.Imm32(c));
            ir.SetTcsGenericAttribute(value, ir.Imm32(n), ir.Imm32(c));
        }
    }
}

} // namespace

namespace {

// The same buffer serves both stages, but word 1 is the output stride for the hull shader and the
// input control-point stride for the domain shader.
void PutLayout(const Info& info, const std::array<u32, NumTessConstants>& constants,
               RuntimeInfo& runtime_info) {
    if (info.l_stage == SwStage::TessellationControl) {
        runtime_info.hull.input_stride = constants[0];
        runtime_info.hull.output_control_point_stride = constants[1];
        runtime_info.hull.output_base = constants[3];
    } else {
        runtime_info.tess_eval.control_point_stride = constants[1];
    }
}

} // namespace

// Reads the constants again into runtime_info without touching a program; the descriptor location
// must already be in info, where TessellationPreprocess puts it.
void ApplyTessConstants(const Info& info, RuntimeInfo& runtime_info) {
    PutLayout(info, ReadTessConstants(info), runtime_info);
}

// Runs before the hull or domain transform, which rely on its tags, strides and folded constants.
// First it finds one descriptor location common to the LDS accesses, then it reads the constants,
// and last it replaces the reads and tags what depends on them.
void TessellationPreprocess(Program& program, RuntimeInfo& runtime_info) {
    Info& info = *program.info;
    const bool is_hull = info.l_stage == SwStage::TessellationControl;
    std::optional<SharpSourceLocation> source;
    for (const Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            if (!IsLdsAccess(inst.GetOpcode()) || !inst.Arg(0).IsInst()) {
                continue;
            }
            const Inst* const read = FindConstantRead(inst.Arg(0).GetInst());
            if (read == nullptr) {
                continue;
            }
            const std::optional<SharpSourceLocation> found = MatchSharp(*read);
            if (!found) {
                UNREACHABLE_MSG("Failed to match tess constant sharp");
            }
            ASSERT_MSG(!source || *source == *found, "TessConstants V# is ambiguous");
            source = found;
            // One match per block is enough; the assertion above compares it with the matches from
            // other blocks.
            break;
        }
    }
    ASSERT(source.has_value());
    // Stored before ReadTessConstants, which gets the buffer address through info.
    info.tess_consts_ptr_sgpr = source->pointer;
    info.tess_consts_buffer = static_cast<s32>(source->dword);
    const std::array<u32, NumTessConstants> constants = ReadTessConstants(info);
    PutLayout(info, constants, runtime_info);

    for (const Block* const block : program.blocks) {
        for (const Inst& read : *block) {
            if (read.GetOpcode() != Opcode::ReadConstBuffer || MatchSharp(read) != source) {
                continue;
            }
            Inst& inst = const_cast<Inst&>(read);
            ASSERT_MSG(inst.Arg(1).IsImmediate(), "Tessellation constant read with dynamic index");
            const u32 index = inst.Arg(1).U32();
            ASSERT(index < NumTessConstants);
            switch (index) {
            case 0:
                ASSERT(is_hull);
                inst.ReplaceUsesWith(Value{constants[0]});
                break;
            case 1:
                inst.ReplaceUsesWith(Value{constants[1]});
                break;
            case 2:
            case 3:
                // Tagging has to come before the replacement, as it follows the uses that the
                // replacement takes away. With the base set to 0, addresses count from the start
                // of their region.
                TagUsers(inst, LdsAttributeType::OutputControlPoint);
                inst.ReplaceUsesWith(Value{u32{0}});
                break;
            case 5:
                TagUsers(inst, LdsAttributeType::PatchConstant);
                inst.ReplaceUsesWith(Value{u32{0}});
                break;
            default:
                break;
            }
        }
    }
    if (is_hull) {
        RewriteHullInvocationInfo(program, runtime_info);
    }
    // The transforms look for strides as literal factors and demand immediate patch addresses, so
    // the values put in above must be folded through first.
    ConstantPropagationPass(program);
}

void HullShaderTransform(Program& program, const RuntimeInfo& runtime_info) {
    const bool passthrough = runtime_info.hull.IsPassthrough();
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it;
            ++it;
            const Opcode op = inst.GetOpcode();
            switch (op) {
            case Opcode::StoreBufferU32:
            case Opcode::StoreBufferU32x2:
            case Opcode::StoreBufferU32x3:
            case Opcode::StoreBufferU32x4:
                LowerTessFactorStore(*block, inst, runtime_info);
                break;
            case Opcode::LoadSharedU32:
            case Opcode::LoadSharedU64: {
                const U32 address{inst.Arg(0)};
                const LdsAttributeType type = GetLdsAttributeType(inst, passthrough);
                // In a passthrough shader the output tag maps to patch constants as well, so there
                // just untagged loads get through.
                ASSERT_MSG(type != LdsAttributeType::PatchConstant,
                           "Unhandled read of patchconst attribute in hull shader");
                const bool output = type == LdsAttributeType::OutputControlPoint;
                const u32 stride = output ? runtime_info.hull.output_control_point_stride
                                          : runtime_info.hull.input_stride;
                IREmitter ir{*block, inst};
                std::array<F32, 2> dwords{};
                for (u32 d = 0; d < (op == Opcode::LoadSharedU64 ? 2u : 1u); ++d) {
                    dwords[d] = ReadControlPointAttribute(ir, address, stride, d, output);
                }
                inst.ReplaceUsesWith(ReadLds(ir, inst, dwords));
                break;
            }
            case Opcode::WriteSharedU32:
            case Opcode::WriteSharedU64: {
                const U32 address{inst.Arg(0)};
                const LdsAttributeType type = GetLdsAttributeType(inst, passthrough);
                IREmitter ir{*block, inst};
                if (op == Opcode::WriteSharedU32) {
                    WriteHullAttribute(ir, address, U32{inst.Arg(1)}, type, 0, runtime_info);
                } else {
                    // A 64-bit store becomes two dword writes, the low half at the address and the
                    // high half 4 bytes on.
                    const U64 data{inst.Arg(1)};
                    const Value parts{block->PrependNewInst(Block::IteratorOf(inst),
                                                            Opcode::UnpackUint2x32, {data})};
                    const U32 low{ir.CompositeExtract(parts, 0)};
                    const U32 high{ir.CompositeExtract(parts, 1)};
                    WriteHullAttribute(ir, address, low, type, 0, runtime_info);
                    WriteHullAttribute(ir, address, high, type, 1, runtime_info);
                }
                inst.Invalidate();
                break;
            }
            default:
                break;
            }
        }
    }
    // The shader's own tagged writes went to patch constants, so its control points come from
    // here.
    if (passthrough) {
        PassThroughCopy(program, runtime_info);
    }
}

void DomainShaderTransform(Program& program, const RuntimeInfo& runtime_info) {
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it;
            ++it;
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::LoadSharedU32 && op != Opcode::LoadSharedU64) {
                continue;
            }
            const U32 address{inst.Arg(0)};
            const LdsAttributeType type = GetLdsAttributeType(inst, false);
            IREmitter ir{*block, inst};
            std::array<F32, 2> dwords{};
            for (u32 d = 0; d < (op == Opcode::LoadSharedU64 ? 2u : 1u); ++d) {
                switch (type) {
                case LdsAttributeType::OutputControlPoint:
                    // What the hull shader wrote as output control points is this stage's input,
                    // hence the stride of constant 1 and output false.
                    dwords[d] = ReadControlPointAttribute(
                        ir, address, runtime_info.tess_eval.control_point_stride, d, false);
                    break;
                case LdsAttributeType::PatchConstant:
                    ASSERT_MSG(address.IsImmediate(), "patch addr non imm, inst {}",
                               address.InstOrNull() != nullptr ? address.GetInst()->GetOpcode()
                                                               : Opcode::Void);
                    dwords[d] = ir.GetPatch(PatchConstantAt(address, d));
                    break;
                // An untagged load is refused: a domain shader has no access to the hull shader's
                // inputs.
                default:
                    ASSERT(false);
                }
            }
            inst.ReplaceUsesWith(ReadLds(ir, inst, dwords));
        }
    }
}

} // namespace Shader::IR
