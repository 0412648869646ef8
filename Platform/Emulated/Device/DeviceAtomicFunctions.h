// Device prelude, part 4: atomics. Blocks run on several OS threads, so these are real atomic
// read-modify-writes on host memory (sequentially consistent, stronger than CUDA requires).
#pragma once

#include <cstring>
#include <type_traits>

namespace VexaEmulation::Device {

// Updates a float or double through the unsigned word of the same size and returns the value held
// before the update. T must be 4 or 8 bytes wide, since every size other than 4 is treated as 8.
// Under contention `combine` runs once per attempt, so it must have no side effects.
template <typename T, typename Combine>
inline T atomicUpdateFloating(T *address, T value, Combine combine) {
    using Bits = std::conditional_t<sizeof(T) == 4, unsigned, unsigned long long>;
    Bits *word = reinterpret_cast<Bits *>(address);
    // Only a first guess, so relaxed order is enough: the compare-exchange below checks it, and a
    // stale value costs one more pass.
    Bits expected = __atomic_load_n(word, __ATOMIC_RELAXED);
    for (;;) {
        T old;
        // Copies the bits unchanged; a cast would convert the integer's numeric value instead.
        std::memcpy(&old, &expected, sizeof(T));
        const T updated = combine(old, value);
        Bits desired;
        std::memcpy(&desired, &updated, sizeof(T));
        // The comparison is on bits, so a stored NaN matches itself and the loop can end, which a
        // floating-point == would never allow. A failure reloads `expected` with the current word,
        // and the next pass combines from that. The weak form may also fail for no reason, which
        // the loop absorbs.
        if (__atomic_compare_exchange_n(word, &expected, desired, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) return old;
    }
}

template <typename T>
inline T atomicCompareExchange(T *address, T compare, T value) {
    // The strong form (false) is needed because there is no retry: a spurious failure would return
    // `compare`, which callers read as success. A real failure writes the current value into
    // `compare`. With 5 in memory, compare 5 and value 9 store 9 and return 5; with 7 in memory
    // nothing is stored and 7 is returned.
    __atomic_compare_exchange_n(address, &compare, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return compare;  // the old value either way
}

// The unnamed int takes the memory order that VEXA_ATOMIC_FETCH passes to every builtin, and is
// ignored here.
template <typename T>
inline T atomicFetchMin(T *address, T value, int) {
    T expected = __atomic_load_n(address, __ATOMIC_RELAXED);
    // Stops without storing once memory is already as low as `value`. With 7 in memory and value
    // 3, if another thread stores 2 first, the exchange fails, `expected` becomes 2, and the loop
    // ends with 2 left in place.
    while (value < expected &&
           !__atomic_compare_exchange_n(address, &expected, value, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
    return expected;
}

// The mirror of atomicFetchMin: it stores only while `value` is greater, and equal values cause no
// write.
template <typename T>
inline T atomicFetchMax(T *address, T value, int) {
    T expected = __atomic_load_n(address, __ATOMIC_RELAXED);
    while (value > expected &&
           !__atomic_compare_exchange_n(address, &expected, value, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
    // A successful exchange leaves `expected` alone, so on both exits it is the value seen before
    // any store by this call.
    return expected;
}

}  // namespace VexaEmulation::Device

// Integer forms: int, unsigned int, unsigned long long (and long long where CUDA has it).
#define VEXA_ATOMIC_FETCH(name, builtin, type)                                                   \
    inline type name(type *address, type value) { return builtin(address, value, __ATOMIC_SEQ_CST); } \
    inline type name##_block(type *address, type value) { return name(address, value); }          \
    inline type name##_system(type *address, type value) { return name(address, value); }

// Each line defines the plain, _block and _system forms for one type. The three scopes perform the
// same operation, and overload resolution picks the type from the pointer.
VEXA_ATOMIC_FETCH(atomicAdd, __atomic_fetch_add, int)
VEXA_ATOMIC_FETCH(atomicAdd, __atomic_fetch_add, unsigned int)
VEXA_ATOMIC_FETCH(atomicAdd, __atomic_fetch_add, unsigned long long)
VEXA_ATOMIC_FETCH(atomicSub, __atomic_fetch_sub, int)
VEXA_ATOMIC_FETCH(atomicSub, __atomic_fetch_sub, unsigned int)
VEXA_ATOMIC_FETCH(atomicSub, __atomic_fetch_sub, unsigned long long)
VEXA_ATOMIC_FETCH(atomicAnd, __atomic_fetch_and, int)
VEXA_ATOMIC_FETCH(atomicAnd, __atomic_fetch_and, unsigned int)
VEXA_ATOMIC_FETCH(atomicAnd, __atomic_fetch_and, unsigned long long)
VEXA_ATOMIC_FETCH(atomicAnd, __atomic_fetch_and, long long)
VEXA_ATOMIC_FETCH(atomicOr, __atomic_fetch_or, int)
VEXA_ATOMIC_FETCH(atomicOr, __atomic_fetch_or, unsigned int)
VEXA_ATOMIC_FETCH(atomicOr, __atomic_fetch_or, unsigned long long)
VEXA_ATOMIC_FETCH(atomicOr, __atomic_fetch_or, long long)
VEXA_ATOMIC_FETCH(atomicXor, __atomic_fetch_xor, int)
VEXA_ATOMIC_FETCH(atomicXor, __atomic_fetch_xor, unsigned int)
VEXA_ATOMIC_FETCH(atomicXor, __atomic_fetch_xor, unsigned long long)
VEXA_ATOMIC_FETCH(atomicXor, __atomic_fetch_xor, long long)
VEXA_ATOMIC_FETCH(atomicExch, __atomic_exchange_n, int)
VEXA_ATOMIC_FETCH(atomicExch, __atomic_exchange_n, unsigned int)
VEXA_ATOMIC_FETCH(atomicExch, __atomic_exchange_n, unsigned long long)
VEXA_ATOMIC_FETCH(atomicMin, ::VexaEmulation::Device::atomicFetchMin, int)
VEXA_ATOMIC_FETCH(atomicMin, ::VexaEmulation::Device::atomicFetchMin, unsigned int)
VEXA_ATOMIC_FETCH(atomicMin, ::VexaEmulation::Device::atomicFetchMin, unsigned long long)
VEXA_ATOMIC_FETCH(atomicMin, ::VexaEmulation::Device::atomicFetchMin, long long)
VEXA_ATOMIC_FETCH(atomicMax, ::VexaEmulation::Device::atomicFetchMax, int)
VEXA_ATOMIC_FETCH(atomicMax, ::VexaEmulation::Device::atomicFetchMax, unsigned int)
VEXA_ATOMIC_FETCH(atomicMax, ::VexaEmulation::Device::atomicFetchMax, unsigned long long)
VEXA_ATOMIC_FETCH(atomicMax, ::VexaEmulation::Device::atomicFetchMax, long long)
#undef VEXA_ATOMIC_FETCH

#define VEXA_ATOMIC_SCOPES(type, name, parameters, arguments)                                      \
    inline type name##_block parameters { return name arguments; }                                 \
    inline type name##_system parameters { return name arguments; }

inline float atomicAdd(float *address, float value) {
    return ::VexaEmulation::Device::atomicUpdateFloating(address, value, [](float a, float b) { return a + b; });
}
inline double atomicAdd(double *address, double value) {
    return ::VexaEmulation::Device::atomicUpdateFloating(address, value, [](double a, double b) { return a + b; });
}
inline float atomicExch(float *address, float value) {
    float old;
    // The generic builtin works through pointers because the _n form does not take floating-point
    // types. No loop is needed, as the new value does not depend on the old one.
    __atomic_exchange(address, &value, &old, __ATOMIC_SEQ_CST);
    return old;
}
// These must follow the plain overloads, since the generated wrappers call them by name.
VEXA_ATOMIC_SCOPES(float, atomicAdd, (float *address, float value), (address, value))
VEXA_ATOMIC_SCOPES(double, atomicAdd, (double *address, double value), (address, value))
VEXA_ATOMIC_SCOPES(float, atomicExch, (float *address, float value), (address, value))

/// ((old >= limit) ? 0 : old + 1), as one atomic step.
inline unsigned atomicInc(unsigned *address, unsigned limit) {
    unsigned expected = __atomic_load_n(address, __ATOMIC_RELAXED);
    // The new value is recomputed from the refreshed `expected` on each attempt. With limit 3 the
    // counter runs 0, 1, 2, 3, 0, and a stored 9 also goes to 0.
    while (!__atomic_compare_exchange_n(address, &expected, expected >= limit ? 0u : expected + 1u, true,
                                        __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
    return expected;
}
/// (((old == 0) || (old > limit)) ? limit : old - 1), as one atomic step.
inline unsigned atomicDec(unsigned *address, unsigned limit) {
    unsigned expected = __atomic_load_n(address, __ATOMIC_RELAXED);
    // With limit 3 the counter runs 3, 2, 1, 0, 3, and a stored 9 goes to 3. The zero test comes
    // first so that 0 - 1 never wraps to the largest unsigned value.
    while (!__atomic_compare_exchange_n(address, &expected, (expected == 0 || expected > limit) ? limit : expected - 1u,
                                        true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
    return expected;
}
VEXA_ATOMIC_SCOPES(unsigned, atomicInc, (unsigned *address, unsigned limit), (address, limit))
VEXA_ATOMIC_SCOPES(unsigned, atomicDec, (unsigned *address, unsigned limit), (address, limit))

inline int atomicCAS(int *address, int compare, int value) {
    return ::VexaEmulation::Device::atomicCompareExchange(address, compare, value);
}
inline unsigned atomicCAS(unsigned *address, unsigned compare, unsigned value) {
    return ::VexaEmulation::Device::atomicCompareExchange(address, compare, value);
}
inline unsigned long long atomicCAS(unsigned long long *address, unsigned long long compare, unsigned long long value) {
    return ::VexaEmulation::Device::atomicCompareExchange(address, compare, value);
}
inline unsigned short atomicCAS(unsigned short *address, unsigned short compare, unsigned short value) {
    return ::VexaEmulation::Device::atomicCompareExchange(address, compare, value);
}
// The parentheses around the parameter and argument lists keep their commas from splitting them
// into extra macro arguments.
VEXA_ATOMIC_SCOPES(int, atomicCAS, (int *address, int compare, int value), (address, compare, value))
VEXA_ATOMIC_SCOPES(unsigned, atomicCAS, (unsigned *address, unsigned compare, unsigned value), (address, compare, value))
VEXA_ATOMIC_SCOPES(unsigned long long, atomicCAS,
                   (unsigned long long *address, unsigned long long compare, unsigned long long value),
                   (address, compare, value))
VEXA_ATOMIC_SCOPES(unsigned short, atomicCAS, (unsigned short *address, unsigned short compare, unsigned short value),
                   (address, compare, value))
#undef VEXA_ATOMIC_SCOPES
