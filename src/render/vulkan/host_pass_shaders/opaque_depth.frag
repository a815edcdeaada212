#version 450
// The scene depth before the water, copied texel for texel into a float image.

layout(origin_upper_left) in vec4 gl_FragCoord;
layout(set = 0, binding = 0) uniform sampler2D depth;
layout(push_constant) uniform Params {
    float unused;
};
layout(location = 0) out float o;

void main() {
    o = texelFetch(depth, ivec2(gl_FragCoord.xy), 0).r;
}
