// The check of the staged full-row reduction kernels shared by their tests (one unit per family of
// launchers, as each instantiates every input type at every width): one launcher against a host
// model of its fold order (the leading rows, the stages, the trailing rows read directly and the
// lanes' shuffle tree) for inputs starting 0 to 15 bytes past an aligned address, both output
// layouts, the guard after the output untouched. The operation is a template argument, so a check
// instantiates only the kernels it runs.
#pragma once

#include "RowReductionKernelSupport.h"

#include "Utilities/TensorOperations/Cub/CubReductionAsyncRows.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionStagePlan.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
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

/// Where the staged kernels split one slab's rows: the leading rows read directly, the rows copied
/// in stages of `rowsPerStage`, and the trailing rows read directly after them.
struct FoldOrder {
    uint64_t leading, copied, rowsPerStage;
};

template <typename T>
FoldOrder stagedOrder(const T *slab, uint64_t reduction, uint64_t inner, const AsyncStagePlan &plan,
                      bool trimTrailingRows) {
    uint64_t leading = reduction;
    for (uint64_t a = plan.copyAlignment; a >= 4 && leading == reduction; a /= 2)
        for (uint64_t k = 0; k < std::min(a, reduction); ++k)
            if (reinterpret_cast<uintptr_t>(slab + k * inner) % a == 0) {
                leading = k;
                break;
            }
    uint64_t copied = reduction - leading;
    if (sizeof(T) < 4 && trimTrailingRows) {
        const uint64_t rest = copied;
        copied = 0;
        for (uint64_t trailing = 0; trailing < 4 && trailing < rest; ++trailing)
            if ((rest - trailing) * inner * sizeof(T) % 4 == 0) {
                copied = rest - trailing;
                break;
            }
    }
    return FoldOrder{leading, copied, plan.rowsPerStage};
}

/// One column folded as `lanes` lanes of the narrow kernel fold it: lane j takes the rows at
/// positions j, j + lanes, ... of the leading rows, of each stage and of the trailing rows, and the
/// lane totals meet by the shuffle tree (offsets 1, 2, ..., lane j adding lane j + offset). With one
/// lane that is the row order. `unfusedSquares` rounds each square on its own, for comparison.
template <typename ValueAt>
float laneOrderFold(Operation operation, const ValueAt &valueAt, uint64_t reduction, uint32_t lanes,
                    const FoldOrder &order, bool unfusedSquares) {
    std::vector<float> lane(lanes, identityOf(operation));
    const auto foldRun = [&](uint64_t first, uint64_t count) {
        for (uint64_t q = 0; q < count; ++q) {
            const float x = valueAt(first + q);
            float &a = lane[q % lanes];
            if (unfusedSquares) {
                volatile float square = x * x;  // rounded on its own, never contracted into the sum
                a = a + square;
            } else {
                a = hostFold(operation, a, x);
            }
        }
    };
    foldRun(0, order.leading);
    for (uint64_t done = 0; done < order.copied; done += order.rowsPerStage)
        foldRun(order.leading + done, std::min(order.rowsPerStage, order.copied - done));
    foldRun(order.leading + order.copied, reduction - order.leading - order.copied);
    for (uint32_t offset = 1; offset < lanes; offset *= 2) {
        const std::vector<float> before = lane;
        for (uint32_t j = 0; j + offset < lanes; ++j)
            lane[j] = isAdditive(operation) ? before[j] + before[j + offset]
                                            : hostFold(operation, before[j], before[j + offset]);
    }
    return lane[0];
}

template <typename T, Family F, int Width>
AsyncStagePlan stagePlan(uint64_t inner, uint64_t reduction) {
    return planAsyncRowStages(inner, reduction, sizeof(T),
                              F == Family::Grouped ? asyncStageBytesPerWarp * Width : asyncStageBytesPerWarp);
}

