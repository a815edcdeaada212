#pragma once

// What the translator learns about one shader stage: its resources, the layout of its flat
// user-data buffer and the features it uses. The pipeline cache creates it, one translation
// fills it on its own thread, and afterwards it is read-only except for the per-thread user
// data slots, each of which only its own draw-worker thread touches.

#include "common/types.h"
#include "shader_translator/ir/attribute.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include <array>
#include <atomic>
#include <boost/container/static_vector.hpp>
#include <cstddef>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace Shader {

struct Info;

/// Where a descriptor's words come from.
enum class SharpSource : u8 {
    UserData = 0,   ///< the whole descriptor at consecutive flat-buffer words from ud_offsets[0]
    WordByWord = 1, ///< word i from ud_offsets[i] when override_mask bit i is set, else inline
    Null = 2,       ///< unavailable: the null descriptor
};

/// The one numbering of descriptor fix-ups that buffer, image and sampler records use.
enum class SharpModifier : u8 {
    None = 0,
    OrWord1 = 1,       ///< buffers: word 1 |= word1_bits
    CodeRelative = 2,  ///< buffers: base is relative to the shader's code address
    CubeAs2DArray = 3, ///< images: a cube read as a 2D array
    ClearAnisoIfZero =
        4,          ///< samplers: clear the anisotropy bits when the tested word's bits 12-19 are 0
    ClearClamp = 5, ///< samplers: clear the clamp bits 0 to 8
    ReplaceClamp = 6, ///< samplers: bits 0 to 8 become 0x12
    ClearFilter = 7,  ///< samplers: clear bits 9 to 11 and 16 to 18
};

enum class BufferType : u8 {
    Guest = 0,
    Flatbuf = 1,      ///< "srt_flatbuf"
    BdaPagetable = 2, ///< "bda_pagetable"
    FaultBuffer = 3,  ///< "fault_buffer"
    GdsBuffer = 4,    ///< "gds_buffer"
    SharedMemory = 5, ///< "ssbo_shmem"
    ClipPlanes = 6,   ///< "clip_planes"
};

enum class MipKind : u16 {
    None = 0,
    Runtime = 1,  ///< the level is an operand of the instruction
    Constant = 2, ///< the level is mip_level
};

/// One buffer (V#) the shader uses; its binding index is its position in Info::buffers.
struct BufferResource {
    SharpSource source;
    std::array<u32, 4> inline_words;
    std::array<u16, 4> ud_offsets; ///< dword indices into the flat user-data buffer
    u8 override_mask;              ///< bit i: word i comes from ud_offsets[i]
    u32 used_types;                ///< IR type mask of the element types accessed
    BufferType buffer_type;
    u8 is_written;
    u8 format_may_vary; ///< format loads and stores may decode the format at run time
    SharpModifier address_mode;
    u32 word1_bits;

    /// The 4-word buffer descriptor for the calling thread's draw, from its slot's flat
    /// buffer; the null buffer (1, 0, 0, 0) when there is none or the words are no buffer.
    /// Words past the end of the flat buffer read as 0. Allocates nothing, never fails.
    [[nodiscard]] std::array<u32, 4> ReadSharp(const Info& info) const noexcept;
};
static_assert(sizeof(BufferResource) == 44);
static_assert(offsetof(BufferResource, ud_offsets) == 20);
static_assert(offsetof(BufferResource, used_types) == 32);
static_assert(offsetof(BufferResource, word1_bits) == 40);

/// One image (T#) the shader uses; its binding index is its position in Info::images.
struct ImageResource {
    SharpSource source;
    std::array<u32, 8> inline_words;
    std::array<u16, 8> ud_offsets;
    u8 override_mask;
    u8 is_depth;
    u8 is_atomic;
    u8 is_array;
    u8 is_written;
    u8 is_r128; ///< only the first four descriptor words are read
    u8 mip_level;
    /// Set by the back end: the image is declared with 32-bit unsigned texels and must be bound
    /// through an R32_UINT view. A 32-bit float image gets this when float minimum or maximum
    /// atomics reach it on a device without float image atomics.
    u8 needs_r32_uint_view;
    MipKind mip_kind;
    SharpModifier view;
    /// Set by the back end: the shader reads the image as a storage image.
    u8 is_storage_read;

