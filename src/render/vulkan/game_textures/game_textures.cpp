// The process's game-texture provider and the renderer's calls through it.

#include "render/vulkan/game_textures/game_textures.h"

#include <atomic>
#include "render/vulkan/game_textures/sprite_art.h"
#include "render/vulkan/game_textures/waves.h"

namespace Render::Vk::GameTextures {

namespace {

// Routes each texture request of the renderer to one provider for the process. The free functions
// ask Current at each call, so an installed provider takes effect from the next call on. The
// pointer does not own its target, and null stands for the built-in provider.
std::atomic<Provider*> g_installed{nullptr};

/// The program's own waves and sprite art.
class BuiltInProvider final : public Provider {
public:
    void StartWaves() override { waves.Start(); }
    void EnsureWaves(const Instance& instance, Scheduler& scheduler, Runtime& runtime) override {
        waves.Ensure(instance, scheduler, runtime);
    }
    VkImageView WavesView() const override { return waves.View(); }
    void UpdateSprites(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                       const SpriteArrays& arrays) override {
        art.Update(instance, scheduler, runtime, arrays);
    }
    VkImageView SpriteArtView() const override { return art.View(); }
    void Release() override {
        waves.Release();
        art.Release();
    }

private:
    Waves waves;
    SpriteArt art;
};

// Built at the first use, so a process that keeps another provider installed throughout never
// makes the waves and art.
Provider& BuiltIn() {
    static BuiltInProvider provider;
    return provider;
}

} // namespace

Provider& Current() {
    Provider* installed = g_installed.load(std::memory_order_acquire);
    return installed ? *installed : BuiltIn();
}

// Swaps in one step and hands back the old pointer, which lets nested scopes restore each other in
// reverse order.
Provider* Install(Provider* provider) {
    return g_installed.exchange(provider, std::memory_order_acq_rel);
}

void StartWaves() {
    Current().StartWaves();
}

void EnsureWaves(const Instance& instance, Scheduler& scheduler, Runtime& runtime) {
    Current().EnsureWaves(instance, scheduler, runtime);
}

VkImageView WavesView() {
    return Current().WavesView();
}

void UpdateSprites(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                   const SpriteArrays& arrays) {
    Current().UpdateSprites(instance, scheduler, runtime, arrays);
}

VkImageView SpriteArtView() {
    return Current().SpriteArtView();
}

// Reaches only the provider in force now; what a replaced one has made stays with it.
void Release() {
    Current().Release();
}

// A null view from the provider passes straight through, so the game's texture stays bound until
// ours exists.
VkImageView SubstituteView(u64 ps_hash, u32 index, VkImageLayout layout) {
    if (layout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL) {
        return VK_NULL_HANDLE;
    }
    if (ps_hash == WaterShaderHash && index == 0) {
        return WavesView();
    }
    if (ps_hash == SpritesShaderHash && index == 2) {
        return SpriteArtView();
    }
    return VK_NULL_HANDLE;
}

} // namespace Render::Vk::GameTextures
