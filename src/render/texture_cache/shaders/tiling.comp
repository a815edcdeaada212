#version 450
// Converts a surface between the GPU's tiled layout and plain row order, one invocation per
// element. Built once per element size (BPP: 8, 16, 32, 64, 96 or 128 bits) and per family
// (MACRO 0: micro-tiled array modes 2 and 3; MACRO 1: macro-tiled array modes 4 and above).
// The linear side holds the levels one after another, each as pitch x height x slices
// elements in row order (pitch and height padded as the guest stores them).

#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_shader_8bit_storage : require
#extension GL_EXT_shader_16bit_storage : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint NUM_SAMPLES = 1;
layout(constant_id = 1) const uint MICRO_TILE_MODE = 1; // 0 display, 1 thin, 2 depth, 4 thick
layout(constant_id = 2) const uint MICRO_TILE_THICKNESS = 1;
layout(constant_id = 3) const uint IS_TILER = 0;
#if MACRO
layout(constant_id = 4) const uint ARRAY_MODE = 4;
layout(constant_id = 5) const uint PIPE_CONFIG = 12;
layout(constant_id = 6) const uint BANK_WIDTH = 1;
layout(constant_id = 7) const uint BANK_HEIGHT = 1;
layout(constant_id = 8) const uint NUM_BANKS = 16;
layout(constant_id = 9) const uint NUM_BANK_BITS = 4;
layout(constant_id = 10) const uint TILE_SPLIT_BYTES = 512;
layout(constant_id = 11) const uint MACRO_TILE_ASPECT = 2;
#endif

#if BPP == 8
#define ELEMENT uint8_t
#define WORDS 1
#elif BPP == 16
#define ELEMENT uint16_t
#define WORDS 1
#else
#define ELEMENT uint
#define WORDS (BPP / 32)
#endif
const uint BYTES = BPP / 8;

layout(std430, set = 0, binding = 0) buffer InputBuf {
    ELEMENT tiled_data[];
};
layout(std430, set = 0, binding = 1) buffer OutputBuf {
    ELEMENT linear_data[];
};
// The parameter block as 32-bit words: 0 bank swizzle, 1 micro-tiled levels, 2 levels, then
// 3 words a level (size in bytes, pitch | height << 16 in elements, offset in bytes: the same
// bytes as a record of two 16-bit fields between two 32-bit ones), 51 the element count (the
// grid's last row is cut there), 52 the invocations of one row of the grid.
layout(std140, set = 0, binding = 2) uniform TilingInfo {
    uvec4 words[14];
};

uint Word(uint i) {
    return words[i >> 2][i & 3u];
}

uint Bit(uint v, uint n) {
    return (v >> n) & 1u;
}

uint ComputePixelIndexWithinMicroTile(uint x, uint y, uint z, uint thickness) {
    const uint x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
    const uint y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    const uint z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
    uint index = 0;
    if (MICRO_TILE_MODE == 0u && BPP != 96 && BPP != 128) {
        // Display order (128 bits are never displayable: they take the thin order).
#if BPP == 8
        index = x0 | x1 << 1 | x2 << 2 | y1 << 3 | y0 << 4 | y2 << 5;
#elif BPP == 16
        index = x0 | x1 << 1 | x2 << 2 | y0 << 3 | y1 << 4 | y2 << 5;
#elif BPP == 32
        index = x0 | x1 << 1 | y0 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
#else
        index = x0 | y0 << 1 | x1 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
#endif
    } else if (MICRO_TILE_MODE <= 2u) {
        index = x0 | y0 << 1 | x1 << 2 | y1 << 3 | x2 << 4 | y2 << 5;
    } else {
#if BPP == 8 || BPP == 16
        index = x0 | y0 << 1 | x1 << 2 | y1 << 3 | z0 << 4 | z1 << 5 | x2 << 6 | y2 << 7;
#elif BPP == 32
        index = x0 | y0 << 1 | x1 << 2 | z0 << 3 | y1 << 4 | z1 << 5 | x2 << 6 | y2 << 7;
#else
        index = x0 | y0 << 1 | z0 << 2 | x1 << 3 | y1 << 4 | z1 << 5 | x2 << 6 | y2 << 7;
#endif
        if (thickness == 8u) {
            index |= z2 << 8;
        }
    }
    return index;
}

// The element's byte offset inside its micro tile: depth tiles keep a pixel's samples
// together, the others store one plane of the tile per sample_index.
uint ElementOffsetInMicroTile(uint x, uint y, uint slice, uint thickness, uint sample_index) {
    const uint pixel = ComputePixelIndexWithinMicroTile(x, y, slice, thickness);
    if (MICRO_TILE_MODE == 2u) {
        return sample_index * BYTES + pixel * BYTES * NUM_SAMPLES;
    }
    return sample_index * (64u * thickness * BYTES) + pixel * BYTES;
}

