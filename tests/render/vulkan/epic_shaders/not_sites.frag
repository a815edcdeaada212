#version 450
// A G-buffer writer whose samples are none to sharpen: the input coordinate as loaded, an
// explicit bias, a cube and an array texture.
layout(location = 0) in vec2 in_uv;
layout(set = 0, binding = 0) uniform texture2D albedo;
layout(set = 0, binding = 1) uniform sampler smp;
layout(set = 0, binding = 2) uniform textureCube sky;
layout(set = 0, binding = 3) uniform texture2DArray layers;
layout(location = 0) out vec4 o0;
layout(location = 1) out vec4 o1;
layout(location = 2) out vec4 o2;
layout(location = 3) out vec4 o3;
layout(location = 4) out vec4 o4;
void main() {
    vec2 uv = in_uv * 2.0 + vec2(0.25);
    o0 = texture(sampler2D(albedo, smp), in_uv);
    o1 = texture(sampler2D(albedo, smp), uv, 0.5);
    o2 = texture(samplerCube(sky, smp), vec3(uv, 1.0));
    o3 = texture(sampler2DArray(layers, smp), vec3(uv, 1.0));
    o4 = vec4(textureQueryLod(sampler2D(albedo, smp), uv), 0.0, 1.0);
}
