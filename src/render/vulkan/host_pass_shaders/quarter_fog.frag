#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_demote_to_helper_invocation : require
// The game's quarter-size fog and sky: per pixel the camera ray, the sky along it, the
// distance and height fog of the scene point (or the horizon fade of the open sky), blended
// over the target's previous colour.

#include "host_pass_common.glsl"

#define PARAMS_BINDING 3
#define PARAMS_FLOATS 34
#include "fog_params.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D depth;
layout(set = 0, binding = 1) uniform sampler2DArray sky;
layout(set = 0, binding = 2) uniform sampler2D before;
layout(location = 0) out vec4 frag_color;

float A(int i) {
    return i < 13 ? f[3 + i] : f[16 + (i - 17)];
}

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const float u = Lane(uv.x);
    const float d = texture(depth, vec2(u, uv.y)).r;
    const float cx = 2.0 * uv.x - 1.0;
    const float cy = 1.0 - 2.0 * uv.y;
    const float rx = f[25] * cx + (f[28] * cy + f[31]);
    const float ry = f[26] * cx + (f[29] * cy + f[32]);
    const float rz = -(f[27] * cx + (f[30] * cy + f[33]));
    const float len2 = rz * rz + ry * ry + rx * rx;
    const float inv = inversesqrt(len2);
    const float ez = rz * inv, ex = rx * inv, ey = ry * inv;
    const bool open = d == 0.0;
    float t = 0.0;
    if (open) {
        t = clamp(A(18) * -ez + A(19), 0.0, 1.0);
        if (t == 0.0) {
            demote;
        }
    }
    // The sky along (ex, ey, -ez), by the console's cube-face rules.
    const float m = -ez;
    const bool zmajor = abs(m) >= abs(ex) && abs(m) >= abs(ey);
    const bool ymajor = abs(ey) >= abs(ex);
    const float ma = 1.0 / abs(2.0 * (zmajor ? m : (ymajor ? ey : ex)));
    const float s = zmajor ? (m < 0.0 ? -ex : ex) : (ymajor ? ex : (ex < 0.0 ? m : -m));
    const float tc = zmajor ? -ey : (ymajor ? (ey < 0.0 ? -m : m) : -ey);
    const float face = zmajor ? (m < 0.0 ? 5.0 : 4.0) : (ymajor ? (ey < 0.0 ? 3.0 : 2.0) : (ex < 0.0 ? 1.0 : 0.0));
    const float sx = fma(s, ma, 1.5) - 1.0;
    const float sy = fma(tc, ma, 1.5) - 1.0;
    const float layer = fma(floor(face / 8.0), -2.0, face);
    const vec4 cube = textureLod(sky, vec3(sx, sy, layer), 0.0);

    const float plane = f[22] * ey + f[21] * ex;
    const float den = f[23] * ez + plane;
    const float lin = f[20] * d + f[19];
    const float len = (1.0 / lin) * sqrt(len2);
    const float k = f[24];
    const float back = -k * (1.0 / den);
    const float qx = back * -ex + ex * len;
    const float qy = back * -ey + ey * len;
    const float zl = ez * len;
    const float qz = back * -ez + (-2.0 * zl + (2.0 * k + zl));
    const float dist = sqrt(qz * qz + (qy * qy + qx * qx));

    const float e0 = -A(3) * max(0.0, dist - A(6));
    const float scale = (A(4) - A(5)) * exp2(1.4426950 * e0) + A(5);
    const vec3 col = cube.rgb * scale;
    float amount;
    if (!open) {
        const float e = max(0.0, dist - A(2));
        float fog;
        if (abs(ez) > 0.0001) {
            const float hgt = -ez * e + A(9);
            const float root = A(12) + sqrt(hgt * hgt + A(10));
            const float slope = (1.0 / -ez) * root;
            fog = A(11) * slope + A(7) * e;
        } else {
            fog = A(8) * e;
        }
        amount = (A(0) - A(1)) * exp2(-1.4426950 * fog) + A(1);
    } else {
        amount = A(17) * (t * t) * fma(-2.0, t, 3.0);
    }
    if (col == vec3(0.0) && amount == 0.0) {
        demote;
    }
    const vec3 b = texture(before, vec2(u, uv.y)).rgb;
    const vec3 r = amount * (col - b) + b;
    const vec4 o = vec4(Keep(r.b), Keep(r.g), Keep(r.r), Keep(r.b));
    frag_color = ExportOrder(o, floatBitsToUint(f[2]));
}
