/*
 * Wraps Zydis behind one shared instance: callers decode bytes into an instruction and its
 * operands, then pass both on to be formatted as text.
 */
#include "common/decoder.h"
#include "common/assert.h"
#include <algorithm>

namespace Common {

Decoder::Decoder() {
    ASSERT(
        ZYAN_SUCCESS(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64)));
    ASSERT(ZYAN_SUCCESS(ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL)));
}

Decoder& Decoder::Instance() {
    // Built on the first call; C++ makes this initialization thread-safe.
    static Decoder instance;
    return instance;
}

ZyanStatus Decoder::DecodeInstruction(ZydisDecodedInstruction& instruction,
                                      ZydisDecodedOperand (&operands)[ZYDIS_MAX_OPERAND_COUNT],
                                      const void* data, u64 size) const {
    // A size shorter than the instruction makes the decode fail instead of reading past the
    // caller's bytes.
    return ZydisDecoderDecodeFull(&decoder, data, std::min(size, MaxInstructionLength),
                                  &instruction, operands);
}

std::string Decoder::FormatInstruction(const ZydisDecodedInstruction& instruction,
                                       const ZydisDecodedOperand* operands, u64 address) const {
    char buffer[256];
    // Only the visible operands are passed, so registers an instruction uses implicitly are left
    // out of the text.
    const ZyanStatus status = ZydisFormatterFormatInstruction(
        &formatter, &instruction, operands, instruction.operand_count_visible, buffer,
        sizeof(buffer), address, nullptr);
    if (ZYAN_FAILED(status)) {
        return {};
    }
    return std::string(buffer);
}

} // namespace Common
