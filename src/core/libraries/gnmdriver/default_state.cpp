/*
 * Builds the default GPU register state as PM4 packets and hands it out in two ways. WriteState
 * turns the rows of StateRows into packets, both for the five initial-state buffers, which are
 * exposed as spans, and for the hardware-state blocks, which are copied into the caller's command
 * buffer. The context-state blocks are composed separately by MakeContextBlock. These tables are
 * all computed at compile time, so at run time the entry points check the size, choose a block by
 * Neo mode or SDK version and copy it. The dispatch state alone is written packet by packet during
 * the call.
 */
#include "core/libraries/gnmdriver/default_state.h"
#include <algorithm>
#include <array>
#include "common/logging/log.h"
#include "core/libraries/gnmdriver/cmd_writer.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/process.h"

namespace Libraries::GnmDriver {

namespace {

using AmdGpu::PM4ItOpcode;

// Which buffers a row of the register table belongs to.
constexpr u8 InA = 1 << 0;
constexpr u8 InB = 1 << 1;
constexpr u8 InC = 1 << 2;
constexpr u8 InD = 1 << 3;
constexpr u8 InE = 1 << 4;
constexpr u8 InAll = InA | InB | InC | InD | InE;

// Both markers lie below ShRegBase (0x2C00), so they cannot be mistaken for a register offset.
constexpr u32 ClearStateRow = 0;
constexpr u32 NumInstancesRow = 1;

struct StateRow {
    u32 reg; ///< absolute dword offset, or one of the two packet rows above
    // How many of the three values are written, to consecutive registers from reg on. The unused
    // ones stay zero and never reach the packet.
    u8 count;
    std::array<u32, 3> values;
    u8 buffers;
    // Ends up in bits 28 to 31 of the offset dword: 0xC258 with index 4 is written as 0x40000258.
    u32 index = 0;
    /// Buffer A writes this in place of values[0] (when a_differs).
    bool a_differs = false;
    u32 a_value = 0;
};

// The initial state, in buffer order.
constexpr StateRow StateRows[] = {
    {ClearStateRow, 1, {0}, InAll},
    {0x2E16, 1, {0xFFFFFFFF}, InAll},
    {0x2E17, 1, {0xFFFFFFFF}, InAll},
    {0x2E19, 1, {0xFFFFFFFF}, InB | InD},
    {0x2E1A, 1, {0xFFFFFFFF}, InB | InD},
    {0x2E15, 1, {0}, InAll},
    {0xA2F9, 1, {0x2D}, InAll},
    {0xA282, 1, {0x8}, InAll},
    {0xA280, 1, {0x80008}, InAll},
    {0xA281, 1, {0xFFFF0000}, InAll},
    {0xA204, 1, {0}, InAll},
    {0xA206, 1, {0x43F}, InAll},
    {0xA083, 1, {0xFFFF}, InAll},
    {0xA317, 1, {0x10}, InAll},
    {0xA2FA, 1, {0x3F800000}, InAll},
    {0xA2FC, 1, {0x3F800000}, InAll},
    {0xA2FB, 1, {0x3F800000}, InAll},
    {0xA2FD, 1, {0x3F800000}, InAll},
    {0xA202, 1, {0xCC0010}, InAll},
    {0xA30E, 1, {0xFFFFFFFF}, InAll},
    {0xA30F, 1, {0xFFFFFFFF}, InAll},
    {NumInstancesRow, 1, {1}, InAll},
    {0x2C07, 1, {0x1701FF}, InAll, 0, true, 0x1FF},
    {0x2C46, 1, {0x1701FD}, InAll, 0, true, 0x1FF},
    {0x2C87, 1, {0x1701FF}, InAll, 0, true, 0x1FF},
    {0x2CC7, 1, {0x1701FD}, InAll, 0, true, 0x1FF},
    {0x2D07, 1, {0x17}, InAll, 0, true, 0},
    {0x2D47, 1, {0x1701FD}, InAll, 0, true, 0x1FF},
    {0x2C47, 1, {0x1C}, InB | InC | InD | InE},
    {0xA1B1, 1, {0x2}, InAll},
    {0xA101, 1, {0}, InAll},
    {0xA100, 1, {0xFFFFFFFF}, InAll},
    {0xA103, 1, {0}, InAll},
    {0xA284, 1, {0}, InAll},
    {0xA290, 1, {0}, InAll},
    {0xA2AE, 1, {0}, InAll},
    {0xA102, 1, {0}, InD | InE},
    {0xA292, 1, {0}, InAll},
    {0xA293, 1, {0x6020000}, InAll, 0, true, 0x6000000},
    {0xA2F8, 1, {0}, InAll},
    {0xA2DE, 1, {0x1E9}, InAll},
    {0xA0EB, 2, {0xFF00FF00, 0xFF00}, InB | InD},
    {0xA295, 3, {0x100, 0x100, 0x4}, InAll},
    {0xC200, 1, {0xE0000000}, InAll},
    {0xC258, 1, {0x6D007F}, InB | InD, 4},
    {0xA2AA, 1, {0xFF}, InE},
};

// A register row costs two dwords plus its values, a marker row two. Buffer A has 36 single-value
// rows (108), one three-value row (5) and both markers (4), which makes 117.
constexpr std::array<u32, 5> BufferLengths = {117, 133, 120, 136, 126};
constexpr u32 TotalLength = 117 + 133 + 120 + 136 + 126;

/// Writes buffer which; the 175 block is buffer A with the other PA_SC_MODE_CNTL_1 value.
constexpr u32 WriteState(u32* out, u32 which, bool clear_state, bool block_175 = false) {
    CmdWriter w{out};
    for (const StateRow& row : StateRows) {
        // Bit n of the mask stands for buffer n, in the order of InitialState, so the In constants
        // and that enum must keep the same order.
        if (!(row.buffers & (1u << which))) {
            continue;
        }
        std::array<u32, 3> values = row.values;
        // The 175 block keeps the table's 0x6020000 for register 0xA293 but takes buffer A's value
        // in every other row that differs.
        if (which == 0 && row.a_differs && !(block_175 && row.reg == 0xA293)) {
            values[0] = row.a_value;
        }
        if (row.reg == ClearStateRow) {
            // The hardware-state blocks pass false because their prefix already holds a ClearState
            // packet.
            if (clear_state) {
                w.Put(Type3(PM4ItOpcode::ClearState, 1)).Put(0);
            }
        } else if (row.reg == NumInstancesRow) {
            w.Put(Type3(PM4ItOpcode::NumInstances, 1)).Put(values[0]);
        } else {
            w.SetRegs(row.reg, std::span{values.data(), row.count}, 0, row.index);
        }
    }
    return w.Position();
}

struct StateTables {
    std::array<u32, TotalLength> buffers{};
    std::array<u32, 5> offsets{};

