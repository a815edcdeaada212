// The jitter caves run over the game's real site bytes: the point sequence and its restart, the
// game's own choice while off, the tag in the phase vector, and the registers each cave keeps.

#include "hook_fixture.h"
#include "support/cave_check.h"
#include "support/hook_harness.h"
#include <bit>
#include <cstring>
#include <gtest/gtest.h>

namespace Test {
namespace {

using Core::DlssJitter::Block;

// The return lies 20 bytes after the site, just past the game instructions that choose the
// offsets. The cave has to do their work itself.
constexpr u64 OffsetSite = 0x472994;
constexpr u64 OffsetReturn = 0x4729A8;
// These 8 bytes are a single instruction, the store of the phase vector.
constexpr u64 IndexSite = 0x472252;
constexpr u64 IndexReturn = 0x47225A;

class DlssJitterTest : public HookTest {
protected:
    // The game's bytes must be in the image before the hooks go in, because they are compared
    // first. The jumps at the two return addresses hand control back to the harness, so a run
    // covers the cave and nothing of the game after it.
    void Install() {
        image.Place(Core::DlssJitter::HookCode());
        image.PlaceJump(OffsetReturn, harness.Exit());
        image.PlaceJump(IndexReturn, harness.Exit());
        Core::DlssJitter::Install(image.Base(), image.Size());
        block = Core::DlssJitter::GetBlock();
        ASSERT_NE(block, nullptr);
    }

    /// The offset site with the game's phase value; xmm0 and xmm2 are the game's offsets.
    CpuState Offset(u32 phase) {
        // Element 2 is at byte 8, where the game's code compares the phase with 1.
        phase_object[2] = phase;
        CpuState in;
        in.gpr[CpuState::Rdx] = reinterpret_cast<uintptr_t>(phase_object);
        in.gpr[CpuState::Rax] = 0xAAAA;
        // Every lane has its own value, so a result shows which register and lane it was copied
        // from.
        in.SetFloats(0, 10, 11, 12, 13);
        in.SetFloats(2, 20, 21, 22, 23);
        return harness.Run(image.At(OffsetSite), in);
    }

    /// The index site storing a phase vector whose lane 0 is the given value.
    CpuState Index(float lane0) {
        CpuState in;
        // The store goes to rbp - 0x820, which is frame + 0xE0 and so inside the buffer.
        in.gpr[CpuState::Rbp] = reinterpret_cast<uintptr_t>(frame + 0x900);
        in.gpr[CpuState::Rsi] = 0x5151;
        in.gpr[CpuState::Rdx] = 0xD0D0;
        in.rflags = 0x1; // carry set: the cave keeps it
        in.SetFloats(0, lane0, 5, 6, 99);
        return harness.Run(image.At(IndexSite), in);
    }

