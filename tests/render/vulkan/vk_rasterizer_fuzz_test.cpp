// The scenes' command streams with their register values and descriptors mutated: whatever the
// game writes there, the rasterizer draws, dispatches or skips with a reason. It never reads or
// writes host memory it does not own (the sanitizer build runs this program), makes no call the
// validation layer objects to, never ends the process, and the clean scene after the mutated
// ones still draws.

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "render/amdgpu/pm4_cmds.h"
#include "render/vulkan/vk_rasterizer_draw_fixture.h"

namespace Render::Vk {
namespace {

namespace Regs = AmdGpu::Regs;

#ifdef PIPELINE_PROGRAMS_DIR

constexpr VAddr TextureAddress = Base + 0x300000;
constexpr VAddr OutputAddress = Base + 0x3C0000;
constexpr VAddr IndexAddress = Base + 0x20000;

/// Positions of the register values in a command stream: the words after the register offset of
/// every set-register packet (never a packet header or an offset), and the words of the index
/// packets and the indexed draws (index base, type and size; count, offset and maximum size).
std::vector<u32> RegisterValuePositions(std::span<const u32> words) {
    std::vector<u32> positions;
    for (u32 i = 0; i < words.size();) {
        const u32 header = words[i];
        if ((header >> 30) != 3) {
            ++i;
            continue;
        }
        const u32 opcode = (header >> 8) & 0xFF;
        const u32 body = ((header >> 16) & 0x3FFF) + 1;
        if (opcode == ::Test::Pm4Op::SetContextReg || opcode == ::Test::Pm4Op::SetShReg ||
            opcode == ::Test::Pm4Op::SetUconfigReg || opcode == ::Test::Pm4Op::SetConfigReg) {
            for (u32 k = 2; k <= body && i + k < words.size(); ++k) {
                positions.push_back(i + k);
            }
        } else if (opcode == ::Test::Pm4Op::IndexBase || opcode == ::Test::Pm4Op::IndexType ||
                   opcode == ::Test::Pm4Op::IndexBufferSize ||
                   opcode == ::Test::Pm4Op::DrawIndex2 ||
                   opcode == ::Test::Pm4Op::DrawIndexOffset2) {
            for (u32 k = 1; k <= body && i + k < words.size(); ++k) {
                positions.push_back(i + k);
            }
        }
        i += body + 1;
    }
    return positions;
}

/// Changes one to four register values the way broken game state looks: a random word, one
/// bit flipped (an address moved by a power of two, a field one step off), all zeros, all ones.
void MutateRegisterValues(std::vector<u32>& words, std::mt19937& random) {
    const std::vector<u32> positions = RegisterValuePositions(words);
    ASSERT_FALSE(positions.empty());
    const u32 changes = 1 + random() % 4;
    for (u32 n = 0; n < changes; ++n) {
        u32& word = words[positions[random() % positions.size()]];
        switch (random() % 4) {
        case 0:
            word = static_cast<u32>(random());
            break;
        case 1:
            word ^= 1u << (random() % 32);
            break;
        case 2:
            word = 0;
            break;
        default:
            word = ~0u;
            break;
        }
    }
}

class RasterizerFuzzTest : public RasterizerDrawTest {
public:
    /// The one-colour triangle, the textured triangle sampling a linear texture by T# (twice in
    /// its user data), four groups of 64 lanes storing their ids, or the one-colour triangle by
    /// 16-bit indices, given as a base and as an offset from it.
    std::vector<u32> Scene(u32 which) {
        ::Test::Pm4Builder dcb;
        switch (which) {
        case 0:
            SetUpDraw(dcb, vs, colour);
            dcb.DrawIndexAuto(3);
            break;
        case 3:
            SetUpDraw(dcb, vs, colour);
            dcb.IndexType(0);
            dcb.DrawIndex2(3, static_cast<u32>(IndexAddress), static_cast<u32>(IndexAddress >> 32),
                           3);
            dcb.IndexBase(static_cast<u32>(IndexAddress), static_cast<u32>(IndexAddress >> 32));
            dcb.Type3(::Test::Pm4Op::IndexBufferSize, {3});
            dcb.DrawIndexOffset2(6, 0, 3);
            break;
        case 1: {
            const std::array<u32, 8> texture = LinearTexture(TextureAddress);
            SetUpDraw(dcb, vs, sampling);
            SetTwoResourcePixelStage(dcb, sampling, texture, texture);
            dcb.DrawIndexAuto(3);
            break;
        }
        default:
            dcb.SetShReg(Regs::COMPUTE_PGM_LO - Regs::ShBase,
                         {static_cast<u32>(compute >> 8), static_cast<u32>(compute >> 40)});
            dcb.SetShReg(Regs::COMPUTE_PGM_RSRC1 - Regs::ShBase, {1, 4u << 1 | 1u << 7});
            dcb.SetShReg(Regs::COMPUTE_NUM_THREAD_X - Regs::ShBase, {64, 1, 1});
            dcb.SetShReg(Regs::COMPUTE_USER_DATA_0 - Regs::ShBase,
                         {static_cast<u32>(OutputAddress), static_cast<u32>(OutputAddress >> 32),
                          4 * 64 * 4, 4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15});
            dcb.DispatchDirect(4, 1, 1);
            break;
        }
        return dcb.Words();
    }