    // Packs the buffers without gaps, each starting where the previous one ended. A write past
    // TotalLength would not be a constant expression, so a table that outgrows it fails to
    // compile.
    constexpr StateTables() {
        u32 offset = 0;
        for (u32 i = 0; i < 5; i++) {
            offsets[i] = offset;
            offset += WriteState(buffers.data() + offset, i, true);
        }
    }
};

// Built at compile time; the lengths are checked against the table here.
constexpr StateTables Tables{};
// The offsets come out as 0, 117, 250, 370 and 506, and the last buffer ends at 632. Adding a row
// means updating both BufferLengths and TotalLength.
static_assert(Tables.offsets[1] == BufferLengths[0]);
static_assert(Tables.offsets[4] + BufferLengths[4] == TotalLength);
static_assert(Tables.offsets[2] - Tables.offsets[1] == BufferLengths[1]);
static_assert(Tables.offsets[3] - Tables.offsets[2] == BufferLengths[2]);
static_assert(Tables.offsets[4] - Tables.offsets[3] == BufferLengths[3]);

// The buffers the command processor reads in place: guest-visible program memory.
alignas(256) constinit const std::array<u32, TotalLength> InitialStateData = Tables.buffers;

constexpr u32 HardwareStateDwords = 256;

/// A hardware-state entry point's words: the prefix, a register block, and the filler NOP's
/// header and first body dword (its further body dwords stay the game's).
struct HardwareState {
    std::array<u32, HardwareStateDwords> words{};
    // Dwords to copy, which is less than the 256 reported to the caller: 129 for buffer A.
    u32 written = 0;
};

constexpr HardwareState MakeHardwareState(u32 which, bool block_175) {
    HardwareState state;
    CmdWriter w{state.words.data()};
    w.Put(Type3(PM4ItOpcode::ContextControl, 2)).Put(0x80000000).Put(0x80000000);
    w.Put(Type3(PM4ItOpcode::ClearState, 1)).Put(0);
    w.Put(Type3(PM4ItOpcode::AcquireMem, 6))
        .Put(0x2EC47FC0)
        .Put(0xFFFFFFFF)
        .Put(0)
        .Put(0)
        .Put(0)
        .Put(0xA);
    const u32 prefix = w.Position();
    // WriteState uses a writer of its own that starts behind the prefix, so this one has to skip
    // the dwords it reports.
    w.Skip(WriteState(state.words.data() + prefix, which, false, block_175));
    // Must be taken before NopTo, which moves the position to the end of the block. The 2 covers
    // the NOP's header and first body dword.
    state.written = w.Position() + 2;
    w.NopTo(HardwareStateDwords);
    return state;
}

// A, the 175 block, B, C, D, E.
constexpr std::array<HardwareState, 6> HardwareStates = {
    MakeHardwareState(0, false), MakeHardwareState(0, true),  MakeHardwareState(1, false),
    MakeHardwareState(2, false), MakeHardwareState(3, false), MakeHardwareState(4, false)};
// For A, 12 prefix dwords and 115 state dwords (117 less ClearState) put the NOP at 127. Its body
// is 256 - 127 - 1 = 128 dwords, stored as 127 (0x7F).
static_assert(HardwareStates[0].words[127] == 0xC07F1000 && HardwareStates[2].words[143] == 0xC06F1000);

// A reservation larger than 256 is accepted, but only the first 256 dwords are accounted for. On
// refusal nothing is written.
u32 WriteHardwareState(u32* cmdbuf, u32 size, const HardwareState& state) {
    if (!cmdbuf || size < HardwareStateDwords) {
        return 0;
    }
    std::copy_n(state.words.begin(), state.written, cmdbuf);
    return HardwareStateDwords;
}

struct ContextBlock {
    std::array<u32, 256> words{};
    u32 length = 0;
    // Position of the closing NOP's header, which also marks how much WriteContextBlock copies.
    u32 nop_at = 0;
};

// Length is 32 for the short block; any other value takes the full register list, which needs the
// 256 dwords of words.
constexpr ContextBlock MakeContextBlock(u32 length, bool neo) {
    ContextBlock block;
    block.length = length;
    CmdWriter w{block.words.data()};
    w.Put(Type3(PM4ItOpcode::ContextControl, 2)).Put(0x80000000).Put(0x80000000);
    w.Put(Type3(PM4ItOpcode::ClearState, 1)).Put(0);
    const u32 color_mask[2] = {0xFF00FF00, 0x0000FF00};
    if (length == 32) {
        w.Put(Type3(PM4ItOpcode::NumInstances, 1)).Put(1);
        w.SetReg(0xA102, 0).SetReg(0xA202, 0x00CC0010);
        if (neo) {
            w.SetRegs(0xA0EB, color_mask);
        }
    } else {
        w.SetReg(0xA2F9, 0x2D).SetReg(0xA282, 0x8).SetReg(0xA280, 0x00080008);
        w.SetReg(0xA281, 0xFFFF0000).SetReg(0xA204, 0).SetReg(0xA206, 0x43F);
        w.SetReg(0xA083, 0xFFFF).SetReg(0xA317, 0x10);
        w.SetReg(0xA2FA, 0x3F800000).SetReg(0xA2FC, 0x3F800000);
        w.SetReg(0xA2FB, 0x3F800000).SetReg(0xA2FD, 0x3F800000);
        w.SetReg(0xA202, 0x00CC0010).SetReg(0xA30E, 0xFFFFFFFF).SetReg(0xA30F, 0xFFFFFFFF);
        w.Put(Type3(PM4ItOpcode::NumInstances, 1)).Put(1);
        w.SetReg(0xA1B1, 0x2).SetReg(0xA101, 0).SetReg(0xA100, 0xFFFFFFFF).SetReg(0xA103, 0);
        w.SetReg(0xA284, 0).SetReg(0xA290, 0).SetReg(0xA2AE, 0).SetReg(0xA102, 0);
        w.SetReg(0xA292, 0).SetReg(0xA293, 0x06020000).SetReg(0xA2F8, 0).SetReg(0xA2DE, 0x1E9);
        if (neo) {
            w.SetRegs(0xA0EB, color_mask);
        }
        const u32 vtx_reuse[3] = {0x100, 0x100, 0x4};
        w.SetRegs(0xA295, vtx_reuse);
        // Neo and the base model end with different registers here, but both packets take three
        // dwords. The four-dword color mask is therefore the whole difference in length.
        if (neo) {
            const u32 value[1] = {0x006D007F};
            w.SetRegs(0xC258, value, 0, 4);
        } else {
            w.SetReg(0xA2AA, 0xFF);
        }
    }
    block.nop_at = w.Position();
    w.NopTo(length);
    return block;
}

constexpr std::array<ContextBlock, 4> ContextBlocks = {
    MakeContextBlock(32, false), MakeContextBlock(32, true), MakeContextBlock(256, false),
    MakeContextBlock(256, true)};
// The short block reaches dword 13, or 17 with the color mask. From 13, the NOP body is 32 - 13 -
// 1 = 18 dwords, stored as 17 (0x11).
static_assert(ContextBlocks[0].words[13] == 0xC0111000 && ContextBlocks[1].words[17] == 0xC00D1000);
static_assert(ContextBlocks[2].words[96] == 0xC09E1000 && ContextBlocks[3].words[100] == 0xC09A1000);

// Unlike the hardware state, the size must match exactly, so a larger reservation is refused too.
u32 WriteContextBlock(u32* cmdbuf, u32 size, u32 length) {
    if (!cmdbuf || size != length) {
        return 0;
    }
    // ContextBlocks is ordered by length first and Neo second: 256 dwords on Neo gives 2 + 1 = 3.
    const ContextBlock& block =
        ContextBlocks[(length == 256 ? 2 : 0) + (Kernel::IsNeoModeEnabled() ? 1 : 0)];
    // The final NOP's body after its first dword is the game's.
    std::copy_n(block.words.begin(), block.nop_at + 2, cmdbuf);
    return length;
}

bool LargeContextState() {
    return CompiledSdkVersion() >= 0x04000000;
}

} // namespace

// Neo makes no difference below 0x2000000. Version 0x3500000 on the base model gives C, and
// 0x4000000 is the first to give E.
InitialState SelectInitialState(u32 sdk_version, bool neo) {
    if (sdk_version < 0x2000000) {
        return InitialState::A;
    }
    if (sdk_version <= 0x3FFFFFF) {
        return neo ? InitialState::B : InitialState::C;
    }
    return neo ? InitialState::D : InitialState::E;
}

// The view points into static storage and needs no release. For B it covers 133 dwords from offset
// 117. Count is not a buffer and must not be passed.
std::span<const u32> InitialStateBuffer(InitialState which) {
    const u32 i = static_cast<u32>(which);
    return std::span{InitialStateData}.subspan(Tables.offsets[i], BufferLengths[i]);
}

std::span<const u32> InitialStateStorage() {
    return InitialStateData;
}

u32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    return WriteHardwareState(cmdbuf, size, HardwareStates[0]);
}

