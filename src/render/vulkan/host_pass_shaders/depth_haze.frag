#version 450
#extension GL_GOOGLE_include_directive : require
// The game's depth haze: the blurred frame laid over the target with an opacity from the
// depth (alpha blending by the pipeline, alpha written as 0).

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D depth_tex;
layout(set = 0, binding = 1) uniform sampler2D blurred;
layout(push_constant) uniform Params {
    float f[8];
};
layout(location = 0) out vec4 frag_color;

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const vec3 colour = textureLod(blurred, uv, 0.0).rgb;
    const float depth = textureLod(depth_tex, uv, 0.0).r;
    precise float distance = 1.0 / (f[7] * depth + f[6]);
    precise float ramp = -f[3] * f[4] + f[4] * distance;
    precise float opacity = f[5] * clamp(ramp, 0.0, 1.0);
    const vec4 v = vec4(Keep(colour.r), Keep(colour.g), Keep(colour.b), Keep(opacity));
    frag_color = ExportOrder(v, floatBitsToUint(f[2]));
}