uint ComputeSurfaceAddrFromCoordMicroTiled(uint x, uint y, uint slice, uint pitch, uint height,
                                           uint thickness, uint sample_index) {
    const uint micro_tile_bytes = 64u * thickness * BYTES * NUM_SAMPLES;
    const uint slice_bytes = pitch * height * thickness * BYTES * NUM_SAMPLES;
    const uint slice_offset = (slice / thickness) * slice_bytes;
    const uint micro_tile_offset = ((y / 8u) * (pitch / 8u) + x / 8u) * micro_tile_bytes;
    return slice_offset + micro_tile_offset +
           ElementOffsetInMicroTile(x, y, slice, thickness, sample_index);
}

#if MACRO
const uint PIPES = PIPE_CONFIG == 0u ? 2u : 8u;
const uint PIPE_BITS = PIPE_CONFIG == 0u ? 1u : 3u;

uint ComputePipeFromCoord(uint x, uint y, uint slice) {
    const uint tx = x / 8u, ty = y / 8u;
    const uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2);
    const uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2);
    uint pipe = 0;
    if (PIPE_CONFIG == 0u) {
        pipe = x3 ^ y3;
    } else if (PIPE_CONFIG == 10u) {
        pipe = (x4 ^ y3 ^ x5) | (x3 ^ y4) << 1 | (x5 ^ y5) << 2;
    } else {
        pipe = (x3 ^ y3 ^ x4) | (x4 ^ y4) << 1 | (x5 ^ y5) << 2;
    }
    if (ARRAY_MODE == 12u || ARRAY_MODE == 13u || ARRAY_MODE == 14u) {
        pipe ^= (max(1u, PIPES / 2u - 1u) * (slice / MICRO_TILE_THICKNESS)) & (PIPES - 1u);
    }
    return pipe;
}

uint ComputeBankFromCoord(uint x, uint y, uint slice, uint tile_split_slice) {
    const uint tx = x / 8u / (BANK_WIDTH * PIPES);
    const uint ty = y / 8u / BANK_HEIGHT;
    const uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2), x6 = Bit(tx, 3);
    const uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2), y6 = Bit(ty, 3);
    uint bank = 0;
    if (NUM_BANKS == 16u) {
        bank = (x3 ^ y6) | (x4 ^ y5 ^ y6) << 1 | (x5 ^ y4) << 2 | (x6 ^ y3) << 3;
    } else if (NUM_BANKS == 8u) {
        bank = (x3 ^ y5) | (x4 ^ y4 ^ y5) << 1 | (x5 ^ y3) << 2;
    } else if (NUM_BANKS == 4u) {
        bank = (x3 ^ y4) | (x4 ^ y3) << 1;
    } else {
        bank = x3 ^ y3;
    }
    uint slice_rotation = 0;
    if (ARRAY_MODE == 4u || ARRAY_MODE == 7u || ARRAY_MODE == 8u) {
        slice_rotation = (NUM_BANKS / 2u - 1u) * (slice / MICRO_TILE_THICKNESS);
    } else if (ARRAY_MODE == 12u || ARRAY_MODE == 13u || ARRAY_MODE == 14u) {
        slice_rotation = max(1u, PIPES / 2u - 1u) * (slice / MICRO_TILE_THICKNESS) / PIPES;
    }
    uint split_rotation = 0;
    if (ARRAY_MODE == 4u || ARRAY_MODE == 6u || ARRAY_MODE == 11u || ARRAY_MODE == 12u) {
        split_rotation = (NUM_BANKS / 2u + 1u) * tile_split_slice;
    }
    bank ^= Word(0) + slice_rotation;
    bank ^= split_rotation;
    return bank & (NUM_BANKS - 1u);
}

