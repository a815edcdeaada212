#version 450
#extension GL_GOOGLE_include_directive : require
// The game's motion gather: seven samples along the pixel's own motion and its tile's
// longest, weighted by whether each lies behind or in front of the pixel and by how far the
// motion there and here reaches.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D tile_max;
layout(set = 0, binding = 1) uniform sampler2D colour;
layout(set = 0, binding = 2) uniform sampler2D velocity;
layout(set = 0, binding = 3) uniform sampler2D noise;
layout(set = 0, binding = 4) uniform sampler2D depth;
layout(set = 0, binding = 5) uniform sampler2D colour_point;
layout(push_constant) uniform Params {
    float f[7];
};
layout(location = 0) out vec4 frag_color;

vec2 Coord(vec2 uv) {
    return vec2(Lane(uv.x), uv.y);
}

float Distance(vec2 uv) {
    return textureLod(depth, Coord(uv), 0.0).r * f[6] + f[5];
}

float Cone(float dist, float inv_len) {
    return clamp(1.0 - dist * inv_len, 0.0, 1.0);
}

float Cylinder(float dist, float inv_len) {
    const float s = clamp(10.0 * dist * inv_len - 9.5, 0.0, 1.0);
    return 1.0 + s * s * (2.0 * s - 3.0);
}

void Export(vec4 v) {
    frag_color = ExportOrder(v, floatBitsToUint(f[2]));
}

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const vec2 vmax = textureLod(tile_max, Coord(uv), 0.0).xy;
    if (sqrt(1e-08 + dot(vmax, vmax)) < 0.001) {
        const vec3 c = textureLod(colour_point, Coord(uv), 0.0).rgb;
        Export(vec4(Keep(c.r), Keep(c.g), Keep(c.b), 0.0));
        return;
    }
    const vec2 vc = textureLod(velocity, Coord(uv), 0.0).xy;
    const float inv_c = inversesqrt(1e-08 + dot(vc, vc));
    const float jitter = 0.5 * textureLod(noise, Coord(uv * vec2(f[3], f[4])), 0.0).r - 0.25;
    const float inv_zc = 1.0 / Distance(uv);
    vec3 sum = vec3(0.0);
    float weight = 0.0;
    for (int k = 0; k < 7; ++k) {
        const vec2 v_line = (k & 1) == 0 ? vc : vmax;
        const vec2 pos = (uv - v_line * 0.5) + v_line * ((jitter + float(k)) / 7.0);
        const float dist = length(pos - uv);
        const vec2 vs = textureLod(velocity, Coord(pos), 0.0).xy;
        const float inv_s = inversesqrt(1e-08 + dot(vs, vs));
        const float behind = inv_zc - 1.0 / Distance(pos);
        const float w = clamp(1.0 + behind, 0.0, 1.0) * Cone(dist, inv_s) +
                        clamp(1.0 - behind, 0.0, 1.0) * Cone(dist, inv_c) +
                        2.0 * Cylinder(dist, inv_s) * Cylinder(dist, inv_c);
        sum += textureLod(colour, Coord(pos), 0.0).rgb * w;
        weight += w;
    }
    const vec3 c = sum * (1.0 / max(1e-08, weight));
    Export(vec4(Keep(c.r), Keep(c.g), Keep(c.b), 1.0));
}
