#pragma once

#include "common/types.h"
#include <Zydis/Zydis.h>
#include <string>

namespace Common {

/// The process-wide x86-64 decoder (64-bit long mode, 64-bit stack) and Intel-style
/// formatter. Set up once; afterwards any thread may decode and format at the same time.
class Decoder {
public:
    /// The longest x86-64 instruction.
    static constexpr u64 MaxInstructionLength = ZYDIS_MAX_INSTRUCTION_LENGTH;

    static Decoder& Instance();

    /// Decodes the instruction at data, reading at most size bytes (capped at 15). A status
    /// for which ZYAN_FAILED holds means the bytes are no valid instruction.
    ZyanStatus DecodeInstruction(ZydisDecodedInstruction& instruction,
                                 ZydisDecodedOperand (&operands)[ZYDIS_MAX_OPERAND_COUNT],
                                 const void* data, u64 size = MaxInstructionLength) const;

    /// The instruction's text; relative targets print as absolute addresses computed from
    /// address. Empty when the formatter fails.
    std::string FormatInstruction(const ZydisDecodedInstruction& instruction,
                                  const ZydisDecodedOperand* operands, u64 address) const;

    const ZydisDecoder& GetDecoder() const noexcept { return decoder; }

private:
    Decoder();

    ZydisDecoder decoder;
    ZydisFormatter formatter;
};

} // namespace Common
