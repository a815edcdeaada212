#version 450
// FidelityFX Super Resolution 1: EASU (edge-adaptive spatial upsampling), half precision.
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
//
// The filter works in binary16 arithmetic; positions and texture coordinates stay in single
// precision, as sampling needs them exact. Each 64-invocation group covers a 16 x 16 tile,
// four pixels an invocation.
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

// The low-precision reciprocal and reciprocal square root on binary16 bits: one integer
// subtraction, the same approximations as the single-precision ones.
float16_t PrxLoRcp(float16_t a) {
    return uint16BitsToFloat16(uint16_t(0x7784us) - float16BitsToUint16(a));
}
float16_t PrxLoRsq(float16_t a) {
    return uint16BitsToFloat16(uint16_t(0x59a3us) - (float16BitsToUint16(a) >> 1us));
}

f16vec4 GatherR(vec2 p) { return f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p, 0)); }
f16vec4 GatherG(vec2 p) { return f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p, 1)); }
f16vec4 GatherB(vec2 p) { return f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p, 2)); }

// Filtering of one tap: a Lanczos-2 approximation in the rotated, stretched direction.
void Tap(inout f16vec3 aC, inout float16_t aW, f16vec2 off, f16vec2 dir, f16vec2 len,
         float16_t lob, float16_t clp, f16vec3 c) {
    f16vec2 v;
    v.x = off.x * dir.x + off.y * dir.y;
    v.y = off.x * -dir.y + off.y * dir.x;
    v *= len;
    const float16_t d2 = min(v.x * v.x + v.y * v.y, clp);
    float16_t wB = float16_t(2.0 / 5.0) * d2 - float16_t(1.0);
    float16_t wA = lob * d2 - float16_t(1.0);
    wB *= wB;
    wA *= wA;
    wB = float16_t(25.0 / 16.0) * wB - float16_t(25.0 / 16.0 - 1.0);
    const float16_t w = wB * wA;
    aC += c * w;
    aW += w;
}

// Direction and edge length of one of the four bilinear corners.
void Set(inout f16vec2 dir, inout float16_t len, float16_t w, float16_t lA, float16_t lB,
         float16_t lC, float16_t lD, float16_t lE) {
    const float16_t dc = lD - lC;
    const float16_t cb = lC - lB;
    // The approximate reciprocal stays finite at 0 (no slope either side: no length).
    float16_t lenX = PrxLoRcp(max(abs(dc), abs(cb)));
    const float16_t dirX = lD - lB;
    dir.x += dirX * w;
    lenX = clamp(abs(dirX) * lenX, float16_t(0.0), float16_t(1.0));
    lenX *= lenX;
    len += lenX * w;
    const float16_t ec = lE - lC;
    const float16_t ca = lC - lA;
    float16_t lenY = PrxLoRcp(max(abs(ec), abs(ca)));
    const float16_t dirY = lE - lA;
    dir.y += dirY * w;
    lenY = clamp(abs(dirY) * lenY, float16_t(0.0), float16_t(1.0));
    lenY *= lenY;
    len += lenY * w;
}

