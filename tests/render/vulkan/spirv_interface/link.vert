#version 450
// Writes what resources.frag and link.geom read.
layout(location = 0) out vec4 colour;
layout(location = 1) flat out int index;
void main() {
    colour = vec4(float(gl_VertexIndex));
    index = gl_VertexIndex;
    gl_Position = vec4(0.0);
}
