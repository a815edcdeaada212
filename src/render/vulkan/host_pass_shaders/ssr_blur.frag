#version 450
#extension GL_GOOGLE_include_directive : require
// The game's nine-tap blur of the reflections along its step, normalised weights.

#include "host_pass_common.glsl"
#include "ssr_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D src;
layout(push_constant) uniform Params {
    float f[5];
};
layout(location = 0) out vec4 frag_color;

vec4 At(vec2 q) {
    return textureLod(src, q, 0.0);
}

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[1], f[2]);
    const vec2 s = vec2(f[3], f[4]);
    precise vec4 sum = At(uv) * 0.07105;
    sum = sum + At(uv - 3.0 * s) * 0.00962;
    sum = sum + At(uv - 2.0 * s) * 0.02921;
    sum = sum + At(uv - s) * 0.0569;
    sum = sum + At(uv + s) * 0.0569;
    sum = sum + At(uv + 2.0 * s) * 0.02921;
    sum = sum + At(uv + 3.0 * s) * 0.00962;
    sum = sum + (At(uv - 4.0 * s) + At(uv + 4.0 * s)) * 0.00203;
    frag_color = Export(sum * 3.7513602, f[0]);
}
