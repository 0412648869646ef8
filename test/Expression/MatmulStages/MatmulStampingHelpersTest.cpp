// The pieces matmul stamping shares with other stage kinds: expression workspace, the per-group
// views of a grouped product and one-element views of tensor-backed scalars.
#include "Expression/FusedEquation/FusedEquationTestSupport.h"
#include "Support/DeviceTensors.h"

#include "Utilities/Expression/FusedEquation/MatmulStamping.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Zero bytes yields an empty optional, so a caller has to test for a value before using the
// tensor. A non-zero request gives a tensor of exactly that many bytes, here 100.
TEST(MatmulStampingHelpers, WorkspaceOfZeroBytesIsNone) {
    EXPECT_FALSE(allocateExpressionWorkspace(VexaTest::gpu0(), 0, "matmul", "lhs=a").has_value());
    const std::optional<Tensor> workspace = allocateExpressionWorkspace(VexaTest::gpu0(), 100, "matmul", "lhs=a");
    ASSERT_TRUE(workspace.has_value());
    EXPECT_EQ(workspace->getArraySizeInBytes(), 100u);
}

TEST(MatmulStampingHelpers, GroupedBatchViewsAddressOneGroup) {
    // [2, 3, 4, 5]: the second outer index's three matrices, 20 elements apart.
    const Tensor tensor = VexaTest::gpuTensor(DataType::FP32, {2, 3, 4, 5});
    // The arguments are batch count 3, batch stride 20 and offset 60, both in elements. A matrix
    // has 4 * 5 = 20 elements and an outer index 3 * 20 = 60, so offset 60 starts the second
    // group.
    const Tensor view = groupedMatmulBatchView(tensor, 3, 20, 60, "lhs");
    EXPECT_EQ(view.getDimensions(), (std::vector<uint64_t>{3, 4, 5}));
    EXPECT_EQ(view.getStridesElements(), (std::vector<uint64_t>{20, 5, 1}));
    // The pointers are float pointers, so the difference counts elements and not bytes.
    EXPECT_EQ(view.getMemPtr<float>() - tensor.getMemPtr<float>(), 60);
    EXPECT_EQ(thrownText([] { groupedMatmulBatchView(VexaTest::gpuTensor(DataType::FP32, {6}), 1, 0, 0, "rhs"); }),
              "Grouped MATMUL rhs requires a rank >= 2 tensor with valid strides.");
    EXPECT_EQ(thrownText([&] { groupedMatmulBatchView(tensor, 0, 20, 0, "output"); }),
              "Grouped MATMUL output requires a non-zero batch count.");
}

// A binding is a buffer, a byte offset and a dtype. The buffer holds three floats, 12 bytes, so
// offset 8 plus 4 bytes ends exactly at its end and selects 4.0.
TEST(MatmulStampingHelpers, TensorScalarViewsCheckTheirBinding) {
    const Tensor buffer = VexaTest::deviceTensor<float>(DataType::FP32, {3}, {1.0f, 2.0f, 4.0f});
    // The last element, ending exactly at the end of the buffer, is accepted.
    const Tensor last = runtimeInputTensorScalarView(TensorScalarBinding{buffer, 8, DataType::FP32}, "seed");
    EXPECT_EQ(last.getDimensions(), (std::vector<uint64_t>{1}));
    EXPECT_EQ(VexaTest::readTensor<float>(last), (std::vector<float>{4.0f}));
    // A plain tensor input carries no offset and comes back as the same tensor.
    EXPECT_TRUE(runtimeInputTensorScalarView(buffer, "seed") == buffer);

    struct Case {
        RuntimeInput input;
        const char *message;
    };
    // Each offset breaks one rule alone: 6 + 4 = 10 fits into 12 bytes but 6 is not a multiple of
    // 4, while 12 is aligned but would end at 16. INT32 has the same width as FP32, so its refusal
    // shows that the dtype itself is compared and not the element size.
    const std::vector<Case> cases = {
        {RuntimeInput(1.0f), "Expected tensor or tensor-runtime-scalar runtime input for seed."},
        {TensorScalarBinding{Tensor(), 0, DataType::FP32}, "Tensor-runtime-scalar buffer is not initialized for seed."},
        {TensorScalarBinding{buffer, 0, DataType::INT32},
         "Tensor-runtime-scalar binding for seed must use a backing buffer with the same dtype as the scalar source "
         "dtype."},
        {TensorScalarBinding{buffer, 6, DataType::FP32},
         "Tensor-runtime-scalar binding byte offset is not element-aligned for seed."},
        {TensorScalarBinding{buffer, 12, DataType::FP32},
         "Tensor-runtime-scalar binding exceeds backing buffer size for seed."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText([&] { runtimeInputTensorScalarView(c.input, "seed"); }), c.message);
}

}  // namespace
