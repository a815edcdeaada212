#version 450
// Every kind of descriptor the layouts hold, a push-constant block of 84 bytes, and two inputs.
layout(set = 0, binding = 0) buffer Data { uint words[]; } data;
layout(set = 0, binding = 2) uniform texture2D images[3];
layout(set = 0, binding = 5) uniform sampler linear_sampler;
layout(set = 0, binding = 6) uniform Block { vec4 v; } block;
layout(push_constant) uniform Push { vec4 a; mat4 m; float tail; } push;
layout(location = 0) in vec4 colour;
layout(location = 1) flat in int index;
layout(location = 0) out vec4 target;
void main() {
    target = colour + texture(sampler2D(images[index], linear_sampler), vec2(0.5)) + block.v +
             push.a + push.m[1] + push.tail + float(data.words[0]);
}
