#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Each sample of the depth target takes one channel of the colour texel under the pixel.
// Four channels hold four samples' depths: sample i reads channel i mod 4, so 8 and 16 samples
// repeat the four.
layout(set = 0, binding = 0) uniform texture2D source;
layout(location = 0) in vec2 uv;

void main() {
    const ivec2 coord = ivec2(uv * vec2(textureSize(source, 0)));
    const vec4 texel = texelFetch(source, coord, 0);
    gl_FragDepth = texel[gl_SampleID & 3];
}
