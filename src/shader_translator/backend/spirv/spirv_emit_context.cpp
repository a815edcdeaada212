/*
 * Sets up the SPIR-V module for one shader before its instructions are emitted: types, constants,
 * the push block, inputs and outputs, resources and helper functions. The constructor runs these
 * steps in dependency order, and later steps use the ids that earlier ones left in members.
 * Built-in inputs are declared on first request and then reused. The helper functions convert
 * small unsigned floats and read guest memory through a page table, recording faults. Def, TypeId
 * and Buffer are the lookups that turn IR values, types and buffer indices into what was declared
 * here.
 */
#include <fmt/format.h>
#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"
#include "shader_translator/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// The order of the calls matters. Constants need the scalar types, pointers and structures need
// both scalars and vectors, and DefineFunctions comes last because its memory helpers look into
// `buffers` and use the types and constants made before it.
EmitContext::EmitContext(const Profile& profile_, const RuntimeInfo& runtime_info_, Info& info_,
                         Bindings& bindings_)
    : Module(profile_.spirv_version), info{info_}, runtime_info{runtime_info_}, profile{profile_},
      stage{info_.stage}, l_stage{info_.l_stage}, bindings{bindings_} {
    // Loads through raw 64-bit addresses, as DefineReadConst emits them, are valid only under the
    // physical addressing model; shaders without direct memory keep logical addressing.
    SetMemoryModel(info.uses_dma ? spv::AddressingModel::PhysicalStorageBuffer64
                                 : spv::AddressingModel::Logical,
                   spv::MemoryModel::GLSL450);
    // Leaves the program hash in the module as a readable string, so that a dumped binary can be
    // matched to its shader.
    String(fmt::format("{:#x}", info.pgm_hash));
    AddCapability(spv::Capability::Shader);
    DefineArithmeticTypes();
    DefineConstants();
    DefineCompoundTypes();
    DefinePushDataBlock();
    if (info.uses_lane_id) {
        SubgroupLocalInvocationId();
    }
    // These built-ins exist only for compute. The workgroup index has no built-in of its own and
    // is computed from the workgroup id and the workgroup counts, so it needs both inputs.
    if (l_stage == SwStage::Compute) {
        if (info.Loads(IR::Attribute::WorkgroupId) || info.Loads(IR::Attribute::WorkgroupIndex)) {
            WorkgroupIdInput();
        }
        if (info.Loads(IR::Attribute::WorkgroupIndex)) {
            NumWorkgroupsInput();
        }
        if (info.Loads(IR::Attribute::LocalInvocationId)) {
            LocalInvocationIdInput();
        }
        if (info.Loads(IR::Attribute::LocalInvocationIndex, 1)) {
            LocalInvocationIndexInput();
        }
    }
    DefineGraphicsInputs();
    DefineGraphicsOutputs();
    DefineSharedMemory();
    DefineBuffers();
    DefineImages();
    DefineSamplers();
    DefineFunctions();
}

EmitContext::~EmitContext() = default;

// Fills the type tables. Vector families are indexed by component count, so F32[1] is the scalar
// and F32[3] the three-component vector; index 0 is not filled.
void EmitContext::DefineArithmeticTypes() {
    const auto named = [this](Id id, std::string_view name) {
        Name(id, name);
        return id;
    };
    void_id = named(TypeVoid(), "void_id");
    U1[1] = named(TypeBool(), "bool_id");
    U8 = named(TypeInt(8, false), "u8_id");
    S8 = named(TypeInt(8, true), "i8_id");
    U16 = named(TypeInt(16, false), "u16_id");
    S16 = named(TypeInt(16, true), "i16_id");
    // 16-bit and 64-bit floats are declared only on demand, as each brings a device feature
    // requirement. Otherwise their ids stay empty, which Def and TypeId check for.
    if (info.uses_fp16) {
        F16[1] = named(TypeFloat(16), "f16_id");
    }
    if (info.uses_fp64) {
        F64[1] = named(TypeFloat(64), "f64_id");
    }
    F32[1] = named(TypeFloat(32), "f32_id");
    S32[1] = named(TypeInt(32, true), "i32_id");
    U32[1] = named(TypeInt(32, false), "u32_id");
    U64 = named(TypeInt(64, false), "u64_id");
    for (u32 n = 2; n <= 4; ++n) {
        if (info.uses_fp16) {
            F16[n] = named(TypeVector(F16[1], n), fmt::format("f16vec{}_id", n));
        }
        if (info.uses_fp64) {
            F64[n] = named(TypeVector(F64[1], n), fmt::format("f64vec{}_id", n));
        }
        F32[n] = named(TypeVector(F32[1], n), fmt::format("f32vec{}_id", n));
        S32[n] = named(TypeVector(S32[1], n), fmt::format("i32vec{}_id", n));
        U32[n] = named(TypeVector(U32[1], n), fmt::format("u32vec{}_id", n));
        U1[n] = named(TypeVector(U1[1], n), fmt::format("bvec{}_id", n));
    }
}

