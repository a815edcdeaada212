#version 450
// Reads two of the four components written at location 0.
layout(location = 0) in vec2 colour;
layout(location = 0) out vec4 target;
void main() {
    target = vec4(colour, 0.0, 1.0);
}
