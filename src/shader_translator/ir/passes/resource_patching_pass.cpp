// Resource patching: every descriptor the shader uses is registered in the shader's info,
// resource operands become binding indices and buffer addresses element indices; accesses to
// the global data share and the append/consume counters go through one shared buffer.

#include "common/assert.h"
#include "common/logging/log.h"
#include "render/amdgpu/image_type.h"
#include "render/amdgpu/pixel_format.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/inst_info.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/number_conversion.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/passes/resource_table.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/ir/srt_walker.h"
#include "shader_translator/profile.h"
#include <algorithm>
#include <bit>
#include <boost/container/small_vector.hpp>

namespace Shader::IR {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;

// Marks a descriptor word with no known place in the flat buffer; a single one makes LocateWords
// report the whole descriptor as Null.
constexpr u16 NoLocation = 0xFFFF;

// The opcode test comes first because the same flag bits carry other meanings on other
// instructions.
bool IsGdsInst(const Inst& inst) {
    return IsSharedMemoryInst(inst.GetOpcode()) && (inst.Flags() & SharedGdsFlag) != 0;
}

/// The flat-buffer dword a descriptor word comes from, NoLocation when there is none.
u16 SharpLocationFromSource(const Value& value) {
    // The value must be an instruction; callers sort out immediate and empty words beforehand.
    Inst* const inst = value.GetInst();
    switch (inst->GetOpcode()) {
    case Opcode::GetUserData:
        // The register number serves directly as the flat-buffer index, so user register 4 is
        // location 4.
        return static_cast<u16>(inst->Arg(0).GetScalarReg());
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer: {
        const u16 location = GetFlatbufOffset(*inst);
        // Offset 0 is taken as "no slot assigned". It yields a warning and a Null descriptor
        // instead of stopping the translation.
        if (location == 0) {
            LOG_WARNING(Render_Recompiler, "Sharp source was not flatenned");
            return NoLocation;
        }
        return location;
    }
    default:
        UNREACHABLE_MSG("Unexpected descriptor word source {}", inst->GetOpcode());
    }
}

/// Inline words, locations and mask of a descriptor from its components; the source kind.
template <std::size_t N>
SharpSource LocateWords(const std::array<Value, MaxSharpWords>& words, u32 count,
                        std::array<u32, N>& inline_words, std::array<u16, N>& locations, u8& mask) {
    // N is the size of the caller's arrays, which can be smaller than MaxSharpWords, so the count
    // is checked before anything is indexed.
    ASSERT_MSG(count <= N, "Descriptor of {} words where {} fit", count, N);
    SharpSource source = SharpSource::WordByWord;
    for (u32 i = 0; i < count; ++i) {
        // Immediate and empty words go to inline_words and leave their mask bit clear; an empty
        // word counts as 0.
        if (!words[i].IsInst()) {
            inline_words[i] = static_cast<u32>(words[i].IsEmpty() ? 0 : words[i].U32());
            continue;
        }
        const u16 location = SharpLocationFromSource(words[i]);
        locations[i] = location;
        // Bit i says that word i has to be fetched from locations[i]: words 0 and 1 loaded with
        // words 2 and 3 immediate give mask 0b0011.
        mask |= static_cast<u8>(1u << i);
        // The loop carries on after a missing location, so the remaining words and the mask are
        // still filled in for the comparisons made at registration.
        if (location == NoLocation) {
            source = SharpSource::Null;
        }
    }
    if (source == SharpSource::Null) {
        return source;
    }
    if (count < 2) {
        return SharpSource::UserData;
    }
    // UserData requires every word to be loaded from consecutive locations. Locations 8, 9, 10, 11
    // qualify; 8, 9, 12, 13 or one inline word among them make it WordByWord.
    for (u32 i = 0; i < count; ++i) {
        if ((mask & (1u << i)) == 0 || locations[i] != static_cast<u16>(locations[0] + i)) {
            return SharpSource::WordByWord;
        }
    }
    return SharpSource::UserData;
}

// Gives the element types through which the access needs to see the buffer; RegisterBuffer ORs
// them over all uses of a binding. A format access lists several because its width depends on the
// data format, and a float min or max falls back to the U32 view when the profile lacks the float
// atomic.
u32 UsedTypes(Opcode op, const Profile& profile) {
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return static_cast<u32>(Type::U8);
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return static_cast<u32>(Type::U16);
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return static_cast<u32>(Type::U64);
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        return static_cast<u32>(Type::U8 | Type::U16 | Type::U32 | Type::F32);
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        return static_cast<u32>(profile.supports_buffer_fp32_atomic_min_max ? Type::F32
                                                                            : Type::U32);
    default:
        return static_cast<u32>(Type::U32);
    }
}

// used_types, is_written and format_may_vary are left out on purpose: RegisterBuffer merges them.
// Comparing them would give a load and a store of one buffer two bindings.
bool SameBuffer(const BufferResource& a, const BufferResource& b) {
    return a.source == b.source && a.inline_words == b.inline_words &&
           a.ud_offsets == b.ud_offsets && a.override_mask == b.override_mask &&
           a.buffer_type == b.buffer_type && a.address_mode == b.address_mode &&
           a.word1_bits == b.word1_bits;
}

// Returns the index of an equal entry after widening its flags, or appends a new one. The list
// only grows here, so indices already stored in instructions stay correct.
u32 RegisterBuffer(Info& info, const BufferResource& buffer) {
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        BufferResource& listed = info.buffers[i];
        if (SameBuffer(listed, buffer)) {
            listed.used_types |= buffer.used_types;
            listed.is_written |= buffer.is_written;
            listed.format_may_vary |= buffer.format_may_vary;
            return i;
        }
    }
    return AppendResource(info.buffers, buffer);
}

// Every call builds the same identity, with extra_types differing at most, so SameBuffer folds all
// shared-data and counter accesses into one binding. It is marked written even for a load, and the
// U32 view is present whatever extra is asked for.
BufferResource GdsBuffer(u32 extra_types) {
    BufferResource gds{};
    gds.source = SharpSource::WordByWord;
    gds.used_types = static_cast<u32>(Type::U32) | extra_types;
    gds.buffer_type = BufferType::GdsBuffer;
    gds.is_written = 1;
    return gds;
}

/// Descriptor fields the address computation folds in.
struct BufferSharpFields {
    // Bytes per record, 0 to 16383.
    u32 stride;
    bool swizzle;
    u32 data_format;
    // Code c stands for 2 << c bytes, so 0 to 3 mean 2, 4, 8 and 16.
    u32 element_size_code;
    // Code c stands for 8 << c records, so 0 to 3 mean 8, 16, 32 and 64.
    u32 index_stride_code;
    // When set, the lane's number is added to the record index.
    bool thread_id;

    // Word 1 holds the stride in bits 16 to 29 and swizzle in bit 31: 0x80100000 is a swizzled
    // buffer of stride 16. Word 3 holds the remaining fields in bits 15 to 23.
    explicit BufferSharpFields(const std::array<u32, 4>& words)
        : stride{(words[1] >> 16) & 0x3FFF}, swizzle{(words[1] >> 31) != 0},
          data_format{(words[3] >> 15) & 0xF}, element_size_code{(words[3] >> 19) & 3},
          index_stride_code{(words[3] >> 21) & 3}, thread_id{((words[3] >> 23) & 1) != 0} {}
};

