#version 450
#extension GL_GOOGLE_include_directive : require
// The game's anti-aliasing blend weights: for each edge pixel the length and shape of the
// edge line through it, found by searches along the edges image (diagonal ones first for an
// edge on top), looked up in the game's area table and reduced at corners.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D edges;
layout(set = 0, binding = 1) uniform sampler2D area;
layout(set = 0, binding = 2) uniform sampler2D search;
layout(push_constant) uniform Params {
    float f[11];
};
layout(location = 0) out vec4 frag_color;

#define E(p) textureLod(edges, (p), 0.0)
#define EO(p, i, j) textureLodOffset(edges, (p), 0.0, ivec2(i, j))

const float Inv160 = 0.00625;          // 1/160
const float Inv560 = 0.0017857143;     // 1/560
const float Twenty560 = 0.035714287;   // 20/560
const float Inv7 = 0.14285715;         // 1/7
const float Half560 = 0.00089285715;   // 0.5/560
const float Half160 = 0.003125;        // 0.5/160
const float HalfPlus = 0.503125;       // 0.5 + 0.5/160
const float Edge = 0.9;
const float Along = 0.8281;
const float SearchScale = -2.00787401; // -255/127

float Decode(float t) {
    return t * abs(5.0 * t - 3.75) + 0.5;
}

float Nearest(float t) {
    return floor(t + 0.5);
}

float SearchOffset(float c, float a, float column) {
    return 3.25 + SearchScale * textureLod(search, vec2(0.5 * c + column, 2.03125 - 2.0 * a), 0.0).r;
}

vec4 A(float x, float y) {
    return textureLod(area, vec2(x, y), 0.0);
}

/// The shares of the two ends of a line that are near: 0.75 split between the nearer ends.
vec2 Corner(float d_first, float d_second) {
    const bool first = abs(d_second) >= abs(d_first);
    const bool second = abs(d_first) >= abs(d_second);
    const float share = 0.75 / (float(first) + float(second));
    return vec2(first ? share : 0.0, second ? share : 0.0);
}

