#version 450
#extension GL_GOOGLE_include_directive : require
// The game's anti-aliasing neighbourhood blend: the pixel's and its right and lower
// neighbours' weights choose a blend across or along, two bilinear samples of the colour are
// mixed in linear light and two of the motion as they are. Output 0 takes the colour with the
// motion's length, output 1 the length alone.

#include "host_pass_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D weights;
layout(set = 0, binding = 1) uniform sampler2D motion_point;
layout(set = 0, binding = 2) uniform sampler2D motion_linear;
layout(set = 0, binding = 3) uniform sampler2D colour_point;
layout(set = 0, binding = 4) uniform sampler2D colour_linear;
layout(push_constant) uniform Params {
    float f[6];
} p;
layout(location = 0) out vec4 frag_color0;
layout(location = 1) out vec4 frag_color1;

void main() {
    const vec2 uv = gl_FragCoord.xy * vec2(p.f[0], p.f[1]);
    const float step_x = p.f[4];
    const float step_y = p.f[5];
    const float right_x = step_x + uv.x;
    const float below_y = step_y + uv.y;
    const vec4 here = texture(weights, vec2(Lane(uv.x), uv.y));
    const float right = texture(weights, vec2(Lane(right_x), uv.y)).w;
    const float below = texture(weights, vec2(Lane(uv.x), below_y)).y;
    const float sum = ((here.x + right) + below) + here.z;
    float r, g, b, len;
    if (sum < 1e-5) {
        const vec2 m = textureLod(motion_point, uv, 0.0).xy;
        const vec3 c = textureLod(colour_point, uv, 0.0).rgb;
        precise float len2 = m.y * m.y + m.x * m.x;
        len = sqrt(len2);
        r = c.r;
        g = c.g;
        b = c.b;
    } else {
        const bool across = max(right, here.z) > max(here.x, below);
        const float w_ahead = across ? right : below;
        const float w_behind = across ? here.z : here.x;
        precise float ax = uv.x + step_x * (across ? right : 0.0);
        precise float ay = uv.y + step_y * (across ? 0.0 : below);
        precise float bx = uv.x - step_x * (across ? here.z : 0.0);
        precise float by = uv.y - step_y * (across ? 0.0 : here.x);
        const vec3 ca = textureLod(colour_linear, vec2(ax, ay), 0.0).rgb;
        const vec3 cb = textureLod(colour_linear, vec2(bx, by), 0.0).rgb;
        const vec2 ma = textureLod(motion_linear, vec2(ax, ay), 0.0).xy;
        const vec2 mb = textureLod(motion_linear, vec2(bx, by), 0.0).xy;
        const float total = w_ahead + w_behind;
        const float inv = 1.0 / total;
        precise float ka = inv * w_ahead;
        precise float kb = inv * w_behind;
        precise float lr = kb * ToLinear(cb.r) + ToLinear(ca.r) * ka;
        precise float lg = kb * ToLinear(cb.g) + ToLinear(ca.g) * ka;
        precise float lb = kb * ToLinear(cb.b) + ToLinear(ca.b) * ka;
        precise float mx = kb * mb.x + ma.x * ka;
        precise float my = kb * mb.y + ma.y * ka;
        precise float len2 = my * my + mx * mx;
        len = sqrt(len2);
        r = ToSrgb(lr);
        g = ToSrgb(lg);
        b = ToSrgb(lb);
    }
    frag_color0 = ExportOrder(vec4(Keep(r), Keep(g), Keep(b), Keep(len)), floatBitsToUint(p.f[2]));
    frag_color1 = ExportOrder(vec4(Keep(len), Keep(len), 0.0, 0.0), floatBitsToUint(p.f[3]));
}
