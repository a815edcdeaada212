#version 450
// Writes location 0 alone: what reads location 1 after it reads what nothing writes.
layout(location = 0) out vec4 colour;
void main() {
    colour = vec4(float(gl_VertexIndex));
    gl_Position = vec4(0.0);
}
