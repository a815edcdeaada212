#version 450
// One triangle covering the whole target: vertices (0,0), (4,0), (0,4) in uv units of 0.5,
// so uv runs from 0 to 1 over the target.
layout(location = 0) out vec2 uv;

void main() {
    const vec2 p = vec2((gl_VertexIndex & 1) * 4, (gl_VertexIndex & 2) * 2);
    gl_Position = vec4(p.x - 1.0, p.y - 1.0, 0.0, 1.0);
    uv = p * 0.5;
}
