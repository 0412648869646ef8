// The check of the staged full-row reduction kernels shared by their tests (one unit per family of
// launchers, as each instantiates every input type at every width): one launcher against an fp32 host
// fold in row order for inputs starting 0 to 15 bytes past an aligned address, both output layouts,
// the guard after the output untouched. The operation is a template argument, so a check
// instantiates only the kernels it runs.
#pragma once

#include "RowReductionKernelSupport.h"

#include "Utilities/TensorOperations/Cub/CubReductionAsyncRows.cuh"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace AsyncRowReductionCheck {

using namespace VexaImplementation;
using namespace VexaImplementation::CubReductionKernels;
using namespace VexaImplementation::CubReductionInternal;
using namespace RowReductionKernelSupport;

enum class Family { Narrow, Wide, Grouped };

constexpr float outputScale = 0.75f;
constexpr uint64_t guardElements = 64;

/// Runs one staged launcher on [outer][reduction][inner] values starting `offsetBytes` past an
/// aligned address and checks every output against the host fold; the guard after the output
/// keeps its bytes.
template <typename T, Family F, int Width, Operation operation>
void checkAgainstHostFold(uint64_t outer, uint64_t reduction, uint64_t inner, uint64_t offsetBytes, bool transposed,
                          std::mt19937 &random) {
    SCOPED_TRACE(::testing::Message() << sizeof(T) << "-byte " << outer << "x" << reduction << "x" << inner << " +"
                                      << offsetBytes << (transposed ? " transposed" : "") << " op "
                                      << static_cast<int>(operation));
    const uint64_t outputs = outer * inner;
    PlacedInput<T> input(outer * reduction * inner, offsetBytes, random, operation != Operation::SumOfMagnitudes);
    float *output = nullptr;
    ASSERT_EQ(cudaMalloc(&output, (outputs + guardElements) * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMemset(output, 0x5A, (outputs + guardElements) * sizeof(float)), cudaSuccess);
    const RowLaneGeometry g{outer, reduction, inner, transposed ? 1 : inner, transposed ? outer : 1};
    withOperationOf<operation>([&](auto op, float initial, auto pre) {
        using Op = decltype(op);
        using Pre = decltype(pre);
        if constexpr (F == Family::Narrow)
            launchAsyncNarrowFullRowReduction<T, Op, Pre, IdentityFp32, Width>(
                input.data, output, 11, g, transposed, op, initial, pre, IdentityFp32{}, outputScale, nullptr);
        else if constexpr (F == Family::Wide)
            launchAsyncWideFullRowReduction<T, Op, Pre, IdentityFp32, Width>(
                input.data, output, 11, g, transposed, op, initial, pre, IdentityFp32{}, outputScale, nullptr);
        else
            launchAsyncGroupedFullRowReduction<T, Op, Pre, IdentityFp32, Width>(
                input.data, output, 11, g, op, initial, pre, IdentityFp32{}, outputScale, nullptr);
    });
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> got(outputs + guardElements);
    ASSERT_EQ(cudaMemcpy(got.data(), output, got.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(output);
    // One lane folds each column in row order unless narrow rows split a column between lanes.
    const bool rowOrder = F != Family::Narrow || Width == 1;
    for (uint64_t o = 0; o < outer; ++o)
        for (uint64_t c = 0; c < inner; ++c) {
            float a = operation == Operation::SumOfMagnitudes ? 0.0f
                      : operation == Operation::Maximum       ? -INFINITY
                                                              : INFINITY;
            float magnitudes = 0.0f;
            for (uint64_t k = 0; k < reduction; ++k) {
                const float x = input.values[(o * reduction + k) * inner + c];
                a = hostFold(operation, a, x);
                magnitudes += std::fabs(x);
            }
            const float want = a * outputScale;
            const float v = got[transposed ? c * outer + o : o * inner + c];
            if (operation != Operation::SumOfMagnitudes || rowOrder)
                ASSERT_TRUE(std::memcmp(&v, &want, 4) == 0 || (std::isnan(v) && std::isnan(want)))
                    << o << "," << c << ": " << v << " vs " << want;
            else
                ASSERT_NEAR(v, want, 2.0 * (reduction + 1) * 0x1p-24 * magnitudes) << o << "," << c;
        }
    for (uint64_t i = outputs; i < outputs + guardElements; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &got[i], 4);
        ASSERT_EQ(bits, 0x5A5A5A5Au) << "written past the output at " << i;
    }
}

/// Every input type at every element-aligned offset of 0 to 15 bytes, both layouts unless grouped.
template <Family F, int Width>
void everyTypeAndOffset(uint64_t outer, uint64_t reduction, uint64_t inner, std::mt19937 &random) {
    const bool layouts[] = {false, true};
    for (bool transposed : layouts) {
        if (F == Family::Grouped && transposed)
            continue;
        for (uint64_t offset = 0; offset < 16; offset += 4) {
            if (offset % 8 == 0)
                checkAgainstHostFold<float, F, Width, Operation::SumOfMagnitudes>(outer, reduction, inner, offset,
                                                                                  transposed, random);
            else
                checkAgainstHostFold<float, F, Width, Operation::Maximum>(outer, reduction, inner, offset,
                                                                          transposed, random);
        }
        for (uint64_t offset = 0; offset < 16; offset += 2) {
            checkAgainstHostFold<__nv_bfloat16, F, Width, Operation::SumOfMagnitudes>(outer, reduction, inner,
                                                                                      offset, transposed, random);
            checkAgainstHostFold<__half, F, Width, Operation::Minimum>(outer, reduction, inner, offset, transposed,
                                                                       random);
        }
        for (uint64_t offset = 0; offset < 16; ++offset) {
            if (offset % 2 == 0)
                checkAgainstHostFold<__nv_fp8_e4m3, F, Width, Operation::SumOfMagnitudes>(outer, reduction, inner,
                                                                                          offset, transposed, random);
            else
                checkAgainstHostFold<__nv_fp8_e4m3, F, Width, Operation::Maximum>(outer, reduction, inner, offset,
                                                                                  transposed, random);
            checkAgainstHostFold<__nv_fp8_e5m2, F, Width, Operation::SumOfMagnitudes>(outer, reduction, inner,
                                                                                      offset, transposed, random);
        }
    }
}

}  // namespace AsyncRowReductionCheck
