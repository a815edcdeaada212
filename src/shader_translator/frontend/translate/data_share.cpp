// DS: shared-memory reads, writes and atomics (scratch registers in pixel shaders), the lane
// swizzle, the append and consume counters, and the lane moves of the vector ALU.

#include "shader_translator/frontend/translate/data_share.h"
#include "common/assert.h"
#include "shader_translator/frontend/translate/translate.h"
#include "shader_translator/info.h"

namespace Shader::Gcn {

namespace {

// Turns one DS instruction, or one lane move, into IR operations on shared memory, counters and
// lanes. Translator::EmitDataShare builds a DataShare for the instruction, and its Emit picks a
// helper by opcode, passing the width, pairing, stride and whether a result is wanted. The helpers
// take operands through the translator or straight from vector registers and put results back the
// same way, so nothing outlives the instruction except the emitted IR. In the fragment stage plain
// reads and writes become moves to and from a scratch register. An opcode Emit doesn't know emits
// nothing and is logged by the caller.
struct DsFields {
    u32 offset0;
    u32 offset1;
    u32 offset; ///< both bytes: the single-address offset
    bool gds;

    explicit DsFields(const GcnInst& inst)
        : offset0{static_cast<u32>(inst.control & 0xFF)}, offset1{static_cast<u32>(
                                                              (inst.control >> 8) & 0xFF)},
          offset{static_cast<u32>(inst.control & 0xFFFF)}, gds{((inst.control >> 17) & 1) != 0} {}
};

// Works on a single instruction. Apart from the decoded fields its members are references to the
// translator, its emitter, the instruction and the stage info, so the object must not outlive that
// call.
class DataShare {
public:
    DataShare(Translator& t_, const GcnInst& inst_, const Info& info_)
        : t{t_}, ir{t_.ir}, inst{inst_}, info{info_}, fields{inst_} {}

    bool Emit();

private:
    // Takes a raw register number and not an operand, because 64-bit data needs the register after
    // the named one: add = 1 reaches the high word. Data goes through the operand decoding of
    // GetSrc instead.
    IR::U32 Reg(u32 reg, int add = 0) { return ir.GetVectorReg(IR::VectorReg{reg} + add); }
    // The offset is in bytes and is added as it stands, so the paired forms must scale their
    // element offsets before they call this.
    IR::U32 Address(u32 offset) {
        return IR::U32{ir.IAdd(t.GetSrc<IR::U32>(inst.src[0]), ir.Imm32(offset))};
    }
    IR::U32 Data(u32 i) { return t.GetSrc<IR::U32>(inst.src[i]); }
    void Result(const IR::U32& value) { t.SetDst(inst.dst[0], value); }

    void Atomic(bool returns);
    void CompareSwap(bool wide, bool returns);
    void Write(int bit_size, bool is_pair, bool stride64);
    void Read(int bit_size, bool is_pair, bool stride64);
    void Swizzle();
    void Counter(bool append);
    /// Pixel shaders keep a single 32-bit access at a multiple of 256 in a scratch register.
    u32 ScratchVgpr(int bit_size, bool is_pair) {
        // The low offset byte must be zero, which makes the whole offset a multiple of 256: 0x300
        // passes, 0x304 fails. The address operand plays no part, so the offset alone names the
        // register.
        ASSERT_MSG(bit_size == 32 && !is_pair && fields.offset0 == 0,
                   "Unexpected shared memory offset alignment: {}", fields.offset);
        return t.GetScratchVgpr(fields.offset);
    }

