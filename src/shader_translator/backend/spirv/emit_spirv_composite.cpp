/*
 * Translates the IR's vector building, selects, bit casts and packed formats, none of which touch
 * memory. EmitCompositeInst is the entry and maps each opcode to one SPIR-V or GLSL instruction,
 * or to a helper where there is none. The helpers for packed integers exchange their components as
 * raw bits inside float vectors, and the 10-10-10-2 normalised formats reuse them after
 * converting. The packed small-float formats call functions that must have been defined in the
 * module beforehand. Each opcode handled here produces a value, which is recorded on the
 * instruction.
 */
#include <array>
#include "common/assert.h"
#include "shader_translator/backend/spirv/emit_spirv_instructions.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Opcode;

/// A vector from its arguments: a module constant when every argument is an immediate.
Id Construct(EmitContext& ctx, IR::Inst* inst, Id type) {
    // Holds at most four constituents, so the instruction may not have more arguments than that.
    std::array<Id, 4> ids{};
    const u32 count = inst->NumArgs();
    bool all_immediate = true;
    for (u32 i = 0; i < count; ++i) {
        // One argument that is an instruction's result is enough to force a run-time construction,
        // because a constant may refer only to constants.
        all_immediate = all_immediate && !inst->Arg(i).IsInst();
        ids[i] = ctx.Def(inst->Arg(i));
    }
    // The count is of arguments, not of components: the run-time construction accepts vectors as
    // constituents and joins them, so two pairs can fill a four-component type.
    const std::span<const Id> constituents(ids.data(), count);
    return all_immediate ? ctx.ConstantComposite(type, constituents)
                         : ctx.OpCompositeConstruct(type, constituents);
}

/// The literal index of an extract, insert or shuffle; an index past the vector is a broken
/// invariant.
u32 Literal(IR::Inst* inst, u32 arg, u32 limit) {
    // SPIR-V takes these indices as literal words, so they have to be known now and cannot be ids.
    // Valid numbers run from 0 to limit - 1.
    return LiteralOperand(inst->Arg(arg), limit, [limit](u32 number) {
        UNREACHABLE_MSG("Component {} of a {}-component operation", number, limit);
    });
}

// Describes how a 32-bit word is divided, lowest field first. IntegerPack relies on the first
// field starting at bit 0 and on the fields covering the word without gaps; entries past the count
// stay zero and are not read.
struct Layout {
    u32 count;
    std::array<std::pair<u32, u32>, 4> fields; ///< (offset, width)
};
constexpr Layout Layout2x16{2, {{{0, 16}, {16, 16}}}};
constexpr Layout Layout4x8{4, {{{0, 8}, {8, 8}, {16, 8}, {24, 8}}}};
// Despite the order of the numbers in the name, the two-bit field is the topmost, at bits 30 and
// 31.
constexpr Layout Layout2_10_10_10{4, {{{0, 10}, {10, 10}, {20, 10}, {30, 2}}}};

/// Packs the low bits of each component's bit pattern into the layout's fields.
Id IntegerPack(EmitContext& ctx, Id value, const Layout& layout) {
    // The components arrive as a float vector carrying integer bits, so they are reinterpreted,
    // not converted.
    const Id words = ctx.OpBitcast(ctx.U32[layout.count], value);
    std::array<Id, 4> c{};
    for (u32 i = 0; i < layout.count; ++i) {
        c[i] = ctx.OpCompositeExtract(ctx.U32[1], words, std::array{i});
    }
    // The first component needs no mask: the inserts that follow overwrite all bits above its
    // field. For 10-10-10-2, a first component of -511 (0xFFFFFE01) leaves 0x201 in the low ten
    // bits, and bits 10 to 31 come from the others.
    Id result = c[0];
    for (u32 i = 1; i < layout.count; ++i) {
        // An insert takes only the low bits of the component, so a value too large for its field
        // is truncated, not clamped.
        result = ctx.OpBitFieldInsert(ctx.U32[1], result, c[i],
                                      ctx.Constant(ctx.U32[1], layout.fields[i].first),
                                      ctx.Constant(ctx.U32[1], layout.fields[i].second));
    }
    return result;
}

