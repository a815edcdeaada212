// The images and samplers of a draw that a part of a run binds by itself. A part uses only what
// the draw-recording thread made and left ready: a stage's remembered texture set while its
// images are still settled in the layouts it recorded, else each image the texture cache's
// binding memo still knows, with a view already made and already in the layout the draw reads
// it in; and samplers already made. It creates, moves, tracks and uploads nothing, and writes
// nothing shared but the process-wide counts of the lookups it gave up. Anything else hands the
// draw back to the draw-recording thread, which binds it the ordinary way. The parts read the
// memos while the draw-recording thread records its own part, which changes none of them.

#include <algorithm>
#include "render/amdgpu/liverpool.h"
#include "render/vulkan/game_textures/game_textures.h"
#include "render/vulkan/vk_part_bindings.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_scheduler.h"
#include "shader_translator/info.h"

namespace Render::Vk {

namespace {
namespace Regs = AmdGpu::Regs;
} // namespace

bool Rasterizer::UnsettledOnPart(const Image& image) {
    return (image.flags.load(std::memory_order_acquire) & Image::CpuModifiedMask) != 0 ||
           (image.pass_marks & UnsettledImageMarks) != 0;
}

VkImageLayout Rasterizer::PartReadLayout(const Image& image) {
    if (!image.info.is_depth) {
        return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    }
    return image.info.has_stencil ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                  : VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
}

std::optional<PartStopReason> Rasterizer::BindImagesOnPart(RunPart& part, const Shader::Info& info,
                                                           u32& binding) {
    PartBindings& b = *part.bindings;
    const u32 samplers = static_cast<u32>(info.samplers.size());
    const u32 stage = static_cast<u32>(info.stage);
    const auto is_target = [&](Common::SlotId id) {
        return std::find(run.attachments.begin(), run.attachments.end(), id) != run.attachments.end();
    };
    if (!info.images.empty()) {
        if (stage >= 8 || !TextureSetKey(info, b.set_key, nullptr)) {
            return PartStopReason::TextureSet;
        }
        // The remembered set: every image in it still live, settled, not drawn into by the
        // run's pass and wholly in the layout the set recorded for it.
        const TextureSet* found = nullptr;
        if (texture_sets && !texture_set_stats.off && FastPathsOn()) {
            const TextureSetSlot& slot =
                (*texture_sets)[stage][TextureSetSlotOf(info.pgm_hash, b.set_key)];
            const std::optional<u32> usable = UsableTextureSet(
                slot, info.pgm_hash, b.set_key,
                [&](Common::SlotId id, const VkDescriptorImageInfo& bound) {
                    const Image& image = texture_cache->GetImage(id);
                    const VkImageLayout layout = PartReadLayout(image);
                    return !UnsettledOnPart(image) && !is_target(id) &&
                           bound.imageLayout == layout && WhollyInLayout(image, layout);
                });
            if (usable) {
                found = &slot.sets[*usable];
            }
        }
        const u32 adding = (found ? static_cast<u32>(found->infos.size())
                                  : static_cast<u32>(info.images.size())) +
                           samplers;
        if (!PartImageInfosFit(b.image_info_count, adding)) {
            return PartStopReason::NoRoomImageInfos;
        }
        u32 at = b.image_info_count;
        if (found) {
            for (const Common::SlotId id : found->ids) {
                if (id != Common::SlotId{}) {
                    part.accesses.images.push_back(id.index);
                }
            }
            std::copy(found->infos.begin(), found->infos.end(), b.image_infos.begin() + at);
            b.image_info_count += static_cast<u32>(found->infos.size());
            for (const u32 count : found->counts) {
                VkWriteDescriptorSet& write = b.NextWrite();
                write.dstBinding = binding;
                write.descriptorCount = count;
                write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
                write.pImageInfo = &b.image_infos[at];
                at += count;
                binding += count;
            }
            ++part.sets_reused;
        } else {
            const std::size_t images_before = part.accesses.images.size();
            for (u32 index = 0; index < info.images.size(); ++index) {
                if (auto reason = LookUpImageOnPart(part, info, info.images[index], index)) {
                    part.accesses.images.resize(images_before);
                    return reason;
                }
            }
            for (u32 index = 0; index < info.images.size(); ++index) {
                VkWriteDescriptorSet& write = b.NextWrite();
                write.dstBinding = binding++;
                write.descriptorCount = 1;
                write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
                write.pImageInfo = &b.image_infos[at + index];
            }
        }
    } else if (!PartImageInfosFit(b.image_info_count, samplers)) {
        return PartStopReason::NoRoomImageInfos;
    }

    // Samplers: the descriptor as the draw-recording thread reads and checks it, and only a
    // sampler it made already.
    const std::span<const u32> flat = info.CurrentSlot().flat_user_data;
    const u32* regs = b.view.regs;
    const u64 border_base =
        u64{regs[Regs::TA_BC_BASE_ADDR]} | (u64{regs[Regs::TA_BC_BASE_ADDR + 1]} << 32);
    for (const Shader::SamplerResource& sampler : info.samplers) {
        std::array<u32, 4> words = sampler.ReadSharp(flat);
        if (InvalidSampler(words, border_base)) {
            words = {};
        }
        const std::optional<VkSampler> handle =
            texture_cache->FindSamplerOnWorker(words, border_base, sampler.is_compare != 0);
        if (!handle) {
            return PartStopReason::NewSampler;
        }
        VkDescriptorImageInfo& out = b.image_infos[b.image_info_count++];
        out = {*handle, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL};
        VkWriteDescriptorSet& write = b.NextWrite();
        write.dstBinding = binding++;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
        write.pImageInfo = &out;
    }
    return std::nullopt;
}

std::optional<PartStopReason> Rasterizer::LookUpImageOnPart(RunPart& part, const Shader::Info& info,
                                                            const Shader::ImageResource& resource,
                                                            u32 index) {
    PartBindings& b = *part.bindings;
    VkDescriptorImageInfo& out = b.image_infos[b.image_info_count];
    out = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL};
    const std::array<u32, 8> words = resource.ReadSharp(info);
    const u64 address = (u64{words[0]} | u64{words[1]} << 32) & ((u64{1} << 38) - 1);
    const u32 data_format = (words[1] >> 20) & 0x3F;
    if (address == 0 || data_format == 0) {
        ++b.image_info_count; // the null image
        return std::nullopt;
    }
    // One descriptor of the image's own levels, as the binding memo keeps it.
    if (resource.is_written != 0 || resource.mip_kind != Shader::MipKind::None) {
        return PartStopReason::TextureSet;
    }
    const auto give_up = [](LookupGivenUp why) {
        CountLookupGivenUp(why);
        return PartStopReason::TextureLookup;
    };
    const TextureUse use{resource.is_depth != 0, resource.is_array != 0, false};
    const u64 key = BindingMemoKey(words, use, static_cast<u32>(resource.mip_kind), 0,
                                   liverpool->NeoMode());
    const RememberedBinding* entry =
        binding_memo.off || !FastPathsOn()
            ? nullptr
            : texture_cache->RememberedBindingOnWorker(BindingMemoSlot(key));
    if (!entry || entry->key != key || !texture_cache->BindingHoldsOnWorker(*entry)) {
        return give_up(LookupGivenUp::NoLookup);
    }
    const Common::SlotId id = entry->image_id;
    if (id == texture_cache->NullImageId()) {
        ++b.image_info_count;
        return std::nullopt;
    }
    const Image& image = texture_cache->GetImage(id);
    if (UnsettledOnPart(image) ||
        std::find(run.attachments.begin(), run.attachments.end(), id) != run.attachments.end()) {
        return give_up(LookupGivenUp::ImageState);
    }
    const ImageView* view = image.FindViewOnWorker(entry->binding.view_info);
    if (!view) {
        return give_up(LookupGivenUp::NoView);
    }
    const VkImageLayout layout = PartReadLayout(image);
    if (!WhollyInLayout(image, layout)) {
        return give_up(LookupGivenUp::Layout);
    }
    // The program's own water waves and sprite art stand in for two game textures: the
    // draw-recording thread binds those.
    if ((info.pgm_hash == GameTextures::WaterShaderHash && index == 0) ||
        (info.pgm_hash == GameTextures::SpritesShaderHash && index == 2)) {
        return PartStopReason::TextureSet;
    }
    out = {VK_NULL_HANDLE, view->Handle(), layout};
    ++b.image_info_count;
    part.accesses.images.push_back(id.index);
    ++part.images_found;
    return std::nullopt;
}

bool Rasterizer::UsePieceImages(const RunPart& part, u32 k) {
    const auto [first, end] = part.accesses.ImageSpan(k);
    const std::vector<u32>& images = part.accesses.images;
    for (u32 e = first; e < end; ++e) {
        const Common::SlotId id{images[e]};
        if (!texture_cache->IsImageLive(id)) {
            return false;
        }
        const Image& image = texture_cache->GetImage(id);
        if (UnsettledOnPart(image) || !WhollyInLayout(image, PartReadLayout(image))) {
            return false;
        }
    }
    // Watched whole and refreshed as the draw-recording thread's own binding does: a CPU
    // write beside an image may have narrowed its watch since it was looked up, and the
    // piece's draws sample it. Nothing unsettled comes here, so the refresh uploads nothing.
    const u64 tick = scheduler.CurrentTick();
    for (u32 e = first; e < end; ++e) {
        const Common::SlotId id{images[e]};
        texture_cache->TouchImage(id);
        texture_cache->TrackImage(id);
        Image& image = texture_cache->GetImage(id);
        texture_cache->RefreshImage(image);
        image.last_gpu_tick = tick;
        image.usage_marks |= Image::UsageSampled;
    }
    return true;
}

} // namespace Render::Vk
