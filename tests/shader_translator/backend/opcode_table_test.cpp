/*
 * Builds opcodes from the whole opcode table and checks that each yields a valid SPIR-V module or
 * exactly the report expected of it. For one opcode, Prepare sets up info, stage, buffer and
 * images, Add makes operands by declared type and appends the instruction, and Build and the
 * validator give the outcome. The first test does this per opcode under three device profiles. The
 * second strings random opcodes together, feeding results of earlier instructions into later ones,
 * and accepts a valid module or a known kind of report. Prepare must come before Add, since it
 * resets the program.
 */
#include <map>
#include <random>
#include <set>
#include <string>
#include <gtest/gtest.h>
#include "compute_program.h"

namespace Test::IR {
namespace {

/// Opcodes the back end refuses, with the report each gives.
const std::map<Opcode, std::string>& Refused() {
    // Built once and returned by reference. Callers compare the result of find() on one call with
    // end() from another, which is only valid on the same map.
    static const std::map<Opcode, std::string> refused = [] {
        std::map<Opcode, std::string> m;
        // Both loops cover a closed range of the enumeration, so an opcode inserted between the
        // end points is expected to be refused as well.
        for (u32 op = static_cast<u32>(Opcode::GetScalarRegister);
             op <= static_cast<u32>(Opcode::SetGotoVariable); ++op) {
            m[static_cast<Opcode>(op)] = "Unreachable code!\nUnreachable instruction";
        }
        for (u32 op = static_cast<u32>(Opcode::GetScc); op <= static_cast<u32>(Opcode::SetM0);
             ++op) {
            m[static_cast<Opcode>(op)] = "Unreachable code!\nUnreachable instruction";
        }
        // Messages are compared exactly, down to the capital letter in which these entries differ.
        m[Opcode::LoadBufferFormatF32] = "Unreachable code!\nSPIR-V instruction";
        m[Opcode::StoreBufferFormatF32] = "Unreachable code!\nSPIR-V instruction";
        m[Opcode::FPCmpClass32] = "Unreachable code!\nwhile emitting FPCmpClass32";
        m[Opcode::MaskedBitCount32] = "Unreachable code!\nUnreachable instruction";
        m[Opcode::WarpId] = "Unreachable code!\nwhile emitting WarpId";
        m[Opcode::DataAppend] = "Unreachable code!\nSPIR-V Instruction";
        m[Opcode::DataConsume] = "Unreachable code!\nSPIR-V Instruction";
        m[Opcode::ImageHandle] = "Unreachable code!\nUnreachable instruction";
        m[Opcode::ImageSampleRaw] = "Unreachable code!\nUnreachable instruction";
        m[Opcode::ImageAtomicInc32] = "Unreachable code!\nSPIR-V Instruction";
        m[Opcode::ImageAtomicDec32] = "Unreachable code!\nSPIR-V Instruction";
        return m;
    }();
    return refused;
}

/// Opcodes left out of the compute-stage table: the graphics stages' attributes and patches,
/// which the stage tests cover.
bool NotBuiltYet(Opcode op) {
    // GetAttributeU32 is not listed: compute has inputs it can read, and Add gives it one.
    return op == Opcode::GetAttribute || op == Opcode::GetAttributeU1 ||
           op == Opcode::SetAttribute || op == Opcode::GetPatch || op == Opcode::SetPatch ||
           op == Opcode::GetTessGenericAttribute || op == Opcode::SetTcsGenericAttribute ||
           op == Opcode::ReadTcsGenericOuputAttribute;
}

// Depends on the order of the enumeration, both ends included, as does IsBufferOp.
bool IsImageOp(Opcode op) {
    const u32 n = static_cast<u32>(op);
    return n >= static_cast<u32>(Opcode::ImageSampleImplicitLod) &&
           n <= static_cast<u32>(Opcode::ImageAtomicCmpSwap32);
}

/// Image instructions that need derivatives: their implicit-level form is the fragment stage's.
bool NeedsFragmentStage(Opcode op) {
    // Prepare switches these to the fragment stage, because the compute setup gives them no
    // implicit derivatives.
    return op == Opcode::ImageSampleImplicitLod || op == Opcode::ImageSampleDrefImplicitLod ||
           op == Opcode::ImageQueryLod;
}

// For the opcodes in this range Add treats the first two operands as buffer index and element
// index.
bool IsBufferOp(Opcode op) {
    const u32 n = static_cast<u32>(op);
    return n >= static_cast<u32>(Opcode::LoadBufferU8) &&
           n <= static_cast<u32>(Opcode::BufferAtomicFCmpSwap32);
}

/// Builds one instruction of every kind the opcode table gives, its operands made from
/// undefined values, immediates or small instructions, in one-block programs.
class OpcodeProgramTest : public ComputeProgramTest {
protected:
    // Takes operand lists put together at run time; the other overload takes lists written in
    // place and allows an empty one.
    Inst* Op(Opcode op, std::span<const Value> args) {
        return block->PrependNewInst(block->end(), op, args);
    }
    Inst* Op(Opcode op, std::initializer_list<Value> args = {}) {
        return block->PrependNewInst(block->end(), op, args);
    }

