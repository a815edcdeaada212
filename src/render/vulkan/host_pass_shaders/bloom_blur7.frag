#version 450
#extension GL_GOOGLE_include_directive : require
// One step of the game's bloom blur: seven bilinear taps at the game's offsets, summed with
// the game's weights as they are (no normalisation).

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D src;
layout(push_constant) uniform Params {
    float f[28];
};
layout(location = 0) out vec4 frag_color;

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    precise vec4 sum = vec4(0.0);
    for (int i = 0; i < 7; ++i) {
        const vec2 offset = vec2(f[4 + 3 * i], f[5 + 3 * i]);
        sum += texture(src, uv + offset) * f[6 + 3 * i];
    }
    const vec4 v = vec4(Keep(sum.r), Keep(sum.g), Keep(sum.b), Keep(sum.a));
    frag_color = ExportOrder(v, floatBitsToUint(f[2]));
}
