// Softmax stages: accurate and log softmax in channel and instance mode stamp, run and match a
// host reference; ragged softmax and its gradient over the active packed values; a strided input is packed before cuDNN reads it; the descriptors' layout, rank and
// 32-bit limits; the stamp function's refusals.
#include "DedicatedStageTestSupport.h"
#include "Expression/FusedEquation/FusedEquationTestSupport.h"

#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Ragged/RaggedExpression.h"
#include "Utilities/Expression/StampedEquation/Softmax/StampedSoftmax.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <cudnn.h>

namespace {

using namespace DedicatedStageTest;
using VexaTest::thrownText;

/// Softmax of [n, c, inner] over c (channel mode) or over c x inner (instance mode).
std::vector<double> softmaxReference(const std::vector<double> &x, uint64_t n, uint64_t c, uint64_t inner,
                                     bool instance, bool log) {
    std::vector<double> y(x.size());
    // Channel mode normalises c elements for each batch and inner position, so there are inner
    // groups of span c. Instance mode makes one group of c * inner elements per batch.
    const uint64_t groups = instance ? 1 : inner, span = instance ? c * inner : c;
    for (uint64_t b = 0; b < n; ++b)
        for (uint64_t g = 0; g < groups; ++g) {
            // Maps the k-th member of a group to its row-major index. For [2, 3, 5] in channel
            // mode, b = 1, g = 2 and k = 1 give (1 * 3 + 1) * 5 + 2 = 22, and the next member lies
            // inner = 5 elements further on.
            const auto at = [&](uint64_t k) { return instance ? b * c * inner + k : (b * c + k) * inner + g; };
            // Subtracting the group maximum keeps every exponent at or below 0, so exp cannot
            // overflow and sum is at least 1. The log form subtracts log(sum) directly, which
            // avoids taking the log of a quotient that may have underflowed to 0.
            double top = -1e300, sum = 0;
            for (uint64_t k = 0; k < span; ++k) top = std::max(top, x[at(k)]);
            for (uint64_t k = 0; k < span; ++k) sum += std::exp(x[at(k)] - top);
            for (uint64_t k = 0; k < span; ++k)
                y[at(k)] = log ? x[at(k)] - top - std::log(sum) : std::exp(x[at(k)] - top) / sum;
        }
    return y;
}

// The test reads dims[0] as n and dims[1] as c, so dims needs at least two entries. The name
// becomes the suffix of the generated test, so it must be unique in the suite and hold only
// characters that GoogleTest accepts.
struct SoftmaxCase {
    const char *name;
    std::vector<uint64_t> dims;
    bool instance, log;
    DataType dtype;
};

class SoftmaxStages : public ::testing::TestWithParam<SoftmaxCase> {};

TEST_P(SoftmaxStages, MatchTheHostReference) {
    const SoftmaxCase &c = GetParam();
    const cudnnSoftmaxMode_t mode = c.instance ? CUDNN_SOFTMAX_MODE_INSTANCE : CUDNN_SOFTMAX_MODE_CHANNEL;
    const Expression x = Expression::input("x");
    const FusedEquation equation = FusedEquation::compile(
        VexaTest::outputsOf({{"y", c.log ? x.logSoftmax(mode) : x.softmax(CUDNN_SOFTMAX_ACCURATE, mode)}}), 0);
    // Axes after the second fold into inner: [2, 3, 5] gives total 30 and inner 5, while [6, 10]
    // leaves inner at 1 and so makes each row one channel group.
    uint64_t total = 1, inner = 1;
    for (uint64_t d : c.dims) total *= d;
    for (size_t a = 2; a < c.dims.size(); ++a) inner *= c.dims[a];
    const std::vector<double> xs = randomValues(total, 17, c.dtype, -4, 4);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"x", deviceValues(c.dtype, c.dims, xs)}}, stream);
    // The count is asserted before the stage is indexed. It also pins that log softmax stays one
    // Softmax stage and is not split into a softmax followed by a separate log.
    ASSERT_EQ(plan.getStages().size(), 1u);
    EXPECT_EQ(plan.getStages()[0].kind, StampedExecutionStageKind::Softmax);
    plan.run();
    const std::vector<double> y = hostValues(plan.getOutputs().at("y"));
    const std::vector<double> expected = softmaxReference(xs, c.dims[0], c.dims[1], inner, c.instance, c.log);
    // The bound is absolute near 0 and grows with the size of the expected value, which matters
    // for the log cases, where results can be well below -1.
    for (size_t i = 0; i < total; ++i)
        ASSERT_NEAR(y[i], expected[i], 2 * tolerance(c.dtype) * (1 + std::fabs(expected[i]))) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SoftmaxStages,
    ::testing::Values(SoftmaxCase{"RowsChannel", {6, 10}, false, false, DataType::FP32},
                      SoftmaxCase{"Rank3Channel", {2, 3, 5}, false, false, DataType::FP32},
                      SoftmaxCase{"Rank3InstanceLog", {2, 3, 5}, true, true, DataType::FP32},
                      SoftmaxCase{"HalfRowsLog", {4, 33}, false, true, DataType::FP16}),
    [](const auto &info) { return std::string(info.param.name); });