    /// A value of an IR type; immediates where the emitters read literals.
    Value Make(Type type, std::mt19937& rng) {
        // Covers the full 32-bit range, so the narrow types below are also made from values that
        // do not fit them.
        std::uniform_int_distribution<u32> bits;
        // Many cases append an instruction to make their value, so Make has to run before the
        // instruction that uses it is appended.
        switch (type) {
        case Type::U1:
            return Value{Op(Opcode::UndefU1)};
        case Type::U8:
            // Narrow integers and half floats are converted from a 32-bit immediate.
            return Value{Op(Opcode::ConvertU8U32, {Value{bits(rng)}})};
        case Type::U16:
            return Value{Op(Opcode::ConvertU16U32, {Value{bits(rng)}})};
        case Type::U32:
            return Value{bits(rng)};
        case Type::U64:
            return Value{Op(Opcode::UndefU64)};
        case Type::F16:
            return Value{Op(Opcode::ConvertF16F32, {Value{1.5f}})};
        case Type::F32:
            return Value{Op(Opcode::UndefF32)};
        case Type::F64:
            return Value{2.5};
        case Type::U32x2:
            return Value{Op(Opcode::UndefU32x2)};
        case Type::U32x3:
            return Value{Op(Opcode::UndefU32x3)};
        case Type::U32x4:
            return Value{Op(Opcode::UndefU32x4)};
        case Type::F32x2:
            return Value{Op(Opcode::CompositeConstructF32x2, {Value{1.0f}, Value{2.0f}})};
        case Type::F32x3:
            return Value{Op(Opcode::CompositeConstructF32x3, {Value{1.0f}, Value{2.0f}, Value{3.0f}})};
        case Type::F32x4:
            return Value{Op(Opcode::CompositeConstructF32x4,
                            {Value{1.0f}, Value{2.0f}, Value{3.0f}, Value{4.0f}})};
        case Type::StringLiteral:
            return Value{"value %u"};
        default:
            // Types without a case of their own get a 32-bit zero.
            return Value{0u};
        }
    }

