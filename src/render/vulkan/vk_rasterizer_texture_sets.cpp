// Texture-set reuse: a shader stage that binds the same image descriptors as before gets the
// image infos it had then, without a texture-cache look-up or a layout transition, while no
// image under them changed, was redrawn or waits for an upload. One reuse in 64 is bound in
// full and compared; a difference turns reuse off for the session.

#include <algorithm>
#include "common/logging/log.h"
#include "render/vulkan/vk_rasterizer.h"
#include "shader_translator/info.h"

namespace Render::Vk {

namespace {

constexpr u64 G = 0x9E3779B97F4A7C15ull;
// Has to stay a power of two, because TextureSetSlotOf masks with SlotsPerStage - 1 instead of
// taking a remainder.
constexpr u32 SlotsPerStage = 512;

} // namespace

// Fills `key` with nine words per image: the eight descriptor words and one word of packed flags.
// Returns false at the first written image, leaving a partial key that the caller must not use.
// `ranges` may be null; otherwise the caller clears it first, since this only appends.
bool Rasterizer::TextureSetKey(const Shader::Info& info, std::vector<u32>& key,
                               std::vector<std::pair<u64, u64>>* ranges) {
    // Every descriptor's words and what the shader does with it.
    key.clear();
    for (const Shader::ImageResource& resource : info.images) {
        if (resource.is_written != 0) {
            return false;
        }
        const std::array<u32, 8> words = resource.ReadSharp(info);
        key.insert(key.end(), words.begin(), words.end());
        // Two uses of the same descriptor that differ in how the shader reads it need different
        // views, so that use is part of the key. Each field has its own bits: four flags in 0 to
        // 3, the mip kind from 4, the view from 8 and the mip level from 16.
        key.push_back(u32{resource.is_depth} | u32{resource.is_array} << 1 |
                      u32{resource.is_r128} << 2 | u32{resource.needs_r32_uint_view} << 3 |
                      static_cast<u32>(resource.mip_kind) << 4 |
                      static_cast<u32>(resource.view) << 8 | u32{resource.mip_level} << 16);
        if (ranges) {
            // The address is the low 38 bits of the first two words, in units of 256 bytes: words
            // 0x00123400 and 1 give 0x100123400 << 8 = 0x10012340000. One byte is enough here to
            // watch the page it starts on; RememberTextureSet adds the full extent of each image
            // found.
            ranges->emplace_back(
                ((u64{words[0]} | u64{words[1]} << 32) & ((u64{1} << 38) - 1)) << 8, 1);
        }
    }
    return true;
}

// Only picks the slot. Different keys may share one, so UsableTextureSet still compares the shader
// and the whole key. The final shift folds high bits into the nine that the mask keeps.
u32 Rasterizer::TextureSetSlotOf(u64 shader, std::span<const u32> key) {
    u64 h = shader * G;
    for (const u32 word : key) {
        h = (h ^ word) * 0x100000001B3ull;
    }
    return static_cast<u32>(((h >> 29) ^ h) & (SlotsPerStage - 1));
}

// Returns the index of the set in this slot that may be bound again, or nothing. The cheap tests
// come first; `usable` is the caller's test of each image's present state.
std::optional<u32> Rasterizer::UsableTextureSet(
    const TextureSetSlot& slot, u64 shader, std::span<const u32> key,
    const std::function<bool(Common::SlotId, const VkDescriptorImageInfo&)>& usable) const {
    for (u32 which = 0; which < slot.sets.size(); ++which) {
        const TextureSet& set = slot.sets[which];
        if (!set.valid || set.shader != shader || !std::ranges::equal(set.key, key) ||
            !PagesUnchangedSince(set.epoch, set.ranges)) {
            continue;
        }
        bool all = true;
        for (u32 i = 0; i < set.ids.size() && all; ++i) {
            const Common::SlotId id = set.ids[i];
            // An empty id is a descriptor without an image, so there is nothing to test. The
            // liveness test must come before `usable`, which accesses the image through its id.
            all = id == Common::SlotId{} ||
                  (texture_cache->IsImageLive(id) && usable(id, set.infos[i]));
        }
        if (all) {
            return which;
        }
    }
    return std::nullopt;
}

// The result is one of three: a set to bind at once, a set to fill after a full binding (with the
// set to compare against when this is a check), or nothing at all, when the stage takes no part.
// The key and ranges stay in members until RememberTextureSet copies them, so no other look-up may
// come between the two.
Rasterizer::TextureSetLookup Rasterizer::FindTextureSet(const Shader::Info& info) {
    TextureSetStats& st = texture_set_stats;
    const u32 stage = static_cast<u32>(info.stage);
    if (info.images.empty() || st.off || stage >= 8 || !FastPathsOn()) {
        return {};
    }
    // A stage that writes an image is always bound in full.
    std::vector<u32>& key = texture_set_key;
    std::vector<std::pair<u64, u64>>& ranges = texture_set_ranges;
    ranges.clear();
    if (!TextureSetKey(info, key, &ranges)) {
        return {};
    }
    // The table of 8 stages by 512 slots is made at the first look-up that needs it.
    if (!texture_sets) {
        texture_sets = std::make_unique<std::array<std::array<TextureSetSlot, SlotsPerStage>, 8>>();
    }
    TextureSetSlot& slot = (*texture_sets)[stage][TextureSetSlotOf(info.pgm_hash, key)];
    const std::optional<u32> usable = UsableTextureSet(
        slot, info.pgm_hash, key, [this](Common::SlotId id, const VkDescriptorImageInfo& bound) {
            const Image& image = texture_cache->TouchImage(id);
            // A set holds the layout its images were in when it was recorded. Since reuse makes no
            // transition, each image must still be wholly in that layout, with no unsettled marks
            // and no CPU change outstanding.
            return (image.pass_marks & UnsettledImageMarks) == 0 &&
                   (image.flags.load(std::memory_order_relaxed) & Image::CpuModifiedMask) == 0 &&
                   WhollyInLayout(image, bound.imageLayout);
        });
    if (usable) {
        const u32 which = *usable;
        TextureSet& set = slot.sets[which];
        // The pages were just found unchanged, so the next look-up only has to consider changes
        // after this point.
        set.epoch = texture_cache->ChangeGeneration();
        // Holds the index of the set to replace next, not the one used last: a hit on set 0 stores
        // 1, so the next miss spares set 0.
        slot.last_used = which == 0 ? 1 : 0;
        ++st.hits;
        ++st.report_hits;
        // Hits 1 to 63 are reused; hit 64 returns the set as both the one to verify and the one to
        // fill, so the caller binds in full.
        if (++st.reuse_count % 64 != 0) {
            return {&set, nullptr, nullptr};
        }
        return {nullptr, &set, &set};
    }
    ++st.misses;
    ++st.report_misses;
    TextureSet* fill = &slot.sets[slot.last_used != 0 ? 1 : 0];
    slot.last_used ^= 1;
    return {nullptr, fill, nullptr};
}

// Appends the set's infos and descriptor writes to the current bindings and advances `binding`
// past them. Returns a reason if a limit is reached; by then `binding` and the info count are
// unchanged, but images already visited stay marked.
std::optional<std::string_view> Rasterizer::ReuseTextureSet(const TextureSet& set, u32& binding) {
    Bindings& b = bindings;
    if (b.image_info_count + set.infos.size() > b.image_infos.size()) {
        return "more than 512 image bindings";
    }
    for (const Common::SlotId id : set.ids) {
        if (id == Common::SlotId{}) {
            continue;
        }
        // The images are tracked and refreshed as a full binding would (the set matched
        // only while none waits for an upload, so the refresh finds nothing to do).
        texture_cache->TouchImage(id);
        texture_cache->TrackImage(id);
        texture_cache->RefreshImage(texture_cache->GetImage(id));
        Image& image = texture_cache->TouchImage(id);
        // The marks keep an image used by several descriptors from being listed twice.
        if (!(image.pass_marks & (Image::PassBound | Image::PassTarget))) {
            if (bound_images.size() == bound_images.capacity()) {
                return "more than 64 images in one draw";
            }
            bound_images.push_back(id);
        }
        image.pass_marks |= Image::PassBound;
    }
    u32 info_index = b.image_info_count;
    // Descriptors and ids correspond one to one.
    for (u32 i = 0; i < set.ids.size() && i < set.infos.size(); ++i) {
        const Common::SlotId id = set.ids[i];
        // Records where each info landed together with the image's serial. Infos in the general
        // layout are left out.
        if (id != Common::SlotId{} && set.infos[i].imageLayout != VK_IMAGE_LAYOUT_GENERAL) {
            sampled_descriptors.push_back(
                {info_index + i, id, texture_cache->GetImage(id).serial});
        }
    }
    std::copy(set.infos.begin(), set.infos.end(), b.image_infos.begin() + b.image_info_count);
    b.image_info_count += static_cast<u32>(set.infos.size());
    for (const u32 count : set.counts) {
        if (b.descriptor_writes.size() <= b.write_count) {
            b.descriptor_writes.resize(b.write_count + 1, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET});
        }
        VkWriteDescriptorSet& write = b.descriptor_writes[b.write_count++];
        write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstBinding = binding;
        write.descriptorCount = count;
        write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        // Points into the shared info array, so its elements must stay in place until the writes
        // are consumed. One write covers `count` consecutive infos: counts 2 and 1 from index 10
        // give writes at 10 and 12.
        write.pImageInfo = &b.image_infos[info_index];
        info_index += count;
        binding += count;
    }
    return std::nullopt;
}

