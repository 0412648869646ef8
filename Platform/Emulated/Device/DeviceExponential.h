// The emulated device's single-precision exponentials: e^x, 2^x and 10^x of a float, in plain
// arithmetic that the loop vectoriser can widen across a block's threads.
//
// Note [The device's own exponential]
// The host's expf may write errno, so to the optimiser each call may write memory: a thread loop
// that calls it reloads the built-ins after every call and never vectorises, and the call itself is
// most of a softmax's or an exp-based activation's work. These functions are inline, call nothing,
// write no memory and branch nowhere (the out-of-range inputs are clamped and fixed up by selects),
// so a loop of them vectorises. They give the same bits scalar and vector: every multiply-add is an
// explicit fma, and no product is left beside a sum for -ffp-contract=fast to fuse differently in the
// two forms. Host code that checks device results calls them too, for the same bits.
//
// b^x = 2^(k/64) e^r with k = round(64 x log2 b) and r = x ln b - k ln 2 / 64, |r| <= ln 2 / 128 (and
// a little, where the rounding of 64 x log2 b picks the other neighbour), all in double precision:
// ln 2 / 64 is split into a 32-bit head, whose product with k is exact, and a tail, ln b into the
// double nearest it and the rest. e^r is its Taylor polynomial of degree 5, whose truncation error
// (below 2^-54 relative) is under that of double rounding. 2^(k/64) = 2^(k >> 6) 2^((k & 63) / 64)
// is one of 64 table entries with k >> 6 added to its exponent field (a normal double over the whole
// clamped range). The one rounding to float, in the conversion, is what gives overflow to +inf and
// the gradual underflow to subnormals and to 0. Against a long double reference over every float
// input, e^x and 10^x are correctly rounded throughout and 2^x in all but two inputs (whose exact
// values lie within 2^-53 of a midpoint), which are 1 ulp off; CUDA documents 2 ulp for expf, exp2f
// and exp10f. In the vector form the table is read by one scalar load per lane (the vectoriser
// prefers them to a gather here), which still costs less than the seven more terms of a polynomial
// over all of |r| <= ln 2 / 2 would.
#pragma once

#include <cstdint>
#include <cstring>