/// Two switches of the host model, each turning it into an order the kernels must not follow.
struct HostModel {
    bool trimTrailingRows = true;
    bool unfusedSquares = false;
};

/// Output (o, c) at o x inner + c, scaled, as the staged launcher of family F computes it.
template <typename T, Family F, int Width>
std::vector<float> hostResults(const PlacedInput<T> &input, uint64_t outer, uint64_t reduction, uint64_t inner,
                               Operation operation, HostModel model = {}) {
    const uint32_t lanes = F == Family::Narrow ? Width : 1;
    const AsyncStagePlan plan = stagePlan<T, F, Width>(inner, reduction);
    std::vector<float> results(outer * inner);
    for (uint64_t o = 0; o < outer; ++o) {
        const FoldOrder order =
            plan.staged()
                ? stagedOrder<T>(input.data + o * reduction * inner, reduction, inner, plan, model.trimTrailingRows)
                : FoldOrder{reduction, 0, 1};
        for (uint64_t c = 0; c < inner; ++c) {
            const auto valueAt = [&](uint64_t k) { return input.values[(o * reduction + k) * inner + c]; };
            results[o * inner + c] =
                laneOrderFold(operation, valueAt, reduction, lanes, order, model.unfusedSquares) * outputScale;
        }
    }
    return results;
}

/// How many outputs two host models give differently for the values `replay` draws.
template <typename T, Family F, int Width>
uint64_t outputsThatDiffer(std::mt19937 replay, uint64_t outer, uint64_t reduction, uint64_t inner,
                           uint64_t offsetBytes, Operation operation, HostModel other, bool spreadExponents) {
    const PlacedInput<T> input(outer * reduction * inner, offsetBytes, replay, !isAdditive(operation),
                               spreadExponents);
    const std::vector<float> kept = hostResults<T, F, Width>(input, outer, reduction, inner, operation);
    const std::vector<float> changed = hostResults<T, F, Width>(input, outer, reduction, inner, operation, other);
    uint64_t differing = 0;
    for (size_t i = 0; i < kept.size(); ++i)
        differing += std::memcmp(&kept[i], &changed[i], 4) != 0 ? 1 : 0;
    return differing;
}

/// Runs one staged launcher on [outer][reduction][inner] values starting `offsetBytes` past an
/// aligned address and checks every output against the host fold; the guard after the output
/// keeps its bytes.
template <typename T, Family F, int Width, Operation operation>
void checkAgainstHostFold(uint64_t outer, uint64_t reduction, uint64_t inner, uint64_t offsetBytes, bool transposed,
                          std::mt19937 &random, bool spreadExponents = false) {
    SCOPED_TRACE(::testing::Message() << sizeof(T) << "-byte " << outer << "x" << reduction << "x" << inner << " +"
                                      << offsetBytes << (transposed ? " transposed" : "") << " op "
                                      << static_cast<int>(operation));
    const uint64_t outputs = outer * inner;
    PlacedInput<T> input(outer * reduction * inner, offsetBytes, random, !isAdditive(operation), spreadExponents);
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
    const std::vector<float> want = hostResults<T, F, Width>(input, outer, reduction, inner, operation);
    // Without a stage plan the row-lane kernel splits a column its own way.
    const bool exact = stagePlan<T, F, Width>(inner, reduction).staged() || F != Family::Narrow || Width == 1 ||
                       !isAdditive(operation);
    for (uint64_t o = 0; o < outer; ++o)
        for (uint64_t c = 0; c < inner; ++c) {
            const float w = want[o * inner + c];
            const float v = got[transposed ? c * outer + o : o * inner + c];
            if (exact)
                ASSERT_TRUE(std::memcmp(&v, &w, 4) == 0 || (std::isnan(v) && std::isnan(w)))
                    << o << "," << c << ": " << v << " vs " << w;
            else
                ASSERT_NEAR(v, w, 2.0 * (reduction + 1) * 0x1p-24 * std::fabs(w)) << o << "," << c;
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
