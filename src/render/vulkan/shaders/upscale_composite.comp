#version 450
// The upscaled scene with the game's HUD laid over it, at output resolution. The HUD layer is
// the game's colour target at render size, drawn over a low-resolution copy of the scene (the
// layer base) or over a cleared target; the full-size HUD holds the HUD draws rasterised at
// output size. The result is written linear, red and blue swapped, alpha 1: the game keeps
// its colour targets in the display buffer's byte order (blue first) in images read as RGBA,
// and the swap gives the post-processing pass the colour in its own order.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform texture2D hud_layer;
layout(set = 0, binding = 1) uniform texture2D scene;
layout(set = 0, binding = 2, rgba16f) uniform writeonly image2D frame_out;
layout(set = 0, binding = 3) uniform sampler linear_sampler;
layout(set = 0, binding = 4) uniform texture2D layer_base;
layout(set = 0, binding = 5) uniform texture2D hud_full;

layout(push_constant) uniform Mode {
    uint with_base;
    float sharpness;
    uint with_hud_full;
};

vec3 SrgbToLinear(vec3 c) {
    return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
}

vec3 Scene(ivec2 p, ivec2 size) {
    return texelFetch(sampler2D(scene, linear_sampler), clamp(p, ivec2(0), size - 1), 0).rgb;
}

float Luma(vec3 c) {
    return dot(c, vec3(0.5, 1.0, 0.5));
}

// A light contrast-adaptive sharpening of the upscaled scene (a cross of four neighbours),
// held back where the centre differs from its neighbours like noise.
vec3 SharpenedScene(ivec2 p, ivec2 size) {
    vec3 e = Scene(p, size);
    if (sharpness <= 0.0) {
        return e;
    }
    vec3 b = Scene(p + ivec2(0, -1), size);
    vec3 d = Scene(p + ivec2(-1, 0), size);
    vec3 f = Scene(p + ivec2(1, 0), size);
    vec3 h = Scene(p + ivec2(0, 1), size);
    vec3 mn4 = min(min(b, d), min(f, h));
    vec3 mx4 = max(max(b, d), max(f, h));
    vec3 hit_min = min(mn4, e) / max(4.0 * mx4, vec3(1.0 / 255.0));
    vec3 hit_max = (1.0 - max(mx4, e)) / min(4.0 * mn4 - 4.0, vec3(-1.0 / 255.0));
    vec3 lobe3 = max(-hit_min, hit_max);
    float lb = Luma(b);
    float ld = Luma(d);
    float le = Luma(e);
    float lf = Luma(f);
    float lh = Luma(h);
    float range = max(max(max(lb, ld), max(lf, lh)), le) - min(min(min(lb, ld), min(lf, lh)), le);
    float noise = clamp(abs(0.25 * (lb + ld + lf + lh) - le) / max(range, 0.0001), 0.0, 1.0);
    float lobe = max(-0.1875, min(max(max(lobe3.r, lobe3.g), lobe3.b), 0.0)) * sharpness *
                 (1.0 - 0.5 * noise);
    return clamp((lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0), 0.0, 1.0);
}

vec4 LayerTexel(ivec2 p, ivec2 layer_size, bool from_base) {
    ivec2 q = clamp(p, ivec2(0), layer_size - 1);
    return from_base ? texelFetch(sampler2D(layer_base, linear_sampler), q, 0)
                     : texelFetch(sampler2D(hud_layer, linear_sampler), q, 0);
}

vec4 LayerTap(vec2 p, bool from_base) {
    return from_base ? textureLod(sampler2D(layer_base, linear_sampler), p, 0.0)
                     : textureLod(sampler2D(hud_layer, linear_sampler), p, 0.0);
}