// Constants shared by the emitters. They rely on DefineArithmeticTypes having run.
void EmitContext::DefineConstants() {
    const_true = ConstantTrue(U1[1]);
    const_false = ConstantFalse(U1[1]);
    const_u8_one = Constant(U8, 1);
    const_u8_zero = Constant(U8, 0);
    const_u16_zero = Constant(U16, 0);
    const_u32_one = Constant(U32[1], 1);
    const_u32_zero = Constant(U32[1], 0);
    const_f32_zero = ConstantF32(F32[1], 0.0f);
    const_u64_one = Constant64(U64, 1);
    const_u64_zero = Constant64(U64, 0);
    // Given as raw bits so that the value is exactly the 32-bit float nearest to two pi, about
    // 6.2831855.
    const_two_pi = Constant(F32[1], 0x40C90FDB);
}

// Pointer types for single input and output components, and the structures returned by
// instructions that give two results.
void EmitContext::DefineCompoundTypes() {
    const auto named = [this](Id id, std::string_view name) {
        Name(id, name);
        return id;
    };
    input_f32 = named(TypePointer(spv::StorageClass::Input, F32[1]), "input_f32");
    input_u32 = named(TypePointer(spv::StorageClass::Input, U32[1]), "input_u32");
    input_s32 = named(TypePointer(spv::StorageClass::Input, S32[1]), "input_s32");
    output_f32 = named(TypePointer(spv::StorageClass::Output, F32[1]), "output_f32");
    output_u32 = named(TypePointer(spv::StorageClass::Output, U32[1]), "output_u32");
    output_s32 = named(TypePointer(spv::StorageClass::Output, S32[1]), "output_s32");
    full_result_i32x2 =
        named(TypeStruct(std::array{S32[1], S32[1]}), "full_result_i32x2");
    full_result_u32x2 =
        named(TypeStruct(std::array{U32[1], U32[1]}), "full_result_u32x2");
    // The fraction comes first and the signed exponent second, the member order that the frexp
    // structure instruction returns.
    frexp_result_f32 = named(TypeStruct(std::array{F32[1], S32[1]}), "frexp_result_f32");
    if (info.uses_fp64) {
        frexp_result_f64 = named(TypeStruct(std::array{F64[1], S32[1]}), "frexp_result_f64");
    }
    if (info.uses_dma) {
        physical_u32_pointer = TypePointer(spv::StorageClass::PhysicalStorageBuffer, U32[1]);
    }
}

