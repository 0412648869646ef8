// Helpers of the row-reduction kernel tests: inputs of every storage type placed a chosen number
// of bytes past an aligned address, the operations the tests run (sum of magnitudes, maximum,
// minimum, sum of squares) as kernel functors and as a host fold, and the fold's identity.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace RowReductionKernelSupport {

using namespace VexaImplementation::CubReductionKernels;

template <typename T>
float toFloat(T x) {
    if constexpr (std::is_same_v<T, float>)
        return x;
    else
        return static_cast<float>(x);
}

template <typename T>
T fromFloat(float x) {
    if constexpr (std::is_same_v<T, float>)
        return x;
    else
        return T(x);
}

/// `count` values of T on the device (at least one allocated), read back whole.
template <typename T>
struct DeviceArray {
    T *data = nullptr;
    size_t n;
    explicit DeviceArray(size_t count) : n(count) {
        EXPECT_EQ(cudaMalloc(&data, std::max<size_t>(n, 1) * sizeof(T)), cudaSuccess);
    }
    DeviceArray(const DeviceArray &) = delete;
    DeviceArray &operator=(const DeviceArray &) = delete;
    ~DeviceArray() { cudaFree(data); }
    std::vector<T> read() const {
        std::vector<T> host(n);
        EXPECT_EQ(cudaMemcpy(host.data(), data, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
};

/// Random values stored as T, placed `offsetBytes` past a 256-byte boundary of a device block;
/// a NaN now and then when `withNaN`. `values` holds them as stored, widened. Uniform in (-8, 8),
/// or with `spreadExponents` of magnitudes 2^-14 to 2^4, so that fp32 sums of 16-bit values round
/// and their order shows in the last bits.
template <typename T>
struct PlacedInput {
    unsigned char *block = nullptr;
    const T *data = nullptr;
    std::vector<float> values;
    PlacedInput(uint64_t n, uint64_t offsetBytes, std::mt19937 &random, bool withNaN, bool spreadExponents = false)
        : values(n) {
        std::uniform_real_distribution<float> uniform(-8.0f, 8.0f);
        std::vector<T> host(n);
        for (uint64_t i = 0; i < n; ++i) {
            float v = uniform(random);
            if (spreadExponents)
                v = std::ldexp(v, int(random() % 16) - 14);
            if (withNaN && random() % 997 == 0)
                v = NAN;
            host[i] = fromFloat<T>(v);
            values[i] = toFloat(host[i]);
        }
        EXPECT_EQ(cudaMalloc(&block, n * sizeof(T) + 256), cudaSuccess);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 256, 0u);
        data = reinterpret_cast<const T *>(block + offsetBytes);
        EXPECT_EQ(cudaMemcpy(block + offsetBytes, host.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    PlacedInput(const PlacedInput &) = delete;
    PlacedInput &operator=(const PlacedInput &) = delete;
    ~PlacedInput() { cudaFree(block); }
};

enum class Operation { SumOfMagnitudes, Maximum, Minimum, SumOfSquares };

inline bool isAdditive(Operation operation) {
    return operation == Operation::SumOfMagnitudes || operation == Operation::SumOfSquares;
}

/// Calls `run(functor, initial value, pre-operation)` of an operation known at compile time: only its
/// kernels are instantiated.
template <Operation operation, typename Run>
void withOperationOf(Run &&run) {
    if constexpr (operation == Operation::SumOfMagnitudes)
        run(PlusFp32{}, 0.0f, AbsoluteValueFp32{});
    else if constexpr (operation == Operation::SumOfSquares)
        run(PlusFp32{}, 0.0f, SquareFp32{});
    else if constexpr (operation == Operation::Maximum)
        run(PropagatingMaximumFp32{}, -INFINITY, IdentityFp32{});
    else
        run(PropagatingMinimumFp32{}, INFINITY, IdentityFp32{});
}

/// The same for an operation known at run time, among the three every launcher instantiates: the
/// library instantiates its launchers for the sum of squares with the finalizers of the norms only,
/// so a branch for it here would name launches that do not exist (a build that does not prune the
/// branch would not link). Checks of the sum of squares name it at compile time (withOperationOf).
template <typename Run>
void withOperation(Operation operation, Run &&run) {
    if (operation == Operation::SumOfSquares)
        throw std::invalid_argument("withOperation: the sum of squares is checked through withOperationOf");
    if (operation == Operation::SumOfMagnitudes)
        withOperationOf<Operation::SumOfMagnitudes>(run);
    else if (operation == Operation::Maximum)
        withOperationOf<Operation::Maximum>(run);
    else
        withOperationOf<Operation::Minimum>(run);
}

inline float identityOf(Operation operation) {
    return isAdditive(operation) ? 0.0f : operation == Operation::Maximum ? -INFINITY : INFINITY;
}

/// One step of the fold as the kernels take it: accumulator on the left, NaN kept; a square enters
/// the sum with one rounding.
inline float hostFold(Operation operation, float a, float x) {
    if (operation == Operation::SumOfMagnitudes)
        return a + std::fabs(x);
    if (operation == Operation::SumOfSquares)
        return std::fma(x, x, a);
    if (std::isnan(a))
        return a;
    if (std::isnan(x))
        return x;
    return operation == Operation::Maximum ? std::fmax(a, x) : std::fmin(a, x);
}

}  // namespace RowReductionKernelSupport
