#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "core/libraries/gnmdriver/gnm_commands.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/equeue.h"
#include "support/log_capture.h"
#include "support/pm4_builder.h"
#include "tests/core/libraries/gnmdriver/neo_scope.h"
#include "tests/render/amdgpu/liverpool_fixture.h"

using namespace Libraries::GnmDriver;
using ::Test::Pm4Builder;
namespace Op = ::Test::Pm4Op;

namespace {

constexpr u32 Pattern = 0xA5A50000;

/// A command buffer the game filled with a pattern, so dwords a builder leaves alone show.
std::vector<u32> GameBuffer(u32 dwords = 64) {
    std::vector<u32> words(dwords);
    for (u32 i = 0; i < dwords; i++) {
        words[i] = Pattern | i;
    }
    return words;
}

using Call = std::function<s32(u32* cmdbuf, u32 size)>;

struct Sequence {
    const char* name;
    Call call;
    u32 length;
    std::vector<u32> packets; ///< the words before the trailing NOP (all of them without one)
    bool padded = true;
};

/// The call writes the packets, then a NOP to length whose first body dword is 0; every
/// other dword stays the game's.
void ExpectSequence(const Sequence& s) {
    SCOPED_TRACE(s.name);
    auto buffer = GameBuffer();
    ASSERT_EQ(s.call(buffer.data(), s.length), 0);
    std::vector<u32> want = GameBuffer();
    std::copy(s.packets.begin(), s.packets.end(), want.begin());
    if (s.padded) {
        const u32 at = static_cast<u32>(s.packets.size());
        want[at] = ::Test::Type3Header(Op::Nop, s.length - at - 1);
        want[at + 1] = 0;
    }
    for (u32 i = 0; i < want.size(); i++) {
        EXPECT_EQ(buffer[i], want[i]) << "dword " << i;
    }
}

// Register records with distinct words.
const u32 Cs[7] = {0x1000, 0, 0x00FF0FFF, 0x22, 64, 2, 1};
const u32 Es[4] = {0x2000, 0, 0x03FF0FFF, 0x33};
const u32 Gs[7] = {0x3000, 0, 0x11, 0x12, 0x13, 0x14, 0x15};
const u32 Hs[7] = {0x4000, 0, 0x21, 0x22, 0x23, 0x24, 0x25};
const u32 Ls[4] = {0x5000, 0, 0x03FF0FFF, 0x44};
const u32 Ps[12] = {0x6000, 0, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A};
const u32 Vs[7] = {0x7000, 0, 0x03FF0FFF, 0x42, 0x43, 0x44, 0x45};

/// A register-update NOP: tag and values of the context register (offset from 0xA000).
Pm4Builder& Update(Pm4Builder& b, u32 offset, std::initializer_list<u32> values) {
    std::vector<u32> body{0xC01E0000 | offset};
    body.insert(body.end(), values.begin(), values.end());
    return b.Type3(Op::Nop, body);
}

TEST(ShaderBinding, Sequences) {
    auto ps = [](bool update) {
        Pm4Builder b;
        b.SetShReg(0x008, {Ps[0], 0}).SetShReg(0x00A, {Ps[2], Ps[3]});
        if (update) {
            Update(b, 0x1C4, {Ps[4], Ps[5]});
            Update(b, 0x1B3, {Ps[6], Ps[7]});
            Update(b, 0x1B6, {Ps[8]});
            Update(b, 0x1B8, {Ps[9]});
            Update(b, 0x203, {Ps[10]});
            Update(b, 0x08F, {Ps[11]});
        } else {
            b.SetContextReg(0x1C4, {Ps[4], Ps[5]}).SetContextReg(0x1B3, {Ps[6], Ps[7]});
            b.SetContextReg(0x1B6, {Ps[8]}).SetContextReg(0x1B8, {Ps[9]});
            b.SetContextReg(0x203, {Ps[10]}).SetContextReg(0x08F, {Ps[11]});
        }
        return b.Words();
    };
    auto vs = [](bool update, u32 rsrc1) {
        Pm4Builder b;
        b.SetShReg(0x048, {Vs[0], 0}).SetShReg(0x04A, {rsrc1, Vs[3]});
        if (update) {
            Update(b, 0x207, {Vs[6]});
            Update(b, 0x1B1, {Vs[4]});
            Update(b, 0x1C3, {Vs[5]});
        } else {
            b.SetContextReg(0x207, {Vs[6]}).SetContextReg(0x1B1, {Vs[4]});
            b.SetContextReg(0x1C3, {Vs[5]});
        }
        return b.Words();
    };
    auto gs = [](bool update) {
        Pm4Builder b;
        b.SetShReg(0x088, {Gs[0], 0}).SetShReg(0x08A, {Gs[2], Gs[3]});
        if (update) {
            Update(b, 0x2E5, {Gs[4]});
            Update(b, 0x29B, {Gs[5]});
            Update(b, 0x2E4, {Gs[6]});
        } else {
            b.SetContextReg(0x2E5, {Gs[4]}).SetContextReg(0x29B, {Gs[5]});
            b.SetContextReg(0x2E4, {Gs[6]});
        }
        return b.Words();
    };
    auto hs = [](bool update) {
        Pm4Builder b;
        b.SetShReg(0x108, {Hs[0], 0}).SetShReg(0x10A, {Hs[2], Hs[3]});
        if (update) {
            Update(b, 0x286, {Hs[5], Hs[6]});
            Update(b, 0x2DB, {Hs[4]});
            Update(b, 0x2D6, {0x99});
        } else {
            b.SetContextReg(0x286, {Hs[5], Hs[6]}).SetContextReg(0x2DB, {Hs[4]});
            b.SetContextReg(0x2D6, {0x99});
        }
        return b.Words();
    };
    auto cs = [](u32 rsrc1) {
        return Pm4Builder{}
            .SetShReg(0x20C, {Cs[0], 0})
            .SetShReg(0x212, {rsrc1, Cs[3]})
            .SetShReg(0x207, {Cs[4], Cs[5], Cs[6]})
            .Words();
    };
    auto ls = [](u32 rsrc1) {
        return Pm4Builder{}
            .SetShReg(0x148, {Ls[0], 0})
            .SetShReg(0x14B, {Ls[3]})
            .SetShReg(0x14A, {rsrc1, Ls[3]})
            .Words();
    };
    auto no_ps = [](bool update, bool sdk350) {
        Pm4Builder b;
        b.SetShReg(0x008, {0, 0});
        if (update) {
            Update(b, 0x203, {0});
        } else {
            b.SetContextReg(0x203, {0});
        }
        if (sdk350) {
            b.SetContextReg(0x08F, {0xF});
        }
        return b.Words();
    };
    const Sequence sequences[] = {
        {"cs", [](u32* b, u32 n) { return sceGnmSetCsShader(b, n, Cs); }, 25, cs(Cs[2])},
        {"cs modifier 0", [](u32* b, u32 n) { return sceGnmSetCsShaderWithModifier(b, n, Cs, 0); },
         25, cs(Cs[2])},
        {"cs modifier 0x100",
         [](u32* b, u32 n) { return sceGnmSetCsShaderWithModifier(b, n, Cs, 0x100); }, 25,
         cs((Cs[2] & ~0x3C0u) | 0x100)},
        {"es modifier 0x1000000",
         [](u32* b, u32 n) { return sceGnmSetEsShader(b, n, Es, 0x1000000); }, 20,
         Pm4Builder{}
             .SetShReg(0x0C8, {Es[0], 0})
             .SetShReg(0x0CA, {(Es[2] & 0xFCFFFC3F) | 0x1000000, Es[3]})
             .Words()},
        {"gs", [](u32* b, u32 n) { return sceGnmSetGsShader(b, n, Gs); }, 29, gs(false)},
        {"gs update", [](u32* b, u32 n) { return sceGnmUpdateGsShader(b, n, Gs); }, 29, gs(true)},
        {"hs", [](u32* b, u32 n) { return sceGnmSetHsShader(b, n, Hs, 0x99); }, 30, hs(false)},
        {"hs update", [](u32* b, u32 n) { return sceGnmUpdateHsShader(b, n, Hs, 0x99); }, 30,
         hs(true)},
        {"hs update in 29", [](u32* b, u32 n) { return sceGnmUpdateHsShader(b, n, Hs, 0x99); },
         29, hs(true)},
        {"ls modifier 0x1000000",
         [](u32* b, u32 n) { return sceGnmSetLsShader(b, n, Ls, 0x1000000); }, 23,
         ls((Ls[2] & 0xFCFFFC3F) | 0x1000000)},
        {"ls modifier 0x80", [](u32* b, u32 n) { return sceGnmSetLsShader(b, n, Ls, 0x80); }, 23,
         ls((Ls[2] & 0xFFFFFC3F) | 0x80)},
        {"ps", [](u32* b, u32 n) { return sceGnmSetPsShader(b, n, Ps); }, 40, ps(false)},
        {"ps350", [](u32* b, u32 n) { return sceGnmSetPsShader350(b, n, Ps); }, 40, ps(false)},
        {"ps update", [](u32* b, u32 n) { return sceGnmUpdatePsShader(b, n, Ps); }, 40, ps(true)},
        {"ps none", [](u32* b, u32 n) { return sceGnmSetPsShader(b, n, nullptr); }, 40,
         no_ps(false, false)},
        {"ps350 none", [](u32* b, u32 n) { return sceGnmSetPsShader350(b, n, nullptr); }, 40,
         no_ps(false, true)},
        {"ps update none", [](u32* b, u32 n) { return sceGnmUpdatePsShader(b, n, nullptr); }, 40,
         no_ps(true, false)},
        {"ps350 update none",
         [](u32* b, u32 n) { return sceGnmUpdatePsShader350(b, n, nullptr); }, 40,
         no_ps(true, true)},
        {"vs", [](u32* b, u32 n) { return sceGnmSetVsShader(b, n, Vs, 0); }, 29,
         vs(false, Vs[2])},
        {"vs update modifier",
         [](u32* b, u32 n) { return sceGnmUpdateVsShader(b, n, Vs, 0x2000040); }, 29,
         vs(true, (Vs[2] & 0xFCFFFC3F) | 0x2000040)},
    };
    for (const Sequence& s : sequences) {
        ExpectSequence(s);
    }
}

TEST(ShaderBinding, RefusalsWriteNothing) {
    const u32 high_address[12] = {0x1000, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        Call call;
        const char* message; // nullptr: refused without a message
    };
    const Case cases[] = {
        {"cs short", [](u32* b, u32) { return sceGnmSetCsShader(b, 24, Cs); }, nullptr},
        {"cs null cmdbuf", [](u32*, u32) { return sceGnmSetCsShader(nullptr, 25, Cs); }, nullptr},
        {"cs address", [&](u32* b, u32) { return sceGnmSetCsShader(b, 25, high_address); },
         "Invalid shader address."},
        {"cs null record", [](u32* b, u32) { return sceGnmSetCsShader(b, 25, nullptr); },
         "Null pointer in shader registers."},
        {"cs modifier 0x400",
         [](u32* b, u32) { return sceGnmSetCsShaderWithModifier(b, 25, Cs, 0x400); },
         "Invalid modifier mask."},
        {"vs modifier", [](u32* b, u32) { return sceGnmSetVsShader(b, 29, Vs, 0x400); },
         "Invalid modifier mask"},
        {"gs null", [](u32* b, u32) { return sceGnmSetGsShader(b, 29, nullptr); },
         "Null pointer passed as argument"},
        {"hs address", [&](u32* b, u32) { return sceGnmSetHsShader(b, 30, high_address, 0); },
         "Invalid shader address"},
        {"hs in 29", [](u32* b, u32) { return sceGnmSetHsShader(b, 29, Hs, 0); }, nullptr},
        {"update hs in 28", [](u32* b, u32) { return sceGnmUpdateHsShader(b, 28, Hs, 0); },
         nullptr},
        {"ps address", [&](u32* b, u32) { return sceGnmSetPsShader(b, 40, high_address); },
         "Invalid shader address."},
        {"embedded ps short", [](u32* b, u32) { return sceGnmSetEmbeddedPsShader(b, 39, 0); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::Test::LogCapture log;
        auto buffer = GameBuffer();
        EXPECT_EQ(c.call(buffer.data(), 0), -1);
        EXPECT_EQ(buffer, GameBuffer());
        if (c.message) {
            EXPECT_TRUE(log.Contains(c.message));
        } else {
            EXPECT_EQ(log.Count(""), 0u);
        }
    }
    // Unknown embedded shaders.
    ::Test::LogCapture log;
    auto buffer = GameBuffer();
    EXPECT_EQ(sceGnmSetEmbeddedPsShader(buffer.data(), 40, 2),
              ORBIS_GNM_ERROR_UNKNOWN_EMBEDDED_SHADER);
    EXPECT_EQ(sceGnmSetEmbeddedVsShader(buffer.data(), 29, 1, 0),
              ORBIS_GNM_ERROR_UNKNOWN_EMBEDDED_SHADER);
    EXPECT_TRUE(log.Contains("Unknown shader id 2"));
    EXPECT_EQ(buffer, GameBuffer());
}

TEST(ShaderBinding, EmbeddedShadersPointAtTheirBlobs) {
    struct Case {
        const char* name;
        Call call;
        EmbeddedShader shader;
        u32 info_at; // the information block follows the code
        u32 rsrc1;
        u32 stage_word_at;
        u32 stage_word; // CB_SHADER_MASK (pixel) or SPI_SHADER_POS_FORMAT (vertex)
    };
    const Case cases[] = {
        {"ps 0", [](u32* b, u32 n) { return sceGnmSetEmbeddedPsShader(b, n, 0); },
         EmbeddedShader::Pixel0, 8, 0x000C0000, 27, 0xF},
        {"ps 1", [](u32* b, u32 n) { return sceGnmSetEmbeddedPsShader(b, n, 1); },
         EmbeddedShader::Pixel1, 6, 0x00002000, 27, 0x3},
        {"vs 0", [](u32* b, u32 n) { return sceGnmSetEmbeddedVsShader(b, n, 0, 0x3C0); },
         EmbeddedShader::Vertex0, 16, 0x000C0000, 16, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto blob = EmbeddedShaderBlob(c.shader);
        const u64 address = reinterpret_cast<u64>(blob.data());
        EXPECT_EQ(address % 256, 0u);
        EXPECT_EQ(std::memcmp(blob.data() + c.info_at, "OrbShdr", 7), 0);
        auto buffer = GameBuffer();
        ASSERT_EQ(c.call(buffer.data(), 64), 0);
        EXPECT_EQ(buffer[2], static_cast<u32>(address >> 8));
        EXPECT_EQ(buffer[3], static_cast<u32>(address >> 40));
        EXPECT_NE(buffer[3], 0u);
        EXPECT_EQ(buffer[6], c.rsrc1); // the modifier is not applied
        EXPECT_EQ(buffer[c.stage_word_at], c.stage_word);
    }
}

TEST(Draws, Sequences) {
    const Sequence sequences[] = {
        {"index", [](u32* b, u32 n) { return sceGnmDrawIndex(b, n, 300, 0x12345678A0, 1, 0); },
         10, Pm4Builder{}.DrawIndex2(300, 0x345678A0, 0x12, 300, 0).Words()},
        {"index auto", [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0xE0000000); }, 7,
         Pm4Builder{}.DrawIndexAuto(3, 2).Words()},
        {"index offset", [](u32* b, u32 n) { return sceGnmDrawIndexOffset(b, n, 6, 9, 1); }, 9,
         Pm4Builder{}.DrawIndexOffset2(9, 6, 9, 0).Corrupt(0, 0xC0033501).Words()},
        {"indirect stage 2",
         [](u32* b, u32 n) { return sceGnmDrawIndirect(b, n, 0x40, 2, 3, 0, 0); }, 9,
         Pm4Builder{}.Type3(Op::DrawIndirect, {0x40, 0x4F, 0, 2}).Words()},
        {"indirect stage 0",
         [](u32* b, u32 n) { return sceGnmDrawIndirect(b, n, 0x40, 0, 3, 5, 0); }, 9,
         Pm4Builder{}.Type3(Op::DrawIndirect, {0x40, 3, 5, 2}).Words()},
        {"index indirect stage 6",
         [](u32* b, u32 n) { return sceGnmDrawIndexIndirect(b, n, 0x20, 6, 1, 2, 1); }, 9,
         Pm4Builder{}.Type3(Op::DrawIndexIndirect, {0x20, 0x14D, 0x14E, 0}).Corrupt(0, 0xC0032501)
             .Words()},
        {"indirect multi stage 3",
         [](u32* b, u32 n) { return sceGnmDrawIndirectMulti(b, n, 0x10, 4, 3, 1, 0, 0); }, 11,
         Pm4Builder{}.Type3(0x2C, {0x10, 1, 0, 4, 16, 2}).Words()},
        {"index indirect multi stage 4",
         [](u32* b, u32 n) { return sceGnmDrawIndexIndirectMulti(b, n, 0x10, 4, 4, 1, 2, 0); },
         11, Pm4Builder{}.Type3(0x38, {0x10, 0xCD, 0xCE, 4, 20, 0}).Words()},
        {"index indirect count multi",
         [](u32* b, u32 n) {
             return sceGnmDrawIndexIndirectCountMulti(b, n, 0x10, 8, 0x7000001000, 2, 1, 0, 0);
         },
         16,
         Pm4Builder{}
             .Raw(0xC0011000)
             .Raw(0)
             .Raw(Pattern | 2)
             .Type3(0x9D, {0x10, 0x4D, 0, 0x40000000, 8, 0x1000, 0x70, 20, 0})
             .Words()},
        {"index indirect count multi without count",
         [](u32* b, u32 n) {
             return sceGnmDrawIndexIndirectCountMulti(b, n, 0x10, 8, 0, 2, 0, 0, 0);
         },
         16,
         Pm4Builder{}
             .Raw(0xC0011000)
             .Raw(0)
             .Raw(Pattern | 2)
             .Type3(0x9D, {0x10, 0, 0, 0, 8, 0, 0, 20, 0})
             .Words()},
        {"dispatch direct", [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 4, 5, 6, 0x19); },
         9, Pm4Builder{}.Raw(0xC0031503).Raw(4).Raw(5).Raw(6).Raw(0x19).Words()},
        {"dispatch indirect", [](u32* b, u32 n) { return sceGnmDispatchIndirect(b, n, 0x30, 8); },
         7, Pm4Builder{}.Raw(0xC0011602).Raw(0x30).Raw(9).Words()},
        {"dispatch on mec",
         [](u32* b, u32 n) { return sceGnmDispatchIndirectOnMec(b, n, 0x5000000040, 0x10); }, 8,
         Pm4Builder{}.Raw(0xC0021602).Raw(0x40).Raw(0x50).Raw(0x11).Words()},
    };
    for (const Sequence& s : sequences) {
        ExpectSequence(s);
    }
}

TEST(Draws, NeoBitsReachTheInitiator) {
    ::Test::NeoScope neo{true};
    ASSERT_TRUE(Libraries::Kernel::IsNeoModeEnabled());
    auto buffer = GameBuffer();
    ASSERT_EQ(sceGnmDrawIndex(buffer.data(), 10, 3, 0x1000, 0x80000001, 0), 0);
    EXPECT_EQ(buffer[0], 0xC0042700u);
    EXPECT_EQ(buffer[5], 0x80000000u);
    ASSERT_EQ(sceGnmDrawIndexAuto(buffer.data(), 7, 3, 0xE0000000), 0);
    EXPECT_EQ(buffer[2], 0xE0000002u);
}

TEST(Draws, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        Call call;
    };
    const Case cases[] = {
        {"index odd", [](u32* b, u32) { return sceGnmDrawIndex(b, 10, 3, 0x1001, 0, 0); }},
        {"index null", [](u32* b, u32) { return sceGnmDrawIndex(b, 10, 3, 0, 0, 0); }},
        {"index size 11", [](u32* b, u32) { return sceGnmDrawIndex(b, 11, 3, 0x1000, 0, 0); }},
        {"index flags 2", [](u32* b, u32) { return sceGnmDrawIndex(b, 10, 3, 0x1000, 2, 0); }},
        {"auto size 8", [](u32* b, u32) { return sceGnmDrawIndexAuto(b, 8, 3, 0); }},
        {"indirect stage 7", [](u32* b, u32) { return sceGnmDrawIndirect(b, 9, 0, 7, 0, 0, 0); }},
        {"indirect sgpr 16",
         [](u32* b, u32) { return sceGnmDrawIndexIndirect(b, 9, 0, 2, 16, 0, 0); }},
        {"index multi stage 3",
         [](u32* b, u32) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, 3, 0, 0, 0); }},
        {"count multi stage 5",
         [](u32* b, u32) { return sceGnmDrawIndexIndirectCountMulti(b, 16, 0, 1, 0, 5, 0, 0, 0); }},
        {"dispatch bit 31",
         [](u32* b, u32) { return sceGnmDispatchDirect(b, 9, 0x80000000, 1, 1, 0); }},
        {"mec misaligned",
         [](u32* b, u32) { return sceGnmDispatchIndirectOnMec(b, 8, 0x1002, 0); }},
        {"null cmdbuf", [](u32*, u32) { return sceGnmDrawIndexAuto(nullptr, 7, 3, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = GameBuffer();
        EXPECT_EQ(c.call(buffer.data(), 0), -1);
        EXPECT_EQ(buffer, GameBuffer());
    }
    // The calls the system does not provide fill their reservation with one NOP.
    for (auto call : {sceGnmDrawIndexMultiInstanced, sceGnmDrawIndirectCountMulti}) {
        ::Test::LogCapture log;
        auto buffer = GameBuffer();
        EXPECT_EQ(call(buffer.data(), 12), -1);
        EXPECT_EQ(buffer[0], ::Test::Type3Header(Op::Nop, 11));
        EXPECT_EQ(buffer[1], 0u);
        EXPECT_EQ(buffer[12], Pattern | 12);
        EXPECT_TRUE(log.Contains("(STUBBED) called"));
    }
}

TEST(Markers, Sequences) {
    auto named = [](u32 payload, const char* name, u32 dwords) {
        std::vector<u32> words(dwords, 0);
        words[0] = ::Test::Type3Header(Op::Nop, dwords - 1);
        words[1] = payload;
        std::memcpy(reinterpret_cast<u8*>(words.data()) + 8, name, std::strlen(name));
        return words;
    };
    const Sequence sequences[] = {
        {"ding dong", [](u32* b, u32 n) { return sceGnmInsertDingDongMarker(b, n); }, 4,
         {0xC0021000, 0, 0, 0}, false},
        {"pop", [](u32* b, u32 n) { return sceGnmInsertPopMarker(b, n); }, 6,
         {0xC0041000, 0x68750002, 0, 0, 0, 0}, false},
        {"push abc", [](u32* b, u32 n) { return sceGnmInsertPushMarker(b, n, "abc"); }, 6,
         named(0x68750001, "abc", 6), false},
        {"set", [](u32* b, u32 n) { return sceGnmInsertSetMarker(b, n, "frame start"); },
         2 + (19 / 4 + 2 * (23 / 8)), named(0x68750003, "frame start", 2 + 19 / 4 + 4), false},
        {"wait on memory",
         [](u32* b, u32 n) { return sceGnmComputeWaitOnAddress(b, n, 0x70000013, 0xFF, 3, 7); },
         14,
         Pm4Builder{}
             .Raw(0xC0021000)
             .Raw(0)
             .Raw(Pattern | 2)
             .Raw(Pattern | 3)
             .Type3(Op::WaitRegMem, {0x13, 0x70000010, 0, 7, 0xFF, 10})
             .Raw(0xC0011000)
             .Raw(0)
             .Raw(Pattern | 13)
             .Words(),
         false},
        {"wait on register",
         [](u32* b, u32 n) { return sceGnmComputeWaitOnAddress(b, n, 0x2E12, 0xFF, 0xB, 7); },
         14,
         Pm4Builder{}
             .Raw(0xC0021000)
             .Raw(0)
             .Raw(Pattern | 2)
             .Raw(Pattern | 3)
             .Type3(Op::WaitRegMem, {0x3, 0x2E12, 0, 7, 0xFF, 10})
             .Raw(0xC0011000)
             .Raw(0)
             .Raw(Pattern | 13)
             .Words(),
         false},
        {"vgt", [](u32* b, u32 n) { return sceGnmSetVgtControl(b, n, 0x7F, 1, 0); }, 3,
         Pm4Builder{}.SetContextReg(0x2AA, {0x1007F}).Words(), false},
        {"vgt reset", [](u32* b, u32 n) { return sceGnmResetVgtControl(b, n); }, 3,
         Pm4Builder{}.SetContextReg(0x2AA, {0xFF}).Words(), false},
    };
    for (const Sequence& s : sequences) {
        ExpectSequence(s);
    }
    // The colour marker: the colour eight bytes after the name's zero, then zeros.
    auto buffer = GameBuffer();
    EXPECT_EQ(sceGnmInsertPushColorMarker(buffer.data(), 8, "", 0x11223344), -1);
    ASSERT_EQ(sceGnmInsertPushColorMarker(buffer.data(), 9, "", 0x11223344), 0);
    const u8* bytes = reinterpret_cast<const u8*>(buffer.data());
    EXPECT_EQ(buffer[0], 0xC0071000u);
    EXPECT_EQ(buffer[1], 0x6875000Eu);
    EXPECT_EQ(bytes[8], 0);
    u32 colour = 0;
    std::memcpy(&colour, bytes + 17, 4);
    EXPECT_EQ(colour, 0x11223344u);
    const auto game = GameBuffer();
    const u8* game_bytes = reinterpret_cast<const u8*>(game.data());
    for (u32 i = 9; i < 17; i++) {
        EXPECT_EQ(bytes[i], game_bytes[i]) << i;
    }
    for (u32 i = 21; i < 36; i++) {
        EXPECT_EQ(bytes[i], 0) << i;
    }
    // Refusals.
    EXPECT_EQ(sceGnmInsertPushMarker(buffer.data(), 5, "abc"), -1);
    EXPECT_EQ(sceGnmInsertPushMarker(buffer.data(), 6, nullptr), -1);
    EXPECT_EQ(sceGnmSetVgtControl(buffer.data(), 3, 256, 0, 0), -1);
    EXPECT_EQ(sceGnmSetVgtControl(buffer.data(), 3, 0, 2, 0), -1);
    EXPECT_EQ(sceGnmInsertWaitFlipDone(buffer.data(), 7, 1, 0), -1); // no open port
}

TEST(Markers, NeoPrimitiveGroupControl) {
    ::Test::NeoScope neo{true};
    ASSERT_TRUE(Libraries::Kernel::IsNeoModeEnabled());
    std::vector<u32> buffer(3);
    ASSERT_EQ(sceGnmSetVgtControl(buffer.data(), 3, 0x10, 1, 0), 0);
    EXPECT_EQ(buffer, (std::vector<u32>{0xC0017900, 0x40000258, 0x006D0010}));
    ASSERT_EQ(sceGnmSetVgtControl(buffer.data(), 3, 0x10, 1, 1), 0);
    EXPECT_EQ(buffer[2], 0x00750010u);
    ASSERT_EQ(sceGnmResetVgtControl(buffer.data(), 3), 0);
    EXPECT_EQ(buffer[2], 0x006D007Fu);
}

TEST(Queries, FixedAnswers) {
    EXPECT_EQ(sceGnmGetGpuCoreClockFrequency(), 800000000u);
    EXPECT_EQ(sceGnmGetOffChipTessellationBufferSize(), 0x800000u);
    EXPECT_EQ(sceGnmLogicalCuMaskToPhysicalCuMask(0, 0x3F), 0x3Fu);
    u64 workload = 7;
    EXPECT_EQ(sceGnmBeginWorkload(16, &workload), 1);
    EXPECT_EQ(workload, 0u);
    EXPECT_EQ(sceGnmBeginWorkload(3, &workload), 0);
    EXPECT_EQ(workload, 1u);
    EXPECT_EQ(sceGnmBeginWorkload(3, nullptr), 3);
    u32 stream = 0;
    EXPECT_EQ(sceGnmCreateWorkloadStream("s", &stream), 0);
    EXPECT_EQ(stream, 1u);
    EXPECT_EQ(sceGnmCreateWorkloadStream(nullptr, &stream), 3);
    EXPECT_EQ(sceGnmEndWorkload(0), 2);
    EXPECT_EQ(sceGnmEndWorkload(1), 0);
    EXPECT_EQ(sceGnmEndWorkload(u64{1} << 60), 2);
}

// The builders' output on the command processor.
class BuildersOnGpu : public ::Test::LiverpoolFixture {
protected:
    /// Runs the words the calls wrote, in one buffer.
    void Run(std::initializer_list<std::pair<u32, Call>> calls) {
        std::vector<u32> words;
        for (const auto& [length, call] : calls) {
            auto part = GameBuffer(length);
            ASSERT_EQ(call(part.data(), length), 0);
            words.insert(words.end(), part.begin(), part.end());
        }
        ASSERT_TRUE(gpu->SubmitGraphics(memory.Place(words), {}));
        ASSERT_TRUE(Sync());
    }
};

TEST_F(BuildersOnGpu, RegistersMatchTheRecordsAndUpdatesLeaveTheContextAlone) {
    Start(true);
    Run({{40, [](u32* b, u32 n) { return sceGnmSetPsShader(b, n, Ps); }},
         {29, [](u32* b, u32 n) { return sceGnmSetVsShader(b, n, Vs, 0); }}});
    const std::pair<u32, u32> ps_regs[] = {
        {0x2C08, Ps[0]}, {0x2C0A, Ps[2]}, {0x2C0B, Ps[3]}, {0xA1C4, Ps[4]}, {0xA1C5, Ps[5]},
        {0xA1B3, Ps[6]}, {0xA1B4, Ps[7]}, {0xA1B6, Ps[8]}, {0xA1B8, Ps[9]}, {0xA203, Ps[10]},
        {0xA08F, Ps[11]}, {0x2C48, Vs[0]}, {0x2C4A, Vs[2]}, {0xA207, Vs[6]}, {0xA1B1, Vs[4]},
        {0xA1C3, Vs[5]}};
    for (const auto& [reg, value] : ps_regs) {
        EXPECT_EQ(gpu->regs[reg], value) << std::hex << reg;
    }
    const u32 other_ps[12] = {0x9000, 0, 0x51, 0x52, 0, 0, 0, 0, 0, 0, 0, 0};
    const u32 other_vs[7] = {0x9100, 0, 0x61, 0x62, 0, 0, 0};
    Run({{40, [&](u32* b, u32 n) { return sceGnmUpdatePsShader(b, n, other_ps); }},
         {29, [&](u32* b, u32 n) { return sceGnmUpdateVsShader(b, n, other_vs, 0); }}});
    EXPECT_EQ(gpu->regs[0x2C08], 0x9000u);
    EXPECT_EQ(gpu->regs[0x2C0A], 0x51u);
    EXPECT_EQ(gpu->regs[0x2C48], 0x9100u);
    for (const auto& [reg, value] : ps_regs) {
        if (reg >= 0xA000) {
            EXPECT_EQ(gpu->regs[reg], value) << std::hex << reg;
        }
    }
}

TEST_F(BuildersOnGpu, DrawsArriveAsBuilt) {
    Start(true);
    const VAddr indices = memory.Alloc(64);
    Run({{7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); }},
         {10, [&](u32* b, u32 n) { return sceGnmDrawIndex(b, n, 6, indices, 0, 0); }},
         {9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 2, 1, 1, 0); }},
         {9, [](u32* b, u32 n) { return sceGnmDrawIndexOffset(b, n, 4, 3, 0); }}});
    EXPECT_EQ(rasterizer->Count("Draw(false"), 1u);
    EXPECT_EQ(rasterizer->Count("Draw(true,0)"), 1u);
    EXPECT_EQ(rasterizer->Count("Draw(true,4)"), 1u);
    EXPECT_EQ(rasterizer->Count("DispatchDirect"), 1u);
    EXPECT_EQ(gpu->regs[AmdGpu::Regs::VGT_NUM_INDICES], 3u);
}