// Declares the push constants. Emitters address members by position, as the clip-space conversion
// does with PushMember, so the order here, that enumeration and the bytes pushed by the host must
// change together.
void EmitContext::DefinePushDataBlock() {
    struct Member {
        std::string_view name;
        Id type;
        u32 offset;
    };
    // The offsets are in bytes and fill 64 without gaps: four floats, ten words of buffer offsets
    // in vectors of 4, 4 and 2, then the two jitter values. Each vector starts at a multiple of
    // its own size.
    const Member members[] = {
        {"xoffset", F32[1], 0},       {"yoffset", F32[1], 4},       {"xscale", F32[1], 8},
        {"yscale", F32[1], 12},       {"buf_offsets0", U32[4], 16}, {"buf_offsets1", U32[4], 32},
        {"buf_offsets2", U32[2], 48}, {"jitter_x", F32[1], 56},     {"jitter_y", F32[1], 60},
    };
    std::array<Id, std::size(members)> types;
    for (std::size_t i = 0; i < types.size(); ++i) {
        types[i] = members[i].type;
    }
    // Decorations attach to a type's id, so the block takes a structure of its own instead of
    // sharing one with the same members.
    push_data_block = TypeStructFresh(types);
    Name(push_data_block, "AuxData");
    Decorate(push_data_block, spv::Decoration::Block);
    for (u32 i = 0; i < types.size(); ++i) {
        MemberName(push_data_block, i, members[i].name);
        MemberDecorate(push_data_block, i, spv::Decoration::Offset, members[i].offset);
    }
    push_data = Variable(TypePointer(spv::StorageClass::PushConstant, push_data_block),
                         spv::StorageClass::PushConstant);
    Name(push_data, "push_data");
    // From SPIR-V 1.4 on, the entry point's interface lists global variables of every storage
    // class, not just inputs and outputs.
    interfaces.push_back(push_data);
}

// Each call makes a new variable, so the getters below keep the id and call this once per
// built-in.
Id EmitContext::DeclareBuiltIn(spv::BuiltIn builtin, Id type, spv::StorageClass storage,
                               std::string_view name) {
    const Id var = Variable(TypePointer(storage, type), storage);
    Decorate(var, spv::Decoration::BuiltIn, static_cast<u32>(builtin));
    Name(var, name);
    interfaces.push_back(var);
    return var;
}

// Declares the lane index on first use. The constructor calls it early when the shader is known to
// need it; emitters such as the lane opcodes can still request it later.
Id EmitContext::SubgroupLocalInvocationId() {
    if (!subgroup_local_invocation_id) {
        subgroup_local_invocation_id =
            DeclareBuiltIn(spv::BuiltIn::SubgroupLocalInvocationId, U32[1],
                           spv::StorageClass::Input, "subgroup_local_invocation_id");
        // Vulkan requires integer inputs of a fragment shader to be flat, since they cannot be
        // interpolated.
        if (l_stage == SwStage::Fragment) {
            Decorate(subgroup_local_invocation_id, spv::Decoration::Flat);
        }
    }
    return subgroup_local_invocation_id;
}

Id EmitContext::WorkgroupIdInput() {
    if (!workgroup_id) {
        workgroup_id = DeclareBuiltIn(spv::BuiltIn::WorkgroupId, U32[3], spv::StorageClass::Input,
                                      "workgroup_id");
    }
    return workgroup_id;
}

Id EmitContext::NumWorkgroupsInput() {
    if (!num_workgroups) {
        num_workgroups = DeclareBuiltIn(spv::BuiltIn::NumWorkgroups, U32[3],
                                        spv::StorageClass::Input, "num_workgroups");
    }
    return num_workgroups;
}

Id EmitContext::LocalInvocationIdInput() {
    if (!local_invocation_id) {
        local_invocation_id = DeclareBuiltIn(spv::BuiltIn::LocalInvocationId, U32[3],
                                             spv::StorageClass::Input, "local_invocation_id");
    }
    return local_invocation_id;
}

Id EmitContext::LocalInvocationIndexInput() {
    if (!local_invocation_index) {
        local_invocation_index =
            DeclareBuiltIn(spv::BuiltIn::LocalInvocationIndex, U32[1], spv::StorageClass::Input,
                           "local_invocation_index");
    }
    return local_invocation_index;
}

// Gives the flat workgroup index. When the prologue computed it, the one id serves every read;
// otherwise each read emits its own computation.
Id EmitContext::WorkgroupIndex() {
    if (workgroup_index) {
        return workgroup_index;
    }
    // Not computed by the prologue: computed here, for this read only (it need not dominate
    // later reads).
    ComputeWorkgroupIndex();
    const Id value = workgroup_index;
    workgroup_index = {};
    return value;
}