    /// An image instruction on the Info's images: samples on image 0 with sampler 0, storage
    /// accesses on image 1 (32-bit unsigned texels, used with atomics), reads on either.
    void AddImageOp(Opcode op, std::mt19937& rng) {
        // These numbers are positions in info.images and have to match the order in which Prepare
        // fills it.
        const Value sampled{0u};
        const Value storage{1u};
        const auto f32x2 = [&](float x, float y) {
            return Value{Op(Opcode::CompositeConstructF32x2, {Value{x}, Value{y}})};
        };
        // Sampling takes float coordinates; reads, writes and atomics take the integer texel
        // below. Both have two components because both images are 2D.
        const Value coords = f32x2(0.25f, 0.75f);
        const Value texel{Op(Opcode::CompositeConstructU32x2, {Value{1u}, Value{2u}})};
        // 0xFFFFFFFF is -1 in two's complement, so the offset is (1, -1) and covers both signs.
        const Value offset{Op(Opcode::CompositeConstructU32x2, {Value{1u}, Value{0xFFFFFFFFu}})};
        const Value color{Op(Opcode::CompositeConstructF32x4,
                             {Value{1.0f}, Value{0.0f}, Value{0.5f}, Value{1.0f}})};
        const Value lod{1.0f};
        const Value dref{0.5f};
        // Operand order is not uniform: the depth reference follows the coordinates when sampling
        // but comes after the offset in ImageGatherDref.
        switch (op) {
        case Opcode::ImageSampleImplicitLod:
            Op(op, {sampled, coords, Value{0.25f}, offset, Value{1.0f}});
            return;
        case Opcode::ImageSampleExplicitLod:
            Op(op, {sampled, coords, lod, offset});
            return;
        case Opcode::ImageSampleDrefImplicitLod:
            Op(op, {sampled, coords, dref, Value{0.25f}, offset, Value{1.0f}});
            return;
        case Opcode::ImageSampleDrefExplicitLod:
            Op(op, {sampled, coords, dref, lod, offset});
            return;
        case Opcode::ImageGather:
            Op(op, {sampled, coords, offset})->SetFlags(u32{3} << 6);
            return;
        case Opcode::ImageGatherDref:
            Op(op, {sampled, coords, offset, dref});
            return;
        case Opcode::ImageQueryDimensions:
            Op(op, {sampled, Value{0u}, Value{true}});
            return;
        case Opcode::ImageQueryLod:
            Op(op, {sampled, coords});
            return;
        case Opcode::ImageGradient:
            Op(op, {sampled, coords, f32x2(0.1f, 0.0f), f32x2(0.0f, 0.1f), offset, Value{1.0f}});
            return;
        case Opcode::ImageRead:
            // Picks either image at random, so reads meet both a sampled and a storage image. The
            // two empty values leave those operands out.
            Op(op, {rng() % 2 ? sampled : storage, texel, Value{}, Value{}});
            return;
        case Opcode::ImageWrite:
            Op(op, {storage, texel, Value{}, Value{}, color});
            return;
        case Opcode::ImageAtomicFMax32:
        case Opcode::ImageAtomicFMin32:
            // The float atomics need a float operand, unlike the integer atomics that fall to the
            // default case.
            Op(op, {storage, texel, Value{-2.0f}});
            return;
        case Opcode::ImageAtomicCmpSwap32:
            Op(op, {storage, texel, Value{5u}, Value{7u}});
            return;
        default:
            // The remaining image atomics share this form: image, texel and one integer operand.
            Op(op, {storage, texel, Value{5u}});
            return;
        }
    }

    /// The opcode's instruction with made operands, and the stage and Info it needs.
    void Add(Opcode op, std::mt19937& rng) {
        // Image operands depend on each other and on the images in info, so they cannot be chosen
        // from the declared types alone.
        if (IsImageOp(op)) {
            return AddImageOp(op, rng);
        }
        std::vector<Value> args;
        // The first matching branch wins, so operands with a special role are picked out before
        // the general choice by type at the end.
        for (u32 i = 0; i < NumArgsOf(op); ++i) {
            const Type type = ArgTypeOf(op, i);
            if (IsBufferOp(op) && i < 2) {
                args.push_back(Value{0u}); // buffer 0, element 0
            } else if (op == Opcode::ReadConstBuffer && i == 0) {
                // Outside the range of IsBufferOp, yet its first operand is a buffer index too.
                args.push_back(Value{0u});
            } else if (type == Type::Attribute) {
                // A compute-stage input, which suits the stage Prepare sets for this opcode.
                args.push_back(Value{Attribute::LocalInvocationIndex});
            } else if (type == Type::ScalarReg) {
                args.push_back(Value{ScalarReg{1}});
            } else if (type == Type::U32 && (i > 0 || op == Opcode::GetAttributeU32) &&
                       NameOf(op).starts_with("Composite")) {
                // Make would return random bits here, almost surely beyond the last component, and
                // the build would end in a report. Operand 0 is the composite itself and is made
                // by type.
                args.push_back(Value{0u}); // a component index
            } else if (type == Type::U32 && i == 1 && op == Opcode::GetAttributeU32) {
                args.push_back(Value{0u});
            } else if (type == Type::Opaque) {
                // An opaque operand names no type, so a 32-bit value stands for it.
                args.push_back(Value{Op(Opcode::UndefU32)});
            } else {
                args.push_back(Make(type, rng));
            }
        }
        if (op == Opcode::DebugPrint) {
            Op(op, args)->SetFlags(u64{2});
            return;
        }
        Op(op, args);
    }

