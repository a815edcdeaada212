#version 450

// Writes words[first + i] = (first + i) * 2654435761 ^ seed for i below count.
layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) buffer Words {
    uint words[];
};

layout(push_constant) uniform Pattern {
    uint first;
    uint count;
    uint seed;
};

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i < count) {
        words[first + i] = (first + i) * 2654435761u ^ seed;
    }
}