// Emits x + y * nx + z * nx * ny. With counts (4, 3, 2), workgroup (1, 2, 1) has index 1 + 8 + 12
// = 21. The result stays in `workgroup_index`, which WorkgroupIndex tests and clears again after a
// one-off read.
void EmitContext::ComputeWorkgroupIndex() {
    const Id id = OpLoad(U32[3], WorkgroupIdInput());
    const Id count = OpLoad(U32[3], NumWorkgroupsInput());
    const auto part = [&](Id vector, u32 i) {
        return OpCompositeExtract(U32[1], vector, std::array{i});
    };
    const Id nx = part(count, 0);
    const Id ny = part(count, 1);
    const Id y_term = OpIMul(U32[1], part(id, 1), nx);
    const Id z_term = OpIMul(U32[1], part(id, 2), OpIMul(U32[1], nx, ny));
    workgroup_index = OpIAdd(U32[1], OpIAdd(U32[1], part(id, 0), y_term), z_term);
    Name(workgroup_index, "workgroup_index");
}

// Reads one 32-bit word of the flat user-data buffer; `index` counts words, not bytes. The
// read-const helper falls back to it when an address is not mapped.
Id EmitContext::FlatbufferLoad(Id index) {
    ASSERT_MSG(srt_flatbuf_index < buffers.size() &&
                   buffers[srt_flatbuf_index].buffer_type == BufferType::Flatbuf,
               "User data read without the flat user-data buffer");
    const BufferDefinition& flatbuf = buffers[srt_flatbuf_index];
    if (!flatbuf.u32_view.var) {
        UNREACHABLE_MSG("The flat user-data buffer has no 32-bit view");
    }
    // The leading zero selects the first member of the buffer's block, the array, and `index` the
    // element in it.
    return OpLoad(U32[1], OpAccessChain(flatbuf.u32_view.pointer, flatbuf.u32_view.var,
                                        std::array{const_u32_zero, index}));
}

// Defines just the helpers this shader calls. They are complete functions, so they are emitted
// here, before the body of the shader.
void EmitContext::DefineFunctions() {
    if (info.uses_pack_10_11_11) {
        // The argument is the number of mantissa bits: with five exponent bits and no sign, 6
        // makes the 11-bit format and 5 the 10-bit one.
        f32_to_uf11 = DefineFloatToUfloat(6, "f32_to_uf11");
        f32_to_uf10 = DefineFloatToUfloat(5, "f32_to_uf10");
    }
    if (info.uses_unpack_10_11_11) {
        uf11_to_f32 = DefineUfloatToFloat(6, "uf11_to_f32");
        uf10_to_f32 = DefineUfloatToFloat(5, "uf10_to_f32");
    }
    if (info.uses_dma) {
        // Must precede both read-const variants, which call it by this id.
        get_bda_pointer = DefineGetBdaPointer();
        // The two kinds are separate flags and a shader may use both, in which case both functions
        // are defined.
        if (info.readconst_types & ReadConstImmediate) {
            LOG_DEBUG(Render_Recompiler, "Shader {:#x} uses immediate ReadConst", info.pgm_hash);
            read_const = DefineReadConst(false);
        }
        if (info.readconst_types & ReadConstDynamic) {
            LOG_DEBUG(Render_Recompiler, "Shader {:#x} uses dynamic ReadConst", info.pgm_hash);
            read_const_dynamic = DefineReadConst(true);
        }
    }
}

// ---- Direct memory: guest addresses through the page table ----