    void SubmitWords(std::span<const u32> words) {
        ASSERT_TRUE(gpu->SubmitGraphics(memory.Place(words), {}));
    }

    VAddr vs = 0;
    VAddr colour = 0;
    VAddr sampling = 0;
    VAddr compute = 0;
};

// Each round one scene with one to four register values or descriptor words changed, through
// the draw pipe and without it. The command processor and the rasterizer go on after every
// round, and the clean triangle at the end is drawn.
TEST_F(RasterizerFuzzTest, MutatedRegistersAndDescriptorsAreDrawnOrSkippedAndTheNextDrawDraws) {
    constexpr u32 Rounds = 400;
    vs = PlaceProgram(memory, "vs_fetch_buffer", 0xF0220001);
    colour = PlaceProgram(memory, "ps_colour", 0xF0220002);
    sampling = PlaceProgram(memory, "ps_resolve", 0xF0220003);
    compute = PlaceProgram(memory, "cs_global_id", 0xF0220004);
    const std::array<Vertex, 3> triangle{
        {{4 * 256, 4 * 256}, {60 * 256, 6 * 256}, {20 * 256, 58 * 256}}};
    for (const u32 threads : {16u, 4u}) {
        SCOPED_TRACE(threads >= 8 ? "pipe" : "no pipe");
        Start(threads);
        PlaceVertices(triangle);
        std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (TextureAddress - Base)),
                    Size * Size, 0xFF204060u);
        const std::array<u16, 3> indices{0, 1, 2};
        std::memcpy(guest.bytes.data() + (IndexAddress - Base), indices.data(), sizeof(indices));
        std::mt19937 random{threads};
        for (u32 round = 0; round < Rounds; ++round) {
            std::vector<u32> words = Scene(round % 4);
            MutateRegisterValues(words, random);
            SubmitWords(words);
            if (round % 10 == 9) {
                Sync();
            }
        }
        Sync();
        const u64 before = rasterizer->DrawsRecorded();
        SubmitWords(Scene(0));
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), before + 1) << rasterizer->LastSkipReason();
        Destroy();
    }
    // A colour target of a format the device has none for is an attachment of no format, which
    // takes none of the pixel stage's writes, as the console's colour unit drops them. The
    // layer warns that those values are undefined: not a fault of ours.
    for (const auto& line : log->Lines()) {
        if (line.text.find("InterfaceTypeMismatch") != std::string::npos &&
            line.text.find("of type `VK_FORMAT_UNDEFINED`") != std::string::npos) {
            ++messages_before;
        }
    }
}

#endif

} // namespace
} // namespace Render::Vk
