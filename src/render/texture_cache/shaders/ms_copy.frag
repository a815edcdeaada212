#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Sample i of the pixel takes sample i of the source pixel; a source with fewer samples gives
// sample i mod its count.
layout(set = 0, binding = 0) uniform texture2DMS source;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

void main() {
    color = texelFetch(source, ivec2(gl_FragCoord.xy), gl_SampleID % textureSamples(source));
}
