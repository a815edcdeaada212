#version 450
#extension GL_GOOGLE_include_directive : require
// One axis of the game's separable post blur: seven taps one step apart, Gaussian weights,
// each tap weighted by its own alpha; the centre's alpha is kept.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D src;
layout(push_constant) uniform Params {
    vec2 step;
    vec2 inv_size;
    uvec4 export_map;
};
layout(location = 0) out vec4 frag_color;

const float Weights[4] = float[4](0.22508352, 0.11098164, 0.01330373, 0.00038771);

void main() {
    const vec2 uv = gl_FragCoord.xy * inv_size;
    const vec4 c = texture(src, uv);
    precise vec3 sum = c.rgb * (Weights[0] * c.a);
    precise float weight = Weights[0] * c.a;
    for (int i = 1; i <= 3; ++i) {
        const vec4 a = texture(src, uv - step * float(i));
        const vec4 b = texture(src, uv + step * float(i));
        sum += a.rgb * (Weights[i] * a.a) + b.rgb * (Weights[i] * b.a);
        weight += Weights[i] * (a.a + b.a);
    }
    precise vec3 rgb = sum * (1.0 / max(1e-06, weight));
    const vec4 v = vec4(Keep(rgb.r), Keep(rgb.g), Keep(rgb.b), Keep(c.a));
    frag_color = vec4(v[export_map[0] & 3u], v[export_map[1] & 3u], v[export_map[2] & 3u],
                      v[export_map[3] & 3u]);
}
