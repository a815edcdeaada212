#pragma once

// Doubles of the sprites pass's seams over plain guest ranges, shared by its device test and
// the effect passes' benchmark: GPU buffers made from a list of guest ranges, the
// images by the asking shader's slot (and a depth target), and sprite art whose view the
// caller makes.

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/game_textures/game_textures.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "shader_translator/info.h"

namespace Render::Vk::SpritesDoubles {

/// A guest range and the GPU buffer that mirrors it (from its base). The guest memory double
/// maps the words (Test::GuestRanges): the ranges live in a deque, which keeps them in place.
struct GuestRange {
    VAddr base = 0;
    std::vector<u32> words;
    std::unique_ptr<Buffer> buffer;
};

class RangeBuffers final : public HostPassBuffers {
public:
    std::deque<GuestRange>* ranges = nullptr;
    bool Obtain(VAddr address, u64 size, Buffer*& buffer, u64& offset) override {
        for (GuestRange& r : *ranges) {
            if (r.buffer && address >= r.base && address - r.base + size <= r.words.size() * 4) {
                buffer = r.buffer.get();
                offset = address - r.base;
                return true;
            }
        }
        return false;
    }
    bool IsStream(const Buffer&) const override { return false; }
};

class SlotImages final : public HostPassImages {
public:
    /// The shader whose image slots `inputs` follows (the sprites draw's or the lighting
    /// dispatch's).
    const Shader::Info* shader = nullptr;
    std::array<Image*, 8> inputs{};
    Image* target = nullptr;
    Image* depth_target = nullptr;
    Image* FindTexture(const std::array<u32, 8>&, const Shader::ImageResource& resource,
                       VkImageView& view) override {
        const auto slot = static_cast<std::size_t>(&resource - shader->images.data());
        Image* image = slot < inputs.size() ? inputs[slot] : nullptr;
        if (!image) {
            return nullptr;
        }
        ImageViewInfo info;
        info.format = image->info.format;
        if (image->info.type == ImageType::Color3D) {
            info.type = VK_IMAGE_VIEW_TYPE_3D;
        }
        view = image->FindView(info).Handle();
        return image;
    }
    Image* FindTarget(const HostPassContext&, u32 index) override {
        return index == 0 ? target : nullptr;
    }
    Image* FindDepthTarget(const HostPassContext&, ImageViewInfo& view) override {
        if (depth_target) {
            view = {};
            view.format = depth_target->info.format;
        }
        return depth_target;
    }
    /// Images a pass may find again by serial and guest range.
    std::vector<Image*> live;
    Image* FindNoted(u64 serial, VAddr address, u64 size) override {
        for (Image* image : live) {
            if (image->serial == serial && image->info.guest_address == address &&
                image->info.guest_size == size) {
                return image;
            }
        }
        return nullptr;
    }
};

/// Sprite art at a view the caller makes; counts the updates asked for.
class SpriteArt final : public GameTextures::Provider {
public:
    void StartWaves() override {}
    void EnsureWaves(const Instance&, Scheduler&, Runtime&) override {}
    VkImageView WavesView() const override { return VK_NULL_HANDLE; }
    void UpdateSprites(const Instance&, Scheduler&, Runtime&,
                       const GameTextures::SpriteArrays&) override {
        ++updates;
    }
    VkImageView SpriteArtView() const override { return view; }
    void Release() override {}
    VkImageView view = VK_NULL_HANDLE;
    u32 updates = 0;
};

} // namespace Render::Vk::SpritesDoubles
