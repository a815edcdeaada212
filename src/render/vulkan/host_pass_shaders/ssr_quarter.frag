#version 450
#extension GL_GOOGLE_include_directive : require
// The game's quarter of the reflection buffer: a bilinear 2x2 of the half buffer whose
// weights fall with the difference in linear depth from the top-left texel, which keeps its
// signed depth.

#include "host_pass_common.glsl"
#include "ssr_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D half_frame;
layout(push_constant) uniform Params {
    float f[4];
};
layout(location = 0) out vec4 frag_color;

float Weight(vec4 c, float b, float base) {
    precise float l = f[2] * abs(c.a) + f[1];
    precise float w = Valid(abs(c.a)) * (b - b * clamp(0.01 * abs(1.0 / l - base), 0.0, 1.0));
    return w;
}

void main() {
    const ivec2 size = textureSize(half_frame, 0);
    precise float px = f[3] * gl_FragCoord.x - 0.5;
    precise float py = f[3] * gl_FragCoord.y - 0.5;
    const int x0 = int(px), y0 = int(py);
    const float fx = fract(px), fy = fract(py);
    const vec4 c00 = texelFetch(half_frame, Inside(ivec2(x0, y0), size), 0);
    const vec4 c10 = texelFetch(half_frame, Inside(ivec2(x0 + 1, y0), size), 0);
    const vec4 c01 = texelFetch(half_frame, Inside(ivec2(x0, y0 + 1), size), 0);
    const vec4 c11 = texelFetch(half_frame, Inside(ivec2(x0 + 1, y0 + 1), size), 0);
    precise float b00 = (1.0 - fy) * (1.0 - fx), b10 = (1.0 - fy) * fx;
    precise float b01 = fy * (1.0 - fx), b11 = fy * fx;
    precise float l00 = abs(c00.a) * f[2] + f[1];
    precise float base = 1.0 / l00;
    const float w00 = b00 * Valid(abs(c00.a));
    const float w10 = Weight(c10, b10, base), w01 = Weight(c01, b01, base);
    const float w11 = Weight(c11, b11, base);
    precise vec3 sum = c00.rgb * w00;
    sum = sum + c10.rgb * w10;
    sum = sum + c01.rgb * w01;
    sum = sum + c11.rgb * w11;
    precise float weights = ((w00 + w10) + w01) + w11;
    precise vec3 rgb = sum * (1.0 / (1e-5 + weights));
    frag_color = Export(vec4(rgb, c00.a), f[0]);
}
