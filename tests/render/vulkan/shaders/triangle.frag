#version 450
// The triangle scene's pixel stage on the device alone: (1, 0, 1, 1), as ps_colour writes.
layout(location = 0) out vec4 colour;
void main() {
    colour = vec4(1.0, 0.0, 1.0, 1.0);
}