Id EmitContext::DefineGetBdaPointer() {
    // Builds the function that maps a guest address to a host address, or to 0 when the page is
    // not available. With 14 page bits, address 0x12345678 is page 0x48D1 at offset 0x1678.
    // Callers must test for 0 before they load.
    ASSERT_MSG(bda_pagetable_index < buffers.size() && fault_buffer_index < buffers.size(),
               "Direct memory access without the page table and the fault buffer");
    const BufferView& table = buffers[bda_pagetable_index].u64_view;
    const BufferView& faults = buffers[fault_buffer_index].u32_view;
    ASSERT_MSG(table.var && faults.var, "Direct memory access without the page table's views");
    const u32 bits = profile.bda_page_bits;
    // A shift by 64 or more is undefined, both in the mask computed below and in the emitted page
    // shift.
    ASSERT_MSG(bits < 64, "Guest pages of 2^{} bytes", bits);
    const Id function =
        Function(U64, spv::FunctionControlMask::MaskNone, TypeFunction(U64, std::array{U64}));
    const Id address = FunctionParameter(U64);
    current_label = AddLabel();
    const Id fault = ForwardLabel();
    const Id mapped = ForwardLabel();
    const Id merge = ForwardLabel();
    const Id page = OpUConvert(U32[1], OpShiftRightLogical(U64, address, Constant64(U64, bits)));
    const auto entry = [&](Id index) {
        return OpLoad(U64, OpAccessChain(table.pointer, table.var, std::array{const_u32_zero, index}));
    };
    const Id base = entry(page);
    // Entries 0 and 1 bound the host range the table may point into.
    const Id low = entry(const_u32_zero);
    const Id high = entry(const_u32_one);
    const Id outside = OpLogicalOr(U1[1], OpULessThan(U1[1], base, low),
                                   OpUGreaterThanEqual(U1[1], base, high));
    // An entry of 0 is an unmapped page. The upper bound is exclusive, so an entry equal to `high`
    // is a fault too.
    const Id is_fault = OpLogicalOr(U1[1], OpIEqual(U1[1], base, const_u64_zero), outside);
    OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(is_fault, fault, mapped);
    current_label = AddLabel(fault);
    // One bit per guest page; invocations fault at the same time, so the bit is set atomically.
    const Id word = OpShiftRightLogical(U32[1], page, Constant(U32[1], 5));
    const Id bit = OpShiftLeftLogical(U32[1], const_u32_one,
                                      OpBitwiseAnd(U32[1], page, Constant(U32[1], 31)));
    // For page 0x48D1 this sets bit 17 of word 0x246. Zero semantics make the atomic relaxed: the
    // bit is recorded without ordering other memory.
    OpAtomicOr(U32[1], OpAccessChain(faults.pointer, faults.var, std::array{const_u32_zero, word}),
               Constant(U32[1], static_cast<u32>(spv::Scope::Device)), const_u32_zero, bit);
    OpBranch(merge);
    current_label = AddLabel(mapped);
    const u64 mask = (u64{1} << bits) - 1;
    // The table holds the host address of the page's start, so only the offset within the page is
    // added from the guest address.
    const Id pointer = OpIAdd(U64, base, OpBitwiseAnd(U64, address, Constant64(U64, mask)));
    OpBranch(merge);
    current_label = AddLabel(merge);
    // Each incoming value is paired with the block that branches here. If either side gains
    // control flow of its own, the phi must name the last block of that side instead.
    const Id result =
        Phi(U64, std::array{std::pair{pointer, mapped}, std::pair{const_u64_zero, fault}});
    OpReturnValue(result);
    FunctionEnd();
    Name(function, "get_bda_pointer");
    return function;
}

