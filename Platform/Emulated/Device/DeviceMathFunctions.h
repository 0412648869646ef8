// Device prelude, part 6: CUDA's floating-point intrinsics, its saturating conversions and the
// CUDA-only math functions, on top of the host's <math.h> (but for the single-precision
// exponentials and hyperbolic tangent, which are the device's own: DeviceExponential.h and
// DeviceHyperbolicTangent.h).
#pragma once

#include "DeviceExponential.h"
#include "DeviceHyperbolicTangent.h"

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <math.h>

namespace VexaEmulation::Device {

/// The four IEEE rounding directions of CUDA's _rn/_rz/_ru/_rd intrinsics.
enum class Rounding : int { Nearest, TowardZero, Upward, Downward };
enum class RoundedOperation : int { Add, Subtract, Multiply, Divide, Reciprocal, SquareRoot, FusedMultiplyAdd };

/// One IEEE operation in the given rounding direction (out of line: it switches the FP environment).
float roundedFloat(RoundedOperation operation, Rounding rounding, float a, float b, float c);
double roundedDouble(RoundedOperation operation, Rounding rounding, double a, double b, double c);

/// Keeps the compiler from contracting a separately rounded intrinsic into a neighbouring FMA.
template <typename T>
inline T opaque(T value) {
    asm("" : "+x"(value));
    return value;
}

// A named template parameter, not `const auto &`: programs compiled at run time may choose C++17,
// where clang refuses abbreviated function templates.
template <typename T, typename From>
inline T bitCast(const From &from) {
    static_assert(sizeof(T) == sizeof(from));
    T to;
    std::memcpy(&to, &from, sizeof(T));
    return to;
}

/// `value` rounded to an integral value in `rounding`'s direction (in the FP type itself: exact).
template <typename F>
inline F roundIntegral(F value, Rounding rounding) {
    switch (rounding) {
    case Rounding::Nearest: return nearbyint(value);  // ties to even in the default environment
    case Rounding::TowardZero: return trunc(value);
    case Rounding::Upward: return ceil(value);
    case Rounding::Downward: return floor(value);
    }
    return value;
}

/// CUDA's float-to-integer rule: round in the given direction, saturate at the integer type's
/// limits, and NaN gives 0.
template <typename I, typename F>
inline I saturatingConvert(F value, Rounding rounding) {
    if (isnan(value)) return 0;
    const long double rounded = roundIntegral(static_cast<long double>(value), rounding);
    if (rounded <= static_cast<long double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    if (rounded >= static_cast<long double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(rounded);
}

/// An integer (or double) converted to a narrower floating type in the given direction: round to
/// nearest, then step one unit toward the requested side when the exact value lies there.
template <typename F, typename V>
inline F directedConvert(V value, Rounding rounding) {
    const F nearest = static_cast<F>(value);
    if (rounding == Rounding::Nearest || isnan(static_cast<long double>(nearest))) return nearest;
    const long double exact = static_cast<long double>(value);
    const long double got = static_cast<long double>(nearest);
    if (got == exact) return nearest;
    const bool above = got > exact;
    const F infinity = std::numeric_limits<F>::infinity();
    switch (rounding) {
    case Rounding::Upward: return above ? nearest : nextafter(nearest, infinity);
    case Rounding::Downward: return above ? nextafter(nearest, -infinity) : nearest;
    case Rounding::TowardZero:
        if (exact > 0) return above ? nextafter(nearest, F(0)) : nearest;
        return above ? nearest : nextafter(nearest, F(0));
    default: return nearest;
    }
}

}  // namespace VexaEmulation::Device

// ---- Reinterpretation ----
inline float __int_as_float(int x) { return ::VexaEmulation::Device::bitCast<float>(x); }
inline int __float_as_int(float x) { return ::VexaEmulation::Device::bitCast<int>(x); }
inline float __uint_as_float(unsigned x) { return ::VexaEmulation::Device::bitCast<float>(x); }
inline unsigned __float_as_uint(float x) { return ::VexaEmulation::Device::bitCast<unsigned>(x); }
inline double __longlong_as_double(long long x) { return ::VexaEmulation::Device::bitCast<double>(x); }
inline long long __double_as_longlong(double x) { return ::VexaEmulation::Device::bitCast<long long>(x); }
inline int __double2hiint(double x) { return static_cast<int>(__double_as_longlong(x) >> 32); }
inline int __double2loint(double x) { return static_cast<int>(__double_as_longlong(x)); }
inline double __hiloint2double(int hi, int lo) {
    return __longlong_as_double(static_cast<long long>((static_cast<unsigned long long>(static_cast<unsigned>(hi)) << 32) |
                                                       static_cast<unsigned>(lo)));
}

// ---- Floating to integer: saturating, NaN gives 0 ----
#define VEXA_TO_INTEGER(prefix, F, suffix, I)                                                                      \
    inline I prefix##suffix##_rn(F x) { return ::VexaEmulation::Device::saturatingConvert<I>(x, ::VexaEmulation::Device::Rounding::Nearest); }    \
    inline I prefix##suffix##_rz(F x) { return ::VexaEmulation::Device::saturatingConvert<I>(x, ::VexaEmulation::Device::Rounding::TowardZero); } \
    inline I prefix##suffix##_ru(F x) { return ::VexaEmulation::Device::saturatingConvert<I>(x, ::VexaEmulation::Device::Rounding::Upward); }     \
    inline I prefix##suffix##_rd(F x) { return ::VexaEmulation::Device::saturatingConvert<I>(x, ::VexaEmulation::Device::Rounding::Downward); }
VEXA_TO_INTEGER(__float2, float, int, int)
VEXA_TO_INTEGER(__float2, float, uint, unsigned)
VEXA_TO_INTEGER(__float2, float, ll, long long)
VEXA_TO_INTEGER(__float2, float, ull, unsigned long long)
VEXA_TO_INTEGER(__double2, double, int, int)
VEXA_TO_INTEGER(__double2, double, uint, unsigned)
VEXA_TO_INTEGER(__double2, double, ll, long long)
VEXA_TO_INTEGER(__double2, double, ull, unsigned long long)
#undef VEXA_TO_INTEGER
inline int __float2int(float x) { return __float2int_rz(x); }

// ---- Integer (and double) to floating, in each rounding direction ----
#define VEXA_TO_FLOATING(name, V, F)                                                                                   \
    inline F name##_rn(V x) { return ::VexaEmulation::Device::directedConvert<F>(x, ::VexaEmulation::Device::Rounding::Nearest); }    \
    inline F name##_rz(V x) { return ::VexaEmulation::Device::directedConvert<F>(x, ::VexaEmulation::Device::Rounding::TowardZero); } \
    inline F name##_ru(V x) { return ::VexaEmulation::Device::directedConvert<F>(x, ::VexaEmulation::Device::Rounding::Upward); }     \
    inline F name##_rd(V x) { return ::VexaEmulation::Device::directedConvert<F>(x, ::VexaEmulation::Device::Rounding::Downward); }
VEXA_TO_FLOATING(__int2float, int, float)
VEXA_TO_FLOATING(__uint2float, unsigned, float)
VEXA_TO_FLOATING(__ll2float, long long, float)
VEXA_TO_FLOATING(__ull2float, unsigned long long, float)
VEXA_TO_FLOATING(__ll2double, long long, double)
VEXA_TO_FLOATING(__ull2double, unsigned long long, double)
VEXA_TO_FLOATING(__double2float, double, float)
#undef VEXA_TO_FLOATING
inline double __int2double_rn(int x) { return x; }
inline double __uint2double_rn(unsigned x) { return x; }

// ---- Separately rounded arithmetic (never contracted) ----
namespace VexaEmulation::Device {
/// `operation` on a, b and c (those it takes), in the processor's current rounding direction.
template <typename F>
inline F applyOperation(RoundedOperation operation, F a, F b, F c) {
    switch (operation) {
    case RoundedOperation::Add: return a + b;
    case RoundedOperation::Subtract: return a - b;
    case RoundedOperation::Multiply: return a * b;
    case RoundedOperation::Divide: return a / b;
    case RoundedOperation::Reciprocal: return F(1) / a;
    case RoundedOperation::SquareRoot:
        if constexpr (sizeof(F) == sizeof(float)) return sqrtf(a);
        else return sqrt(a);
    case RoundedOperation::FusedMultiplyAdd:
        if constexpr (sizeof(F) == sizeof(float)) return fmaf(a, b, c);
        else return fma(a, b, c);
    }
    return a;
}

/// One IEEE operation rounded to nearest. While the processor rounds to nearest (its default, kept
/// unless the host program changes the mode) that is the plain operation on values the compiler may
/// not contract with their neighbours; switching the FP environment, as the other directions must,
/// costs dozens of times as much, and a reduction's result scale takes one per output.
template <typename F>
inline F roundedToNearest(RoundedOperation operation, F a, F b, F c) {
    constexpr unsigned roundingControl = 0x6000u;  // MXCSR bits 13-14, 0 for round to nearest
    if (__builtin_expect((__builtin_ia32_stmxcsr() & roundingControl) != 0, 0)) {
        if constexpr (sizeof(F) == sizeof(float)) return roundedFloat(operation, Rounding::Nearest, a, b, c);
        else return roundedDouble(operation, Rounding::Nearest, a, b, c);
    }
    return opaque(applyOperation(operation, opaque(a), opaque(b), opaque(c)));
}
}  // namespace VexaEmulation::Device

#define VEXA_ROUNDED_FLOAT(name, operation, parameters, a, b, c)                                                        \
    inline float name##_rn parameters { return ::VexaEmulation::Device::roundedToNearest<float>(::VexaEmulation::Device::RoundedOperation::operation, a, b, c); }    \
    inline float name##_rz parameters { return ::VexaEmulation::Device::roundedFloat(::VexaEmulation::Device::RoundedOperation::operation, ::VexaEmulation::Device::Rounding::TowardZero, a, b, c); } \
    inline float name##_ru parameters { return ::VexaEmulation::Device::roundedFloat(::VexaEmulation::Device::RoundedOperation::operation, ::VexaEmulation::Device::Rounding::Upward, a, b, c); }     \
    inline float name##_rd parameters { return ::VexaEmulation::Device::roundedFloat(::VexaEmulation::Device::RoundedOperation::operation, ::VexaEmulation::Device::Rounding::Downward, a, b, c); }
#define VEXA_ROUNDED_DOUBLE(name, operation, parameters, a, b, c)                                                       \
    inline double name##_rn parameters { return ::VexaEmulation::Device::roundedToNearest<double>(::VexaEmulation::Device::RoundedOperation::operation, a, b, c); }    \
    inline double name##_rz parameters { return ::VexaEmulation::Device::roundedDouble(::VexaEmulation::Device::RoundedOperation::operation, ::VexaEmulation::Device::Rounding::TowardZero, a, b, c); } \
    inline double name##_ru parameters { return ::VexaEmulation::Device::roundedDouble(::VexaEmulation::Device::RoundedOperation::operation, ::VexaEmulation::Device::Rounding::Upward, a, b, c); }     \
    inline double name##_rd parameters { return ::VexaEmulation::Device::roundedDouble(::VexaEmulation::Device::RoundedOperation::operation, ::VexaEmulation::Device::Rounding::Downward, a, b, c); }
VEXA_ROUNDED_FLOAT(__fadd, Add, (float x, float y), x, y, 0.0f)
VEXA_ROUNDED_FLOAT(__fsub, Subtract, (float x, float y), x, y, 0.0f)
VEXA_ROUNDED_FLOAT(__fmul, Multiply, (float x, float y), x, y, 0.0f)
VEXA_ROUNDED_FLOAT(__fdiv, Divide, (float x, float y), x, y, 0.0f)
VEXA_ROUNDED_FLOAT(__frcp, Reciprocal, (float x), x, 0.0f, 0.0f)
VEXA_ROUNDED_FLOAT(__fsqrt, SquareRoot, (float x), x, 0.0f, 0.0f)
VEXA_ROUNDED_FLOAT(__fmaf, FusedMultiplyAdd, (float x, float y, float z), x, y, z)
VEXA_ROUNDED_DOUBLE(__dadd, Add, (double x, double y), x, y, 0.0)
VEXA_ROUNDED_DOUBLE(__dsub, Subtract, (double x, double y), x, y, 0.0)
VEXA_ROUNDED_DOUBLE(__dmul, Multiply, (double x, double y), x, y, 0.0)
VEXA_ROUNDED_DOUBLE(__ddiv, Divide, (double x, double y), x, y, 0.0)
VEXA_ROUNDED_DOUBLE(__drcp, Reciprocal, (double x), x, 0.0, 0.0)
VEXA_ROUNDED_DOUBLE(__dsqrt, SquareRoot, (double x), x, 0.0, 0.0)
VEXA_ROUNDED_DOUBLE(__fma, FusedMultiplyAdd, (double x, double y, double z), x, y, z)
#undef VEXA_ROUNDED_FLOAT
#undef VEXA_ROUNDED_DOUBLE
inline float __fmul_ieee(float x, float y) { return ::VexaEmulation::Device::opaque(x * y); }
inline float __fadd_ieee(float x, float y) { return ::VexaEmulation::Device::opaque(x + y); }
inline float __fmaf_ieee_rn(float x, float y, float z) { return fmaf(x, y, z); }

// ---- Single-precision exponentials: the device's own (Note [The device's own exponential]) ----
// The host's <math.h> has already declared expf, exp2f and exp10f (and __expf, __exp10f) as its C
// functions, which no overload can displace; each name is therefore a macro for the device's
// function, spelled without a namespace so that `::expf(x)` and declarations that repeat a name (the
// toolkit's cuda::std::expf) still read as C++. The fast intrinsics are the accurate functions.
inline float vexaDeviceExpf(float x) { return ::VexaEmulation::Device::exponential<::VexaEmulation::Device::NaturalExponentialBase>(x); }
inline float vexaDeviceExp2f(float x) { return ::VexaEmulation::Device::exponential<::VexaEmulation::Device::BinaryExponentialBase>(x); }
inline float vexaDeviceExp10f(float x) { return ::VexaEmulation::Device::exponential<::VexaEmulation::Device::DecimalExponentialBase>(x); }
#define expf(x) vexaDeviceExpf(x)
#define __expf(x) vexaDeviceExpf(x)
#define exp2f(x) vexaDeviceExp2f(x)
#define exp10f(x) vexaDeviceExp10f(x)
#define __exp10f(x) vexaDeviceExp10f(x)

// ---- Single-precision hyperbolic tangent: the device's own, with the host's bits (Note [The
// device's own hyperbolic tangent]), mapped in as the exponentials are ----
__attribute__((always_inline)) inline float vexaDeviceTanhf(float x) { return ::VexaEmulation::Device::hyperbolicTangent(x); }
#define tanhf(x) vexaDeviceTanhf(x)
#define __tanhf(x) vexaDeviceTanhf(x)

// ---- Fast-math intrinsics (the host's accurate functions stand in for the approximations;
// __logf, __sinf, __cosf, __tanf, __powf, __log2f, __log10f and __sincosf are glibc's own) ----
inline float __fdividef(float x, float y) { return x / y; }
inline float __frsqrt_rn(float x) { return 1.0f / sqrtf(x); }
/// Clamps to [0, 1]; NaN gives 0.
inline float __saturatef(float x) { return isnan(x) ? 0.0f : (x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x)); }

// ---- CUDA-only math functions ----
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline double rsqrt(double x) { return 1.0 / sqrt(x); }
inline float rcbrtf(float x) { return 1.0f / cbrtf(x); }
inline double rcbrt(double x) { return 1.0 / cbrt(x); }
inline float fdividef(float x, float y) { return x / y; }

namespace VexaEmulation::Device {
// sin(pi x) and cos(pi x) with exact argument reduction (x - round(2x)/2 is exact in binary floating point).
template <typename F>
inline void sinCosPi(F x, F *sine, F *cosine) {
    if (isinf(x) || isnan(x)) {
        *sine = *cosine = std::numeric_limits<F>::quiet_NaN();
        return;
    }
    const F twice = nearbyint(x * F(2));
    const F reduced = x - twice / F(2);  // in [-1/4, 1/4]
    const long long quadrant = static_cast<long long>(fmod(twice, F(4)) + F(4)) & 3;
    const long double angle = static_cast<long double>(reduced) * 3.141592653589793238462643383279502884L;
    const F s = static_cast<F>(sinl(angle)), c = static_cast<F>(cosl(angle));
    switch (quadrant) {
    case 0: *sine = s; *cosine = c; break;
    case 1: *sine = c; *cosine = -s; break;
    case 2: *sine = -s; *cosine = -c; break;
    default: *sine = -c; *cosine = s; break;
    }
    if (*sine == F(0)) *sine = copysign(F(0), x);  // sinpi(-n) is -0
    if (*cosine == F(0)) *cosine = F(0);            // cospi(n + 1/2) is +0
}

/// Inverse error function: a rational first guess refined by Newton steps in long double.
template <typename F>
inline F inverseErf(F y) {
    if (isnan(y) || y < F(-1) || y > F(1)) return std::numeric_limits<F>::quiet_NaN();
    if (y == F(1)) return std::numeric_limits<F>::infinity();
    if (y == F(-1)) return -std::numeric_limits<F>::infinity();
    if (y == F(0)) return y;
    const long double a = fabsl(static_cast<long double>(y));
    // Giles' single-precision approximation as the starting point.
    long double w = -logl((1.0L - a) * (1.0L + a)), x;
    if (w < 5.0L) {
        w -= 2.5L;
        x = 2.81022636e-08L;
        x = 3.43273939e-07L + x * w; x = -3.5233877e-06L + x * w; x = -4.39150654e-06L + x * w;
        x = 0.00021858087L + x * w; x = -0.00125372503L + x * w; x = -0.00417768164L + x * w;
        x = 0.246640727L + x * w; x = 1.50140941L + x * w;
    } else {
        w = sqrtl(w) - 3.0L;
        x = -0.000200214257L;
        x = 0.000100950558L + x * w; x = 0.00134934322L + x * w; x = -0.00367342844L + x * w;
        x = 0.00573950773L + x * w; x = -0.0076224613L + x * w; x = 0.00943887047L + x * w;
        x = 1.00167406L + x * w; x = 2.83297682L + x * w;
    }
    x *= a;
    const long double twoOverSqrtPi = 1.128379167095512573896158903121545172L;
    for (int i = 0; i < 3; ++i) x -= (erfl(x) - a) / (twoOverSqrtPi * expl(-x * x));
    return static_cast<F>(y < 0 ? -x : x);
}

/// Inverse complementary error function, accurate for tiny arguments (where 1 - y loses everything).
template <typename F>
inline F inverseErfc(F y) {
    if (isnan(y) || y < F(0) || y > F(2)) return std::numeric_limits<F>::quiet_NaN();
    if (y == F(0)) return std::numeric_limits<F>::infinity();
    if (y == F(2)) return -std::numeric_limits<F>::infinity();
    if (y > F(0.0625) && y < F(1.9375)) return inverseErf(static_cast<F>(1.0L - static_cast<long double>(y)));
    const bool upper = y > F(1);
    const long double t = upper ? 2.0L - static_cast<long double>(y) : static_cast<long double>(y);
    // Newton on erfc(x) = t starting from the asymptotic sqrt(-log t).
    long double x = sqrtl(-logl(t));
    const long double twoOverSqrtPi = 1.128379167095512573896158903121545172L;
    for (int i = 0; i < 60; ++i) {
        const long double step = (erfcl(x) - t) / (-twoOverSqrtPi * expl(-x * x));
        x -= step;
        if (fabsl(step) <= 1e-19L * fabsl(x)) break;
    }
    return static_cast<F>(upper ? -x : x);
}

/// exp(x^2) erfc(x) without overflow for large x (continued fraction there, direct form elsewhere).
template <typename F>
inline F scaledErfc(F value) {
    if (isnan(value)) return value;
    const long double x = value;
    if (x < 25.0L) {
        if (x < -27.0L) return std::numeric_limits<F>::infinity();
        return static_cast<F>(expl(x * x) * erfcl(x));
    }
    // erfcx(x) ~ 1/(x sqrt(pi)) * (1 - 1/(2x^2) + 3/(4x^4) - 15/(8x^6) ...)
    const long double inverse = 1.0L / (x * x);
    const long double series = 1.0L - 0.5L * inverse + 0.75L * inverse * inverse - 1.875L * inverse * inverse * inverse;
    return static_cast<F>(series / (x * 1.772453850905516027298167483341145183L));
}
}  // namespace VexaEmulation::Device

inline void sincospif(float x, float *s, float *c) { ::VexaEmulation::Device::sinCosPi(x, s, c); }
inline void sincospi(double x, double *s, double *c) { ::VexaEmulation::Device::sinCosPi(x, s, c); }
inline float sinpif(float x) { float s, c; sincospif(x, &s, &c); return s; }
inline float cospif(float x) { float s, c; sincospif(x, &s, &c); return c; }
inline double sinpi(double x) { double s, c; sincospi(x, &s, &c); return s; }
inline double cospi(double x) { double s, c; sincospi(x, &s, &c); return c; }
inline float erfinvf(float y) { return ::VexaEmulation::Device::inverseErf(y); }
inline double erfinv(double y) { return ::VexaEmulation::Device::inverseErf(y); }
inline float erfcinvf(float y) { return ::VexaEmulation::Device::inverseErfc(y); }
inline double erfcinv(double y) { return ::VexaEmulation::Device::inverseErfc(y); }
inline float erfcxf(float x) { return ::VexaEmulation::Device::scaledErfc(x); }
inline double erfcx(double x) { return ::VexaEmulation::Device::scaledErfc(x); }
/// Standard normal CDF: erfc(-x / sqrt 2) / 2 (accurate in the lower tail).
inline float normcdff(float x) { return static_cast<float>(0.5L * erfcl(-static_cast<long double>(x) * 0.707106781186547524400844362104849039L)); }
inline double normcdf(double x) { return static_cast<double>(0.5L * erfcl(-static_cast<long double>(x) * 0.707106781186547524400844362104849039L)); }
inline float normcdfinvf(float p) { return -1.41421356237309504880f * erfcinvf(2.0f * p); }
inline double normcdfinv(double p) { return -1.41421356237309504880 * erfcinv(2.0 * p); }
inline float norm3df(float a, float b, float c) { return static_cast<float>(sqrt(double(a) * a + double(b) * b + double(c) * c)); }
inline float rnorm3df(float a, float b, float c) { return 1.0f / norm3df(a, b, c); }
inline float norm4df(float a, float b, float c, float d) {
    return static_cast<float>(sqrt(double(a) * a + double(b) * b + double(c) * c + double(d) * d));
}
inline float rnorm4df(float a, float b, float c, float d) { return 1.0f / norm4df(a, b, c, d); }
inline float rhypotf(float a, float b) { return 1.0f / hypotf(a, b); }
inline double rhypot(double a, double b) { return 1.0 / hypot(a, b); }
inline float normf(int dim, const float *a) {
    double sum = 0;
    for (int i = 0; i < dim; ++i) sum += double(a[i]) * a[i];
    return static_cast<float>(sqrt(sum));
}
inline float rnormf(int dim, const float *a) { return 1.0f / normf(dim, a); }

// ---- min / max as CUDA device code has them (global overloads, mixed signedness as unsigned) ----
inline int min(int a, int b) { return a < b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned min(int a, unsigned b) { return min(static_cast<unsigned>(a), b); }
inline unsigned min(unsigned a, int b) { return min(a, static_cast<unsigned>(b)); }
inline long min(long a, long b) { return a < b ? a : b; }
inline unsigned long min(unsigned long a, unsigned long b) { return a < b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long min(long long a, unsigned long long b) { return min(static_cast<unsigned long long>(a), b); }
inline unsigned long long min(unsigned long long a, long long b) { return min(a, static_cast<unsigned long long>(b)); }
inline float min(float a, float b) { return fminf(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double min(float a, double b) { return fmin(a, b); }
inline double min(double a, float b) { return fmin(a, b); }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
inline unsigned max(int a, unsigned b) { return max(static_cast<unsigned>(a), b); }
inline unsigned max(unsigned a, int b) { return max(a, static_cast<unsigned>(b)); }
inline long max(long a, long b) { return a > b ? a : b; }
inline unsigned long max(unsigned long a, unsigned long b) { return a > b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
inline unsigned long long max(long long a, unsigned long long b) { return max(static_cast<unsigned long long>(a), b); }
inline unsigned long long max(unsigned long long a, long long b) { return max(a, static_cast<unsigned long long>(b)); }
inline float max(float a, float b) { return fmaxf(a, b); }
inline double max(double a, double b) { return fmax(a, b); }
inline double max(float a, double b) { return fmax(a, b); }
inline double max(double a, float b) { return fmax(a, b); }

// ---- Cache-hinted loads and stores: plain accesses ----
template <typename T> inline T __ldg(const T *p) { return *p; }
template <typename T> inline T __ldcg(const T *p) { return *p; }
template <typename T> inline T __ldca(const T *p) { return *p; }
template <typename T> inline T __ldcs(const T *p) { return *p; }
template <typename T> inline T __ldlu(const T *p) { return *p; }
template <typename T> inline T __ldcv(const T *p) { return *p; }
template <typename T> inline void __stcg(T *p, T v) { *p = v; }
template <typename T> inline void __stwb(T *p, T v) { *p = v; }
template <typename T> inline void __stcs(T *p, T v) { *p = v; }
template <typename T> inline void __stwt(T *p, T v) { *p = v; }
