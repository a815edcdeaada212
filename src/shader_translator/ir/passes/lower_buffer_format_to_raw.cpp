// Format loads and stores read and write memory through a data format, a number format and
// a component swizzle; the host has only raw buffer views. Each becomes raw loads or stores
// with unpacking or packing, number conversion and swizzle, by the formats of a typed
// instruction or of the buffer's descriptor as the translating draw holds it.
//
// When the descriptor's format word is read at draw time (run-time mode), the format is
// decoded in the shader. Every access stays within its element: formats whose elements are
// whole dwords are decoded (loads: 32-bit components, 16_16, 16_16_16_16 and 8_8_8_8;
// stores: 32-bit components), other formats are refused at run time: their loads read 0
// and their stores are aimed past every buffer, where robust buffer access drops them.

#include "common/assert.h"
#include "common/logging/log.h"
#include "render/amdgpu/pixel_format.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/number_conversion.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include <algorithm>
#include <array>
#include <optional>

namespace Shader::IR {

namespace {

using AmdGpu::NumberFormat;

/// An element index past every buffer: robust buffer access reads 0 there and drops stores.
constexpr u32 DroppedElement = 0x7FFFFFF0;

using AmdGpu::NumberConversion;

// Components per effective format: 10 gives 4 and 11 gives 2, while 0 and 15 give 0. The mask
// keeps the index inside the table.
u32 ComponentCount(u32 effective) {
    constexpr std::array<u32, 16> counts{0, 1, 1, 2, 1, 2, 3, 3, 4, 4, 4, 2, 4, 3, 4, 0};
    return counts[effective & 15];
}

// Everything the load and store paths need to know about a format, settled once by DeriveFormats
// so that both directions agree.
struct Formats {
    u32 data_format; ///< effective
    u32 count;
    NumberFormat unpack;
    NumberConversion conversion;
};

/// The number format the components unpack as. A buffer fetch has no number formats past Float:
/// it reads those as Float.
NumberFormat UnpackFormat(u32 number_format, u32 data_format) {
    const u32 fetched = std::min(number_format, static_cast<u32>(NumberFormat::Float));
    // The remap takes the data format as the instruction or descriptor states it, not the
    // effective one that DeriveFormats stores.
    return static_cast<NumberFormat>(AmdGpu::RemapNumberFormat(fetched, data_format));
}

Formats DeriveFormats(u32 data_format, u32 number_format) {
    Formats formats{};
    // From here on the switches in LoadComponents and StoreComponents see only the effective
    // format, while the number format and the conversion are still derived from the original
    // arguments.
    formats.data_format = AmdGpu::RemapDataFormat(data_format);
    if (formats.data_format == 15) {
        UNREACHABLE_MSG("Unsupported buffer data format: {}", formats.data_format);
    }
    formats.count = ComponentCount(formats.data_format);
    formats.unpack = UnpackFormat(number_format, data_format);
    formats.conversion = MapNumberConversion(data_format, number_format);
    if (AmdGpu::Is32BitComponents(formats.data_format)) {
        // Components of 32 bits are moved as they are, with no unpack step to interpret them, so
        // only formats that leave the bits alone may arrive here.
        ASSERT(formats.unpack == NumberFormat::Uint || formats.unpack == NumberFormat::Sint ||
               formats.unpack == NumberFormat::Float);
    }
    return formats;
}

using Swizzle = std::array<u32, 4>;

// Selectors 4 to 7 name components 0 to 3, the numbering of the shuffle in LowerBufferFormatInst.
// This switch takes the format before remapping.
Swizzle TypedSwizzle(u32 data_format) {
    switch (data_format) {
    case 1:
    case 2:
    case 4:
        // These formats have one component, and w repeats it instead of reading the unused fourth.
        return {4, 5, 6, 4};
    case 7:
        // The first three components are reversed here, and all four for format 8 below.
        return {6, 5, 4, 7};
    case 8:
        return {7, 6, 5, 4};
    default:
        return {4, 5, 6, 7};
    }
}

Swizzle DescriptorSwizzle(u32 word3) {
    // Four selectors of three bits each fill the low 12 bits. For example, low bits 0xFAC split
    // into 4, 5, 6 and 7, the identity. The data format goes along because the adjustment depends
    // on it.
    return AdjustDestinationSelectors(
        (word3 >> 15) & 15, {word3 & 7, (word3 >> 3) & 7, (word3 >> 6) & 7, (word3 >> 9) & 7});
}

/// The formats' raw load as up to four F32 components (unused ones 0.0).
std::array<F32, 4> LoadComponents(IREmitter& ir, const Formats& formats, const Value& handle,
                                  const Value& address, BufferInstInfo info) {
    // Components the format lacks keep this 0.0, so a selector that names one of them reads zero.
    std::array<F32, 4> comps{ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f)};
    Value loaded;
    switch (formats.data_format) {
    case 1:
        // The byte is zero-extended to a dword because the unpack works on dwords. It yields four
        // components, of which the loop at the end keeps only the first.
        loaded = ir.Unpack4x8(formats.unpack,
                              U32{ir.UConvert(32, ir.LoadBufferU8(handle, address, info))});
        break;
    case 2:
        loaded = ir.Unpack2x16(formats.unpack,
                               U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, info))});
        break;
    case 3:
        // Two 8-bit components share a 16-bit load. The upper two bytes of the dword are zero and
        // their components are ignored, since the count is 2.
        loaded = ir.Unpack4x8(formats.unpack,
                              U32{ir.UConvert(32, ir.LoadBufferU16(handle, address, info))});
        break;
    case 4:
    case 11:
    case 13:
    case 14:
        // The dwords are loaded as floats whatever the number format. Integer components travel as
        // bit patterns until ApplyReadNumberConversion handles them.
        loaded = ir.LoadBufferF32(static_cast<int>(formats.count), handle, address, info);
        break;
    case 5:
        loaded = ir.Unpack2x16(formats.unpack, U32{ir.LoadBufferU32(1, handle, address, info)});
        break;
    case 6:
        loaded = ir.Unpack10_11_11(formats.unpack, U32{ir.LoadBufferU32(1, handle, address, info)});
        break;
    case 9:
        loaded =
            ir.Unpack2_10_10_10(formats.unpack, U32{ir.LoadBufferU32(1, handle, address, info)});
        break;
    case 10:
        loaded = ir.Unpack4x8(formats.unpack, U32{ir.LoadBufferU32(1, handle, address, info)});
        break;
    case 12: {
        // Two dwords hold two halves each: the first gives components 0 and 1, the second 2 and 3.
        // All four are set here, so the common extraction below is skipped.
        const Value dwords = ir.LoadBufferU32(2, handle, address, info);
        const Value low = ir.Unpack2x16(formats.unpack, U32{ir.CompositeExtract(dwords, 0)});
        const Value high = ir.Unpack2x16(formats.unpack, U32{ir.CompositeExtract(dwords, 1)});
        for (u32 i = 0; i < 2; ++i) {
            comps[i] = F32{ir.CompositeExtract(low, i)};
            comps[i + 2] = F32{ir.CompositeExtract(high, i)};
        }
        return comps;
    }
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}", formats.data_format);
    }
    // A one-component 32-bit load returns a plain scalar that cannot be extracted from. The count
    // alone does not tell, because formats 1 and 2 also have one component but come out of their
    // unpack as vectors.
    if (formats.count == 1 && loaded.Type() == Type::F32) {
        comps[0] = F32{loaded};
    } else {
        for (u32 i = 0; i < formats.count; ++i) {
            comps[i] = F32{ir.CompositeExtract(loaded, i)};
        }
    }
    return comps;
}

