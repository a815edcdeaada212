/*
 * Finds out which vertex attributes a guest fetch shader loads and turns those loads into IR reads
 * of vertex inputs. Translator::ExpandFetchShader takes the SGPR pair holding the shader's address
 * and either translates its instructions in place or has ParseFetchShader reduce them to a list of
 * attributes. Both paths pull instructions through GuestCodeReader, which copies code from guest
 * memory as the decoder asks for it. For a listed attribute, FetchDescriptorWord3 supplies the
 * format and component selection that shape the value written to the VGPRs. Guest reads go through
 * one process-wide memory pointer, which must be set before the first of them.
 */
#include "shader_translator/frontend/fetch_shader.h"

#include "common/assert.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "render/amdgpu/guest_memory.h"
#include "shader_translator/frontend/decode.h"
#include "shader_translator/frontend/translate/translate.h"
#include "shader_translator/info.h"
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <vector>

namespace Shader::Gcn {

namespace {

// Not owned: the object must outlive every read made through it. The release store and acquire
// load make its setup visible to a thread that picks up the pointer.
std::atomic<AmdGpu::GuestMemory*> g_guest_memory{nullptr};

// Keeps the low 48 bits of a user data pair, so whatever the upper half of the second word holds
// does not reach the address.
constexpr u64 kAddressMask = (u64{1} << 48) - 1;

} // namespace

void SetTranslatorGuestMemory(AmdGpu::GuestMemory* memory) {
    g_guest_memory.store(memory, std::memory_order_release);
}

// A missing memory object and a failed read end in the same assertion, so callers get no status to
// check.
void ReadGuestMemory(u64 address, void* dst, u64 size) {
    AmdGpu::GuestMemory* const memory = g_guest_memory.load(std::memory_order_acquire);
    ASSERT_MSG(memory != nullptr && memory->Read(address, dst, size),
               "Unreadable guest memory: {} bytes at {:#x}", size, address);
}

u32 UserDataWord(const Info& info, u32 index) {
    const std::span<const u32> user_data = info.CurrentSlot().user_data;
    ASSERT_MSG(index < user_data.size(), "User data word {} past the {} words of the draw", index,
               user_data.size());
    return user_data[index];
}

// The low word comes first and both words must lie within the draw's user data. For example,
// 0x00001000 followed by 0xABCD0002 gives 0x200001000 after masking.
u64 UserDataAddress(const Info& info, u32 index) {
    return (u64{UserDataWord(info, index)} | (u64{UserDataWord(info, index + 1)} << 32)) &
           kAddressMask;
}

GuestCodeReader::GuestCodeReader(u64 address_) : address{address_} {}

// The returned reference is to the reader's own record, which the following call overwrites, so
// finish with one instruction before asking for the next.
const GcnInst& GuestCodeReader::Next() {
    // Bounds the callers' loops, which otherwise run until they meet S_SETPC_B64, however long the
    // guest code goes on.
    ASSERT_MSG(count < MaxFetchShaderInstructions,
               "Fetch shader at {:#x} does not end within {} instructions", address,
               MaxFetchShaderInstructions);
    ++count;
    // An instruction takes at most three words (two and a literal or extension word).
    while (true) {
        // Both pointers are taken again on each pass because adding a word moves the end and may
        // move the storage.
        const u32* cursor = words.data() + position;
        const u32* const end = words.data() + words.size();
        if (decoder.decodeInstruction(cursor, end, inst) == DecodeStatus::Ok) {
            position = static_cast<u32>(cursor - words.data());
            return inst;
        }
        const DecodeError& error = decoder.LastError();
        if (error.status != DecodeStatus::Truncated) {
            UNREACHABLE_MSG("Fetch shader at {:#x}, word {}: {}", address, position,
                            error.Message());
        }
        // Words are fetched one at a time, and only when the decoder runs short, so no memory past
        // the end of the fetch shader is touched. Decoding then restarts from the same position,
        // since a failed decode leaves it unmoved.
        u32 word = 0;
        ReadGuestMemory(address + u64{words.size()} * 4, &word, sizeof(word));
        words.push_back(word);
    }
}

// Returns false with `data` untouched when the program has no fetch shader. Otherwise it accepts
// only the few instruction forms handled below and asserts on others, because an instruction
// skipped silently could change what the attributes mean.
bool ParseFetchShader(const Info& info, FetchShaderData& data) {
    if (!info.has_fetch_shader) {
        return false;
    }
    data.attributes.clear();
    struct TableEntry {
        u8 offset = 0;
        u8 table_sgpr = 0;
    };
    // Indexed by the first SGPR of a loaded descriptor, and records where that descriptor came
    // from so that a later buffer load can be traced back to its table.
    std::array<TableEntry, IR::NumScalarRegs> tables{};
    GuestCodeReader reader{UserDataAddress(info, info.fetch_shader_sgpr)};
    while (true) {
        const GcnInst& inst = reader.Next();
        switch (inst.encoding) {
        case InstEncoding::SMRD: {
            ASSERT_MSG(inst.opcode == Opcode::S_LOAD_DWORDX4, "Fetch shader loads with {}",
                       GetOpcodeName(inst.opcode));
            ASSERT(inst.dst[0].field == OperandField::Sgpr);
            // The base register is encoded in pairs, hence the doubling: code 1 means the table
            // address is in s2 and s3. The offset counts dwords.
            tables[inst.dst[0].code] = {static_cast<u8>(inst.control & 0xFF),
                                        static_cast<u8>(inst.src[0].code * 2)};
            break;
        }
        case InstEncoding::SOP1:
            ASSERT_MSG(inst.opcode == Opcode::S_SETPC_B64, "Fetch shader runs {}",
                       GetOpcodeName(inst.opcode));
            data.code_size = reader.Bytes();
            return true;
        case InstEncoding::SOPP:
            ASSERT_MSG(inst.opcode == Opcode::S_WAITCNT, "Fetch shader runs {}",
                       GetOpcodeName(inst.opcode));
            break;
        case InstEncoding::VOP1:
            ASSERT_MSG(inst.opcode == Opcode::V_MOV_B32 &&
                           inst.src[0].field == OperandField::FloatOne,
                       "Fetch shader runs {}", GetOpcodeName(inst.opcode));
            LOG_WARNING(Render_Recompiler, "Fetch shader has V{} = 1.0 which is ignored",
                        inst.dst[0].code);
            break;
        case InstEncoding::VOP2: {
            // Only an in-place add of one of the first 16 SGPRs is accepted. V0 then gives the
            // base vertex and V3 the base instance.
            ASSERT_MSG(inst.opcode == Opcode::V_ADD_I32 &&
                           inst.src[0].field == OperandField::Sgpr && inst.src[0].code < 16 &&
                           inst.src[1].field == OperandField::Vgpr &&
                           inst.dst[0].code == inst.src[1].code,
                       "Fetch shader runs {}", GetOpcodeName(inst.opcode));
            const u8 sgpr = static_cast<u8>(inst.src[0].code);
            if (inst.dst[0].code == 0) {
                data.base_vertex_sgpr = sgpr;
            } else if (inst.dst[0].code == 3) {
                data.base_instance_sgpr = sgpr;
            } else {
                UNREACHABLE_MSG("Fetch shader offsets V{}", inst.dst[0].code);
            }
            break;
        }
        case InstEncoding::MUBUF:
        case InstEncoding::MTBUF: {
            const bool typed = inst.encoding == InstEncoding::MTBUF;
            const u32 first = static_cast<u32>(typed ? Opcode::TBUFFER_LOAD_FORMAT_X
                                                     : Opcode::BUFFER_LOAD_FORMAT_X);
            // Relies on the four load opcodes being consecutive from X to XYZW, so the XYZ form
            // gives 2 and a count of 3. An opcode below the first wraps to a huge unsigned value
            // and fails the same check.
            const u32 component = static_cast<u32>(inst.opcode) - first;
            ASSERT_MSG(component < 4, "Fetch shader runs {}", GetOpcodeName(inst.opcode));
            // The descriptor register is encoded in groups of four: code 2 is s8, the index under
            // which the S_LOAD_DWORDX4 into s8 was stored.
            const TableEntry& table = tables[inst.src[2].code * 4];
            data.attributes.push_back(FetchAttribute{
                .first_vgpr = static_cast<u8>(inst.src[1].code),
                .component_count = static_cast<u8>(component + 1),
                .table_sgpr = table.table_sgpr,
                .descriptor_offset = table.offset,
                .index_vgpr = static_cast<u8>(inst.src[0].code),
                .byte_offset = static_cast<u8>(inst.control & 0xFF),
                .data_format = typed ? static_cast<u8>((inst.control >> 19) & 0xF) : u8{0},
                .num_format = typed ? static_cast<u8>((inst.control >> 23) & 0x7) : u8{0},
            });
            break;
        }
        default:
            UNREACHABLE_MSG("Unexpected instruction encoding in fetch shader {}",
                            static_cast<u32>(inst.encoding));
        }
    }
}

// Reads the last of the descriptor's four dwords, from user data or from the table in guest
// memory. With a descriptor offset of 8, that is 44 bytes into the table.
u32 FetchDescriptorWord3(const Info& info, const FetchAttribute& attribute) {
    u32 word3 = 0;
    if (attribute.table_sgpr == FetchTableInUserData) {
        word3 = UserDataWord(info, attribute.descriptor_offset + 3u);
    } else {
        const u64 table = UserDataAddress(info, attribute.table_sgpr);
        ReadGuestMemory(table + (u64{attribute.descriptor_offset} + 3) * 4, &word3, sizeof(word3));
    }
    // A typed load carries its own format, which replaces the descriptor's; zero keeps the
    // descriptor's. Formats 10 and 1 set the two fields to 0x51000, and the selectors in the low
    // 12 bits stay as they were.
    if (attribute.data_format != 0) {
        word3 = (word3 & ~((0xFu << 15) | (0x7u << 12))) | (u32{attribute.data_format} << 15) |
                ((u32{attribute.num_format} & 7) << 12);
    }
    return word3;
}

void Translator::ExpandFetchShader(const GcnInst& inst) {
    const u32 sgpr = inst.src[0].code;
    if (profile.inline_fetch_shader) {
        GuestCodeReader reader{UserDataAddress(info, sgpr)};
        // The closing S_SETPC_B64 is not translated, so translation carries on in the calling
        // shader.
        for (const GcnInst* fetch = &reader.Next(); fetch->opcode != Opcode::S_SETPC_B64;
             fetch = &reader.Next()) {
            TranslateInstruction(*fetch);
        }
        return;
    }
    // Both fields must be set before parsing, which reads them to find the shader and gives up
    // when the flag is clear.
    info.has_fetch_shader = true;
    info.fetch_shader_sgpr = sgpr;
    ASSERT(ParseFetchShader(info, fetch_data));
    info.vs_inputs.clear();

    if (profile.dump_shaders) {
        std::vector<u8> code(fetch_data.code_size);
        ReadGuestMemory(UserDataAddress(info, sgpr), code.data(), code.size());
        const std::filesystem::path dir =
            Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        using namespace Common::FS;
        const NativeFile file{dir / fmt::format("vs_{:#018x}.fetch.bin", info.pgm_hash),
                              FileAccessMode::Create, FileType::Binary, FileShareFlag::ShareRead};
        const size_t written = file.WriteSpan(code);
        ASSERT_MSG(written == code.size(), "Failed to write to file, error = {}",
                   std::strerror(errno));
    }

    // The position in the list picks the input parameter and the entry in vs_inputs, so the order
    // of the loads in the fetch shader defines the vertex input layout.
    for (std::size_t n = 0; n < fetch_data.attributes.size(); ++n) {
        const FetchAttribute& attribute = fetch_data.attributes[n];
        const IR::Attribute param = IR::Attribute::Param0 + static_cast<int>(n);
        const u32 word3 = FetchDescriptorWord3(info, attribute);
        const u32 data_format = (word3 >> 15) & 0xF;
        const u32 num_format = (word3 >> 12) & 0x7;
        info.vs_inputs.push_back({static_cast<u8>(data_format), static_cast<u8>(num_format),
                                  attribute.index_vgpr != 0});

        IR::Value value =
            ir.CompositeConstruct(ir.GetAttribute(param, 0), ir.GetAttribute(param, 1),
                                  ir.GetAttribute(param, 2), ir.GetAttribute(param, 3));
        value = IR::ApplyReadNumberConversionVec4(ir, IR::F32x4{value},
                                                  MapNumberConversion(data_format, num_format));
        std::array<u32, 4> selects{};
        for (u32 c = 0; c < 4; ++c) {
            selects[c] = (word3 >> (3 * c)) & 7;
        }
        // The constants fill shuffle indices 0 to 3 and the fetched value 4 to 7, so selectors 4,
        // 5, 6, 1 yield x, y, z and 1.0. Number conversion has already run, so it does not alter
        // the constants.
        selects = IR::AdjustDestinationSelectors(data_format, selects);
        const IR::Value constants =
            ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
        value =
            ir.CompositeShuffle(constants, value, selects[0], selects[1], selects[2], selects[3]);
        const IR::VectorReg first{attribute.first_vgpr};
        // Only as many registers as the load names are written; the VGPRs after them keep their
        // contents.
        for (u32 c = 0; c < attribute.component_count; ++c) {
            ir.SetVectorReg(first + static_cast<int>(c), IR::F32{ir.CompositeExtract(value, c)});
        }
    }
}

} // namespace Shader::Gcn