namespace VexaEmulation::Device {

/// The constants of one base b: log2 b rounds x log2 b to k / 64; lnHead + lnTail is ln b; inputs
/// outside [lowest, highest] give 0 and +inf, as their clamped values do.
struct NaturalExponentialBase {
    static constexpr double log2 = 0x1.71547652b82fep+0;
    static constexpr double lnHead = 1.0;
    static constexpr double lnTail = 0.0;
    static constexpr float lowest = -104.0f;  // e^-104 < 2^-150, half the least subnormal
    static constexpr float highest = 89.0f;   // e^89 > FLT_MAX
};
struct BinaryExponentialBase {
    static constexpr double log2 = 1.0;
    static constexpr double lnHead = 0x1.62e42fefa39efp-1;
    static constexpr double lnTail = 0x1.abc9e3b39803fp-56;
    static constexpr float lowest = -151.0f;
    static constexpr float highest = 129.0f;
};
struct DecimalExponentialBase {
    static constexpr double log2 = 0x1.a934f0979a371p+1;
    static constexpr double lnHead = 0x1.26bb1bbb55516p+1;
    static constexpr double lnTail = -0x1.f48ad494ea3e9p-53;
    static constexpr float lowest = -46.0f;
    static constexpr float highest = 39.0f;
};

namespace ExponentialDetail {

template <typename To, typename From>
inline To sameBits(From from) {
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof(To));
    return to;
}

constexpr int stepsPerOctave = 64;
/// ln 2 / 64 as a head of 32 significant bits (k * head is exact for any k here) and a tail.
constexpr double stepHead = 0x1.62e42feep-7;
constexpr double stepTail = 0x1.a39ef35793c76p-39;
/// 1.5 * 2^52: a double below 2^51 in magnitude plus this is rounded to an integer, which then sits
/// in the low bits of the sum's significand (two's complement for a negative one).
constexpr double roundingShift = 0x1.8p52;
/// The bits of 2^(j / 64), correctly rounded, less j << 46: adding k << 46 for a k with k & 63 == j
/// then gives the bits of 2^(k / 64).
constexpr uint64_t stepPowers[stepsPerOctave] = {
    0x3ff0000000000000ull, 0x3fefec9a3e778061ull, 0x3fefd9b0d3158574ull, 0x3fefc74518759bc8ull,
    0x3fefb5586cf9890full, 0x3fefa3ec32d3d1a2ull, 0x3fef9301d0125b51ull, 0x3fef829aaea92de0ull,
    0x3fef72b83c7d517bull, 0x3fef635beb6fcb75ull, 0x3fef54873168b9aaull, 0x3fef463b88628cd6ull,
    0x3fef387a6e756238ull, 0x3fef2b4565e27cddull, 0x3fef1e9df51fdee1ull, 0x3fef1285a6e4030bull,
    0x3fef06fe0a31b715ull, 0x3feefc08b26416ffull, 0x3feef1a7373aa9cbull, 0x3feee7db34e59ff7ull,
    0x3feedea64c123422ull, 0x3feed60a21f72e2aull, 0x3feece086061892dull, 0x3feec6a2b5c13cd0ull,
    0x3feebfdad5362a27ull, 0x3feeb9b2769d2ca7ull, 0x3feeb42b569d4f82ull, 0x3feeaf4736b527daull,
    0x3feeab07dd485429ull, 0x3feea76f15ad2148ull, 0x3feea47eb03a5585ull, 0x3feea23882552225ull,
    0x3feea09e667f3bcdull, 0x3fee9fb23c651a2full, 0x3fee9f75e8ec5f74ull, 0x3fee9feb564267c9ull,
    0x3feea11473eb0187ull, 0x3feea2f336cf4e62ull, 0x3feea589994cce13ull, 0x3feea8d99b4492edull,
    0x3feeace5422aa0dbull, 0x3feeb1ae99157736ull, 0x3feeb737b0cdc5e5ull, 0x3feebd829fde4e50ull,
    0x3feec49182a3f090ull, 0x3feecc667b5de565ull, 0x3feed503b23e255dull, 0x3feede6b5579fdbfull,
    0x3feee89f995ad3adull, 0x3feef3a2b84f15fbull, 0x3feeff76f2fb5e47ull, 0x3fef0c1e904bc1d2ull,
    0x3fef199bdd85529cull, 0x3fef27f12e57d14bull, 0x3fef3720dcef9069ull, 0x3fef472d4a07897cull,
    0x3fef5818dcfba487ull, 0x3fef69e603db3285ull, 0x3fef7c97337b9b5full, 0x3fef902ee78b3ff6ull,
    0x3fefa4afa2a490daull, 0x3fefba1bee615a27ull, 0x3fefd0765b6e4540ull, 0x3fefe7c1819e90d8ull,
};

/// e^r for |r| <= ln 2 / 128 + a little: the Taylor polynomial of degree 5 by Horner's rule.
inline double exponentialOfReduced(double r) {
    constexpr double inverseFactorials[] = {1.0, 1.0, 0x1p-1, 0x1.5555555555555p-3, 0x1.5555555555555p-5, 0x1.1111111111111p-7};
    constexpr int degree = sizeof(inverseFactorials) / sizeof(inverseFactorials[0]) - 1;
    double sum = inverseFactorials[degree];
    for (int i = degree - 1; i >= 0; --i) sum = __builtin_fma(sum, r, inverseFactorials[i]);
    return sum;
}

}  // namespace ExponentialDetail

/// b^x for the base described by `Base`, rounded to float (Note [The device's own exponential]).
/// NaN gives a quiet NaN, +inf gives +inf and -inf gives +0.
template <typename Base>
inline float exponential(float x) {
    using namespace ExponentialDetail;
    // NaN is clamped to `lowest` too (both comparisons are false) and put back at the end.
    const float clamped = x > Base::highest ? Base::highest : (x >= Base::lowest ? x : Base::lowest);
    const double value = clamped;
    const double shifted = __builtin_fma(value, Base::log2 * stepsPerOctave, roundingShift);
    const double k = shifted - roundingShift;
    double r = __builtin_fma(value, Base::lnHead, k * -stepHead);  // k * stepHead is exact
    if constexpr (Base::lnTail != 0.0) r = __builtin_fma(value, Base::lnTail, r);
    r = __builtin_fma(k, -stepTail, r);
    // k's low 6 bits pick the entry; shifted left by 46, the bits above them land on the exponent
    // field and multiply it by 2^(k >> 6).
    const uint64_t kBits = sameBits<uint64_t>(shifted);
    const double scale = sameBits<double>(stepPowers[kBits % stepsPerOctave] + (kBits << 46));
    const float result = static_cast<float>(exponentialOfReduced(r) * scale);
    return x == x ? result : x + x;
}

}  // namespace VexaEmulation::Device
