#version 450
#extension GL_GOOGLE_include_directive : require
// The game's halving of the lit frame for its reflections: 2x2 colours weighted by how close
// their linear depth is to the top-left one; alpha the depth, positive where stencil bit 5
// is set.

#include "host_pass_common.glsl"
#include "ssr_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D depth;
layout(set = 0, binding = 1) uniform usampler2D stencil;
layout(set = 0, binding = 2) uniform sampler2D frame;
layout(push_constant) uniform Params {
    float f[3];
};
layout(location = 0) out vec4 frag_color;

float Weight(float d, float base) {
    precise float l = f[2] * d + f[1];
    precise float t = 0.01 * abs(1.0 / l - base);
    precise float w = Valid(d) - Valid(d) * clamp(t, 0.0, 1.0);
    return w;
}

void main() {
    const ivec2 size = textureSize(depth, 0);
    const int x0 = int(2.0 * gl_FragCoord.x - 1.0);
    const int y0 = int(2.0 * gl_FragCoord.y - 1.0);
    const ivec2 p00 = Inside(ivec2(x0, y0), size), p10 = Inside(ivec2(x0 + 1, y0), size);
    const ivec2 p01 = Inside(ivec2(x0, y0 + 1), size), p11 = Inside(ivec2(x0 + 1, y0 + 1), size);
    const float d00 = texelFetch(depth, p00, 0).r, d10 = texelFetch(depth, p10, 0).r;
    const float d01 = texelFetch(depth, p01, 0).r, d11 = texelFetch(depth, p11, 0).r;
    const vec3 c00 = texelFetch(frame, p00, 0).rgb, c10 = texelFetch(frame, p10, 0).rgb;
    const vec3 c01 = texelFetch(frame, p01, 0).rgb, c11 = texelFetch(frame, p11, 0).rgb;
    precise float l00 = d00 * f[2] + f[1];
    precise float base = 1.0 / l00;
    const float w00 = Valid(d00);
    const float w10 = Weight(d10, base), w01 = Weight(d01, base), w11 = Weight(d11, base);
    precise vec3 sum = c00 * w00;
    sum = sum + c10 * w10;
    sum = sum + c01 * w01;
    sum = sum + c11 * w11;
    precise float weights = ((w00 + w10) + w01) + w11;
    precise vec3 rgb = sum * (1.0 / (1e-5 + weights));
    const bool still = (texelFetch(stencil, p00, 0).r & 32u) != 0u;
    frag_color = Export(vec4(rgb, still ? d00 : -d00), f[0]);
}