// The caller's x is every other row of a [8, 6] tensor; the stage packs it on every run.
TEST(SoftmaxStageOperands, StridedInputIsPackedOnEveryRun) {
    const FusedEquation equation = FusedEquation::compile(
        VexaTest::outputsOf({{"y", Expression::input("x").softmax(CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_CHANNEL)}}), 0);
    const std::vector<double> storage = randomValues(48, 31, DataType::FP32, -3, 3);
    const Tensor full = deviceValues(DataType::FP32, {8, 6}, storage);
    // Strides count elements: 12 is two storage rows of 6, so view row r starts at element 12 * r.
    // The last row, r = 3, starts at 36, which is row 6 of the full tensor.
    const Tensor view = full.aliasView({4, 6}, {12, 1}, 0);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"x", view}}, stream);
    plan.run();
    std::vector<double> rows;
    // Gathers the same elements as the view on the host, so the reference sees dense rows. A stage
    // that ignored the stride would read storage rows 0 to 3 instead and fail the comparison.
    for (uint64_t r = 0; r < 4; ++r)
        for (uint64_t k = 0; k < 6; ++k) rows.push_back(storage[2 * r * 6 + k]);
    const std::vector<double> expected = softmaxReference(rows, 4, 6, 1, false, false);
    const std::vector<double> y = hostValues(plan.getOutputs().at("y"));
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(y[i], expected[i], 1e-6) << i;
}

