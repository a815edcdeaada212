#include "render/vulkan/vk_pipeline_records.h"
#include "render/vulkan/vk_record_io.h"

#include <cstring>
#include <type_traits>

namespace Render::Vk {

namespace {

using Writer = RecordWriter;
using Reader = RecordReader;

constexpr std::size_t AttributeBytes = 16;
constexpr std::size_t BindingBytes = 12;
constexpr std::size_t DivisorBytes = 8;

} // namespace

std::vector<u8> MakeComputeKeyRecord(ComputePipelineKey key) {
    Writer w;
    w.Put(KeyRecordVersion);
    w.Put(ComputeRecordKind);
    w.Put(key);
    return std::move(w.bytes);
}

std::vector<u8> MakeGraphicsKeyRecord(const GraphicsPipelineKey& key,
                                      const SerializationSupport& support) {
    Writer w;
    w.bytes.reserve(GraphicsRecordFixedSize + 24);
    w.Put(KeyRecordVersion);
    w.Put(GraphicsRecordKind);
    w.Put(key);
    for (const VkVertexInputAttributeDescription& a : support.attributes) {
        w.Put(a.location);
        w.Put(a.binding);
        w.Put(static_cast<u32>(a.format));
        w.Put(a.offset);
    }
    w.PutZeros((MaxVertexAttributes - support.attributes.size()) * AttributeBytes);
    w.Put(static_cast<u64>(support.attributes.size()));
    for (const VkVertexInputBindingDescription& b : support.bindings) {
        w.Put(b.binding);
        w.Put(b.stride);
        w.Put(static_cast<u32>(b.inputRate));
    }
    w.PutZeros((MaxVertexAttributes - support.bindings.size()) * BindingBytes);
    w.Put(static_cast<u64>(support.bindings.size()));
    for (const VkVertexInputBindingDivisorDescriptionEXT& d : support.divisors) {
        w.Put(d.binding);
        w.Put(d.divisor);
    }
    w.PutZeros((MaxVertexAttributes - support.divisors.size()) * DivisorBytes);
    w.Put(static_cast<u64>(support.divisors.size()));
    // The multisample state in the layout of Vulkan's create info.
    w.Put(static_cast<u32>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO));
    w.PutZeros(4 + 8 + 4);
    w.Put(static_cast<u32>(support.samples));
    w.Put(static_cast<u32>(support.sample_shading ? 1 : 0));
    w.Put(0.0f);
    w.PutZeros(8 + 4 + 4);
    w.PutWords(support.tess_control);
    w.PutWords(support.tess_eval);
    w.PutWords(support.discard_fragment);
    return std::move(w.bytes);
}

std::optional<KeyRecord> ParseKeyRecord(std::span<const u8> bytes) {
    Reader r{bytes};
    u32 version = 0;
    KeyRecord record;
    if (!r.Get(version) || version != KeyRecordVersion || !r.Get(record.kind)) {
        return std::nullopt;
    }
    if (record.kind == ComputeRecordKind) {
        if (!r.Get(record.compute_key)) {
            return std::nullopt;
        }
        return record;
    }
    if (record.kind != GraphicsRecordKind || !r.Get(record.graphics_key)) {
        return std::nullopt;
    }
    const auto list = [&](std::size_t entry_bytes, auto&& take) {
        std::vector<u8> block(MaxVertexAttributes * entry_bytes);
        u64 count = 0;
        for (u8& byte : block) {
            if (!r.Get(byte)) {
                return false;
            }
        }
        if (!r.Get(count) || count > MaxVertexAttributes) {
            return false;
        }
        for (u64 i = 0; i < count; ++i) {
            std::array<u32, 4> words{};
            std::memcpy(words.data(), block.data() + i * entry_bytes, entry_bytes);
            take(words);
        }
        return true;
    };
    SerializationSupport& s = record.support;
    bool formats_valid = true;
    if (!list(AttributeBytes,
              [&](const std::array<u32, 4>& w) {
                  // Past the enumeration's range a format is no format (a damaged record).
                  formats_valid &= w[2] <= 0x7FFFFFFF;
                  s.attributes.push_back(
                      {w[0], w[1], static_cast<VkFormat>(w[2] & 0x7FFFFFFF), w[3]});
              }) ||
        !formats_valid ||
        !list(BindingBytes,
              [&](const std::array<u32, 4>& w) {
                  s.bindings.push_back({w[0], w[1], static_cast<VkVertexInputRate>(w[2] & 1)});
              }) ||
        !list(DivisorBytes, [&](const std::array<u32, 4>& w) {
            s.divisors.push_back({w[0], w[1]});
        })) {
        return std::nullopt;
    }
    u32 samples = 0;
    u32 shading = 0;
    if (!r.Skip(20) || !r.Get(samples) || !r.Get(shading) || !r.Skip(20)) {
        return std::nullopt;
    }
    // A sample count that is not one of Vulkan's bits reads as one sample.
    s.samples = (samples & (samples - 1)) == 0 && samples != 0 && samples <= 64
                    ? static_cast<VkSampleCountFlagBits>(samples)
                    : VK_SAMPLE_COUNT_1_BIT;
    s.sample_shading = shading != 0;
    if (!r.GetWords(s.tess_control, MaxRecordSpirvWords) ||
        !r.GetWords(s.tess_eval, MaxRecordSpirvWords) ||
        !r.GetWords(s.discard_fragment, MaxRecordSpirvWords)) {
        return std::nullopt;
    }
    return record;
}

} // namespace Render::Vk