// Builds the function that reads a 32-bit constant at a guest base plus a dword offset. The
// immediate variant has a third parameter, the word's place in the flat buffer, for use when the
// page is not mapped; the dynamic variant has no such copy and yields 0.
Id EmitContext::DefineReadConst(bool dynamic) {
    const Id function =
        dynamic ? Function(U32[1], spv::FunctionControlMask::MaskNone,
                           TypeFunction(U32[1], std::array{U32[2], U32[1]}))
                : Function(U32[1], spv::FunctionControlMask::MaskNone,
                           TypeFunction(U32[1], std::array{U32[2], U32[1], U32[1]}));
    // Parameters must be emitted in the order of the function type and before the first label.
    // `base` holds the low half of the address first.
    const Id base = FunctionParameter(U32[2]);
    const Id offset = FunctionParameter(U32[1]);
    const Id index = dynamic ? Id{} : FunctionParameter(U32[1]);
    current_label = AddLabel();
    const auto word = [&](u32 i) {
        return OpUConvert(U64, OpCompositeExtract(U32[1], base, std::array{i}));
    };
    // The dword offset is scaled in 64 bits: a large offset must not wrap around.
    const Id address = OpIAdd(
        U64, OpBitwiseOr(U64, word(0), OpShiftLeftLogical(U64, word(1), Constant64(U64, 32))),
        OpShiftLeftLogical(U64, OpUConvert(U64, offset), Constant64(U64, 2)));
    const Id loaded = ForwardLabel();
    const Id fallback = ForwardLabel();
    const Id merge = ForwardLabel();
    const Id pointer = OpFunctionCall(U64, get_bda_pointer, std::array{address});
    const Id ok = OpINotEqual(U1[1], pointer, const_u64_zero);
    OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(ok, loaded, fallback);
    current_label = AddLabel(loaded);
    const u32 alignment = 4;
    // Loads through physical storage pointers must state their alignment; 4 suits a single dword.
    const Id value = OpLoad(U32[1], OpConvertUToPtr(physical_u32_pointer, pointer),
                            spv::MemoryAccessMask::Aligned, std::span(&alignment, 1));
    OpBranch(merge);
    current_label = AddLabel(fallback);
    // Emitted inside the fallback block, so the flat buffer is read only after a failed
    // translation.
    const Id other = dynamic ? const_u32_zero : FlatbufferLoad(index);
    OpBranch(merge);
    current_label = AddLabel(merge);
    const Id result =
        Phi(U32[1], std::array{std::pair{other, fallback}, std::pair{value, loaded}});
    OpReturnValue(result);
    FunctionEnd();
    Name(function, dynamic ? "read_const_dynamic" : "read_const");
    return function;
}

// ---- end of direct memory ----

Id EmitContext::DefineFloatToUfloat(u32 m, std::string_view name) {
    // Builds a conversion from a 32-bit float to an unsigned float with 5 exponent and `m`
    // mantissa bits. All cases are computed without branches and the selects at the end choose
    // one. The local id `u32` hides the type of that name, hence `::u32` below.
    const Id u32 = U32[1];
    const Id b1 = U1[1];
    const auto c = [&](::u32 value) { return Constant(u32, value); };
    const Id function = Function(u32, spv::FunctionControlMask::MaskNone,
                                 TypeFunction(u32, std::array{F32[1]}));
    const Id x = FunctionParameter(F32[1]);
    current_label = AddLabel();
    const Id bits = OpBitcast(u32, x);
    const Id e = OpISub(u32, OpBitFieldUExtract(u32, bits, c(23), c(8)), c(127));
    const Id sign = OpBitFieldUExtract(u32, bits, c(31), c(1));
    // The format has no sign, so negative values become 0; the sign test also catches negative
    // zero, whose bits are not all clear.
    const Id zero_or_negative =
        OpLogicalOr(b1, OpIEqual(b1, bits, const_u32_zero), OpIEqual(b1, sign, const_u32_one));
    const Id is_nan = OpIsNan(b1, x);
    const Id is_inf = OpIsInf(b1, x);
    // The format's smallest normal value is 2^-14. The comparison is signed because `e` is a
    // negative number held in an unsigned type.
    const Id tiny = OpSLessThanEqual(b1, e, c(static_cast<::u32>(-15)));
    // Below the smallest normal value: the mantissa in units of the smallest denormal; rounding
    // up into the smallest normal value gives that value.
    const Id d = OpConvertFToU(
        u32, OpGlslRoundEven(F32[1], OpFMul(F32[1], x, ConstantF32(F32[1], static_cast<float>(
                                                                  1u << (14 + m))))));
    const Id denormal = OpSelect(u32, OpINotEqual(b1, OpShiftRightLogical(u32, d, c(m)),
                                                  const_u32_zero),
                                 c(1u << m), d);
    // Scales the value to between 2^m and 2^(m+1), so that the integer holds the implicit leading
    // bit and the mantissa, rounded to even.
    const Id n = OpConvertFToU(
        u32, OpGlslRoundEven(F32[1], OpGlslLdexp(F32[1], x, OpBitcast(S32[1], OpISub(u32, c(m), e)))));
    // Rounding can reach the next power of two. For m = 6, 1.999 gives 128: it is halved to 64,
    // the mantissa becomes 0 and the exponent goes up by one, so the result is 2.0.
    const Id carry = OpUGreaterThanEqual(b1, n, c(2u << m));
    const Id mantissa = OpBitwiseAnd(u32, OpSelect(u32, carry, OpShiftRightLogical(u32, n, c(1)), n),
                                     c((1u << m) - 1));
    // Rebiases the exponent from 0 to 15. For m = 6, an input of 1.0 has exponent 15 and mantissa
    // 0, which packs to 960.
    const Id exponent = OpIAdd(u32, OpSelect(u32, carry, OpIAdd(u32, e, c(1)), e), c(15));
    const Id normal = OpBitFieldInsert(u32, mantissa, exponent, c(m), c(5));
    // Too large for the format: infinity, as the format conversion of the GPU gives.
    const Id overflow = OpSGreaterThanEqual(b1, exponent, c(31));
    // The later selects override the earlier ones, so their order sets the priority: negative or
    // zero, then NaN, then infinity, then the finite cases. This also discards the meaningless
    // integers the arithmetic above gives for infinities and NaN.
    Id result = OpSelect(u32, tiny, denormal, OpSelect(u32, overflow, c(31u << m), normal));
    result = OpSelect(u32, is_inf, c(31u << m), result);
    result = OpSelect(u32, is_nan, c((31u << m) | 1), result);
    result = OpSelect(u32, zero_or_negative, const_u32_zero, result);
    OpReturnValue(result);
    FunctionEnd();
    Name(function, name);
    return function;
}

