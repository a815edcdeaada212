#version 450
#extension GL_GOOGLE_include_directive : require
// The spark particles: mode 0 moves every live spark (wind swirl or gravity, drag, the scene
// depth as a floor), mode 1 spawns up to 1,024 new ones from the sprites the game draws. Both
// list the sparks alive after them, with the indirect draw of six vertices each: the draw
// reads only those.

#define SPRITE_RECORDS
#include "sparks_common.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

struct Spark {
    vec4 place;  // position, remaining life
    vec4 speed;  // velocity, life at birth
    vec4 colour; // colour, kind + own
};
layout(std430, set = 0, binding = 0) buffer Sparks {
    Spark sparks[];
};
layout(set = 0, binding = 6) uniform sampler2D scene_depth;
layout(std430, set = 0, binding = 8) buffer Live {
    uint live_draw[4]; // vertex count, instance count, first vertex, first instance
    uint live[];
};

const uint PoolSize = 16384u;

vec3 Swirl(vec3 x, float t) {
    const vec3 a = 0.021 * x + vec3(0.0, 0.0, -0.9 * t);
    const vec3 b = 0.053 * x + vec3(1.3 * t, 0.0, -1.7 * t);
    return vec3(sin(a.z) + cos(a.y), sin(a.x + 1.0) + cos(1.1 * a.z), sin(0.9 * a.y) + cos(a.x)) +
           0.6 * vec3(sin(1.2 * b.y) - cos(b.z), sin(b.z) - cos(1.1 * b.x), sin(b.x) - cos(b.y));
}

/// Lists a live spark for the draw (each slot is listed once a simulation step: mode 0 lists
/// the sparks it leaves alive, mode 1 the slots it fills, which were dead after mode 0).
void Listed(uint slot) {
    const uint n = atomicAdd(live_draw[0], 6u) / 6u;
    if (n < uint(live.length())) {
        live[n] = slot;
    }
}

bool Hit(vec3 p) {
    const vec4 c = Clip(p);
    if (c.w < 12.0) {
        return false;
    }
    const vec2 uv = (c.xy / c.w) * vec2(V(36), V(37)) + vec2(V(38), V(39));
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) {
        return false;
    }
    const float d = textureLod(scene_depth, uv, 0.0).x;
    const float behind = c.w - 1.0 / (depth_scale * d + depth_bias);
    return behind > 0.0 && behind < 45.0;
}

void Move(uint i) {
    if (i >= uint(sparks.length())) {
        return;
    }
    Spark s = sparks[i];
    if (s.place.w <= 0.0) {
        return;
    }
    s.place.w -= dt;
    const float kind = floor(s.colour.w);
    const float own = s.colour.w - kind;
    vec3 v = s.speed.xyz;
    float drag = 0.0;
    vec3 push = vec3(0.0);
    if (kind == 0.0) {
        const vec3 wind = 70.0 * Swirl(s.place.xyz + 90.0 * own, time) + vec3(0.0, 0.0, 95.0);
        push = 2.1 * (wind - v);
    } else if (kind == 1.0) {
        push = vec3(0.0, 0.0, -980.0);
        drag = 0.55;
    } else if (kind == 2.0) {
        push = 3.2 * (85.0 * Swirl(1.7 * s.place.xyz + 200.0 * own, 1.6 * time) - v);
    } else {
        push = vec3(0.0, 0.0, -980.0);
        drag = 0.25;
    }
    v = (v + push * dt) * exp(-drag * dt);
    const vec3 next = s.place.xyz + v * dt;
    if ((kind == 1.0 || kind == 3.0) && Hit(next)) {
        if (kind == 3.0) {
            s.place.w = 0.0;
        } else {
            state = ((i + 1u) * 1973u) ^ seed;
            const vec3 n = v.z < -60.0 ? vec3(0.0, 0.0, 1.0) : normalize(-v + vec3(0.001));
            const vec3 r = RandDir();
            v = 0.42 * reflect(v, n) + 0.22 * r * length(v);
            s.place.w *= 0.8;
        }
    } else {
        s.place.xyz = next;
    }
    s.speed.xyz = v;
    sparks[i] = s;
    if (s.place.w > 0.0) {
        Listed(i);
    }
}

