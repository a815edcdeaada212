/*
 * Works out where one element of a tiled surface lies in memory, and loads recorded surfaces to
 * hold such offsets against. TiledOffset passes the simpler modes to MicroTiled and handles macro
 * tiles itself. Both get the place inside an 8x8 tile from InTileOffset, which takes the element
 * order from PixelIndex. The offset functions keep no state, so each result follows from the
 * arguments alone.
 */
#include "support/tiling_reference.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include "support/test_env.h"

namespace Test {

namespace {

// Copies the bytes rather than casting the pointer, as the offset may not be aligned for T. The
// value is taken in the host's byte order.
template <typename T>
T Read(const char* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

u32 Bit(u32 v, u32 n) {
    return (v >> n) & 1;
}

// The bits of the element's index in its 8x8(xthickness) micro tile, from bit 0 up.
u32 PixelIndex(const TilingParams& p, u32 x, u32 y, u32 z, u32 thickness) {
    const u32 x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
    const u32 y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    const u32 z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
    const auto pack = [](std::initializer_list<u32> bits) {
        u32 v = 0, n = 0;
        for (const u32 b : bits) {
            // The first bit listed lands lowest: with the 8-bit order below, x = 5 and y = 2 give
            // 1 + 4 + 8 = 13.
            v |= b << n++;
        }
        return v;
    };
    if (p.micro_tile_mode == 0 && p.bits != 96 && p.bits != 128) {
        switch (p.bits) {
        case 8:
            return pack({x0, x1, x2, y1, y0, y2});
        case 16:
            return pack({x0, x1, x2, y0, y1, y2});
        case 32:
            return pack({x0, x1, y0, x2, y1, y2});
        default:
            return pack({x0, y0, x1, x2, y1, y2});
        }
    }
    if (p.micro_tile_mode <= 2) {
        return pack({x0, y0, x1, y1, x2, y2});
    }
    // The remaining modes mix two slice bits in, so the index runs to 255, or to 511 when eight
    // slices add a third bit on top.
    u32 v = p.bits <= 16   ? pack({x0, y0, x1, y1, z0, z1, x2, y2})
            : p.bits == 32 ? pack({x0, y0, x1, z0, y1, z1, x2, y2})
                           : pack({x0, y0, z0, x1, y1, z1, x2, y2});
    if (thickness == 8) {
        v |= z2 << 8;
    }
    return v;
}

u64 InTileOffset(const TilingParams& p, u32 x, u32 y, u32 slice, u32 sample, u32 thickness) {
    const u64 bytes = p.bits / 8;
    const u64 pixel = PixelIndex(p, x, y, slice, thickness);
    // Mode 2 keeps an element's samples together, while the others store the whole tile once per
    // sample. With 32 bits, 4 samples and thickness 1, sample 1 of pixel 3 lies at 4 + 48 = 52
    // here and at 256 + 12 = 268 below.
    if (p.micro_tile_mode == 2) {
        return sample * bytes + pixel * bytes * p.samples;
    }
    return sample * 64 * thickness * bytes + pixel * bytes;
}

u64 MicroTiled(const TilingParams& p, u32 x, u32 y, u32 slice, u32 sample, u32 pitch,
               u32 height, u32 thickness) {
    const u64 bytes = p.bits / 8;
    const u64 tile_bytes = 64ull * thickness * bytes * p.samples;
    const u64 slice_bytes = u64{pitch} * height * thickness * bytes * p.samples;
    // Whole slices come first, then whole tiles row by row, then the place in the tile. With 32
    // bits, one sample, thickness 1 and pitch 64, element (9, 8) is in tile 1 * 8 + 1 = 9, at 9 *
    // 256 + 4 = 2308.
    return (slice / thickness) * slice_bytes + (u64{y / 8} * (pitch / 8) + x / 8) * tile_bytes +
           InTileOffset(p, x, y, slice, sample, thickness);
}

} // namespace

// One FNV-1a round for each byte of the value, lowest first. Calls are chained by passing the last
// result as h, so the order of the values matters.
u64 FnvAdd(u64 h, u64 value) {
    for (int i = 0; i < 8; ++i) {
        h ^= (value >> (8 * i)) & 0xff;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::vector<KnownSurface> LoadKnownSurfaces(bool with_coords) {
    std::vector<KnownSurface> out;
    const auto dir = FixturesDir() / "tiling" / "tka";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        files.push_back(entry.path());
    }
    // A directory is listed in no set order; sorting gives the same list on each run.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream file(path, std::ios::binary);
        char h[96];
        // Files shorter than the header or without its mark are passed over.
        if (!file.read(h, 96) || std::memcmp(h, "TKA1", 4) != 0) {
            continue;
        }
        KnownSurface s{};
        s.name = path.filename().string();
        s.tile_mode = Read<u32>(h, 12);
        s.array_mode = Read<u32>(h, 16);
        s.micro_tile_mode = Read<u32>(h, 20);
        s.bits = Read<u32>(h, 24);
        s.samples = Read<u32>(h, 28);
        s.width = Read<u32>(h, 32);
        s.height = Read<u32>(h, 36);
        s.depth = Read<u32>(h, 40);
        s.pitch = Read<u32>(h, 44);
        s.layers = Read<u32>(h, 48);
        s.levels = Read<u32>(h, 52);
        s.flags = Read<u32>(h, 56);
        s.guest_size = Read<u64>(h, 64);
        const u32 coords = Read<u32>(h, 72);
        s.micro_tiled_mips = Read<u32>(h, 88);
        char l[72];
        // The level records follow the header directly. A file that ends early leaves fewer
        // entries here than s.levels says.
        for (u32 i = 0; i < s.levels && file.read(l, 72); ++i) {
            s.level.push_back({Read<u32>(l, 0), Read<u32>(l, 4), Read<u32>(l, 8),
                               Read<u32>(l, 12), Read<u64>(l, 16), Read<u64>(l, 24),
                               Read<u32>(l, 32), Read<u32>(l, 36), Read<u32>(l, 40),
                               Read<u32>(l, 44), Read<u32>(l, 48), Read<u32>(l, 52),
                               Read<u32>(l, 56), Read<u32>(l, 60), Read<u64>(l, 64)});
        }
        if (with_coords) {
            std::vector<char> records(std::size_t{coords} * 12);
            file.read(records.data(), static_cast<std::streamsize>(records.size()));
            for (u32 i = 0; i < coords; ++i) {
                const char* r = records.data() + std::size_t{i} * 12;
                s.coords.push_back({Read<u16>(r, 0), Read<u16>(r, 2), Read<u16>(r, 4),
                                    Read<u8>(r, 6), Read<u8>(r, 7), Read<u32>(r, 8)});
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

u64 TiledOffset(const TilingParams& p, u32 x, u32 y, u32 slice, u32 sample, u32 pitch,
                u32 height, bool micro_fallback) {
    // Modes below 4 have no pipes or banks to spread over. Other modes can ask for the same layout
    // with micro_fallback, and their thickness is then capped at 4.
    if (p.array_mode < 4 || micro_fallback) {
        return MicroTiled(p, x, y, slice, sample, pitch, height,
                          p.array_mode < 4 ? p.thickness : std::min(p.thickness, 4u));
    }
    const u32 pipes = 8, pipe_bits = 3;
    const u32 thickness = p.thickness;
    u64 tile_bytes = 64ull * thickness * (p.bits / 8) * p.samples;
    u64 element = InTileOffset(p, x, y, slice, sample, thickness);
    u64 slices_per_tile = 1, split_slice = 0;
    // A thin tile larger than the split is cut into pieces that are stored like slices of their
    // own. With 32 bits, 8 samples and a split of 1024, the 2048-byte tile makes 2 pieces, and
    // byte 1500 is byte 476 of piece 1.
    if (tile_bytes > p.tile_split_bytes && thickness == 1) {
        slices_per_tile = tile_bytes / p.tile_split_bytes;
        split_slice = element / p.tile_split_bytes;
        element %= p.tile_split_bytes;
        tile_bytes = p.tile_split_bytes;
    }
    const u32 macro_pitch = 8 * p.bank_width * pipes * p.macro_aspect;
    const u32 macro_height = 8 * p.bank_height * p.num_banks / p.macro_aspect;
    // The share of a macro tile that falls to one pipe and bank. With bank width 1, bank height 4,
    // 16 banks and aspect 2, a macro tile is 128x256, or 512 tiles, which leaves 4 for each of the
    // 128 pairs.
    const u64 macro_bytes =
        tile_bytes * (macro_pitch / 8) * (macro_height / 8) / (pipes * p.num_banks);
    const u64 per_row = pitch / macro_pitch;
    const u64 macro_offset = (u64{y / macro_height} * per_row + x / macro_pitch) * macro_bytes;
    const u64 slice_bytes = per_row * (height / macro_height) * macro_bytes;
    const u64 slice_offset = slice_bytes * (split_slice + slices_per_tile * (slice / thickness));
    const u64 tile_offset =
        (u64{(y / 8) % p.bank_height} * p.bank_width + (x / 8 / pipes) % p.bank_width) *
        tile_bytes;
    // Still an offset within one pipe and bank; these are worked out next and woven in at the end.
    const u64 total = slice_offset + macro_offset + element + tile_offset;

    u32 px = x, py = y;
    // In these two modes the pipe and bank pattern repeats in each macro tile, so only the
    // position inside it counts.
    if (p.array_mode == 5 || p.array_mode == 9) {
        px %= macro_pitch;
        py %= macro_height;
    }
    const u32 tx = px / 8, ty = py / 8;
    u32 pipe;
    if (p.pipe_config == 10) {
        pipe = (Bit(tx, 1) ^ Bit(ty, 0) ^ Bit(tx, 2)) | (Bit(tx, 0) ^ Bit(ty, 1)) << 1 |
               (Bit(tx, 2) ^ Bit(ty, 2)) << 2;
    } else {
        // Along the top row, tiles 0 to 3 fall on pipes 0, 1, 3 and 2.
        pipe = (Bit(tx, 0) ^ Bit(ty, 0) ^ Bit(tx, 1)) | (Bit(tx, 1) ^ Bit(ty, 1)) << 1 |
               (Bit(tx, 2) ^ Bit(ty, 2)) << 2;
    }
    const bool volume = p.array_mode >= 12 && p.array_mode <= 14;
    if (volume) {
        // With 8 pipes the step is 3, so slice groups 0 to 3 flip the pipe by 0, 3, 6 and 1.
        pipe ^= (std::max(1u, pipes / 2 - 1) * (slice / thickness)) & (pipes - 1);
    }
    const u32 bx = px / 8 / (p.bank_width * pipes), by = py / 8 / p.bank_height;
    const auto xb = [bx](u32 n) { return Bit(bx, n); };
    const auto yb = [by](u32 n) { return Bit(by, n); };
    u32 bank;
    switch (p.num_banks) {
    case 16:
        // The y bits enter in the reverse order of the x bits: from bank 0, one step down (by = 1)
        // leads to bank 8, one step across to bank 1.
        bank = (xb(0) ^ yb(3)) | (xb(1) ^ yb(2) ^ yb(3)) << 1 | (xb(2) ^ yb(1)) << 2 |
               (xb(3) ^ yb(0)) << 3;
        break;
    case 8:
        bank = (xb(0) ^ yb(2)) | (xb(1) ^ yb(1) ^ yb(2)) << 1 | (xb(2) ^ yb(0)) << 2;
        break;
    case 4:
        bank = (xb(0) ^ yb(1)) | (xb(1) ^ yb(0)) << 1;
        break;
    default:
        bank = xb(0) ^ yb(0);
        break;
    }
    u32 slice_rotation = 0;
    if (p.array_mode == 4 || p.array_mode == 7 || p.array_mode == 8) {
        slice_rotation = (p.num_banks / 2 - 1) * (slice / thickness);
    } else if (volume) {
        // The pipe has already turned by 3 for each slice group, so the bank moves on only when
        // those steps pass 8: group 2 gives 6 / 8 = 0, group 3 gives 9 / 8 = 1.
        slice_rotation = std::max(1u, pipes / 2 - 1) * (slice / thickness) / pipes;
    }
    u32 split_rotation = 0;
    if (p.array_mode == 4 || p.array_mode == 6 || p.array_mode == 11 || p.array_mode == 12) {
        split_rotation = (p.num_banks / 2 + 1) * static_cast<u32>(split_slice);
    }
    // Swizzle and slice rotation are added together before the XOR, and the mask drops what
    // exceeds the bank count. Both the mask and the bit count below need that count to be a power
    // of two.
    bank = ((bank ^ (p.bank_swizzle + slice_rotation)) ^ split_rotation) & (p.num_banks - 1);
    const u32 bank_bits = static_cast<u32>(__builtin_ctz(p.num_banks));
    // The low 8 bits stay, pipe and bank go in above them, and the rest moves up. With 16 banks,
    // total 0x345, pipe 5 and bank 2 give 0x45 + 0x500 + 0x1000 + 0x18000 = 0x19545.
    return (total & 255) | (u64{pipe} << 8) | (u64{bank} << (8 + pipe_bits)) |
           ((total >> 8) << (8 + pipe_bits + bank_bits));
}

} // namespace Test
