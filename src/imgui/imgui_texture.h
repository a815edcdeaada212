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
    /// The picture's size once it decoded (0 before); set before the id is published.
    [[nodiscard]] u32 Width() const;
    [[nodiscard]] u32 Height() const;
    [[nodiscard]] bool Empty() const { return shared == nullptr; }

private:
    std::shared_ptr<Shared> shared;
};

/// Makes a texture id of a decoded picture on the worker thread; null refuses it.
using TextureUploader = ImTextureID (*)(const DecodedImage& image);
/// Frees an id that the uploader made, once the last copy of its picture is gone (any thread).
using TextureReleaser = void (*)(ImTextureID texture);
/// The pair that turns pictures into ids from now on (null: none; ids stay null). A picture
/// keeps the releaser that went with its uploader.
void SetTextureUploader(TextureUploader uploader, TextureReleaser releaser = nullptr);

/// Decodes a PNG within 64 MiB of pixels; nothing for bytes that are not a whole PNG.
std::optional<DecodedImage> DecodePng(std::span<const u8> bytes);

/// Stops the worker after its current picture (the rest stay undecoded) and joins it.
void StopTextureWorker();

} // namespace ImGui
