#version 450
#extension GL_GOOGLE_include_directive : require
// The power lights: mode 0 sums the bright sprites of the draw into 1,024 hashed spatial
// bins; mode 1 turns each bin into a point light (64 at most) and empties it.

#define SPRITE_RECORDS
#include "sparks_common.glsl"
#include "lights_common.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

struct Bin {
    uint key; // 0: empty
    uint weight;
    uint r, g, b;
    uint x, y, z;
    uint size;
    uint cell_x, cell_y, cell_z; // float bits of the cell's corner
    uint cell;                   // float bits of the cell's edge
    uint pad;
};
layout(std430, set = 0, binding = 0) buffer Bins {
    Bin bins[];
};

const uint BinCount = 1024u;
const uint MostSprites = 8192u;

float Filled(uint art) {
    switch (art) {
    case 1u:
    case 2u:
        return 0.0;
    case 3u:
        return 0.22;
    case 4u:
        return 0.05;
    case 5u:
        return 0.3;
    case 9u:
        return 0.1;
    case 10u:
        return 0.15;
    default:
        return 0.1;
    }
}

vec3 Camera() {
    return vec3(V(32), V(33), V(34));
}

void Gather(uint i) {
    const uint count = SpriteCount();
    const uint taken = min(count, MostSprites);
    if (i >= taken) {
        return;
    }
    const uint e = count > MostSprites ? uint(floor(float(i) * float(count) / float(MostSprites))) : i;
    uint at, kind, layer;
    if (!LookUp(min(e, count - 1u), at, kind, layer)) {
        return;
    }
    const vec3 glow = vec3(F(at + 16u), F(at + 17u), F(at + 18u));
    const float top = max(glow.r, max(glow.g, glow.b));
    const float alpha = clamp(F(at + 15u), 0.0, 1.0);
    const vec3 lit = vec3(F(at + 12u), F(at + 13u), F(at + 14u));
    if (!(top * alpha > 0.15 && top >= 1.5 * max(lit.r, max(lit.g, lit.b)))) {
        return;
    }
    if (kind > 3u) {
        return;
    }
    const float filled = Filled(ArtClass(kind, layer));
    const vec3 centre = vec3(F(at), F(at + 1u), F(at + 2u));
    const float ax = length(vec3(F(at + 4u), F(at + 5u), F(at + 6u)));
    const float ay = length(vec3(F(at + 8u), F(at + 9u), F(at + 10u)));
    if (filled <= 0.0 || AnyNan(centre) || !(ax * ay > 0.05 && ax < 900.0 && ay < 900.0)) {
        return;
    }
    const float bright = top > 0.7 ? alpha * filled * pow(top / 0.7, -0.5) : alpha * filled;
    const float area = 4.0 * ax * ay / (1.0 + ax * ay / 2500.0);
    const vec3 flux = glow * bright * area * float(count) / float(taken);
    const uint w = uint(clamp(4.0 * max(flux.r, max(flux.g, flux.b)), 0.0, 65535.0));
    if (w == 0u) {
        return;
    }
    const float far = distance(centre, Camera());
    if (!(far <= 9000.0)) {
        return;
    }
    const float level = clamp(ceil(log2(far / 700.0)), 0.0, 5.0);
    const float cell = 110.0 * exp2(level);
    const vec3 corner = floor(centre / cell);
    const uvec3 c = uvec3(ivec3(clamp(corner, vec3(-2147483520.0), vec3(2147483520.0))));
    uint key = (c.x * 0x466f45du) ^ (c.y * 0x127409fu) ^ (c.z * 0x4f9ffb7u) ^
               (uint(level) * 0x9e3779b1u);
    key ^= key >> 15u;
    key = max(key * 0x85ebca77u, 1u);
    for (uint n = 0u; n < 6u; ++n) {
        const uint slot = (key + n) % BinCount;
        if (slot >= uint(bins.length())) {
            return;
        }
        const uint old = atomicCompSwap(bins[slot].key, 0u, key);
        if (old != 0u && old != key) {
            continue;
        }
        if (old == 0u) {
            const vec3 at_corner = corner * cell;
            bins[slot].cell_x = floatBitsToUint(at_corner.x);
            bins[slot].cell_y = floatBitsToUint(at_corner.y);
            bins[slot].cell_z = floatBitsToUint(at_corner.z);
            bins[slot].cell = floatBitsToUint(cell);
        }
        const uvec3 q = uvec3(clamp(centre / cell - corner, 0.0, 1.0) * 255.0 + 0.5);
        const uint share = (w >> 6u) + 1u;
        const uvec3 f = uvec3(clamp(4.0 * flux, 0.0, 65535.0));
        atomicAdd(bins[slot].weight, share);
        atomicAdd(bins[slot].r, f.r);
        atomicAdd(bins[slot].g, f.g);
        atomicAdd(bins[slot].b, f.b);
        atomicAdd(bins[slot].x, share * q.x);
        atomicAdd(bins[slot].y, share * q.y);
        atomicAdd(bins[slot].z, share * q.z);
        atomicAdd(bins[slot].size, share * uint(clamp(0.5 * max(ax, ay), 1.0, 255.0)));
        return;
    }
}

void Make(uint i) {
    if (i >= BinCount || i >= uint(bins.length())) {
        return;
    }
    const Bin b = bins[i];
    if (b.key == 0u) {
        return;
    }
    bins[i] = Bin(0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u);
    if (b.weight == 0u) {
        return;
    }
    const float cell = uintBitsToFloat(b.cell);
    const vec3 place =
        vec3(uintBitsToFloat(b.cell_x), uintBitsToFloat(b.cell_y), uintBitsToFloat(b.cell_z)) +
        vec3(float(b.x), float(b.y), float(b.z)) / (255.0 * float(b.weight)) * cell;
    vec3 colour = vec3(float(b.r), float(b.g), float(b.b)) * 4.0 * sun.w;
    float top = max(colour.r, max(colour.g, colour.b));
    if (top > 9000.0) {
        colour *= (9000.0 + (top - 9000.0) / (1.0 + (top - 9000.0) / 18000.0)) / top;
        top = max(colour.r, max(colour.g, colour.b));
    }
    const float size = clamp(float(b.size) / float(b.weight), 14.0, 120.0);
    const float reach = min(sqrt(top / 0.012), 1600.0);
    const float far = distance(place, Camera());
    colour *= smoothstep(9000.0, 6000.0, far) * smoothstep(20.0, 60.0, reach);
    if (!(reach > 20.0)) {
        return;
    }
    const uint n = atomicAdd(count, 1u);
    if (n < 64u) {
        lights[n].place = vec4(place, reach);
        lights[n].colour = vec4(colour, size * size);
        atomicMax(draw[0], 3u);
    }
}

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (mode == 0u) {
        Gather(i);
    } else {
        Make(i);
    }
}