    /// Fills words from the flat user data (only the first four, and word 4's pitch from the
    /// width, for a short descriptor); false for a null resource or one whose words lie past
    /// the end of the data. Words it does not write keep their values.
    bool ReadSharpWords(std::span<const u32> user_data, std::array<u32, 8>& words) const noexcept;
    /// The 8-word image descriptor for the calling thread's draw, or the null colour or depth
    /// image when there is none or it is unusable.
    [[nodiscard]] std::array<u32, 8> ReadSharp(const Info& info) const noexcept;
};

inline constexpr std::array<u32, 4> NullBufferSharp{1, 0, 0, 0};
inline constexpr std::array<u32, 8> NullImageSharp{0, 0x00A00000, 0, 0x90D00FAC, 0, 0, 0, 0};
inline constexpr std::array<u32, 8> NullDepthImageSharp{0, 0x1C400000, 0, 0x90D00FAC, 0, 0, 0, 0};
static_assert(sizeof(ImageResource) == 64);
static_assert(offsetof(ImageResource, ud_offsets) == 36);
static_assert(offsetof(ImageResource, mip_kind) == 60);

/// One sampler (S#) the shader uses.
struct SamplerResource {
    SharpSource source;
    std::array<u32, 4> inline_words;
    std::array<u16, 4> ud_offsets;
    u8 override_mask;
    SharpModifier modifier;
    u16 tested_word_offset; ///< flat-buffer word that ClearAnisoIfZero tests; 0xFFFF none
    u8 is_compare;

    /// The four sampler descriptor words from a stage's flat user data, fixed up as the
    /// modifier says; words past the end of the data read as 0, a null source is four zeros.
    /// ClearAnisoIfZero clears the anisotropy ratio only when there is a tested word and its
    /// bits 12 to 19 are all 0. Every reader of a shader's sampler (the pipeline variant's key,
    /// the bound sampler, the host passes) goes through this one function.
    [[nodiscard]] std::array<u32, 4> ReadSharp(std::span<const u32> flat_user_data) const noexcept;
};
static_assert(sizeof(SamplerResource) == 36);
static_assert(offsetof(SamplerResource, tested_word_offset) == 30);

inline constexpr u16 NoTestedWord = 0xFFFF;

/// Interpolation of one fragment input: mode 1 perspective, 3 explicit per-vertex, 4 flat,
/// anything else no perspective; sampling 0 centre, 5 centroid, anything else per sample.
struct InterpolationMode {
    u8 mode;
    u8 sampling;
};
static_assert(sizeof(InterpolationMode) == 2);

/// The copy shader's layout of the geometry ring, as the copy-shader parser returns it.
struct CopyShaderData {
    /// Ring offset read -> (export attribute, component) written.
    std::map<u32, std::pair<u32, u32>> attr_map;
    u32 num_attrs = 0;
    u32 output_vertices = 0; ///< the ring stride
    u32 num_comps = 0;       ///< ring reads: dwords per vertex
};

/// A walker: (user-data words, flat buffer). It fills the flat buffer's table words.
using SrtWalker = void (*)(const u32* user_data, u32* flat_buffer);

/// The user data one draw-worker thread works with.
struct UserDataSlot {
    std::span<const u32> user_data;  ///< the draw's user-data words
    std::vector<u32> flat_user_data; ///< the user data followed by the walker's words
    u64 base_address = 0;            ///< the shader code's guest address
};

/// Slots of Info::user_data, one per thread that evaluates user data at the same time.
inline constexpr u32 NumUserDataSlots = 9;

/// The draw-worker slot of the calling thread; the rasterizer sets it on its workers (tests
/// set it themselves). 0 on every new thread.
[[nodiscard]] u32 CurrentUserDataSlot() noexcept;
void SetCurrentUserDataSlot(u32 slot) noexcept;

/// IR attribute numbers with a load/store component mask (0 to 100).
inline constexpr std::size_t NumInfoAttributes = 101;

