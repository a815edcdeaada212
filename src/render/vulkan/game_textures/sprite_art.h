#pragma once

// The sprite art: one 18-layer BC3 array that the sparks pass and the game's sprites shader
// sample in place of the game's largest sprite array. Layers 0-15 copy the game's 512-wide
// array, layer 16 holds a kind for every layer of the game's four arrays (found by reading a
// 16x16 mip of each back and looking its hash up among known pictures), layer 17 tileable
// noise.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include "common/types.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/game_textures/game_textures.h"

namespace Render {
class Buffer;
}

namespace Render::Vk::GameTextures {

inline constexpr u32 SpriteArtSide = 512;
inline constexpr u32 SpriteArtLevels = 7;
inline constexpr u32 SpriteArtLayers = 18;
inline constexpr u32 SpriteKindLayer = 16;
inline constexpr u32 SpriteNoiseLayer = 17;
inline constexpr u32 SpriteKindEntries = 1024;
/// Level 0 of one 512x512 BC3 layer.
inline constexpr u32 SpriteLayerBytes = 512 * 512;
inline constexpr u64 SpriteReadBackBytes = 0x70000;

/// A picture the sprite art knows by the XXH3-64 hash of its 16x16 read-back mip.
struct KnownPicture {
    u64 hash;
    u8 kind;
};
/// The built-in pictures, sorted by hash.
std::span<const KnownPicture> KnownPictures();
/// The kind of a hash in a table sorted by hash; 0 when it is not there.
u8 FindKind(std::span<const KnownPicture> table, u64 hash);

/// A BC3 block whose alpha carries the 16 values (texels row by row) and whose colour is 0.
std::array<u8, 16> EncodeAlphaBlock(const std::array<u8, 16>& values);
/// The noise layer, all seven levels of BC3 blocks one after another.
std::vector<u8> MakeSpriteNoise();
/// Level 0 of the kind layer for 1,024 kinds: block b (row b / 128, column b mod 128) has
/// alpha kind[b] / 255 in every texel; the rest of the level is zero.
std::vector<u8> MakeKindLayer(std::span<const u8, SpriteKindEntries> kinds);

/// What a game array must be: its width, mips and layers, and whether they must be exact.
struct SpriteArrayShape {
    u32 width;
    VkFormat format;
    u32 mips;
    u32 layers;
    bool exact;
    u32 read_back_level; ///< its 16x16 mip
    u32 layer_bytes;     ///< bytes of that mip
};
inline constexpr std::array<SpriteArrayShape, 4> SpriteArrayShapes{{
    {512, VK_FORMAT_BC3_UNORM_BLOCK, 7, 16, true, 5, 256},
    {256, VK_FORMAT_BC3_UNORM_BLOCK, 5, 256, false, 4, 256},
    {128, VK_FORMAT_BC3_UNORM_BLOCK, 4, 256, false, 3, 256},
    {64, VK_FORMAT_R8G8B8A8_UNORM, 3, 256, false, 2, 1024},
}};
/// The first array that does not have its shape (the Warning logged), or none.
std::optional<u32> MisshapenSpriteArray(const SpriteArrays& arrays);

/// The process's sprite art state.
class SpriteArt {
public:
    /// With the pictures to recognise (sorted by hash).
    explicit SpriteArt(std::span<const KnownPicture> known = KnownPictures());
    ~SpriteArt();
    SpriteArt(const SpriteArt&) = delete;
    SpriteArt& operator=(const SpriteArt&) = delete;

    /// On the thread that records the sparks pass.
    void Update(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                const SpriteArrays& arrays);
    VkImageView View() const { return view.load(std::memory_order_acquire); }
    /// The image under the view (tests read it back).
    VkImage ImageHandle() const { return image.image; }
    /// Destroys the image, view and read-back buffer (the device must be idle); the next
    /// Update starts again.
    void Release();

    /// The kinds of the last read-back looked at (tests).
    const std::array<u8, SpriteKindEntries>& Kinds() const { return kinds; }
    bool GivenUp() const { return given_up; }
    bool ReadBackPending() const { return pending; }
    bool ReadBackReady() const { return ready->load(std::memory_order_acquire); }

private:
    /// Looks at a completed read-back; true when the kind layer must be written.
    bool LookAtReadBack();
    void UploadLayer(Runtime& runtime, VkCommandBuffer cmd, std::span<const u8> data, u32 layer,
                     u32 levels);

    std::span<const KnownPicture> known;
    UniqueImage image;
    VkDevice device = VK_NULL_HANDLE;
    std::atomic<VkImageView> view{VK_NULL_HANDLE};
    bool given_up = false;
    u32 calls = 0;
    u64 table_hash = 0;
    std::unique_ptr<Buffer> read_back;
    /// Set by the scheduler's pending-operations thread once the GPU passed the read-back.
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
    bool pending = false;
    /// Layers of each array when the pending read-back was recorded.
    std::array<u32, 4> read_back_layers{};
    std::array<u8, SpriteKindEntries> kinds{};
};

} // namespace Render::Vk::GameTextures