// The reverse conversion, from `m` mantissa bits and 5 exponent bits to a 32-bit float. Every
// encoding has an exact 32-bit value, so nothing is rounded away.
Id EmitContext::DefineUfloatToFloat(u32 m, std::string_view name) {
    const Id u32 = U32[1];
    const Id f32 = F32[1];
    const Id b1 = U1[1];
    const auto c = [&](::u32 value) { return Constant(u32, value); };
    const Id function =
        Function(f32, spv::FunctionControlMask::MaskNone, TypeFunction(f32, std::array{u32}));
    const Id v = FunctionParameter(u32);
    current_label = AddLabel();
    const Id e = OpBitFieldUExtract(u32, v, c(m), c(5));
    const Id f = OpBitFieldUExtract(u32, v, const_u32_zero, c(m));
    const Id ff = OpConvertUToF(f32, f);
    // Denormals are f * 2^(-14 - m). The constant is the float 2^-14 with its exponent field
    // lowered by m, giving 2^-20 for m = 6.
    const Id denormal =
        OpSelect(f32, OpINotEqual(b1, f, const_u32_zero),
                 OpFMul(f32, ff, Constant(f32, 0x38800000u - (m << 23))), const_f32_zero);
    // An all-ones exponent means infinity for a zero mantissa and NaN for any other, which the
    // mantissa bits placed under a full 32-bit exponent reproduce.
    const Id special = OpBitcast(f32, OpBitwiseOr(u32, f, c(0x7F800000)));
    const Id t = OpISub(u32, e, c(15));
    const Id one = ConstantF32(f32, 1.0f);
    // Two to the power t, built from integer shifts. Negative powers are reciprocals; the select
    // drops the side whose shift amount is out of range.
    const Id scale = OpSelect(
        f32, OpSLessThan(b1, t, const_u32_zero),
        OpFDiv(f32, one, OpConvertUToF(f32, OpShiftLeftLogical(u32, const_u32_one,
                                                               OpSNegate(u32, t)))),
        OpConvertUToF(f32, OpShiftLeftLogical(u32, const_u32_one, t)));
    // For m = 6, the encoding 992 has exponent 15 and mantissa 32, so this gives 1 * (1 + 32 / 64)
    // = 1.5.
    const Id normal = OpFMul(
        f32, scale,
        OpFAdd(f32, one, OpFDiv(f32, ff, ConstantF32(f32, static_cast<float>(1u << m)))));
    Id result = OpSelect(f32, OpIEqual(b1, e, c(31)), special, normal);
    // Applied last, so exponent 0 takes the denormal path, which also turns an all-zero encoding
    // into 0.
    result = OpSelect(f32, OpIEqual(b1, e, const_u32_zero), denormal, result);
    OpReturnValue(result);
    FunctionEnd();
    Name(function, name);
    return function;
}

