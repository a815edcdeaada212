// Shared by the reflection buffers: the write of a result in the target's order, and the
// test that a depth is one the game's buffers count.

vec4 Export(vec4 v, float map_bits) {
    const vec4 k = vec4(Keep(v.x), Keep(v.y), Keep(v.z), Keep(v.w));
    return ExportOrder(k, floatBitsToUint(map_bits));
}

/// 0 for a depth below 1e-5, else 1 (also for NaN).
float Valid(float a) {
    return -1e-5 < -a ? 0.0 : 1.0;
}

/// A texel position held inside the image (the fetches past the border read the edge).
ivec2 Inside(ivec2 p, ivec2 size) {
    return clamp(p, ivec2(0), size - 1);
}
