// The parameters of a fog pass: push constants, or (PARAMS_IN_BUFFER, a build for devices
// whose push-constant range is too small to hold them) a read-only storage buffer at the
// binding after the samplers.

#ifdef PARAMS_IN_BUFFER
layout(set = 0, binding = PARAMS_BINDING, std430) readonly buffer Params {
    float f[PARAMS_FLOATS];
};
#else
layout(push_constant) uniform Params {
    float f[PARAMS_FLOATS];
};
#endif
