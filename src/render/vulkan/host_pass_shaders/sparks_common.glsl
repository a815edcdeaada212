// Shared by the sparks and power-lights shaders: the push constants, the game's sprite
// records and camera as they read them, and the random numbers. Every read of a game buffer
// is checked against the binding's length: a record past it is skipped, a camera value past
// it reads 0.

layout(push_constant) uniform Params {
    float time;
    float dt;
    uint mode;
    uint base;
    uint view_at;
    uint particles_at;
    uint list_at;
    uint materials_at;
    uint args_at;
    uint per_particle;
    uint seed;
    uint export_map;
    float depth_bias;
    float depth_scale;
    vec2 target;
    vec4 sun;
};

layout(std430, set = 0, binding = 1) readonly buffer View {
    float view[];
};

#ifdef SPRITE_RECORDS
layout(std430, set = 0, binding = 2) readonly buffer Particles {
    uint particles[];
};
layout(std430, set = 0, binding = 3) readonly buffer List {
    uint list[];
};
layout(std430, set = 0, binding = 4) readonly buffer Materials {
    uint materials[];
};
layout(std430, set = 0, binding = 5) readonly buffer Args {
    uint args[];
};
layout(set = 0, binding = 7) uniform sampler2DArray sprites512;
#endif

/// A camera value of the game's view block.
float V(uint i) {
    const uint k = view_at + i;
    return k < uint(view.length()) ? view[k] : 0.0;
}

/// The clip position of a world point through the view-projection matrix (column order).
vec4 Clip(vec3 p) {
    const vec4 c0 = vec4(V(0), V(1), V(2), V(3));
    const vec4 c1 = vec4(V(4), V(5), V(6), V(7));
    const vec4 c2 = vec4(V(8), V(9), V(10), V(11));
    const vec4 c3 = vec4(V(12), V(13), V(14), V(15));
    return c0 * p.x + c1 * p.y + c2 * p.z + c3;
}

uint state;

/// A float in [0, 1) (PCG RXS-M-XS output step).
float Rand() {
    state = state * 0x2c9277b5u + 0xac564b05u;
    const uint w = ((state >> ((state >> 28u) + 4u)) ^ state) * 0x108ef2d9u;
    return float(((w >> 22u) ^ w) & 0xffffffu) * (1.0 / 16777216.0);
}

/// A random direction.
vec3 RandDir() {
    const float z = 2.0 * Rand() - 1.0;
    const float a = 6.2831853 * Rand();
    return vec3(vec2(cos(a), sin(a)) * sqrt(max(0.0, 1.0 - z * z)), z);
}

#ifdef SPRITE_RECORDS
/// The number of sprites the game's draw draws.
uint SpriteCount() {
    const uint vertices = args_at < uint(args.length()) ? args[args_at] : 0u;
    return min(vertices / max(per_particle, 1u), 131072u);
}

float F(uint i) {
    return uintBitsToFloat(particles[i]);
}

/// Sprite e of the draw: its record's first dword, its kind and art layer; false when a
/// record lies past its binding (the sprite is skipped).
bool LookUp(uint e, out uint at, out uint kind, out uint layer) {
    at = 0u;
    kind = 0u;
    layer = 0u;
    const uint entry = list_at + 2u * e + 1u;
    if (list_at >= uint(list.length()) || e >= (uint(list.length()) - list_at) / 2u) {
        return false;
    }
    const uint record = list[entry];
    const uint particle_words = uint(particles.length());
    if (particles_at >= particle_words || record >= (particle_words - particles_at) / 24u) {
        return false;
    }
    at = particles_at + 24u * record;
    const uint packed = particles[at + 11u];
    const uint material = packed >> 16u;
    const uint material_words = uint(materials.length());
    if (materials_at >= material_words || material >= (material_words - materials_at) / 13u) {
        return false;
    }
    const uint mat = materials_at + 13u * material;
    kind = materials[mat + 11u];
    layer = (materials[mat + 12u] + ((packed >> 8u) & 255u)) & 255u;
    return true;
}

/// The art class of a layer of a sprite kind (0 to 3), from the sprite art's class table.
uint ArtClass(uint kind, uint layer) {
    const ivec3 texel = ivec3(4u * (layer % 128u) + 1u, 4u * (2u * kind + layer / 128u) + 1u, 16);
    const float alpha = texelFetch(sprites512, texel, 0).a;
    return uint(floor(255.0 * alpha + 0.5));
}

bool AnyNan(vec3 v) {
    return any(isnan(v));
}
#endif
