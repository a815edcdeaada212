#version 450
#extension GL_GOOGLE_include_directive : require
// The fog volume at half size: along each camera ray 18 steps, denser near the camera, test
// the sun's shadow map and gather drifting, height-fading fog. Each texel holds the fraction
// of the ray the sun reaches, the sun-lit fog, the total fog opacity and the surface distance.

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D depth;
layout(set = 0, binding = 1) uniform sampler2DShadow sun_map;
layout(push_constant) uniform Params {
    float f[31];
};
layout(location = 0) out vec4 o;

vec3 V(int i) {
    return vec3(f[i], f[i + 1], f[i + 2]);
}

float Mixed(uvec3 q) {
    uint n = (q.x ^ q.y ^ q.z) * 0x5f356491u;
    n = n ^ (n >> 15);
    n = n * 0x85ebca77u;
    n = n ^ (n >> 13);
    return float(n & 0xFFFFFFu) * uintBitsToFloat(0x33800001u);
}

/// Smooth value noise on the integer lattice.
float Noise(vec3 p) {
    const vec3 i = floor(p);
    const vec3 f = p - i;
    const vec3 u = f * f * (3.0 - 2.0 * f);
    const uvec3 q = uvec3(ivec3(i)) * uvec3(0x5f356491u, 0xe336beb9u, 0xa6d23e7fu);
    const uvec3 qx = q + uvec3(0x5f356491u, 0u, 0u);
    const uint qy = q.y + 0xe336beb9u;
    const uint qz = q.z + 0xa6d23e7fu;
    const vec4 near = vec4(Mixed(q), Mixed(qx), Mixed(uvec3(q.x, qy, q.z)), Mixed(uvec3(qx.x, qy, q.z)));
    const vec4 far = vec4(Mixed(uvec3(q.x, q.y, qz)), Mixed(uvec3(qx.x, q.y, qz)),
                          Mixed(uvec3(q.x, qy, qz)), Mixed(uvec3(qx.x, qy, qz)));
    const vec4 z = mix(near, far, u.z);
    const vec2 y = mix(z.xy, z.zw, u.y);
    return mix(y.x, y.y, u.x);
}

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const float cx = 2.0 * uv.x - 1.0;
    const float cy = 1.0 - 2.0 * uv.y;
    const vec3 ray = (V(2) * cx + V(5) * cy) + V(8);
    const float d = textureLod(depth, uv, 0.0).r;
    const float there = 1.0 / (f[12] * d + f[11]);
    const float unit = length(ray);
    const float distance = min(there * unit, 4000000.0);
    const float reach = min(distance, 19000.0);
    const vec3 dir = ray / unit;
    const vec3 camera = V(26);
    const float time = f[25];
    const uvec2 q = uvec2(gl_FragCoord.xy) & 3u;
    const uint b = (((q.x ^ q.y) & 1u) << 3) | ((q.y & 1u) << 2) | ((q.x ^ q.y) & 2u) | ((q.y & 2u) >> 1);
    const float jitter = (float(b) + 0.5) / 16.0;
    const vec4 mx = vec4(f[13], f[14], f[15], f[16]);
    const vec4 my = vec4(f[17], f[18], f[19], f[20]);
    const vec4 mz = vec4(f[21], f[22], f[23], f[24]);
    float lit = 0.0, through = 1.0, from_sun = 0.0, from_all = 0.0, t0 = 0.0, banks = 0.5;
    for (int i = 0; i < 18; ++i) {
        const float s1 = float(i + 1) / 18.0;
        const float t1 = (reach * s1) * sqrt(s1);
        const float step_by = t1 - t0;
        const vec3 at = dir * (t0 + jitter * step_by);
        const vec3 place = vec3(dot(mx, vec4(at, 1.0)), dot(my, vec4(at, 1.0)), dot(mz, vec4(at, 1.0)));
        float sun = 1.0;
        if (place.x > 0.0 && place.y > 0.0 && place.x < 1.0 && place.y < 1.0) {
            sun = textureLod(sun_map, place, 0.0);
        }
        const float away = t0 + 0.5 * step_by;
        sun = mix(sun, 1.0, smoothstep(16150.0, 19000.0, away));
        lit += sun * step_by;
        const vec3 world = at + camera;
        if ((i & 1) == 0) {
            const vec3 wind = vec3(62.0, 34.0, 0.0) * time;
            const vec3 mid = camera + dir * (t0 + step_by);
            banks = Noise((mid - wind) * vec3(0.00045, 0.00045, 0.0011));
            const float finer = away < 9000.0
                ? Noise(((mid - wind * 1.7) + vec3(0.0, 0.0, 20.0 * time)) * vec3(0.0016, 0.0016, 0.0026))
                : 0.5;
            banks = 0.62 * banks + 0.38 * finer;
        }
        const float low = exp(-max(world.z, 0.0) * uintBitsToFloat(0x3979A934u));
        const float rain = f[30];
        const float bank = mix(0.25 + 1.9 * smoothstep(0.3, 0.78, banks), 0.9 + 0.6 * banks, 0.6 * rain);
        const float density = ((f[29] * (1.0 + 2.2 * rain)) * (0.22 + 0.78 * low)) * bank;
        const float took = 1.0 - exp((-density * step_by) * smoothstep(0.0, 900.0, away));
        from_sun += (through * took) * sun;
        from_all += through * took;
        through *= 1.0 - took;
        t0 = t1;
    }
    o = vec4(lit / max(reach, 1.0), from_sun, from_all, distance);
}