void StoreComponents(IREmitter& ir, const Formats& formats, const Value& handle,
                     const Value& address, BufferInstInfo info, const std::array<F32, 4>& comps) {
    // Pads the unused inputs of the packers, so the bits dropped by the narrowing below are those
    // of zero components.
    const F32 zero = ir.Imm32(0.0f);
    // Handles two to four components. A count of 1 would fall into the four-component case, which
    // is why format 4 stores its scalar directly.
    const auto vector = [&](u32 count) {
        switch (count) {
        case 2:
            return ir.CompositeConstruct(comps[0], comps[1]);
        case 3:
            return ir.CompositeConstruct(comps[0], comps[1], comps[2]);
        default:
            return ir.CompositeConstruct(comps[0], comps[1], comps[2], comps[3]);
        }
    };
    switch (formats.data_format) {
    case 1:
        // The packer always builds a full dword. Component 0 lands in its low byte, the only part
        // the conversion to 8 bits keeps.
        ir.StoreBufferU8(
            handle, address,
            U8{ir.UConvert(
                8, ir.Pack4x8(formats.unpack, ir.CompositeConstruct(comps[0], zero, zero, zero)))},
            info);
        return;
    case 2:
        ir.StoreBufferU16(handle, address,
                          U16{ir.UConvert(16, ir.Pack2x16(formats.unpack,
                                                          ir.CompositeConstruct(comps[0], zero)))},
                          info);
        return;
    case 3:
        ir.StoreBufferU16(
            handle, address,
            U16{ir.UConvert(16, ir.Pack4x8(formats.unpack,
                                           ir.CompositeConstruct(comps[0], comps[1], zero, zero)))},
            info);
        return;
    case 4:
        ir.StoreBufferF32(1, handle, address, comps[0], info);
        return;
    case 11:
    case 13:
    case 14:
        ir.StoreBufferF32(static_cast<int>(formats.count), handle, address, vector(formats.count),
                          info);
        return;
    case 5:
        ir.StoreBufferU32(1, handle, address, ir.Pack2x16(formats.unpack, vector(2)), info);
        return;
    case 6:
        ir.StoreBufferU32(1, handle, address, ir.Pack10_11_11(formats.unpack, vector(3)), info);
        return;
    case 9:
        ir.StoreBufferU32(1, handle, address, ir.Pack2_10_10_10(formats.unpack, vector(4)), info);
        return;
    case 10:
        ir.StoreBufferU32(1, handle, address, ir.Pack4x8(formats.unpack, vector(4)), info);
        return;
    case 12: {
        // Mirror of the load: components 0 and 1 form the first dword, 2 and 3 the second, written
        // by a single two-dword store.
        const U32 low = ir.Pack2x16(formats.unpack, ir.CompositeConstruct(comps[0], comps[1]));
        const U32 high = ir.Pack2x16(formats.unpack, ir.CompositeConstruct(comps[2], comps[3]));
        ir.StoreBufferU32(2, handle, address, ir.CompositeConstruct(low, high), info);
        return;
    }
    default:
        UNREACHABLE_MSG("Unsupported buffer data format: {}", formats.data_format);
    }
}

