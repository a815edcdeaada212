/*
 * Builds test files as byte vectors in memory. TrophyPack and NpBind start from a zero-filled
 * vector, patch big-endian fields into it through PutBe32 and PutBe64, and append the payloads
 * behind it. Their total size is therefore written last, when nothing more will be appended.
 * SolidPng leaves the encoding to libpng, while StoreFile and ReadWholeFile carry bytes to and
 * from disk.
 */
#include "support/trophy_pack_builder.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <png.h>

namespace Test {

namespace {

// Overwrites four existing bytes, highest first (0x4B0 becomes 00 00 04 B0). It never grows b, so
// at + 4 must not exceed b.size().
void PutBe32(std::vector<u8>& b, std::size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<u8>(v >> (24 - 8 * i));
    }
}

void PutBe64(std::vector<u8>& b, std::size_t at, u64 v) {
    PutBe32(b, at, static_cast<u32>(v >> 32));
    PutBe32(b, at + 4, static_cast<u32>(v));
}

} // namespace

std::vector<u8> TrophyPack(const std::vector<TrophyPackEntry>& entries) {
    constexpr std::size_t Header = 0x40;
    constexpr std::size_t Entry = 0x40;
    // The whole entry table exists before the first payload is appended, so payloads start right
    // behind it and unset fields read as zero.
    std::vector<u8> out(Header + Entry * entries.size());
    PutBe32(out, 0, 0xDCA24D00);
    PutBe32(out, 4, 3);
    PutBe32(out, 16, static_cast<u32>(entries.size()));
    PutBe32(out, 20, Entry);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = Header + i * Entry;
        // The name field is the 32 bytes before the offset field. Copying at most 31 keeps a
        // closing zero; a longer name is cut.
        std::memcpy(&out[at], entries[i].name.data(), std::min<std::size_t>(31, entries[i].name.size()));
        // The current end of the pack is where this payload will land, so this must run before the
        // insert. With two entries of 5 and 3 bytes the offsets are 0xC0 and 0xC5, and the pack
        // ends at 0xC8; no padding is added.
        PutBe64(out, at + 32, out.size());
        PutBe64(out, at + 40, entries[i].bytes.size());
        out.insert(out.end(), entries[i].bytes.begin(), entries[i].bytes.end());
    }
    PutBe64(out, 8, out.size());
    return out;
}

std::vector<u8> TrophyPack(std::string_view config) {
    return TrophyPack({{"TROPCONF.SFM", Bytes(config)}});
}

std::vector<u8> NpBind(const std::vector<std::string>& ids) {
    std::vector<u8> bytes(0x80);
    PutBe32(bytes, 0, 0xD294A018);
    PutBe32(bytes, 4, 1);
    PutBe64(bytes, 16, 0x4B0);
    PutBe64(bytes, 24, ids.size());
    for (const auto& id : ids) {
        std::vector<u8> body(0x4B0);
        body[1] = 0x10;
        body[3] = 12;
        // A shorter id leaves zeros behind it; a longer one is cut to 12 bytes.
        std::memcpy(&body[4], id.data(), std::min<std::size_t>(12, id.size()));
        bytes.insert(bytes.end(), body.begin(), body.end());
    }
    // Two ids give 0x80 + 2 * 0x4B0 = 0x9E0 bytes.
    PutBe64(bytes, 8, bytes.size());
    return bytes;
}

std::vector<u8> SolidPng(u32 width, u32 height, u8 shade) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    std::vector<u8> pixels(std::size_t{width} * height * 4, shade);
    // The fill also set alpha to shade; every fourth byte from index 3 is put back to opaque.
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
        pixels[i] = 255;
    }
    png_alloc_size_t size = 0;
    // With a null buffer libpng writes nothing and only reports the size needed, which the second
    // call gets as its capacity.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
        throw std::runtime_error("png_image_write_to_memory failed");
    }
    std::vector<u8> png(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) {
        throw std::runtime_error("png_image_write_to_memory failed");
    }
    png.resize(size);
    return png;
}

std::vector<u8> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

void StoreFile(const std::filesystem::path& path, const std::vector<u8>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the file can be read back as
    // soon as this returns. An existing file is replaced.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string, just as an empty file does.
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace Test
