#version 450
// The full-screen vertex shader's uv and a count of one per invocation; drawn with additive
// blending, blue counts how often each pixel was shaded.

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 frag_color;

void main() {
    frag_color = vec4(uv, 1.0, 0.0);
}