    /// Sets up the Info and the stage that op needs.
    void Prepare(Opcode op) {
        // Clears the last program and its settings but leaves profile alone, which is how a
        // profile chosen by the test stays in force for all its opcodes.
        Reset();
        // Feature uses are declared for every opcode alike, whether or not it needs them.
        info.uses_fp16 = 1;
        info.uses_fp64 = 1;
        info.uses_pack_10_11_11 = 1;
        info.uses_unpack_10_11_11 = 1;
        // Declared only if the profile has the feature, so opcodes without 64-bit atomics do not
        // ask a lesser profile for them.
        info.uses_buffer_int64_atomics = profile.supports_buffer_int64_atomics;
        info.uses_shared_int64_atomics = profile.supports_shared_int64_atomics;
        info.shared_types = 0;
        const std::string name{NameOf(op)};
        // The width is taken from the end of the name, such as U16 for LoadSharedU16. Declaring
        // just one avoids mixed widths, which need the explicit layout.
        if (name.find("Shared") != std::string::npos) {
            info.shared_types = static_cast<u32>(name.ends_with("16") ? Type::U16
                                                  : name.ends_with("64") ? Type::U64
                                                                         : Type::U32);
        }
        // The only buffer, and therefore index 0, which Add relies on. It is writable and has all
        // views, so any buffer opcode can use it; the two user-data reads need it to be the flat
        // buffer.
        AddBuffer(Type::U8 | Type::U16 | Type::U32 | Type::F32 | Type::U64, true,
                  op == Opcode::GetUserData || op == Opcode::ReadConst ? Shader::BufferType::Flatbuf
                                                                       : Shader::BufferType::Guest);
        // Image 0: the null colour image (2D, 8-bit unsigned normalized), sampled; image 1: a 2D
        // image of 32-bit unsigned texels from the flat buffer, stored to and used atomically.
        info.images.clear();
        info.samplers.clear();
        // The eight dwords image 1 is described by; its source below points at the user data.
        info.user_data[Shader::CurrentUserDataSlot()].flat_user_data = {
            0, (4u << 20) | (4u << 26), 63 | (63u << 14), 0x90000FAC, 0, 0, 0, 0};
        Shader::ImageResource image{};
        image.source = Shader::SharpSource::Null;
        info.images.push_back(image);
        // The same object is changed and pushed again. The first push made a copy, so image 0
        // stays null and unwritten.
        image.source = Shader::SharpSource::UserData;
        // One image serves both ImageWrite and the atomics, so it is marked for both uses.
        image.is_written = 1;
        image.is_atomic = 1;
        info.images.push_back(image);
        info.samplers.push_back(Shader::SamplerResource{});
        info.uses_lod_clamp = 1;
        info.has_image_gather = 1;
        info.has_image_write = 1;
        // At most one of the two flags is set; with neither, the opcode is built for compute.
        const bool fragment =
            op == Opcode::Discard || op == Opcode::DiscardCond || NeedsFragmentStage(op);
        const bool geometry = op == Opcode::EmitVertex || op == Opcode::EmitPrimitive;
        info.has_discard = op == Opcode::Discard || op == Opcode::DiscardCond;
        // The software and hardware stages are chosen by the same conditions and have to stay in
        // step.
        info.l_stage = fragment   ? Shader::SwStage::Fragment
                       : geometry ? Shader::SwStage::Geometry
                                  : Shader::SwStage::Compute;
        info.stage = fragment   ? Shader::HwStage::Fragment
                     : geometry ? Shader::HwStage::Geometry
                                : Shader::HwStage::Compute;
        runtime.geometry.input_primitive = 4;
        runtime.geometry.output_primitive = 2;
        runtime.geometry.max_output_vertices = 3;
        runtime.geometry.invocations = 1;
    }

    /// Empty when op validates, else its report or the validator's.
    std::string Outcome(Opcode op, std::mt19937& rng) {
        Prepare(op);
        std::string report;
        std::vector<u32> words;
        {
            // While this object lives, a failed assertion is thrown as an exception, so a refused
            // opcode becomes a string instead of ending the run.
            TestCommon::ThrowOnAssertScope scope;
            try {
                // Inside the try block as well, since a failure while making operands counts as
                // the opcode's outcome.
                Add(op, rng);
                words = Build();
            } catch (const Common::AssertFailure& failure) {
                return std::string{failure.Message()};
            }
        }
        // Reached only when the module was built; an empty string means the validator found
        // nothing.
        return ::Test::ValidateSpirv(words);
    }