TEST(Events, EndOfPipeEventsOnRealQueues) {
    const s32 eq = Libraries::Kernel::CreateEqueue("gnm");
    const auto queue = Libraries::Kernel::GetEqueue(eq);
    ASSERT_TRUE(queue);
    auto& irq = Platform::IrqController::Instance();
    EXPECT_EQ(sceGnmAddEqEvent(0x7FFF0000, 0x40, nullptr), static_cast<s32>(0x80020009));
    EXPECT_EQ(sceGnmAddEqEvent(eq, 65, nullptr), static_cast<s32>(0x80020016));
    EXPECT_EQ(sceGnmDeleteEqEvent(eq, 65), static_cast<s32>(0x80020016));
    int udata = 0;
    ASSERT_EQ(sceGnmAddEqEvent(eq, 0x40, &udata), 0);
    ASSERT_EQ(sceGnmAddEqEvent(eq, 0x40, &udata), 0); // the same pair again replaces
    ASSERT_EQ(sceGnmAddEqEvent(eq, 8, &udata), 0);
    irq.Signal(Platform::InterruptId::EndOfPipe);
    irq.Signal(Platform::InterruptId::Flip);
    Libraries::Kernel::KEvent events[4]{};
    ASSERT_EQ(queue->WaitForEvents(events, 4, 0), 1);
    EXPECT_EQ(events[0].ident, 0x40u);
    EXPECT_EQ(events[0].filter, -14);
    EXPECT_EQ(events[0].udata, reinterpret_cast<u64>(&udata));
    EXPECT_EQ(sceGnmGetEqEventType(&events[0]), 0x40u);
    ASSERT_EQ(sceGnmDeleteEqEvent(eq, 0x40), 0);
    irq.Signal(Platform::InterruptId::EndOfPipe);
    EXPECT_EQ(queue->WaitForEvents(events, 4, 0), 0);
    irq.Reset();
    queue->Close();
}

} // namespace
