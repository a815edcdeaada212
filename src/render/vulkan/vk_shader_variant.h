#pragma once

// What tells two translations of one shader binary apart: the descriptors its resources are
// bound to (strides, formats, image types, sampler modes), the vertex formats its fetch shader
// reads, the runtime information and the binding numbers it starts at. Two lookups of a
// program share a permutation when their specialisations are equal.

#include "common/types.h"
#include "shader_translator/backend/bindings.h"
#include "shader_translator/frontend/fetch_shader.h"
#include "shader_translator/runtime_info.h"
#include <array>
#include <bitset>
#include <boost/container/small_vector.hpp>
#include <optional>

namespace Shader {

struct Info;

/// Equality of two runtime informations on the fields the stage lookup fills: the common
/// fields, the software stage's part and the hardware stage's part (a pixel stage's inputs up
/// to its input count, the parameters they name that the vertex stage does not write, its
/// colour targets on the low 18 bits of the info word and the selects).
[[nodiscard]] bool RuntimeInfoEqual(const RuntimeInfo& a, const RuntimeInfo& b);

/// The four destination selects of a descriptor's word 3 in X, Y, Z, W order, with the fixes
/// of the one-component, 11-11-10 and 10-10-10-2 data formats.
[[nodiscard]] std::array<u8, 4> DescriptorSelects(u32 word3, u32 data_format);

/// The number conversion of a (number format, data format) pair as the translation applies it;
/// 0xFF for snorm-without-zero of a format it has no conversion for.
[[nodiscard]] u32 NumberConversionOf(u32 number_format, u32 data_format, bool image);

struct AttributeSpecialization {
    u32 step_rate = 0;   ///< 0 per vertex
    u8 number_class = 0; ///< 0 float, 1 signed integer, 2 unsigned integer
    std::array<u8, 4> selects{};
    friend bool operator==(const AttributeSpecialization&,
                           const AttributeSpecialization&) = default;
};

struct BufferSpecialization {
    u32 stride = 0;
    bool formatted = false;
    bool swizzle_enable = false;
    u32 data_format = 0;
    u32 number_format = 0;
    u32 index_stride = 0;
    u32 element_size = 0;
    std::array<u8, 4> selects{};
    u32 conversion = 0;
    /// Equal for the translation: the fields that the resource's kind makes count.
    [[nodiscard]] bool Matches(const BufferSpecialization& other) const;
};

struct ImageSpecialization {
    u32 type = 0;
    u8 is_integer = 0;
    u8 is_storage = 0;
    u8 is_srgb = 0;
    std::array<u8, 4> selects{};
    u32 conversion = 0;
    u32 mip_count = 1;
    friend bool operator==(const ImageSpecialization&, const ImageSpecialization&) = default;
};

struct FmaskSpecialization {
    u32 width = 0;
    u32 height = 0;
    friend bool operator==(const FmaskSpecialization&, const FmaskSpecialization&) = default;
};

/// The specialisation of one lookup. Reading descriptors and fetch-shader tables through guest
/// memory may fail: Build then reports an assertion (the caller runs it where assertions throw).
struct StageSpecialization {
    const Info* info = nullptr;
    RuntimeInfo runtime{};
    std::bitset<128> present; ///< buffers, images, fmasks in that order, by found descriptor
    std::optional<Gcn::FetchShaderData> fetch_shader;
    boost::container::small_vector<AttributeSpecialization, 32> attributes;
    boost::container::small_vector<BufferSpecialization, 16> buffers;
    boost::container::small_vector<ImageSpecialization, 16> images;
    boost::container::small_vector<FmaskSpecialization, 8> fmasks;
    boost::container::small_vector<u8, 16> samplers;
    Backend::Bindings bindings{};

    StageSpecialization() = default;
    /// From the calling thread's user-data slot of the info.
    StageSpecialization(const Info& info, const RuntimeInfo& runtime, Backend::Bindings bindings);

    /// Whether `other` (a new lookup of the same program) can use this one's translation.
    [[nodiscard]] bool Valid(const StageSpecialization& other) const;
};

/// The 16 bytes of the buffer descriptor a fetch-shader attribute reads: from the user data,
/// or through the table pointer held there (an unreadable table is an assertion report).
[[nodiscard]] std::array<u32, 4> ReadFetchDescriptor(const Info& info,
                                                     const Gcn::FetchAttribute& attribute);

} // namespace Shader
