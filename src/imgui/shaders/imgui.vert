#version 450
// The overlay's draw data: positions in display pixels, turned into clip space by a scale and
// a translation.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 tex_coord;
layout(location = 2) in vec4 colour;

layout(push_constant) uniform Transform {
    vec2 scale;
    vec2 translate;
} transform;

layout(location = 0) out vec2 uv;
layout(location = 1) out vec4 tint;

void main() {
    uv = tex_coord;
    tint = colour;
    gl_Position = vec4(position * transform.scale + transform.translate, 0.0, 1.0);
}
