#version 450
// The last picture step of a presented frame: decodes an sRGB-encoded source, sharpens,
// encodes for the display with its gamma and grades the colours. HDR output is a plain copy.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

layout(set = 0, binding = 0) uniform sampler2D texSampler;

// Set for the plain picture (SDR, no decode, sharpening or grading, the standard curve) into a
// target viewed in an sRGB format, which encodes what it stores: the sample is written as it
// is. Every step below is left out of that pipeline: a CPU device runs the steps of a branch
// under a mask whichever way the settings choose.
layout(constant_id = 0) const bool Plain = false;

layout(push_constant) uniform Settings {
    float gamma;
    uint hdr;
    uint srgb_input;
    float saturation;
    float vibrance;
    float contrast;
    float split_tone;
    float sharpen;
} pp;

const vec3 LumaWeights = vec3(0.2126, 0.7152, 0.0722);

float Luma(vec3 c) {
    return dot(c, LumaWeights);
}

vec3 degamma(vec3 x) {
    const vec3 low = x / 12.92;
    const vec3 high = pow(max(x + 0.055, 0.0) / 1.055, vec3(2.4));
    return mix(high, low, lessThan(x, vec3(0.040449936)));
}

// With gamma 1 this is the standard sRGB encoding. The colour is kept at 0 or above before the
// power (a half-float source may hold negative values), and the gamma is the caller's, kept in
// 0.1 .. 2.0, so the exponent stays finite and positive.
vec3 gamma(vec3 x) {
    const float g = clamp(pp.gamma, 0.1, 2.0);
    x = max(x, vec3(0.0));
    const vec3 low = x * 12.92 / g;
    const vec3 high = 1.055 * pow(x, vec3(1.0 / (3.4 - g))) - 0.055;
    return mix(high, low, lessThan(x, vec3(0.0031308)));
}

vec3 Fetch(vec2 at) {
    const vec3 c = texture(texSampler, at).rgb;
    return pp.srgb_input != 0u ? degamma(c) : c;
}

vec3 Sharpen(vec3 c) {
    const vec2 t = 1.0 / vec2(textureSize(texSampler, 0));
    const vec3 n = Fetch(uv + vec2(0.0, -t.y));
    const vec3 s = Fetch(uv + vec2(0.0, t.y));
    const vec3 e = Fetch(uv + vec2(t.x, 0.0));
    const vec3 w = Fetch(uv + vec2(-t.x, 0.0));
    const vec3 mn = min(c, min(min(n, s), min(e, w)));
    const vec3 mx = max(c, max(max(n, s), max(e, w)));
    const vec3 room = clamp(min(mn, 1.0 - mx) / max(mx, vec3(0.0001)), 0.0, 1.0);
    const float contrast = sqrt(max(Luma(mx), 0.0)) - sqrt(max(Luma(mn), 0.0));
    const float detail = smoothstep(0.02, 0.09, contrast);
    const vec3 amount = -sqrt(room) * mix(0.1, 0.165, pp.sharpen) * detail;
    const vec3 over = (mx - mn) * 0.15;
    const vec3 result = (c + (n + s + e + w) * amount) / (1.0 + 4.0 * amount);
    return clamp(result, max(mn - over, 0.0), min(mx + over, 1.0));
}

vec3 Grade(vec3 c) {
    const float l = Luma(c);
    c = mix(vec3(l), c, pp.saturation);
    const float chroma = max(c.r, max(c.g, c.b)) - min(c.r, min(c.g, c.b));
    c = mix(vec3(l), c, 1.0 + pp.vibrance * (1.0 - chroma));
    c = clamp(c, 0.0, 1.0);
    c = mix(c, c * c * (3.0 - 2.0 * c), pp.contrast);
    const float l2 = Luma(c);
    c += pp.split_tone * (vec3(-0.015, 0.0, 0.02) * (1.0 - l2) + vec3(0.02, 0.008, -0.015) * l2);
    return clamp(c, 0.0, 1.0);
}

void main() {
    vec4 color_linear = texture(texSampler, uv);
    if (Plain) {
        color = color_linear;
        return;
    }
    if (pp.hdr != 0u) {
        color = color_linear;
        return;
    }
    if (pp.srgb_input != 0u) {
        color_linear.rgb = degamma(color_linear.rgb);
    }
    if (pp.sharpen > 0.0) {
        color_linear.rgb = Sharpen(clamp(color_linear.rgb, 0.0, 1.0));
    }
    vec3 display = gamma(color_linear.rgb);
    if (pp.saturation != 1.0 || pp.vibrance != 0.0 || pp.contrast != 0.0 || pp.split_tone != 0.0) {
        display = Grade(display);
    }
    color = vec4(display, color_linear.a);
}
