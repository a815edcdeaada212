#version 450
// The game's mesh with its positions decoded here from the raw vertex bytes (three 32-bit
// floats, or three of four 16-bit integers), so one pipeline serves every accepted format.

layout(set = 0, binding = 7, std430) readonly buffer Vertices {
    uint words[];
};
layout(push_constant) uniform Params {
    float f[32];
};

uint Word(uint index) {
    return words[index];
}

uint Half(uint byte_offset) {
    const uint word = Word(byte_offset >> 2);
    return (byte_offset & 2u) != 0u ? word >> 16 : word & 0xFFFFu;
}

uint Extend(uint v, bool is_signed) {
    return is_signed ? uint(bitfieldExtract(int(v), 0, 16)) : v;
}

float Decode(uint v) {
    return float(int(v * 2u + 1u)) / 65535.0;
}

void main() {
    const uint start = floatBitsToUint(f[16]) + uint(gl_VertexIndex) * floatBitsToUint(f[17]);
    const uint format = floatBitsToUint(f[19]);
    // A vertex that does not lie wholly inside the binding gets a zero position (its
    // triangles are dropped), whatever index the game's index buffer holds.
    const uint last_byte = start + (format == 1u ? 11u : 5u);
    if (last_byte < start || (last_byte >> 2) >= uint(words.length())) {
        gl_Position = vec4(0.0);
        return;
    }
    float x, y, z;
    if (format == 1u) {
        x = uintBitsToFloat(Word(start >> 2));
        y = uintBitsToFloat(Word((start >> 2) + 1u));
        z = uintBitsToFloat(Word((start >> 2) + 2u));
    } else {
        const bool is_signed = format == 2u;
        x = Decode(Extend(Half(start), is_signed));
        y = Decode(Extend(Half(start + 2u), is_signed));
        z = Decode(Extend(Half(start + 4u), is_signed));
    }
    precise float px = f[0] * x + (f[4] * y + (f[8] * z + f[12]));
    precise float py = f[1] * x + (f[5] * y + (f[9] * z + f[13]));
    precise float pz = f[2] * x + (f[6] * y + (f[10] * z + f[14]));
    precise float pw = f[3] * x + (f[7] * y + (f[11] * z + f[15]));
    gl_Position = vec4(px, py, pz, pw);
}
