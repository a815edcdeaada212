/*
 * Supports the rasterizer with work that needs no member state of its own. Deferred tasks add up
 * occlusion queries into a locked table keyed by guest address, or dump a buffer to disk. Other
 * helpers read constants and descriptors on the CPU, from user data or guest memory, and turn down
 * what is out of bounds or newer on the GPU. Environment switches are parsed once, on first use,
 * and kept in function statics. The rest compares shader program registers with a stored copy and
 * filters texture descriptors before use.
 */
#include "render/vulkan/vk_rasterizer_hooks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include "common/ab_variant.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "render/amdgpu/log_limited.h"
#include "render/amdgpu/pixel_format.h"
#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer.h"
#include "render/fast_paths.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_rasterizer.h"
#include "shader_translator/info.h"

namespace Render::Vk {

namespace {

// Sample counts by guest address. Both accessors take the mutex, as deferred tasks may store while
// another thread looks a result up.
struct OcclusionTable {
    std::mutex mutex;
    std::unordered_map<VAddr, u64> results;
};
OcclusionTable& Occlusion() {
    // Lives to the process's end: deferred tasks may still store into it at shutdown.
    static auto* table = new OcclusionTable;
    return *table;
}

constexpr u64 AddressLimit = u64{1} << 40;

} // namespace

// An empty result means nothing was stored for the address, which differs from a stored zero,
// where no sample passed.
std::optional<u64> FindOcclusionResult(VAddr address) {
    OcclusionTable& table = Occlusion();
    std::scoped_lock lock{table.mutex};
    const auto it = table.results.find(address);
    return it == table.results.end() ? std::nullopt : std::optional{it->second};
}

// A later result for the same address replaces the earlier one.
void StoreOcclusionResult(VAddr address, u64 samples) {
    OcclusionTable& table = Occlusion();
    std::scoped_lock lock{table.mutex};
    table.results[address] = samples;
}

// Builds the task that adds up the queries of one occlusion result and stores the sum. The pool
// must outlive the task, and the queries must not be reset before it runs.
Scheduler::Operation MakeOcclusionResultTask(VkDevice device, VkQueryPool pool,
                                             std::vector<u32> queries, u8 base_count,
                                             VAddr address) {
    return [device, pool, queries = std::move(queries), base_count, address] {
        u64 sum = base_count;
        for (const u32 query : queries) {
            u64 result = 0;
            const VkResult status = Dispatch().vkGetQueryPoolResults(
                device, pool, query, 1, sizeof(result), &result, sizeof(result),
                VK_QUERY_RESULT_64_BIT);
            // No wait flag is passed, so a query that isn't ready fails and counts as one sample,
            // which errs towards visible. Base 0 with results 120, not ready and 30 gives 151.
            sum += status == VK_SUCCESS ? result : 1;
        }
        StoreOcclusionResult(address, sum);
    };
}

// The task shares ownership of the buffer, so the caller may let go of it before the task runs.
// The sync must precede the write, which reads the mapped memory. If the file can't be opened,
// nothing is written.
Scheduler::Operation MakeDumpTask(std::shared_ptr<Render::Buffer> buffer, std::string path) {
    return [buffer = std::move(buffer), path = std::move(path)] {
        buffer->SyncMapped(0, buffer->SizeBytes());
        if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
            std::fwrite(buffer->MappedData(), 1, buffer->MappedSize(), file);
            std::fclose(file);
        }
    };
}

// The reader keeps the status pointer and references to info and the rasterizer, so all three must
// outlive it. It returns true only when dst was filled; on false the status tells data modified by
// the GPU from other failures.
BufferMemoryReader MakeBufferMemoryReader(BufferReadStatus* status, const Shader::Info& info,
                                          Rasterizer& rasterizer) {
    return [status, &info, &rasterizer](u32 index, u64 offset, u32 size, void* dst) {
        *status = BufferReadStatus::NotRead;
        if (index >= info.buffers.size()) {
            return false;
        }
        const Shader::BufferResource& resource = info.buffers[index];
        if (resource.buffer_type != Shader::BufferType::Guest) {
            // Only a word of the stage's flat user data can be read without a descriptor.
            if (resource.buffer_type != Shader::BufferType::Flatbuf || size != 4 ||
                offset % 4 != 0) {
                return false;
            }
            // The offset is in bytes and the vector in words: offset 12 reads element 3.
            const std::vector<u32>& flat = info.CurrentSlot().flat_user_data;
            if (offset / 4 >= flat.size()) {
                return false;
            }
            std::memcpy(dst, &flat[offset / 4], 4);
            *status = BufferReadStatus::Read;
            return true;
        }
        const std::array<u32, 4> sharp = resource.ReadSharp(info);
        const VAddr base = sharp[0] | (VAddr{sharp[1] & 0xFF} << 32);
        // A stride of 0 counts as 1, which makes the record count the size in bytes.
        const u64 stride = std::max<u64>((sharp[1] >> 16) & 0x3FFF, 1);
        // The descriptor is the game's: its size is a 64-bit product, never a wrapped one.
        const u64 buffer_size = stride * sharp[2];
        // Stride 16 with 4 records is 64 bytes: 4 bytes at offset 60 pass, at 64 they fail. A huge
        // offset could wrap offset + size and slip through the size test, so the offset is also
        // bounded by itself; that keeps the last sum from wrapping too.
        if (base == 0 || buffer_size < offset + size || offset > AddressLimit ||
            base + offset + size >= AddressLimit) {
            return false;
        }
        const VAddr address = base + offset;
        // Must be asked before the read: guest memory is out of date where the GPU has written
        // since.
        if (rasterizer.Buffers().IsRangeGpuModified(address, size)) {
            *status = BufferReadStatus::GpuModified;
            return false;
        }
        if (!rasterizer.ReadGuestMemory(address, dst, size)) {
            return false;
        }
        *status = BufferReadStatus::Read;
        return true;
    };
}

