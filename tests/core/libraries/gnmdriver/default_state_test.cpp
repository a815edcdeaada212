/*
 * Checks the register setup streams the graphics driver hands out against streams built here from
 * scratch. `Rows` is the shared source: `Expected` turns it into packets for one buffer letter,
 * and the tests compare those packets word by word with the driver's constant buffers and with the
 * blocks the init entries write into a game's buffer. The last test runs the constant buffers
 * through the command processor and reads the registers back. The entries depend on process-wide
 * Neo mode and SDK version, so tests set these around the calls.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <string_view>
#include <vector>
#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/process.h"
#include "support/pm4_builder.h"
#include "tests/core/libraries/gnmdriver/neo_scope.h"
#include "tests/render/amdgpu/liverpool_fixture.h"

using namespace Libraries::GnmDriver;

namespace {

using Test::NeoScope;

// The initial state as a table: register (or a packet name), values, the buffers that hold it.
struct Row {
    u32 reg;
    std::vector<u32> values;
    std::string_view in;
    // 0xDEADBEEF means "no difference", so that 0 stays usable as a real value: register 0x2D07
    // holds 0 in buffer A and 0x17 in the others.
    u32 a_value = 0xDEADBEEF; // buffer A's value where it differs
};
// Packet names share the `reg` field with register numbers. They stay below 0x2C00, the lowest
// register base used here, so the two cannot be confused.
constexpr u32 Clear = 1, Instances = 2;
// Row order is packet order: the comparison is word by word, so moving a row breaks the match even
// when the final register values would be the same. A row with several values writes consecutive
// registers in one packet.
const std::vector<Row> Rows = {
    {Clear, {0}, "ABCDE"},
    {0x2E16, {0xFFFFFFFF}, "ABCDE"},
    {0x2E17, {0xFFFFFFFF}, "ABCDE"},
    {0x2E19, {0xFFFFFFFF}, "BD"},
    {0x2E1A, {0xFFFFFFFF}, "BD"},
    {0x2E15, {0}, "ABCDE"},
    {0xA2F9, {0x2D}, "ABCDE"},
    {0xA282, {0x8}, "ABCDE"},
    {0xA280, {0x80008}, "ABCDE"},
    {0xA281, {0xFFFF0000}, "ABCDE"},
    {0xA204, {0}, "ABCDE"},
    {0xA206, {0x43F}, "ABCDE"},
    {0xA083, {0xFFFF}, "ABCDE"},
    {0xA317, {0x10}, "ABCDE"},
    {0xA2FA, {0x3F800000}, "ABCDE"},
    {0xA2FC, {0x3F800000}, "ABCDE"},
    {0xA2FB, {0x3F800000}, "ABCDE"},
    {0xA2FD, {0x3F800000}, "ABCDE"},
    {0xA202, {0xCC0010}, "ABCDE"},
    {0xA30E, {0xFFFFFFFF}, "ABCDE"},
    {0xA30F, {0xFFFFFFFF}, "ABCDE"},
    {Instances, {1}, "ABCDE"},
    {0x2C07, {0x1701FF}, "ABCDE", 0x1FF},
    {0x2C46, {0x1701FD}, "ABCDE", 0x1FF},
    {0x2C87, {0x1701FF}, "ABCDE", 0x1FF},
    {0x2CC7, {0x1701FD}, "ABCDE", 0x1FF},
    {0x2D07, {0x17}, "ABCDE", 0},
    {0x2D47, {0x1701FD}, "ABCDE", 0x1FF},
    {0x2C47, {0x1C}, "BCDE"},
    {0xA1B1, {0x2}, "ABCDE"},
    {0xA101, {0}, "ABCDE"},
    {0xA100, {0xFFFFFFFF}, "ABCDE"},
    {0xA103, {0}, "ABCDE"},
    {0xA284, {0}, "ABCDE"},
    {0xA290, {0}, "ABCDE"},
    {0xA2AE, {0}, "ABCDE"},
    {0xA102, {0}, "DE"},
    {0xA292, {0}, "ABCDE"},
    {0xA293, {0x6020000}, "ABCDE", 0x6000000},
    {0xA2F8, {0}, "ABCDE"},
    {0xA2DE, {0x1E9}, "ABCDE"},
    {0xA0EB, {0xFF00FF00, 0xFF00}, "BD"},
    {0xA295, {0x100, 0x100, 0x4}, "ABCDE"},
    {0xC200, {0xE0000000}, "ABCDE"},
    {0xC258, {0x6D007F}, "BD"},
    {0xA2AA, {0xFF}, "E"},
};

std::vector<u32> Expected(char buffer, bool clear_state = true, u32 a293 = 0) {
    ::Test::Pm4Builder b;
    for (const Row& row : Rows) {
        // A row belongs to a buffer when the buffer's letter occurs in `in`; "BD" rows are the
        // ones that appear for Neo mode only.
        if (row.in.find(buffer) == std::string_view::npos) {
            continue;
        }
        std::vector<u32> values = row.values;
        // Replaces the first value alone, which is enough because the rows with an `a_value` hold
        // a single value.
        if (buffer == 'A' && row.a_value != 0xDEADBEEF) {
            values[0] = row.a_value;
        }
        // Lets a caller override register 0xA293 whatever the table says; 0 means no override. The
        // 175 block needs it, being buffer A with 0x06020000 there.
        if (row.reg == 0xA293 && a293 != 0) {
            values[0] = a293;
        }
        if (row.reg == Clear) {
            // Without the clear packet the remaining rows still come out in order, which gives the
            // same words as cutting the first two dwords off the full stream.
            if (clear_state) {
                b.ClearState();
            }
        } else if (row.reg == Instances) {
            // The instance count has a packet of its own rather than a register write, hence the
            // separate branch.
            b.NumInstances(values[0]);
        } else if (row.reg == 0xC258) {
            // This register's offset dword is 0x40000258, not the plain 0xC258 - 0xC000 = 0x258,
            // so the general branch below would build a different word.
            b.SetRegs(::Test::Pm4Op::SetUconfigReg, 0x40000258, values);
        } else if (row.reg >= 0xC000) {
            // The branches run from the highest base down, so the first match is the right
            // register space. Offsets are relative to that base: 0xC200 becomes 0x200, 0xA2F9
            // becomes 0x2F9 and 0x2E16 becomes 0x216.
            b.SetRegs(::Test::Pm4Op::SetUconfigReg, row.reg - 0xC000, values);
        } else if (row.reg >= 0xA000) {
            b.SetRegs(::Test::Pm4Op::SetContextReg, row.reg - 0xA000, values);
        } else {
            b.SetRegs(::Test::Pm4Op::SetShReg, row.reg - 0x2C00, values);
        }
    }
    return b.Words();
}

std::vector<u32> Words(std::span<const u32> span) {
    return {span.begin(), span.end()};
}

TEST(InitialState, BuffersMatchTheRegisterTableWordByWord) {
    constexpr std::pair<InitialState, char> Buffers[] = {
        {InitialState::A, 'A'}, {InitialState::B, 'B'}, {InitialState::C, 'C'},
        {InitialState::D, 'D'}, {InitialState::E, 'E'}};
    // The lengths follow from the table: a single register takes 3 dwords (header, offset, value).
    // B is A's 117 plus three such rows (9), the two-value 0xA0EB row (4) and 0xC258 (3), which
    // gives 133. Checking them separately catches a row lost from both sides.
    constexpr u32 Lengths[] = {117, 133, 120, 136, 126};
    for (u32 i = 0; i < 5; i++) {
        SCOPED_TRACE(Buffers[i].second);
        const auto buffer = Words(InitialStateBuffer(Buffers[i].first));
        EXPECT_EQ(buffer.size(), Lengths[i]);
        EXPECT_EQ(buffer, Expected(Buffers[i].second));
    }
}

// Cases sit on both sides of each version boundary. Below 0x2000000 Neo mode makes no difference;
// from there to 0x3FFFFFF it picks B over C, and from 0x4000000 on D over E.
TEST(InitialState, SelectedBySdkVersionAndNeoMode) {
    struct Case {
        u32 sdk;
        bool neo;
        InitialState want;
    };
    constexpr Case Cases[] = {
        {0, false, InitialState::A},          {0x1FFFFFF, true, InitialState::A},
        {0x2000000, false, InitialState::C},  {0x2000000, true, InitialState::B},
        {0x3FFFFFF, false, InitialState::C},  {0x3FFFFFF, true, InitialState::B},
        {0x4000000, false, InitialState::E},  {0x4000000, true, InitialState::D},
        {0xFFFFFFFF, false, InitialState::E},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.sdk);
        EXPECT_EQ(SelectInitialState(c.sdk, c.neo), c.want);
    }
}

// The start common to the hardware-state blocks: 3 + 2 + 7 = 12 dwords. It already contains a
// clear packet, which is why the table's own is cut from the block that follows.
std::vector<u32> HardwarePrefix() {
    return ::Test::Pm4Builder{}
        .Type3(0x28, {0x80000000, 0x80000000})
        .ClearState()
        .Type3(0x58, {0x2EC47FC0, 0xFFFFFFFF, 0, 0, 0, 0xA})
        .Words();
}

/// A buffer the game filled with a pattern, so untouched dwords show.
std::vector<u32> GameBuffer(u32 dwords) {
    std::vector<u32> words(dwords);
    for (u32 i = 0; i < dwords; i++) {
        // The index in the low half makes every word different, so a word moved to another place
        // shows as well as one overwritten. A second call with the same size gives the expected
        // image of an untouched buffer.
        words[i] = 0xA5A50000 | i;
    }
    return words;
}

TEST(DefaultState, HardwareStateBlocks) {
    struct Case {
        const char* name;
        u32 (*call)(u32*, u32);
        bool neo;
        std::vector<u32> block;
    };
    // Drops the two dwords of the leading clear packet, since the prefix supplies it. The 175 case
    // asks `Expected` for a stream without that packet and so needs no cut.
    auto strip = [](std::vector<u32> v) { return std::vector<u32>(v.begin() + 2, v.end()); };
    const Case cases[] = {
        {"plain", sceGnmDrawInitDefaultHardwareState, false, strip(Expected('A'))},
        {"175", sceGnmDrawInitDefaultHardwareState175, false, Expected('A', false, 0x06020000)},
        {"200", sceGnmDrawInitDefaultHardwareState200, false, strip(Expected('C'))},
        {"200 neo", sceGnmDrawInitDefaultHardwareState200, true, strip(Expected('B'))},
        {"350", sceGnmDrawInitDefaultHardwareState350, false, strip(Expected('E'))},
        {"350 neo", sceGnmDrawInitDefaultHardwareState350, true, strip(Expected('D'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so its destructor returns the process to plain mode before the
        // next one, even when an assertion leaves the test early.
        NeoScope neo{c.neo};
        ASSERT_EQ(Libraries::Kernel::IsNeoModeEnabled(), c.neo);
        auto buffer = GameBuffer(300);
        // One dword short of the 256 needed: the entry answers 0 and must not have written a
        // partial block.
        EXPECT_EQ(c.call(buffer.data(), 255), 0u);
        EXPECT_EQ(buffer, GameBuffer(300));
        // With more room than needed the answer is still 256, the dwords used, which the caller
        // adds to its write position.
        ASSERT_EQ(c.call(buffer.data(), 300), 256u);
        auto expected = HardwarePrefix();
        expected.insert(expected.end(), c.block.begin(), c.block.end());
        const u32 nop_at = static_cast<u32>(expected.size());
        // One NOP pads the block to 256. For the plain block it sits at 12 + 115 = 127 with a body
        // of 255 - 127 = 128 dwords, so it ends at 127 + 1 + 128 = 256.
        expected.push_back(::Test::Type3Header(0x10, 255 - nop_at));
        expected.push_back(0);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
        // The filler's body beyond its first dword, and everything after 256, stay the game's.
        EXPECT_EQ(buffer[nop_at + 2], 0xA5A50000 | (nop_at + 2));
        EXPECT_EQ(buffer[256], 0xA5A50000u | 256);
    }
}

TEST(DefaultState, FillerPositionsAndThe175Difference) {
    // Zero-filled buffers make the filler bodies compare equal, so the search below finds
    // differences in written words alone.
    std::vector<u32> plain(256), old(256), newer(256);
    ASSERT_EQ(sceGnmDrawInitDefaultHardwareState(plain.data(), 256), 256u);
    ASSERT_EQ(sceGnmDrawInitDefaultHardwareState175(old.data(), 256), 256u);
    {
        NeoScope neo{true};
        ASSERT_EQ(sceGnmDrawInitDefaultHardwareState200(newer.data(), 256), 256u);
    }
    // The header's count field is the body length minus one: 128 gives 0x7F here. The Neo block is
    // longer, its NOP at 12 + 131 = 143 with a body of 112, hence 0x6F.
    EXPECT_EQ(plain[127], 0xC07F1000u);
    EXPECT_EQ(newer[143], 0xC06F1000u);
    std::vector<u32> differ;
    for (u32 i = 0; i < 256; i++) {
        if (plain[i] != old[i]) {
            differ.push_back(i);
        }
    }
    ASSERT_EQ(differ.size(), 1u);
    // In a register write the offset comes right before the value, so the word before the
    // difference names the register: 0x293.
    EXPECT_EQ(plain[differ[0] - 1], 0x293u);
    EXPECT_EQ(old[differ[0]], 0x06020000u);
}

TEST(DefaultState, ContextAndComputeBlocks) {
    struct Case {
        const char* name;
        bool neo;
        u32 size;
        u32 (*call)(u32*, u32);
        std::vector<u32> body;
        u32 nop_at;
    };
    const u32 mask[2] = {0xFF00FF00, 0x0000FF00};
    // Stream of the 32-dword block: 3 + 2 + 2 + 3 + 3 = 13 dwords, and 4 more in Neo mode for the
    // two-value mask write. These sums are the `nop_at` values in the cases.
    auto small = [&](bool neo) {
        ::Test::Pm4Builder b;
        b.Type3(0x28, {0x80000000, 0x80000000}).ClearState().NumInstances(1);
        b.SetContextReg(0x102, {0}).SetContextReg(0x202, {0x00CC0010});
        if (neo) {
            b.SetRegs(::Test::Pm4Op::SetContextReg, 0x0EB, mask);
        }
        return b.Words();
    };
    // Stream of the 256-dword block: 93 dwords common to both modes, then 3 for plain mode (96) or
    // 4 + 3 for Neo mode (100).
    auto large = [&](bool neo) {
        ::Test::Pm4Builder b;
        b.Type3(0x28, {0x80000000, 0x80000000}).ClearState();
        for (auto [reg, value] : std::vector<std::pair<u32, u32>>{
                 {0x2F9, 0x2D}, {0x282, 0x8}, {0x280, 0x00080008}, {0x281, 0xFFFF0000},
                 {0x204, 0}, {0x206, 0x43F}, {0x083, 0xFFFF}, {0x317, 0x10},
                 {0x2FA, 0x3F800000}, {0x2FC, 0x3F800000}, {0x2FB, 0x3F800000},
                 {0x2FD, 0x3F800000}, {0x202, 0x00CC0010}, {0x30E, 0xFFFFFFFF},
                 {0x30F, 0xFFFFFFFF}}) {
            b.SetContextReg(reg, {value});
        }
        b.NumInstances(1);
        for (auto [reg, value] : std::vector<std::pair<u32, u32>>{
                 {0x1B1, 0x2}, {0x101, 0}, {0x100, 0xFFFFFFFF}, {0x103, 0}, {0x284, 0},
                 {0x290, 0}, {0x2AE, 0}, {0x102, 0}, {0x292, 0}, {0x293, 0x06020000},
                 {0x2F8, 0}, {0x2DE, 0x1E9}}) {
            b.SetContextReg(reg, {value});
        }
        if (neo) {
            b.SetRegs(::Test::Pm4Op::SetContextReg, 0x0EB, mask);
        }
        b.SetContextReg(0x295, {0x100, 0x100, 0x4});
        if (neo) {
            b.SetUconfigReg(0x40000258, {0x006D007F});
        } else {
            b.SetContextReg(0x2AA, {0xFF});
        }
        return b.Words();
    };
    auto compute = [](bool neo) {
        ::Test::Pm4Builder b;
        std::vector<u32> regs{0x216, 0x217};
        if (neo) {
            regs.insert(regs.end(), {0x219, 0x21A});
        }
        for (const u32 reg : regs) {
            // Raw words, because the header 0xC0017602 has bit 1 set, the PM4 flag that addresses
            // the compute side.
            b.Raw(0xC0017602).Raw(reg).Raw(0xFFFFFFFF);
        }
        b.Raw(0xC0017602).Raw(0x215).Raw(0x170);
        b.Type3(0x58, {0x28000000, 0, 0, 0, 0, 0xA});
        return b.Words();
    };
    const Case cases[] = {
        {"32", false, 32, sceGnmDrawInitToDefaultContextState, small(false), 13},
        {"32 neo", true, 32, sceGnmDrawInitToDefaultContextState, small(true), 17},
        {"256", false, 256, sceGnmDrawInitToDefaultContextState400, large(false), 96},
        {"256 neo", true, 256, sceGnmDrawInitToDefaultContextState400, large(true), 100},
        {"compute", false, 256, sceGnmDispatchInitDefaultHardwareState, compute(false), 16},
        {"compute neo", true, 256, sceGnmDispatchInitDefaultHardwareState, compute(true), 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NeoScope neo{c.neo};
        ASSERT_EQ(Libraries::Kernel::IsNeoModeEnabled(), c.neo);
        auto buffer = GameBuffer(c.size + 1);
        // The context-state entries take their exact size and nothing else: one dword too many is
        // refused with the buffer untouched. The compute entry is left out of this check.
        if (c.call != sceGnmDispatchInitDefaultHardwareState) {
            EXPECT_EQ(c.call(buffer.data(), c.size + 1), 0u);
            EXPECT_EQ(buffer, GameBuffer(c.size + 1));
        }
        EXPECT_EQ(c.call(nullptr, c.size), 0u);
        ASSERT_EQ(c.call(buffer.data(), c.size), c.size);
        // Ties the hand-written position to the built stream, so a wrong number in the table fails
        // here and not as a puzzling filler mismatch.
        ASSERT_EQ(c.body.size(), c.nop_at);
        EXPECT_TRUE(std::equal(c.body.begin(), c.body.end(), buffer.begin()));
        EXPECT_EQ(buffer[c.nop_at], ::Test::Type3Header(0x10, c.size - c.nop_at - 1));
        EXPECT_EQ(buffer[c.nop_at + 1], 0u);
        EXPECT_EQ(buffer[c.nop_at + 2], 0xA5A50000 | (c.nop_at + 2));
    }
}

TEST(DefaultState, InternalContextStateFollowsTheSdkVersion) {
    std::vector<u32> buffer(256);
    // The last version before the change at 0x04000000. The size entry and the command entry must
    // switch together, since a caller reserves what the first one reports; 256 is refused while 32
    // is due.
    SetCompiledSdkVersion(0x03FFFFFF);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), 32u);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buffer.data(), 256), 0u);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buffer.data(), 32), 32u);
    SetCompiledSdkVersion(0x04000000);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), 256u);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buffer.data(), 256), 256u);
    // The version is process-wide, so it is set to 0 for the tests that run later.
    SetCompiledSdkVersion(0);
}

class DefaultStateOnGpu : public Test::LiverpoolFixture {};

TEST_F(DefaultStateOnGpu, RegistersMatchTheTableAfterTheCommandProcessorRanABuffer) {
    Start();
    for (const char name : std::string_view{"ABCDE"}) {
        SCOPED_TRACE(name);
        // Relies on the enumerators running from A to E without gaps, starting at 0.
        const auto which = static_cast<InitialState>(name - 'A');
        ASSERT_TRUE(gpu->SubmitGraphics(memory.Place(Words(InitialStateBuffer(which))), {}));
        ASSERT_TRUE(Sync());
        for (const Row& row : Rows) {
            // Skips the packet names, which have no register to read back, and the rows this
            // buffer does not hold. The same GPU runs the five buffers in turn, so a register
            // absent from one may keep an earlier value.
            if (row.reg < 0x2C00 || row.in.find(name) == std::string_view::npos) {
                continue;
            }
            for (u32 i = 0; i < row.values.size(); i++) {
                const u32 want =
                    name == 'A' && row.a_value != 0xDEADBEEF ? row.a_value : row.values[i];
                const u32 reg = row.reg + i;
                // Registers 0x2E00 to 0x2E4F are read from the first compute register set, indexed
                // from 0x2E00; the others come from the main register file.
                const u32 got = reg >= 0x2E00 && reg < 0x2E50 ? gpu->ComputeRegs(0)[reg - 0x2E00]
                                                               : gpu->regs[reg];
                EXPECT_EQ(got, want) << std::hex << reg;
            }
        }
    }
}

} // namespace
