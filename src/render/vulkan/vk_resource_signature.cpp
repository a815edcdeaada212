/*
 * Flattens what a shader stage binds into a list of words and finds which parts of that list
 * differ between two draws. Collect writes the buffers first, then the images, the samplers and
 * the border colour table's address, and notes in `ends` where each buffer's words stop.
 * CompareSignatures cuts both lists at those ends, so it relies on Collect keeping this order.
 */
#include <algorithm>
#include <array>
#include "render/amdgpu/registers.h"
#include "render/vulkan/vk_resource_signature.h"
#include "shader_translator/info.h"

namespace Render::Vk {

namespace Regs = AmdGpu::Regs;

void ResourceSignature::Collect(const Shader::Info& info, const u32* regs) {
    words.clear();
    ends.clear();
    const std::vector<u32>& flat = info.CurrentSlot().flat_user_data;
    for (const Shader::BufferResource& buffer : info.buffers) {
        switch (buffer.buffer_type) {
        case Shader::BufferType::Guest: {
            const std::array<u32, 4> sharp = buffer.ReadSharp(info);
            words.insert(words.end(), sharp.begin(), sharp.end());
            break;
        }
        case Shader::BufferType::Flatbuf:
            words.insert(words.end(), flat.begin(), flat.end());
            break;
        case Shader::BufferType::ClipPlanes:
            // The planes are copied when any is enabled: the enables and all six planes.
            words.push_back(regs[Regs::PA_CL_CLIP_CNTL] & 0x3F);
            words.insert(words.end(), regs + Regs::PA_CL_UCP_0_X, regs + Regs::PA_CL_UCP_0_X + 24);
            break;
        default:
            // The fixed buffers are bound whole, whatever the draw.
            break;
        }
        // Pushed for every buffer, also one that added no words, so that entry j of `ends` stays
        // buffer j.
        ends.push_back(static_cast<u32>(words.size()));
    }
    for (const Shader::ImageResource& image : info.images) {
        const std::array<u32, 8> sharp = image.ReadSharp(info);
        words.insert(words.end(), sharp.begin(), sharp.end());
    }
    for (const Shader::SamplerResource& sampler : info.samplers) {
        const std::array<u32, 4> sharp = sampler.ReadSharp(flat);
        words.insert(words.end(), sharp.begin(), sharp.end());
    }
    if (!info.samplers.empty()) {
        // A border colour by table index is looked up in this table.
        words.push_back(regs[Regs::TA_BC_BASE_ADDR]);
        words.push_back(regs[Regs::TA_BC_BASE_ADDR + 1]);
    }
}

SignatureChange CompareSignatures(const ResourceSignature& stored, const ResourceSignature& now) {
    SignatureChange change;
    // Positions are comparable only with equal lengths and ends, and the 64 bits of `buffers`
    // cannot name a buffer past the limit.
    if (stored.words.size() != now.words.size() || stored.ends != now.ends ||
        now.ends.size() > MaxSignatureBuffers) {
        change.size_differs = true;
        return change;
    }
    // With ends {4, 8} and 16 words, buffer 0 owns words 0 to 3, buffer 1 words 4 to 7, and words
    // 8 to 15 decide `textures`.
    u32 start = 0;
    for (u32 j = 0; j < now.ends.size(); ++j) {
        const u32 end = now.ends[j];
        if (!std::equal(stored.words.begin() + start, stored.words.begin() + end,
                        now.words.begin() + start)) {
            change.buffers |= u64{1} << j;
        }
        start = end;
    }
    change.textures =
        !std::equal(stored.words.begin() + start, stored.words.end(), now.words.begin() + start);
    return change;
}

} // namespace Render::Vk
