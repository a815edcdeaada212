#version 450
// The scene copy's mesh drawn the usual way, for comparison: positions decoded on the CPU and
// read through vertex input, the same matrix sums as the mesh pass's own vertex shader.

layout(location = 0) in vec3 position;
layout(push_constant) uniform Params {
    float f[32];
};

void main() {
    const float x = position.x, y = position.y, z = position.z;
    precise float px = f[0] * x + (f[4] * y + (f[8] * z + f[12]));
    precise float py = f[1] * x + (f[5] * y + (f[9] * z + f[13]));
    precise float pz = f[2] * x + (f[6] * y + (f[10] * z + f[14]));
    precise float pw = f[3] * x + (f[7] * y + (f[11] * z + f[15]));
    gl_Position = vec4(px, py, pz, pw);
}