    SyntheticImage image;
    HookHarness harness;
    Block* block = nullptr;
    u32 phase_object[4] = {};
    alignas(16) u8 frame[0xA00] = {};
};

TEST_F(DlssJitterTest, EachNewPhaseTakesTheNextPointAndTheSequenceRestarts) {
    Install();
    Core::DlssJitter::SetPhaseCount(8);
    std::vector<u32> used;
    for (int change = 0; change < 16; ++change) {
        // The phase alternates 1, 0, 1, 0, so each pass is a change and must take a new point.
        const u32 phase = change % 2 == 0 ? 1 : 0;
        const CpuState out = Offset(phase);
        // The block keeps one index per phase, so the point in use can be looked up later by the
        // phase alone.
        const u32 index = block->index[phase == 1 ? 1 : 0];
        used.push_back(index);
        EXPECT_EQ(out.gpr[CpuState::Rdx], index);
        EXPECT_EQ(out.Float(1, 0), block->offset[index][0]);
        EXPECT_EQ(out.Float(0, 0), block->offset[index][1]);
        EXPECT_EQ(out.xmm[0][1], 0u) << "scalar load";
        EXPECT_EQ(out.gpr[CpuState::Rax], 0xAAAAu);
        // The same phase again keeps its point.
        EXPECT_EQ(Offset(phase).gpr[CpuState::Rdx], index);
    }
    // The position advances before it is used, so the first point is 1; point 0 comes up only
    // after 7, when the count of 8 is reached.
    EXPECT_EQ(used, (std::vector<u32>{1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0}));
}

TEST_F(DlssJitterTest, ALowerCountRestartsAtZeroAndZeroGivesTheGamesOwnChoice) {
    Install();
    Core::DlssJitter::SetPhaseCount(8);
    for (u32 phase : {1u, 0u, 1u, 0u, 1u}) {
        Offset(phase);
    }
    ASSERT_EQ(block->position, 5u);
    Core::DlssJitter::SetPhaseCount(4);
    // The next position would be 6, beyond the new count of 4, so it goes back to 0. Wrapping by
    // remainder would give 2 instead.
    Offset(0);
    EXPECT_EQ(block->index[0], 0u);

    Core::DlssJitter::SetPhaseCount(0);
    const CpuState one = Offset(1);
    EXPECT_FLOAT_EQ(one.Float(1, 0), 10.0f) << "xmm1 = xmm0";
    EXPECT_FLOAT_EQ(one.Float(0, 0), 20.0f) << "xmm0 = xmm2";
    EXPECT_EQ(block->index[1], Core::DlssJitter::NoPoint);
    const CpuState other = Offset(0);
    EXPECT_FLOAT_EQ(other.Float(1, 3), 23.0f) << "xmm1 = xmm2";
    EXPECT_FLOAT_EQ(other.Float(0, 0), 10.0f) << "xmm0 unchanged";
    EXPECT_EQ(block->index[0], Core::DlssJitter::NoPoint);
    // The value 2 matches neither phase, so none is remembered as current while the points are
    // off.
    EXPECT_EQ(block->last_parity, 2u);
}

TEST_F(DlssJitterTest, TheOffsetsAreTheHaltonPointsAndTheTagsNameThem) {
    // (1 - 2 h2(n), 2 h3(n) - 1) for n = 1..8, as Python's radical inverse gives them.
    const float want[8][2] = {{0.0f, -0.3333333333f},  {0.5f, 0.3333333333f},
                              {-0.5f, -0.7777777778f}, {0.75f, -0.1111111111f},
                              {-0.25f, 0.5555555556f}, {0.25f, -0.5555555556f},
                              {-0.75f, 0.1111111111f}, {0.875f, 0.7777777778f}};
    Install();
    // Entry i belongs to n = i + 1. For i = 2, n is 3: h2 = 3/4 gives 1 - 1.5 = -0.5, and h3 = 1/9
    // gives 2/9 - 1 = -0.7778.
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(block->offset[i][0], want[i][0]) << i;
        EXPECT_FLOAT_EQ(block->offset[i][1], want[i][1]) << i;
    }
    // Tags carry the point number plus one, which leaves 0 free to mean that there is no point.
    for (u32 i = 0; i < Core::DlssJitter::MaxPoints; ++i) {
        EXPECT_EQ(Core::DlssJitter::PointOfTag(block->tag[i]), i + 1);
    }
    // NoPoint is itself a valid index into the tag table, and its entry holds 0.
    EXPECT_EQ(block->tag[Core::DlssJitter::NoPoint], 0.0f);
    EXPECT_EQ(Core::DlssJitter::PointOfTag(0.0f), 0u);
}

TEST_F(DlssJitterTest, TheIndexCaveTagsLaneThreeAndKeepsEverythingElse) {
    Install();
    // Different points for the two phases show which slot the cave reads. A tag is (index + 1) /
    // 1024, so 4 gives 5/1024 and 9 gives 10/1024. Lane 0 selects the slot: 2 for phase 1, 1 for
    // phase 0, while 0 leaves lane 3 at its 99.
    block->index[0] = 4;
    block->index[1] = 9;
    struct Case {
        const char* name;
        float lane0;
        float want_lane3;
    };
    const Case cases[] = {
        {"phase 1", 2.0f, 10.0f / 1024.0f},
        {"phase 0", 1.0f, 5.0f / 1024.0f},
        {"no phase", 0.0f, 99.0f},
    };
    u8* const rsp = harness.DefaultRsp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(rsp - 128, 0x5A, 128); // the game's red zone
        const CpuState out = Index(c.lane0);
        EXPECT_FLOAT_EQ(out.Float(0, 3), c.want_lane3);
        EXPECT_FLOAT_EQ(out.Float(0, 1), 5.0f);
        float stored[4];
        std::memcpy(stored, frame + 0x900 - 0x820, sizeof(stored));
        // The tag must be in the stored copy as well as in the register, since the cave replaces
        // the game's store.
        EXPECT_FLOAT_EQ(stored[3], c.want_lane3);
        EXPECT_EQ(out.gpr[CpuState::Rsi], 0x5151u);
        EXPECT_EQ(out.gpr[CpuState::Rdx], 0xD0D0u);
        EXPECT_EQ(out.gpr[CpuState::Rsp], reinterpret_cast<uintptr_t>(rsp));
        EXPECT_EQ(out.rflags & 0x1, 0x1u);
        for (int i = 1; i <= 128; ++i) {
            ASSERT_EQ(rsp[-i], 0x5A) << "red zone byte " << i;
        }
    }
    // With a phase but no point, lane 3 is overwritten with 0 rather than left at 99.
    block->index[1] = Core::DlssJitter::NoPoint;
    EXPECT_EQ(Index(2.0f).Float(0, 3), 0.0f);
}

