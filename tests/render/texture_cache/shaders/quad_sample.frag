#version 450
// Each pixel samples the texel under it (the target and the texture are the same size).
layout(set = 0, binding = 0) uniform texture2D picture;
layout(set = 0, binding = 1) uniform sampler nearest;
layout(location = 0) out vec4 color;

void main() {
    color = texture(sampler2D(picture, nearest), gl_FragCoord.xy / vec2(textureSize(sampler2D(picture, nearest), 0)));
}
