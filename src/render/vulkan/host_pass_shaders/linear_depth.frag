#version 450
#extension GL_GOOGLE_include_directive : require
// The game's linear depth: 1 / (scale * depth + bias) of the depth image, in all channels.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D depth;
layout(push_constant) uniform Params {
    float f[6];
};
layout(location = 0) out vec4 frag_color;

void main() {
    precise vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]) - vec2(f[2], f[3]);
    const float d = textureLod(depth, vec2(Lane(uv.x), uv.y), 0.0).r;
    precise float lin = f[5] * d;
    lin = lin + f[4];
    frag_color = vec4(Keep(1.0 / lin));
}
