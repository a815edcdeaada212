#version 450
// One triangle over the whole viewport from the vertex index alone: vertices 0, 1, 2 at
// (-1, -1), (3, -1), (-1, 3), uv running 0 to 1 across the viewport.

layout(location = 0) out vec2 uv;

void main() {
    const vec2 pos = vec2(float((gl_VertexIndex & 1) << 2), float((gl_VertexIndex & 2) << 1));
    gl_Position = vec4(pos.x - 1.0, pos.y - 1.0, 0.0, 1.0);
    uv = pos * 0.5;
}
