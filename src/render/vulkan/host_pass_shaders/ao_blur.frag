#version 450
#extension GL_GOOGLE_include_directive : require
// The game's depth-aware blur of the occlusion: five taps along one axis, the near and far
// ones weighted down by their difference in linear depth from the centre.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D lin_depth;
layout(set = 0, binding = 1) uniform sampler2D occlusion;
layout(push_constant) uniform Params {
    float f[7];
};
layout(location = 0) out vec4 frag_color;

vec2 Snap(vec2 q) {
    return vec2(Lane(q.x), q.y);
}

float Weight(vec2 q, float base, float d0) {
    const float d = textureLod(lin_depth, Snap(q), 0.0).r;
    precise float x = f[6] * abs(d - d0) * (1.0 / d0);
    precise float w = base - base * clamp(x, 0.0, 1.0);
    return w;
}

float Occ(vec2 q) {
    return textureLod(occlusion, Snap(q), 0.0).r;
}

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const vec2 near = vec2(f[2], f[3]);
    const vec2 far = vec2(f[4], f[5]);
    precise vec2 far_lo = uv - far, near_lo = uv - near, near_hi = uv + near, far_hi = uv + far;
    const float d0 = textureLod(lin_depth, Snap(uv), 0.0).r;
    const float w_far_lo = Weight(far_lo, 0.1, d0);
    const float w_near_lo = Weight(near_lo, 0.6, d0);
    const float w_near_hi = Weight(near_hi, 0.6, d0);
    const float w_far_hi = Weight(far_hi, 0.1, d0);
    precise float weights = 1.0 + (((w_far_lo + w_near_lo) + w_near_hi) + w_far_hi);
    precise float sum = w_far_lo * Occ(far_lo) + Occ(uv);
    sum = sum + w_near_lo * Occ(near_lo);
    sum = sum + w_near_hi * Occ(near_hi);
    sum = sum + w_far_hi * Occ(far_hi);
    frag_color = vec4(Keep((1.0 / weights) * sum));
}
