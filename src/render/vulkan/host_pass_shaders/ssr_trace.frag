#version 450
#extension GL_GOOGLE_include_directive : require
// The reflection trace at quarter resolution: rays reflected off the G-buffer normals march
// through the quarter buffer (depth in alpha, negative where a trace runs) at the quality
// level's step, and the hit's colour is blended with the reprojected history.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D quarter;
layout(set = 0, binding = 1) uniform sampler2D normals;
layout(set = 0, binding = 2) uniform sampler2D quarter_linear;
layout(set = 0, binding = 3) uniform sampler2D history;
#ifdef PARAMS_IN_BUFFER
layout(set = 0, binding = 8, std430) readonly buffer Params {
    float f[59];
};
#else
layout(push_constant) uniform Params {
    float f[59];
};
#endif
layout(location = 0) out vec4 frag_color;

float Inv(int i) {
    return f[18 + i];
}
float Proj(int i) {
    return f[34 + i];
}
float Rep(int i) {
    return f[6 + i];
}

vec3 Octahedral(float ex, float ey) {
    const float x = 2.0 * ex - 1.0, y = 2.0 * ey - 1.0;
    const float t = 1.0 - abs(x);
    const float z = t - abs(y);
    float nx = x, ny = y;
    if (t < abs(y)) {
        const float s = x >= 0.0 ? 1.0 : -1.0;
        nx = s - s * abs(y);
        ny = y >= 0.0 ? t : -t;
    }
    return vec3(nx, ny, z) * inversesqrt(z * z + ny * ny + nx * nx);
}

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[53], f[54]);
    vec4 result = vec4(0.0);
    const float s = textureLod(quarter, uv, 0.0).a;
    if (s < 0.0) {
        const float d = abs(s), u = uv.x, v = uv.y;
        const int lod = min(1, textureQueryLevels(normals) - 1);
        const ivec2 texel = ivec2(int(f[1] * gl_FragCoord.x), int(f[2] * gl_FragCoord.y));
        const ivec2 last = textureSize(normals, lod) - 1;
        const vec4 e = texelFetch(normals, clamp(texel >> lod, ivec2(0), last), lod);
        const vec3 n = Octahedral(e.b, e.a);

        const vec4 pv = vec4(Inv(0) * u + Inv(4) * v + Inv(8) * d + Inv(12),
                             Inv(1) * u + Inv(5) * v + Inv(9) * d + Inv(13),
                             Inv(2) * u + Inv(6) * v + Inv(10) * d + Inv(14),
                             Inv(3) * u + Inv(7) * v + Inv(11) * d + Inv(15));
        const vec3 p = pv.xyz / pv.w;
        const vec3 i = normalize(p - vec3(f[50], f[51], f[52]));
        const vec3 r = i - 2.0 * dot(n, i) * n;
        const float facing = dot(r, i);
        if (facing >= 0.25) {
            const vec3 q = p + r;
            const float sx = Proj(0) * q.x + Proj(4) * q.y + Proj(8) * q.z + Proj(12);
            const float sy = Proj(1) * q.x + Proj(5) * q.y + Proj(9) * q.z + Proj(13);
            const float sz = Proj(2) * q.x + Proj(6) * q.y + Proj(10) * q.z + Proj(14);
            const float sw = Proj(3) * q.x + Proj(7) * q.y + Proj(11) * q.z + Proj(15);
            const vec2 t = vec2(0.5 + 0.5 * sx / sw - u, 0.5 - 0.5 * sy / sw - v);
            const float len = length(t);
            float conf = 0.0;
            vec3 colour = vec3(0.0);
            vec2 end = uv;
            // A ray straight at the camera, or one whose end lies behind it, hits nothing.
            if (len >= 1e-6 && sw > 0.0) {
                const vec2 dir = t / len;
                const float slope = (sz / sw - d) / len;
                const float step = f[55];
                const uint max_steps = uint(f[56]);
                const int refine = int(f[57]);
                const vec3 stride = step * vec3(dir, slope);
                const float thickness = -3.0 * abs(max(step, 0.0046296297) * slope);
                const vec2 g = gl_FragCoord.xy + 5.588238 * f[58];
                const float jitter = fract(52.982918 * fract(dot(g, vec2(0.06711056, 0.00583715))));
                vec3 current = vec3(u, v, d) + (step * (0.5 + jitter)) * vec3(dir, slope);
                bool hit = false;
                vec3 at = current;
                float hit_depth = 0.0;
                uint steps = 0u;
                for (uint k = 0u; k < max_steps; ++k) {
                    const vec3 next = current + stride;
                    if (next.x < 0.0 || next.x > 1.0 || next.y < 0.0) {
                        break;
                    }
                    const float there = abs(textureLod(quarter, next.xy, 0.0).a);
                    if (next.z < there && next.z - there > thickness) {
                        hit = true;
                        at = next;
                        hit_depth = there;
                        steps = k;
                        break;
                    }
                    current = next;
                }
                if (hit) {
                    vec2 m = (current.xy + at.xy) * 0.5;
                    if (refine > 0) {
                        vec3 lo = current;
                        vec3 hi = vec3(at.xy, current.z + step * slope);
                        for (int k = 0; k < refine; ++k) {
                            const vec3 mid = (lo + hi) * 0.5;
                            if (mid.z < abs(textureLod(quarter, mid.xy, 0.0).a)) {
                                hi = mid;
                            } else {
                                lo = mid;
                            }
                        }
                        m = hi.xy;
                    }
                    colour = textureLod(quarter_linear, m, 0.0).rgb;
                    const float lin = f[5] * hit_depth + f[4];
                    const float by_steps =
                        f[3] * clamp(1.0 - fma(float(steps), 2.0 / float(max_steps), -1.0), 0.0,
                                     1.0);
                    const float far = 0.0005 * (1.0 / lin) - 1.5000001;
                    conf = by_steps - by_steps * clamp(far, 0.0, 1.0);
                    end = at.xy;
                } else {
                    end = current.xy;
                }
            }
            const float pw = Rep(8) * u + Rep(9) * v + Rep(10) * d + Rep(11);
            const vec2 previous = vec2(Rep(0) * u + Rep(1) * v + Rep(2) * d + Rep(3),
                                       Rep(4) * u + Rep(5) * v + Rep(6) * d + Rep(7)) / pw;
            const vec2 offset = clamp(previous - uv, vec2(-0.01), vec2(0.01));
            const vec4 hist = textureLod(history, uv + offset, 0.0);
            const float a = conf * fma(1.3333334, facing, -0.33333334);
            const float ey = 10.0 * clamp(max(0.0, end.y), 0.0, 1.0);
            const float ex = 2.0 * clamp(max(0.0, end.x), 0.0, 1.0) - 1.0;
            const float a2 = a * clamp(ey, 0.0, 1.0);
            const float a3 = a2 * clamp(abs(ex) - 0.9, 0.0, 1.0);
            const float w = a2 - 10.0 * a3;
            result = (vec4(colour * w * 2.0, 2.0 * w) + hist) * 0.33333334;
        }
    }
    const vec4 o = vec4(Keep(result.x), Keep(result.y), Keep(result.z), Keep(result.w));
    frag_color = ExportOrder(o, floatBitsToUint(f[0]));
}
