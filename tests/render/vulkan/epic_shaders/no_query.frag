#version 450
// A G-buffer writer without the image-query capability.
layout(location = 0) in vec2 in_uv;
layout(set = 0, binding = 0) uniform texture2D albedo;
layout(set = 0, binding = 1) uniform sampler smp;
layout(location = 0) out vec4 o0;
layout(location = 1) out vec4 o1;
layout(location = 2) out vec4 o2;
layout(location = 3) out vec4 o3;
layout(location = 4) out vec4 o4;
void main() {
    vec2 uv = in_uv * 2.0 + vec2(0.25);
    o0 = texture(sampler2D(albedo, smp), uv);
    o1 = o2 = o3 = o4 = vec4(0.5);
}
