#version 450
// Takes location 0 of each vertex (an array of them) and hands on what resources.frag reads.
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
layout(location = 0) in vec4 colour_in[];
layout(location = 0) out vec4 colour;
layout(location = 1) flat out int index;
void main() {
    for (int i = 0; i < 3; ++i) {
        colour = colour_in[i];
        index = i;
        gl_Position = gl_in[i].gl_Position;
        EmitVertex();
    }
}
