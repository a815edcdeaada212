#version 450
// FSR 1's EASU in single precision as one full-screen triangle into a half-float image of the
// output size. A CPU device draws a triangle's pixels in tiles, each tile's stores together;
// a compute pass's image stores go one pixel at a time (EASU as such a pass took about twice as
// long here).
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

layout(location = 0) out vec4 color;

layout(set = 0, binding = 0) uniform texture2D InputTexture;
layout(set = 0, binding = 2) uniform sampler InputSampler;

layout(push_constant) uniform const_buffer {
    uvec4 Const0;
    uvec4 Const1;
    uvec4 Const2;
    uvec4 Const3;
    uvec4 Sample;
};

float PrxLoRcp(float a) {
    return uintBitsToFloat(0x7ef07ebbu - floatBitsToUint(a));
}
float PrxLoRsq(float a) {
    return uintBitsToFloat(0x5f347d74u - (floatBitsToUint(a) >> 1u));
}

// One texel of the 12-texel footprint, clamped to the edge as the sampler clamps. The texels
// are read one by one rather than gathered a channel at a time: a CPU device reads (and
// decodes) every texel of a gather in full, four times over for the three channels.
vec3 Texel(ivec2 at, ivec2 last) {
    return texelFetch(sampler2D(InputTexture, InputSampler), clamp(at, ivec2(0), last), 0).rgb;
}

// Filtering of one tap: a Lanczos-2 approximation in the rotated, stretched direction.
void Tap(inout vec3 aC, inout float aW, vec2 off, vec2 dir, vec2 len, float lob, float clp,
         vec3 c) {
    vec2 v;
    v.x = off.x * dir.x + off.y * dir.y;
    v.y = off.x * -dir.y + off.y * dir.x;
    v *= len;
    const float d2 = min(v.x * v.x + v.y * v.y, clp);
    float wB = 2.0 / 5.0 * d2 - 1.0;
    float wA = lob * d2 - 1.0;
    wB *= wB;
    wA *= wA;
    wB = 25.0 / 16.0 * wB - (25.0 / 16.0 - 1.0);
    const float w = wB * wA;
    aC += c * w;
    aW += w;
}

// Direction and edge length of one of the four bilinear corners.
void Set(inout vec2 dir, inout float len, float w, float lA, float lB, float lC, float lD,
         float lE) {
    const float dc = lD - lC;
    const float cb = lC - lB;
    float lenX = PrxLoRcp(max(abs(dc), abs(cb)));
    const float dirX = lD - lB;
    dir.x += dirX * w;
    lenX = clamp(abs(dirX) * lenX, 0.0, 1.0);
    lenX *= lenX;
    len += lenX * w;
    const float ec = lE - lC;
    const float ca = lC - lA;
    float lenY = PrxLoRcp(max(abs(ec), abs(ca)));
    const float dirY = lE - lA;
    dir.y += dirY * w;
    lenY = clamp(abs(dirY) * lenY, 0.0, 1.0);
    lenY *= lenY;
    len += lenY * w;
}

