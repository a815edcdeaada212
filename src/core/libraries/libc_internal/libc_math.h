#pragma once

namespace Libraries::LibcInternal {

// The math functions the game imports, computed by the host's C library.
double Sin(double x);
float Sinf(float x);
double Cos(double x);
float Cosf(float x);
double Tan(double x);
float Tanf(float x);
double Asin(double x);
float Asinf(float x);
double Acos(double x);
float Acosf(float x);
double Atan(double x);
float Atanf(float x);
double Atan2(double y, double x);
float Atan2f(float y, float x);
double Exp(double x);
float Expf(float x);
double Exp2(double x);
float Exp2f(float x);
double Pow(double x, double y);
float Powf(float x, float y);
double Log(double x);
float Logf(float x);
double Log10(double x);
float Log10f(float x);
/// The sine through the first pointer, then the cosine through the second.
void Sincos(double x, double* sin_out, double* cos_out);
void Sincosf(float x, float* sin_out, float* cos_out);

} // namespace Libraries::LibcInternal
