#version 450
#extension GL_GOOGLE_include_directive : require
// The game's scaled copy: the input resampled at the target's pixel centres, with the game's
// point or bilinear filtering (the sampler the pipeline binds).

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D src;
layout(push_constant) uniform Params {
    float f[3];
};
layout(location = 0) out vec4 frag_color;

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const vec4 c = texture(src, vec2(Lane(uv.x), uv.y));
    const vec4 o = vec4(Keep(c.r), Keep(c.g), Keep(c.b), Keep(c.a));
    frag_color = ExportOrder(o, floatBitsToUint(f[2]));
}