f16vec3 Easu(uvec2 ip) {
    vec2 pp = vec2(ip) * uintBitsToFloat(Const0.xy) + uintBitsToFloat(Const0.zw);
    const vec2 fp = floor(pp);
    pp -= fp;
    const f16vec2 ppp = f16vec2(pp);
    //    b c
    //  e f g h
    //  i j k l
    //    n o
    const vec2 p0 = fp * uintBitsToFloat(Const1.xy) + uintBitsToFloat(Const1.zw);
    const vec2 p1 = p0 + uintBitsToFloat(Const2.xy);
    const vec2 p2 = p0 + uintBitsToFloat(Const2.zw);
    const vec2 p3 = p0 + uintBitsToFloat(Const3.xy);
    const f16vec4 bczzR = GatherR(p0), bczzG = GatherG(p0), bczzB = GatherB(p0);
    const f16vec4 ijfeR = GatherR(p1), ijfeG = GatherG(p1), ijfeB = GatherB(p1);
    const f16vec4 klhgR = GatherR(p2), klhgG = GatherG(p2), klhgB = GatherB(p2);
    const f16vec4 zzonR = GatherR(p3), zzonG = GatherG(p3), zzonB = GatherB(p3);
    // Luma times two.
    const float16_t half1 = float16_t(0.5);
    const f16vec4 bczzL = bczzB * half1 + (bczzR * half1 + bczzG);
    const f16vec4 ijfeL = ijfeB * half1 + (ijfeR * half1 + ijfeG);
    const f16vec4 klhgL = klhgB * half1 + (klhgR * half1 + klhgG);
    const f16vec4 zzonL = zzonB * half1 + (zzonR * half1 + zzonG);
    const float16_t bL = bczzL.x, cL = bczzL.y;
    const float16_t iL = ijfeL.x, jL = ijfeL.y, fL = ijfeL.z, eL = ijfeL.w;
    const float16_t kL = klhgL.x, lL = klhgL.y, hL = klhgL.z, gL = klhgL.w;
    const float16_t oL = zzonL.z, nL = zzonL.w;
    f16vec2 dir = f16vec2(0.0);
    float16_t len = float16_t(0.0);
    const float16_t one = float16_t(1.0);
    Set(dir, len, (one - ppp.x) * (one - ppp.y), bL, eL, fL, gL, jL);
    Set(dir, len, ppp.x * (one - ppp.y), cL, fL, gL, hL, kL);
    Set(dir, len, (one - ppp.x) * ppp.y, fL, iL, jL, kL, nL);
    Set(dir, len, ppp.x * ppp.y, gL, jL, kL, lL, oL);
    // The test for no direction in single precision: its threshold is below binary16's
    // normal range, where a device may flush.
    const vec2 dir32 = vec2(dir);
    const float dirR32 = dir32.x * dir32.x + dir32.y * dir32.y;
    const bool zro = dirR32 < 1.0 / 32768.0;
    const float16_t dirR = zro ? one : PrxLoRsq(float16_t(dirR32));
    dir.x = zro ? one : dir.x;
    dir *= f16vec2(dirR);
    len = len * half1;
    len *= len;
    const float16_t stretch =
        (dir.x * dir.x + dir.y * dir.y) * PrxLoRcp(max(abs(dir.x), abs(dir.y)));
    const f16vec2 len2 = f16vec2(one + (stretch - one) * len, one - half1 * len);
    const float16_t lob = half1 + float16_t((1.0 / 4.0 - 0.04) - 0.5) * len;
    const float16_t clp = PrxLoRcp(lob);
    const f16vec3 f3 = f16vec3(ijfeR.z, ijfeG.z, ijfeB.z);
    const f16vec3 g3 = f16vec3(klhgR.w, klhgG.w, klhgB.w);
    const f16vec3 j3 = f16vec3(ijfeR.y, ijfeG.y, ijfeB.y);
    const f16vec3 k3 = f16vec3(klhgR.x, klhgG.x, klhgB.x);
    const f16vec3 min4 = min(min(f3, g3), min(j3, k3));
    const f16vec3 max4 = max(max(f3, g3), max(j3, k3));
    f16vec3 aC = f16vec3(0.0);
    float16_t aW = float16_t(0.0);
    Tap(aC, aW, f16vec2(0.0, -1.0) - ppp, dir, len2, lob, clp, f16vec3(bczzR.x, bczzG.x, bczzB.x));
    Tap(aC, aW, f16vec2(1.0, -1.0) - ppp, dir, len2, lob, clp, f16vec3(bczzR.y, bczzG.y, bczzB.y));
    Tap(aC, aW, f16vec2(-1.0, 1.0) - ppp, dir, len2, lob, clp, f16vec3(ijfeR.x, ijfeG.x, ijfeB.x));
    Tap(aC, aW, f16vec2(0.0, 1.0) - ppp, dir, len2, lob, clp, j3);
    Tap(aC, aW, f16vec2(0.0, 0.0) - ppp, dir, len2, lob, clp, f3);
    Tap(aC, aW, f16vec2(-1.0, 0.0) - ppp, dir, len2, lob, clp, f16vec3(ijfeR.w, ijfeG.w, ijfeB.w));
    Tap(aC, aW, f16vec2(1.0, 1.0) - ppp, dir, len2, lob, clp, k3);
    Tap(aC, aW, f16vec2(2.0, 1.0) - ppp, dir, len2, lob, clp, f16vec3(klhgR.y, klhgG.y, klhgB.y));
    Tap(aC, aW, f16vec2(2.0, 0.0) - ppp, dir, len2, lob, clp, f16vec3(klhgR.z, klhgG.z, klhgB.z));
    Tap(aC, aW, f16vec2(1.0, 0.0) - ppp, dir, len2, lob, clp, g3);
    Tap(aC, aW, f16vec2(1.0, 2.0) - ppp, dir, len2, lob, clp, f16vec3(zzonR.z, zzonG.z, zzonB.z));
    Tap(aC, aW, f16vec2(0.0, 2.0) - ppp, dir, len2, lob, clp, f16vec3(zzonR.w, zzonG.w, zzonB.w));
    return min(max4, max(min4, aC * (one / aW)));
}

void Filter(uvec2 pos) {
    f16vec3 c = Easu(pos);
    if (Sample.x == 1u) {
        c *= c;
    }
    imageStore(OutputTexture, ivec2(pos), vec4(vec3(c), 1.0));
}

void main() {
    // The 8 x 8 remap of the group's 64 invocations, then four pixels 8 apart.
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