// ---- Images and samplers ----

/// The same descriptor words, taken the same way, whatever the levels bound for them.
bool SameDescriptor(const ImageResource& a, const ImageResource& b) {
    return a.source == b.source && a.inline_words == b.inline_words &&
           a.ud_offsets == b.ud_offsets && a.override_mask == b.override_mask &&
           a.is_array == b.is_array && a.view == b.view;
}

// The level takes part in the identity, so writes to constant levels 1 and 2 of one image become
// two bindings.
bool SameImage(const ImageResource& a, const ImageResource& b) {
    return SameDescriptor(a, b) && a.mip_kind == b.mip_kind && a.mip_level == b.mip_level;
}

// is_written is merged over all uses of the binding, and PatchImageArgs decides the channel
// swizzle by it. All images must therefore be registered before any access is rewritten.
u32 RegisterImage(Info& info, const ImageResource& image) {
    for (u32 i = 0; i < info.images.size(); ++i) {
        ImageResource& listed = info.images[i];
        if (SameImage(listed, image)) {
            listed.is_atomic |= image.is_atomic;
            listed.is_written |= image.is_written;
            return i;
        }
    }
    return AppendResource(info.images, image);
}

// Nothing is merged here, so a sampler is shared only when every compared field agrees. The tested
// word counts too: the same sampler word checked against another image word can end up with
// another anisotropy setting.
u32 RegisterSampler(Info& info, const SamplerResource& sampler) {
    for (u32 i = 0; i < info.samplers.size(); ++i) {
        const SamplerResource& listed = info.samplers[i];
        if (listed.source == sampler.source && listed.inline_words == sampler.inline_words &&
            listed.ud_offsets == sampler.ud_offsets &&
            listed.override_mask == sampler.override_mask && listed.modifier == sampler.modifier &&
            listed.tested_word_offset == sampler.tested_word_offset &&
            listed.is_compare == sampler.is_compare) {
            return i;
        }
    }
    return AppendResource(info.samplers, sampler);
}

// The type is the top four bits of word 3, so a word starting with hex digit D is type 13.
ImageType TypeOf(const std::array<u32, 8>& sharp) {
    return static_cast<ImageType>(sharp[3] >> 28);
}
// Bits 20 to 25 of word 1; the number format follows in bits 26 to 29.
DataFormat DataFormatOf(const std::array<u32, 8>& sharp) {
    return static_cast<DataFormat>((sharp[1] >> 20) & 0x3F);
}
NumberFormat NumberFormatOf(const std::array<u32, 8>& sharp) {
    return static_cast<NumberFormat>((sharp[1] >> 26) & 0xF);
}
AmdGpu::NumberConversion ReadConversion(const std::array<u32, 8>& sharp) {
    return MapNumberConversion(static_cast<u32>(DataFormatOf(sharp)),
                               static_cast<u32>(NumberFormatOf(sharp)));
}

/// The type as the shader uses it: array types without array addressing are their single
/// forms.
ImageType EffectiveType(ImageType type, bool is_array) {
    if (!is_array) {
        switch (type) {
        case ImageType::Color1DArray:
            return ImageType::Color1D;
        case ImageType::Color2DArray:
            return ImageType::Color2D;
        case ImageType::Color2DMsaaArray:
            return ImageType::Color2DMsaa;
        default:
            break;
        }
    }
    return type;
}

// Relies on the FMASK formats being contiguous in the enum between these two, both included.
bool IsFmaskFormat(DataFormat format) {
    return format >= DataFormat::FormatFmask8_S2_F1 && format <= DataFormat::FormatFmask64_S16_F8;
}

/// One value of count components (1 to 3).
Value Compose(IREmitter& ir, const std::array<Value, 3>& parts, u32 count) {
    // Any count other than 1 or 2 takes the three-part form, so a caller whose count can be 0 has
    // to reject it first.
    return count == 1   ? parts[0]
           : count == 2 ? ir.CompositeConstruct(parts[0], parts[1])
                        : ir.CompositeConstruct(parts[0], parts[1], parts[2]);
}

/// An absent operand stays absent; a present one must be U32.
U32 Optional(const Value& value) {
    return value.IsEmpty() ? U32{} : U32{value};
}

// Moves bit 5 into the sign position and shifts back arithmetically: 0x1F gives 31, 0x20 gives -32
// and 0x3F gives -1.
s32 SignExtend6(u32 bits) {
    return static_cast<s32>(bits << 26) >> 26;
}

/// The components of ImageSampleRaw's address registers, taken in order.
class RawComponents {
public:
    explicit RawComponents(const Inst& inst_) : inst{inst_} {}
    // Operands 2, 3 and 4 hold four components each and operand 5 holds the thirteenth. Component
    // 5 is thus part 1 of operand 3. Each call moves on by one, so the calls must follow the order
    // in which the components were packed.
    F32 Next() {
        if (next >= 13) {
            UNREACHABLE();
        }
        Value value;
        // The last component is a plain operand and not part of a composite, so it is taken
        // directly.
        if (next == 12) {
            value = inst.Arg(5);
        } else {
            const Inst* const producer = inst.Arg(2 + next / 4).InstOrNull();
            ASSERT(producer != nullptr && next % 4 < producer->NumArgs());
            value = producer->Arg(next % 4);
        }
        ++next;
        return F32{value};
    }

private:
    const Inst& inst;
    // Index of the component the next call returns. Leaving out one that is present would shift
    // all that follow.
    u32 next = 0;
};

/// Destination selectors x, y, z, w as shuffle indices (0 zero, 1 one, 4 to 7 the
/// components), adjusted to how the host format stores the channels.
std::array<u32, 4> Selectors(const std::array<u32, 8>& sharp) {
    std::array<u32, 4> sel{};
    for (u32 i = 0; i < 4; ++i) {
        // Four 3-bit codes sit in the low 12 bits of word 3: 0xFAC decodes to 4, 5, 6, 7, the
        // identity. Codes 2 and 3 are treated as zero.
        const u32 code = (sharp[3] >> (3 * i)) & 7;
        sel[i] = code >= 4 ? code : code == 1 ? 1 : 0;
    }
    return AdjustDestinationSelectors(static_cast<u32>(DataFormatOf(sharp)), sel);
}

class ResourcePatcher {
public:
    ResourcePatcher(Info& info_, const SharpUseList& uses_, const Profile& profile_)
        : info{info_}, uses{uses_}, profile{profile_} {}

    // Works in two rounds. The first registers each buffer and image and puts binding indices in
    // operand 0; the second rewrites addresses and arguments. Merged facts such as is_written are
    // complete only after the first round, so joining the loops would let an early read miss a
    // later write.
    void Run() {
        // Has to come before any registration, because PatchImageSharp looks each descriptor up in
        // the list this fills.
        if (!profile.supports_image_load_store_lod) {
            FindLevelledStorage();
        }
        for (const SharpUse& use : uses) {
            if (IsBufferInst(use.inst->GetOpcode())) {
                RegisterBufferUse(use);
            } else if (IsImageInst(use.inst->GetOpcode())) {
                PatchImageSharp(use);
            }
        }
        for (const SharpUse& use : uses) {
            Inst& inst = *use.inst;
            // The opcode is read again because the first loop may have replaced an instruction; a
            // Void one has nothing left to patch.
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::Void) {
                continue;
            }
            if (IsBufferInst(op)) {
                // ReadConstBuffer gets a binding like the other buffer accesses, but its index
                // operand is left as it is.
                if (op != Opcode::ReadConstBuffer) {
                    CalculateBufferAddress(inst);
                }
            } else if (IsGdsInst(inst)) {
                PatchGlobalDataShareAccess(inst);
            } else if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
                PatchCounter(inst);
            } else if (op == Opcode::ImageSampleRaw) {
                PatchImageSample(inst);
            } else if (op == Opcode::ImageRead || op == Opcode::ImageWrite ||
                       op == Opcode::ImageQueryLod || IsImageAtomic(op)) {
                PatchImageArgs(inst);
            }
        }
    }

