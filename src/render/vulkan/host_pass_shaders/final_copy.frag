#version 450
#extension GL_GOOGLE_include_directive : require
// The game's final copy: the picture sampled bilinearly at the target's pixel centres, each
// colour channel through the sRGB decode and encode, alpha 1.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D picture;
layout(push_constant) uniform Params {
    float f[3];
};
layout(location = 0) out vec4 frag_color;

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const vec3 c = texture(picture, vec2(Lane(uv.x), uv.y)).rgb;
    const vec4 o = vec4(Keep(ToSrgb(ToLinear(c.r))), Keep(ToSrgb(ToLinear(c.g))),
                        Keep(ToSrgb(ToLinear(c.b))), 1.0);
    frag_color = ExportOrder(o, floatBitsToUint(f[2]));
}
