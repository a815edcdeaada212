#version 450
#extension GL_GOOGLE_include_directive : require
// The game's fill of a target with one colour; the pipeline's write mask keeps the channels
// the game masks.

#include "host_pass_common.glsl"

layout(push_constant) uniform Params {
    float f[5];
};
layout(location = 0) out vec4 frag_color;

void main() {
    const vec4 o = vec4(Keep(f[0]), Keep(f[1]), Keep(f[2]), Keep(f[3]));
    frag_color = ExportOrder(o, floatBitsToUint(f[4]));
}