// The layer at output resolution: exact texels when the sizes match, else a 9-tap Catmull-Rom
// filter held within the four nearest texels (no ringing past the HUD's own colours).
vec4 SampleLayer(vec2 uv, ivec2 layer_size, bool scaled, bool from_base) {
    vec2 texel = uv * vec2(layer_size) - 0.5;
    vec2 base = floor(texel);
    if (!scaled) {
        return LayerTexel(ivec2(base + 0.5), layer_size, from_base);
    }
    vec2 t = texel - base;
    vec2 w0 = t * (-0.5 + t * (1.0 - 0.5 * t));
    vec2 w1 = 1.0 + t * t * (-2.5 + 1.5 * t);
    vec2 w2 = t * (0.5 + t * (2.0 - 1.5 * t));
    vec2 w3 = t * t * (-0.5 + 0.5 * t);
    vec2 w12 = w1 + w2;
    vec2 inv = 1.0 / vec2(layer_size);
    vec2 p0 = (base - 0.5) * inv;
    vec2 p3 = (base + 2.5) * inv;
    vec2 p12 = (base + 0.5 + w2 / w12) * inv;
    vec2 xs[3] = vec2[3](vec2(p0.x, w0.x), vec2(p12.x, w12.x), vec2(p3.x, w3.x));
    vec2 ys[3] = vec2[3](vec2(p0.y, w0.y), vec2(p12.y, w12.y), vec2(p3.y, w3.y));
    vec4 sum = vec4(0.0);
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            sum += LayerTap(vec2(xs[i].x, ys[j].x), from_base) * xs[i].y * ys[j].y;
        }
    }
    ivec2 i0 = ivec2(base);
    vec4 a = LayerTexel(i0, layer_size, from_base);
    vec4 b = LayerTexel(i0 + ivec2(1, 0), layer_size, from_base);
    vec4 c = LayerTexel(i0 + ivec2(0, 1), layer_size, from_base);
    vec4 d = LayerTexel(i0 + ivec2(1, 1), layer_size, from_base);
    return clamp(sum, min(min(a, b), min(c, d)), max(max(a, b), max(c, d)));
}

// How much the HUD layer differs from the layer base around uv: 0 where the game drew nothing
// over the scene copy, 1 where it drew.
float Changed(vec2 uv, ivec2 layer_size) {
    vec2 texel = uv * vec2(layer_size) - 0.5;
    ivec2 i = ivec2(floor(texel));
    vec2 t = texel - floor(texel);
    float m[4];
    for (int k = 0; k < 4; ++k) {
        ivec2 q = clamp(i + ivec2(k & 1, k >> 1), ivec2(0), layer_size - 1);
        vec3 diff = abs(texelFetch(sampler2D(hud_layer, linear_sampler), q, 0).rgb -
                        texelFetch(sampler2D(layer_base, linear_sampler), q, 0).rgb);
        m[k] = smoothstep(1.0 / 255.0, 4.0 / 255.0, max(max(diff.r, diff.g), diff.b));
    }
    return mix(mix(m[0], m[1], t.x), mix(m[2], m[3], t.x), t.y);
}

void main() {
    ivec2 pos = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = imageSize(frame_out);
    if (any(greaterThanEqual(pos, size))) {
        return;
    }
    ivec2 layer_size = textureSize(sampler2D(hud_layer, linear_sampler), 0);
    bool scaled = any(notEqual(layer_size, size));
    vec2 uv = (vec2(pos) + 0.5) / vec2(size);
    vec4 hud = SampleLayer(uv, layer_size, scaled, false);
    vec3 base = SharpenedScene(pos, size);
    vec3 colour;
    if (with_base != 0u) {
        float changed = Changed(uv, layer_size);
        if (changed > 0.0) {
            vec3 start = SampleLayer(uv, layer_size, scaled, true).rgb;
            vec3 diff = abs(hud.rgb - start);
            float opaque = smoothstep(0.1, 0.35, max(max(diff.r, diff.g), diff.b));
            colour = clamp(mix(base, hud.rgb + (base - start) * (1.0 - opaque), changed), 0.0, 1.0);
        } else {
            colour = base;
        }
    } else {
        colour = clamp(hud.rgb + base * (1.0 - hud.a), 0.0, 1.0);
    }
    if (with_hud_full != 0u) {
        vec4 full = texelFetch(sampler2D(hud_full, linear_sampler), pos, 0);
        colour = clamp(full.rgb + colour * (1.0 - full.a), 0.0, 1.0);
    }
    imageStore(frame_out, pos, vec4(SrgbToLinear(colour.bgr), 1.0));
}