    /// The device's own profile and one with every optional feature of the other vendor's
    /// hardware, which the CPU device lacks (validated only).
    std::vector<std::pair<std::string, Shader::Profile>> Profiles() const {
        // Starts from a copy, so fields not named here keep the device's values.
        Shader::Profile full = profile;
        full.supports_trinary_minmax = true;
        full.supports_buffer_fp32_atomic_min_max = true;
        full.supports_image_fp32_atomic_min_max = true;
        full.supports_workgroup_explicit_layout = true;
        full.supports_shader_clock = true;
        full.supports_buffer_int64_atomics = true;
        full.supports_shared_int64_atomics = true;
        full.supports_explicit_vertex_parameter = true;
        full.needs_buffer_offsets = true;
        full.supports_image_load_store_lod = true;
        full.supports_native_cube_calc = true;
        full.supports_min_lod = true;
        // The opposite direction: features are taken away, which exercises the refusals of 64-bit
        // atomics and the path without float controls.
        Shader::Profile bare = profile;
        bare.supports_buffer_int64_atomics = false;
        bare.supports_shared_int64_atomics = false;
        bare.supports_denorm_flush_f32 = false;
        bare.supports_signed_zero_inf_nan_preserve_f32 = false;
        // The names appear in failure messages, and the dispatch test compares with "bare" to
        // choose its expectation.
        return {{"device", profile}, {"full", full}, {"bare", bare}};
    }
};

TEST_F(OpcodeProgramTest, EveryOpcodeDispatches) {
    // One generator serves all opcodes and profiles, so the operands an opcode gets depend on
    // those built before it.
    std::mt19937 rng{1};
    // Profiles() is evaluated once, before the body overwrites profile, so all three derive from
    // the device's own.
    for (const auto& [profile_name, chosen] : Profiles()) {
        profile = chosen;
        for (u32 n = 0; n < NumOpcodes; ++n) {
            const Opcode op = static_cast<Opcode>(n);
            // A phi joins values from preceding blocks, and these programs have a single block.
            if (op == Opcode::Phi || NotBuiltYet(op)) {
                continue;
            }
            const std::string outcome = Outcome(op, rng);
            const bool wide_atomic = NameOf(op).find("Atomic") != std::string_view::npos &&
                                     NameOf(op).ends_with("64");
            // Left empty when the opcode must build and validate.
            std::string expected;
            // A refusal applies under each profile and takes precedence over the one for missing
            // 64-bit atomics.
            if (const auto refused = Refused().find(op); refused != Refused().end()) {
                expected = refused->second;
            } else if (wide_atomic && profile_name == "bare") {
                // Shared and buffer atomics are refused with different texts; the opcode name's
                // prefix tells them apart.
                expected = NameOf(op).starts_with("Shared")
                               ? "Assertion Failed!\nShader requires support for atomic Int64 "
                                 "shared memory operations that your Vulkan instance does not "
                                 "advertise"
                               : "Assertion Failed!\nShader requires support for atomic Int64 "
                                 "buffer operations that your Vulkan instance does not advertise";
            }
            // The validator's first line is enough to name the fault.
            EXPECT_EQ(outcome.substr(0, outcome.find("\n  ")), expected) << NameOf(op) << " under the " << profile_name
                                         << " profile";
        }
    }
}

TEST_F(OpcodeProgramTest, RandomProgramsGiveValidModulesOrReports) {
    std::vector<Opcode> emittable;
    for (u32 n = 1; n < NumOpcodes; ++n) {
        const Opcode op = static_cast<Opcode>(n);
        // The discard and emit opcodes need the fragment or geometry stage, but one random program
        // is built for compute as a whole.
        if (!NotBuiltYet(op) && !Refused().contains(op) && op != Opcode::Discard &&
            op != Opcode::DiscardCond && op != Opcode::EmitVertex && op != Opcode::EmitPrimitive) {
            emittable.push_back(op);
        }
    }
    std::mt19937 rng{20261219};
    std::uniform_int_distribution<std::size_t> pick(0, emittable.size() - 1);
    // Used as a ten-sided die: comparing a roll with 0 gives a one in ten chance.
    std::uniform_int_distribution<u32> small(0, 9);
    u32 valid = 0;
    u32 reports = 0;
    std::set<std::string> messages;
    for (u32 program_index = 0; program_index < 150; ++program_index) {
        // Any plain compute opcode would do. It also makes buffer 0 a guest buffer, so a user-data
        // read drawn later can end in the report about the flat buffer.
        Prepare(Opcode::IAdd32);
        info.shared_types = static_cast<u32>(Type::U32);
        if (small(rng) == 0) {
            info.shared_types |= static_cast<u32>(Type::U16); // needs the explicit layout
        }
        // Results of earlier instructions feed later ones of the right type.
        std::map<Type, std::vector<Value>> results;
        // Lives for the whole program, so assertions in Add and in Build both reach the catch
        // below.
        TestCommon::ThrowOnAssertScope scope;
        try {
            for (u32 i = 0; i < 25; ++i) {
                const Opcode op = emittable[pick(rng)];
                std::vector<Value> args;
                // This pass only picks replacements. An empty value means that the operand Add
                // makes is kept.
                for (u32 a = 0; a < NumArgsOf(op); ++a) {
                    const Type type = ArgTypeOf(op, a);
                    // Indexing creates an empty pool for a type seen for the first time.
                    auto& pool = results[type];
                    const u32 roll = small(rng);
                    // Tested before the exclusions below, so buffer and component indices can also
                    // receive values up to 9000. That is where some of the expected reports come
                    // from.
                    if (roll == 0 && type == Type::U32) {
                        args.push_back(Value{small(rng) * 1000u}); // an unlikely index
                    } else if (!pool.empty() && roll < 6 && type != Type::Attribute &&
                               !(IsBufferOp(op) && a == 0) &&
                               !(NameOf(op).starts_with("Composite") && a > 0 &&
                                 type == Type::U32)) {
                        // Picks among the first ten results of the type at most, as the roll ends
                        // at 9.
                        args.push_back(pool[small(rng) % pool.size()]);
                    } else {
                        args.push_back(Value{});
                    }
                }
                // Fill the gaps the way the table test does.
                const std::size_t before = args.size();
                std::vector<Value> made;
                {
                    // Helper instructions for the operands are appended first and the opcode's own
                    // last, so the back of the block is the instruction whose operands are to be
                    // replaced.
                    Add(op, rng);
                    Inst* const last = &block->back();
                    for (u32 a = 0; a < before; ++a) {
                        if (!args[a].IsEmpty()) {
                            // Pooled values come from earlier instructions of the same block, so
                            // they are defined before this use.
                            last->SetArg(a, args[a]);
                        }
                    }
                    const Type result = TypeOf(op);
                    // Stores and other instructions without a result have nothing to offer later
                    // ones.
                    if (result != Type::Void) {
                        results[result].push_back(Value{last});
                    }
                }
            }
            const auto words = Build();
            const std::string validation = ::Test::ValidateSpirv(words);
            // Keeps the validator's text up to the first indented line. When there is no such
            // line, find returns npos and the whole string is compared.
            EXPECT_EQ(validation.substr(0, validation.find("\n  ")), "")
                << "program " << program_index;
            // Counts programs that were built. A program that throws skips this and is counted as
            // a report instead, so the two add up to 150.
            ++valid;
        } catch (const Common::AssertFailure& failure) {
            ++reports;
            messages.insert(std::string{failure.Message()});
        }
    }
    // Both outcomes occur; every report is one of the broken-invariant kinds.
    EXPECT_GT(valid, 25u);
    EXPECT_GT(reports, 0u);
    // The reports caused by random operands are listed by their fixed parts, since indices and
    // counts vary. A message outside the list fails the test and is printed.
    for (const std::string& message : messages) {
        const bool known = message.ends_with("without the flat user-data buffer") ||
                           message.starts_with("Unreachable code!\nComponent ") ||
                           message.starts_with("Unreachable code!\nShared memory has no") ||
                           message.starts_with("Unreachable code!\nBuffer index") ||
                           message.starts_with("Assertion Failed!\nShared memory accessed with") ||
                           message == "Unreachable code!\nUnsupported ImageRead with Lod" ||
                           message.starts_with("Assertion Failed!\nwhile emitting ");
        EXPECT_TRUE(known) << message;
    }
}

} // namespace
} // namespace Test::IR