/// The flat-buffer dword that holds descriptor word 3, when the resource takes it from there.
std::optional<u32> Word3Location(const BufferResource& buffer) {
    switch (buffer.source) {
    case SharpSource::UserData:
        // The four descriptor words lie in a row, so word 3 is three dwords after the first.
        return buffer.ud_offsets[0] + 3u;
    case SharpSource::WordByWord:
        // Bit 3 of the mask stands for word 3. If it is clear there is no slot to read, and the
        // caller fixes the format while translating.
        if ((buffer.override_mask & 8) != 0) {
            return buffer.ud_offsets[3];
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

/// Run-time decoding of a format word w3.
class RuntimeFormat {
public:
    RuntimeFormat(IREmitter& ir_, u32 word3_slot) : ir{ir_} {
        // Base and offset are only zeros. The slot put into the flags below is what tells which
        // flat-buffer dword is read, so the flags must be set for the read to mean word 3.
        const Value base = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u));
        word3 = ir.ReadConst(base, ir.Imm32(0u));
        word3.GetInst()->SetFlags(WithFlatbufSlot(0, word3_slot));
        // The same fields that LowerBufferFormatInst takes from a known word: data format in bits
        // 15 to 18, number format in bits 12 to 14.
        data_format = ir.BitFieldExtract(word3, ir.Imm32(15u), ir.Imm32(4u));
        number_format = ir.BitFieldExtract(word3, ir.Imm32(12u), ir.Imm32(3u));
    }

    U1 IsData(u32 format) { return ir.IEqual(data_format, ir.Imm32(format)); }
    U1 IsNumber(NumberFormat format) {
        return ir.IEqual(number_format, ir.Imm32(static_cast<u32>(format)));
    }
    // Both operands are computed before the choice, so the decoding is emitted without branches
    // and every candidate costs instructions in the shader.
    U32 Select(const U1& cond, const U32& a, const U32& b) { return U32{ir.Select(cond, a, b)}; }
    F32 Select(const U1& cond, const F32& a, const F32& b) { return F32{ir.Select(cond, a, b)}; }

    /// Dwords per element of the formats decoded here; 0 for a refused format.
    U32 LoadDwords() {
        // At most one comparison holds, so the nesting order does not matter. A format that
        // matches none falls through to 0.
        const U32 one_dword{Select(
            IsData(4), ir.Imm32(1u),
            Select(IsData(5), ir.Imm32(1u), Select(IsData(10), ir.Imm32(1u), ir.Imm32(0u))))};
        return Select(
            IsData(14), ir.Imm32(4u),
            Select(IsData(13), ir.Imm32(3u),
                   Select(IsData(12), ir.Imm32(2u), Select(IsData(11), ir.Imm32(2u), one_dword))));
    }
    U32 StoreDwords() {
        // Formats 5, 10 and 12 give 0 here although loads decode them, because the run-time store
        // writes whole 32-bit components and packs nothing.
        return Select(IsData(14), ir.Imm32(4u),
                      Select(IsData(13), ir.Imm32(3u),
                             Select(IsData(11), ir.Imm32(2u),
                                    Select(IsData(4), ir.Imm32(1u), ir.Imm32(0u)))));
    }

    /// Dword i of the element, or the dropped element beyond its dwords.
    U32 DwordAddress(const U32& address, const U32& dwords, u32 i) {
        // Format 11 has 2 dwords, so i = 0 and 1 give address and address + 1, while i = 2 and 3
        // give the dropped element. The address counts dwords, as the views used with it do.
        const U1 inside = ir.ILessThan(ir.Imm32(i), dwords, false);
        return Select(inside, U32{ir.IAdd(address, ir.Imm32(i))}, ir.Imm32(DroppedElement));
    }

    /// Components unpacked by the run-time number format from unpack(format) candidates.
    template <typename Unpack>
    std::array<F32, 4> ByNumberFormat(Unpack&& unpack, bool has_float, u32 count,
                                      NumberConversion snorm_nz) {
        // The result when no row below matches. Float has no row, so it must be the starting value
        // where the component size has a float form; otherwise Unorm stands in.
        std::array<F32, 4> comps = unpack(has_float ? NumberFormat::Float : NumberFormat::Unorm);
        struct Choice {
            NumberFormat run_time;
            NumberFormat unpack;
            NumberConversion conversion;
        };
        // Each row pairs the number format found at run time with how the bits are unpacked and
        // what is done afterwards. A Uscaled byte of 200 unpacks as the integer 200 and is then
        // converted to 200.0.
        const Choice choices[] = {
            {NumberFormat::Unorm, NumberFormat::Unorm, NumberConversion::None},
            {NumberFormat::Snorm, NumberFormat::Snorm, NumberConversion::None},
            {NumberFormat::Uscaled, NumberFormat::Uint, NumberConversion::UintToFloat},
            {NumberFormat::Sscaled, NumberFormat::Sint, NumberConversion::SintToFloat},
            {NumberFormat::Uint, NumberFormat::Uint, NumberConversion::None},
            {NumberFormat::Sint, NumberFormat::Sint, NumberConversion::None},
            {NumberFormat::SnormNz, NumberFormat::Sint, snorm_nz},
        };
        // The shader computes all candidates and keeps one. The run-time values in the table are
        // distinct, so at most one row replaces the starting value.
        for (const Choice& choice : choices) {
            const std::array<F32, 4> candidate = unpack(choice.unpack);
            const U1 is = IsNumber(choice.run_time);
            for (u32 i = 0; i < count; ++i) {
                comps[i] = Select(
                    is, ApplyReadNumberConversion(ir, candidate[i], choice.conversion), comps[i]);
            }
        }
        return comps;
    }

    IREmitter& ir;
    U32 word3;
    U32 data_format;
    U32 number_format;
};

void LowerRuntimeLoad(IREmitter& ir, Inst& inst, Info& info, u32 binding, u32 word3_slot) {
    // Bit n stands for binding n, so binding 5 sets 0x20. The mask records that this shader
    // decodes the buffer's format itself.
    info.dynamic_format_loads |= u64{1} << binding;
    const Value handle = inst.Arg(0);
    const U32 address{inst.Arg(1)};
    const auto flags = inst.Flags<BufferInstInfo>();
    RuntimeFormat format{ir, word3_slot};
    const U32 dwords = format.LoadDwords();
    std::array<F32, 4> raw{};
    // All four loads are emitted whatever the format, since the element size is known only in the
    // shader. Those beyond the element go to the dropped address.
    for (u32 i = 0; i < 4; ++i) {
        const U1 inside = ir.ILessThan(ir.Imm32(i), dwords, false);
        const F32 loaded{
            ir.LoadBufferF32(1, handle, format.DwordAddress(address, dwords, i), flags)};
        // Forces 0.0 beyond the element, so later steps do not depend on what the dropped load
        // returned.
        raw[i] = format.Select(inside, loaded, ir.Imm32(0.0f));
    }
    // The unpack operations take integers. The cast restores the loaded bits without changing
    // them.
    const U32 d0 = ir.BitCastU32F32(raw[0]);
    const U32 d1 = ir.BitCastU32F32(raw[1]);
    const auto pair_16 = [&](NumberFormat nf) {
        const Value low = ir.Unpack2x16(nf, d0);
        const Value high = ir.Unpack2x16(nf, d1);
        return std::array<F32, 4>{
            F32{ir.CompositeExtract(low, 0)}, F32{ir.CompositeExtract(low, 1)},
            F32{ir.CompositeExtract(high, 0)}, F32{ir.CompositeExtract(high, 1)}};
    };
    const auto four_8 = [&](NumberFormat nf) {
        const Value unpacked = ir.Unpack4x8(nf, d0);
        return std::array<F32, 4>{
            F32{ir.CompositeExtract(unpacked, 0)}, F32{ir.CompositeExtract(unpacked, 1)},
            F32{ir.CompositeExtract(unpacked, 2)}, F32{ir.CompositeExtract(unpacked, 3)}};
    };
    // Halves have a float form and bytes do not, hence the differing flag. The last argument is
    // the conversion for SnormNz at each width.
    const std::array<F32, 4> halves =
        format.ByNumberFormat(pair_16, true, 4, NumberConversion::SnormNz16);
    const std::array<F32, 4> bytes =
        format.ByNumberFormat(four_8, false, 4, NumberConversion::SnormNz8);
    const U1 is_16_16 = format.IsData(5);
    const U1 is_halves = ir.LogicalOr(format.IsData(12), is_16_16);
    const U1 is_bytes = format.IsData(10);
    std::array<F32, 4> comps{};
    for (u32 i = 0; i < 4; ++i) {
        // A 16_16 element has only the first dword's two halves.
        const F32 half = i < 2 ? halves[i] : format.Select(is_16_16, ir.Imm32(0.0f), halves[i]);
        // Raw dwords are what remains for the 32-bit formats. A refused format also ends up here,
        // with all four already 0.0 because its element size is 0.
        comps[i] = format.Select(is_bytes, bytes[i], format.Select(is_halves, half, raw[i]));
    }
    // A one-component element repeats its component for a w selector of 7.
    const F32 last = format.Select(format.IsData(4), comps[0], comps[3]);
    std::array<F32, 4> result{};
    for (u32 i = 0; i < 4; ++i) {
        // Selector i occupies three bits from bit 3 * i, so z is read from bits 6 to 8.
        const U32 selector = ir.BitFieldExtract(format.word3, ir.Imm32(i * 3), ir.Imm32(3u));
        // Starting value for the constant selectors: 1 gives 1.0, and every selector not matched
        // below gives 0.0.
        F32 value =
            format.Select(ir.IEqual(selector, ir.Imm32(1u)), ir.Imm32(1.0f), ir.Imm32(0.0f));
        // Selector 4 + c picks component c. With format 11, selector 6 picks the third component,
        // which is 0.0 because the element has only two dwords.
        for (u32 c = 0; c < 4; ++c) {
            value = format.Select(ir.IEqual(selector, ir.Imm32(4 + c)), c == 3 ? last : comps[c],
                                  value);
        }
        result[i] = value;
    }
    inst.ReplaceUsesWith(ir.CompositeConstruct(result[0], result[1], result[2], result[3]));
}

void LowerRuntimeStore(IREmitter& ir, Inst& inst, Info& info, u32 binding, u32 word3_slot) {
    info.dynamic_format_stores |= u64{1} << binding;
    const Value handle = inst.Arg(0);
    const U32 address{inst.Arg(1)};
    const F32x4 data{inst.Arg(2)};
    const auto flags = inst.Flags<BufferInstInfo>();
    RuntimeFormat format{ir, word3_slot};
    const U32 dwords = format.StoreDwords();
    // Four stores are always emitted. For format 13 the first three reach the element and the
    // fourth goes to the dropped address.
    for (u32 i = 0; i < 4; ++i) {
        ir.StoreBufferF32(1, handle, format.DwordAddress(address, dwords, i),
                          ir.CompositeExtract(data, i), flags);
    }
    // A store has no result to replace, so the format store itself has to go once the raw stores
    // are in place.
    inst.Invalidate();
}

} // namespace

