/*
 * Passes the guest's math calls to the host's C library, so rounding and special results are the
 * host's. Two macros make a double and a float function from each line that uses them, while the
 * combined sine and cosine functions are written out because they return results through pointers.
 */
#include "core/libraries/libc_internal/libc_math.h"
#include <cmath>

namespace Libraries::LibcInternal {

// The float function's name is the first argument with f pasted on, so UNARY(Sin, sin) defines Sin
// and Sinf. Its float argument selects the float overload from cmath.
#define UNARY(name, host)                                                                          \
    double name(double x) {                                                                        \
        return std::host(x);                                                                       \
    }                                                                                              \
    float name##f(float x) {                                                                       \
        return std::host(x);                                                                       \
    }
// Arguments are passed on in order, so x here is the y of Atan2 and the base of Pow.
#define BINARY(name, host)                                                                         \
    double name(double x, double y) {                                                              \
        return std::host(x, y);                                                                    \
    }                                                                                              \
    float name##f(float x, float y) {                                                              \
        return std::host(x, y);                                                                    \
    }

UNARY(Sin, sin)
UNARY(Cos, cos)
UNARY(Tan, tan)
UNARY(Asin, asin)
UNARY(Acos, acos)
UNARY(Atan, atan)
BINARY(Atan2, atan2)
UNARY(Exp, exp)
UNARY(Exp2, exp2)
BINARY(Pow, pow)
UNARY(Log, log)
UNARY(Log10, log10)

#undef UNARY
#undef BINARY

void Sincos(double x, double* sin_out, double* cos_out) {
    *sin_out = std::sin(x);
    *cos_out = std::cos(x);
}

void Sincosf(float x, float* sin_out, float* cos_out) {
    *sin_out = std::sin(x);
    *cos_out = std::cos(x);
}

} // namespace Libraries::LibcInternal
