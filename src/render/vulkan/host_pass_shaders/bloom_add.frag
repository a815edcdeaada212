#version 450
#extension GL_GOOGLE_include_directive : require
// The game's bloom add: the bloom times a lens-dirt image and a radial mask, added to the
// target by the pipeline's blending (alpha written as 0).

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D dirt;
layout(set = 0, binding = 1) uniform sampler2D bloom;
layout(push_constant) uniform Params {
    float f[8];
};
layout(location = 0) out vec4 frag_color;

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const vec2 coord = vec2(Lane(uv.x), uv.y);
    const vec3 d = texture(dirt, coord).rgb;
    const vec3 b = texture(bloom, coord).rgb;
    precise float radial = f[6] * length((uv - vec2(0.5)) * vec2(f[4], f[5])) + f[7];
    precise float mask = f[3] * clamp(radial, 0.0, 1.0);
    precise vec3 c = d * b * mask;
    const vec4 o = vec4(Keep(c.r), Keep(c.g), Keep(c.b), 0.0);
    frag_color = ExportOrder(o, floatBitsToUint(f[2]));
}