vec3 Easu(uvec2 ip) {
    vec2 pp = vec2(ip) * uintBitsToFloat(Const0.xy) + uintBitsToFloat(Const0.zw);
    const vec2 fp = floor(pp);
    pp -= fp;
    //    b c
    //  e f g h
    //  i j k l
    //    n o
    // The texels the algorithm's four gathers cover, f at fp, in the gathers' channel order.
    const ivec2 f0 = ivec2(fp);
    const ivec2 last = textureSize(sampler2D(InputTexture, InputSampler), 0) - 1;
    const vec3 b = Texel(f0 + ivec2(0, -1), last), c = Texel(f0 + ivec2(1, -1), last);
    const vec3 e = Texel(f0 + ivec2(-1, 0), last), f = Texel(f0, last);
    const vec3 g = Texel(f0 + ivec2(1, 0), last), h = Texel(f0 + ivec2(2, 0), last);
    const vec3 i = Texel(f0 + ivec2(-1, 1), last), j = Texel(f0 + ivec2(0, 1), last);
    const vec3 k = Texel(f0 + ivec2(1, 1), last), l = Texel(f0 + ivec2(2, 1), last);
    const vec3 n = Texel(f0 + ivec2(0, 2), last), o = Texel(f0 + ivec2(1, 2), last);
    const vec4 bczzR = vec4(b.r, c.r, 0.0, 0.0), bczzG = vec4(b.g, c.g, 0.0, 0.0),
               bczzB = vec4(b.b, c.b, 0.0, 0.0);
    const vec4 ijfeR = vec4(i.r, j.r, f.r, e.r), ijfeG = vec4(i.g, j.g, f.g, e.g),
               ijfeB = vec4(i.b, j.b, f.b, e.b);
    const vec4 klhgR = vec4(k.r, l.r, h.r, g.r), klhgG = vec4(k.g, l.g, h.g, g.g),
               klhgB = vec4(k.b, l.b, h.b, g.b);
    const vec4 zzonR = vec4(0.0, 0.0, o.r, n.r), zzonG = vec4(0.0, 0.0, o.g, n.g),
               zzonB = vec4(0.0, 0.0, o.b, n.b);
    // Luma times two.
    const vec4 bczzL = bczzB * 0.5 + (bczzR * 0.5 + bczzG);
    const vec4 ijfeL = ijfeB * 0.5 + (ijfeR * 0.5 + ijfeG);
    const vec4 klhgL = klhgB * 0.5 + (klhgR * 0.5 + klhgG);
    const vec4 zzonL = zzonB * 0.5 + (zzonR * 0.5 + zzonG);
    const float bL = bczzL.x, cL = bczzL.y;
    const float iL = ijfeL.x, jL = ijfeL.y, fL = ijfeL.z, eL = ijfeL.w;
    const float kL = klhgL.x, lL = klhgL.y, hL = klhgL.z, gL = klhgL.w;
    const float oL = zzonL.z, nL = zzonL.w;
    vec2 dir = vec2(0.0);
    float len = 0.0;
    Set(dir, len, (1.0 - pp.x) * (1.0 - pp.y), bL, eL, fL, gL, jL);
    Set(dir, len, pp.x * (1.0 - pp.y), cL, fL, gL, hL, kL);
    Set(dir, len, (1.0 - pp.x) * pp.y, fL, iL, jL, kL, nL);
    Set(dir, len, pp.x * pp.y, gL, jL, kL, lL, oL);
    const vec2 dir2 = dir * dir;
    float dirR = dir2.x + dir2.y;
    const bool zro = dirR < 1.0 / 32768.0;
    dirR = zro ? 1.0 : PrxLoRsq(dirR);
    dir.x = zro ? 1.0 : dir.x;
    dir *= vec2(dirR);
    len = len * 0.5;
    len *= len;
    const float stretch = (dir.x * dir.x + dir.y * dir.y) * PrxLoRcp(max(abs(dir.x), abs(dir.y)));
    const vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
    const float lob = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
    const float clp = PrxLoRcp(lob);
    const vec3 f3 = vec3(ijfeR.z, ijfeG.z, ijfeB.z);
    const vec3 g3 = vec3(klhgR.w, klhgG.w, klhgB.w);
    const vec3 j3 = vec3(ijfeR.y, ijfeG.y, ijfeB.y);
    const vec3 k3 = vec3(klhgR.x, klhgG.x, klhgB.x);
    const vec3 min4 = min(min(f3, g3), min(j3, k3));
    const vec3 max4 = max(max(f3, g3), max(j3, k3));
    vec3 aC = vec3(0.0);
    float aW = 0.0;
    Tap(aC, aW, vec2(0.0, -1.0) - pp, dir, len2, lob, clp, vec3(bczzR.x, bczzG.x, bczzB.x));
    Tap(aC, aW, vec2(1.0, -1.0) - pp, dir, len2, lob, clp, vec3(bczzR.y, bczzG.y, bczzB.y));
    Tap(aC, aW, vec2(-1.0, 1.0) - pp, dir, len2, lob, clp, vec3(ijfeR.x, ijfeG.x, ijfeB.x));
    Tap(aC, aW, vec2(0.0, 1.0) - pp, dir, len2, lob, clp, j3);
    Tap(aC, aW, vec2(0.0, 0.0) - pp, dir, len2, lob, clp, f3);
    Tap(aC, aW, vec2(-1.0, 0.0) - pp, dir, len2, lob, clp, vec3(ijfeR.w, ijfeG.w, ijfeB.w));
    Tap(aC, aW, vec2(1.0, 1.0) - pp, dir, len2, lob, clp, k3);
    Tap(aC, aW, vec2(2.0, 1.0) - pp, dir, len2, lob, clp, vec3(klhgR.y, klhgG.y, klhgB.y));
    Tap(aC, aW, vec2(2.0, 0.0) - pp, dir, len2, lob, clp, vec3(klhgR.z, klhgG.z, klhgB.z));
    Tap(aC, aW, vec2(1.0, 0.0) - pp, dir, len2, lob, clp, g3);
    Tap(aC, aW, vec2(1.0, 2.0) - pp, dir, len2, lob, clp, vec3(zzonR.z, zzonG.z, zzonB.z));
    Tap(aC, aW, vec2(0.0, 2.0) - pp, dir, len2, lob, clp, vec3(zzonR.w, zzonG.w, zzonB.w));
    return min(max4, max(min4, aC / aW));
}

void main() {
    vec3 c = Easu(uvec2(gl_FragCoord.xy));
    if (Sample.x == 1u) {
        c *= c;
    }
    color = vec4(c, 1.0);
}
