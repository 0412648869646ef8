// The emulated device's single-precision hyperbolic tangent: the host C library's tanhf, bit for bit,
// in plain arithmetic that the vectorisers can widen across a block's threads and a packet's lanes.
//
// Note [The device's own hyperbolic tangent]
// A call of the host's tanhf costs some 7.4 ns here, and, as for expf (Note [The device's own
// exponential]), it may write errno: a thread loop that calls it never vectorises, and a tanh layer's
// fused kernels over [32, 64] spent most of their time in it. Device results must keep the host's bits
// (host code checks them against the host's tanhf), so this is the host's own algorithm, rebuilt
// operation for operation in float arithmetic with every branch turned into a select:
//   tanh x = x (1 + x) for |x| < 2^-55 (0 and subnormals included), 1 - 2 / (expm1(2|x|) + 2) for
//   1 <= |x| < 22, -t / (t + 2) with t = expm1(-2|x|) below 1, and 1 from 22 on, with the sign of x;
//   a NaN gives itself, quieted.
// expm1 is the classic single-precision one: r = x - k ln 2 with k = trunc(x / ln 2 +- 1/2) (k = +-1
// straight away in (ln 2 / 2, 3 ln 2 / 2), 0 below), ln 2 split into a head whose products with k are
// exact and a tail, the rounding error of r kept as c; a rational correction of r^2 / 2 with the Q1..Q5
// constants; and k's reconstructions of e^r 2^k - 1 (k = 0, k = -1, k <= -2 or k > 56, 2 <= k <= 22 and
// 23 <= k <= 56; its k = 1 case and its huge arguments never occur for tanh's 2|x| in [2, 44) and
// -2|x| in (-2, 0)). Only the argument its branch needs is computed for each lane (2|x| or -2|x|), and
// the two quotients share one division. Every select goes through `choose`, so that no branch is left
// either for the loop vectoriser, which widens a kernel's loop over threads, or for the straight-line
// vectoriser, which packs the lanes of a fused kernel's packet. Vectorised, a result takes some 1.9 ns
// on one thread; alone, where neither vectoriser widens it, some 11 ns, as every branch is computed.
// The same bits scalar and vector, whatever the contraction setting: a product that meets a sum is
// rounded on its own as an fma with a +0 addend (which no contraction merges, and which differs from
// the product only for a -0 product, which none of them can be where the result is used); the exact
// products (k times the head of ln 2, r / 2, 2|x|) are written plainly, since fused or not they round
// the same. Lanes of |x| >= 22 and NaN compute on the argument 1 (no float-to-int conversion out of
// range) and are replaced at the end. bench/Emulation's BM_DeviceTanhOnEveryFloat checks every one of
// the 2^32 inputs, from a kernel (vectorised loop and scalar tail) and from the scalar function, against
// the host's tanhf: no bit differs, NaN payloads and signs included. It is the algorithm of the host
// library the project is built with (glibc 2.36); a host whose tanhf computes otherwise makes that
// check, and the device tests that compare with the host, report the difference.
#pragma once

#include "DeviceExponential.h"

#include <cstdint>