TEST_F(DlssJitterTest, TheCavesWriteOnlyTheirRegistersAndKeepTheRedZone) {
    Install();
    // These caves are assembled only to be decoded, not run, so an empty block is enough for the
    // addresses in them.
    Block scratch{};
    u8* const piece = Core::GameHooks::TakeTrampoline(image.At(OffsetSite), 512);
    Core::DlssJitter::OffsetCave offset(piece, 256, &scratch, image.At(OffsetReturn));
    const CaveFacts offset_facts = DecodeCave(piece, offset.getSize());
    EXPECT_TRUE(offset_facts.balanced);
    // The list names registers that are written at all, even if restored later: rax is in it,
    // although the runs above get it back unchanged.
    EXPECT_TRUE(
        offset_facts.WrittenOutside({"rdx", "rsi", "rax", "xmm0", "xmm1", "flags"}).empty());
    // This steps over the 128 bytes below the stack pointer before anything is pushed; unlike a
    // subtraction, lea leaves the flags as they were.
    EXPECT_TRUE(offset_facts.Lists("lea rsp, [rsp-0x80]"));
    for (const uintptr_t exit : offset_facts.exits) {
        EXPECT_EQ(exit, reinterpret_cast<uintptr_t>(image.At(OffsetReturn)));
    }
    // The piece of 512 bytes is shared: the first cave may use 256, and this one starts right
    // after them with room for 128.
    Core::DlssJitter::IndicesCave index(piece + 256, 128, &scratch, image.At(IndexReturn));
    const CaveFacts index_facts = DecodeCave(piece + 256, index.getSize());
    EXPECT_TRUE(index_facts.balanced);
    // rsi, rdx and the flags come back from the stack.
    EXPECT_TRUE(index_facts.WrittenOutside({"rdx", "rsi", "xmm0", "flags"}).empty());
    EXPECT_TRUE(index_facts.Lists("vmovdqu [rbp-0x820], xmm0"));
    EXPECT_EQ(index_facts.exits,
              std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(image.At(IndexReturn))});
}

} // namespace
} // namespace Test
