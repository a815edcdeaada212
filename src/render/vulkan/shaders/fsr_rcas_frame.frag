#version 450
// FSR 1's RCAS as the last picture step of a frame: one full-screen triangle into the frame's
// UNORM view, in place of RCAS into an image of its own and the post-processing pass drawing
// the plain picture from it. Its input is the encoded picture (EASU's of the source's encoded
// bytes), and the view stores the encoded result as it is: nothing is decoded or encoded again.
// A CPU device then fills the frame's size once, not twice. SDR only: nothing is squared.
//
// The algorithm's licence is in fsr_rcas.glsl.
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

#include "fsr_rcas.glsl"

void main() {
    color = vec4(Rcas(uvec2(gl_FragCoord.xy)), 1.0);
}
