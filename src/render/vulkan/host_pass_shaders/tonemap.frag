#version 450
#extension GL_GOOGLE_include_directive : require
// The game's tone mapping: the HDR frame looked up through a screen-space distortion, the
// bloom added, exposure, saturation, a luminance curve and the vignette, a rational filmic
// curve into [0, 1], one or two 3D grading tables and a dither; alpha holds the graded
// luminance. The enhanced variant adds colour fringes, a bloom halo, a highlight glow and the
// weather grade, with a weaker dither. Which of the paths a draw takes is known when its
// pipeline is made, so each is a specialisation constant rather than a branch on a parameter
// (a device that runs both sides of a branch under a mask then runs only the one taken).

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D distortion;
layout(set = 0, binding = 1) uniform sampler2D hdr;
layout(set = 0, binding = 2) uniform sampler2D bloom;
layout(set = 0, binding = 3) uniform sampler3D lut;
layout(set = 0, binding = 4) uniform sampler3D lut_blend;
layout(set = 0, binding = 5) uniform sampler2D noise;
layout(push_constant) uniform Params {
    float f[27];
};
layout(location = 0) out vec4 frag_color;
layout(constant_id = 0) const bool Enhanced = false;      // f[25] > 0
layout(constant_id = 1) const bool BlendTables = false;   // C(10) > 0
layout(constant_id = 2) const bool WeatherGrade = false;  // f[26] >= 0

const vec3 Luma = vec3(0.2126, 0.7152, 0.0722);

float C(int i) {
    return f[5 + i];
}

vec2 Coord(vec2 uv) {
    return vec2(Lane(uv.x), uv.y);
}

vec3 Filmic(vec3 x) {
    const vec3 num = (((8.468 * x + 1.0) * x - 0.002957) * x + 0.0001004) * x - 1.274e-07;
    const vec3 den = x * (((8.3604 * x + 1.8227) * x + 0.2189) * x - 0.002117) + 3.673e-05;
    return clamp(num / den, 0.0, 1.0);
}

float Peak(vec3 c) {
    return max(max(c.r, c.g), c.b);
}

float Least(vec3 c) {
    return min(min(c.r, c.g), c.b);
}

vec3 Halo(vec3 b) {
    const float peak = Peak(b);
    const float saturation = 1.0 - Least(b) / max(peak, 1e-05);
    return b * mix(0.95, 0.8, smoothstep(0.6, 0.95, saturation));
}

vec3 Glow(vec3 c) {
    const float peak = Peak(c);
    if (!(peak > 0.35)) {
        return c;
    }
    const float saturation = 1.0 - Least(c) / peak;
    const float amount = smoothstep(0.6, 0.95, saturation);
    const float over = (peak - 0.35) / 0.65;
    const float to = 0.35 + 0.75 * log2(1.0 + over) / 3.4594316;
    const float heat = smoothstep(0.2, 3.6, log2(peak));
    const vec3 hue = max(c / peak, vec3(0.02));
    const float red = clamp((hue.r - max(hue.g, hue.b)) * 1.5, 0.0, 1.0);
    const vec3 rise = mix(vec3(0.62), vec3(0.5, 0.82, 0.5), red);
    const vec3 o = pow(hue, 1.0 - rise * heat) * to;
    return mix(c, o, amount);
}

vec3 Weather(vec3 g, float rain) {
    const float l = dot(g, Luma);
    const float top = Peak(g);
    const float saturation = (top - Least(g)) / max(top, 0.0001);
    g = mix(vec3(l), g, 1.0 + 0.3 * (1.0 - 0.75 * rain) * (1.0 - saturation));
    const float high = smoothstep(0.35, 0.9, l);
    const float low = 1.0 - smoothstep(0.04, 0.38, l);
    g *= mix(vec3(1.0), vec3(1.055, 1.0, 0.93), high * (1.0 - rain));
    g *= mix(vec3(1.0), vec3(0.96, 0.995, 1.045), low * (1.0 - 0.4 * rain));
    g = mix(g, mix(vec3(l), g, 0.82) * vec3(0.955, 0.99, 1.06), 0.85 * rain);
    g = clamp(g, 0.0, 1.0);
    g = min(g * (1.0 + 0.18 * rain), vec3(1.0));
    g = pow(g, vec3(1.0 - 0.3 * rain));
    return mix(g, g * g * (3.0 - 2.0 * g), 0.14 - 0.11 * rain);
}

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(f[0], f[1]);
    const vec2 offset = texture(distortion, Coord(uv)).xy * C(8);
    vec3 colour;
    if (Enhanced) {
        const vec2 at = Coord(uv + offset * 1.5);
        vec3 frame = texture(hdr, at).rgb;
        if (dot(offset, offset) > 1e-08) {
            frame.r = texture(hdr, Coord(uv + offset * 1.46)).r;
            frame.b = texture(hdr, Coord(uv + offset * 1.54)).b;
        }
        colour = Glow(frame * C(0) + Halo(texture(bloom, at).rgb));
    } else {
        const vec2 at = Coord(uv + offset);
        colour = texture(hdr, at).rgb * C(0) + texture(bloom, at).rgb;
    }
    const float luma = dot(colour, Luma);
    vec3 c = max(colour + (luma - colour) * C(6), vec3(C(7) * luma));
    // A black pixel has no luminance to shape: it keeps its colour (0/0 would reach max).
    if (luma > 0.0) {
        if (C(1) > luma) {
            c *= C(3) * exp2(C(2) * log2(abs(luma))) / luma;
        } else {
            c *= C(5) * exp2(C(4) * log2(abs(luma))) / luma;
        }
    }
    const float t = clamp(C(18) * length((uv - vec2(0.5)) * vec2(C(16), C(17))) + C(19), 0.0, 1.0);
    c *= t * t * (1.0 - t) + t;
    const vec3 tone = Filmic(max(c, vec3(0.0)));
    vec3 graded = texture(lut, tone * C(12) + C(13)).rgb;
    if (BlendTables) {
        graded = mix(graded, texture(lut_blend, tone * C(14) + C(15)).rgb, C(10));
    }
    if (Enhanced && WeatherGrade) {
        graded = Weather(graded, f[26]);
    }
    const float graded_luma = dot(graded, Luma);
    const float dither = texture(noise, Coord(uv * vec2(f[3], f[4]))).r / 255.0 - 0.00196078443;
    const vec3 o = graded + dither * (1.0 - 0.75 * f[25]);
    const vec4 v = vec4(Keep(o.r), Keep(o.g), Keep(o.b), Keep(graded_luma));
    frag_color = ExportOrder(v, floatBitsToUint(f[2]));
}
