#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Every sample of the pixel takes the source pixel.
layout(set = 0, binding = 0) uniform texture2D source;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

void main() {
    color = texelFetch(source, ivec2(gl_FragCoord.xy), 0);
}