private:
    // Turns the descriptor of one buffer access into a BufferResource and replaces the handle
    // operand with the binding index, which CalculateBufferAddress reads back as an immediate.
    void RegisterBufferUse(const SharpUse& use) {
        Inst& inst = *use.inst;
        const Opcode op = inst.GetOpcode();
        BufferResource buffer{};
        buffer.source = LocateWords(use.sharp, use.sharp_size, buffer.inline_words,
                                    buffer.ud_offsets, buffer.override_mask);
        buffer.used_types = UsedTypes(op, profile);
        buffer.buffer_type = BufferType::Guest;
        // Depends on the enum order: stores and atomics must lie between these two opcodes. A
        // writing opcode placed outside the range would leave its buffer marked read-only.
        buffer.is_written =
            InRange(op, Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32) ? 1 : 0;
        buffer.format_may_vary =
            op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32 ? 1 : 0;
        // The modifier and its constant become part of the identity, so the same loaded words with
        // and without a fix-up get separate bindings.
        buffer.address_mode = use.sharp_modifier;
        buffer.word1_bits = use.or_constant;
        const u32 binding = RegisterBuffer(info, buffer);
        inst.SetArg(0, Value{binding});
    }

    /// Element shift of the access and whether it stays a byte address.
    static std::pair<u32, bool> ElementShift(const Inst& inst, const BufferSharpFields& fields) {
        // The shift is log2 of the element size, so byte address 24 becomes index 12 for 16-bit, 6
        // for 32-bit and 3 for 64-bit accesses. The flag is true for accesses that keep the byte
        // address.
        switch (inst.GetOpcode()) {
        case Opcode::LoadBufferU8:
        case Opcode::StoreBufferU8:
            return {0, true};
        case Opcode::LoadBufferU16:
        case Opcode::StoreBufferU16:
            return {1, false};
        case Opcode::LoadBufferU64:
        case Opcode::StoreBufferU64:
        case Opcode::BufferAtomicIAdd64:
        case Opcode::BufferAtomicSMin64:
        case Opcode::BufferAtomicUMin64:
        case Opcode::BufferAtomicSMax64:
        case Opcode::BufferAtomicUMax64:
            return {3, false};
        case Opcode::LoadBufferFormatF32:
        case Opcode::StoreBufferFormatF32: {
            const BufferInstInfo flags = inst.Flags<BufferInstInfo>();
            // A format given by the instruction wins; 0 there means the descriptor's own format
            // applies.
            const u32 raw = flags.data_format != 0 ? flags.data_format : fields.data_format;
            const u32 format = AmdGpu::RemapDataFormat(raw);
            // Formats are grouped by the unit they are addressed in: four bytes for the first
            // group, two for formats 2 and 3, single bytes for the rest.
            switch (format) {
            case 4:
            case 5:
            case 6:
            case 9:
            case 10:
            case 11:
            case 12:
            case 13:
            case 14:
                return {2, false};
            case 2:
            case 3:
                return {1, false};
            default:
                return {0, true};
            }
        }
        default:
            return {2, false};
        }
    }

    // Folds the record index, byte offset and scalar offset, operands 0, 1 and 2 of the address
    // composite, into one element index in operand 1. The binding must already be in operand 0.
    // New instructions go in front of the access.
    void CalculateBufferAddress(Inst& inst) {
        const u32 binding = inst.Arg(0).U32();
        const BufferResource& buffer = info.buffers[binding];
        // These are the descriptor values current at translation time, so the fields taken from
        // them become constants in the shader.
        const std::array<u32, 4> sharp = buffer.ReadSharp(info);
        const BufferSharpFields fields{sharp};
        const BufferInstInfo flags = inst.Flags<BufferInstInfo>();
        Inst* const address = inst.Arg(1).InstOrNull();
        ASSERT(address != nullptr && address->GetOpcode() == Opcode::CompositeConstructU32x3);
        const U32 scalar_offset{address->Arg(2)};
        IREmitter ir{*inst.GetParent(), inst};

        // With live descriptors the stride may differ from the one seen now, so it is read while
        // the shader runs. That needs word 1 to be a loaded word, mask bit 1, with a known
        // location, which a Null source lacks.
        const bool runtime_stride = info.live_descriptors != 0 &&
                                    buffer.source != SharpSource::Null &&
                                    (buffer.override_mask & 0b10) != 0;
        U32 stride = ir.Imm32(fields.stride);
        if (runtime_stride) {
            // A flat-buffer read of word 1; the base is the 64-bit zero the read's type asks for.
            const Value base = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u));
            U32 word1 = U32{Value{inst.GetParent()->PrependNewInst(
                Block::IteratorOf(inst), Opcode::ReadConst, {base, Value{u32{0}}},
                static_cast<u32>(WithFlatbufSlot(0, buffer.ud_offsets[1])))}};
            // Discovery stripped the Or from word 1, so its constant is put back before the stride
            // is extracted; without this, bits it sets in the stride field would be lost.
            if (buffer.address_mode == SharpModifier::OrWord1) {
                word1 = ir.BitwiseOr(word1, ir.Imm32(buffer.word1_bits));
            }
            // The same bits 16 to 29 that BufferSharpFields decodes for the constant stride.
            stride = ir.BitFieldExtract(word1, ir.Imm32(16u), ir.Imm32(14u));
        }
        const auto [shift, byte_address] = ElementShift(inst, fields);
        const u32 mask = (1u << shift) - 1;
        const u32 inst_offset = flags.inst_offset;
        // The short form divides stride and constant offset by the element size separately, which
        // is exact only if both are multiples of it. With stride 6 and 4-byte elements, record 2
        // starts at byte 12, element 3, but 2 * (6 >> 2) gives 2. The scalar offset is tested for
        // being an immediate before its value is read.
        const bool direct = flags.index_enable && !flags.offset_enable && !runtime_stride &&
                            !scalar_offset.IsInst() && !fields.swizzle && !fields.thread_id &&
                            (fields.stride & mask) == 0 &&
                            ((scalar_offset.U32() + inst_offset) & mask) == 0;
        if (direct) {
            // Stride 16, constant offset 8 and 4-byte elements give index * 4 + 2.
            const U32 index{address->Arg(0)};
            inst.SetArg(1, ir.IAdd(ir.IMul(index, ir.Imm32(fields.stride >> shift)),
                                   ir.Imm32((scalar_offset.U32() + inst_offset) >> shift)));
            return;
        }
        // The general form works in bytes and converts at the end. Starting from zero lets an
        // access without an index use the same arithmetic.
        U32 index = ir.Imm32(0u);
        if (flags.index_enable) {
            index = ir.IAdd(index, U32{address->Arg(0)});
        }
        if (fields.thread_id) {
            ASSERT_MSG(info.l_stage == SwStage::Compute,
                       "Thread ID buffer addressing is not supported outside of compute.");
            index = ir.IAdd(index, ir.LaneId());
        }
        // The instruction's constant and the scalar offset apply to every access; the address's
        // own byte offset joins only when enabled.
        U32 offset = ir.IAdd(ir.Imm32(inst_offset), scalar_offset);
        if (flags.offset_enable) {
            offset = ir.IAdd(offset, U32{address->Arg(1)});
        }
        U32 result;
        if (!fields.swizzle) {
            result = ir.IAdd(ir.IMul(index, stride), offset);
        } else {
            // Swizzling interleaves elements of a group of records. With stride 16, index stride 8
            // and element size 4, record 10 at offset 6 splits into group 1, record 2, element 1,
            // byte 2. The address is (1 * 16 + 1 * 4) * 8 + 2 * 4 + 2 = 170.
            const U32 index_stride = ir.Imm32(8u << fields.index_stride_code);
            const U32 element_size = ir.Imm32(2u << fields.element_size_code);
            const U32 index_msb = ir.IDiv(index, index_stride);
            const U32 index_lsb = ir.IMod(index, index_stride);
            const U32 offset_msb = ir.IDiv(offset, element_size);
            const U32 offset_lsb = ir.IMod(offset, element_size);
            result = ir.IAdd(
                ir.IMul(ir.IAdd(ir.IMul(index_msb, stride), ir.IMul(offset_msb, element_size)),
                        index_stride),
                ir.IAdd(ir.IMul(index_lsb, element_size), offset_lsb));
        }
        // The sum is in bytes, so it is scaled down to the element unit unless the access is byte
        // addressed.
        if (!byte_address) {
            result = U32{ir.ShiftRightLogical(result, ir.Imm32(shift))};
        }
        inst.SetArg(1, result);
    }

    // Emits the equivalent buffer operation in front of the access. Loads and atomics hand their
    // uses over to the new result; writes have no result, so the old instruction is invalidated
    // directly.
    void PatchGlobalDataShareAccess(Inst& inst) {
        const Opcode op = inst.GetOpcode();
        // GdsBuffer includes the U32 view itself, so just the 16-bit and 64-bit accesses name
        // another.
        u32 extra = 0;
        switch (op) {
        case Opcode::LoadSharedU16:
        case Opcode::WriteSharedU16:
            extra = static_cast<u32>(Type::U16);
            break;
        case Opcode::LoadSharedU64:
        case Opcode::WriteSharedU64:
        case Opcode::SharedAtomicIAdd64: // a 64-bit add needs the 64-bit view as much as a load
            extra = static_cast<u32>(Type::U64);
            break;
        default:
            break;
        }
        const Value binding{RegisterBuffer(info, GdsBuffer(extra))};
        IREmitter ir{*inst.GetParent(), inst};
        const U32 address{inst.Arg(0)};
        // The operand is a byte address while the buffer operations take element indices: address
        // 24 is index 12, 6 or 3. Using the index of another width would reach a different
        // location.
        const U32 index16{ir.ShiftRightLogical(address, ir.Imm32(1u))};
        const U32 index32{ir.ShiftRightLogical(address, ir.Imm32(2u))};
        const U32 index64{ir.ShiftRightLogical(address, ir.Imm32(3u))};
        const BufferInstInfo none{};
        switch (op) {
        case Opcode::LoadSharedU16:
            return inst.ReplaceUsesWith(ir.LoadBufferU16(binding, index16, none));
        case Opcode::LoadSharedU32:
            return inst.ReplaceUsesWith(ir.LoadBufferU32(1, binding, index32, none));
        case Opcode::LoadSharedU64:
            return inst.ReplaceUsesWith(ir.LoadBufferU64(binding, index64, none));
        case Opcode::WriteSharedU16:
            ir.StoreBufferU16(binding, index16, U16{inst.Arg(1)}, none);
            return inst.Invalidate();
        case Opcode::WriteSharedU32:
            ir.StoreBufferU32(1, binding, index32, inst.Arg(1), none);
            return inst.Invalidate();
        case Opcode::WriteSharedU64:
            ir.StoreBufferU64(binding, index64, U64{inst.Arg(1)}, none);
            return inst.Invalidate();
        case Opcode::SharedAtomicIAdd32:
            return inst.ReplaceUsesWith(ir.BufferAtomicIAdd(binding, index32, inst.Arg(1), none));
        case Opcode::SharedAtomicIAdd64:
            return inst.ReplaceUsesWith(
                ir.BufferAtomicIAdd(binding, index64, U64{inst.Arg(1)}, none));
        case Opcode::SharedAtomicISub32:
            return inst.ReplaceUsesWith(ir.BufferAtomicISub(binding, index32, inst.Arg(1), none));
        // One buffer operation covers both signednesses, so the opcode test passed along must name
        // the signed variant.
        case Opcode::SharedAtomicSMin32:
        case Opcode::SharedAtomicUMin32:
            return inst.ReplaceUsesWith(ir.BufferAtomicIMin(
                binding, index32, inst.Arg(1), op == Opcode::SharedAtomicSMin32, none));
        case Opcode::SharedAtomicSMax32:
        case Opcode::SharedAtomicUMax32:
            return inst.ReplaceUsesWith(ir.BufferAtomicIMax(
                binding, index32, inst.Arg(1), op == Opcode::SharedAtomicSMax32, none));
        case Opcode::SharedAtomicInc32:
            // A wrap value of all ones makes the buffer forms plain increments and decrements.
            return inst.ReplaceUsesWith(
                ir.BufferAtomicInc(binding, index32, ir.Imm32(0xFFFFFFFFu), none));
        case Opcode::SharedAtomicDec32:
            return inst.ReplaceUsesWith(
                ir.BufferAtomicDec(binding, index32, ir.Imm32(0xFFFFFFFFu), none));
        case Opcode::SharedAtomicAnd32:
            return inst.ReplaceUsesWith(ir.BufferAtomicAnd(binding, index32, inst.Arg(1), none));
        case Opcode::SharedAtomicOr32:
            return inst.ReplaceUsesWith(ir.BufferAtomicOr(binding, index32, inst.Arg(1), none));
        case Opcode::SharedAtomicXor32:
            return inst.ReplaceUsesWith(ir.BufferAtomicXor(binding, index32, inst.Arg(1), none));
        case Opcode::SharedAtomicCmpSwap32:
            return inst.ReplaceUsesWith(
                ir.BufferAtomicCmpSwap(binding, index32, inst.Arg(1), inst.Arg(2), none));
        default:
            UNREACHABLE_MSG("Unexpected opcode {}", op);
        }
    }

    /// The lane's rank among the active lanes, as the console code adds it:
    /// MaskedBitCount(lo(Ballot(exec)), MaskedBitCount(hi(Ballot(_)), 0, true), false).
    static bool IsBallotHalf(const Value& value, u32 half, const Value* exec) {
        // Walks from the extract through the unpack to the Ballot. Half 0 is the low word and half
        // 1 the high word of the mask; a null exec accepts a Ballot of any condition.
        const Inst* const extract = value.InstOrNull();
        if (extract == nullptr || extract->GetOpcode() != Opcode::CompositeExtractU32x2 ||
            extract->Arg(1) != Value{half}) {
            return false;
        }
        const Inst* const unpack = extract->Arg(0).InstOrNull();
        if (unpack == nullptr || unpack->GetOpcode() != Opcode::UnpackUint2x32) {
            return false;
        }
        const Inst* const ballot = unpack->Arg(0).InstOrNull();
        return ballot != nullptr && ballot->GetOpcode() == Opcode::Ballot &&
               (exec == nullptr || ballot->Arg(0) == *exec);
    }

    // Matches the outer count, which covers the low half and takes the result of the high count as
    // its starting value.
    static bool IsLowCount(const Inst* count, const Value& exec, const Value& high) {
        return count != nullptr && count->GetOpcode() == Opcode::MaskedBitCount32 &&
               IsBallotHalf(count->Arg(0), 0, &exec) && count->Arg(1) == high &&
               count->Arg(2) == Value{false};
    }

    // Matching starts at the outer low count, since that is the value the shader adds, and reaches
    // the high count through its second operand. The high count must begin at 0; one that begins
    // at the counter is handled separately by the caller.
    static bool IsRank(const Value& value, const Value& exec) {
        const Inst* const low = value.InstOrNull();
        if (low == nullptr || low->GetOpcode() != Opcode::MaskedBitCount32) {
            return false;
        }
        Inst* const high = low->Arg(1).InstOrNull();
        return high != nullptr && high->GetOpcode() == Opcode::MaskedBitCount32 &&
               IsBallotHalf(high->Arg(0), 1, nullptr) && high->Arg(1) == Value{u32{0}} &&
               high->Arg(2) == Value{true} && IsLowCount(low, exec, Value{high});
    }

    static bool IsAddSub(const Inst* inst) {
        return inst != nullptr &&
               (inst->GetOpcode() == Opcode::IAdd32 || inst->GetOpcode() == Opcode::ISub32);
    }

    // The console operation gives all lanes one value and the shader adds each lane's rank. The
    // buffer atomic that replaces it runs per lane and already returns distinct values, so the
    // rank has to go. From 5 with three lanes, the atomic yields 5, 6 and 7; adding ranks 0, 1 and
    // 2 on top could give 5, 7 and 9.
    void RemoveAppendBufferLaneOffset(Inst& counter) {
        const bool consume = counter.GetOpcode() == Opcode::DataConsume;
        const Value exec = counter.Arg(1);
        boost::container::small_vector<std::pair<Inst*, u32>, 8> users;
        // The uses are copied first because the rewrites below change use lists, including the
        // counter's own.
        for (const Use& use : counter.Uses()) {
            users.emplace_back(use.user, use.operand);
        }
        for (const auto& [user, operand] : users) {
            if (IsAddSub(user)) {
                Inst* add = user;
                // Add and subtract have two operands, so 1 - operand is the one that is not the
                // counter.
                const Value other = add->Arg(1 - operand);
                if (!other.IsInst()) {
                    // A constant may sit between the counter and the rank: 1, or all ones (minus
                    // 1) for consume. The rank is then in the next add or subtract, and the
                    // single-use check ensures there is one such place to look.
                    const u32 k = other.U32();
                    ASSERT_MSG(k == 1 || (consume && k == 0xFFFFFFFFu),
                               "Unexpected constant offset {} to DataConsume result", k);
                    ASSERT(add->UseCount() == 1);
                    add = add->Uses().begin()->user;
                    ASSERT(IsAddSub(add));
                }
                u32 rank_operand = 0;
                // The rank may be on either side. If it is on neither, the assertion stops the
                // translation, because leaving an unknown adjustment would give wrong slots.
                if (IsRank(add->Arg(1), exec)) {
                    rank_operand = 1;
                } else {
                    ASSERT(IsRank(add->Arg(0), exec));
                }
                // Zero takes the rank's place, so the add or subtract stays valid for its users
                // and now contributes nothing.
                add->SetArg(rank_operand, Value{u32{0}});
            } else if (user->GetOpcode() == Opcode::MaskedBitCount32) {
                // In this form the counter itself is the starting value of the high count, so
                // counter and rank are summed by the bit counts with no separate add.
                ASSERT(!consume);
                ASSERT(IsBallotHalf(user->Arg(0), 1, nullptr) && user->Arg(1) == Value{&counter} &&
                       user->Arg(2) == Value{true});
                ASSERT(user->UseCount() == 1);
                Inst* const outer = user->Uses().begin()->user;
                ASSERT(IsLowCount(outer, exec, Value{user}));
                // The outer count equals counter plus rank, so the bare counter replaces it whole.
                outer->ReplaceUsesWith(Value{&counter});
            }
        }
    }

    void PatchCounter(Inst& counter) {
        // The lane-offset removal that follows must see the uses still attached to the counter;
        // after ReplaceUsesWith they would belong to the new atomic.
        const Value binding{RegisterBuffer(info, GdsBuffer(0))};
        RemoveAppendBufferLaneOffset(counter);
        Block* const block = counter.GetParent();
        Value replacement;
        // Both directions step by one per lane. Operand 0 goes in unshifted as the element index,
        // unlike the byte addresses of the other shared-data accesses.
        if (counter.GetOpcode() == Opcode::DataAppend) {
            replacement = IREmitter{*block, counter}.BufferAtomicIAdd(binding, counter.Arg(0),
                                                                      Value{u32{1}}, {});
        } else {
            replacement =
                Value{block->PrependNewInst(Block::IteratorOf(counter), Opcode::BufferAtomicISub32,
                                            {binding, counter.Arg(0), Value{u32{1}}})};
        }
        counter.ReplaceUsesWith(replacement);
    }

    // ---- Images ----

    /// The descriptor of an image use: where its words come from, its array flag and view.
    static ImageResource DescriptorOf(const SharpUse& use) {
        // FindLevelledStorage and PatchImageSharp both build descriptors here, so SameDescriptor
        // compares like with like. Access flags such as is_written are left for the caller to set.
        const ImageInstInfo flags = use.inst->Flags<ImageInstInfo>();
        ImageResource image{};
        image.source = LocateWords(use.sharp, use.sharp_size, image.inline_words, image.ud_offsets,
                                   image.override_mask);
        image.is_array = flags.is_array;
        image.view = use.sharp_modifier;
        return image;
    }

    /// The level operand of a read or write at a level: the address component after the
    /// coordinates. Empty for multisampled images, which have one level.
    static Value LevelOperand(const Inst& inst, ImageType effective) {
        // The coordinates occupy components 0 to n - 1, which puts the level at n: with two
        // coordinates it is component 2.
        const u32 component = IsMultisample(effective) ? 0 : AddressComponents(effective);
        if (component == 0) {
            return {};
        }
        const Inst* const coords = inst.Arg(1).InstOrNull();
        ASSERT(coords != nullptr && component < coords->NumArgs());
        return coords->Arg(component);
    }

    // Sampling and LOD queries are not included, so they are not moved to the per-level binding
    // even when the same descriptor is levelled.
    static bool ReachesStorage(Opcode op) {
        return op == Opcode::ImageRead || op == Opcode::ImageWrite ||
               op == Opcode::ImageQueryDimensions || IsImageAtomic(op);
    }

    // Without load and store at a level, a storage image read at a level other than a constant
    // 0 can only be read through one binding per level of its range. Every read, write, atomic
    // and size query of such a descriptor then goes through that one list of per-level images,
    // so the shader's accesses stay on one binding of the image: a level picks its element, no
    // level is the first element (the range's base level).
    void FindLevelledStorage() {
        // Both lists are collected over the whole shader and intersected at the end, so a write
        // counts whether it comes before or after the read.
        boost::container::small_vector<ImageResource, 4> written;
        boost::container::small_vector<ImageResource, 4> read_at_level;
        const auto contains = [](const auto& list, const ImageResource& image) {
            return std::ranges::any_of(
                list, [&](const ImageResource& listed) { return SameDescriptor(listed, image); });
        };
        for (const SharpUse& use : uses) {
            const Opcode op = use.inst->GetOpcode();
            if (!IsImageInst(op) || !ReachesStorage(op)) {
                continue;
            }
            ImageResource image = DescriptorOf(use);
            const std::array<u32, 8> sharp = image.ReadSharp(info);
            const ImageType type = TypeOf(sharp);
            // An invalid type has no known coordinate count to find the level by, and FMASK
            // accesses are answered without an image binding.
            if (type == ImageType::Invalid || IsFmaskFormat(DataFormatOf(sharp))) {
                continue;
            }
            const ImageType effective = EffectiveType(type, image.is_array != 0);
            if (IsMultisample(effective)) {
                continue;
            }
            if ((op == Opcode::ImageWrite || IsImageAtomic(op)) && !contains(written, image)) {
                written.push_back(image);
            }
            if (op == Opcode::ImageRead && use.inst->Flags<ImageInstInfo>().has_lod) {
                const Value level = LevelOperand(*use.inst, effective);
                // A level computed at run time, or a constant other than 0, needs the per-level
                // list; a constant 0 is the first level and does not.
                const bool base_level =
                    level.IsImmediate() && level.Type() == Type::U32 && level.U32() == 0;
                if (!base_level && !contains(read_at_level, image)) {
                    read_at_level.push_back(image);
                }
            }
        }
        // A descriptor read at a level but not written in this shader stays out of the list.
        for (const ImageResource& image : read_at_level) {
            if (contains(written, image)) {
                levelled_storage.push_back(image);
            }
        }
    }

    // Registers the image, and the sampler for a sampling operation, then replaces the handle
    // operand with the packed indices the second round unpacks. FMASK uses leave early and are
    // resolved on the spot.
    void PatchImageSharp(const SharpUse& use) {
        Inst& inst = *use.inst;
        const Opcode op = inst.GetOpcode();
        const ImageInstInfo flags = inst.Flags<ImageInstInfo>();
        ImageResource image = DescriptorOf(use);
        image.is_depth = flags.is_depth;
        image.is_atomic = IsImageAtomic(op) ? 1 : 0;
        image.is_written = op == Opcode::ImageWrite || IsImageAtomic(op) ? 1 : 0;
        image.is_r128 = flags.is_r128;
        const std::array<u32, 8> sharp = image.ReadSharp(info);
        const ImageType type = TypeOf(sharp);
        ASSERT(type != ImageType::Invalid);
        const bool levelled =
            ReachesStorage(op) &&
            std::ranges::any_of(levelled_storage, [&](const ImageResource& listed) {
                return SameDescriptor(listed, image);
            });
        // This overrides the choice per access: even a write to a constant level is marked
        // Runtime, so that it lands on the same binding as the other accesses to the descriptor.
        if (levelled) {
            image.mip_kind = MipKind::Runtime;
        } else if ((op == Opcode::ImageWrite || IsImageAtomic(op)) && flags.has_lod &&
                   !profile.supports_image_load_store_lod) {
            // A multisampled image has one level: its store keeps the one view, and the
            // back end leaves the level operand out.
            const ImageType effective = EffectiveType(type, image.is_array != 0);
            const Value mip = LevelOperand(inst, effective);
            if (mip.IsEmpty()) {
                // no level to pick
            } else if (mip.IsInst()) {
                // A computed level has to be chosen while the shader runs, whereas a constant one
                // is fixed in the binding itself and recorded in mip_level.
                image.mip_kind = MipKind::Runtime;
            } else {
                image.mip_kind = MipKind::Constant;
                image.mip_level = static_cast<u8>(mip.U32());
            }
        }
        // Tested before RegisterImage, so an FMASK descriptor takes up no image binding.
        if (IsFmaskFormat(DataFormatOf(sharp))) {
            return PatchFmask(use, sharp);
        }
        const u32 image_index = RegisterImage(info, image);
        // The low 16 bits hold the image index and the high 16 the sampler index: image 3 with
        // sampler 2 is 0x20003. Image indices must stay below 65536 to keep the halves apart.
        u32 handle = image_index;
        if (op == Opcode::ImageSampleRaw) {
            SamplerResource sampler{};
            sampler.source = LocateWords(use.sampler, use.sampler_size, sampler.inline_words,
                                         sampler.ud_offsets, sampler.override_mask);
            sampler.modifier = use.sampler_modifier;
            // Only the anisotropy pattern fills modifier_operand; with any other modifier there is
            // no word to test.
            sampler.tested_word_offset = use.modifier_operand.IsInst()
                                             ? SharpLocationFromSource(use.modifier_operand)
                                             : NoTestedWord;
            sampler.is_compare = flags.is_depth;
            handle |= RegisterSampler(info, sampler) << 16;
        }
        inst.SetArg(0, Value{handle});
    }

    void PatchFmask(const SharpUse& use, const std::array<u32, 8>& sharp) {
        Inst& inst = *use.inst;
        IREmitter ir{*inst.GetParent(), inst};
        switch (inst.GetOpcode()) {
        case Opcode::ImageSampleRaw:
        case Opcode::ImageRead:
            // Nibble n of the 64-bit result holds n, so sample n maps to fragment n. The halves
            // are cast because the users expect floats.
            return inst.ReplaceUsesWith(ir.CompositeConstruct(
                ir.BitCastF32U32(ir.Imm32(0x76543210u)), ir.BitCastF32U32(ir.Imm32(0xFEDCBA98u))));
        case Opcode::ImageQueryDimensions: {
            inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(sharp[2] & 0x3FFF),
                                                       ir.Imm32((sharp[2] >> 14) & 0x3FFF),
                                                       ir.Imm32(1u), ir.Imm32(1u)));
            if (use.sharp[0].IsInst()) {
                const u16 location = SharpLocationFromSource(use.sharp[0]);
                // Kept free of duplicates, so repeated size queries of one descriptor add a single
                // location.
                if (std::ranges::find(info.fmask_size_sources, location) ==
                    info.fmask_size_sources.end()) {
                    AppendResource(info.fmask_size_sources, location);
                }
            }
            return;
        }
        case Opcode::ImageQueryLod:
            return inst.ReplaceUsesWith(Value{u32{1}});
        case Opcode::ImageWrite:
            ASSERT_MSG(false, "FMask storage instructions are not supported");
            return;
        default:
            if (IsImageAtomic(inst.GetOpcode())) {
                ASSERT_MSG(false, "FMask storage instructions are not supported");
            }
            UNREACHABLE_MSG("Can't patch fmask instruction {}", inst.GetOpcode());
        }
    }

    // Gives the word as loaded, before any sampler modifier. That is enough for PatchImageSample,
    // which looks at bits 15 and 20: the modifier masks leave both alone.
    u32 SamplerWord0(const SamplerResource& sampler) const {
        const std::vector<u32>& flat = info.CurrentSlot().flat_user_data;
        // An index past the end of the flat data reads as 0, so a short buffer turns the tested
        // bits off.
        const auto at = [&](u32 index) { return index < flat.size() ? flat[index] : 0u; };
        switch (sampler.source) {
        case SharpSource::UserData:
            return at(sampler.ud_offsets[0]);
        case SharpSource::Null:
            return 0;
        default:
            return (sampler.override_mask & 1) != 0 ? at(sampler.ud_offsets[0])
                                                    : sampler.inline_words[0];
        }
    }

    /// The packed texel offsets of count dimensions (0: a type without a sampled form).
    static Value TexelOffset(IREmitter& ir, RawComponents& raw, u32 count) {
        // The offset is the first packed component, so this must run before any other call to Next
        // on the same cursor.
        const F32 packed_f = raw.Next();
        if (count == 0) {
            UNREACHABLE();
        }
        std::array<Value, 3> parts;
        if (!packed_f.IsInst()) {
            // Each dimension has a signed 6-bit field at the start of its own byte: 0x3F01 gives x
            // = 1 and y = -1.
            const u32 bits = std::bit_cast<u32>(packed_f.F32());
            for (u32 i = 0; i < count; ++i) {
                parts[i] = Value{static_cast<u32>(SignExtend6((bits >> (8 * i)) & 0x3F))};
            }
        } else {
            // The packed integer travels through the float address registers by a bit cast. Its
            // source is taken so that the fields are extracted from the integer itself.
            Inst* const cast = packed_f.GetInst();
            ASSERT(cast->GetOpcode() == Opcode::BitCastF32U32);
            const U32 packed{cast->Arg(0)};
            for (u32 i = 0; i < count; ++i) {
                // The signed extract does at run time what SignExtend6 does for a constant.
                parts[i] = ir.BitFieldExtract(packed, ir.Imm32(8 * i), ir.Imm32(6u), true);
            }
        }
        return Compose(ir, parts, count);
    }

    // Unpacks the raw address registers, picks the matching typed image operation and corrects the
    // result's number format and gamma. It relies on the handle packed by PatchImageSharp.
    void PatchImageSample(Inst& inst) {
        const u32 handle = inst.Arg(0).U32();
        const ImageResource& image = info.images[handle & 0xFFFF];
        const SamplerResource& sampler = info.samplers[handle >> 16];
        const std::array<u32, 8> sharp = image.ReadSharp(info);
        const u32 sampler_word0 = SamplerWord0(sampler);
        const ImageInstInfo flags = inst.Flags<ImageInstInfo>();
        const ImageType type = EffectiveType(TypeOf(sharp), image.is_array != 0);
        // A multisample array has no sampled form.
        const bool sampled_form = type != ImageType::Color2DMsaaArray;
        // A count of 0 marks a type that cannot be sampled, and the steps that need dimensions or
        // coordinates stop on it.
        const u32 dimensions = sampled_form ? SpatialDimensions(type) : 0;
        IREmitter ir{*inst.GetParent(), inst};
        // The reads from this cursor must stay in this order: offset, bias, depth reference,
        // derivatives, coordinates, then level or level clamp. Each is taken only if its flag is
        // set, so moving one changes what the others receive.
        RawComponents raw{inst};

        const Value offset = flags.has_offset ? TexelOffset(ir, raw, dimensions) : Value{};
        const F32 bias = flags.has_bias ? raw.Next() : F32{};
        const F32 dref = flags.is_depth ? raw.Next() : F32{};
        Value dx;
        Value dy;
        if (flags.has_derivatives) {
            // A compare with explicit derivatives has no host form here: refuse rather than
            // sample without the compare.
            ASSERT_MSG(!flags.is_depth, "Depth-compare sampling with derivatives is not supported");
            if (dimensions == 0) {
                UNREACHABLE();
            }
            std::array<Value, 3> parts;
            for (u32 i = 0; i < dimensions; ++i) {
                parts[i] = raw.Next();
            }
            // All x derivatives come before the first y derivative; the parts array is reused once
            // dx is composed.
            dx = Compose(ir, parts, dimensions);
            for (u32 i = 0; i < dimensions; ++i) {
                parts[i] = raw.Next();
            }
            dy = Compose(ir, parts, dimensions);
        }
        const bool multisample = IsMultisample(type);
        // Texel-unit coordinates can be asked for by the instruction or by bit 15 of the sampler's
        // word 0.
        const bool unnormalized = flags.is_unnormalized || ((sampler_word0 >> 15) & 1) != 0;
        Value size;
        // The size is needed only when the coordinates change unit. A multisample fetch wants
        // texels and ordinary sampling wants normalized values, so if both flags are equal the
        // coordinates already fit and size stays empty.
        if (multisample != unnormalized) {
            size = ir.ImageQueryDimension(Value{handle}, ir.Imm32(0u), ir.Imm1(false), {});
        }
        const u32 num_coords = sampled_form ? AddressComponents(type) : 0;
        if (num_coords == 0) {
            UNREACHABLE();
        }
        std::array<Value, 3> coords;
        for (u32 j = 0; j < num_coords; ++j) {
            const F32 c = raw.Next();
            const auto extent = [&] {
                return F32{ir.ConvertUToF(32, 32, U32{ir.CompositeExtract(size, j)})};
            };
            // With an extent of 256, a normalized 0.25 becomes texel 64 for a multisample fetch,
            // and a texel coordinate of 64 becomes 0.25 for ordinary sampling. The two remaining
            // cases do not scale, so extent is not called without a size.
            if (multisample && unnormalized) {
                coords[j] = ir.ConvertFToU(32, c);
            } else if (multisample) {
                coords[j] = ir.ConvertFToU(32, F32{ir.FPMul(c, extent())});
            } else if (unnormalized) {
                coords[j] = ir.FPDiv(c, extent());
            } else {
                coords[j] = c;
            }
        }
        const Value body = Compose(ir, coords, num_coords);
        F32 lod;
        // The level follows the coordinates in the registers. An explicit level and a level clamp
        // exclude each other, and a forced level 0 takes no component.
        if (flags.has_lod) {
            ASSERT(!flags.has_lod_clamp);
            lod = raw.Next();
        } else if (flags.force_level0) {
            lod = ir.Imm32(0.0f);
        }
        const bool explicit_lod = flags.has_lod || flags.force_level0;
        const F32 clamp = flags.has_lod_clamp ? raw.Next() : F32{};
        // Set once by any sample with a clamp and kept for the whole shader.
        info.uses_lod_clamp |= flags.has_lod_clamp;

        const Value h{handle};
        Value result;
        // Tested before the sampling forms because a multisampled image is fetched, here with no
        // level and sample 0. Bias, reference and derivatives play no part in this case.
        if (multisample) {
            result = ir.ImageRead(h, body, U32{}, ir.Imm32(0u), flags);
        } else if (flags.is_gather) {
            result = flags.is_depth ? ir.ImageGatherDref(h, body, offset, dref, flags)
                                    : ir.ImageGather(h, body, offset, flags);
        } else if (flags.has_derivatives) {
            result = ir.ImageGradient(h, body, dx, dy, offset, clamp, flags);
        } else if (flags.is_depth) {
            // An explicit level leaves no use for a bias or a clamp, so those go to the implicit
            // forms alone.
            result = explicit_lod
                         ? ir.ImageSampleDrefExplicitLod(h, body, dref, lod, offset, flags)
                         : ir.ImageSampleDrefImplicitLod(h, body, dref, bias, offset, clamp, flags);
        } else {
            result = explicit_lod ? ir.ImageSampleExplicitLod(h, body, lod, offset, flags)
                                  : ir.ImageSampleImplicitLod(h, body, bias, offset, clamp, flags);
        }
        const DataFormat data_format = DataFormatOf(sharp);
        // Number conversion comes first, so the gamma step below works on the values the guest
        // format stands for.
        F32x4 converted = ApplyReadNumberConversionVec4(ir, F32x4{result}, ReadConversion(sharp));
        // The sampler's de-gamma bit (word 0 bit 20).
        if (((sampler_word0 >> 20) & 1) != 0 &&
            (NumberFormatOf(sharp) != NumberFormat::Srgb ||
             (data_format >= DataFormat::FormatBc4 && data_format <= DataFormat::FormatBc6))) {
            std::array<Value, 4> parts;
            for (u32 c = 0; c < 4; ++c) {
                const F32 part{ir.CompositeExtract(converted, c)};
                // Gamma applies to the three color channels; the fourth passes through unchanged.
                parts[c] = c < 3 ? Value{SrgbToLinear(ir, part)} : Value{part};
            }
            converted = F32x4{ir.CompositeConstruct(parts[0], parts[1], parts[2], parts[3])};
        }
        inst.ReplaceUsesWith(converted);
    }

    // Splits the address composite into coordinates, then an optional level, then the sample of a
    // multisampled image. Reads are replaced by a new instruction, while writes, atomics and LOD
    // queries keep theirs and get new operands.
    void PatchImageArgs(Inst& inst) {
        const u32 handle = inst.Arg(0).U32();
        const ImageResource& image = info.images[handle & 0xFFFF];
        const std::array<u32, 8> sharp = image.ReadSharp(info);
        // A local copy, since the multisample case below may drop the level flag.
        ImageInstInfo flags = inst.Flags<ImageInstInfo>();
        const Inst* const c = inst.Arg(1).InstOrNull();
        ASSERT(c != nullptr);
        const auto arg = [&](u32 i) {
            ASSERT(i < c->NumArgs());
            return c->Arg(i);
        };
        IREmitter ir{*inst.GetParent(), inst};
        const u32 type = static_cast<u32>(TypeOf(sharp));
        if (type < 8) {
            UNREACHABLE_MSG("Unknown image type {}", type);
        }
        const ImageType view = EffectiveType(TypeOf(sharp), image.is_array != 0);
        const u32 next = AddressComponents(view);
        std::array<Value, 3> parts;
        for (u32 i = 0; i < next; ++i) {
            parts[i] = arg(i);
        }
        const Value coords = Compose(ir, parts, next);
        Value sample;
        if (IsMultisample(view)) {
            ASSERT(!(view == ImageType::Color2DMsaaArray && flags.has_lod));
            // The level sits between coordinates and sample: with two coordinates it is component
            // 2 and the sample is 3, while without a level the sample is 2. A multisampled image
            // has one level, so any value but a constant 0 is refused.
            if (flags.has_lod) {
                if (arg(next) != Value{u32{0}}) {
                    UNREACHABLE_MSG(
                        "Encountered a _mip instruction with MSAA image, and mipid is non-zero");
                }
                LOG_WARNING(Render_Recompiler,
                            "Encountered a _mip instruction with MSAA image, and mipid is 0, "
                            "skipping LoD");
                flags.has_lod = 0;
                // A write keeps this instruction, so the cleared flag must be stored on it and not
                // just in the local copy.
                inst.SetFlags(flags);
                sample = arg(next + 1);
            } else {
                sample = arg(next);
            }
        }
        // With a Constant binding the view already is the chosen level, so the operand is dropped.
        // A Runtime binding still needs it to pick the element.
        const Value lod =
            flags.has_lod && image.mip_kind != MipKind::Constant ? Value{U32{arg(next)}} : Value{};
        const auto conversion = ReadConversion(sharp);
        const Opcode op = inst.GetOpcode();
        if (op == Opcode::ImageRead) {
            Value texel =
                ir.ImageRead(Value{handle}, coords, Optional(lod), Optional(sample), flags);
            // Written images get the descriptor's channel swizzle in the shader. The flag covers
            // every use of the binding, so a read is treated the same way as the writes to that
            // image.
            if (image.is_written) {
                const std::array<u32, 4> sel = Selectors(sharp);
                // Indices 0 to 3 select from this vector and 4 to 7 from the texel, so selector 0
                // yields 0.0, selector 1 yields 1.0 and 4 to 7 the stored channels.
                const Value constants = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f),
                                                              ir.Imm32(0.0f), ir.Imm32(0.0f));
                texel = ir.CompositeShuffle(constants, texel, sel[0], sel[1], sel[2], sel[3]);
            }
            return inst.ReplaceUsesWith(
                ApplyReadNumberConversionVec4(ir, F32x4{texel}, conversion));
        }
        inst.SetArg(1, coords);
        if (op != Opcode::ImageWrite) {
            return; // atomics and LOD queries take only the coordinates
        }
        // Both may be empty: the level when absent or fixed by the binding, the sample when the
        // image is not multisampled.
        inst.SetArg(2, lod);
        inst.SetArg(3, sample);
        Value color = inst.Arg(4);
        if (image.is_written) {
            const std::array<u32, 4> sel = Selectors(sharp);
            std::array<u32, 4> index{};
            // Inverts the read swizzle. Stored channel k takes the color component whose selector
            // reads k: selectors 6, 5, 4, 7 give indices 6, 5, 4, 7, swapping the first and third.
            // The first match wins when a channel is read twice, and a channel no selector reads
            // is written as 0.0.
            for (u32 k = 0; k < 4; ++k) {
                const auto found = std::ranges::find(sel, 4 + k);
                index[k] = found == sel.end() ? 0 : 4 + static_cast<u32>(found - sel.begin());
            }
            const Value constants = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f),
                                                          ir.Imm32(0.0f), ir.Imm32(0.0f));
            color = ir.CompositeShuffle(constants, color, index[0], index[1], index[2], index[3]);
        }
        // Conversion works on one component at a time, so the color is taken apart and rebuilt;
        // None skips that.
        if (conversion != AmdGpu::NumberConversion::None) {
            std::array<Value, 4> parts;
            for (u32 k = 0; k < 4; ++k) {
                parts[k] =
                    ApplyWriteNumberConversion(ir, F32{ir.CompositeExtract(color, k)}, conversion);
            }
            color = ir.CompositeConstruct(parts[0], parts[1], parts[2], parts[3]);
        }
        inst.SetArg(4, color);
    }

    Info& info;
    // Held by reference, as are the other two, so the list has to outlive the patcher.
    const SharpUseList& uses;
    const Profile& profile;
    /// The descriptors bound as one image per level for all their storage accesses.
    boost::container::small_vector<ImageResource, 4> levelled_storage;
};

} // namespace

// The uses must come from ResourceDiscoverPass on the same program, with their instructions still
// in place. Run it once per list: afterwards the handle operands hold binding indices and the
// addresses are already converted.
void ResourcePatchingPass(Info& info, const SharpUseList& uses, const Profile& profile) {
    ResourcePatcher{info, uses, profile}.Run();
}

} // namespace Shader::IR