// Softmax over packed values [capacity, 2, 4], each value normalised over its last axis, then the
// gradient of the log-softmax; only the active values are written, and each batch follows its own
// published count.
TEST(RaggedSoftmaxStages, ForwardAndBackwardOverTheActiveValues) {
    // Each packed value holds 2 * width = 8 elements, so the full capacity of 6 values is 48
    // elements, or 12 rows to normalise.
    const uint64_t capacity = 6, width = 4;
    const RowPartitionDescriptor partition(2, capacity, 0, DataType::UINT32);
    const RaggedExpression x = RaggedExpression::input(
        "x", RaggedTensorDescriptor(TensorDescriptor(DataType::FP32, {capacity, 2, width}), partition));
    const PhysicalOutputs forward = VexaTest::outputsOf({{"y", x.log_softmax().getValues()}});
    const FusedEquation equation = FusedEquation::compile(forward, 0);
    const std::vector<double> xs = randomValues(capacity * 2 * width, 41, DataType::FP32, -3, 3);
    const Tensor values = deviceValues(DataType::FP32, {capacity, 2, width}, xs);
    // Offsets 0, 1, 3 give the first batch one value and the second batch two. The last offset is
    // the total number of active values.
    const Tensor offsets = boundOffsets(partition, {0, 1, 3});
    Stream stream(0);
    // A log-softmax result cannot be positive, so 9 can only mean that an element was not written.
    // The tensor is bound as the plan's output so that these marks are in the buffer the stage
    // writes to.
    const Tensor y = deviceValues(DataType::FP32, {capacity, 2, width}, std::vector<double>(capacity * 2 * width, 9.0));
    StampedExecutionPlan plan = equation.stamp({{"x.values", values}, {"x.offsets", offsets}}, stream, {}, {{"y", y}});
    // Borrowed from the plan, which keeps ownership of the stage, so the pointer is usable only
    // while the plan is alive.
    const StampedSoftmax *stage = nullptr;
    for (const auto &s : plan.getStages())
        if (s.kind == StampedExecutionStageKind::Softmax) stage = s.softmax.get();
    ASSERT_NE(stage, nullptr);
    // 3 active values of 8 elements, 5 flops each.
    EXPECT_EQ(stage->runtimeLogicalFlopCount(2), 3u * 8 * 5);
    // The counts must rise. The run with 3 leaves elements 24 to 47 at 9, and the run with 5 then
    // fills up to element 39. In the reverse order, the check for 3 would find results already
    // written beyond element 23.
    for (const uint64_t active : {3u, 5u}) {
        SCOPED_TRACE(active);
        const std::vector<uint32_t> words{0, 1, static_cast<uint32_t>(active)};
        // Overwrites the three 4-byte offsets in place, so the plan already stamped with this
        // tensor picks up the new count without being stamped again.
        ASSERT_EQ(cudaMemcpy(const_cast<Tensor &>(offsets).getMemPtr<void>(), words.data(), 12, cudaMemcpyHostToDevice),
                  cudaSuccess);
        // The host copy of the offsets is separate from the device words, so both are set to the
        // same values before the run.
        RowPartitionRuntime(offsets, partition).setHostOffsets({0, 1, active});
        plan.run();
        const std::vector<double> out = hostValues(y);
        // The reference covers all 12 rows because rows are independent of each other. The loop
        // below compares only the active prefix with it.
        const std::vector<double> expected = softmaxReference(xs, capacity * 2, width, 1, false, true);
        for (uint64_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], i < active * 2 * width ? expected[i] : 9.0, 1e-5) << i;
    }

    // The backward stage over the forward's y: dx = dy - softmax(x) * sum(dy) per normalised row of
    // the log-softmax, for the 5 active values.
    auto compiled = std::make_shared<CompiledSoftmax>();
    // This payload is filled in by hand because the equation was compiled for the forward output
    // only. Its fields must agree with the tensors passed to stampSoftmax below.
    compiled->algorithm = 2;
    compiled->backward = true;
    // Index of the offsets in the input list {y, dy, offsets}. A forward stage has no dy, so its
    // offsets sit in slot 1.
    compiled->raggedOffsetsSlot = 2;
    compiled->raggedBatchSize = 2;
    compiled->raggedMaxActiveValues = capacity;
    compiled->raggedElementsPerValue = 2 * width;
    const std::vector<double> dys = randomValues(capacity * 2 * width, 42);
    // Runs after the loop, so y holds log-softmax rows for 5 active values and the offsets still
    // publish that count. With no preallocated output given, the result is read through getOutput.
    const std::shared_ptr<StampedSoftmax> gradient = equation.stampSoftmax(
        compiled, {y, deviceValues(DataType::FP32, {capacity, 2, width}, dys), offsets}, std::nullopt, stream, {});
    gradient->run();
    const std::vector<double> dx = hostValues(gradient->getOutput());
    const std::vector<double> p = softmaxReference(xs, capacity * 2, width, 1, false, false);
    // Only the 5 * 2 = 10 active rows are compared, as nothing is set up to define the last two.
    // For equal probabilities of 0.25 and dy = (1, 0, 0, 0), the formula gives dx = (0.75, -0.25,
    // -0.25, -0.25), which sums to 0.
    for (uint64_t row = 0; row < 5 * 2; ++row) {
        double sum = 0;
        for (uint64_t k = 0; k < width; ++k) sum += dys[row * width + k];
        for (uint64_t k = 0; k < width; ++k)
            ASSERT_NEAR(dx[row * width + k], dys[row * width + k] - p[row * width + k] * sum, 1e-5) << row << "," << k;
    }
}

