#version 450
#extension GL_GOOGLE_include_directive : require
// The game's motion preparation: each pixel's screen-space motion scaled by the strength and
// by a ramp towards the screen's edges, and capped at a length of 0.02.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D velocity;
layout(push_constant) uniform Params {
    float f[4];
};
layout(location = 0) out vec4 frag_color;

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const vec2 v = textureLod(velocity, uv, 0.0).xy;
    const float edge = clamp(0.5 + length(uv - vec2(0.5)), 0.0, 1.0);
    vec2 mv = v * f[3] * edge;
    mv *= clamp(0.02 / max(1e-08, length(mv)), 0.0, 1.0);
    frag_color = ExportOrder(vec4(Keep(mv.x), Keep(mv.y), 0.0, 1.0), floatBitsToUint(f[2]));
}
