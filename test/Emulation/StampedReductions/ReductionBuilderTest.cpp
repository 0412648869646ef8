// The reduction builder: the output-shape rule with its squeeze forms and refusals, the normalised
// cache key, plan sharing through the process-wide cache, and the builder's refusals.
#include "Emulation/StampedReductions/ReductionStampingSupport.h"

#include "Utilities/Expression/StampedEquation/ReductionBuilder.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// In a squeeze list this value drops every axis of size 1, including one that was already 1 in the
// input and not reduced: {3, 1, 4} over axis 2 becomes {3}.
constexpr uint64_t kReductionBuilderAll = std::numeric_limits<uint64_t>::max();

TEST(ReductionBuilder, OutputDimsFollowTheSqueezeRule) {
    struct Case {
        std::vector<uint64_t> input, axes, squeeze, output;
    };
    // A reduced axis stays as size 1 unless it is squeezed. Squeezing every axis of {3, 7} leaves
    // {1} rather than an empty shape, while an input that already has rank 0 keeps its empty
    // shape.
    const std::vector<Case> cases = {
        {{4, 5, 6}, {0, 2}, {}, {1, 5, 1}},
        {{4, 5, 6}, {0, 2}, {0, 2}, {5}},
        {{4, 5, 6}, {0, 2}, {kReductionBuilderAll}, {5}},
        {{3, 1, 4}, {2}, {kReductionBuilderAll}, {3}},
        {{3, 7}, {0, 1}, {}, {1, 1}},
        {{3, 7}, {0, 1}, {0, 1}, {1}},
        {{}, {}, {}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(StampedEquation::computeReductionOutputDims(c.input, c.axes, c.squeeze), c.output);

    const auto refusal = [](std::vector<uint64_t> input, std::vector<uint64_t> axes, std::vector<uint64_t> squeeze) {
        return thrownText([&] { StampedEquation::computeReductionOutputDims(input, axes, squeeze); });
    };
    EXPECT_EQ(refusal({4, 5}, {2}, {}), "Reduction axis out of range.");
    // Squeezing is judged on the reduced shape {1, 5}, where axis 1 still has its full size
    // because only axis 0 was reduced.
    EXPECT_EQ(refusal({4, 5}, {0}, {1}), "Trying to squeeze axis 1 but it has size 5, can only squeeze dimensions of size 1.");
    EXPECT_EQ(refusal({1, 1}, {}, {0, 3}), "Axis 3 was passed as a dimension to squeeze, but tensor has only 2 dimensions.");
    EXPECT_EQ(refusal({4, 5}, {}, {3}), "Axis 3 was passed as a dimension to squeeze, but tensor has only 2 dimensions.");
    EXPECT_EQ(refusal({}, {}, {0}), "Axis 0 was passed as a dimension to squeeze, but tensor has only 0 dimensions.");
}

TEST(ReductionBuilder, KeysAreNormalisedAndEqualProblemsShareOnePlan) {
    const Tensor input = VexaTest::gpuTensor(DataType::FP16, {4, 5, 6});
    // Only the operation, axes, GPU and result kind vary between builds. The input tensor, the
    // types and the empty squeeze list stay fixed, so a different plan can only come from those
    // four.
    const auto build = [&](ExprOp op, std::vector<uint64_t> axes, int gpu, ReductionResultKind kind) {
        return StampedEquation::buildReduction(op, axes, {}, DataType::FP16, DataType::FP32, DataType::FP32, kind, input,
                                               gpu);
    };
    const std::shared_ptr<BuiltReduction> sum = build(ExprOp::RSUM, {2, 0, 2}, 0, ReductionResultKind::Value);
    // The key holds the axes sorted and without repeats, so {2, 0, 2} is stored as {0, 2}. The
    // strides are row-major for {4, 5, 6}: 5 * 6 = 30, then 6, then 1.
    EXPECT_EQ(sum->key.reduction_axes, (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(sum->key.input_strides, (std::vector<uint64_t>{30, 6, 1}));
    EXPECT_EQ(sum->value_op, CubReductionOp::Sum);
    EXPECT_FALSE(sum->arg_op.has_value());
    ASSERT_TRUE(sum->geometry.has_value());
    // Comparing shared pointers compares addresses, so equality proves that the cached object
    // itself came back, not an equal copy. A different GPU or different axes must yield another
    // object.
    EXPECT_EQ(build(ExprOp::RSUM, {0, 2}, 0, ReductionResultKind::Value), sum);
    EXPECT_NE(build(ExprOp::RSUM, {0, 2}, 1, ReductionResultKind::Value), sum);
    EXPECT_NE(build(ExprOp::RSUM, {0, 1}, 0, ReductionResultKind::Value), sum);

    // An empty axis list means all axes and is expanded before it enters the key. The Arg kind
    // turns RMAX into ArgMax and leaves value_op empty, the reverse of the sum above.
    const std::shared_ptr<BuiltReduction> everyAxis = build(ExprOp::RMAX, {}, 0, ReductionResultKind::Arg);
    EXPECT_EQ(everyAxis->key.reduction_axes, (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(everyAxis->arg_op, CubArgReductionOp::ArgMax);
    EXPECT_FALSE(everyAxis->value_op.has_value());

    // Equal keys hash equally; a different field changes the key.
    ReductionCacheKey other = sum->key;
    EXPECT_EQ(ReductionCacheKeyHash{}(other), ReductionCacheKeyHash{}(sum->key));
    // The sum was built with no squeeze axes, so this single change must be enough to keep two
    // output shapes from sharing one cache entry.
    other.squeeze_axes = {0};
    EXPECT_FALSE(other == sum->key);
}

TEST(ReductionBuilder, RefusesWhatNoPlanServes) {
    const Tensor input = VexaTest::gpuTensor(DataType::FP32, {3, 7});
    // The tensor is always FP32 with dims {3, 7}. Passing FP16 as inputType therefore models an
    // equation compiled for another type than the tensor it receives.
    const auto refusal = [&](ExprOp op, DataType inputType, DataType outputType, DataType computeType,
                             ReductionResultKind kind, std::vector<uint64_t> axes = {1}) {
        return thrownText([&] {
            StampedEquation::buildReduction(op, axes, {}, inputType, outputType, computeType, kind, input, 0);
        });
    };
    EXPECT_EQ(refusal(ExprOp::RSUM, DataType::FP32, DataType::UINT32, DataType::FP32, ReductionResultKind::Value),
              "Vexa reduction stage requested unsupported floating-point output dtype.");
    EXPECT_EQ(refusal(ExprOp::RSUM, DataType::FP32, DataType::FP32, DataType::FP16, ReductionResultKind::Value),
              "Vexa reduction stages require FP32 compute.");
    EXPECT_EQ(refusal(ExprOp::RSUM, DataType::FP16, DataType::FP32, DataType::FP32, ReductionResultKind::Value),
              "Reduction input tensor dtype does not match the compiled input dtype.");
    // The axis 2^32 is one past the largest 32-bit value. It is also far outside the tensor's two
    // dimensions, yet the width refusal is the one that must be reported.
    EXPECT_EQ(refusal(ExprOp::RSUM, DataType::FP32, DataType::FP32, DataType::FP32, ReductionResultKind::Value,
                      {uint64_t{1} << 32}),
              "Reduction axis exceeds UINT32_MAX.");
    // The operation and the result kind have to agree: an arg operation cannot be planned as a
    // value, and a sum has no arg form.
    EXPECT_EQ(refusal(ExprOp::RARGMAX, DataType::FP32, DataType::FP32, DataType::FP32, ReductionResultKind::Value),
              "Value-reduction planning received a non-value reduction op.");
    EXPECT_EQ(refusal(ExprOp::RSUM, DataType::FP32, DataType::FP32, DataType::FP32, ReductionResultKind::Arg),
              "ExprOp is not a supported CUB arg reduction op.");
    // A failed build leaves nothing behind: the same key still fails.
    EXPECT_EQ(refusal(ExprOp::RSUM, DataType::FP16, DataType::FP32, DataType::FP32, ReductionResultKind::Value),
              "Reduction input tensor dtype does not match the compiled input dtype.");
}

}  // namespace
