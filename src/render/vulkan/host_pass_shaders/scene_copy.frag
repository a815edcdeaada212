#version 450
#extension GL_GOOGLE_include_directive : require
// The game's scene copy: the input's texel at the pixel's own position, in the target's
// component order.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D source;
layout(push_constant) uniform Params {
    float f[32];
};
layout(location = 0) out vec4 frag_color;

void main() {
    const ivec2 p = ivec2(gl_FragCoord.xy);
    const ivec2 size = textureSize(source, 0);
    // An input smaller than the target reads 0 outside it.
    vec4 c = vec4(0.0);
    if (p.x < size.x && p.y < size.y) {
        c = texelFetch(source, p, 0);
    }
    const vec4 o = vec4(Keep(c.x), Keep(c.y), Keep(c.z), Keep(c.w));
    frag_color = ExportOrder(o, floatBitsToUint(f[18]));
}
