#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_demote_to_helper_invocation : require
// The game's analytic height fog over the scene: a fog colour of the sky along the view ray
// and the sun light scattered towards the camera, blended over the scene by the optical depth
// along the ray. Light shafts dim the sun light; when the half-size fog volume is present
// (f[39] != 0) its ray-marched result replaces them and adds a sun-lit layer on top.

#include "host_pass_common.glsl"

#define PARAMS_BINDING 5
#define PARAMS_FLOATS 40
#include "fog_params.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D depth;
layout(set = 0, binding = 1) uniform sampler2D shafts;
layout(set = 0, binding = 2) uniform sampler2DArray sky;
layout(set = 0, binding = 3) uniform sampler2D before;
layout(set = 0, binding = 4) uniform sampler2D volume;
layout(location = 0) out vec4 frag_color;

float A(int i) {
    return f[3 + i];
}

float DepthFog(float e, float ez) {
    if (abs(ez) > 1e-4) {
        const float hgt = ez * e + A(9);
        return A(11) * ((A(12) + sqrt(hgt * hgt + A(10))) / ez) + A(7) * e;
    }
    return A(8) * e;
}

/// The half-size volume at full size: 4x4 texels weighted by the bilinear footprint and by
/// how near each texel's distance lies to the pixel's.
vec3 Volume(vec2 uv, float distance) {
    const vec2 size = vec2(textureSize(volume, 0));
    const vec2 at = uv * size - 0.5;
    const ivec2 base = ivec2(floor(at)) - ivec2(1, 1);
    const vec2 f = at - floor(at);
    const vec4 wx = vec4(1.0 - f.x, 1.0, 1.0, f.x);
    const vec4 wy = vec4(1.0 - f.y, 1.0, 1.0, f.y);
    const ivec2 last = ivec2(size) - 1;
    vec3 sum = vec3(0.0);
    float weights = 0.0;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const vec4 v = texelFetch(volume, clamp(base + ivec2(x, y), ivec2(0), last), 0);
            const float a = min(v.w, 19000.0);
            const float b = min(distance, 19000.0);
            const float w = (wx[x] * wy[y]) / (0.02 + abs(a - b) / max(min(a, b), 50.0));
            sum += v.xyz * w;
            weights += w;
        }
    }
    return sum / max(weights, 1e-6);
}

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const float u = Lane(uv.x);
    const float d = texture(depth, vec2(u, uv.y)).r;
    const float cx = 2.0 * uv.x - 1.0;
    const float cy = 1.0 - 2.0 * uv.y;
    const float rx = f[30] * cx + (f[33] * cy + f[36]);
    const float ry = f[31] * cx + (f[34] * cy + f[37]);
    const float rz = f[32] * cx + (f[35] * cy + f[38]);
    const float len2 = rz * rz + (ry * ry + rx * rx);
    const float inv = inversesqrt(len2);
    const float ex = rx * inv, ey = ry * inv, ez = rz * inv;
    const bool open = d == 0.0;
    const bool has_volume = f[39] != 0.0;
    float t = 0.0;
    if (open) {
        const float h = A(18) * ez + A(19);
        t = clamp(h, 0.0, 1.0);
        if (t == 0.0 && !has_volume) {
            demote;
        }
    }
    const float cosine = A(22) * ez + (A(21) * ey + A(20) * ex);
    const float g = A(16);
    const float hg = 1.0 + (2.0 * (g * cosine) + g * g);
    const float phase = exp2(-1.5 * log2(abs(hg)));
    const float lin = f[29] * d + f[28];
    const float len = (1.0 / lin) * sqrt(len2);
    vec3 light = vec3(A(13), A(14), A(15)) * phase;
    const vec3 sunlight = light;
    vec3 air = vec3(1.0, 0.0, 0.0);
    if (has_volume) {
        air = Volume(uv, open ? 4000000.0 : len);
        const float all_fog = open ? 1.0 : 1.0 - exp(-max(DepthFog(max(0.0, len - A(2)), ez), 0.0));
        const float near_fog = 1.0 - exp(-max(DepthFog(max(0.0, min(len, 19000.0) - A(2)), ez), 0.0));
        const float share = clamp(near_fog / max(all_fog, 1e-5), 0.0, 1.0);
        light = light * mix(1.0, 0.7 * air.x, share);
    } else if (!open) {
        const float shaft = textureLod(shafts, uv, 0.0).r;
        const float k = A(24);
        const float near = (-A(23) * k) + k * len;
        const float far = clamp(near, 0.0, 1.0);
        const float through = far * -shaft + (shaft + far);
        light = light * through;
    }
    // The sky along (ex, ey, ez), by the console's cube-face rules.
    const float m = ez;
    const bool zmajor = abs(m) >= abs(ex) && abs(m) >= abs(ey);
    const bool ymajor = abs(ey) >= abs(ex);
    const float ma = 1.0 / abs(zmajor ? 2.0 * m : (ymajor ? 2.0 * ey : 2.0 * ex));
    const float s = zmajor ? (m < 0.0 ? -ex : ex) : (ymajor ? ex : (ex < 0.0 ? m : -m));
    const float tc = zmajor ? -ey : (ymajor ? (ey < 0.0 ? -m : m) : -ey);
    const float face = zmajor ? (m < 0.0 ? 5.0 : 4.0) : (ymajor ? (ey < 0.0 ? 3.0 : 2.0) : (ex < 0.0 ? 1.0 : 0.0));
    const float sx = fma(s, ma, 1.5) - 1.0;
    const float sy = fma(tc, ma, 1.5) - 1.0;
    const float layer = fma(floor(face / 8.0), -2.0, face);
    const vec4 cube = textureLod(sky, vec3(sx, sy, layer), 0.0);

    const float log2e = uintBitsToFloat(0x3FB8AA3Bu);
    const float e0 = -A(3) * max(0.0, len - A(6));
    const float scale = (A(4) - A(5)) * exp2(log2e * e0) + A(5);
    const vec3 col = (cube.rgb + light) * scale;
    float amount;
    if (!open) {
        const float e = max(0.0, len - A(2));
        float fog;
        if (abs(ez) > 1e-4) {
            const float hgt = ez * e + A(9);
            const float root = A(12) + sqrt(hgt * hgt + A(10));
            const float slope = (1.0 / ez) * root;
            fog = A(11) * slope + A(7) * e;
        } else {
            fog = A(8) * e;
        }
        amount = (A(0) - A(1)) * exp2(-log2e * fog) + A(1);
    } else {
        amount = (A(17) * (t * t)) * fma(-2.0, t, 3.0);
    }
    if (col == vec3(0.0) && amount == 0.0 && !has_volume) {
        demote;
    }
    const vec3 b = texture(before, vec2(u, uv.y)).rgb;
    vec3 r = amount * (col - b) + b;
    if (has_volume) {
        const float near_scale = mix(A(4), A(5), 0.35);
        r = r * (1.0 - air.z) + (cube.rgb * air.z + (sunlight * 1.5) * air.y) * near_scale;
    }
    const vec4 o = vec4(Keep(r.x), Keep(r.y), Keep(r.z), Keep(r.z));
    frag_color = ExportOrder(o, floatBitsToUint(f[2]));
}
