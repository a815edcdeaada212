#version 450
// The triangle scene's vertex stage on the device alone: the clip position from the buffer.
layout(location = 0) in vec4 position;
void main() {
    gl_Position = position;
}
