#version 450
// FSR 1's EASU in single precision as one full-screen triangle into a half-float image of the
// output size. A CPU device draws a triangle's pixels in tiles, each tile's stores together;
// the compute pass's image stores go one pixel at a time.
//
// The algorithm's licence is in fsr_easu.glsl.
layout(location = 0) out vec4 color;

layout(set = 0, binding = 0) uniform texture2D InputTexture;
layout(set = 0, binding = 2) uniform sampler InputSampler;

layout(push_constant) uniform const_buffer {
    uvec4 Const0;
    uvec4 Const1;
    uvec4 Const2;
    uvec4 Const3;
    uvec4 Sample;
};

#include "fsr_easu.glsl"

void main() {
    vec3 c = Easu(uvec2(gl_FragCoord.xy));
    if (Sample.x == 1u) {
        c *= c;
    }
    color = vec4(c, 1.0);
}
