#version 450
#extension GL_GOOGLE_include_directive : require
// The game's gap fill of the traced reflections: where a texel's own confidence is low, the
// average of its eight neighbours along the axes that lie well behind it in linear depth.

#include "host_pass_common.glsl"
#include "ssr_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D quarter_frame;
layout(set = 0, binding = 1) uniform sampler2D traced;
layout(push_constant) uniform Params {
    float f[3];
};
layout(location = 0) out vec4 frag_color;

float Lin(ivec2 q) {
    const ivec2 size = textureSize(quarter_frame, 0);
    precise float l = f[2] * abs(texelFetch(quarter_frame, Inside(q, size), 0).a) + f[1];
    return 1.0 / l;
}

vec4 Traced(ivec2 q) {
    return texelFetch(traced, Inside(q, textureSize(traced, 0)), 0);
}

void main() {
    const ivec2 c = ivec2(int(gl_FragCoord.x - 0.5), int(gl_FragCoord.y - 0.5));
    const float base = Lin(c);
    const ivec2 offsets[8] = ivec2[8](ivec2(-2, 0), ivec2(-1, 0), ivec2(1, 0), ivec2(2, 0),
                                      ivec2(0, -2), ivec2(0, -1), ivec2(0, 1), ivec2(0, 2));
    precise vec4 sum = vec4(0.0);
    precise float weights = 0.0;
    for (int i = 0; i < 8; ++i) {
        const vec4 r = Traced(c + offsets[i]);
        precise float k = clamp(0.005 * (Lin(c + offsets[i]) - base) - 1.0, 0.0, 1.0);
        precise float w = r.a * k;
        sum = sum + r * w;
        weights = weights + w;
    }
    precise vec4 avg = sum * (1.0 / max(1e-5, weights));
    const vec4 own = Traced(c);
    const float t = clamp(10.0 * own.a, 0.0, 1.0);
    precise vec4 o = (own - avg) * t + avg;
    frag_color = Export(o, f[0]);
}
