#version 450
// The window test's triangle on the device alone: the clip position from the buffer, the
// game's own vertex floats.
layout(location = 0) in vec4 position;
void main() {
    gl_Position = position;
}
