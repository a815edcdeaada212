#version 450
// The exposure meter: each workgroup measures one tile of every fourth pixel, weighting the
// log luminance of the bloom and the frame towards the screen's centre, and writes the tile's
// sum to the result buffer. The resources are those of the game's own shader, in its order.

layout(local_size_x = 32, local_size_y = 18, local_size_z = 1) in;

layout(push_constant) uniform AuxData {
    float xoffset;
    float yoffset;
    float xscale;
    float yscale;
    uvec4 buf_offsets0;
    uvec4 buf_offsets1;
    uvec2 buf_offsets2;
    float jitter_x;
    float jitter_y;
} aux;

layout(set = 0, binding = 0, std430) readonly buffer Constants { uint words[]; } constants;
layout(set = 0, binding = 1, std430) writeonly buffer Result { uint words[]; } result;
layout(set = 0, binding = 2, std430) readonly buffer UserData { uint words[]; } user_data;
layout(set = 0, binding = 3) uniform texture2D bloom;
layout(set = 0, binding = 4) uniform texture2D frame;
layout(set = 0, binding = 5) uniform sampler linear_clamp;

shared float sums[576];

uint ConstantBase() {
    return (aux.buf_offsets0.x & 0xFFu) / 4u;
}
float C(uint i) {
    return uintBitsToFloat(constants.words[ConstantBase() + i]);
}
int I(uint i) {
    return int(constants.words[ConstantBase() + i]);
}

void main() {
    const uint t = gl_LocalInvocationID.y * 32u + gl_LocalInvocationID.x;
    const ivec2 pixel = (ivec2(gl_WorkGroupID.xy) * ivec2(32, 18) +
                         ivec2(gl_LocalInvocationID.xy)) * 4 + ivec2(1, 1);
    const ivec2 size = ivec2(I(8), I(9));
    precise float value = 0.0;
    if (pixel.x < size.x && pixel.y < size.y) {
        precise vec2 uv = vec2(C(10) * float(pixel.x), C(11) * float(pixel.y));
        const vec3 b = textureLodOffset(sampler2D(bloom, linear_clamp), uv, 0.0, ivec2(1, 1)).rgb;
        const vec3 f = textureLod(sampler2D(frame, linear_clamp), uv, 0.0).rgb;
        precise float luminance = dot(vec3(C(0), C(1), C(2)), b) + dot(vec3(C(4), C(5), C(6)), f);
        precise vec2 d = abs(vec2(size / 2) - vec2(pixel)) * vec2(C(12), C(13));
        precise float weight = 1.0 / exp2(uintBitsToFloat(0x3338AA3Bu) * dot(d, d));
        value = log(max(uintBitsToFloat(0x38D1B717u), luminance)) * C(14) * weight *
                uintBitsToFloat(0x37C4D9FBu);
    }
    sums[t] = value;
    barrier();
    for (uint h = 288u; h >= 9u; h /= 2u) {
        if (t < h) {
            sums[t] += sums[t + h];
        }
        barrier();
    }
    for (uint h = 4u; h >= 1u; h /= 2u) {
        if (t < h) {
            sums[t] += sums[t + h];
        }
        barrier();
    }
    if (t == 0u) {
        const uint g = gl_WorkGroupID.x + uint(I(15)) * gl_WorkGroupID.y;
        if (user_data.words[26] > g) {
            result.words[g + ((aux.buf_offsets0.x >> 8) & 0xFFu) / 4u] =
                floatBitsToUint(sums[0] + sums[8]);
        }
    }
}
