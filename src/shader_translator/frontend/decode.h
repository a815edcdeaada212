#pragma once

#include "common/types.h"
#include "shader_translator/frontend/instruction.h"
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Shader::Gcn {

enum class DecodeStatus : u32 {
    Ok = 0,
    Truncated,        ///< the instruction needs more words than are left
    IllegalEncoding,  ///< the first word matches no encoding
    IncompleteFormat, ///< empty format row, or a raw opcode past the end of its table
    MalformedDpp,     ///< a DPP control code outside the known ranges
};

/// Why an instruction could not be decoded.
struct DecodeError {
    DecodeStatus status = DecodeStatus::Ok;
    u32 word = 0;            ///< the instruction's first word
    u32 needed = 0;          ///< Truncated: words the instruction needs
    u32 available = 0;       ///< Truncated: words that were left
    Opcode opcode{};         ///< IncompleteFormat
    InstEncoding encoding{}; ///< IncompleteFormat
    u32 dpp_ctrl = 0;        ///< MalformedDpp

    [[nodiscard]] explicit operator bool() const noexcept { return status != DecodeStatus::Ok; }
    /// The report for a log line, e.g. "illegal encoding: 0xffffffff".
    [[nodiscard]] std::string Message() const;
};

/// Decodes GCN instructions from a stream of 32-bit words. Reads game memory, so nothing it is
/// given can make it read past the end it is told or stop the process: every fault comes back
/// as a status, with its details in LastError(). Holds no record of its own; one decoder can
/// decode a whole program, and separate decoders can run on separate threads.
class InstDecoder {
public:
    InstDecoder();

    /// Decodes the instruction at `cursor` into `inst`, reading no word at or past `end`. On
    /// success the cursor is left on the word after everything the instruction occupies (its
    /// one or two words and an optional literal, SDWA or DPP word); on failure it is not moved,
    /// `inst` is left blank and LastError() tells why.
    [[nodiscard]] DecodeStatus decodeInstruction(const u32*& cursor, const u32* end, GcnInst& inst);

    /// Details of the last failure of decodeInstruction; meaningful only after it failed.
    [[nodiscard]] const DecodeError& LastError() const noexcept { return error_; }

    struct EncodingSlot;

private:
    friend DecodeError DecodeProgram(std::span<const u32> code, std::vector<GcnInst>& out,
                                     size_t* fault_offset);

    struct Reader;

    /// decodeInstruction into a record that already holds the defaults.
    DecodeStatus decodeIntoBlank(const u32*& cursor, const u32* end, GcnInst& inst);

    void setOpcode(u32 raw);
    void setError(DecodeStatus status);

    bool decodeSop2(u32 w);
    bool decodeSopk(u32 w);
    bool decodeSop1(u32 w);
    bool decodeSopc(u32 w);
    bool decodeSopp(u32 w);
    bool decodeSmrd(u32 w);
    bool decodeVintrp(u32 w);
    bool decodeVopc(u32 w);
    bool decodeVop1(u32 w);
    bool decodeVop2(u32 w);
    void decodeVop3p(u64 q);
    void decodeVop3(u64 q);
    void decodeDs(u64 q);
    void decodeMubuf(u64 q);
    void decodeMtbuf(u64 q);
    void decodeMimg(u64 q);
    void decodeExp(u64 q);

    /// Completes the record from the format row of (encoding, opcode); false on an empty row.
    bool updateInstructionMeta(InstEncoding encoding);
    void decodeSdwa(u32 s);
    bool decodeDpp(u32 d);
    void applyTypeFixups();

    const EncodingSlot* slots_;          ///< the tables of every encoding
    const EncodingSlot* slot_ = nullptr; ///< the encoding being decoded
    u32 raw_ = 0;                        ///< its raw opcode field
    GcnInst* inst_ = nullptr;            ///< the caller's record being filled
    u32 word_ = 0;                       ///< first word of the instruction being decoded
    DecodeError error_;
};

/// Recognises the encoding of a first instruction word; std::nullopt when it matches none.
[[nodiscard]] std::optional<InstEncoding> IdentifyEncoding(u32 word) noexcept;

/// Decodes a whole span of code into `out` (appending). Stops at the first fault and returns
/// it together with the word offset of the faulting instruction in `fault_offset`.
DecodeError DecodeProgram(std::span<const u32> code, std::vector<GcnInst>& out,
                          size_t* fault_offset = nullptr);

} // namespace Shader::Gcn
