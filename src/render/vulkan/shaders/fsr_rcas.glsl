// FidelityFX Super Resolution 1: RCAS (robust contrast-adaptive sharpening) of one pixel, for
// the compute pass and the fragment pass that draws a frame. The includer declares InputTexture,
// InputSampler and the push block (Const0.x: the sharpness as a float).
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

// The most a lobe may take away, so that the resolve stays positive.
const float RcasLimit = 0.25 - 1.0 / 16.0;

vec3 Load(ivec2 p) {
    // Neighbours past the edge repeat the edge.
    const ivec2 size = textureSize(sampler2D(InputTexture, InputSampler), 0);
    return texelFetch(sampler2D(InputTexture, InputSampler), clamp(p, ivec2(0), size - 1), 0).rgb;
}

vec3 Rcas(uvec2 ip) {
    //    b
    //  d e f
    //    h
    const ivec2 sp = ivec2(ip);
    const vec3 b = Load(sp + ivec2(0, -1));
    const vec3 d = Load(sp + ivec2(-1, 0));
    const vec3 e = Load(sp);
    const vec3 f = Load(sp + ivec2(1, 0));
    const vec3 h = Load(sp + ivec2(0, 1));
    const vec3 mn4 = min(min(b, d), min(f, h));
    const vec3 mx4 = max(max(b, d), max(f, h));
    const vec2 peakC = vec2(1.0, -4.0);
    // A black ring would divide zero by zero, and so would a white one: the limits stay
    // numbers (no sharpening there).
    const vec3 hitMin = min(mn4, e) / max(4.0 * mx4, vec3(1.0 / 65536.0));
    const vec3 hitMax = (peakC.x - max(mx4, e)) / min(4.0 * mn4 + peakC.y, vec3(-1.0 / 65536.0));
    const vec3 lobeRGB = max(-hitMin, hitMax);
    const float lobe = max(-RcasLimit, min(max(lobeRGB.r, max(lobeRGB.g, lobeRGB.b)), 0.0)) *
                       uintBitsToFloat(Const0.x);
    // An exact division: the bit-trick reciprocal reads 1 as 0.9968, which took a step off
    // every flat area of the encoded picture (white came out as 254).
    return (lobe * b + lobe * d + lobe * h + lobe * f + e) / (4.0 * lobe + 1.0);
}