// Finds the definition an instruction refers to. The index must be a 32-bit immediate, as buffers
// are chosen while the shader is translated and not when it runs.
BufferDefinition& EmitContext::Buffer(const IR::Value& index) {
    if (!index.IsImmediate() || index.Type() != IR::Type::U32) {
        UNREACHABLE_MSG("Buffer index of type {}", index.Type());
    }
    const u32 i = index.U32();
    if (i >= buffers.size()) {
        UNREACHABLE_MSG("Buffer index {} has no definition", i);
    }
    return buffers[i];
}

// Turns an IR operand into a SPIR-V id. Immediates become constants of the matching type; a void
// operand gives an empty id, which callers must not use as a value.
Id EmitContext::Def(const IR::Value& value) {
    switch (value.Tag()) {
    case IR::Type::Void:
        return {};
    case IR::Type::Opaque:
        // The result of another instruction: this reads back the id its emitter stored with
        // SetDefinition, so that emitter must have run first.
        return Id{value.GetInst()->Definition()};
    case IR::Type::U1:
        return value.U1() ? const_true : const_false;
    case IR::Type::U32:
        return Constant(U32[1], value.U32());
    case IR::Type::U64:
        return Constant64(U64, value.U64());
    case IR::Type::F32:
        return ConstantF32(F32[1], value.F32());
    case IR::Type::F64:
        ASSERT_MSG(F64[1], "F64 immediate in a shader without 64-bit floats");
        return ConstantF64(F64[1], value.F64());
    case IR::Type::StringLiteral:
        return String(value.StringLiteral());
    default:
        UNREACHABLE_MSG("Immediate type {}", value.Tag());
    }
}

// Maps an IR type to the id declared for it. It declares nothing itself, so a type the shader was
// not set up for ends in the assertion below.
Id EmitContext::TypeId(IR::Type type) const {
    using T = IR::Type;
    Id id{};
    switch (type) {
    case T::U1:
        id = U1[1];
        break;
    case T::U8:
        id = U8;
        break;
    case T::U16:
        id = U16;
        break;
    case T::U64:
        id = U64;
        break;
    default: {
        // The vector families, by component count 1 to 4.
        const std::pair<const std::array<Id, 5>*, std::array<T, 4>> families[] = {
            {&U32, {T::U32, T::U32x2, T::U32x3, T::U32x4}},
            {&F16, {T::F16, T::F16x2, T::F16x3, T::F16x4}},
            {&F32, {T::F32, T::F32x2, T::F32x3, T::F32x4}},
            {&F64, {T::F64, T::F64x2, T::F64x3, T::F64x4}},
        };
        for (const auto& [family, types] : families) {
            for (u32 n = 0; n < 4; ++n) {
                if (types[n] == type) {
                    // The type lists start at one component and the id arrays at index 0, hence
                    // the shift by one: F32x3 is entry 2 of its list and F32[3] in the table.
                    id = (*family)[n + 1];
                }
            }
        }
        break;
    }
    }
    // Also catches known types whose ids were left empty, such as F16 in a shader that does not
    // use 16-bit floats.
    if (!id) {
        UNREACHABLE_MSG("Type {} has no SPIR-V type in this shader", type);
    }
    return id;
}

} // namespace Shader::Backend::SPIRV