/// The layout's fields, zero- or sign-extended, as integer bits in a float vector.
Id IntegerUnpack(EmitContext& ctx, Id value, const Layout& layout, bool is_signed) {
    std::array<Id, 4> c{};
    for (u32 i = 0; i < layout.count; ++i) {
        const Id offset = ctx.Constant(ctx.U32[1], layout.fields[i].first);
        const Id width = ctx.Constant(ctx.U32[1], layout.fields[i].second);
        // The signed extract copies the field's top bit upwards: a two-bit field of 2 gives
        // 0xFFFFFFFE, that is -2, where the unsigned one gives 2.
        c[i] = is_signed ? ctx.OpBitFieldSExtract(ctx.U32[1], value, offset, width)
                         : ctx.OpBitFieldUExtract(ctx.U32[1], value, offset, width);
    }
    const Id words = ctx.OpCompositeConstruct(ctx.U32[layout.count],
                                              std::span<const Id>(c.data(), layout.count));
    // The bits are kept as they are. A field of 1023 becomes the float whose pattern is 0x3FF, not
    // 1023.0, so a user has to cast back before doing arithmetic.
    return ctx.OpBitcast(ctx.F32[layout.count], words);
}

// Builds a module constant, so it emits nothing into the open block.
Id Vec4(EmitContext& ctx, float x, float y, float z, float w) {
    return ctx.ConstantComposite(ctx.F32[4],
                                 std::array{ctx.ConstantF32(ctx.F32[1], x),
                                            ctx.ConstantF32(ctx.F32[1], y),
                                            ctx.ConstantF32(ctx.F32[1], z),
                                            ctx.ConstantF32(ctx.F32[1], w)});
}

// Clamps, scales, rounds and converts to integers, then leaves the placing of the fields to
// IntegerPack. The order matters: clamping first keeps each scaled value within its field, which
// the truncating insert depends on.
Id PackNorm2_10_10_10(EmitContext& ctx, Id value, bool is_signed) {
    const float low = is_signed ? -1.0f : 0.0f;
    const Id clamped = ctx.OpGlslFClamp(ctx.F32[4], value, Vec4(ctx, low, low, low, low),
                                        Vec4(ctx, 1.0f, 1.0f, 1.0f, 1.0f));
    // The scales are the largest values of the fields: 1023 and 3 for ten and two unsigned bits,
    // 511 and 1 for signed ones.
    const Id scale = is_signed ? Vec4(ctx, 511.0f, 511.0f, 511.0f, 1.0f)
                               : Vec4(ctx, 1023.0f, 1023.0f, 1023.0f, 3.0f);
    // The conversion below cuts off the fraction, so rounding has to come first. An unsigned 0.5
    // scales to 511.5 and is stored as 512; without the rounding it would be 511.
    const Id rounded = ctx.OpGlslRoundEven(ctx.F32[4], ctx.OpFMul(ctx.F32[4], clamped, scale));
    const Id integers = is_signed ? ctx.OpConvertFToS(ctx.U32[4], rounded)
                                  : ctx.OpConvertFToU(ctx.U32[4], rounded);
    // IntegerPack expects its input in a float vector, so the integers are reinterpreted once
    // more.
    return IntegerPack(ctx, ctx.OpBitcast(ctx.F32[4], integers), Layout2_10_10_10);
}

// Reverses PackNorm2_10_10_10: the fields are extracted with or without their sign, converted to
// floats and divided by the same scales.
Id UnpackNorm2_10_10_10(EmitContext& ctx, Id value, bool is_signed) {
    // Undoes the reinterpretation that IntegerUnpack ends with, to get integers that can be
    // converted.
    const Id words =
        ctx.OpBitcast(ctx.U32[4], IntegerUnpack(ctx, value, Layout2_10_10_10, is_signed));
    if (!is_signed) {
        // Unsigned fields cannot leave the range 0 to 1, since 1023 / 1023 is the largest
        // quotient, so no clamp follows.
        return ctx.OpFDiv(ctx.F32[4], ctx.OpConvertUToF(ctx.F32[4], words),
                          Vec4(ctx, 1023.0f, 1023.0f, 1023.0f, 3.0f));
    }
    // The most negative field reads as -1.0, as for every signed normalised format.
    const Id divided = ctx.OpFDiv(ctx.F32[4], ctx.OpConvertSToF(ctx.F32[4], words),
                                  Vec4(ctx, 511.0f, 511.0f, 511.0f, 1.0f));
    // A ten-bit field of -512 divides to about -1.002 and a two-bit one of -2 to -2.0; both are
    // raised to -1.0.
    return ctx.OpGlslFMax(ctx.F32[4], divided, Vec4(ctx, -1.0f, -1.0f, -1.0f, -1.0f));
}