void main() {
    const float u = gl_FragCoord.x * f[0];
    const float v = gl_FragCoord.y * f[1];
    const float sx = f[7];
    const float sy = f[8];
    const float left0 = u - 0.25 * sx;
    const float right0 = u + 1.25 * sx;
    const float up0 = v - 0.25 * sy;
    const float down0 = v + 1.25 * sy;
    const float row = v - 0.125 * sy;
    const float column = u - 0.125 * sx;
    const float left_end = left0 - 32.0 * sx;
    const float right_end = right0 + 32.0 * sx;
    const float up_end = up0 - 32.0 * sy;
    const float down_end = down0 + 32.0 * sy;
    const float px = f[9] * u;
    const float py = f[10] * v;
    const vec4 e = texture(edges, vec2(Lane(u), v));
    vec4 w = vec4(0.0);
    bool vertical = e.r > 0.0;

    if (e.g > 0.0) {
        // Diagonal search 1 (down-left), only with an edge on the left too.
        float d1 = 0.0, end1 = 0.0;
        if (e.r > 0.0) {
            vec2 pos = vec2(u, v);
            float n = -1.0, c = 1.0, last = 0.0;
            while (n < 7.0 && c > Edge) {
                pos += vec2(-sx, sy);
                const vec4 s = E(pos);
                last = s.g;
                n += 1.0;
                c = 0.5 * s.r + 0.5 * s.g;
            }
            d1 = n + (last > Edge ? 1.0 : 0.0);
            end1 = c;
        }
        // Diagonal search 2 (up-right).
        float d2, end2;
        {
            vec2 pos = vec2(u, v);
            float n = -1.0, c = 1.0;
            while (n < 7.0 && c > Edge) {
                pos += vec2(sx, -sy);
                const vec4 s = E(pos);
                n += 1.0;
                c = 0.5 * s.r + 0.5 * s.g;
            }
            d2 = n;
            end2 = c;
        }
        if (d1 + d2 > 2.0) {
            const vec4 c1 = EO(vec2(u + d2 * sx, v + (-0.25 - d2) * sy), 1, 0);
            const vec4 c2 = EO(vec2(u + (0.25 - d1) * sx, v + d1 * sy), -1, 0);
            float k1 = 2.0 * Nearest(c1.g) + floor(Decode(c1.r));
            float k2 = 2.0 * Nearest(c2.g) + floor(Decode(c2.r));
            k2 = end1 >= Edge ? 0.0 : k2;
            k1 = end2 >= Edge ? 0.0 : k1;
            const vec4 a = A(k2 * 0.125 + d1 * Inv160 + HalfPlus,
                             k1 * Twenty560 + d2 * Inv560 + f[5] * Inv7 + Half560);
            w.x = a.r;
            w.y = a.g;
        }
        // Diagonal searches 3 (up-left) and 4 (down-right) of the other diagonal.
        const float x0 = u + 0.25 * sx;
        float d3, end3;
        {
            vec2 pos = vec2(x0, v);
            float n = -1.0, c = 1.0;
            while (n < 7.0 && c > Edge) {
                pos += vec2(-sx, -sy);
                const vec4 s = E(pos);
                n += 1.0;
                c = 0.5 * Nearest(s.g) + 0.5 * floor(Decode(s.r));
            }
            d3 = n;
            end3 = c;
        }
        float d4 = 0.0, end4 = 0.0;
        if (EO(vec2(u, v), 1, 0).r > 0.0) {
            vec2 pos = vec2(x0, v);
            float n = -1.0, c = 1.0, last = 0.0;
            while (n < 7.0 && c > Edge) {
                pos += vec2(sx, sy);
                const vec4 s = E(pos);
                last = Nearest(s.g);
                n += 1.0;
                c = 0.5 * Nearest(s.g) + 0.5 * floor(Decode(s.r));
            }
            d4 = n + (last > Edge ? 1.0 : 0.0);
            end4 = c;
        }
        if (d3 + d4 > 2.0) {
            const vec2 at = vec2(u + d4 * sx, v + d4 * sy);
            float k1 = 2.0 * EO(at, 1, 0).g + EO(at, 1, 0).r;
            const vec2 b = vec2(u - d3 * sx, v - d3 * sy);
            float k2 = 2.0 * EO(b, -1, 0).g + EO(b, 0, -1).r;
            k2 = end3 >= Edge ? 0.0 : k2;
            k1 = end4 >= Edge ? 0.0 : k1;
            const vec4 a = A(0.125 * k2 + d3 * Inv160 + HalfPlus,
                             k1 * Twenty560 + d4 * Inv560 + f[6] * Inv7 + Half560);
            w.x += a.g;
            w.y += a.r;
        }

        if (w.x == -w.y) {
            // The horizontal line through the pixel's top edge.
            float x = left0, cross = 0.0, along = 1.0;
            while (x > left_end && along > Along && cross == 0.0) {
                const vec4 s = E(vec2(x, row));
                cross = s.r;
                along = s.g;
                x -= 2.0 * sx;
            }
            const float left = x + sx * SearchOffset(cross, along, 0.0078125);
            x = right0;
            cross = 0.0;
            along = 1.0;
            while (x < right_end && along > Along && cross == 0.0) {
                const vec4 s = E(vec2(x, row));
                cross = s.r;
                along = s.g;
                x += 2.0 * sx;
            }
            const float right = x - sx * SearchOffset(cross, along, 0.5234375);
            const float dl = Nearest(f[9] * left - px);
            const float dr = Nearest(f[9] * right - px);
            const float e1 = E(vec2(left, up0)).r;
            const float e2 = EO(vec2(right, up0), 1, 0).r;
            const vec4 a = A(Nearest(4.0 * e1) * 0.1 + sqrt(abs(dl)) * Inv160 + Half160,
                             Nearest(4.0 * e2) * (16.0 * Inv560) + sqrt(abs(dr)) * Inv560 +
                                 f[4] * Inv7 + Half560);
            const vec2 k = Corner(dl, dr);
            const float f1 = 1.0 - k.x * EO(vec2(left, v), 0, 1).r - k.y * EO(vec2(right, v), 1, 1).r;
            const float f2 =
                1.0 - k.x * EO(vec2(left, v), 0, -2).r - k.y * EO(vec2(right, v), 1, -2).r;
            w.x = a.r * clamp(f1, 0.0, 1.0);
            w.y = a.g * clamp(f2, 0.0, 1.0);
        } else {
            vertical = false;
        }
    }

    if (vertical) {
        // The vertical line through the pixel's left edge.
        float y = up0, cross = 0.0, along = 1.0;
        while (y > up_end && along > Along && cross == 0.0) {
            const vec4 s = E(vec2(column, y));
            cross = s.g;
            along = s.r;
            y -= 2.0 * sy;
        }
        const float up = y + sy * SearchOffset(cross, along, 0.0078125);
        y = down0;
        cross = 0.0;
        along = 1.0;
        while (y < down_end && along > Along && cross == 0.0) {
            const vec4 s = E(vec2(column, y));
            cross = s.g;
            along = s.r;
            y += 2.0 * sy;
        }
        const float down = y - sy * SearchOffset(cross, along, 0.5234375);
        const float du = Nearest(f[10] * up - py);
        const float dd = Nearest(f[10] * down - py);
        const vec2 k = Corner(du, dd);
        const float f1 = 1.0 - k.x * EO(vec2(u, up), 1, 0).g - k.y * EO(vec2(u, down), 1, 1).g;
        const float f2 = 1.0 - k.x * EO(vec2(u, up), -2, 0).g - k.y * EO(vec2(u, down), -2, 1).g;
        const float e1 = E(vec2(left0, up)).g;
        const float e2 = EO(vec2(left0, down), 0, 1).g;
        const vec4 a = A(Nearest(4.0 * e1) * 0.1 + sqrt(abs(du)) * Inv160 + Half160,
                         Nearest(4.0 * e2) * (16.0 * Inv560) + sqrt(abs(dd)) * Inv560 +
                             f[3] * Inv7 + Half560);
        w.z = a.r * clamp(f1, 0.0, 1.0);
        w.w = a.g * clamp(f2, 0.0, 1.0);
    }

    const vec4 o = vec4(Keep(w.x), Keep(w.y), Keep(w.z), Keep(w.w));
    frag_color = ExportOrder(o, floatBitsToUint(f[2]));
}
