#version 450
#extension GL_GOOGLE_include_directive : require
// The game's depth copy: the source depth sampled at the target's pixel centres becomes the
// fragment depth; nothing else is written.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D depth;
layout(push_constant) uniform Params {
    float f[2];
};

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    gl_FragDepth = texture(depth, vec2(Lane(uv.x), uv.y)).r;
}