    Translator& t;
    IR::IREmitter& ir;
    const GcnInst& inst;
    const Info& info;
    DsFields fields;
};

// The returning and plain forms of an opcode emit the same operation; returns only decides whether
// the result reaches the destination register. Emit chooses the flag, and its case lists must stay
// in step with this switch, since an opcode listed there but not here ends in the UNREACHABLE.
void DataShare::Atomic(bool returns) {
    const IR::U32 address = Address(fields.offset);
    const bool gds = fields.gds;
    IR::U32U64 result;
    switch (inst.opcode) {
    case Opcode::DS_ADD_U32:
    case Opcode::DS_ADD_RTN_U32:
        result = ir.SharedAtomicIAdd(address, Data(1), gds);
        break;
    case Opcode::DS_SUB_U32:
    case Opcode::DS_SUB_RTN_U32:
        result = ir.SharedAtomicISub(address, Data(1), gds);
        break;
    case Opcode::DS_MIN_I32:
        // The flag before gds selects signed comparison: true for the I32 forms, false for the U32
        // forms. It matters for a value such as 0xFFFFFFFF, which is the smallest of a set as -1
        // but the largest as unsigned.
        result = ir.SharedAtomicIMin(address, Data(1), true, gds);
        break;
    case Opcode::DS_MAX_I32:
        result = ir.SharedAtomicIMax(address, Data(1), true, gds);
        break;
    case Opcode::DS_MIN_U32:
    case Opcode::DS_MIN_RTN_U32:
        result = ir.SharedAtomicIMin(address, Data(1), false, gds);
        break;
    case Opcode::DS_MAX_U32:
    case Opcode::DS_MAX_RTN_U32:
        result = ir.SharedAtomicIMax(address, Data(1), false, gds);
        break;
    case Opcode::DS_AND_B32:
    case Opcode::DS_AND_RTN_B32:
        result = ir.SharedAtomicAnd(address, Data(1), gds);
        break;
    case Opcode::DS_OR_B32:
    case Opcode::DS_OR_RTN_B32:
        result = ir.SharedAtomicOr(address, Data(1), gds);
        break;
    case Opcode::DS_XOR_B32:
    case Opcode::DS_XOR_RTN_B32:
        result = ir.SharedAtomicXor(address, Data(1), gds);
        break;
    case Opcode::DS_INC_U32:
        result = ir.SharedAtomicInc(address, gds);
        break;
    case Opcode::DS_DEC_U32:
        result = ir.SharedAtomicDec(address, gds);
        break;
    case Opcode::DS_ADD_U64:
        result = ir.SharedAtomicIAdd(address, t.GetSrc64<IR::U64>(inst.src[1]), gds);
        break;
    default:
        UNREACHABLE();
    }
    if (returns) {
        // Narrowing to U32 holds because the one 64-bit case, DS_ADD_U64, is dispatched with
        // returns false. A returning 64-bit atomic would need SetDst64 here, as CompareSwap does.
        Result(IR::U32{result});
    }
}

void DataShare::CompareSwap(bool wide, bool returns) {
    const IR::U32 address = Address(fields.offset);
    if (wide) {
        const IR::U64 compare = t.GetSrc64<IR::U64>(inst.src[1]);
        const IR::U64 value = t.GetSrc64<IR::U64>(inst.src[2]);
        // The instruction gives the compare value first and the new value second, while the IR
        // call takes the new value first. Both have the same type, so mixing them up would still
        // compile.
        const IR::U32U64 old = ir.SharedAtomicCmpSwap(address, value, compare, fields.gds);
        if (returns) {
            t.SetDst64(inst.dst[0], IR::U64{old});
        }
        return;
    }
    const IR::U32 compare = Data(1);
    const IR::U32 value = Data(2);
    const IR::U32U64 old = ir.SharedAtomicCmpSwap(address, value, compare, fields.gds);
    if (returns) {
        Result(IR::U32{old});
    }
}

void DataShare::Write(int bit_size, bool is_pair, bool stride64) {
    // Register numbers are kept instead of values so that store can fetch one or two registers by
    // width. data1 is used only by the paired forms.
    const u32 data0 = inst.src[1].code;
    const u32 data1 = inst.src[2].code;
    if (info.stage == HwStage::Fragment) {
        const u32 scratch = ScratchVgpr(bit_size, is_pair);
        ir.SetVectorReg(IR::VectorReg{scratch}, Reg(data0));
        return;
    }
    const auto store = [&](const IR::U32& address, u32 data) {
        switch (bit_size) {
        case 16:
            // Only the low 16 bits of the register are stored; the conversion drops the upper
            // half.
            ir.WriteShared(16, ir.UConvert(16, Reg(data)), address, fields.gds);
            break;
        case 32:
            ir.WriteShared(32, Reg(data), address, fields.gds);
            break;
        default:
            // The named register holds the low word and the next one the high word; Read splits a
            // loaded value in the same order.
            ir.WriteShared(64, ir.PackUint2x32(ir.CompositeConstruct(Reg(data), Reg(data, 1))),
                           address, fields.gds);
            break;
        }
    };
    if (!is_pair) {
        store(Address(fields.offset), data0);
        return;
    }
    // Paired offsets count elements, not bytes: shift 2 for 32-bit and 3 for 64-bit elements, plus
    // 6 when the stride is 64 elements. An offset of 3 becomes 3 << 2 = 12 bytes for a 32-bit
    // pair, 3 << 8 = 768 with the long stride, and 3 << 9 = 1536 for 64-bit elements with the long
    // stride.
    const u32 shift = (bit_size == 32 ? 2 : 3) + (stride64 ? 6 : 0);
    store(Address(fields.offset0 << shift), data0);
    store(Address(fields.offset1 << shift), data1);
}

void DataShare::Read(int bit_size, bool is_pair, bool stride64) {
    const u32 vdst = inst.dst[0].code;
    if (info.stage == HwStage::Fragment) {
        const u32 scratch = ScratchVgpr(bit_size, is_pair);
        ir.SetVectorReg(IR::VectorReg{vdst}, Reg(scratch));
        return;
    }
    // Loads one element into the registers from first on.
    const auto load = [&](const IR::U32& address, u32 first) {
        const IR::Value value = ir.LoadShared(bit_size, address, fields.gds);
        const IR::VectorReg reg = IR::VectorReg{vdst} + static_cast<int>(first);
        switch (bit_size) {
        case 16:
            // The conversion is unsigned, so a loaded 0x8000 becomes 0x00008000 and the upper half
            // of the register is cleared.
            ir.SetVectorReg(reg, IR::U32{ir.UConvert(32, value)});
            break;
        case 32:
            ir.SetVectorReg(reg, IR::U32{value});
            break;
        default: {
            const IR::Value halves = ir.UnpackUint2x32(IR::U64{value});
            ir.SetVectorReg(reg, IR::U32{ir.CompositeExtract(halves, 0)});
            ir.SetVectorReg(reg + 1, IR::U32{ir.CompositeExtract(halves, 1)});
            break;
        }
        }
    };
    if (!is_pair) {
        load(Address(fields.offset), 0);
        return;
    }
    const u32 shift = (bit_size == 32 ? 2 : 3) + (stride64 ? 6 : 0);
    load(Address(fields.offset0 << shift), 0);
    // A 64-bit element fills two registers, so the second one starts at vdst + 2; with 32-bit
    // elements it goes to vdst + 1.
    load(Address(fields.offset1 << shift), bit_size == 64 ? 2 : 1);
}

// Bit 15 of the offset chooses the mode. Clear, the offset holds three 5-bit masks that compute a
// source lane within a group of 32; set, its low byte holds four 2-bit selectors, one for each
// lane of a quad.
void DataShare::Swizzle() {
    const IR::U32 value = Data(0);
    const u32 offset = fields.offset;
    const auto imm = [&](u32 v) { return ir.Imm32(v); };
    if ((offset & 0x8000) == 0) {
        const u32 and_mask = offset & 0x1F;
        const u32 or_mask = (offset >> 5) & 0x1F;
        const u32 xor_mask = (offset >> 10) & 0x1F;
        // With every bit kept and none forced on, the source lane is just lane ^ xor_mask, which
        // has its own IR operation and needs no lane arithmetic.
        if (and_mask == 31 && or_mask == 0) {
            Result(ir.ShuffleXor(value, imm(xor_mask)));
            return;
        }
        const IR::U32 lane = ir.LaneId();
        // The lane number within its group of 32 goes through and, or, xor in that order. With and
        // 0x1E, or 1, xor 0 (offset 0x3E), lane 6 reads from lane 7. Lane 37 is 5 within its
        // group, becomes 4, then 5, and gets its 32 back below, so it reads from itself.
        const IR::U32 in_group{ir.BitwiseAnd(ir.BitwiseAnd(lane, imm(31)), imm(and_mask | 0xE0))};
        const IR::U32 mixed{ir.BitwiseXor(ir.BitwiseOr(in_group, imm(or_mask)), imm(xor_mask))};
        // The lane bits above the low five are put back unchanged, so a lane reads only from its
        // own group of 32.
        const IR::U32 index{ir.BitwiseOr(mixed, ir.BitwiseAnd(lane, imm(0xFFFFFFE0)))};
        Result(ir.Shuffle(value, index));
        return;
    }
    const u32 pattern = offset & 0xFF;
    // In these four patterns all selectors are equal, so the whole quad reads one lane, and the
    // low two bits name it: 0xAA & 3 = 2.
    if (pattern == 0x00 || pattern == 0x55 || pattern == 0xAA || pattern == 0xFF) {
        Result(ir.QuadBroadcast(value, imm(pattern & 3)));
        return;
    }
    const IR::U32 lane = ir.LaneId();
    // Two bits per selector, so the lane's place in its quad is doubled to give the bit position.
    // With pattern 0xB1, lane 5 is at place 1, shift 2, and selects 0; or-ed with the quad's base
    // 4 it reads from lane 4.
    const IR::U32 shift{ir.ShiftLeftLogical(ir.BitwiseAnd(lane, imm(3)), imm(1))};
    const IR::U32 select = ir.BitFieldExtract(imm(pattern), shift, imm(2));
    const IR::U32 index{ir.BitwiseOr(ir.BitwiseAnd(lane, imm(0xFFFFFFFC)), select)};
    Result(ir.Shuffle(value, index));
}

void DataShare::Counter(bool append) {
    // The upper half of M0 is a byte base. The instruction's byte offset is added and the sum
    // divided by 4 to give a counter index: M0 = 0x00100000 with offset 4 gives (16 + 4) >> 2 = 5.
    const IR::U32 base = ir.BitFieldExtract(ir.GetM0(), ir.Imm32(16u), ir.Imm32(16u));
    const IR::U32 counter{
        ir.ShiftRightLogical(ir.IAdd(base, ir.Imm32(fields.offset)), ir.Imm32(2u))};
    Result(append ? ir.DataAppend(counter) : ir.DataConsume(counter));
}

// Returns false, with nothing emitted, for an opcode outside the list; otherwise the helper has
// emitted the whole instruction. The helper arguments carry the meaning of the opcode name: ST64
// sets stride64, the 2 in READ2 or WRITE2 sets is_pair.
bool DataShare::Emit() {
    switch (inst.opcode) {
    case Opcode::DS_ADD_U32:
    case Opcode::DS_SUB_U32:
    case Opcode::DS_INC_U32:
    case Opcode::DS_DEC_U32:
    case Opcode::DS_MIN_I32:
    case Opcode::DS_MAX_I32:
    case Opcode::DS_MIN_U32:
    case Opcode::DS_MAX_U32:
    case Opcode::DS_AND_B32:
    case Opcode::DS_OR_B32:
    case Opcode::DS_XOR_B32:
    case Opcode::DS_ADD_U64:
        Atomic(false);
        return true;
    case Opcode::DS_ADD_RTN_U32:
    case Opcode::DS_SUB_RTN_U32:
    case Opcode::DS_MIN_RTN_U32:
    case Opcode::DS_MAX_RTN_U32:
    case Opcode::DS_AND_RTN_B32:
    case Opcode::DS_OR_RTN_B32:
    case Opcode::DS_XOR_RTN_B32:
        Atomic(true);
        return true;
    case Opcode::DS_CMPST_B32:
        CompareSwap(false, false);
        return true;
    case Opcode::DS_CMPST_B64:
        CompareSwap(true, false);
        return true;
    case Opcode::DS_CMPST_RTN_B32:
        CompareSwap(false, true);
        return true;
    case Opcode::DS_CMPST_RTN_B64:
        CompareSwap(true, true);
        return true;
    case Opcode::DS_WRITE_B32:
        Write(32, false, false);
        return true;
    case Opcode::DS_WRITE2_B32:
        Write(32, true, false);
        return true;
    case Opcode::DS_WRITE2ST64_B32:
        Write(32, true, true);
        return true;
    case Opcode::DS_WRITE_B16:
        Write(16, false, false);
        return true;
    case Opcode::DS_WRITE_B64:
        Write(64, false, false);
        return true;
    case Opcode::DS_WRITE2_B64:
        Write(64, true, false);
        return true;
    case Opcode::DS_WRITE2ST64_B64:
        Write(64, true, true);
        return true;
    case Opcode::DS_READ_B32:
        Read(32, false, false);
        return true;
    case Opcode::DS_READ2_B32:
        Read(32, true, false);
        return true;
    case Opcode::DS_READ2ST64_B32:
        Read(32, true, true);
        return true;
    case Opcode::DS_READ_U16:
        Read(16, false, false);
        return true;
    case Opcode::DS_READ_B64:
        Read(64, false, false);
        return true;
    case Opcode::DS_READ2_B64:
        Read(64, true, false);
        return true;
    case Opcode::DS_READ2ST64_B64:
        Read(64, true, true);
        return true;
    case Opcode::DS_SWIZZLE_B32:
        Swizzle();
        return true;
    case Opcode::DS_APPEND:
        Counter(true);
        return true;
    case Opcode::DS_CONSUME:
        Counter(false);
        return true;
    default:
        return false;
    }
}

} // Anonymous namespace

void Translator::EmitDataShare(const GcnInst& inst) {
    DataShare ds{*this, inst, info};
    if (!ds.Emit()) {
        LogMissingOpcode(inst);
    }
}

void EmitReadFirstLane(Translator& t, const GcnInst& inst) {
    t.SetDst(inst.dst[0], t.ir.ReadFirstLane(t.GetSrc<IR::U32>(inst.src[0])));
}

void EmitReadLane(Translator& t, const GcnInst& inst) {
    // The value must come from a vector register, since picking one lane has a meaning only for a
    // value that differs between lanes. The lane number may be any operand GetSrc accepts.
    ASSERT(inst.src[0].field == OperandField::Vgpr);
    const IR::U32 value = t.GetSrc<IR::U32>(inst.src[0]);
    t.SetDst(inst.dst[0], t.ir.ReadLane(value, t.GetSrc<IR::U32>(inst.src[1])));
}

void EmitWriteLane(Translator& t, const GcnInst& inst) {
    // The destination is an input too: its old value supplies the lanes that the write leaves
    // alone. Without this read they would lose their contents.
    const IR::U32 old = t.GetSrc<IR::U32>(inst.dst[0]);
    const IR::U32 value = t.GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 lane = t.GetSrc<IR::U32>(inst.src[1]);
    t.ir.SetVectorReg(IR::VectorReg{inst.dst[0].code}, t.ir.WriteLane(old, value, lane));
}

} // namespace Shader::Gcn
