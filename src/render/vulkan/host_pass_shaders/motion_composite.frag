#version 450
#extension GL_GOOGLE_include_directive : require
// The game's motion composite: the blurred frame over the frame with an opacity that grows
// from motion 0.001 to 0.01 (alpha blending by the pipeline, alpha written as 0).

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D velocity;
layout(set = 0, binding = 1) uniform sampler2D blurred;
layout(push_constant) uniform Params {
    float f[4];
};
layout(location = 0) out vec4 frag_color;

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const vec2 coord = vec2(Lane(uv.x), uv.y);
    const vec3 c = texture(blurred, coord).rgb;
    const vec2 v = texture(velocity, coord).xy;
    const float edge = clamp(0.5 + length(uv - vec2(0.5)), 0.0, 1.0);
    vec2 mv = v * f[3] * edge;
    mv *= clamp(0.02 / max(1e-08, length(mv)), 0.0, 1.0);
    const float s = clamp(111.111115 * sqrt(1e-08 + dot(mv, mv)) - 0.11111112, 0.0, 1.0);
    const float alpha = s * s * (3.0 - 2.0 * s);
    frag_color = ExportOrder(vec4(Keep(c.r), Keep(c.g), Keep(c.b), Keep(alpha)),
                             floatBitsToUint(f[2]));
}
