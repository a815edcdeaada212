#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_demote_to_helper_invocation : require
// The power lights on the scene: every G-buffer pixel lit by the lights the compute pass
// made, the strongest with a short shadow ray; added to the target, its alpha kept.

#include "host_pass_common.glsl"
#include "sparks_common.glsl"
#include "lights_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 6) uniform sampler2D scene_depth;
layout(set = 0, binding = 9) uniform sampler2D albedos;
layout(set = 0, binding = 10) uniform sampler2D normals;
layout(set = 0, binding = 11) uniform sampler2D opaque_depth;
layout(location = 0) out vec4 frag_color;

float Linear(float z) {
    return 1.0 / (depth_scale * z + depth_bias);
}

vec3 ToLinear3(vec3 c) {
    return vec3(ToLinear(c.r), ToLinear(c.g), ToLinear(c.b));
}

vec3 Normal(vec2 encoded) {
    const vec2 e = 2.0 * encoded - 1.0;
    const float z = 1.0 - abs(e.x) - abs(e.y);
    vec2 xy = e;
    if (z < 0.0) {
        const vec2 s = vec2(e.x >= 0.0 ? 1.0 : -1.0, e.y >= 0.0 ? 1.0 : -1.0);
        xy = s * (1.0 - abs(e.yx));
    }
    return normalize(vec3(xy, z));
}

void main() {
    const ivec2 pixel = ivec2(gl_FragCoord.xy);
    const float z = texelFetch(scene_depth, pixel, 0).x;
    if (z <= 0.0 || abs(texelFetch(opaque_depth, pixel, 0).x - z) > 1e-7 + 1e-5 * z) {
        demote;
    }
    const float w = Linear(z);
    if (w > 9000.0) {
        demote;
    }
    const vec3 eye = vec3(V(32), V(33), V(34));
    const mat3 rows = transpose(mat3(vec3(V(0), V(4), V(8)), vec3(V(1), V(5), V(9)),
                                     vec3(V(3), V(7), V(11))));
    const vec2 ndc = (gl_FragCoord.xy / target - vec2(V(38), V(39))) / vec2(V(36), V(37));
    const vec3 at = inverse(rows) * vec3(ndc * w, w);
    const vec3 v = normalize(at);

    const ivec2 gpix = ivec2(gl_FragCoord.xy * vec2(textureSize(albedos, 0)) / target);
    const vec3 n = Normal(texelFetch(normals, gpix, 0).xy);
    const vec3 albedo = ToLinear3(texelFetch(albedos, gpix, 0).rgb);

    vec3 diffuse = vec3(0.0), shine = vec3(0.0);
    vec3 strongest = vec3(0.0), strongest_shine = vec3(0.0), strongest_at = vec3(0.0);
    float most = 0.0;
    const uint lit = min(count, 64u);
    for (uint k = 0u; k < lit; ++k) {
        const Light light = lights[k];
        const vec3 d = (light.place.xyz - eye) - at;
        const float d2 = dot(d, d);
        const float reach2 = light.place.w * light.place.w;
        if (d2 > reach2) {
            continue;
        }
        const float fall = 1.0 - d2 / reach2;
        const float window = fall * fall;
        const vec3 l = d * inversesqrt(max(d2, 0.0001));
        const float size2 = light.colour.w;
        const float wrap = 0.45 * size2 / (size2 + d2);
        const float facing = clamp((dot(n, l) + wrap) / (1.0 + wrap), 0.0, 1.0);
        const vec3 here = light.colour.rgb * (window / (d2 + size2)) * facing;
        const vec3 h = normalize(l - v);
        const float gloss = pow(clamp(dot(n, h), 0.0, 1.0), 40.0);
        const float edge = 0.04 + 0.5 * pow(1.0 - clamp(dot(h, l), 0.0, 1.0), 5.0);
        const vec3 here_shine = 3.0 * here * gloss * edge;
        const float bright = max(here.r, max(here.g, here.b));
        if (bright > most) {
            diffuse += strongest;
            shine += strongest_shine;
            most = bright;
            strongest = here;
            strongest_shine = here_shine;
            strongest_at = d;
        } else {
            diffuse += here;
            shine += here_shine;
        }
    }
    if (most <= 0.0) {
        demote;
    }
    float through = 1.0;
    if (most > 0.004) {
        const uint turn = seed & 63u;
        const float noise = fract(52.982918 * fract(dot(gl_FragCoord.xy + 5.588 * float(turn),
                                                         vec2(0.06711056, 0.00583715))));
        const float distance_to = length(strongest_at);
        const float run = min(distance_to, 140.0);
        const vec3 to = strongest_at / max(distance_to, 0.001) * run * 0.8;
        for (uint k = 0u; k < 8u; ++k) {
            const float t = (float(k) + noise) / 8.0;
            const vec3 q = at + 1.5 * n + to * t * t;
            const vec3 c = rows * q;
            if (c.z < 12.0) {
                break;
            }
            const vec2 uv = (c.xy / c.z) * vec2(V(36), V(37)) + vec2(V(38), V(39));
            if (any(lessThan(uv, vec2(0.0))) || any(greaterThanEqual(uv, vec2(1.0)))) {
                break;
            }
            const float behind = c.z - Linear(texelFetch(scene_depth, ivec2(uv * target), 0).x);
            if (behind > 1.0 + 0.002 * c.z && behind < 22.0) {
                through = 0.2;
                break;
            }
        }
    }
    diffuse += strongest * through;
    shine += strongest_shine * through;
    vec3 c = albedo * diffuse + shine;
    const float top = max(c.r, max(c.g, c.b));
    c *= exp(-w / 7000.0) / (1.0 + 0.35 * top);
    c = any(isnan(c)) ? vec3(0.0) : min(c, vec3(8.0));
    frag_color = ExportOrder(vec4(c, 0.0), export_map);
}
