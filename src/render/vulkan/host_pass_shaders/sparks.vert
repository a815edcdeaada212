#version 450
#extension GL_GOOGLE_include_directive : require
// Each live spark as a camera-facing streak of six vertices from its head to where it was a
// moment ago; a spark that is not drawn leaves its corners outside the view. The sparks drawn
// are those the simulation listed alive.

#include "sparks_common.glsl"

struct Spark {
    vec4 place;
    vec4 speed;
    vec4 colour;
};
layout(std430, set = 0, binding = 0) readonly buffer Sparks {
    Spark sparks[];
};

layout(std430, set = 0, binding = 8) readonly buffer Live {
    uint live_draw[4];
    uint live[];
};

layout(location = 0) out vec2 across;
layout(location = 1) flat out vec3 colour;
layout(location = 2) flat out vec4 shape;

vec3 Flame(float heat) {
    return mix(mix(mix(vec3(1.0, 0.075, 0.008), vec3(1.0, 0.27, 0.035), smoothstep(0.0, 0.4, heat)),
                   vec3(1.0, 0.56, 0.16), smoothstep(0.35, 0.7, heat)),
               vec3(1.0, 0.86, 0.56), smoothstep(0.7, 1.0, heat));
}

void main() {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    across = vec2(0.0);
    colour = vec3(0.0);
    shape = vec4(0.0);
    const uint v = uint(gl_VertexIndex);
    if (v / 6u >= uint(live.length())) {
        return;
    }
    const uint index = live[v / 6u];
    if (index >= uint(sparks.length())) {
        return;
    }
    const Spark s = sparks[index];
    if (s.place.w <= 0.0) {
        return;
    }
    const uint corner = v % 6u;
    const float kind_part = floor(s.colour.w);
    const uint kind = uint(min(kind_part, 3.0));
    const float own = s.colour.w - kind_part;
    const float left = clamp(s.place.w / max(s.speed.w, 0.001), 0.0, 1.0);

    const float radii[4] = float[4](0.65, 0.5, 0.45, 0.6);
    const float tails[4] = float[4](0.02, 0.022, 0.012, 0.016);
    const float radius = radii[kind] * (0.6 + 0.9 * own * own);
    const vec4 c0 = Clip(s.place.xyz);
    const vec4 c1 = Clip(s.place.xyz - s.speed.xyz * tails[kind]);
    if (c0.w < 15.0 || c1.w < 15.0) {
        return;
    }
    const vec2 half_target = 0.5 * target;
    const vec2 s0 = (c0.xy / c0.w) * half_target;
    const vec2 s1 = (c1.xy / c1.w) * half_target;

    const float per_unit = length(vec3(V(0), V(4), V(8))) * half_target.x / c0.w;
    const float least = 0.75 * target.y / 1080.0 + 0.1;
    float pixels = radius * per_unit;
    float dim = min(pixels / least, 1.0);
    dim *= dim;
    pixels = clamp(pixels, least, 4.5 * target.y / 720.0);
    dim *= smoothstep(60.0, 260.0, c0.w);

    vec2 along = s0 - s1;
    const float run = length(along);
    along = run > 0.01 ? along / run : vec2(1.0, 0.0);
    const vec2 side = vec2(-along.y, along.x);

    const vec2 corners[6] = vec2[6](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(1.0, 1.0),
                                    vec2(-1.0, -1.0), vec2(1.0, 1.0), vec2(-1.0, 1.0));
    const vec2 q = corners[corner];
    const vec2 end = q.y > 0.0 ? s0 : s1;
    const vec2 place = end + (side * q.x + along * q.y) * pixels * 2.2;
    const float half_line = run / (2.0 * pixels);

    gl_Position = vec4((place / half_target) * c0.w, c0.z, c0.w);
    across = vec2(2.2 * q.x, q.y * (2.2 + half_line));
    shape = vec4(float(kind), half_line, 0.0, 0.0);

    vec3 c = s.colour.rgb;
    if (kind == 0u) {
        const float heat = left * left * (0.75 + 0.35 * own);
        const float flicker = 0.7 + 0.45 * sin(time * (14.0 + 17.0 * own) + 50.0 * own);
        c = Flame(heat) * (0.25 + 3.6 * heat) * flicker * smoothstep(0.0, 0.12, left);
    } else if (kind == 1u) {
        c = mix(c, vec3(1.0, 0.9, 0.75), 0.65 * left) * 7.0 * left;
    } else if (kind == 2u) {
        const float twinkle = 0.65 + 0.6 * sin(time * (19.0 + 23.0 * own) + 80.0 * own);
        c = mix(c, vec3(1.0), 0.2 * twinkle) * 2.2 * twinkle * smoothstep(0.0, 0.35, left);
    } else {
        c = c * 0.35 * smoothstep(0.0, 0.2, left);
    }
    colour = max(c, vec3(0.0)) * dim * smoothstep(7000.0, 4000.0, c0.w) / (1.0 + 0.25 * half_line);
}