uint ComputeSurfaceAddrFromCoordMacroTiled(uint x, uint y, uint slice, uint pitch, uint height,
                                           uint sample_index) {
    const uint thickness = MICRO_TILE_THICKNESS;
    uint micro_tile_bytes = 64u * thickness * BYTES * NUM_SAMPLES;
    uint element_offset = ElementOffsetInMicroTile(x, y, slice, thickness, sample_index);
    uint slices_per_tile = 1u;
    uint tile_split_slice = 0u;
    if (micro_tile_bytes > TILE_SPLIT_BYTES && thickness == 1u) {
        slices_per_tile = micro_tile_bytes / TILE_SPLIT_BYTES;
        tile_split_slice = element_offset / TILE_SPLIT_BYTES;
        element_offset %= TILE_SPLIT_BYTES;
        micro_tile_bytes = TILE_SPLIT_BYTES;
    }
    const uint macro_pitch = 8u * BANK_WIDTH * PIPES * MACRO_TILE_ASPECT;
    const uint macro_height = 8u * BANK_HEIGHT * NUM_BANKS / MACRO_TILE_ASPECT;
    const uint macro_bytes =
        micro_tile_bytes * (macro_pitch / 8u) * (macro_height / 8u) / (PIPES * NUM_BANKS);
    const uint per_row = pitch / macro_pitch;
    const uint macro_offset = ((y / macro_height) * per_row + x / macro_pitch) * macro_bytes;
    const uint slice_bytes = per_row * (height / macro_height) * macro_bytes;
    const uint slice_offset =
        slice_bytes * (tile_split_slice + slices_per_tile * (slice / thickness));
    const uint tile_index = ((y / 8u) % BANK_HEIGHT) * BANK_WIDTH + ((x / 8u / PIPES) % BANK_WIDTH);
    const uint total = slice_offset + macro_offset + element_offset + tile_index * micro_tile_bytes;
    // The partially resident modes without rotation address pipes and banks within one macro
    // tile.
    uint px = x, py = y;
    if (ARRAY_MODE == 5u || ARRAY_MODE == 9u) {
        px %= macro_pitch;
        py %= macro_height;
    }
    const uint pipe = ComputePipeFromCoord(px, py, slice);
    const uint bank = ComputeBankFromCoord(px, py, slice, tile_split_slice);
    return (total & 255u) | (pipe << 8) | (bank << (8u + PIPE_BITS)) |
           ((total >> 8) << (8u + PIPE_BITS + NUM_BANK_BITS));
}
#endif

// An element the detiler cannot address (a level of no rows, a tiled address past the source
// binding) reads as zeros, never as what the staging memory held before. The tiler leaves
// guest memory as it is there.
void ClearLinear(uint index) {
    if (IS_TILER == 0u) {
        for (uint w = 0; w < WORDS; ++w) {
            linear_data[index * WORDS + w] = ELEMENT(0);
        }
    }
}

void main() {
    const uint index = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * Word(52);
    if (index >= Word(51)) {
        return;
    }
    uint t = index;
    uint level = 0;
    uint level_elements = Word(3) / BYTES;
    while (t >= level_elements) {
        t -= level_elements;
        ++level;
        if (level >= Word(2)) {
            ClearLinear(index);
            return;
        }
        level_elements = Word(3u + level * 3u) / BYTES;
    }
    const uint pitch = Word(4u + level * 3u) & 0xFFFFu;
    const uint height = Word(4u + level * 3u) >> 16;
    // Samples one after another, each a whole plane of the level.
    const uint plane = level_elements / NUM_SAMPLES;
    if (pitch == 0u || height == 0u || plane == 0u) {
        ClearLinear(index);
        return;
    }
    const uint sample_index = t / plane;
    t %= plane;
    const uint x = t % pitch;
    const uint y = (t / pitch) % height;
    const uint slice = t / (pitch * height);
    uint address;
#if MACRO
    if ((Word(1) & (1u << level)) != 0u) {
        address = ComputeSurfaceAddrFromCoordMicroTiled(x, y, slice, pitch, height,
                                                        min(MICRO_TILE_THICKNESS, 4u), sample_index);
    } else {
        address = ComputeSurfaceAddrFromCoordMacroTiled(x, y, slice, pitch, height, sample_index);
    }
#else
    address = ComputeSurfaceAddrFromCoordMicroTiled(x, y, slice, pitch, height,
                                                    MICRO_TILE_THICKNESS, sample_index);
#endif
    address += Word(5u + level * 3u);
    const uint element = address / BYTES;
#if WORDS == 1
    if (element >= uint(tiled_data.length())) {
        ClearLinear(index);
    } else if (IS_TILER != 0u) {
        tiled_data[element] = linear_data[index];
    } else {
        linear_data[index] = tiled_data[element];
    }
#else
    const uint src = element * WORDS;
    const uint dst = index * WORDS;
    if (element >= uint(tiled_data.length()) / WORDS) {
        ClearLinear(index);
        return;
    }
    for (uint w = 0; w < WORDS; ++w) {
        if (IS_TILER != 0u) {
            tiled_data[src + w] = linear_data[dst + w];
        } else {
            linear_data[dst + w] = tiled_data[src + w];
        }
    }
#endif
}
