#version 450
#extension GL_GOOGLE_include_directive : require
// The game's sum of four bloom levels at the game's weights: the two larger read bilinearly,
// the two smaller upsampled by a Catmull-Rom filter that reads black outside the level. The
// enhanced variant upsamples all four with cubic B-splines at scaled weights. The pipeline
// adds the target times the alpha (alpha written as 0).

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D level60;
layout(set = 0, binding = 1) uniform sampler2D level240;
layout(set = 0, binding = 2) uniform sampler2D level120;
layout(set = 0, binding = 3) uniform sampler2D level30;
layout(push_constant) uniform Params {
    float f[9];
};
// The effects choice of the process, the same as f[8] > 0: as a constant the pipeline carries
// only the variant it draws.
layout(constant_id = 0) const bool ENHANCED = false;
layout(location = 0) out vec4 frag_color;

vec3 Fetch(sampler2D image, ivec2 at) {
    const ivec2 size = textureSize(image, 0);
    if (any(lessThan(at, ivec2(0))) || any(greaterThanEqual(at, size))) {
        return vec3(0.0);
    }
    return texelFetch(image, at, 0).rgb;
}

vec3 CatmullRom(vec3 p0, vec3 p1, vec3 p2, vec3 p3, float t) {
    return p1 + 0.5 * t *
                    ((p2 - p0) + t * ((2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) +
                                      t * (3.0 * (p1 - p2) + p3 - p0)));
}

vec3 Bicubic(sampler2D image, vec2 x) {
    const ivec2 i = ivec2(x);
    const vec2 t = x - vec2(i);
    vec3 rows[4];
    for (int r = 0; r < 4; ++r) {
        const int y = i.y - 1 + r;
        rows[r] = CatmullRom(Fetch(image, ivec2(i.x - 1, y)), Fetch(image, ivec2(i.x, y)),
                             Fetch(image, ivec2(i.x + 1, y)), Fetch(image, ivec2(i.x + 2, y)),
                             t.x);
    }
    return CatmullRom(rows[0], rows[1], rows[2], rows[3], t.y);
}

vec4 SplineWeights(float t) {
    const vec4 n = vec4(1.0, 2.0, 3.0, 4.0) - t;
    const vec4 s = n * n * n;
    const float x = s.x;
    const float y = s.y - 4.0 * s.x;
    const float z = s.z - 4.0 * s.y + 6.0 * s.x;
    return vec4(x, y, z, 6.0 - x - y - z) / 6.0;
}

vec3 Smooth(sampler2D image, vec2 uv) {
    const vec2 size = vec2(textureSize(image, 0));
    const vec2 x = uv * size - 0.5;
    const vec4 wx = SplineWeights(fract(x).x);
    const vec4 wy = SplineWeights(fract(x).y);
    const vec4 c = floor(x).xxyy + vec4(-0.5, 1.5, -0.5, 1.5);
    const vec4 s = vec4(wx.x + wx.y, wx.z + wx.w, wy.x + wy.y, wy.z + wy.w);
    const vec4 o = (c + vec4(wx.y, wx.w, wy.y, wy.w) / s) / size.xxyy;
    const float sx = s.x / (s.x + s.y);
    const float sy = s.z / (s.z + s.w);
    return mix(mix(textureLod(image, vec2(o.y, o.w), 0.0).rgb,
                   textureLod(image, vec2(o.x, o.w), 0.0).rgb, sx),
               mix(textureLod(image, vec2(o.y, o.z), 0.0).rgb,
                   textureLod(image, vec2(o.x, o.z), 0.0).rgb, sx),
               sy);
}

vec3 SplineFetch(sampler2D image, vec2 uv) {
    const ivec2 size = textureSize(image, 0);
    const vec2 x = uv * vec2(size) - 0.5;
    const ivec2 i = ivec2(floor(x));
    const vec4 wx = SplineWeights(x.x - float(i.x));
    const vec4 wy = SplineWeights(x.y - float(i.y));
    vec3 sum = vec3(0.0);
    for (int r = 0; r < 4; ++r) {
        for (int k = 0; k < 4; ++k) {
            const ivec2 at = clamp(i + ivec2(k - 1, r - 1), ivec2(0), size - ivec2(1));
            sum += texelFetch(image, at, 0).rgb * wx[k] * wy[r];
        }
    }
    return sum;
}

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const vec2 coord = vec2(Lane(uv.x), uv.y);
    vec3 c;
    if (ENHANCED) {
        c = Smooth(level240, coord) * (1.12 * f[3]) + Smooth(level120, coord) * (0.95 * f[4]) +
            SplineFetch(level60, uv) * (0.85 * f[5]) + SplineFetch(level30, uv) * (1.1 * f[6]);
    } else {
        const vec2 size60 = vec2(textureSize(level60, 0));
        const vec2 size30 = vec2(textureSize(level30, 0));
        c = texture(level240, coord).rgb * f[3] + texture(level120, coord).rgb * f[4] +
            Bicubic(level60, uv * size60 - 0.5) * f[5] + Bicubic(level30, uv * size30 - 0.5) * f[6];
    }
    const vec4 v = vec4(Keep(c.r), Keep(c.g), Keep(c.b), Keep(f[7]));
    frag_color = ExportOrder(v, floatBitsToUint(f[2]));
}