void Make(uint i) {
    const uint slot = (base + i) % PoolSize;
    if (slot >= uint(sparks.length()) || sparks[slot].place.w > 0.0) {
        return;
    }
    state = ((i + 1u) * 0x9e3779b1u) ^ (seed * 26699u);
    Rand();
    const uint count = SpriteCount();
    if (!(float(i) + Rand() < 22.0 * float(count) * dt)) {
        return;
    }
    const uint e = min(uint(floor(Rand() * float(count))), count - 1u);
    uint at, kind, layer;
    if (!LookUp(e, at, kind, layer) || kind > 3u) {
        return;
    }
    const uint art = ArtClass(kind, layer);
    if (art != 1u && art != 3u && art != 4u && art != 9u) {
        return;
    }
    const vec3 centre = vec3(F(at), F(at + 1u), F(at + 2u));
    const vec3 ax = vec3(F(at + 4u), F(at + 5u), F(at + 6u));
    const vec3 ay = vec3(F(at + 8u), F(at + 9u), F(at + 10u));
    const vec4 lit = vec4(F(at + 12u), F(at + 13u), F(at + 14u), F(at + 15u));
    const vec3 glow = vec3(F(at + 16u), F(at + 17u), F(at + 18u));
    const float size = 0.5 * (length(ax) + length(ay));
    const vec4 c = Clip(centre);
    if (AnyNan(centre) || !(c.w > 20.0 && c.w < 7000.0 && size > 0.3 && size < 900.0)) {
        return;
    }
    const float top = max(glow.r, max(glow.g, glow.b));
    const float bright = top * clamp(lit.w, 0.0, 1.0);
    vec3 colour = glow / max(top, 0.0001);
    float spark_kind;
    vec3 v;
    float life;
    if (art == 1u) {
        if (lit.w < 0.12 || lit.b < 0.9 * lit.r || Rand() > 0.6) {
            return;
        }
        spark_kind = 3.0;
        const vec3 d = RandDir();
        const float r0 = Rand();
        const float r1 = Rand();
        v = vec3(150.0, 150.0, 60.0) * d * r0 + vec3(0.0, 0.0, 120.0 + 240.0 * r1);
        life = 0.45 + 0.5 * Rand();
        colour = sun.rgb;
    } else {
        const bool hot = colour.r > 0.99 && colour.g > 0.25 && colour.g < 0.97 && colour.b < colour.g;
        const float often = art == 3u ? 0.16 : art == 9u ? 0.05 : hot ? 0.12 : 0.02;
        if (bright < 0.5 || top < 2.0 * max(lit.r, max(lit.g, lit.b)) ||
            Rand() > often * clamp(0.45 * bright, 0.2, 1.0)) {
            return;
        }
        if (art == 3u) {
            spark_kind = 0.0;
            const vec3 d = RandDir();
            v = 70.0 * d + vec3(0.0, 0.0, 70.0 + 110.0 * Rand());
            const float r0 = Rand();
            const float r1 = Rand();
            life = 0.7 + 1.6 * r0 * r1;
        } else if (art == 4u) {
            spark_kind = hot ? 1.0 : 2.0;
            const vec3 d = RandDir();
            const float r0 = Rand();
            const float r1 = Rand();
            v = d * (90.0 + 420.0 * r0 * r1) + vec3(0.0, 0.0, 110.0);
            life = 0.35 + 0.8 * Rand();
        } else {
            spark_kind = 2.0;
            const vec3 d = RandDir();
            v = d * (20.0 + 90.0 * Rand());
            life = 0.3 + 0.5 * Rand();
        }
    }
    const float r = 0.75 * sqrt(Rand());
    const float a = 6.2831853 * Rand();
    const vec3 p = centre + ax * r * cos(a) + ay * r * sin(a);
    const float own = 0.999 * Rand();
    sparks[slot].place = vec4(p, life);
    sparks[slot].speed = vec4(v, life);
    sparks[slot].colour = vec4(colour, spark_kind + own);
    Listed(slot);
}

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (mode == 0u) {
        Move(i);
    } else {
        Make(i);
    }
}
