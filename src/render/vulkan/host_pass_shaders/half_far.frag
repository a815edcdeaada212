#version 450
#extension GL_GOOGLE_include_directive : require
// The game's far-field halving: each target pixel averages the 2x2 scene texels under it,
// each weighted by how far its depth lies beyond the start distance; alpha holds the total.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D depth;
layout(set = 0, binding = 1) uniform sampler2D scene;
layout(push_constant) uniform Params {
    float f[5];
};
layout(location = 0) out vec4 frag_color;

float Weight(ivec2 p, float start) {
    const float z = texelFetch(depth, p, 0).x;
    precise float distance = 1.0 / (f[4] * z + f[3]);
    precise float w = f[2] * distance - start;
    return clamp(w, 0.0, 1.0);
}

void main() {
    const int x = int(2.0 * gl_FragCoord.x);
    const int y = int(2.0 * gl_FragCoord.y);
    precise float start = f[1] * f[2];
    const ivec2 a = ivec2(x, y), b = ivec2(x - 1, y), c = ivec2(x, y - 1), d = ivec2(x - 1, y - 1);
    const float wa = Weight(a, start), wb = Weight(b, start);
    const float wc = Weight(c, start), wd = Weight(d, start);
    const vec3 ca = texelFetch(scene, a, 0).rgb, cb = texelFetch(scene, b, 0).rgb;
    const vec3 cc = texelFetch(scene, c, 0).rgb, cd = texelFetch(scene, d, 0).rgb;
    precise float total = 0.0001 + (((wa + wb) + wc) + wd);
    precise float inv = 1.0 / total;
    precise vec3 sum = wd * cd + (wc * cc + (wb * cb + ca * wa));
    precise vec3 rgb = inv * sum;
    const vec4 o = vec4(Keep(rgb.r), Keep(rgb.g), Keep(rgb.b), Keep(total));
    frag_color = ExportOrder(o, floatBitsToUint(f[0]));
}
