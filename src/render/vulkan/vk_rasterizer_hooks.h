#pragma once

// Small pieces of the rasterizer handed to other threads, and its process-wide filters: the
// occlusion result table with the deferred task that fills it, the dump task of a captured
// image, the guest-memory reader of a shader's buffers, the probe readers of a watched
// shader's descriptors, the vertex-shader skip list, the piled-up-work threshold, the
// repeat-draw toggle and the stage-program comparison.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_scheduler.h"

namespace Shader {
struct BufferResource;
struct Info;
} // namespace Shader
namespace Render {
class Buffer;
}

namespace Render::Vk {

class Rasterizer;

/// The sample count last read back for an occlusion query's result address.
std::optional<u64> FindOcclusionResult(VAddr address);
void StoreOcclusionResult(VAddr address, u64 samples);

/// Reads the queries' results (a result not ready yet counts as one sample), adds the base
/// count and stores the sum under address. Runs once the GPU has passed the queries.
Scheduler::Operation MakeOcclusionResultTask(VkDevice device, VkQueryPool pool,
                                             std::vector<u32> queries, u8 base_count,
                                             VAddr address);

/// Writes the buffer's mapped bytes into the file at path (file errors are ignored); the task
/// holds the buffer until it has run or is dropped.
Scheduler::Operation MakeDumpTask(std::shared_ptr<Render::Buffer> buffer, std::string path);

/// Why a buffer read was refused.
enum class BufferReadStatus : s32 {
    Read = 0,
    GpuModified = 1, ///< the bytes exist only on the GPU
    NotRead = 2,
};
/// Reads size bytes at offset of the shader's buffer binding index into dst.
using BufferMemoryReader = std::function<bool(u32 index, u64 offset, u32 size, void* dst)>;
/// A reader through the calling thread's user data of info; status says why a read failed.
BufferMemoryReader MakeBufferMemoryReader(BufferReadStatus* status, const Shader::Info& info,
                                          Rasterizer& rasterizer);

/// The guest base address of image resource index as the pixel shader's user data (regs, the
/// register array) describes it; 0 when it cannot be read.
VAddr ImageAddressFromUserData(const u32* regs, const Shader::Info& info, u32 index);
/// The buffer resource's four descriptor words from user_data (words past its end read as 0);
/// false for a resource without a descriptor.
bool BufferSharpFromUserData(const Shader::BufferResource& resource,
                             std::span<const u32> user_data, std::array<u32, 4>& words);

/// The T# fields the texture binding checks, the formats remapped as the console's texture
/// unit reads them (data formats 7, 18 and 8 as 6, 17 and 9; number formats by the data
/// format before its remapping).
struct TextureWords {
    u64 address;
    u32 data_format;
    u32 number_format;
};
TextureWords DecodeTextureWords(const std::array<u32, 8>& words);
/// A T# the texture binding takes. Address 0 or data format 0 is a null image, silently; an
/// address from 2^40 on, or a format pair the texture unit does not have, is logged and bound
/// as the null image all the same.
bool UsableTexture(const std::array<u32, 8>& words);

/// The first 16 floats of the first guest buffer of info whose descriptor (from the calling
/// thread's user data) has a base address and holds at least 64 bytes, read through read;
/// false when there is no such buffer or its bytes cannot be read.
bool ReadFirstConstantBlock(const Shader::Info& info, const BufferMemoryReader& read,
                            std::array<float, 16>& constants);

/// The vertex shaders whose draws are left out (VANTOR_SKIP_VS, read once).
const std::vector<u64>& SkippedVertexShaders();
/// Hexadecimal numbers in text, each logged; characters where none starts are skipped.
std::vector<u64> ParseSkippedVertexShaders(std::string_view text);

/// Draws recorded between two submissions at most (VANTOR_PILED_UP_WORK, read once).
u32 PiledUpWorkLimit();
u32 ParsePiledUpWorkLimit(const char* text);

/// The repeat-draw shortcut may run (its A/B toggle).
bool RepeatDrawAllowed();

/// A fast path behind its environment switch (on unless it starts with 0), the fast-path
/// switch, and the A/B comparisons "fast_paths" and its own. Made once, as a function-local
/// value.
struct FastPathSwitch {
    FastPathSwitch(const char* name, const char* variant);
    bool On() const;
    bool allowed;
    bool ab;
};
/// Draws under unchanged registers keep the dynamic state of the draw before
/// (VANTOR_DYNAMIC_STATE_MEMO, "dynamic_state_memo").
bool DynamicStateMemoOn();

/// The vertex shader whose indirect draws run without rasterization, for diagnosis
/// (VANTOR_DIAG_DISCARD_VS, hexadecimal, read once; 0: none).
u64 DiscardVertexShaderHash();
u64 ParseShaderHash(const char* text);
/// Whether the draw of vertex shader vs_hash is discarded when `discard` is the diagnostic's
/// hash: with VANTOR_AB=vs_only only in the A/B off windows.
bool DiscardsVertexShader(u64 discard, u64 vs_hash);

/// The 20 program registers of each hardware stage (PS, VS, GS, ES, HS, LS), as remembered.
inline constexpr u32 StageProgramRegisters = 20;
using StagePrograms = std::array<u32, 6 * StageProgramRegisters>;
StagePrograms CopyStagePrograms(const u32* regs);
bool StageProgramsUnchanged(const u32* regs, const StagePrograms& stored);

} // namespace Render::Vk
