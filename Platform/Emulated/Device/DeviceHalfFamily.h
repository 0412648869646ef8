// The device-only functions of the fp16 and bf16 headers, stamped for one 16-bit type and its pair
// type by VEXA_DEVICE_HALF_FAMILY. The toolkit headers give the host the types, conversions and
// plain arithmetic; what CUDA offers only on the device (fused multiply-add, the math functions,
// rounding to integral values, saturating integer conversions, atomics) is computed here in fp32 (or
// fp64 where one rounding matters) and rounded once to the 16-bit type, to nearest even.
#pragma once

#include "DeviceMathFunctions.h"

#include <cmath>
#include <cstring>

namespace VexaEmulation::Device {

/// fp16/bf16 compare-and-swap loop on the aligned 32-bit word holding `address`.
template <typename T, typename Combine>
inline T atomicUpdateHalf(T *address, T value, Combine combine) {
    // The size of T alone picks the path: 2 bytes for a single value, 4 for a pair. The fixed
    // memcpy lengths below rely on this, so a type of another size must stop the build here.
    static_assert(sizeof(T) == 2 || sizeof(T) == 4);
    // The test is made at compile time, so the branch for the other size is never instantiated and
    // no 4-byte copy into a 2-byte T is compiled.
    if constexpr (sizeof(T) == 4) {
        // Treating the pair as one integer makes both components change in a single exchange, so
        // no thread using this function sees one updated without the other. The access is a 4-byte
        // one, so `address` must be 4-byte aligned.
        unsigned *word = reinterpret_cast<unsigned *>(address);
        // A relaxed load is enough, since this is only a first guess: the exchange below checks
        // it, and a stale value costs one more round.
        unsigned expected = __atomic_load_n(word, __ATOMIC_RELAXED);
        for (;;) {
            T old;
            // The bits are copied, not converted: assigning the integer would turn its numeric
            // value into a T, and reading through a cast pointer would break the aliasing rules.
            std::memcpy(&old, &expected, 4);
            // This runs again on every retry with the newly seen value, so `combine` must depend
            // only on its arguments and have no side effects.
            const T updated = combine(old, value);
            unsigned desired;
            std::memcpy(&desired, &updated, 4);
            // A failed exchange writes the word's current bits into `expected`, which is why the
            // loop never reloads. The weak form may also fail without a conflict, which merely
            // repeats the round. The comparison is of bits, so a stored NaN matches itself, where
            // a floating-point comparison would retry forever. The result is the value from before
            // the update.
            if (__atomic_compare_exchange_n(word, &expected, desired, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) return old;
        }
    } else {
        // The single value is exchanged as a 16-bit object of its own, so a neighbour in the same
        // 32-bit word is neither read nor written, and 2-byte alignment suffices.
        unsigned short *half = reinterpret_cast<unsigned short *>(address);
        unsigned short expected = __atomic_load_n(half, __ATOMIC_RELAXED);
        for (;;) {
            T old;
            std::memcpy(&old, &expected, 2);
            // With 1.0 stored and 2.0 to add, this gives 3.0. If another thread stores 5.0 before
            // the exchange, that fails, `old` becomes 5.0 on the next round, 7.0 is stored and 5.0
            // is returned.
            const T updated = combine(old, value);
            unsigned short desired;
            std::memcpy(&desired, &updated, 2);
            // If the value changed and came back to the same bits in between, the exchange still
            // succeeds, and rightly so: the update depends on nothing but those bits.
            if (__atomic_compare_exchange_n(half, &expected, desired, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) return old;
        }
    }
}

// NaN has to be tested first: both comparisons are false for it, so it would otherwise come back
// as NaN instead of 0. Infinities clamp to 0 and 1, and -0.0 keeps its sign because it is not
// below 0. For `__hfma_sat`, 2 * 3 + 1 = 7 becomes 1.
inline float saturateUnit(float x) { return std::isnan(x) ? 0.0f : (x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x)); }
inline float reluKeepNan(float x) { return std::isnan(x) ? x : (x < 0.0f ? 0.0f : x); }
// Standard C++ has no exp10, so the power is taken in double and rounded to float at the end.
inline float exp10Float(float x) { return static_cast<float>(std::pow(10.0, static_cast<double>(x))); }

}  // namespace VexaEmulation::Device

// T: the 16-bit type; T2: its pair; P: the prefix of its conversion names (half, bfloat16);
// TO/FROM: exact widening to float and round-to-nearest narrowing from float; PAIR: builds a T2.
#define VEXA_HALF_UNARY(T, T2, TO, FROM, name, pairName, expression)                        \
    inline T name(const T a) {                                                               \
        const float x = TO(a);                                                               \
        return FROM(expression);                                                             \
    }                                                                                        \
    inline T2 pairName(const T2 a) { return T2(name(a.x), name(a.y)); }

// `suffix` is pasted into the function name and so must be a single token, while `I` is the real
// result type and may be several words: half with ll and long long gives `__half2ll_rn` returning
// long long. The three functions differ only in the rounding mode they pass on.
#define VEXA_HALF_TO_INTEGER(T, TO, P, suffix, I)                                                                       \
    inline I __##P##2##suffix##_rn(const T h) { return ::VexaEmulation::Device::saturatingConvert<I>(TO(h), ::VexaEmulation::Device::Rounding::Nearest); } \
    inline I __##P##2##suffix##_rd(const T h) { return ::VexaEmulation::Device::saturatingConvert<I>(TO(h), ::VexaEmulation::Device::Rounding::Downward); } \
    inline I __##P##2##suffix##_ru(const T h) { return ::VexaEmulation::Device::saturatingConvert<I>(TO(h), ::VexaEmulation::Device::Rounding::Upward); }

// The functions land in the scope where the macro is used, hence the fully qualified helper names.
// Most are overloaded on T and T2; the integer conversions take no part in that and carry P in
// their names. Atomic sums are rounded to 16 bits before being stored, so adding 1 to an fp16 2048
// leaves 2048: 2049 is a tie and goes to even. `__hcmadd` of (1, 2), (3, 4) and (0, 0) forms 3,
// then 3 - 8 = -5, and 4, then 4 + 6 = 10. Comments inside must use the block form, as a line
// comment would swallow the continued lines.
#define VEXA_DEVICE_HALF_FAMILY(T, T2, P, TO, FROM)                                                                     \
    VEXA_HALF_TO_INTEGER(T, TO, P, int, int)                                                                            \
    VEXA_HALF_TO_INTEGER(T, TO, P, short, short)                                                                        \
    VEXA_HALF_TO_INTEGER(T, TO, P, uint, unsigned)                                                                      \
    VEXA_HALF_TO_INTEGER(T, TO, P, ushort, unsigned short)                                                              \
    VEXA_HALF_TO_INTEGER(T, TO, P, ll, long long)                                                                       \
    VEXA_HALF_TO_INTEGER(T, TO, P, ull, unsigned long long)                                                             \
    /* One rounding: the exact product plus the addend in fp64, then to the 16-bit type. */                             \
    inline T __hfma(const T a, const T b, const T c) {                                                                  \
        return FROM(static_cast<float>(std::fma(double(TO(a)), double(TO(b)), double(TO(c)))));                         \
    }                                                                                                                   \
    inline T __hfma_sat(const T a, const T b, const T c) {                                                              \
        return FROM(::VexaEmulation::Device::saturateUnit(TO(__hfma(a, b, c))));                                         \
    }                                                                                                                   \
    inline T __hfma_relu(const T a, const T b, const T c) {                                                             \
        return FROM(::VexaEmulation::Device::reluKeepNan(TO(__hfma(a, b, c))));                                          \
    }                                                                                                                   \
    inline T2 __hfma2(const T2 a, const T2 b, const T2 c) { return T2(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y)); }  \
    inline T2 __hfma2_sat(const T2 a, const T2 b, const T2 c) {                                                         \
        return T2(__hfma_sat(a.x, b.x, c.x), __hfma_sat(a.y, b.y, c.y));                                                 \
    }                                                                                                                   \
    inline T2 __hfma2_relu(const T2 a, const T2 b, const T2 c) {                                                        \
        return T2(__hfma_relu(a.x, b.x, c.x), __hfma_relu(a.y, b.y, c.y));                                               \
    }                                                                                                                   \
    /* Complex multiply-accumulate: (a.x b.x - a.y b.y + c.x, a.x b.y + a.y b.x + c.y) in fp32. */                        \
    inline T2 __hcmadd(const T2 a, const T2 b, const T2 c) {                                                            \
        const float ax = TO(a.x), ay = TO(a.y), bx = TO(b.x), by = TO(b.y);                                             \
        return T2(FROM(std::fma(-ay, by, std::fma(ax, bx, TO(c.x)))), FROM(std::fma(ay, bx, std::fma(ax, by, TO(c.y))))); \
    }                                                                                                                   \
    VEXA_HALF_UNARY(T, T2, TO, FROM, hsqrt, h2sqrt, std::sqrt(x))                                                       \
    VEXA_HALF_UNARY(T, T2, TO, FROM, hrsqrt, h2rsqrt, 1.0f / std::sqrt(x))                                              \
    VEXA_HALF_UNARY(T, T2, TO, FROM, hrcp, h2rcp, 1.0f / x)                                                             \
    VEXA_HALF_UNARY(T, T2, TO, FROM, hexp, h2exp, std::exp(x))                                                          \
    VEXA_HALF_UNARY(T, T2, TO, FROM, hexp2, h2exp2, std::exp2(x))                                                       \
    VEXA_HALF_UNARY(T, T2, TO, FROM, hexp10, h2exp10, ::VexaEmulation::Device::exp10Float(x))                           \
    VEXA_HALF_UNARY(T, T2, TO, FROM, hlog, h2log, std::log(x))                                                          \
    VEXA_HALF_UNARY(T, T2, TO, FROM, hlog2, h2log2, std::log2(x))                                                       \
    VEXA_HALF_UNARY(T, T2, TO, FROM, hlog10, h2log10, std::log10(x))                                                    \
    VEXA_HALF_UNARY(T, T2, TO, FROM, hsin, h2sin, std::sin(x))                                                          \
    VEXA_HALF_UNARY(T, T2, TO, FROM, hcos, h2cos, std::cos(x))                                                          \
    VEXA_HALF_UNARY(T, T2, TO, FROM, htanh, h2tanh, std::tanh(x))                                                       \
    VEXA_HALF_UNARY(T, T2, TO, FROM, htanh_approx, h2tanh_approx, std::tanh(x))                                         \
    VEXA_HALF_UNARY(T, T2, TO, FROM, hceil, h2ceil, std::ceil(x))                                                       \
    VEXA_HALF_UNARY(T, T2, TO, FROM, hfloor, h2floor, std::floor(x))                                                    \
    VEXA_HALF_UNARY(T, T2, TO, FROM, hrint, h2rint, std::nearbyint(x))                                                  \
    VEXA_HALF_UNARY(T, T2, TO, FROM, htrunc, h2trunc, std::trunc(x))                                                    \
    inline T atomicAdd(T *address, const T value) {                                                                     \
        return ::VexaEmulation::Device::atomicUpdateHalf(address, value, [](T a, T b) { return FROM(TO(a) + TO(b)); });  \
    }                                                                                                                   \
    inline T2 atomicAdd(T2 *address, const T2 value) {                                                                  \
        return ::VexaEmulation::Device::atomicUpdateHalf(                                                               \
            address, value, [](T2 a, T2 b) { return T2(FROM(TO(a.x) + TO(b.x)), FROM(TO(a.y) + TO(b.y))); });           \
    }                                                                                                                   \
    inline T atomicAdd_block(T *address, const T value) { return atomicAdd(address, value); }                           \
    inline T atomicAdd_system(T *address, const T value) { return atomicAdd(address, value); }                          \
    inline T2 atomicAdd_block(T2 *address, const T2 value) { return atomicAdd(address, value); }                        \
    inline T2 atomicAdd_system(T2 *address, const T2 value) { return atomicAdd(address, value); }
