#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_demote_to_helper_invocation : require
// A spark's streak: a soft line with a bright core, fading towards its tail and where it
// nears the scene in front of it; hidden behind the scene.

#include "host_pass_common.glsl"
#include "sparks_common.glsl"

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 6) uniform sampler2D scene_depth;

layout(location = 0) in vec2 across;
layout(location = 1) flat in vec3 colour;
layout(location = 2) flat in vec4 shape;
layout(location = 0) out vec4 frag_color;

void main() {
    const float there = texelFetch(scene_depth, ivec2(gl_FragCoord.xy), 0).x;
    const float front =
        1.0 / (depth_scale * there + depth_bias) - 1.0 / (depth_scale * gl_FragCoord.z + depth_bias);
    if (front <= 0.0) {
        demote;
    }
    const float over = max(abs(across.y) - shape.y, 0.0);
    const float d2 = across.x * across.x + over * over;
    float light = (exp(-2.2 * d2) + 0.35 * exp(-0.8 * d2)) * smoothstep(4.8, 3.2, d2);
    light *= mix(1.0, smoothstep(-1.2, 1.0, across.y / (shape.y + 1.0)), min(shape.y, 1.0));
    const vec4 o = vec4(colour * light * clamp(0.25 * front, 0.0, 1.0), 0.0);
    frag_color = ExportOrder(o, export_map);
}
