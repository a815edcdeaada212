#version 450
#extension GL_GOOGLE_include_directive : require
// The reflection composite with mirror reflections of its own: on glossy, flat surfaces a ray
// traced at full resolution against the G-buffer depth, elsewhere the game's blurred
// reflections, blended over the lit frame.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D ssr;
layout(set = 0, binding = 1) uniform sampler2D lit;
layout(set = 0, binding = 2) uniform sampler2D normals;
layout(set = 0, binding = 3) uniform sampler2D depth;
layout(set = 0, binding = 4) uniform sampler2D gloss;
layout(set = 0, binding = 5) uniform usampler2D stencil;
#ifdef PARAMS_IN_BUFFER
layout(set = 0, binding = 8, std430) readonly buffer Params {
    float f[46];
};
#else
layout(push_constant) uniform Params {
    float f[46];
};
#endif
layout(location = 0) out vec4 frag_color;

float Inv(int i) {
    return f[i];
}
float Proj(int i) {
    return f[16 + i];
}
vec3 Camera() {
    return vec3(f[32], f[33], f[34]);
}
float Linear(float d) {
    return 1.0 / max(f[44] * d + f[43], 1e-9);
}
float DepthAt(vec2 q) {
    return textureLod(depth, q, 0.0).r;
}
/// NaN and infinities become 0; finite values are clamped to the half-float range.
float KeepFinite(float x) {
    if (isnan(x) || isinf(x)) {
        return 0.0;
    }
    return clamp(x, -65504.0, 65504.0);
}
bool Broken(vec4 v) {
    return any(isnan(v)) || any(isinf(v));
}
vec4 Export(vec4 o) {
    return ExportOrder(o, floatBitsToUint(f[40]));
}

/// An octahedral pair in [-1, 1]^2, not normalised.
vec3 Unfold(vec2 e) {
    const float x = e.x, y = e.y;
    const float t = 1.0 - abs(x);
    const float z = t - abs(y);
    float nx = x, ny = y;
    if (t < abs(y)) {
        const float s = x >= 0.0 ? 1.0 : -1.0;
        nx = s - s * abs(y);
        ny = y >= 0.0 ? t : -t;
    }
    return vec3(nx, ny, z);
}

bool Inside(float z, float there, float thick) {
    return z < there && Linear(z) - Linear(there) < thick;
}