// Rebuilds the pixel stage's flat user data from the registers and takes the image's address from
// its descriptor there. Returns 0 when that can't be done.
VAddr ImageAddressFromUserData(const u32* regs, const Shader::Info& info, u32 index) {
    const u32 count = info.flat_buffer_size;
    // The copy below always writes 16 words, so a smaller buffer would overflow.
    if (count < 16 || count > 1024) {
        return 0;
    }
    thread_local std::vector<u32> scratch;
    // The scratch vector keeps its memory between calls on a thread; zeroing it stops words of an
    // earlier shader from showing through.
    scratch.assign(count, 0);
    const u32* user_data = regs + AmdGpu::Regs::SPI_SHADER_USER_DATA_PS_0;
    std::memcpy(scratch.data(), user_data, 16 * 4);
    if (info.srt_walker) {
        reinterpret_cast<Shader::SrtWalker>(reinterpret_cast<uintptr_t>(info.srt_walker))(
            user_data, scratch.data());
    }
    if (index >= info.images.size()) {
        return 0;
    }
    std::array<u32, 8> words{};
    if (!info.images[index].ReadSharpWords(scratch, words)) {
        return 0;
    }
    // The descriptor holds the address in units of 256 bytes, 32 bits in word 0 and 6 in word 1. A
    // field of 0x1000 gives 0x100000.
    const u64 low = words[0] | (u64{words[1]} << 32);
    return (low & ((u64{1} << 38) - 1)) << 8;
}

// Builds a buffer descriptor from user data alone. Words past the end of user_data read as zero.
// False comes back only for a null source, and words is then left as it was.
bool BufferSharpFromUserData(const Shader::BufferResource& resource,
                             std::span<const u32> user_data, std::array<u32, 4>& words) {
    const auto at = [&](u32 offset) { return offset < user_data.size() ? user_data[offset] : 0; };
    switch (resource.source) {
    case Shader::SharpSource::UserData:
        for (u32 i = 0; i < 4; ++i) {
            words[i] = at(resource.ud_offsets[0] + i);
        }
        return true;
    case Shader::SharpSource::Null:
        return false;
    default:
        for (u32 i = 0; i < 4; ++i) {
            // Each mask bit picks the source of one word: mask 0b0100 takes word 2 from user data
            // and the other three from the inline words.
            words[i] = (resource.override_mask >> i) & 1 ? at(resource.ud_offsets[i])
                                                         : resource.inline_words[i];
        }
        return true;
    }
}

