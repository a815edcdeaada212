#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_demote_to_helper_invocation : require
// Falling rain streaks over the scene: seven rings of drop columns around the camera, each
// ring farther out, hidden where the scene's surface is nearer and where the top-down rain
// map says the sky is covered; lit by the sky along the ray. Alpha blending by the pipeline,
// the target's alpha is not written.

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D depth;
layout(set = 0, binding = 1) uniform sampler2DShadow rain_map;
layout(set = 0, binding = 2) uniform sampler2DArray sky;
layout(push_constant) uniform Params {
    float f[25];
};
layout(location = 0) out vec4 frag_color;

vec3 V(int i) {
    return vec3(f[i], f[i + 1], f[i + 2]);
}

float Hash(vec2 p) {
    const uvec2 q = uvec2(ivec2(p)) * uvec2(0x5f356491u, 0xe336beb9u);
    uint n = (q.x ^ q.y) * 0x5f356491u;
    n = n ^ (n >> 15);
    n = n * 0x85ebca77u;
    n = n ^ (n >> 13);
    return float(n & 0xFFFFFFu) * uintBitsToFloat(0x33800001u);
}

/// The sky's face and coordinates for a direction, by the console's cube-face rules.
vec3 Sky(vec3 n) {
    const vec3 a = abs(n);
    const bool z = a.z >= a.x && a.z >= a.y;
    const bool y = a.y >= a.x;
    const float ma = 0.5 / max(z ? a.z : (y ? a.y : a.x), 1e-6);
    const float s = z ? (n.z < 0.0 ? -n.x : n.x) : (y ? n.x : (n.x < 0.0 ? n.z : -n.z));
    const float t = z ? -n.y : (y ? (n.y < 0.0 ? -n.z : n.z) : -n.y);
    const float face = z ? (n.z < 0.0 ? 5.0 : 4.0) : (y ? (n.y < 0.0 ? 3.0 : 2.0) : (n.x < 0.0 ? 1.0 : 0.0));
    return textureLod(sky, vec3(s * ma + 0.5, t * ma + 0.5, face), 0.0).rgb;
}

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const vec3 ray = (V(2) + V(5) * uv.x) + V(8) * uv.y;
    const float level = length(ray.xy);
    const float len = length(ray);
    const float steep = smoothstep(0.25, 0.5, level / len);
    const float there = 1.0 / (f[12] * textureLod(depth, uv, 0.0).r + f[11]);
    const float pixel_angle = length(V(5)) * f[0];
    const float time = f[20];
    const float strength = f[19];
    float sum = 0.0;
    float radius = 130.0;
    for (int i = 0; i < 7; ++i) {
        const float t = radius / max(level, 1e-4);
        if (t >= there) {
            break;
        }
        const vec3 at = ray * t;
        const float id = float(i);
        const float height = at.z + f[23];
        const vec2 blown = at.xy - vec2(0.055, -0.03) * at.z;
        const float pixel = pixel_angle * t;
        const float thin = 0.09 + 0.05 * id;
        const float width = max(thin, 0.55 * pixel);
        const float cell = (5.0 + 2.5 * id) + 3.0 * pixel;
        const float across = (atan(blown.y, blown.x) * radius) / cell + 37.0 * id;
        const float column = floor(across);
        const float h0 = Hash(vec2(column, id * 13.0 + 1.0));
        const float h1 = Hash(vec2(column, id * 13.0 + 2.0));
        const float fall = 820.0 + 160.0 * h0;
        const float period = 190.0 + 130.0 * h1;
        const float along = (height + time * fall) / period + h0 * 19.0;
        const float row = floor(along);
        const vec2 key = vec2(column + row * 71.0, row + id * 907.0);
        if (Hash(key) > 0.55 * strength) {
            radius *= 1.75;
            continue;
        }
        const float f = along - row;
        const float streak = ((18.0 + 24.0 * Hash(key + vec2(5.0))) + 2.0 * pixel) / period;
        const float tail = smoothstep(0.0, 0.2 * streak, f) * (1.0 - smoothstep(0.35 * streak, streak, f));
        const float x = ((((across - column) - 0.25) - 0.5 * Hash(key + vec2(9.0))) * cell) / width;
        const float line = exp((-x * x) * 1.4) * tail;
        if (line < 0.01) {
            radius *= 1.75;
            continue;
        }
        const vec3 m = at * V(13) + V(16);
        float open = 1.0;
        if (m.x > 0.0 && m.y > 0.0 && m.x < 1.0 && m.y < 1.0) {
            open = textureLod(rain_map, m, 0.0);
        }
        open = open * clamp((there - t) / (0.05 * t + 5.0), 0.0, 1.0);
        sum = sum + (((line * open) * min(1.0, thin / width + 0.12)) * (0.65 + 0.35 * Hash(key + vec2(3.0)))) * (1.0 - 0.07 * id);
        radius *= 1.75;
    }
    const float cover = min(sum * 0.1, 0.16) * steep;
    if (cover < 0.0015) {
        demote;
    }
    const vec3 light = Sky(normalize(vec3(ray.x, ray.y, 0.5 * level + abs(ray.z)))) * 0.85;
    const vec4 o = vec4(light, 0.0);
    const uint map = floatBitsToUint(f[24]);
    frag_color = vec4(o[map & 3u], o[(map >> 8) & 3u], o[(map >> 16) & 3u], cover);
}
