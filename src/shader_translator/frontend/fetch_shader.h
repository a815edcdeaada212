#pragma once

// The fetch shader a console vertex shader calls to load its vertex attributes.

#include "common/types.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/number_conversion.h"
#include <boost/container/small_vector.hpp>

#include "shader_translator/frontend/decode.h"
#include <vector>

namespace Shader {
struct Info;
}
namespace AmdGpu {
class GuestMemory;
}

namespace Shader::Gcn {

/// One attribute the fetch shader loads.
struct FetchAttribute {
    u8 first_vgpr;        ///< first destination VGPR
    u8 component_count;   ///< 1 to 4
    u8 table_sgpr;        ///< SGPR pair holding the descriptor table; 104: the user data itself
    u8 descriptor_offset; ///< dword of the descriptor in the table (or the user data)
    u8 index_vgpr;        ///< VGPR holding the vertex index of the load
    u8 byte_offset;       ///< low byte of the load's immediate offset
    u8 data_format;       ///< typed loads: the instruction's data format, else 0
    u8 num_format;        ///< typed loads: the instruction's number format, else 0
};
static_assert(sizeof(FetchAttribute) == 8);

/// Descriptor-table register meaning "the descriptor lies in the user data".
inline constexpr u8 FetchTableInUserData = 104;
/// No base-vertex or base-instance register.
inline constexpr u8 FetchNoSgpr = 0xFF;
/// A fetch-shader walk gives up after this many instructions.
inline constexpr u32 MaxFetchShaderInstructions = 256;

struct FetchShaderData {
    u32 code_size = 0; ///< bytes up to the end of the S_SETPC_B64; 0: none parsed
    boost::container::small_vector<FetchAttribute, 8> attributes;
    u8 base_vertex_sgpr = FetchNoSgpr;
    u8 base_instance_sgpr = FetchNoSgpr;
};

/// The guest memory translations read (fetch shaders, descriptor tables); null refuses every
/// read. Set once by whoever owns the memory, before shaders are translated.
void SetTranslatorGuestMemory(AmdGpu::GuestMemory* memory);
/// Copies guest memory for a translation; an unreadable range is an assertion report.
void ReadGuestMemory(u64 address, void* dst, u64 size);
/// Word index of the calling thread's user data; past the draw's words an assertion report.
u32 UserDataWord(const Info& info, u32 index);
/// The 48-bit guest address in user-data words index and index + 1.
u64 UserDataAddress(const Info& info, u32 index);

/// Word 3 of the attribute's buffer descriptor, read from the user data or through the table
/// pointer held there, with the load's own data and number formats put in place of the
/// descriptor's when it has them. An unreadable table is an assertion report.
u32 FetchDescriptorWord3(const Info& info, const FetchAttribute& attribute);

/// Decodes code straight from guest memory one instruction at a time, reading each word
/// through ReadGuestMemory as the decoder needs it. Gives up after MaxFetchShaderInstructions.
class GuestCodeReader {
public:
    explicit GuestCodeReader(u64 address);
    /// The next instruction; a decode error, an unreadable word or one instruction too many is
    /// an assertion report. Valid until the next call.
    const GcnInst& Next();
    /// Bytes up to the end of the last instruction returned.
    [[nodiscard]] u32 Bytes() const noexcept { return position * 4; }

private:
    u64 address;
    InstDecoder decoder;
    GcnInst inst;
    std::vector<u32> words;
    u32 position = 0;
    u32 count = 0;
};

/// Parses the fetch shader the Info's user data points at. False when the Info has none
/// (data untouched); true after a whole parse. Every unexpected word, an unreadable address
/// and a walk longer than MaxFetchShaderInstructions are assertion reports.
bool ParseFetchShader(const Info& info, FetchShaderData& data);

using IR::MapNumberConversion;

} // namespace Shader::Gcn
