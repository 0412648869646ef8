// The ragged weighted-mean statistic: sums against a host reference for every value/weight type pair
// and grid size, the zero-weight rules, workspace sizing and refusals.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/RaggedWeightedReduction.h"

#include <gtest/gtest.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime_api.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::readScalar;
using VexaTest::thrownText;

TensorPlacement gpu() { return TensorPlacement(TensorPlacement::MemDevices::GPU, 0); }

/// A GPU tensor of `type` holding `values` converted to it.
Tensor tensorOf(DataType type, std::vector<uint64_t> dims, const std::vector<float> &values) {
    Tensor tensor(gpu(), TensorDescriptor(type, dims));
    // Elements are packed back to back in their own width, so 12 values take 24 bytes as FP16 but
    // 12 bytes as fp8. The number of values must equal the product of `dims`, because the copy
    // below takes its length from these bytes and not from the tensor.
    std::vector<unsigned char> bytes;
    auto append = [&](const auto &value) {
        const auto *p = reinterpret_cast<const unsigned char *>(&value);
        bytes.insert(bytes.end(), p, p + sizeof(value));
    };
    for (float v : values) {
        switch (type) {
            case DataType::FP16: append(__float2half(v)); break;
            case DataType::BF16: append(__float2bfloat16(v)); break;
            case DataType::FP8_E4M3: append(__nv_fp8_e4m3(v)); break;
            case DataType::FP8_E5M2: append(__nv_fp8_e5m2(v)); break;
            // FP32 takes the float as it is. INT32 also lands here and gets the float's bits with
            // no conversion, which works for the zeros the refusal test passes, since 0.0f and
            // integer 0 share one bit pattern.
            default: append(v); break;
        }
    }
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a Tensor.
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), bytes.data(), bytes.size(), cudaMemcpyDefault), cudaSuccess);
    return tensor;
}

class RaggedWeightedMeanTest : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    // Runs before the fixture's members are destroyed, so the stream and both scalars still exist
    // while the queue drains.
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
    Stream stream{0};
    // The two result scalars differ in rank, {1} here and {1, 1} below, so each successful call
    // also shows that both one-element shapes are accepted.
    Tensor numerator{gpu(), TensorDescriptor(DataType::FP32, {1})};
    Tensor denominator{gpu(), TensorDescriptor(DataType::FP32, {1, 1})};
};

TEST_F(RaggedWeightedMeanTest, SumsMatchAHostReferenceForEveryTypePairAndGridSize) {
    constexpr uint64_t capacity = 1300, elements = 3;  // 3900 scalars: two partial blocks at full use
    std::mt19937 generator(8);
    std::vector<float> values(capacity * elements), weights(capacity * elements);
    for (size_t i = 0; i < values.size(); ++i) {
        // The cast to int comes before the subtraction because the generator's result is unsigned
        // and 0 - 4 would wrap. The values run from -2.0 to 2.0 in steps of 0.5.
        values[i] = float(int(generator() % 9) - 4) * 0.5f;  // exact in every type, fp8 included
        // Weights are 0, 0.25, 0.5 or 0.75, so products are multiples of 0.125. Their sum stays
        // within 3900 * 1.5 = 5850, which a float holds exactly, so the order of summation cannot
        // change the result and the checks can ask for equality.
        weights[i] = float(generator() % 4) * 0.25f;
    }
    const DataType types[] = {DataType::FP16, DataType::FP32, DataType::FP8_E4M3, DataType::FP8_E5M2, DataType::BF16};
    // One workspace serves every run. Each type pair after the first starts with 0 active values
    // right after a full run, so partial sums left over from that run must not leak into the
    // result.
    Tensor workspace(gpu(), raggedWeightedMeanStatisticsWorkspaceDescriptor(capacity, elements));
    for (DataType valueType : types)
        for (DataType weightType : types) {
            Tensor v = tensorOf(valueType, {capacity, elements}, values);
            Tensor w = tensorOf(weightType, {capacity, elements}, weights);
            // Nothing active, then 682 * 3 = 2046 scalars, then the full 3900.
            for (uint64_t active : {uint64_t{0}, uint64_t{682}, uint64_t{1300}}) {
                double weighted = 0, total = 0;
                // Active values are packed at the front, so the reference sums that prefix and
                // ignores the rest of the capacity.
                for (uint64_t i = 0; i < active * elements; ++i) {
                    weighted += double(values[i]) * weights[i];
                    total += weights[i];
                }
                raggedWeightedMeanStatistics(v, w, workspace, numerator, denominator, active, capacity, elements,
                                             stream);
                EXPECT_EQ(readScalar(numerator), float(total == 0 ? 0 : weighted)) << active;
                EXPECT_EQ(readScalar(denominator), float(total)) << active;
                // The same input reduced with the partial count forced to 1 must give the same
                // numerator as the default split.
                raggedWeightedMeanStatisticsWithPartialCountForBenchmark(v, w, workspace, numerator, denominator,
                                                                         active, capacity, elements, 1, stream);
                EXPECT_EQ(readScalar(numerator), float(total == 0 ? 0 : weighted)) << active;
            }
        }
}