// Settles on the first guest buffer with a base and at least 64 bytes, enough for the 16 floats.
// If reading that one fails, later buffers are not tried. The reader must be made for the same
// info, since it is given the index into its buffers.
bool ReadFirstConstantBlock(const Shader::Info& info, const BufferMemoryReader& read,
                            std::array<float, 16>& constants) {
    for (u32 index = 0; index < info.buffers.size(); ++index) {
        const Shader::BufferResource& resource = info.buffers[index];
        if (resource.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const std::array<u32, 4> sharp = resource.ReadSharp(info);
        const VAddr base = sharp[0] | (VAddr{sharp[1] & 0xFF} << 32);
        const u32 stride = (sharp[1] >> 16) & 0x3FFF;
        const u64 size = u64{stride == 0 ? 1u : stride} * u64{sharp[2]};
        if (base != 0 && size >= 64) {
            return read(index, 0, 64, constants.data());
        }
    }
    return false;
}

// Reads hexadecimal hashes parted by whatever is no hex digit: "0x1A,2b" gives 0x1A and 0x2B.
std::vector<u64> ParseSkippedVertexShaders(std::string_view text) {
    const std::string copy{text};
    std::vector<u64> list;
    for (const char* at = copy.c_str(); *at != '\0';) {
        char* end = nullptr;
        const u64 value = std::strtoull(at, &end, 16);
        if (end == at) {
            // Nothing was parsed here, so one character is skipped; without this step the loop
            // would never end.
            ++at;
            continue;
        }
        list.push_back(value);
        LOG_WARNING(Render_Vulkan, "Draws with vertex shader {:#x} are left out", value);
        at = end;
    }
    return list;
}

const std::vector<u64>& SkippedVertexShaders() {
    static const std::vector<u64> list = [] {
        const char* text = Common::GetEnvSwitchText("VANTOR_SKIP_VS");
        return text ? ParseSkippedVertexShaders(text) : std::vector<u64>{};
    }();
    return list;
}

// No text, no number, zero or a negative value gives 2048. Larger values are capped at 0x7FFFFFFF.
u32 ParsePiledUpWorkLimit(const char* text) {
    const long value = text ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? static_cast<u32>(std::min<long>(value, 0x7FFFFFFF)) : 2048;
}

u32 PiledUpWorkLimit() {
    static const u32 limit =
        ParsePiledUpWorkLimit(Common::GetEnvSwitchText("VANTOR_PILED_UP_WORK"));
    return limit;
}

FastPathSwitch::FastPathSwitch(const char* name, const char* variant)
    : allowed{Common::IsEnvSwitchOn(name, true)},
      ab{Common::IsAbVariant("fast_paths") || Common::IsAbVariant(variant)} {}

// The switch and the variant are fixed at construction, while the two atomics are read on each
// call. The off window turns the path off only if this path is part of the comparison.
bool FastPathSwitch::On() const {
    return allowed && Render::fast_paths_enabled.load(std::memory_order_relaxed) &&
           !(ab && Common::Perf::AbOffWindow.load(std::memory_order_relaxed));
}

bool DynamicStateMemoOn() {
    static const FastPathSwitch memo{"VANTOR_DYNAMIC_STATE_MEMO", "dynamic_state_memo"};
    return memo.On();
}

// Missing text gives 0, which DiscardsVertexShader takes as no hash set.
u64 ParseShaderHash(const char* text) {
    return text ? std::strtoull(text, nullptr, 16) : 0;
}

u64 DiscardVertexShaderHash() {
    static const u64 hash = ParseShaderHash(Common::GetEnvSwitchText("VANTOR_DIAG_DISCARD_VS"));
    return hash;
}

// With the vs_only variant the shader is discarded just during the off window, otherwise at all
// times.
bool DiscardsVertexShader(u64 discard, u64 vs_hash) {
    static const bool vs_only = Common::IsAbVariant("vs_only");
    return discard != 0 && discard == vs_hash &&
           (!vs_only || Common::Perf::AbOffWindow.load(std::memory_order_relaxed));
}

bool RepeatDrawAllowed() {
    static const Common::Perf::AbToggle toggle{"repeat_draw"};
    return toggle.On();
}

// Packs the program registers of six stages one after another. StageProgramsUnchanged compares
// against the same layout, so a stored copy must come from here.
StagePrograms CopyStagePrograms(const u32* regs) {
    using namespace AmdGpu::Regs;
    constexpr std::array<u32, 6> Starts{SPI_SHADER_PGM_LO_PS, SPI_SHADER_PGM_LO_VS,
                                        SPI_SHADER_PGM_LO_GS, SPI_SHADER_PGM_LO_ES,
                                        SPI_SHADER_PGM_LO_HS, SPI_SHADER_PGM_LO_LS};
    StagePrograms copy{};
    for (u32 s = 0; s < Starts.size(); ++s) {
        std::memcpy(&copy[s * StageProgramRegisters], regs + Starts[s], StageProgramRegisters * 4);
    }
    return copy;
}

bool StageProgramsUnchanged(const u32* regs, const StagePrograms& stored) {
    return CopyStagePrograms(regs) == stored;
}

// Word 1 holds the data format in bits 20 to 25 and the number format in bits 26 to 29: 0x00A00000
// gives raw formats 10 and 0. The number format's remap also needs the raw data format.
TextureWords DecodeTextureWords(const std::array<u32, 8>& w) {
    const u64 address = ((u64{w[0]} | (u64{w[1]} << 32)) & ((u64{1} << 38) - 1)) << 8;
    const u32 raw_data = (w[1] >> 20) & 0x3F;
    const u32 raw_number = (w[1] >> 26) & 0xF;
    return {address, AmdGpu::RemapImageDataFormat(raw_data),
            AmdGpu::RemapImageNumberFormat(raw_number, raw_data)};
}

bool UsableTexture(const std::array<u32, 8>& w) {
    const TextureWords t = DecodeTextureWords(w);
    // No address or no format is turned down without a log line; only malformed descriptors are
    // reported below.
    if (t.address == 0 || t.data_format == 0) {
        return false;
    }
    // The order matters: the format must be known to be at most 63 before it is used as a shift
    // count, as a shift by 64 or more is undefined. A format passes when its bit in the mask is
    // set: 10 does, 15 does not.
    const bool valid = t.address < (u64{1} << 40) && t.data_format <= 63 &&
                       ((0xFFFFF3FF007F7FFEull >> t.data_format) & 1) != 0 &&
                       t.number_format <= 13 && t.number_format != 8;
    if (!valid) {
        LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                    "Rejecting invalid T# address={:#x}, pitch={}, width={}, data_format={}, "
                    "num_format={}",
                    t.address, (w[4] >> 13) & 0x3FFF, w[2] & 0x3FFF, t.data_format,
                    t.number_format);
    }
    return valid;
}

} // namespace Render::Vk
