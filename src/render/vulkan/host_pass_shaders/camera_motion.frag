#version 450
#extension GL_GOOGLE_include_directive : require
// The game's camera motion: each pixel's position and depth reprojected through the game's
// 3x4 matrix into the previous frame, the difference in the first two channels.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D depth;
layout(push_constant) uniform Params {
    float f[14];
};
layout(location = 0) out vec4 frag_color;

float M(int i) {
    return f[2 + i];
}

void main() {
    const float u = gl_FragCoord.x * f[0], v = gl_FragCoord.y * f[1];
    const float d = textureLod(depth, vec2(u, v), 0.0).r;
    precise float x = M(3) + (M(2) * d + (M(1) * v + M(0) * u));
    precise float y = M(7) + (M(6) * d + (M(5) * v + M(4) * u));
    precise float w = M(10) * d + (M(9) * v + (M(8) * u + M(11)));
    precise float inv = 1.0 / w;
    precise float mx = x * (-inv) + u;
    precise float my = y * (-inv) + v;
    frag_color = vec4(Keep(mx), Keep(my), 0.0, 0.0);
}
