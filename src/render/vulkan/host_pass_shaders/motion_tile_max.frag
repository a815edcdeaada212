#version 450
#extension GL_GOOGLE_include_directive : require
// The game's tile maximum: the longest motion vector of each block of texels (the first of
// equally long ones in row-major order; an all-zero block gives zero).

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D velocity;
layout(push_constant) uniform Params {
    uint u[2];
};
layout(location = 0) out vec4 frag_color;

void main() {
    const int block = int(u[0]);
    const ivec2 origin = ivec2(gl_FragCoord.xy) * block;
    vec2 best = vec2(0.0);
    float best_len2 = 0.0;
    for (int y = 0; y < block; ++y) {
        for (int x = 0; x < block; ++x) {
            const vec2 v = texelFetch(velocity, origin + ivec2(x, y), 0).xy;
            const float len2 = dot(v, v);
            if (len2 > best_len2) {
                best = v;
                best_len2 = len2;
            }
        }
    }
    frag_color = ExportOrder(vec4(Keep(best.x), Keep(best.y), 0.0, 1.0), u[1]);
}