vec4 Trace(vec2 uv, float d, vec3 n, out float facing) {
    facing = 0.0;
    const vec4 hp = vec4(Inv(0) * uv.x + Inv(4) * uv.y + Inv(8) * d + Inv(12),
                         Inv(1) * uv.x + Inv(5) * uv.y + Inv(9) * d + Inv(13),
                         Inv(2) * uv.x + Inv(6) * uv.y + Inv(10) * d + Inv(14),
                         Inv(3) * uv.x + Inv(7) * uv.y + Inv(11) * d + Inv(15));
    const vec3 pos = hp.xyz / hp.w;
    const vec3 i = normalize(pos - Camera());
    const vec3 r = i - n * 2.0 * dot(i, n);
    facing = dot(r, i);
    if (!(facing >= 0.25)) {
        return vec4(0.0);
    }
    const vec3 q = pos + r;
    const float sw = Proj(3) * q.x + Proj(7) * q.y + Proj(11) * q.z + Proj(15);
    const vec3 sq = vec3(Proj(0) * q.x + Proj(4) * q.y + Proj(8) * q.z + Proj(12),
                         Proj(1) * q.x + Proj(5) * q.y + Proj(9) * q.z + Proj(13),
                         Proj(2) * q.x + Proj(6) * q.y + Proj(10) * q.z + Proj(14)) / sw;
    const vec2 t = vec2(0.5 + 0.5 * sq.x, 0.5 - 0.5 * sq.y) - uv;
    const float len = length(t);
    if (!(len >= 1e-6) || !(sw > 0.0)) {
        return vec4(0.0);
    }
    const vec3 dir = vec3(t / len, (sq.z - d) / len);
    const float steps = float(int(f[41]));
    const float grow = f[42];
    const vec2 g = gl_FragCoord.xy + 5.588238 * f[45];
    const float jitter = fract(52.982918 * fract(dot(g, vec2(0.06711056, 0.00583715))));
    const float s0 = 1.5 * f[36];
    float step_len = s0 * pow(grow, jitter);
    const float lead = grow > 1.0001 ? s0 * (pow(grow, jitter) - 1.0) / (grow - 1.0) : s0 * jitter;
    vec3 at = vec3(uv, d) + dir * lead;
    vec3 last = at;
    float last_lin = Linear(d);
    float thick = 0.0;
    float hit = -1.0;
    for (int k = 0; k < int(steps); ++k) {
        last = at;
        at = at + dir * step_len;
        if (at.x < 0.0 || at.y < 0.0 || at.x > 1.0 || at.y > 1.0 || at.z <= 0.0) {
            break;
        }
        const float there = DepthAt(at.xy);
        const float at_lin = Linear(at.z);
        if (at.z < there) {
            thick = max(35.0 + 0.025 * Linear(there), 0.75 * abs(at_lin - last_lin));
            if (at_lin - Linear(there) < thick) {
                hit = float(k);
                break;
            }
        }
        last_lin = at_lin;
        step_len = step_len * grow;
    }
    if (hit < 0.0) {
        return vec4(0.0);
    }
    vec3 lo = last, hi = at;
    for (int k = 0; k < 5; ++k) {
        const vec3 mid = (lo + hi) * 0.5;
        if (Inside(mid.z, DepthAt(mid.xy), thick)) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    const vec3 hn = normalize(Unfold(2.0 * textureLod(normals, hi.xy, 0.0).zw - 1.0));
    const float front = 1.0 - smoothstep(0.1, 0.45, dot(hn, r));
    const vec2 edge = min(hi.xy, 1.0 - hi.xy);
    const float sure = smoothstep(0.0, 0.08, edge.x) * smoothstep(0.0, 0.08, edge.y) *
                       (1.0 - smoothstep(0.7 * steps, steps, hit)) *
                       smoothstep(0.25, 0.45, facing) * front;
    return vec4(hi.x, hi.y, 0.0, sure);
}

vec4 GameReflection(vec2 p) {
    const vec2 texel = 1.0 / vec2(textureSize(ssr, 0));
    vec4 s = vec4(0.0);
    float filled = 0.0;
    for (int y = -2; y <= 2; ++y) {
        const float weight = 3.0 - abs(float(y));
        const vec2 at = p + vec2(0.0, float(y) * texel.y);
        const vec4 a = textureLod(ssr, at - vec2(0.5 * texel.x, 0.0), 0.0);
        const vec4 b = textureLod(ssr, at + vec2(0.5 * texel.x, 0.0), 0.0);
        s = s + (a + b) * weight;
        filled = filled + weight * (step(0.0001, a.a) + step(0.0001, b.a));
    }
    if (Broken(s)) {
        s = vec4(0.0);
    }
    const float w = filled > 0.0 ? s.a / filled : 0.0;
    const vec3 rgb = s.a > 0.0001 ? clamp(s.rgb / s.a, 0.0, 64.0) : vec3(0.0);
    return vec4(rgb, clamp(w * smoothstep(0.0, 6.0, filled), 0.0, 1.0));
}

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[35], f[36]);
    const vec4 nn = textureLod(normals, uv, 0.0);
    const vec3 detail = normalize(Unfold(2.0 * nn.xy - 1.0));
    const vec3 smooth_n = normalize(Unfold(2.0 * nn.zw - 1.0));
    const float bend = length(fwidth(smooth_n));
    const vec2 ripple = (smooth_n.xy - detail.xy) * 0.1;
    const ivec2 stencil_at = ivec2(uv * vec2(f[38], f[39]));
    const bool still = (texelFetch(stencil, stencil_at, 0).r & 32u) != 0u;
    const vec4 frame = textureLod(lit, uv, 0.0);
    const float shows = smoothstep(0.0, 0.02, frame.a);
    const float mirror = smoothstep(0.55, 0.85, textureLod(gloss, uv, 0.0).a) *
                         (1.0 - smoothstep(0.02, 0.08, bend)) * shows;
    const bool debug = f[37] > 1.5;
    const float d = DepthAt(uv);

    vec4 traced = vec4(0.0);
    float facing = 0.0;
    if (f[41] > 0.0 && mirror >= 0.01 && d > 0.0) {
        traced = Trace(uv, d, smooth_n, facing);
    }
    const float k = mirror * traced.a;
    vec4 game = vec4(0.0, 0.0, 0.0, 1.0);
    if (k < 0.999 || debug) {
        game = GameReflection(still ? uv : uv + ripple * 0.35);
    }
    vec3 reflection = game.rgb;
    float weight = game.a;
    const vec3 shown = vec3(mirror, game.a > 0.001 ? 1.0 : 0.0, traced.a);
    if (k > 0.0) {
        vec4 colour = textureLod(lit, traced.xy + (still ? vec2(0.0) : ripple * 0.1), 0.0);
        colour = Broken(colour) ? vec4(0.0) : clamp(colour, 0.0, 64.0);
        const vec3 from_game = weight > 0.01 ? reflection : colour.rgb;
        const float graze = smoothstep(0.4, 0.95, facing);
        reflection = mix(from_game, colour.rgb, k) * (1.0 + 0.6 * k * (0.3 + 0.7 * graze));
        weight = mix(weight, 1.0, k);
    }
    if (debug) {
        frag_color = Export(vec4(shown * 0.4, 1.0));
        return;
    }
    const vec3 c = frame.rgb + reflection * frame.a;
    frag_color = Export(vec4(KeepFinite(c.r), KeepFinite(c.g), KeepFinite(c.b), KeepFinite(weight)));
}
