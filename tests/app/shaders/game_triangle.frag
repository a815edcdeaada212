#version 450
// The window test's triangle on the device alone: magenta, as the game's pixel stage writes.
layout(location = 0) out vec4 colour;
void main() {
    colour = vec4(1.0, 0.0, 1.0, 1.0);
}
