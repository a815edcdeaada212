#version 450
#extension GL_GOOGLE_include_directive : require
// The game's light shafts: from each pixel a march towards the sun's place on the screen
// through the scene depth, summing the open sky it meets weighted by the nearness to the sun
// and by how far inside the screen each sample lies. The enhanced variant takes three times
// the samples at a third of the step, with a smoother noise.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D depth;
layout(push_constant) uniform Params {
    float f[12];
};
layout(location = 0) out vec4 frag_color;

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const float bias = f[3];
    const float scale = f[4];
    const vec2 sun = vec2(f[5], f[6]);
    const float aspect = f[7];
    const float falloff = f[8];
    const float range = f[10];
    const float cut = f[9] * range;
    const float sun_x = aspect * sun.x;
    const bool enhanced = f[11] > 0.0;
    float n;
    if (enhanced) {
        n = fract(52.982918 * fract(dot(gl_FragCoord.xy, vec2(0.06711056, 0.00583715))));
    } else {
        const float a = 0.15915494 * (gl_FragCoord.y * 78.233 + 12.9898 * gl_FragCoord.x);
        n = fract(43758.547 * sin(6.2831855 * fract(a)));
    }
    const int samples = enhanced ? 48 : 16;
    vec2 step = -uv * 0.06 + sun * 0.06;
    if (enhanced) {
        step /= 3.0;
    }
    vec2 pos = step * n + uv;
    float sum = 0.0;
    for (int i = 0; i < samples; ++i) {
        if (i != 0) {
            pos += step;
        }
        const vec2 off = pos - clamp(max(vec2(0.0), pos), vec2(0.0), vec2(1.0));
        const float edge = 1000.0 * -(off.y * off.y + off.x * off.x) + 1.0;
        const float dx = -aspect * pos.x + sun_x;
        const float dy = sun.y - pos.y;
        const float near = -falloff * (dy * dy + dx * dx) + 1.0;
        const float d = textureLod(depth, pos, 0.0).r;
        const float lin = range * (1.0 / (scale * d + bias)) - cut;
        const float vis = d == 0.0 ? 1.0 : clamp(lin, 0.0, 1.0);
        sum += clamp(near, 0.0, 1.0) * (vis * clamp(edge, 0.0, 1.0));
    }
    const float v = Keep(enhanced ? sum / 48.0 : 0.0625 * sum);
    frag_color = vec4(v);
}