// The conversion functions exist only in modules that asked for them. Checking the id here reports
// a missing one by name, where a call to a null id would only show up as an invalid module.
Id Helper(Id function, const char* name) {
    if (!function) {
        UNREACHABLE_MSG("Helper {} is not defined in this shader", name);
    }
    return function;
}

// The first two components use the 11-bit conversion and the third the 10-bit one, each returning
// its encoding in the low bits of a word.
Id PackUfloat10_11_11(EmitContext& ctx, Id value) {
    const Id to_uf11 = Helper(ctx.f32_to_uf11, "f32_to_uf11");
    const Id to_uf10 = Helper(ctx.f32_to_uf10, "f32_to_uf10");
    std::array<Id, 3> c{};
    for (u32 i = 0; i < 3; ++i) {
        c[i] = ctx.OpCompositeExtract(ctx.F32[1], value, std::array{i});
    }
    const Id x = ctx.OpFunctionCall(ctx.U32[1], to_uf11, std::array{c[0]});
    const Id y = ctx.OpFunctionCall(ctx.U32[1], to_uf11, std::array{c[1]});
    const Id z = ctx.OpFunctionCall(ctx.U32[1], to_uf10, std::array{c[2]});
    // Fields start at bits 0, 11 and 22. The encoded x is the base word, and the two inserts
    // replace everything above its 11 bits.
    const Id xy = ctx.OpBitFieldInsert(ctx.U32[1], x, y, ctx.Constant(ctx.U32[1], 11),
                                       ctx.Constant(ctx.U32[1], 11));
    return ctx.OpBitFieldInsert(ctx.U32[1], xy, z, ctx.Constant(ctx.U32[1], 22),
                                ctx.Constant(ctx.U32[1], 10));
}

Id UnpackUfloat10_11_11(EmitContext& ctx, Id value) {
    const Id from_uf11 = Helper(ctx.uf11_to_f32, "uf11_to_f32");
    const Id from_uf10 = Helper(ctx.uf10_to_f32, "uf10_to_f32");
    // Extraction is unsigned because these small floats have no sign bit; the field's top bit
    // belongs to the exponent.
    const auto field = [&](u32 offset, u32 width) {
        return ctx.OpBitFieldUExtract(ctx.U32[1], value, ctx.Constant(ctx.U32[1], offset),
                                      ctx.Constant(ctx.U32[1], width));
    };
    // The offsets and widths must mirror those of PackUfloat10_11_11, or a value would not survive
    // a round trip.
    const Id fx = field(0, 11);
    const Id fy = field(11, 11);
    const Id fz = field(22, 10);
    const Id x = ctx.OpFunctionCall(ctx.F32[1], from_uf11, std::array{fx});
    const Id y = ctx.OpFunctionCall(ctx.F32[1], from_uf11, std::array{fy});
    const Id z = ctx.OpFunctionCall(ctx.F32[1], from_uf10, std::array{fz});
    return ctx.OpCompositeConstruct(ctx.F32[3], std::array{x, y, z});
}

} // namespace