/// Bits of Info::readconst_types.
enum ReadConstType : u32 {
    ReadConstImmediate = 1u << 0,
    ReadConstDynamic = 1u << 1,
};

/// A vertex attribute the fetch shader loads, as translation found it.
struct VertexInput {
    u8 data_format; ///< the descriptor's data format, or the typed load's own
    u8 num_format;  ///< the descriptor's number format, or the typed load's own
    bool instance_rate; ///< read at the instance index, not the vertex index
};

/// What a stage before rasterisation hands the pixel stage.
struct StageOutputs {
    u32 params = ~0u;            ///< bit p: parameter p is written
    /// Attributes carrying the clip distances before the parameters: 0 (none passed), 1
    /// (distances 0 to 3 at location 0) or 2 (and distances 4 to 7 at location 1).
    u8 clip_distances = 0;
    bool operator==(const StageOutputs&) const = default;
};

struct Info {
    boost::container::static_vector<BufferResource, 40> buffers;
    boost::container::static_vector<ImageResource, 64> images;
    boost::container::static_vector<SamplerResource, 16> samplers;
    boost::container::static_vector<u16, 8> fmask_size_sources;

    u32 fetch_shader_sgpr = 0;
    /// Scratch bytes after the shader's own shared memory (from 0 when that lives in a buffer).
    u32 extra_shared_memory_size = 0;
    u64 pgm_hash = 0;
    s32 tess_consts_buffer = -1;    ///< dword of the TessConstants V# in its table; -1 none
    u32 tess_consts_ptr_sgpr = 104; ///< user-data register pair holding the table; 104: user data
    HwStage stage = HwStage::Fragment;
    SwStage l_stage = SwStage::Fragment;
    u8 mrt_mask = 0;
    bool has_fetch_shader = false;
    /// The fetch shader's attributes in order, filled where the translation parses it.
    std::vector<VertexInput> vs_inputs;
    bool translation_failed = false;

    std::array<UserDataSlot, NumUserDataSlots> user_data{};
    const u8* srt_walker = nullptr; ///< the walker that fills the flat buffer; null when none
    u64 srt_walker_size = 0;
    /// The walker's description (SrtWalkerDesc), which stored stages keep in place of its code.
    std::vector<u32> srt_walker_desc;
    u32 flat_buffer_size = 16; ///< dwords of the flat user-data buffer
    u8 live_descriptors = 0;   ///< descriptors from user data are read at run time
    /// Set once a descriptor's words were found past the slot's flat user data (logged once
    /// per shader; copies start unset).
    struct OnceFlag {
        mutable std::atomic<bool> set{false};
        OnceFlag() = default;
        OnceFlag(const OnceFlag&) noexcept {}
        OnceFlag& operator=(const OnceFlag&) noexcept { return *this; }
        /// True for the first caller only.
        bool First() const noexcept { return !set.exchange(true, std::memory_order_relaxed); }
    } descriptor_past_user_data;

    u64 dynamic_format_loads = 0; ///< bit n: a format load of binding n decodes at run time
    u64 dynamic_format_stores = 0;
    CopyShaderData gs_copy_data;
    u32 gs_output_attribute_count = 0;
    std::array<InterpolationMode, 32> interpolation{};

