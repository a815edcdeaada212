#version 450
#extension GL_GOOGLE_include_directive : require
// The game's 64-tap ambient occlusion with its kernel compiled in, optionally multiplied by a
// horizon-based term over four directions from the scene fog's camera rays.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D normals;
layout(set = 0, binding = 1) uniform sampler2D lin_depth;
layout(push_constant) uniform Params {
    float f[32];
};
layout(location = 0) out vec4 frag_color;

float C(int i) {
    return f[i];
}

vec2 Snap(vec2 q) {
    return vec2(Lane(q.x), q.y);
}

// What every tap shares, set once per pixel.
float g_hs, g_plane, g_sx, g_sy, g_bx, g_by, g_a, g_b, g_sum;

void Tap(float ox, float oy, float height) {
    precise float h = height * g_hs;
    precise float ref = g_plane - height * g_hs;
    precise vec2 p = vec2(ox * g_sx + g_bx, oy * g_sy + g_by);
    precise float diff = (textureLod(lin_depth, Snap(p), 0.0).r - ref) * 0.5;
    g_sum = g_sum + max(0.0, min(h, diff));
    g_sum = g_sum + clamp(g_a * diff + g_b, 0.0, 1.0) * h;
}

#include "ambient_occlusion_kernel.glsl"

vec3 CameraX() {
    return vec3(f[23], f[24], f[25]);
}
vec3 CameraY() {
    return vec3(f[26], f[27], f[28]);
}
vec3 Ray(vec2 q) {
    return CameraX() * (2.0 * q.x - 1.0) + CameraY() * (1.0 - 2.0 * q.y) +
           vec3(f[29], f[30], f[31]);
}

float Horizons(vec2 uv, float d0, vec3 n) {
    const vec3 at = Ray(uv) * d0;
    const vec3 v = normalize(-at);
    const vec2 reach = vec2(75.0) / (vec2(length(CameraX()), length(CameraY())) * d0);
    const float largest = max(reach.x, reach.y);
    if (largest < 2.0 * f[0] || d0 > 60000.0) {
        return 1.0;
    }
    const vec2 limit = reach * min(1.0, 0.15 / largest);
    float visible = 0.0;
    for (int s = 0; s < 4; ++s) {
        const float phi = (float(s) + 0.5) * 0.7853982;
        const vec2 c = vec2(cos(phi), sin(phi));
        const vec3 dir = normalize(normalize(CameraX()) * c.x + normalize(CameraY()) * c.y);
        const vec2 step = vec2(c.x, -c.y) * limit;
        float h0 = -1.0, h1 = -1.0;
        for (int i = 0; i < 5; ++i) {
            const float t0 = (float(i) + 0.5) / 5.0;
            const float t = t0 * t0;
            for (int side = 0; side < 2; ++side) {
                const vec2 q = side == 0 ? uv + step * t : uv - step * t;
                if (q.x < 0.0 || q.y < 0.0 || q.x > 1.0 || q.y > 1.0) {
                    continue;
                }
                const float sd = textureLod(lin_depth, Snap(q), 0.0).r;
                const vec3 delta = Ray(q) * sd - at;
                const float dist2 = dot(delta, delta);
                const float w = clamp(1.0 - dist2 / 22500.0, 0.0, 1.0);
                const float ch = mix(-1.0, dot(delta, v) * inversesqrt(max(dist2, 0.0001)), w);
                if (side == 0) {
                    h1 = max(h1, ch);
                } else {
                    h0 = max(h0, ch);
                }
            }
        }
        const vec3 axis = normalize(cross(dir, v));
        const vec3 pn = n - axis * dot(n, axis);
        const float pl = length(pn);
        if (pl < 0.0001) {
            visible += 1.0;
            continue;
        }
        const vec3 ortho = dir - v * dot(dir, v);
        const float cn = clamp(dot(pn, v) / pl, -1.0, 1.0);
        const float gamma = sign(dot(ortho, pn)) * acos(cn);
        const float a0 = gamma + max(-acos(h0) - gamma, -1.5707964);
        const float a1 = gamma + min(acos(h1) - gamma, 1.5707964);
        visible += pl * 0.25 *
                   ((-cos(2.0 * a0 - gamma) + cn + 2.0 * a0 * sin(gamma)) +
                    (-cos(2.0 * a1 - gamma) + cn + 2.0 * a1 * sin(gamma)));
    }
    const float x = clamp(visible / 4.0, 0.0, 1.0);
    const float bounced = max(x, ((x * 0.27972 - 0.79683) * x + 1.51686) * x);
    return mix(bounced, 1.0, smoothstep(5000.0, 9000.0, d0));
}

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const vec2 e = textureLod(normals, Snap(uv - vec2(f[2], f[3])), 0.0).rg;
    const float x = 2.0 * e.x - 1.0, y = 2.0 * e.y - 1.0;
    const float t = 1.0 - abs(x);
    const float z = t - abs(y);
    float nx = x, ny = y;
    if (t < abs(y)) {
        const float s = x >= 0.0 ? 1.0 : -1.0;
        nx = s - s * abs(y);
        ny = y >= 0.0 ? t : -t;
    }
    const vec3 n = vec3(nx, ny, z) * inversesqrt(z * z + ny * ny + nx * nx);
    const float d0 = textureLod(lin_depth, Snap(uv), 0.0).r;
    precise vec3 r = n.x * vec3(f[14], f[15], f[16]) + n.y * vec3(f[17], f[18], f[19]) +
                     n.z * vec3(f[20], f[21], f[22]);
    precise float inv = 1.0 / max(C(8), min(C(9), d0));
    g_bx = r.x * inv + uv.x;
    g_by = r.y * inv + uv.y;
    g_sx = C(4) * inv;
    g_sy = C(5) * inv;
    precise float dd = d0 * inv;
    g_plane = dd * r.z + d0;
    g_hs = C(6) * dd;
    g_a = C(10) * (1.0 / dd);
    g_b = C(11) * dd;
    precise float scale = C(12) * (1.0 / (C(7) * dd));
    g_sum = 0.0;
    Taps();
    precise float result = scale * g_sum + C(13);
    if (f[29] != 0.0 || f[30] != 0.0 || f[31] != 0.0 || isnan(f[29]) || isnan(f[30]) ||
        isnan(f[31])) {
        const float h = Horizons(uv, d0, n);
        result = result * h * sqrt(h);
    }
    frag_color = vec4(Keep(result));
}
