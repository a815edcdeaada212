/*
 * Translates GCN buffer and image memory instructions into IR. EmitVectorMemory picks a path by
 * opcode, and the helpers decode the rest from the instruction's control word: a packed info
 * record, a descriptor handle read from groups of four scalar registers, and an address gathered
 * from consecutive vector registers. Loads, samples and queries write their components to
 * consecutive vector registers, while atomics write back only when GLC is set. Buffer instructions
 * keep their data register in src[1], image instructions in dst[0]. The bit layouts of the two
 * families differ, so their masks must not be mixed.
 */
#include "shader_translator/frontend/translate/translate.h"

#include "common/assert.h"
#include "shader_translator/ir/inst_info.h"
#include <bit>

namespace Shader::Gcn {

namespace {

// Buffer instruction control bits.
constexpr u64 kBufOffsetMask = 0xFFF;
// This bit and the next are read twice, by BufferInfo for the flags and by BufferAddress for the
// register layout. Both must use the same masks, or the flags would describe a different address
// from the one built.
constexpr u64 kBufOffen = 1ULL << 12;
constexpr u64 kBufIdxen = 1ULL << 13;
constexpr u64 kBufGlc = 1ULL << 14;
constexpr u64 kBufAddr64 = 1ULL << 15;
constexpr u64 kBufLds = 1ULL << 16; // MUBUF only
constexpr u64 kBufSlc = 1ULL << 54;

// Image instruction control bits.
constexpr u32 kImgDmaskShift = 8;
constexpr u64 kImgUnorm = 1ULL << 12;
constexpr u64 kImgGlc = 1ULL << 13;
constexpr u64 kImgArray = 1ULL << 14;
constexpr u64 kImgR128 = 1ULL << 15;

// The enum is local to this file, so EmitVectorMemory passes it to BufferAtomic as a u32 and it is
// cast back there. The numbers are not hardware encodings, so the order carries no meaning.
enum class AtomicOp {
    Swap,
    CmpSwap,
    Add,
    SMin,
    UMin,
    SMax,
    UMax,
    And,
    Or,
    Xor,
    Inc,
    Dec,
    FCmpSwap,
    FMin,
    FMax,
};

} // namespace

IR::BufferInstInfo Translator::BufferInfo(const GcnInst& inst, bool typed) {
    // BufferAddress builds only an index, a register offset and a scalar offset, so there is no
    // place for a 64-bit address from vector registers.
    if (inst.control & kBufAddr64) {
        UNREACHABLE_MSG("{} with 64-bit addressing", GetOpcodeName(inst.opcode));
    }
    // The encoding is tested first because bit 16 has this meaning only in MUBUF.
    if (inst.encoding == InstEncoding::MUBUF && (inst.control & kBufLds)) {
        UNREACHABLE_MSG("{} into shared memory", GetOpcodeName(inst.opcode));
    }
    IR::BufferInstInfo info{};
    info.index_enable = (inst.control & kBufIdxen) != 0;
    info.offset_enable = (inst.control & kBufOffen) != 0;
    info.inst_offset = static_cast<u32>(inst.control & kBufOffsetMask);
    info.slc = (inst.control & kBufSlc) != 0;
    info.glc = (inst.control & kBufGlc) != 0;
    // Typed follows the opcode, not the encoding: BUFFER_LOAD_FORMAT_X is typed although it is a
    // MUBUF instruction.
    info.is_format = typed;
    // Only MTBUF carries its own formats, so for a typed MUBUF access both fields stay zero. For
    // example, control 0x02200000 gives data format 4 (0x44 & 0xF) and number format 4.
    if (inst.encoding == InstEncoding::MTBUF) {
        info.data_format = static_cast<u32>((inst.control >> 19) & 0xF);
        info.number_format = static_cast<u32>((inst.control >> 23) & 0x7);
    }
    return info;
}

// The operand counts in groups of four scalar registers, so code 3 means the descriptor in s12 to
// s15.
IR::Value Translator::BufferHandle(const GcnInst& inst) {
    return GetScalarQuad(IR::ScalarReg{inst.src[2].code * 4});
}

// Gathers the three variable parts of the address: index, register offset and scalar offset. The
// 12-bit immediate offset is not among them; it travels in BufferInfo's inst_offset.
IR::Value Translator::BufferAddress(const GcnInst& inst) {
    const IR::VectorReg vaddr{inst.src[0].code};
    const bool idxen = (inst.control & kBufIdxen) != 0;
    const IR::U32 index = idxen ? ir.GetVectorReg(vaddr) : ir.Imm32(0u);
    // With both parts enabled the index comes first and the offset follows; alone, either one
    // takes the first register. With src[0] at v5, both enabled read v5 and v6, while an offset
    // alone reads v5.
    const IR::U32 offset =
        (inst.control & kBufOffen) ? ir.GetVectorReg(idxen ? vaddr + 1 : vaddr) : ir.Imm32(0u);
    return ir.CompositeConstruct(index, offset, GetSrc(inst.src[3]));
}

// Loads count components into consecutive registers starting at src[1]. A typed load takes its
// conversion from the format and ignores bit_size and is_signed; an untyped one moves raw dwords,
// or widens a single byte or short.
void Translator::BufferLoad(const GcnInst& inst, u32 count, bool typed, u32 bit_size,
                            bool is_signed) {
    const IR::BufferInstInfo info = BufferInfo(inst, typed);
    const IR::Value handle = BufferHandle(inst);
    const IR::Value address = BufferAddress(inst);
    const IR::VectorReg data{inst.src[1].code};
    if (typed) {
        const IR::Value value =
            ir.InstFlags(IR::Opcode::LoadBufferFormatF32, info.raw, handle, address);
        // Only the requested components are extracted, so registers beyond count keep their
        // contents.
        for (u32 i = 0; i < count; ++i) {
            ir.SetVectorReg(data + static_cast<int>(i), IR::F32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    IR::Value value;
    switch (bit_size) {
    case 32:
        value = ir.LoadBufferU32(static_cast<int>(count), handle, address, info);
        break;
    case 16:
    case 8: {
        // Registers are 32 bits wide, so a narrow value must be widened. The byte 0x80 becomes
        // 0xFFFFFF80 when signed and 0x00000080 when not. The dispatcher asks for narrow loads
        // with a count of 1 only.
        const IR::Value narrow = bit_size == 16 ? IR::Value{ir.LoadBufferU16(handle, address, info)}
                                                : IR::Value{ir.LoadBufferU8(handle, address, info)};
        value = is_signed ? ir.SConvert(32, narrow) : ir.UConvert(32, narrow);
        break;
    }
    default:
        UNREACHABLE();
    }
    // A single element arrives as a plain scalar rather than a composite, so there is nothing to
    // extract from.
    if (count == 1) {
        return ir.SetVectorReg(data, IR::U32{value});
    }
    for (u32 i = 0; i < count; ++i) {
        ir.SetVectorReg(data + static_cast<int>(i), IR::U32{ir.CompositeExtract(value, i)});
    }
}

// Mirror of BufferLoad: src[1] is the first source register. Narrow stores need a count of 1,
// because the conversion below works on a scalar.
void Translator::BufferStore(const GcnInst& inst, u32 count, bool typed, u32 bit_size) {
    const IR::BufferInstInfo info = BufferInfo(inst, typed);
    const IR::Value handle = BufferHandle(inst);
    const IR::Value address = BufferAddress(inst);
    const IR::VectorReg data{inst.src[1].code};
    if (typed) {
        // The format store is handed four components whatever the count, the absent ones as 0.0.
        // Storing XY from v4 passes (v4, v5, 0, 0).
        std::array<IR::Value, 4> components;
        for (u32 i = 0; i < 4; ++i) {
            components[i] =
                i < count ? IR::Value{ir.BitCastF32U32(ir.GetVectorReg(data + static_cast<int>(i)))}
                          : IR::Value{ir.Imm32(0.0f)};
        }
        ir.InstFlags(IR::Opcode::StoreBufferFormatF32, info.raw, handle, address,
                     ir.CompositeConstruct(components));
        return;
    }
    std::array<IR::Value, 4> dwords;
    for (u32 i = 0; i < count; ++i) {
        dwords[i] = ir.GetVectorReg(data + static_cast<int>(i));
    }
    // Only the first count entries were filled, so the composite is built from a span of that
    // length and the empty ones never reach the IR. A single dword stays a scalar, matching what
    // BufferLoad expects back.
    const IR::Value value =
        count == 1 ? dwords[0]
                   : ir.CompositeConstruct(std::span<const IR::Value>{dwords.data(), count});
    switch (bit_size) {
    case 32:
        return ir.StoreBufferU32(static_cast<int>(count), handle, address, value, info);
    case 16:
        // The conversion keeps the low bits: from 0x12345678 a short store writes 0x5678 and a
        // byte store 0x78.
        return ir.StoreBufferU16(handle, address, IR::U16{ir.UConvert(16, value)}, info);
    case 8:
        return ir.StoreBufferU8(handle, address, IR::U8{ir.UConvert(8, value)}, info);
    default:
        UNREACHABLE();
    }
}

// Emits one atomic on the data starting at src[1]. The 64-bit form handles minimum and maximum and
// returns early; the 32-bit form covers each AtomicOp and may write the old value back.
void Translator::BufferAtomic(const GcnInst& inst, u32 op_number, bool is_64bit) {
    const AtomicOp op = static_cast<AtomicOp>(op_number);
    const IR::BufferInstInfo info = BufferInfo(inst, false);
    const IR::Value handle = BufferHandle(inst);
    const IR::Value address = BufferAddress(inst);
    const IR::VectorReg data_reg{inst.src[1].code};
    const bool returns = (inst.control & kBufGlc) != 0;
    if (is_64bit) {
        // The first register is the low dword and the next one the high dword: 1 and 2 combine to
        // 0x0000000200000001.
        const IR::U64 data = ir.PackUint2x32(
            ir.CompositeConstruct(ir.GetVectorReg(data_reg), ir.GetVectorReg(data_reg + 1)));
        const bool is_signed = op == AtomicOp::SMin || op == AtomicOp::SMax;
        // Whatever is not a minimum is emitted as a maximum. That holds because the dispatcher
        // sends only the four X2 minimum and maximum opcodes here; another 64-bit operation would
        // need its own branch.
        if (op == AtomicOp::SMin || op == AtomicOp::UMin) {
            ir.BufferAtomicIMin(handle, address, data, is_signed, info);
        } else {
            ir.BufferAtomicIMax(handle, address, data, is_signed, info);
        }
        ASSERT_MSG(!returns, "{} returning its old value is not supported",
                   GetOpcodeName(inst.opcode));
        return;
    }
    // Shorthand for the opcodes emitted directly through InstFlags, which take the packed info
    // record followed by handle, address and the operation's own operands.
    const auto flags = [&](IR::Opcode opcode, auto... args) {
        return ir.InstFlags(opcode, info.raw, handle, address, args...);
    };
    const IR::U32 data = ir.GetVectorReg(data_reg);
    IR::Value result;
    switch (op) {
    case AtomicOp::Swap:
        result = flags(IR::Opcode::BufferAtomicSwap32, data);
        break;
    case AtomicOp::CmpSwap:
        // The operands sit in two consecutive registers, the new value first and the value to
        // compare with second.
        result = flags(IR::Opcode::BufferAtomicCmpSwap32, data, ir.GetVectorReg(data_reg + 1));
        break;
    case AtomicOp::Add:
        result = ir.BufferAtomicIAdd(handle, address, data, info);
        break;
    // Signed and unsigned minimum share one IR call and differ only in the flag, which must come
    // from the operation because the register itself has no type.
    case AtomicOp::SMin:
    case AtomicOp::UMin:
        result = ir.BufferAtomicIMin(handle, address, data, op == AtomicOp::SMin, info);
        break;
    case AtomicOp::SMax:
    case AtomicOp::UMax:
        result = ir.BufferAtomicIMax(handle, address, data, op == AtomicOp::SMax, info);
        break;
    case AtomicOp::And:
        result = flags(IR::Opcode::BufferAtomicAnd32, data);
        break;
    case AtomicOp::Or:
        result = flags(IR::Opcode::BufferAtomicOr32, data);
        break;
    case AtomicOp::Xor:
        result = flags(IR::Opcode::BufferAtomicXor32, data);
        break;
    // The increment and decrement wrap at the value in VDATA, which they carry.
    case AtomicOp::Inc:
        result = flags(IR::Opcode::BufferAtomicInc32, data);
        break;
    case AtomicOp::Dec:
        result = flags(IR::Opcode::BufferAtomicDec32, data);
        break;
    case AtomicOp::FCmpSwap:
        // Vector registers are read as integers, so float atomics have their operands
        // reinterpreted bit for bit, not converted numerically.
        result = flags(IR::Opcode::BufferAtomicFCmpSwap32, ir.BitCastF32U32(data),
                       ir.BitCastF32U32(ir.GetVectorReg(data_reg + 1)));
        break;
    case AtomicOp::FMin:
        result = flags(IR::Opcode::BufferAtomicFMin32, ir.BitCastF32U32(data));
        break;
    case AtomicOp::FMax:
        result = flags(IR::Opcode::BufferAtomicFMax32, ir.BitCastF32U32(data));
        break;
    }
    // Without GLC the data register must keep its contents. With it the result replaces the first
    // data register only, even for a compare and swap that read two.
    if (returns) {
        ir.SetVectorReg(data_reg, IR::U32F32{result});
    }
}

// An image descriptor fills eight scalar registers, or four when the R128 bit is set, in which
// case the high half is left empty. With src[2].code at 2 the halves are s8 to s11 and s12 to s15.
IR::Value Translator::ImageHandleOf(const GcnInst& inst) {
    const IR::ScalarReg base{inst.src[2].code * 4};
    const IR::Value low = GetScalarQuad(base);
    const IR::Value high = (inst.control & kImgR128) ? IR::Value{} : GetScalarQuad(base + 4);
    return ir.Inst(IR::Opcode::ImageHandle, low, high);
}

// Fills only the flags common to image instructions; callers add their own to the copy before
// packing it. The R128 flag comes from the same bit that ImageHandleOf tests, so record and handle
// agree.
IR::ImageInstInfo Translator::ImageInfo(const GcnInst& inst) {
    IR::ImageInstInfo info{};
    info.is_array = (inst.control & kImgArray) != 0;
    info.is_r128 = (inst.control & kImgR128) != 0;
    return info;
}

// Emits the raw sample shared by ImageSample and ImageGather and returns its value without
// touching destination registers. The address words are passed on in register order, and the info
// flags tell later stages how to interpret them.
IR::Value Translator::EmitImageSample(const GcnInst& inst, bool is_gather) {
    const u64 control = inst.control;
    const u32 dmask = static_cast<u32>((control >> kImgDmaskShift) & 0xF);
    IR::ImageInstInfo info = ImageInfo(inst);
    info.is_depth = (control & Control::MimgCompare) != 0;
    info.has_bias = (control & Control::MimgBias) != 0;
    info.has_lod_clamp = (control & Control::MimgLodClamp) != 0;
    info.force_level0 = (control & Control::MimgLodZero) != 0;
    info.has_lod = (control & Control::MimgLod) != 0;
    info.has_offset = (control & Control::MimgOffset) != 0;
    info.is_unnormalized = (control & kImgUnorm) != 0;
    info.is_gather = is_gather;
    if (is_gather) {
        // For a gather, dmask names the component to fetch: 0b0100 has two trailing zeros and
        // selects component 2. ImageGather has already asserted that exactly one bit is set.
        info.gather_comp = static_cast<u32>(std::countr_zero(dmask)) & 3;
    } else {
        // The coarse-derivative sample carries its derivatives like the plain one.
        info.has_derivatives =
            (control & (Control::MimgDerivatives | Control::MimgCoarseDerivatives)) != 0;
    }
    // Only the low 16 bits are kept, so pc 0x12340 is recorded as 0x2340.
    info.pc = pc & 0xFFFF;

    const IR::Value handle = ImageHandleOf(inst);
    const IR::Value sampler = GetScalarQuad(IR::ScalarReg{inst.src[3].code * 4});

    // Four words are always read, plus one each for offset, compare reference and bias, and six
    // for derivatives. A sample with offset and compare uses 6 words, and the most possible is 4 +
    // 3 + 6 = 13, the size of the array below. A new address operand would have to raise both.
    const u32 words =
        4 + info.has_offset + info.is_depth + info.has_bias + (info.has_derivatives ? 6 : 0);
    const IR::VectorReg vaddr{inst.src[0].code};
    std::array<IR::Value, 13> address;
    for (u32 k = 0; k < address.size(); ++k) {
        // The opcode has a fixed operand list, so unused slots become 0.0. Registers past the
        // counted words are not read, which avoids making the shader depend on unrelated values.
        address[k] = k < words
                         ? IR::Value{ir.BitCastF32U32(ir.GetVectorReg(vaddr + static_cast<int>(k)))}
                         : IR::Value{ir.Imm32(0.0f)};
    }
    const auto group = [&](u32 first) {
        return ir.CompositeConstruct(address[first], address[first + 1], address[first + 2],
                                     address[first + 3]);
    };
    const IR::Value result = ir.InstFlags(IR::Opcode::ImageSampleRaw, info.raw, handle, sampler,
                                          group(0), group(4), group(8), address[12]);
    // A compared sample has one meaningful component, returned as a scalar; ImageSample relies on
    // that when it converts the result to F32. A compared gather still yields four values and
    // stays a composite.
    if (!is_gather && info.is_depth) {
        return ir.CompositeExtract(result, 0);
    }
    return result;
}

void Translator::ImageSample(const GcnInst& inst) {
    const u32 dmask = static_cast<u32>((inst.control >> kImgDmaskShift) & 0xF);
    const IR::Value result = EmitImageSample(inst, false);
    IR::VectorReg dest{inst.dst[0].code};
    // The comparison result is repeated in each enabled channel of the first three, and the fourth
    // reads 1.0. With dmask 0b1001 the first destination register gets the result and the second
    // 1.0.
    if (inst.control & Control::MimgCompare) {
        for (u32 i = 0; i < 3; ++i) {
            if (dmask & (1u << i)) {
                ir.SetVectorReg(dest, IR::F32{result});
                dest = dest + 1;
            }
        }
        if (dmask & 8) {
            ir.SetVectorReg(dest, ir.Imm32(1.0f));
        }
        return;
    }
    // Enabled components are packed without gaps: dmask 0b1010 puts component 1 in the first
    // destination register and component 3 in the next.
    for (u32 i = 0; i < 4; ++i) {
        if (dmask & (1u << i)) {
            ir.SetVectorReg(dest, IR::F32{ir.CompositeExtract(result, i)});
            dest = dest + 1;
        }
    }
}

void Translator::ImageGather(const GcnInst& inst) {
    const u32 dmask = static_cast<u32>((inst.control >> kImgDmaskShift) & 0xF);
    ASSERT_MSG(std::popcount(dmask) == 1, "Unexpected bits in gather dmask");
    // A compared gather has only the first component to choose, so any other selection is
    // rejected.
    ASSERT(!(inst.control & Control::MimgCompare) || (dmask & 1));
    const IR::Value result = EmitImageSample(inst, true);
    const IR::VectorReg dest{inst.dst[0].code};
    for (u32 i = 0; i < 4; ++i) {
        // All four registers are written, since dmask selected the source component here and is
        // not a write mask.
        ir.SetVectorReg(dest + static_cast<int>(i), IR::F32{ir.CompositeExtract(result, i)});
    }
}

// Reads four registers whatever the image's dimension, so a mip level or layer following the
// coordinates is included without being told apart here. Integer coordinates serve loads, stores
// and atomics; the LOD query takes floats.
IR::Value Translator::ImageCoordinates(const GcnInst& inst, bool as_float) {
    const IR::VectorReg vaddr{inst.src[0].code};
    std::array<IR::Value, 4> coords;
    for (u32 i = 0; i < 4; ++i) {
        const IR::U32 reg = ir.GetVectorReg(vaddr + static_cast<int>(i));
        coords[i] = as_float ? IR::Value{ir.BitCastF32U32(reg)} : IR::Value{reg};
    }
    return ir.CompositeConstruct(coords);
}

// Packs the enabled components into consecutive registers from dst[0], as ImageSample does. The
// mask is a parameter rather than read from the instruction because the LOD query narrows it
// first.
void Translator::WriteMasked(const GcnInst& inst, const IR::Value& result, u32 dmask) {
    IR::VectorReg dest{inst.dst[0].code};
    for (u32 i = 0; i < 4; ++i) {
        if (dmask & (1u << i)) {
            ir.SetVectorReg(dest, IR::U32F32{ir.CompositeExtract(result, i)});
            dest = dest + 1;
        }
    }
}

// Maps each opcode to a helper call with its component count, width and signedness. Opcodes
// outside the list go to LogMissingOpcode.
void Translator::EmitVectorMemory(const GcnInst& inst) {
    const auto load = [&](u32 count, bool typed, u32 bits = 32, bool is_signed = false) {
        BufferLoad(inst, count, typed, bits, is_signed);
    };
    const auto store = [&](u32 count, bool typed, u32 bits = 32) {
        BufferStore(inst, count, typed, bits);
    };
    const auto atomic = [&](AtomicOp op, bool is_64bit = false) {
        BufferAtomic(inst, static_cast<u32>(op), is_64bit);
    };
    const u32 dmask = static_cast<u32>((inst.control >> kImgDmaskShift) & 0xF);
    switch (inst.opcode) {
    // The MUBUF and MTBUF forms share a call because BufferInfo tells them apart by encoding.
    case Opcode::BUFFER_LOAD_FORMAT_X:
    case Opcode::TBUFFER_LOAD_FORMAT_X:
        return load(1, true);
    case Opcode::BUFFER_LOAD_FORMAT_XY:
    case Opcode::TBUFFER_LOAD_FORMAT_XY:
        return load(2, true);
    case Opcode::BUFFER_LOAD_FORMAT_XYZ:
    case Opcode::TBUFFER_LOAD_FORMAT_XYZ:
        return load(3, true);
    case Opcode::BUFFER_LOAD_FORMAT_XYZW:
    case Opcode::TBUFFER_LOAD_FORMAT_XYZW:
        return load(4, true);
    case Opcode::BUFFER_LOAD_UBYTE:
        return load(1, false, 8);
    case Opcode::BUFFER_LOAD_SBYTE:
        return load(1, false, 8, true);
    case Opcode::BUFFER_LOAD_USHORT:
        return load(1, false, 16);
    case Opcode::BUFFER_LOAD_SSHORT:
        return load(1, false, 16, true);
    case Opcode::BUFFER_LOAD_DWORD:
        return load(1, false);
    case Opcode::BUFFER_LOAD_DWORDX2:
        return load(2, false);
    case Opcode::BUFFER_LOAD_DWORDX3:
        return load(3, false);
    case Opcode::BUFFER_LOAD_DWORDX4:
        return load(4, false);
    case Opcode::BUFFER_STORE_FORMAT_X:
    case Opcode::TBUFFER_STORE_FORMAT_X:
        return store(1, true);
    case Opcode::BUFFER_STORE_FORMAT_XY:
    case Opcode::TBUFFER_STORE_FORMAT_XY:
        return store(2, true);
    case Opcode::BUFFER_STORE_FORMAT_XYZ:
    case Opcode::TBUFFER_STORE_FORMAT_XYZ:
        return store(3, true);
    case Opcode::BUFFER_STORE_FORMAT_XYZW:
    case Opcode::TBUFFER_STORE_FORMAT_XYZW:
        return store(4, true);
    case Opcode::BUFFER_STORE_BYTE:
        return store(1, false, 8);
    case Opcode::BUFFER_STORE_SHORT:
        return store(1, false, 16);
    case Opcode::BUFFER_STORE_DWORD:
        return store(1, false);
    case Opcode::BUFFER_STORE_DWORDX2:
        return store(2, false);
    case Opcode::BUFFER_STORE_DWORDX3:
        return store(3, false);
    case Opcode::BUFFER_STORE_DWORDX4:
        return store(4, false);
    case Opcode::BUFFER_ATOMIC_SWAP:
        return atomic(AtomicOp::Swap);
    case Opcode::BUFFER_ATOMIC_CMPSWAP:
        return atomic(AtomicOp::CmpSwap);
    case Opcode::BUFFER_ATOMIC_ADD:
        return atomic(AtomicOp::Add);
    case Opcode::BUFFER_ATOMIC_SMIN:
        return atomic(AtomicOp::SMin);
    case Opcode::BUFFER_ATOMIC_UMIN:
        return atomic(AtomicOp::UMin);
    case Opcode::BUFFER_ATOMIC_SMAX:
        return atomic(AtomicOp::SMax);
    case Opcode::BUFFER_ATOMIC_UMAX:
        return atomic(AtomicOp::UMax);
    case Opcode::BUFFER_ATOMIC_AND:
        return atomic(AtomicOp::And);
    case Opcode::BUFFER_ATOMIC_OR:
        return atomic(AtomicOp::Or);
    case Opcode::BUFFER_ATOMIC_XOR:
        return atomic(AtomicOp::Xor);
    case Opcode::BUFFER_ATOMIC_INC:
        return atomic(AtomicOp::Inc);
    case Opcode::BUFFER_ATOMIC_DEC:
        return atomic(AtomicOp::Dec);
    case Opcode::BUFFER_ATOMIC_FCMPSWAP:
        return atomic(AtomicOp::FCmpSwap);
    case Opcode::BUFFER_ATOMIC_FMIN:
        return atomic(AtomicOp::FMin);
    case Opcode::BUFFER_ATOMIC_FMAX:
        return atomic(AtomicOp::FMax);
    case Opcode::BUFFER_ATOMIC_SMIN_X2:
        return atomic(AtomicOp::SMin, true);
    case Opcode::BUFFER_ATOMIC_UMIN_X2:
        return atomic(AtomicOp::UMin, true);
    case Opcode::BUFFER_ATOMIC_SMAX_X2:
        return atomic(AtomicOp::SMax, true);
    case Opcode::BUFFER_ATOMIC_UMAX_X2:
        return atomic(AtomicOp::UMax, true);

    // The variants need no separate handling: EmitImageSample reads bias, LOD, compare, offset and
    // derivatives from the modifier bits in the control word, not from the opcode. Those bits must
    // therefore be set by the time the instruction arrives here.
    case Opcode::IMAGE_SAMPLE:
    case Opcode::IMAGE_SAMPLE_D:
    case Opcode::IMAGE_SAMPLE_L:
    case Opcode::IMAGE_SAMPLE_B:
    case Opcode::IMAGE_SAMPLE_LZ:
    case Opcode::IMAGE_SAMPLE_C:
    case Opcode::IMAGE_SAMPLE_C_LZ:
    case Opcode::IMAGE_SAMPLE_O:
    case Opcode::IMAGE_SAMPLE_D_O:
    case Opcode::IMAGE_SAMPLE_L_O:
    case Opcode::IMAGE_SAMPLE_B_O:
    case Opcode::IMAGE_SAMPLE_LZ_O:
    case Opcode::IMAGE_SAMPLE_C_O:
    case Opcode::IMAGE_SAMPLE_C_LZ_O:
    case Opcode::IMAGE_SAMPLE_CD:
        return ImageSample(inst);
    case Opcode::IMAGE_GATHER4:
    case Opcode::IMAGE_GATHER4_L:
    case Opcode::IMAGE_GATHER4_LZ:
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_LZ:
    case Opcode::IMAGE_GATHER4_O:
    case Opcode::IMAGE_GATHER4_LZ_O:
    case Opcode::IMAGE_GATHER4_C_O:
    case Opcode::IMAGE_GATHER4_C_LZ_O:
        return ImageGather(inst);
    case Opcode::IMAGE_LOAD:
    case Opcode::IMAGE_LOAD_MIP: {
        IR::ImageInstInfo info = ImageInfo(inst);
        // The register count is the same with or without a mip level; only this flag says that the
        // coordinates contain one.
        info.has_lod = inst.opcode == Opcode::IMAGE_LOAD_MIP;
        const IR::Value handle = ImageHandleOf(inst);
        const IR::Value result =
            ir.InstFlags(IR::Opcode::ImageRead, info.raw, handle, ImageCoordinates(inst, false),
                         IR::Value{}, IR::Value{});
        return WriteMasked(inst, result, dmask);
    }
    case Opcode::IMAGE_STORE:
    case Opcode::IMAGE_STORE_MIP: {
        IR::ImageInstInfo info = ImageInfo(inst);
        info.has_lod = inst.opcode == Opcode::IMAGE_STORE_MIP;
        const IR::Value handle = ImageHandleOf(inst);
        const IR::Value coords = ImageCoordinates(inst, false);
        IR::VectorReg source{inst.dst[0].code};
        std::array<IR::Value, 4> color;
        // Source registers are packed like load results, so the register advances only on an
        // enabled component. With dmask 0b0101 the first register supplies component 0, the second
        // component 2, and components 1 and 3 are written as 0.0.
        for (u32 i = 0; i < 4; ++i) {
            if (dmask & (1u << i)) {
                color[i] = ir.BitCastF32U32(ir.GetVectorReg(source));
                source = source + 1;
            } else {
                color[i] = ir.Imm32(0.0f);
            }
        }
        ir.InstFlags(IR::Opcode::ImageWrite, info.raw, handle, coords, IR::Value{}, IR::Value{},
                     ir.CompositeConstruct(color));
        return;
    }
    case Opcode::IMAGE_GET_RESINFO: {
        const IR::ImageInstInfo info = ImageInfo(inst);
        const IR::Value handle = ImageHandleOf(inst);
        const IR::U32 lod = ir.GetVectorReg(IR::VectorReg(inst.src[0].code));
        // The last operand tells the query whether the fourth component, the mip count, is wanted.
        const IR::Value result = ir.InstFlags(IR::Opcode::ImageQueryDimensions, info.raw, handle,
                                              lod, ir.Imm1((dmask & 8) != 0));
        return WriteMasked(inst, result, dmask);
    }
    case Opcode::IMAGE_GET_LOD: {
        const IR::ImageInstInfo info = ImageInfo(inst);
        const IR::Value handle = ImageHandleOf(inst);
        const IR::Value result =
            ir.InstFlags(IR::Opcode::ImageQueryLod, info.raw, handle, ImageCoordinates(inst, true));
        // An LOD query has just two components, so a dmask of 0b1111 is cut to 0b0011 before
        // anything is extracted.
        return WriteMasked(inst, result, dmask & 3);
    }
    case Opcode::IMAGE_ATOMIC_SWAP:
        return ImageAtomic(inst, IR::Opcode::ImageAtomicExchange32);
    case Opcode::IMAGE_ATOMIC_CMPSWAP:
        return ImageAtomic(inst, IR::Opcode::ImageAtomicCmpSwap32);
    case Opcode::IMAGE_ATOMIC_ADD:
        return ImageAtomic(inst, IR::Opcode::ImageAtomicIAdd32);
    case Opcode::IMAGE_ATOMIC_SMIN:
        return ImageAtomic(inst, IR::Opcode::ImageAtomicSMin32);
    case Opcode::IMAGE_ATOMIC_UMIN:
        return ImageAtomic(inst, IR::Opcode::ImageAtomicUMin32);
    case Opcode::IMAGE_ATOMIC_SMAX:
        return ImageAtomic(inst, IR::Opcode::ImageAtomicSMax32);
    case Opcode::IMAGE_ATOMIC_UMAX:
        return ImageAtomic(inst, IR::Opcode::ImageAtomicUMax32);
    case Opcode::IMAGE_ATOMIC_AND:
        return ImageAtomic(inst, IR::Opcode::ImageAtomicAnd32);
    case Opcode::IMAGE_ATOMIC_OR:
        return ImageAtomic(inst, IR::Opcode::ImageAtomicOr32);
    case Opcode::IMAGE_ATOMIC_XOR:
        return ImageAtomic(inst, IR::Opcode::ImageAtomicXor32);
    case Opcode::IMAGE_ATOMIC_INC:
        return ImageAtomic(inst, IR::Opcode::ImageAtomicInc32);
    case Opcode::IMAGE_ATOMIC_DEC:
        return ImageAtomic(inst, IR::Opcode::ImageAtomicDec32);
    case Opcode::IMAGE_ATOMIC_FMIN:
        return ImageAtomic(inst, IR::Opcode::ImageAtomicFMin32);
    case Opcode::IMAGE_ATOMIC_FMAX:
        return ImageAtomic(inst, IR::Opcode::ImageAtomicFMax32);
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::ImageAtomic(const GcnInst& inst, IR::Opcode opcode) {
    // Every image atomic, the exchange too, keeps the array and resource-size flags.
    const IR::ImageInstInfo info = ImageInfo(inst);
    const IR::Value handle = ImageHandleOf(inst);
    const IR::Value coords = ImageCoordinates(inst, false);
    const IR::VectorReg data_reg{inst.dst[0].code};
    const IR::U32 data = ir.GetVectorReg(data_reg);
    IR::Value result;
    switch (opcode) {
    // Compare and swap is the one image atomic with a second data register, which is read only
    // here so that other operations do not depend on it.
    case IR::Opcode::ImageAtomicCmpSwap32:
        result =
            ir.InstFlags(opcode, info.raw, handle, coords, data, ir.GetVectorReg(data_reg + 1));
        break;
    case IR::Opcode::ImageAtomicFMin32:
    case IR::Opcode::ImageAtomicFMax32:
        result = ir.InstFlags(opcode, info.raw, handle, coords, ir.BitCastF32U32(data));
        break;
    default:
        result = ir.InstFlags(opcode, info.raw, handle, coords, data);
        break;
    }
    // GLC is bit 13 for images. Bit 14, which is GLC for buffers, marks an array image here.
    if (inst.control & kImgGlc) {
        ir.SetVectorReg(data_reg, IR::U32F32{result});
    }
}

} // namespace Shader::Gcn