// Returns false for an opcode of another group, leaving the instruction without a definition.
bool EmitCompositeInst(EmitContext& ctx, IR::Inst* inst) {
    const auto arg = [&](u32 i) { return ctx.Def(inst->Arg(i)); };
    const auto shuffle = [&](Id type, u32 n) {
        std::array<u32, 4> components{};
        for (u32 i = 0; i < n; ++i) {
            // Shuffle indices count through both source vectors in a row, which doubles the limit.
            // With three components, 0 to 2 pick from the first source and 3 to 5 from the second,
            // so 4 is the second source's middle component.
            components[i] = Literal(inst, 2 + i, 2 * n);
        }
        return ctx.OpVectorShuffle(type, arg(0), arg(1),
                                   std::span<const u32>(components.data(), n));
    };
    const auto extract = [&](Id type, u32 n) {
        return ctx.OpCompositeExtract(type, arg(0), std::array{Literal(inst, 1, n)});
    };
    const auto insert = [&](Id type, u32 n) {
        // SPIR-V names the inserted object before the vector, the reverse of the IR's order, so
        // the arguments are crossed on purpose.
        return ctx.OpCompositeInsert(type, arg(1), arg(0), std::array{Literal(inst, 2, n)});
    };
    Id id{};
    switch (inst->GetOpcode()) {
    case Opcode::CompositeConstructU32x2:
        id = Construct(ctx, inst, ctx.U32[2]);
        break;
    case Opcode::CompositeConstructU32x3:
        id = Construct(ctx, inst, ctx.U32[3]);
        break;
    case Opcode::CompositeConstructU32x4:
    // The form made of two pairs differs only in its arguments, which Construct counts itself, so
    // it shares the four-component type.
    case Opcode::CompositeConstructU32x2x2:
        id = Construct(ctx, inst, ctx.U32[4]);
        break;
    case Opcode::CompositeConstructF32x2:
        id = Construct(ctx, inst, ctx.F32[2]);
        break;
    case Opcode::CompositeConstructF32x3:
        id = Construct(ctx, inst, ctx.F32[3]);
        break;
    case Opcode::CompositeConstructF32x4:
    case Opcode::CompositeConstructF32x2x2:
        id = Construct(ctx, inst, ctx.F32[4]);
        break;
    case Opcode::CompositeExtractU32x2:
        id = extract(ctx.U32[1], 2);
        break;
    case Opcode::CompositeExtractU32x3:
        id = extract(ctx.U32[1], 3);
        break;
    case Opcode::CompositeExtractU32x4:
        id = extract(ctx.U32[1], 4);
        break;
    case Opcode::CompositeExtractF32x2:
        id = extract(ctx.F32[1], 2);
        break;
    case Opcode::CompositeExtractF32x3:
        id = extract(ctx.F32[1], 3);
        break;
    case Opcode::CompositeExtractF32x4:
        id = extract(ctx.F32[1], 4);
        break;
    case Opcode::CompositeInsertU32x2:
        id = insert(ctx.U32[2], 2);
        break;
    case Opcode::CompositeInsertU32x3:
        id = insert(ctx.U32[3], 3);
        break;
    case Opcode::CompositeInsertU32x4:
        id = insert(ctx.U32[4], 4);
        break;
    case Opcode::CompositeInsertF32x2:
        id = insert(ctx.F32[2], 2);
        break;
    case Opcode::CompositeInsertF32x3:
        id = insert(ctx.F32[3], 3);
        break;
    case Opcode::CompositeInsertF32x4:
        id = insert(ctx.F32[4], 4);
        break;
    case Opcode::CompositeShuffleU32x2:
        id = shuffle(ctx.U32[2], 2);
        break;
    case Opcode::CompositeShuffleU32x3:
        id = shuffle(ctx.U32[3], 3);
        break;
    case Opcode::CompositeShuffleU32x4:
        id = shuffle(ctx.U32[4], 4);
        break;
    case Opcode::CompositeShuffleF32x2:
        id = shuffle(ctx.F32[2], 2);
        break;
    case Opcode::CompositeShuffleF32x3:
        id = shuffle(ctx.F32[3], 3);
        break;
    case Opcode::CompositeShuffleF32x4:
        id = shuffle(ctx.F32[4], 4);
        break;
    case Opcode::SelectU1:
        // The condition comes first, then the value for true, then the one for false.
        id = ctx.OpSelect(ctx.U1[1], arg(0), arg(1), arg(2));
        break;
    case Opcode::SelectU32:
        id = ctx.OpSelect(ctx.U32[1], arg(0), arg(1), arg(2));
        break;
    case Opcode::SelectF32:
        id = ctx.OpSelect(ctx.F32[1], arg(0), arg(1), arg(2));
        break;
    case Opcode::SelectU64:
        id = ctx.OpSelect(ctx.U64, arg(0), arg(1), arg(2));
        break;
    case Opcode::BitCastU16F16:
        // These casts keep the bits and change only the type, so both sides must have the same
        // width.
        id = ctx.OpBitcast(ctx.U16, arg(0));
        break;
    case Opcode::BitCastU32F32:
        id = ctx.OpBitcast(ctx.U32[1], arg(0));
        break;
    case Opcode::BitCastF16U16:
        id = ctx.OpBitcast(ctx.TypeId(IR::Type::F16), arg(0));
        break;
    case Opcode::BitCastF32U32:
        id = ctx.OpBitcast(ctx.F32[1], arg(0));
        break;
    case Opcode::PackUint2x32:
        // In a cast between a vector and a wider scalar, component 0 holds the low-order bits, so
        // the first word becomes the low half.
        id = ctx.OpBitcast(ctx.U64, arg(0));
        break;
    case Opcode::UnpackUint2x32:
    // Both sources are 64 bits wide and split into the same two words, whatever their type.
    case Opcode::UnpackDouble2x32:
        id = ctx.OpBitcast(ctx.U32[2], arg(0));
        break;
    case Opcode::PackDouble2x32:
        id = ctx.OpBitcast(ctx.TypeId(IR::Type::F64), arg(0));
        break;
    case Opcode::PackUnorm2x16:
        id = ctx.OpGlslPackUnorm2x16(ctx.U32[1], arg(0));
        break;
    case Opcode::UnpackUnorm2x16:
        id = ctx.OpGlslUnpackUnorm2x16(ctx.F32[2], arg(0));
        break;
    case Opcode::PackSnorm2x16:
        id = ctx.OpGlslPackSnorm2x16(ctx.U32[1], arg(0));
        break;
    case Opcode::UnpackSnorm2x16:
        id = ctx.OpGlslUnpackSnorm2x16(ctx.F32[2], arg(0));
        break;
    case Opcode::PackHalf2x16:
        id = ctx.OpGlslPackHalf2x16(ctx.U32[1], arg(0));
        break;
    case Opcode::UnpackHalf2x16:
        id = ctx.OpGlslUnpackHalf2x16(ctx.F32[2], arg(0));
        break;
    case Opcode::PackUnorm4x8:
        id = ctx.OpGlslPackUnorm4x8(ctx.U32[1], arg(0));
        break;
    case Opcode::UnpackUnorm4x8:
        id = ctx.OpGlslUnpackUnorm4x8(ctx.F32[4], arg(0));
        break;
    case Opcode::PackSnorm4x8:
        id = ctx.OpGlslPackSnorm4x8(ctx.U32[1], arg(0));
        break;
    case Opcode::UnpackSnorm4x8:
        id = ctx.OpGlslUnpackSnorm4x8(ctx.F32[4], arg(0));
        break;
    case Opcode::PackUint2x16:
    // Packing keeps only the low bits of each component, which are the same for signed and
    // unsigned values; only unpacking has to tell them apart.
    case Opcode::PackSint2x16:
        id = IntegerPack(ctx, arg(0), Layout2x16);
        break;
    case Opcode::UnpackUint2x16:
    case Opcode::UnpackSint2x16:
        id = IntegerUnpack(ctx, arg(0), Layout2x16, inst->GetOpcode() == Opcode::UnpackSint2x16);
        break;
    case Opcode::PackUint4x8:
    case Opcode::PackSint4x8:
        id = IntegerPack(ctx, arg(0), Layout4x8);
        break;
    case Opcode::UnpackUint4x8:
    // The opcode is looked at again for the sign, because the two share the layout and differ only
    // in how a field is extended.
    case Opcode::UnpackSint4x8:
        id = IntegerUnpack(ctx, arg(0), Layout4x8, inst->GetOpcode() == Opcode::UnpackSint4x8);
        break;
    case Opcode::PackUint2_10_10_10:
    case Opcode::PackSint2_10_10_10:
        id = IntegerPack(ctx, arg(0), Layout2_10_10_10);
        break;
    case Opcode::UnpackUint2_10_10_10:
    case Opcode::UnpackSint2_10_10_10:
        id = IntegerUnpack(ctx, arg(0), Layout2_10_10_10,
                           inst->GetOpcode() == Opcode::UnpackSint2_10_10_10);
        break;
    case Opcode::PackUnorm2_10_10_10:
        id = PackNorm2_10_10_10(ctx, arg(0), false);
        break;
    case Opcode::PackSnorm2_10_10_10:
        id = PackNorm2_10_10_10(ctx, arg(0), true);
        break;
    case Opcode::UnpackUnorm2_10_10_10:
        id = UnpackNorm2_10_10_10(ctx, arg(0), false);
        break;
    case Opcode::UnpackSnorm2_10_10_10:
        id = UnpackNorm2_10_10_10(ctx, arg(0), true);
        break;
    case Opcode::PackUfloat10_11_11:
        id = PackUfloat10_11_11(ctx, arg(0));
        break;
    case Opcode::UnpackUfloat10_11_11:
        id = UnpackUfloat10_11_11(ctx, arg(0));
        break;
    default:
        return false;
    }
    inst->SetDefinition(id.value);
    return true;
}

} // namespace Shader::Backend::SPIRV