TEST(SoftmaxDescriptors, LayoutRankAndThirtyTwoBitLimits) {
    cudnnTensorDescriptor_t desc = createCudnnSoftmaxTensorDescriptor({32, 10}, DataType::FP32);
    // Eight entries match the highest rank a cuDNN descriptor can have, so the query has room for
    // any descriptor it is given.
    int rank = 0, dims[8], strides[8];
    cudnnDataType_t type;
    ASSERT_EQ(cudnnGetTensorNdDescriptor(desc, 8, &type, &rank, dims, strides), CUDNN_STATUS_SUCCESS);
    cudnnDestroyTensorDescriptor(desc);
    // A rank 2 shape is padded to rank 4 with trailing axes of extent 1 and stride 1. The real
    // axes keep their packed row-major strides, here 10 and 1.
    EXPECT_EQ(rank, 4);
    EXPECT_EQ(std::vector<int>(dims, dims + 4), (std::vector<int>{32, 10, 1, 1}));
    EXPECT_EQ(std::vector<int>(strides, strides + 4), (std::vector<int>{10, 1, 1, 1}));
    EXPECT_EQ(type, CUDNN_DATA_FLOAT);
    // Nine axes of extent 1 keep every dimension and stride small, so the rank is the only thing
    // that can be refused.
    EXPECT_EQ(thrownText([] { createCudnnSoftmaxTensorDescriptor(std::vector<uint64_t>(9, 1), DataType::FP32); }),
              "cuDNN softmax tensor descriptors support rank <= 8.");
    // 2^31 wraps a 32-bit int: refused, in a dimension and in a stride.
    EXPECT_EQ(thrownText([] { createCudnnSoftmaxTensorDescriptor({1ull << 31, 1}, DataType::FP32); }),
              "cuDNN softmax tensor descriptor dimension 2147483648 exceeds the 32-bit limit of cuDNN tensor "
              "descriptors.");
    // Each dimension fits on its own, but the stride of the first axis is 2^16 * 2^15 = 2^31, one
    // more than the largest 32-bit int.
    EXPECT_EQ(thrownText([] { createCudnnSoftmaxTensorDescriptor({2, 1ull << 16, 1ull << 15}, DataType::FP32); }),
              "cuDNN softmax tensor descriptor stride 2147483648 exceeds the 32-bit limit of cuDNN tensor descriptors.");
    EXPECT_EQ(thrownText([] { createCudnnSoftmaxTensorDescriptor({2, 2}, DataType::INT32); }),
              "toCudnnSoftmaxDataType: unsupported DataType value " + std::to_string(static_cast<int>(DataType::INT32)));
}

