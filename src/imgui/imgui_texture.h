#pragma once

// Pictures the overlays show (save icons and the like): a PNG decoded on the texture manager's
// worker thread and handed to the uploader, which turns it into an ImGui texture id. Until an
// uploader exists (and until the picture is decoded and uploaded) the id is null and the
// overlay draws its placeholder. Copies share one picture; the last copy frees it.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <imgui.h>
#include "common/types.h"

namespace ImGui {

/// A decoded picture: width x height pixels of RGBA, 8 bits each.
struct DecodedImage {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> rgba;
};

class RefCountedTexture {
public:
    struct Shared;

    RefCountedTexture() = default;

    /// Queue a PNG for decoding (a file read on the worker, or a copy of the bytes).
    static RefCountedTexture DecodePngFile(std::filesystem::path path);
    static RefCountedTexture DecodePngMemory(std::span<const u8> bytes);

    /// The id to draw with; null while nothing was uploaded.
    [[nodiscard]] ImTextureID GetTexture() const;
    /// Whether the worker has finished with the picture (decoded or refused).
    [[nodiscard]] bool Done() const;
    /// Whether it decoded.
    [[nodiscard]] bool Decoded() const;
    [[nodiscard]] bool Empty() const { return shared == nullptr; }

private:
    std::shared_ptr<Shared> shared;
};

/// Makes a texture id of a decoded picture on the worker thread; null refuses it.
using TextureUploader = ImTextureID (*)(const DecodedImage& image);
void SetTextureUploader(TextureUploader uploader);

/// Decodes a PNG within 64 MiB of pixels; nothing for bytes that are not a whole PNG.
std::optional<DecodedImage> DecodePng(std::span<const u8> bytes);

/// Stops the worker after its current picture (the rest stay undecoded) and joins it.
void StopTextureWorker();

} // namespace ImGui