namespace VexaEmulation::Device {

namespace HyperbolicTangentDetail {

using ExponentialDetail::sameBits;

/// a b rounded once on its own, however the compiler contracts the sum it feeds.
inline float separateProduct(float a, float b) { return __builtin_fmaf(a, b, 0.0f); }

/// `condition ? ifTrue : ifFalse` with both already computed: a conditional expression over values
/// still to compute becomes branches, which the loop vectoriser if-converts but the straight-line
/// vectoriser, which widens a fused kernel's packet of lanes, cannot pack; a call evaluates all its
/// arguments, so only a select remains.
template <typename T>
inline T choose(bool condition, T ifTrue, T ifFalse) {
    return condition ? ifTrue : ifFalse;
}

/// y 2^k for a normal y whose result is normal: k added to the exponent field.
inline float scaledByPowerOfTwo(float y, int32_t k) { return sameBits<float>(sameBits<int32_t>(y) + k * (1 << 23)); }

/// e^x - 1 for tanh's arguments, x in [2, 44) or (-2, 0), as the host computes it (see the note).
/// Always inlined: out of line, the call would keep the loop that uses it scalar.
__attribute__((always_inline)) inline float expMinusOne(float x) {
    constexpr float ln2Head = 0x1.62e3p-1f, ln2Tail = 0x1.2fefa2p-17f, log2e = 0x1.715476p+0f;
    constexpr float q1 = -0x1.111112p-5f, q2 = 0x1.a01a02p-10f, q3 = -0x1.4ce19ap-14f, q4 = 0x1.0cfca8p-18f,
                    q5 = -0x1.afdb76p-23f;
    constexpr float halfLn2 = 0x1.62e43p-2f, threeHalvesLn2 = 0x1.0a2b24p+0f, unchanged = 0x1p-25f;
    const bool negative = x < 0.0f;
    const float magnitude = __builtin_fabsf(x);
    const int32_t nearest = static_cast<int32_t>(separateProduct(log2e, x) + choose(negative, -0.5f, 0.5f));
    const int32_t k = choose(magnitude > halfLn2, choose(magnitude < threeHalvesLn2, choose(negative, -1, 1), nearest), 0);
    // With k = 0 this leaves r = x and c = 0, as the unreduced case has them.
    const float kFloat = static_cast<float>(k);
    const float hi = x - kFloat * ln2Head;
    const float lo = separateProduct(kFloat, ln2Tail);
    const float r = hi - lo;
    const float c = (hi - r) - lo;
    const float halfR = 0.5f * r;
    const float halfSquare = separateProduct(r, halfR);
    const float r1 =
        1.0f + separateProduct(halfSquare,
                               q1 + separateProduct(halfSquare,
                                                    q2 + separateProduct(halfSquare,
                                                                         q3 + separateProduct(halfSquare, q4 + separateProduct(halfSquare, q5)))));
    const float t = 3.0f - separateProduct(r1, halfR);
    const float e = separateProduct(halfSquare, (r1 - t) / (6.0f - separateProduct(r, t)));
    const float unreduced = r - (separateProduct(r, e) - halfSquare);
    const float f = (separateProduct(r, e - c) - c) - halfSquare;
    const float kMinusOne = 0.5f * (r - f) - 0.5f;
    const float twoToMinusK = sameBits<float>((0x7f - k) << 23);
    const float kFar = scaledByPowerOfTwo(1.0f - (f - r), k) - 1.0f;
    const float kSmall = scaledByPowerOfTwo((1.0f - twoToMinusK) - (f - r), k);
    const float kLarge = scaledByPowerOfTwo((r - (f + twoToMinusK)) + 1.0f, k);
    const float scaled = choose((k <= -2) | (k > 56), kFar, choose(k < 23, kSmall, kLarge));
    const float result = choose(k == 0, unreduced, choose(k == -1, kMinusOne, scaled));
    return choose(magnitude < unchanged, x, result);
}

}  // namespace HyperbolicTangentDetail

/// tanh x, the host's tanhf bit for bit (Note [The device's own hyperbolic tangent]).
__attribute__((always_inline)) inline float hyperbolicTangent(float x) {
    using namespace HyperbolicTangentDetail;
    constexpr float tiny = 0x1p-55f, saturated = 22.0f;
    const float magnitude = __builtin_fabsf(x);
    const bool atLeastOne = magnitude >= 1.0f;
    const bool inRange = magnitude < saturated;  // false for NaN
    const float twice = 2.0f * magnitude;
    const float t = expMinusOne(choose(inRange, choose(atLeastOne, twice, -twice), 1.0f));
    const float quotient = choose(atLeastOne, 2.0f, -t) / (t + 2.0f);
    const float z = choose(inRange, choose(atLeastOne, 1.0f - quotient, quotient), 1.0f);
    const float result = choose(magnitude < tiny, x * (1.0f + x), choose(x < 0.0f, -z, z));
    return choose(x == x, result, x + x);
}

}  // namespace VexaEmulation::Device