    // What the shader uses, collected after the last pass.
    std::array<u8, NumInfoAttributes> loads{};  ///< component mask per attribute read
    std::array<u8, NumInfoAttributes> stores{}; ///< component mask per attribute written
    /// Whether the shader reads or writes an attribute: any component of `mask` (any
    /// component at all by default).
    [[nodiscard]] bool Loads(IR::Attribute attribute, u8 mask = 0xFF) const {
        return (loads[static_cast<std::size_t>(attribute)] & mask) != 0;
    }
    [[nodiscard]] bool Stores(IR::Attribute attribute, u8 mask = 0xFF) const {
        return (stores[static_cast<std::size_t>(attribute)] & mask) != 0;
    }
    /// Whether the stage hands its clip distances to the fragment stage as attributes, its
    /// parameters after them: the last stage before rasterisation (a vertex or tessellation
    /// evaluation program run as the hardware vertex stage, or a geometry stage) that writes
    /// clip distances, on a device that cannot take them as clip distances. The fragment
    /// stage drawn after it reads them there exactly then.
    [[nodiscard]] bool PassesClipDistancesAsAttribute(const Profile& profile) const {
        const bool last_before_raster =
            (stage == HwStage::Vertex &&
             (l_stage == SwStage::Vertex || l_stage == SwStage::TessellationEval)) ||
            l_stage == SwStage::Geometry;
        return profile.needs_clip_distance_attribute && last_before_raster &&
               Stores(IR::Attribute::ClipDistance);
    }
    /// How many four-distance attributes carry the clip distances when they are passed as
    /// attributes: 0 when they are not, 2 when distance 4 or a later one is written, else 1.
    [[nodiscard]] u32 ClipDistanceAttributes(const Profile& profile) const {
        if (!PassesClipDistancesAsAttribute(profile)) {
            return 0;
        }
        return Stores(IR::Attribute::ClipDistance, 0xF0) ? 2 : 1;
    }
    /// What this stage, the last before rasterisation, hands the pixel stage: a geometry
    /// stage the parameters its copy shader exports, any other stage those it stores.
    [[nodiscard]] StageOutputs OutputsToPixelStage(const Profile& profile) const;
    u32 patch_mask = 0;
    u32 shared_types = 0; ///< IR type mask (U16, U32, U64) of shared-memory accesses
    u32 readconst_types = 0;
    u8 stores_tess_factors_outer = 0;
    u8 stores_tess_factors_inner = 0;
    u8 has_discard = 0;
    u8 has_image_write = 0;
    u8 has_image_gather = 0;
    u8 has_image_query = 0;
    u8 uses_lod_clamp = 0;
    u8 uses_image_float_min_max = 0;
    u8 uses_buffer_float_min_max = 0;
    u8 uses_buffer_int64_atomics = 0;
    u8 uses_shared_int64_atomics = 0;
    u8 uses_fp16 = 0;
    u8 uses_fp64 = 0;
    u8 uses_pack_10_11_11 = 0;
    u8 uses_unpack_10_11_11 = 0;
    u8 uses_lane_id = 0;
    u8 uses_quad_broadcast = 0;
    u8 uses_shuffle = 0;
    u8 uses_group_ballot = 0;
    u8 uses_clock = 0;
    u8 uses_bitwise_xor = 0;
    u8 uses_flat_user_data = 0;
    u8 uses_dma = 0;

    /// The guest address of the TessConstants buffer for the calling thread's draw, from the
    /// descriptor that tess_consts_buffer and tess_consts_ptr_sgpr locate; 0 when it cannot be
    /// read.
    [[nodiscard]] u64 ReadTessConstantBuffer() const;

    /// Sizes the calling thread's flat buffer to flat_buffer_size words, copies its user data
    /// (at most 16 words, the rest of the first 16 words 0) to the start and, unless
    /// descriptors are live, runs the walker on the flat buffer, whose first 16 words serve as
    /// its user data.
    void RefreshFlatBuf();
    /// Runs the walker, when there is one, on the calling thread's refreshed flat buffer: what
    /// RefreshFlatBuf leaves out while descriptors are live (a translation made ahead of the
    /// dispatches runs it for each dispatch).
    void RunSrtWalker();

    /// The calling thread's user-data slot (CurrentUserDataSlot, checked against the count).
    [[nodiscard]] UserDataSlot& CurrentSlot();
    [[nodiscard]] const UserDataSlot& CurrentSlot() const;

    /// Whether the translation moved the shader's shared memory into a storage buffer.
    [[nodiscard]] bool SharedMemoryInBuffer() const;
    /// Bytes of workgroup memory the module declares for a shader whose own shared memory is
    /// `shared_memory_size` bytes: none when no shared-memory access is left; the scratch
    /// (extra_shared_memory_size) alone when its own shared memory lives in a storage buffer;
    /// else both.
    [[nodiscard]] u64 WorkgroupMemoryBytes(u32 shared_memory_size) const;
};

} // namespace Shader