u32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size) {
    return WriteHardwareState(cmdbuf, size, HardwareStates[1]);
}

// Entries 2 and 3 are built from buffers B and C; the 350 variant uses D and E in the same way.
u32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size) {
    return WriteHardwareState(cmdbuf, size, HardwareStates[Kernel::IsNeoModeEnabled() ? 2 : 3]);
}

u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size) {
    return WriteHardwareState(cmdbuf, size, HardwareStates[Kernel::IsNeoModeEnabled() ? 4 : 5]);
}

u32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    if (!cmdbuf || size < HardwareStateDwords) {
        return 0;
    }
    const bool neo = Kernel::IsNeoModeEnabled();
    CmdWriter w{cmdbuf};
    // Shader type 1 goes into the headers of the register writes, marking them as compute packets.
    constexpr u32 Compute = 1;
    w.SetReg(0x2E16, 0xFFFFFFFF, Compute).SetReg(0x2E17, 0xFFFFFFFF, Compute);
    if (neo) {
        w.SetReg(0x2E19, 0xFFFFFFFF, Compute).SetReg(0x2E1A, 0xFFFFFFFF, Compute);
    }
    w.SetReg(0x2E15, 0x170, Compute);
    w.Put(Type3(PM4ItOpcode::AcquireMem, 6)).Put(0x28000000).Put(0).Put(0).Put(0).Put(0).Put(0xA);
    // The packets end at dword 16, or 22 on Neo. The NOP covers the rest up to 256, and its body
    // after the first dword is left untouched.
    w.NopTo(HardwareStateDwords);
    return HardwareStateDwords;
}

u32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size) {
    return WriteContextBlock(cmdbuf, size, 32);
}

u32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size) {
    return WriteContextBlock(cmdbuf, size, 256);
}

u32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size) {
    // Shares its test with sceGnmDrawInitToDefaultContextStateInternalSize, so the size reported
    // there is the one accepted here.
    return WriteContextBlock(cmdbuf, size, LargeContextState() ? 256 : 32);
}

u32 sceGnmDrawInitToDefaultContextStateInternalSize() {
    return LargeContextState() ? 256 : 32;
}

} // namespace Libraries::GnmDriver
