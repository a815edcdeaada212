// Shared by the pass shaders: the half-float clamp, the lane rounding of coordinates, the
// sRGB transfer functions and the write of a result in the target's component order.

/// NaN and infinities pass unchanged; finite values are clamped to the half-float range.
float Keep(float x) {
    if (isnan(x) || isinf(x)) {
        return x;
    }
    return clamp(x, -65504.0, 65504.0);
}

/// A coordinate with bit 0 of its bits cleared, as the game's shaders round it.
float Lane(float x) {
    return uintBitsToFloat(floatBitsToUint(x) & 0xFFFFFFFEu);
}

float ToLinear(float t) {
    if (t > 0.04045) {
        precise float base = (t + 0.055) * 0.947867334;
        return pow(base, 2.4);
    }
    precise float r = t * 0.0773993805;
    return r;
}

float ToSrgb(float t) {
    if (t <= 0.0031308) {
        precise float r = 12.92 * t;
        return r;
    }
    return fma(1.055, exp2(0.416666657 * log2(abs(t))), -0.055);
}

/// Channel i of the target takes component (map >> 8 i) & 3 of the pass's result.
vec4 ExportOrder(vec4 v, uint map) {
    return vec4(v[map & 3u], v[(map >> 8) & 3u], v[(map >> 16) & 3u], v[(map >> 24) & 3u]);
}
