#version 450
// FidelityFX Super Resolution 1: RCAS (robust contrast-adaptive sharpening), half precision.
//
// Follows AMD's published FSR 1 algorithm (ffx_fsr1.h), whose licence is:
// Copyright (c) 2021 Advanced Micro Devices, Inc. All rights reserved.
// Permission is hereby granted, free of charge, to any person obtaining a copy of this software
// and associated documentation files (the "Software"), to deal in the Software without
// restriction, including without limitation the rights to use, copy, modify, merge, publish,
// distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the
// Software is furnished to do so, subject to the following conditions: The above copyright
// notice and this permission notice shall be included in all copies or substantial portions of
// the Software. THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
// IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A
// PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE
// LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR
// OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER
// DEALINGS IN THE SOFTWARE.
// Works in binary16 arithmetic; the sharpness is the binary16 pair of Const0.y.
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
layout(local_size_x = 64) in;

layout(set = 0, binding = 0) uniform texture2D InputTexture;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D OutputTexture;
layout(set = 0, binding = 2) uniform sampler InputSampler;

layout(push_constant) uniform const_buffer {
    uvec4 Const0;
    uvec4 Const1;
    uvec4 Const2;
    uvec4 Const3;
    uvec4 Sample;
};

// The most a lobe may take away, so that the resolve stays positive.
const float16_t RcasLimit = float16_t(0.25 - 1.0 / 16.0);
// The smallest normal binary16 value: divisors are kept from 0 with it.
const float16_t Tiny = float16_t(1.0 / 16384.0);

float16_t PrxMedRcp(float16_t a) {
    const float16_t b = uint16BitsToFloat16(uint16_t(0x778dus) - float16BitsToUint16(a));
    return b * (-b * a + float16_t(2.0));
}

f16vec3 Load(ivec2 p) {
    // Neighbours past the edge repeat the edge.
    const ivec2 size = textureSize(sampler2D(InputTexture, InputSampler), 0);
    return f16vec3(
        texelFetch(sampler2D(InputTexture, InputSampler), clamp(p, ivec2(0), size - 1), 0).rgb);
}

f16vec3 Rcas(uvec2 ip) {
    //    b
    //  d e f
    //    h
    const ivec2 sp = ivec2(ip);
    const f16vec3 b = Load(sp + ivec2(0, -1));
    const f16vec3 d = Load(sp + ivec2(-1, 0));
    const f16vec3 e = Load(sp);
    const f16vec3 f = Load(sp + ivec2(1, 0));
    const f16vec3 h = Load(sp + ivec2(0, 1));
    const f16vec3 mn4 = min(min(b, d), min(f, h));
    const f16vec3 mx4 = max(max(b, d), max(f, h));
    const f16vec2 peakC = f16vec2(1.0, -4.0);
    // A black ring would divide zero by zero, and so would a white one: the limits stay
    // numbers (no sharpening there).
    const f16vec3 hitMin = min(mn4, e) / max(float16_t(4.0) * mx4, f16vec3(Tiny));
    const f16vec3 hitMax =
        (peakC.x - max(mx4, e)) / min(float16_t(4.0) * mn4 + peakC.y, f16vec3(-Tiny));
    const f16vec3 lobeRGB = max(-hitMin, hitMax);
    const float16_t lobe =
        max(-RcasLimit, min(max(lobeRGB.r, max(lobeRGB.g, lobeRGB.b)), float16_t(0.0))) *
        unpackFloat2x16(Const0.y).x;
    const float16_t rcpL = PrxMedRcp(float16_t(4.0) * lobe + float16_t(1.0));
    return (lobe * b + lobe * d + lobe * h + lobe * f + e) * rcpL;
}

void Filter(uvec2 pos) {
    f16vec3 c = Rcas(pos);
    if (Sample.x == 1u) {
        c *= c;
    }
    imageStore(OutputTexture, ivec2(pos), vec4(vec3(c), 1.0));
}

void main() {
    const uint a = gl_LocalInvocationID.x;
    uvec2 gxy = uvec2(bitfieldExtract(a, 1, 3), bitfieldInsert(bitfieldExtract(a, 3, 3), a, 0, 1));
    gxy += gl_WorkGroupID.xy << 4u;
    Filter(gxy);
    gxy.x += 8u;
    Filter(gxy);
    gxy.y += 8u;
    Filter(gxy);
    gxy.x -= 8u;
    Filter(gxy);
}
