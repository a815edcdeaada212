#version 450
#extension GL_GOOGLE_include_directive : require
// The game's bright pass: four taps of the frame, each thresholded with a soft knee by the
// row of constants that a depth comparison at the tap chooses (0 to 4). The enhanced variant
// adds a tap half-way and weighs the taps down by their brightness, then warms saturated
// results.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2DShadow depth;
layout(set = 0, binding = 1) uniform sampler2D hdr;
layout(push_constant) uniform Params {
    float f[27];
};
layout(location = 0) out vec4 frag_color;

vec3 Bright(vec3 c, int row) {
    const float scale = f[11 + 3 * row];
    const float threshold = f[12 + 3 * row];
    const float knee = f[13 + 3 * row];
    const vec3 x = max(vec3(0.0), c - threshold);
    return x * x * (scale / max(vec3(0.001), knee + x));
}

float MaxChannel(vec3 v) {
    return max(v.r, max(v.g, v.b));
}

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    vec3 sum = vec3(0.0);
    float weights = 0.0;
    for (int i = 0; i < 4; ++i) {
        const vec2 tap = uv + vec2(f[3 + 2 * i], f[4 + 2 * i]);
        const vec3 c = texture(hdr, vec2(Lane(tap.x), tap.y)).rgb;
        const int row = int(4.0 * textureLod(depth, vec3(tap, 0.0), 0.0));
        const vec3 bright = Bright(c, row);
        if (f[26] > 0.0) {
            const vec2 half_tap = uv + (tap - uv) * 0.5;
            const vec3 inner = Bright(textureLod(hdr, half_tap, 0.0).rgb, row);
            const float w0 = 1.0 / (1.0 + 0.35 * MaxChannel(bright));
            const float w1 = 1.0 / (1.0 + 0.35 * MaxChannel(inner));
            sum += bright * w0 + inner * w1;
            weights += w0 + w1;
        } else {
            sum += bright;
            weights += 1.0;
        }
    }
    vec3 o = sum / weights;
    const float peak = MaxChannel(o);
    if (f[26] > 0.0 && peak > 0.0001) {
        const vec3 hue = o / peak;
        const float saturation = 1.0 - min(hue.r, min(hue.g, hue.b));
        const vec3 warmer = pow(max(hue, vec3(0.02)), vec3(0.72)) * 2.6 * peak / (1.0 + 1.3 * peak);
        o = mix(o, warmer, smoothstep(0.5, 0.9, saturation));
    }
    frag_color = ExportOrder(vec4(Keep(o.r), Keep(o.g), Keep(o.b), 0.0), floatBitsToUint(f[2]));
}