// Called after a full binding, with `first_info` the info count before it, so that the span covers
// just this stage's infos. `lookup.fill` must not be null, so a look-up that returned nothing must
// not come here.
void Rasterizer::RememberTextureSet(const Shader::Info& info, const TextureSetLookup& lookup,
                                    u32 first_info) {
    TextureSetStats& st = texture_set_stats;
    const Bindings& b = bindings;
    const std::span<const VkDescriptorImageInfo> infos{b.image_infos.data() + first_info,
                                                       b.image_info_count - first_info};
    if (lookup.verify) {
        ++st.verified;
        const TextureSet& set = *lookup.verify;
        bool same = set.infos.size() == infos.size() && set.ids == texture_set_ids;
        for (u32 i = 0; same && i < infos.size(); ++i) {
            same = set.infos[i].imageView == infos[i].imageView &&
                   set.infos[i].sampler == infos[i].sampler &&
                   set.infos[i].imageLayout == infos[i].imageLayout;
        }
        if (!same || st.inject_mismatch) {
            st.inject_mismatch = false;
            // FindTextureSet tests this flag before anything else is looked up, so the stored sets
            // need no clearing.
            st.off = true;
            LOG_ERROR(Render_Vulkan,
                      "Fast paths: a reused texture set of shader {:#x} differed from the one made "
                      "in full; texture set reuse is off for this session",
                      info.pgm_hash);
            return;
        }
    }
    TextureSet& set = *lookup.fill;
    set.valid = true;
    for (const Common::SlotId id : texture_set_ids) {
        // An image with unsettled marks could not pass the test in FindTextureSet, so the set is
        // left invalid and its slot is free to be filled by a later miss.
        if (id != Common::SlotId{} && (texture_cache->GetImage(id).pass_marks & UnsettledImageMarks)) {
            set.valid = false;
        }
    }
    if (!set.valid) {
        return;
    }
    set.shader = info.pgm_hash;
    set.epoch = texture_cache->ChangeGeneration();
    set.key = texture_set_key;
    set.ids = texture_set_ids;
    set.infos.assign(infos.begin(), infos.end());
    set.counts = texture_set_counts;
    set.ranges = texture_set_ranges;
    for (const Common::SlotId id : texture_set_ids) {
        if (id != Common::SlotId{}) {
            const Image& image = texture_cache->GetImage(id);
            // Watches the whole memory of each image, so that a change in a later page also ends
            // the reuse, not just one at the descriptor's address.
            set.ranges.emplace_back(image.info.guest_address, image.info.guest_size);
        }
    }
}

} // namespace Render::Vk