TEST(SoftmaxStamping, StampFunctionRefusals) {
    // The equation has no softmax of its own. It only serves as the object on which stampSoftmax
    // is called with hand-built payloads.
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", Expression::input("x") + 1.0}}), 0);
    Stream stream(0);
    // The checks below rely on a default payload being a dense forward softmax over FP32. Each
    // call then breaks one part of that contract, so the message names the part under test.
    const auto dense = std::make_shared<CompiledSoftmax>();
    const Tensor x = VexaTest::gpuTensor(DataType::FP32, {3, 4});
    EXPECT_EQ(thrownText([&] { equation.stampSoftmax(nullptr, {x}, std::nullopt, stream, {}); }),
              "stampSoftmax requires non-null compiled stage.");
    EXPECT_EQ(thrownText([&] { equation.stampSoftmax(dense, {x, x}, std::nullopt, stream, {}); }),
              "stampSoftmax input count does not match compiled dense/ragged forward/backward contract.");
    EXPECT_EQ(thrownText([&] { equation.stampSoftmax(dense, {VexaTest::gpuTensor(DataType::FP16, {3, 4})}, std::nullopt, stream, {}); }),
              "Softmax input dtype does not match the compiled input dtype; implicit dtype adapters are not supported.");
    EXPECT_EQ(thrownText([&] { equation.stampSoftmax(dense, {x}, VexaTest::gpuTensor(DataType::BF16, {3, 4}), stream, {}); }),
              "Preallocated softmax output tensor dtype does not match the compiled softmax output dtype.");
    const Tensor onHost(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {3, 4}));
    EXPECT_EQ(thrownText([&] { equation.stampSoftmax(dense, {x}, onHost, stream, {}); }),
              "Preallocated softmax output tensor placement does not match the softmax input placement.");
    // Both shapes hold 12 elements, so matching the element count is not enough: the preallocated
    // shape has to equal the requested one axis by axis.
    EXPECT_EQ(thrownText([&] { equation.stampSoftmax(dense, {x}, VexaTest::gpuTensor(DataType::FP32, {3, 4, 1}), stream, {3, 1, 4}); }),
              "Preallocated softmax output tensor shape does not match the requested output shape.");
    // A requested shape that only adds singleton axes keeps the elements.
    EXPECT_EQ(equation.stampSoftmax(dense, {x}, std::nullopt, stream, {3, 4, 1})->getOutput().getDimensions(),
              (std::vector<uint64_t>{3, 4, 1}));
    // A copy, so the ragged settings do not alter the dense payload. They describe up to 3 values
    // of 4 elements in 2 batches, which the [3, 4] tensor x satisfies.
    const auto ragged = std::make_shared<CompiledSoftmax>(*dense);
    ragged->raggedOffsetsSlot = 1;
    ragged->raggedBatchSize = 2;
    ragged->raggedMaxActiveValues = 3;
    ragged->raggedElementsPerValue = 4;
    EXPECT_EQ(thrownText([&] { equation.stampSoftmax(ragged, {x}, std::nullopt, stream, {}); }),
              "stampSoftmax input count does not match compiled dense/ragged forward/backward contract.");
    const Tensor offsets = VexaTest::gpuTensor(DataType::UINT32, {3});
    // A one-dimensional values tensor is refused even when its extent is the capacity.
    EXPECT_EQ(thrownText([&] { equation.stampSoftmax(ragged, {VexaTest::gpuTensor(DataType::FP32, {3}), offsets}, std::nullopt, stream, {}); }),
              "Ragged Softmax packed input shape does not match max_active_values or lacks a trailing axis.");
    // The leading extent 3 matches the capacity, but the trailing axes hold 2 * 3 = 6 elements
    // where the payload declares 4.
    EXPECT_EQ(thrownText([&] { equation.stampSoftmax(ragged, {VexaTest::gpuTensor(DataType::FP32, {3, 2, 3}), offsets}, std::nullopt, stream, {}); }),
              "Ragged Softmax packed trailing shape does not match the row-partition extent metadata.");
    // The accepted counterpart of the refusals above: the same payload with matching values and
    // offsets can be stamped.
    EXPECT_NO_THROW(equation.stampSoftmax(ragged, {x, offsets}, std::nullopt, stream, {}));
    // Changes the shared payload in place, so the forward checks must come first. The offsets move
    // to slot 2 because dY takes slot 1.
    ragged->backward = true;
    ragged->raggedOffsetsSlot = 2;
    EXPECT_EQ(thrownText([&] { equation.stampSoftmax(ragged, {x, VexaTest::gpuTensor(DataType::FP32, {3, 5}), offsets}, std::nullopt, stream, {}); }),
              "Ragged Softmax backward dY must match Y shape and dtype.");
    // Calls the constructor that takes no offsets tensor, which must refuse a payload that is
    // still ragged and backward.
    EXPECT_EQ(thrownText([&] { StampedSoftmax(ragged, std::make_unique<BuiltSoftmax>(), x, x, stream); }),
              "Dense StampedSoftmax requires a dense forward compiled/built payload.");
}

}  // namespace
