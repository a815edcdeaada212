#pragma once

// The textures the program computes for some of the game's shaders: the water waves (a looping
// height-field animation, made once on worker threads and uploaded once) and the sprite art (a
// copy of the game's largest sprite array with a kind table and a noise layer). The rasterizer
// binds their views in place of two game textures; the water and sprites passes keep them up
// to date; the pipeline cache starts the wave computation early.
//
// Everything goes through the process's provider: the built-in one, or one a test installs.
// The null provider does nothing and has no views, so every caller falls back to the game's
// own textures.

#include <array>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render {
class Image;
}

namespace Render::Vk {
class Instance;
class Runtime;
class Scheduler;
} // namespace Render::Vk

namespace Render::Vk::GameTextures {

/// The water pixel shader whose texture 0 the waves replace.
inline constexpr u64 WaterShaderHash = 0x29c851e0;
/// The sprites pixel shader whose texture 2 the sprite art replaces.
inline constexpr u64 SpritesShaderHash = 0x24dad4be;

/// The game's four sprite arrays, 512, 256, 128 and 64 texels wide: images 2, 3, 4 and 1 of
/// the sprites draw's pixel shader.
using SpriteArrays = std::array<Image*, 4>;

class Provider {
public:
    virtual ~Provider() = default;
    /// Starts computing the waves, once per run; later calls do nothing.
    virtual void StartWaves() = 0;
    /// Makes sure the waves image and view exist (waits for the computation and records the
    /// upload into the scheduler's current command buffer); returns at once once they do.
    virtual void EnsureWaves(const Instance& instance, Scheduler& scheduler, Runtime& runtime) = 0;
    /// The waves view; null until EnsureWaves succeeded. Any thread.
    virtual VkImageView WavesView() const = 0;
    /// Keeps the sprite art up to date from the game's arrays, recording into the scheduler's
    /// current command buffer.
    virtual void UpdateSprites(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                               const SpriteArrays& arrays) = 0;
    /// The sprite art view; null while there is no art. Any thread.
    virtual VkImageView SpriteArtView() const = 0;
    /// Destroys what was made on the device (the device must be idle); the next use starts
    /// again.
    virtual void Release() = 0;
};

/// Does nothing and has no views.
class NullProvider final : public Provider {
public:
    void StartWaves() override {}
    void EnsureWaves(const Instance&, Scheduler&, Runtime&) override {}
    VkImageView WavesView() const override { return VK_NULL_HANDLE; }
    void UpdateSprites(const Instance&, Scheduler&, Runtime&, const SpriteArrays&) override {}
    VkImageView SpriteArtView() const override { return VK_NULL_HANDLE; }
    void Release() override {}
};

/// The process's provider: the one installed, else the built-in one.
Provider& Current();
/// Makes provider the process's (null: the built-in one again); returns the one it replaces
/// (null when that was the built-in one). The caller keeps the provider alive while it is
/// installed.
Provider* Install(Provider* provider);

/// Installs a provider for a scope (tests).
class ScopedProvider {
public:
    explicit ScopedProvider(Provider& provider) : previous{Install(&provider)} {}
    ~ScopedProvider() { Install(previous); }
    ScopedProvider(const ScopedProvider&) = delete;
    ScopedProvider& operator=(const ScopedProvider&) = delete;

private:
    Provider* previous;
};

// The calls of the renderer, each to the process's provider.
void StartWaves();
void EnsureWaves(const Instance& instance, Scheduler& scheduler, Runtime& runtime);
VkImageView WavesView();
void UpdateSprites(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                   const SpriteArrays& arrays);
VkImageView SpriteArtView();
/// At renderer shutdown, with the GPU idle.
void Release();

/// The view the rasterizer binds for image index of a pixel shader in place of the game's,
/// when the game's is bound for sampling in the read-only layout; null to keep the game's.
VkImageView SubstituteView(u64 ps_hash, u32 index, VkImageLayout layout);

} // namespace Render::Vk::GameTextures
