#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_demote_to_helper_invocation : require
// The game's anti-aliasing edge detection on colour: an edge on the left or on top where the
// largest channel difference reaches 0.1 and is at least half the largest difference nearby.
// A pixel without edges is demoted: neither its colour nor its stencil is written.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D colour;
layout(push_constant) uniform Params {
    float f[5];
};
layout(location = 0) out vec4 frag_color;

vec3 At(float x, float y) {
    return texture(colour, vec2(Lane(x), y)).rgb;
}

float Delta(vec3 a, vec3 b) {
    const vec3 d = abs(a - b);
    return max(d.b, max(d.r, d.g));
}

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const float dx = f[3];
    const float dy = f[4];
    const vec3 here = At(uv.x, uv.y);
    const float d_left = Delta(here, At(uv.x - dx, uv.y));
    const float d_top = Delta(here, At(uv.x, uv.y - dy));
    const float e_left = d_left >= 0.1 ? 1.0 : 0.0;
    const float e_top = d_top >= 0.1 ? 1.0 : 0.0;
    if (e_left == -e_top) {
        demote;
    }
    const float d_right = Delta(here, At(uv.x + dx, uv.y));
    const float d_below = Delta(here, At(uv.x, uv.y + dy));
    const float d_left2 = Delta(here, At(uv.x - 2.0 * dx, uv.y));
    const float d_top2 = Delta(here, At(uv.x, uv.y - 2.0 * dy));
    const float most =
        max(max(max(d_right, d_below), max(d_left2, d_top2)), max(d_left, d_top));
    const float edge_left = 2.0 * d_left >= most ? e_left : 0.0;
    const float edge_top = 2.0 * d_top >= most ? e_top : 0.0;
    const vec4 o = vec4(Keep(edge_left), Keep(edge_top), 0.0, 0.0);
    frag_color = ExportOrder(o, floatBitsToUint(f[2]));
}
