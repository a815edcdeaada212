/*
 * Feeds raw x86-64 bytes to the shared decoder and checks the status, the length and the printed
 * text. Both tests go through one helper, which formats after a successful decode, so a rejected
 * input is judged by its status alone.
 */
#include "common/decoder.h"
#include <gtest/gtest.h>
#include <vector>

namespace {

struct Decoded {
    ZyanStatus status;
    u32 length;
    std::string text;
};

// A failed decode returns before the formatter runs, with length 0 and empty text.
Decoded Decode(const std::vector<u8>& bytes, u64 address) {
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    auto& decoder = Common::Decoder::Instance();
    const ZyanStatus status =
        decoder.DecodeInstruction(instruction, operands, bytes.data(), bytes.size());
    if (ZYAN_FAILED(status)) {
        return {status, 0, {}};
    }
    return {status, instruction.length, decoder.FormatInstruction(instruction, operands, address)};
}

TEST(Decoder, DecodesAndPrintsKnownInstructions) {
    struct Case {
        std::vector<u8> bytes;
        u64 address;
        u32 length;
        const char* text;
    };
    // A relative target is address plus length plus displacement: the jump gives 0x1000 + 2 + 0x10
    // = 0x1012, the load 0x2000 + 7 + 0x10 = 0x2017.
    const Case cases[] = {
        {{0x48, 0x89, 0xC8}, 0, 3, "mov rax, rcx"},
        {{0x48, 0x89, 0xC8}, 0x7fff12340000, 3, "mov rax, rcx"},
        // Relative targets print as absolute addresses from the runtime address.
        {{0xEB, 0x10}, 0x1000, 2, "jmp 0x0000000000001012"},
        {{0xE8, 0x00, 0x01, 0x00, 0x00}, 0x400000, 5, "call 0x0000000000400105"},
        {{0x48, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, 0x2000, 7, "mov rax, [0x0000000000002017]"},
        {{0x64, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00},
         0,
         9,
         "mov rax, fs:[0x0000000000000000]"},
        {{0xC3}, 0, 1, "ret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Decoded d = Decode(c.bytes, c.address);
        ASSERT_TRUE(ZYAN_SUCCESS(d.status));
        EXPECT_EQ(d.length, c.length);
        EXPECT_EQ(d.text, c.text);
    }
}

TEST(Decoder, RejectsInvalidAndTruncatedBytes) {
    // ud-style invalid opcode in long mode, and an instruction cut short.
    EXPECT_TRUE(ZYAN_FAILED(Decode({0x06}, 0).status));
    // 0x48 is a REX prefix and 0x8B a mov opcode whose ModRM byte is absent.
    EXPECT_TRUE(ZYAN_FAILED(Decode({0x48, 0x8B}, 0).status));
    // Only the first 15 bytes are ever looked at.
    const std::vector<u8> prefixes(20, 0x66);
    // Fifteen prefixes use up that limit with no opcode reached.
    EXPECT_TRUE(ZYAN_FAILED(Decode(prefixes, 0).status));
}

} // namespace