TEST_F(RaggedWeightedMeanTest, ZeroWeightsMaskTheirValuesAndAZeroTotalGivesAZeroNumerator) {
    Tensor workspace(gpu(), raggedWeightedMeanStatisticsWorkspaceDescriptor(4, 1));
    // A NaN and an infinity under weight 0 take no part.
    Tensor v = tensorOf(DataType::FP32, {4}, {2.0f, std::nanf(""), INFINITY, 4.0f});
    // Expected: 2 * 1 + 4 * 0.5 = 4 over 1 + 0.5 = 1.5. Multiplying by the zero weights would not
    // be enough, since NaN * 0 and infinity * 0 are both NaN.
    Tensor w = tensorOf(DataType::FP32, {4}, {1.0f, 0.0f, 0.0f, 0.5f});
    raggedWeightedMeanStatistics(v, w, workspace, numerator, denominator, 4, 4, 1, stream);
    EXPECT_EQ(readScalar(numerator), 4.0f);
    EXPECT_EQ(readScalar(denominator), 1.5f);
    // Weights 1 and -1 sum to zero: numerator 0 although the weighted sum is -2.
    Tensor v2 = tensorOf(DataType::FP32, {4}, {3, 5, 0, 0});
    Tensor w2 = tensorOf(DataType::FP32, {4}, {1, -1, 0, 0});
    // Only the first 2 of 4 values are active, while the capacity argument still matches the
    // tensors and the workspace.
    raggedWeightedMeanStatistics(v2, w2, workspace, numerator, denominator, 2, 4, 1, stream);
    EXPECT_EQ(readScalar(numerator), 0.0f);
    EXPECT_EQ(readScalar(denominator), 0.0f);
}

TEST_F(RaggedWeightedMeanTest, WorkspaceSizingAndRefusals) {
    // The row count is capped: at no more than 2048 scalars a block, 8388609 scalars would need at
    // least 4097 rows, yet 4096 are expected.
    EXPECT_EQ(raggedWeightedMeanStatisticsWorkspaceDescriptor(8388609, 1).getDimensions(),
              (std::vector<uint64_t>{4096, 2}));
    EXPECT_EQ(raggedWeightedMeanPartialBlockCountForBenchmark(2049), 2u);
    // The product is 2^80, which would wrap to 0 in uint64_t and pass for an empty capacity if it
    // were not checked.
    EXPECT_EQ(thrownText([] { raggedWeightedMeanStatisticsWorkspaceDescriptor(uint64_t{1} << 40, uint64_t{1} << 40); }),
              "ragged WeightedMean packed scalar capacity overflows uint64_t.");
    // A valid set of arguments, mixed FP32 and FP16 included. Each refusal below changes one thing
    // in it, so the message can be tied to that change.
    Tensor workspace(gpu(), raggedWeightedMeanStatisticsWorkspaceDescriptor(6, 2));
    Tensor v = tensorOf(DataType::FP32, {6, 2}, std::vector<float>(12, 1));
    Tensor w = tensorOf(DataType::FP16, {6, 2}, std::vector<float>(12, 1));
    auto run = [&](const Tensor &values, const Tensor &weights, Tensor &work, Tensor &num, uint64_t active,
                   uint64_t elements) {
        return thrownText([&] {
            raggedWeightedMeanStatistics(values, weights, work, num, denominator, active, 6, elements, stream);
        });
    };
    Tensor ints = tensorOf(DataType::INT32, {6, 2}, std::vector<float>(12, 0));
    Tensor halfScalar(gpu(), TensorDescriptor(DataType::FP16, {1}));
    // Twelve scalars need a single row, so this workspace is larger than necessary and still
    // refused: the descriptor has to match exactly.
    Tensor wrongWorkspace(gpu(), TensorDescriptor(DataType::FP32, {2, 2}));
    // Holds the same 12 elements as {6, 2}, which shows that dimensions are compared and not
    // element counts.
    Tensor rank1 = tensorOf(DataType::FP32, {12}, std::vector<float>(12, 1));
    EXPECT_EQ(run(ints, w, workspace, numerator, 1, 2),
              "ragged WeightedMean values and weights must use a CUB floating reduction dtype.");
    EXPECT_EQ(run(v, w, workspace, halfScalar, 1, 2), "ragged WeightedMean sufficient statistics must be FP32 scalars.");
    EXPECT_EQ(run(v, w, workspace, numerator, 7, 2), "ragged WeightedMean active_value_count exceeds packed capacity.");
    EXPECT_EQ(run(v, w, workspace, numerator, 1, 3),
              "ragged WeightedMean elements_per_value does not match packed tensor dimensions.");
    EXPECT_EQ(run(v, rank1, workspace, numerator, 1, 2), "ragged WeightedMean values and weights dimensions must match.");
    EXPECT_EQ(run(v, w, wrongWorkspace, numerator, 1, 2),
              "ragged WeightedMean partial-statistics workspace has the wrong descriptor.");
    EXPECT_EQ(thrownText([&] {
                  raggedWeightedMeanStatisticsWithPartialCountForBenchmark(v, w, workspace, numerator, denominator, 1,
                                                                           6, 2, 0, stream);
              }),
              "ragged WeightedMean benchmark forced_partial_count must be non-zero.");
    // The workspace for 12 scalars has room for one partial, so a forced count of 2 is the
    // smallest that exceeds it.
    EXPECT_EQ(thrownText([&] {
                  raggedWeightedMeanStatisticsWithPartialCountForBenchmark(v, w, workspace, numerator, denominator, 1,
                                                                           6, 2, 2, stream);
              }),
              "ragged WeightedMean benchmark forced partial count exceeds workspace capacity.");
}

}  // namespace