// Picks the source of the formats: the instruction's own when it is typed, the shader's run-time
// decoding, or the descriptor's word 3 as known during translation. Only the first and last
// continue to the fixed lowering at the end.
void LowerBufferFormatInst(Block& block, Inst& inst, Info& info) {
    const bool is_load = inst.GetOpcode() == Opcode::LoadBufferFormatF32;
    const Value handle = inst.Arg(0);
    // Resource patching leaves every buffer access with the binding index of its resource,
    // null descriptors included; any other handle means the patching never reached it.
    ASSERT_MSG(handle.IsImmediate() && handle.Type() == Type::U32,
               "{} through a buffer handle that is not a binding index", inst.GetOpcode());
    const u32 binding = handle.U32();
    ASSERT_MSG(binding < info.buffers.size(), "{} through buffer binding {} of {}",
               inst.GetOpcode(), binding, info.buffers.size());
    const BufferResource& buffer = info.buffers[binding];
    const auto flags = inst.Flags<BufferInstInfo>();
    IREmitter ir{block, inst};

    u32 data_format = flags.data_format;
    u32 number_format = flags.number_format;
    Swizzle swizzle{};
    // A nonzero data format marks a typed instruction, which ignores the format and the selectors
    // of the descriptor.
    if (data_format != 0) {
        swizzle = TypedSwizzle(data_format);
    } else {
        const std::optional<u32> word3_slot = Word3Location(buffer);
        // Run-time decoding needs all of these: live descriptors, a format that may vary and a
        // known slot for word 3. If one is missing, the format is fixed into the shader.
        if (info.live_descriptors != 0 && buffer.format_may_vary == 1 && word3_slot) {
            if (is_load) {
                LowerRuntimeLoad(ir, inst, info, binding, *word3_slot);
            } else {
                LowerRuntimeStore(ir, inst, info, binding, *word3_slot);
            }
            return;
        }
        const u32 word3 = buffer.ReadSharp(info)[3];
        // A word 3 of 0x54000 gives data format 10 and number format 4.
        data_format = (word3 >> 15) & 15;
        number_format = (word3 >> 12) & 7;
        swizzle = DescriptorSwizzle(word3);
        // Format 0 describes no data. The load becomes four zeros, w included, without applying
        // the selectors, and the store disappears. This must come before DeriveFormats, whose
        // component count would be 0.
        if (data_format == 0) {
            LOG_WARNING(Render_Recompiler, "Skipping lowering for null buffer sharp");
            if (is_load) {
                const F32 zero = ir.Imm32(0.0f);
                inst.ReplaceUsesWith(ir.CompositeConstruct(zero, zero, zero, zero));
            } else {
                inst.Invalidate();
            }
            return;
        }
    }
    const Formats formats = DeriveFormats(data_format, number_format);
    const U32 address{inst.Arg(1)};
    const F32 zero = ir.Imm32(0.0f);
    const F32 one = ir.Imm32(1.0f);
    // The shuffle numbers these four values 0 to 3 and the components 4 to 7. That matches the
    // selector encoding, so selectors 0 and 1 give 0.0 and 1.0 without special handling.
    const Value constants = ir.CompositeConstruct(zero, one, zero, zero);
    if (is_load) {
        std::array<F32, 4> comps = LoadComponents(ir, formats, handle, address, flags);
        // Only components the format has are converted; the padding zeros stay as they are.
        for (u32 i = 0; i < formats.count; ++i) {
            comps[i] = ApplyReadNumberConversion(ir, comps[i], formats.conversion);
        }
        const Value components = ir.CompositeConstruct(comps[0], comps[1], comps[2], comps[3]);
        inst.ReplaceUsesWith(ir.CompositeShuffle(constants, components, swizzle[0], swizzle[1],
                                                 swizzle[2], swizzle[3]));
        return;
    }
    // Memory component m takes the data component of the first selector naming it.
    std::array<size_t, 4> inverse{0, 0, 0, 0};
    // With selectors {6, 5, 4, 7}, memory component 0 is named by the third selector, so
    // inverse[0] is 6 and it takes the data's z.
    for (u32 m = 0; m < 4; ++m) {
        for (u32 j = 0; j < 4; ++j) {
            if (swizzle[j] == 4 + m) {
                inverse[m] = 4 + j;
                // Stopping here makes the first selector win when several name the same component.
                // A component that none names keeps index 0 and is stored as 0.0.
                break;
            }
        }
    }
    const Value memory =
        ir.CompositeShuffle(constants, inst.Arg(2), inverse[0], inverse[1], inverse[2], inverse[3]);
    std::array<F32, 4> comps{zero, zero, zero, zero};
    for (u32 k = 0; k < formats.count; ++k) {
        // The conversion precedes packing, the reverse of the load, where unpacking comes first.
        comps[k] =
            ApplyWriteNumberConversion(ir, F32{ir.CompositeExtract(memory, k)}, formats.conversion);
    }
    StoreComponents(ir, formats, handle, address, flags, comps);
    inst.Invalidate();
}

void LowerBufferFormatInsts(Program& program, Info& info) {
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it;
            // The iterator moves on before the lowering replaces or invalidates the instruction it
            // pointed to.
            ++it;
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32) {
                LowerBufferFormatInst(*block, inst, info);
            }
        }
    }
}

} // namespace Shader::IR
