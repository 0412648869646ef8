// The prepared ragged softmax: stamped forward and backward stages match a host softmax over the
// values of ragged rows (empty and one-value rows among them) in each float type, batch after batch
// on one prepared graph, and leave every value past the active ones as it was; one plan selection per
// shape, form and direction; the refusals of the descriptor, the runs and the stage.
#include "DedicatedStageTestSupport.h"

#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/Softmax/StampedSoftmax.h"
#include "Expression/FusedEquation/FusedEquationTestSupport.h"

#include <cmath>
#include <functional>

namespace {

using namespace DedicatedStageTest;

/// What `action` throws, of any standard exception type (std::invalid_argument included).
std::string thrownText(const std::function<void()> &action) { return VexaTest::thrownText(action); }

// The prepared shape is {10, 2, 5}: up to 10 packed values, each holding 2 rows of 5, so perValue
// is 10 elements and a full tensor has 100. Softmax is taken over the last axis alone.
constexpr uint64_t capacity = 10, rowsPerValue = 2, width = 5, perValue = rowsPerValue * width;
// Compared exactly after each run, so it has to be representable in fp16 and bf16 as well as fp32,
// which 7 is. No softmax (at most 1) or log-softmax (at most 0) can produce it.
constexpr double untouched = 7.0;

// Fills the compiled record by hand, so a stage can be stamped without an expression that contains
// a softmax. The batch size of 4 and the capacity have to agree with the row partition whose
// offsets are bound at stamp time.
std::shared_ptr<CompiledSoftmax> raggedRecord(DataType dtype, bool log, bool backward) {
    auto compiled = std::make_shared<CompiledSoftmax>();
    compiled->algorithm = log ? 2 : 1;
    compiled->inputDType = compiled->outputDType = dtype;
    compiled->backward = backward;
    // Index of the offsets in the input list given to stampSoftmax: the forward takes {x,
    // offsets}, the backward {y, dy, offsets}.
    compiled->raggedOffsetsSlot = backward ? 2 : 1;
    compiled->raggedBatchSize = 4;
    compiled->raggedMaxActiveValues = capacity;
    compiled->raggedElementsPerValue = perValue;
    return compiled;
}

/// Softmax (or log-softmax) of every row of `width` among the first `activeRows` rows of `x`.
std::vector<double> hostSoftmax(const std::vector<double> &x, uint64_t activeRows, bool log) {
    // Sized to the active rows only, because expectActiveValues reads the end of this vector as
    // the start of the untouched part. With no active rows the result is empty.
    std::vector<double> y(activeRows * width);
    for (uint64_t row = 0; row < activeRows; ++row) {
        const double *in = x.data() + row * width;
        // Subtracting the maximum makes the largest exponent 0, so the sum lies between 1 and 5
        // and neither the division nor the logarithm can overflow.
        const double top = *std::max_element(in, in + width);
        double sum = 0;
        for (uint64_t k = 0; k < width; ++k) sum += std::exp(in[k] - top);
        for (uint64_t k = 0; k < width; ++k)
            y[row * width + k] = log ? in[k] - top - std::log(sum) : std::exp(in[k] - top) / sum;
    }
    return y;
}

/// dx of softmax (dx = y (dy - sum(dy y))) or log-softmax (dx = dy - exp(y) sum(dy)) per row.
std::vector<double> hostSoftmaxGradient(const std::vector<double> &y, const std::vector<double> &dy, uint64_t activeRows,
                                        bool log) {
    // y is the forward's output, so in the log form it holds log-probabilities and std::exp(y)
    // below recovers the probabilities.
    std::vector<double> dx(activeRows * width);
    for (uint64_t row = 0; row < activeRows; ++row) {
        double sum = 0;
        // The log form sums dy alone, the plain form weights it by y. For y = (0.5, 0.5, 0, 0, 0)
        // and dy = (1, 0, 0, 0, 0) the plain sum is 0.5, giving dx = (0.25, -0.25, 0, 0, 0).
        for (uint64_t k = 0; k < width; ++k) sum += dy[row * width + k] * (log ? 1.0 : y[row * width + k]);
        for (uint64_t k = 0; k < width; ++k) {
            const uint64_t i = row * width + k;
            dx[i] = log ? dy[i] - std::exp(y[i]) * sum : y[i] * (dy[i] - sum);
        }
    }
    return dx;
}

/// The first `active` values of `actual` match `expected`; the rest still hold `untouched`.
void expectActiveValues(const std::vector<double> &actual, const std::vector<double> &expected, double tolerance) {
    // The tolerance is absolute for expected magnitudes up to 1 and relative above. A failing
    // ASSERT only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
    // test too.
    for (size_t i = 0; i < actual.size(); ++i) {
        if (i < expected.size())
            ASSERT_NEAR(actual[i], expected[i], tolerance * std::max(1.0, std::fabs(expected[i]))) << i;
        else
            ASSERT_EQ(actual[i], untouched) << i;
    }
}

// The name becomes the suffix of the generated test, so it must be unique and use only characters
// GoogleTest accepts there.
struct RaggedSoftmaxCase {
    const char *name;
    DataType dtype;
    bool log;
};

class RaggedSoftmaxGraphs : public ::testing::TestWithParam<RaggedSoftmaxCase> {};

TEST_P(RaggedSoftmaxGraphs, MatchAHostSoftmaxOverTheActiveValuesOfEachBatch) {
    const RaggedSoftmaxCase &c = GetParam();
    // This equation has no softmax; it only provides the object whose stampSoftmax is called with
    // the handmade records.
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", Expression::input("x") + 1.0}}), 0);
    const RowPartitionDescriptor partition(4, capacity, 0, DataType::UINT32);
    const std::vector<uint64_t> dims{capacity, rowsPerValue, width};
    const std::vector<double> xs = randomValues(capacity * perValue, 11, c.dtype, -4, 4);
    const std::vector<double> dys = randomValues(capacity * perValue, 12, c.dtype, -1, 1);
    const Tensor x = deviceValues(c.dtype, dims, xs);
    const Tensor dy = deviceValues(c.dtype, dims, dys);
    // The stages are stamped while the batch is empty. Later batches are published into this same
    // tensor, so the stages have to take the active count at run time rather than keep the one
    // from stamping.
    const Tensor offsets = boundOffsets(partition, {0, 0, 0, 0, 0});
    const std::vector<double> sentinel(capacity * perValue, untouched);
    const Tensor y = deviceValues(c.dtype, dims, sentinel), dx = deviceValues(c.dtype, dims, sentinel);
    Stream stream(0);
    const std::shared_ptr<StampedSoftmax> forward =
        equation.stampSoftmax(raggedRecord(c.dtype, c.log, false), {x, offsets}, y, stream, {});
    // Reads the very tensor the forward stage writes, so the forward has to run first in each
    // batch.
    const std::shared_ptr<StampedSoftmax> backward =
        equation.stampSoftmax(raggedRecord(c.dtype, c.log, true), {y, dy, offsets}, dx, stream, {});
    // Row lengths 3, 0, 1, 4; then all rows empty; then 0, 1, 9, 0 (the whole capacity).
    const std::vector<std::vector<uint64_t>> batches{{0, 3, 3, 4, 8}, {0, 0, 0, 0, 0}, {0, 0, 1, 10, 10}};
    for (const std::vector<uint64_t> &batch : batches) {
        SCOPED_TRACE(testing::PrintToString(batch));
        RowPartitionRuntime(offsets, partition).setHostOffsets(batch);
        // Both outputs are refilled because the previous batch left results in them: after the
        // 8-value batch, the empty one would otherwise find old values where it expects the
        // sentinel. The list copies the tensors as const elements, hence the cast; the copies must
        // share device memory with y and dx for the refill to count.
        for (const Tensor &output : {y, dx}) {
            const std::vector<uint8_t> bytes = VexaTest::encodeElements(c.dtype, sentinel);
            ASSERT_EQ(cudaMemcpy(const_cast<Tensor &>(output).getMemPtr<void>(), bytes.data(), bytes.size(),
                                 cudaMemcpyHostToDevice),
                      cudaSuccess);
        }
        // The last offset is the number of active values. For {0, 3, 3, 4, 8} that is 8 values, 16
        // rows and 80 elements, leaving 20 sentinels to check; the last batch leaves none.
        const uint64_t activeRows = batch.back() * rowsPerValue;
        forward->run();
        backward->run();
        const std::vector<double> out = hostValues(y);
        ASSERT_NO_FATAL_FAILURE(expectActiveValues(out, hostSoftmax(xs, activeRows, c.log), tolerance(c.dtype)));
        // The reference gradient starts from the device's y, not the host softmax, so the
        // forward's rounding is not counted against the backward stage.
        ASSERT_NO_FATAL_FAILURE(
            expectActiveValues(hostValues(dx), hostSoftmaxGradient(out, dys, activeRows, c.log), 4 * tolerance(c.dtype)));
    }
}

INSTANTIATE_TEST_SUITE_P(TypesAndForms, RaggedSoftmaxGraphs,
                         ::testing::Values(RaggedSoftmaxCase{"Fp32Softmax", DataType::FP32, false},
                                           RaggedSoftmaxCase{"Fp32LogSoftmax", DataType::FP32, true},
                                           RaggedSoftmaxCase{"Fp16Softmax", DataType::FP16, false},
                                           RaggedSoftmaxCase{"Bf16LogSoftmax", DataType::BF16, true}),
                         [](const testing::TestParamInfo<RaggedSoftmaxCase> &info) { return info.param.name; });

CudnnRaggedSoftmaxDescriptor descriptorOf(uint64_t values, std::vector<uint64_t> trailing, DataType dtype, bool log) {
    CudnnRaggedSoftmaxDescriptor d;
    d.maxTotalValues = values;
    d.trailingDims = std::move(trailing);
    d.ioDataType = dtype;
    d.logSoftmax = log;
    return d;
}

// One prepare call makes two selections, forward and backward, which is why the counters below
// move in steps of two.
TEST(RaggedSoftmaxPreparation, SelectsOncePerShapeFormAndDirection) {
    CudnnRaggedSoftmax &softmax = CudnnRaggedSoftmax::instance();
    CudnnRaggedSoftmax::clearSelectionCache();
    Stream stream(0);
    const CudnnRaggedSoftmaxDescriptor d = descriptorOf(capacity, {rowsPerValue, width}, DataType::FP32, true);
    // The key carries direction, GPU, capacity, trailing dimensions, type and form, but not the
    // descriptor's name, so the renamed copy below hits the same entries.
    EXPECT_EQ(d.cacheKey("forward", 0), "ragged_softmax:forward:gpu=0:capacity=10:trailing=2x5:dtype=11:log=1");
    // The counters are compared as differences from here, so the test does not depend on
    // clearSelectionCache resetting them.
    const uint64_t misses = CudnnRaggedSoftmax::selectionCacheMissCount(), hits = CudnnRaggedSoftmax::selectionCacheHitCount();
    const CudnnRaggedSoftmaxExecutionState first = softmax.prepare(d, stream);
    CudnnRaggedSoftmaxDescriptor renamed = d;
    renamed.name = "another_name";
    const CudnnRaggedSoftmaxExecutionState second = softmax.prepare(renamed, stream);
    EXPECT_EQ(CudnnRaggedSoftmax::selectionCacheMissCount() - misses, 2u);
    EXPECT_EQ(CudnnRaggedSoftmax::selectionCacheHitCount() - hits, 2u);
    EXPECT_EQ(CudnnRaggedSoftmax::cachedSelectionCount(), 2u);
    // Each state owns its own executables, replayed from the cached selections.
    EXPECT_NE(first.forward().executable.executableId(), second.forward().executable.executableId());
    softmax.prepare(descriptorOf(capacity, {rowsPerValue, width}, DataType::FP32, false), stream);
    // Swapped trailing dimensions, 5x2 instead of 2x5, hold as many elements but need their own
    // selections. With the plain form above, that adds 4 misses to the first 2.
    softmax.prepare(descriptorOf(capacity, {width, rowsPerValue}, DataType::FP32, true), stream);
    EXPECT_EQ(CudnnRaggedSoftmax::selectionCacheMissCount() - misses, 6u);
    EXPECT_EQ(CudnnRaggedSoftmax::cachedSelectionCount(), 6u);
}

TEST(RaggedSoftmaxPreparation, RefusalsNameWhatIsWrong) {
    CudnnRaggedSoftmax &softmax = CudnnRaggedSoftmax::instance();
    Stream stream(0);
    const std::string prefix = "Invalid cuDNN ragged softmax descriptor: ";
    // Each descriptor breaks one rule. In the fourth, 65536 * 32768 = 2^31 elements is one more
    // than the largest int32.
    const std::pair<CudnnRaggedSoftmaxDescriptor, std::string> descriptors[] = {
        {descriptorOf(0, {4}, DataType::FP32, false), "the maximum total value count must be non-zero."},
        {descriptorOf(3, {}, DataType::FP32, false), "at least one trailing dimension is required."},
        {descriptorOf(3, {2, 0}, DataType::FP32, false), "trailing dimensions must be non-zero."},
        {descriptorOf(1u << 16, {1u << 15, 1}, DataType::FP32, false),
         "the packed values exceed the int32 element offsets of cuDNN ragged tensors."},
        {descriptorOf(3, {4}, DataType::INT32, false), "the I/O dtype must be fp16, bf16 or fp32."},
    };
    for (const auto &[descriptor, reason] : descriptors)
        EXPECT_EQ(thrownText([&] { softmax.prepare(descriptor, stream); }), prefix + reason);

    // A valid state for 3 values of 4 elements, so the next two refusals come from the run
    // arguments and not from the preparation.
    const CudnnRaggedSoftmaxExecutionState state = softmax.prepare(descriptorOf(3, {4}, DataType::FP32, false), stream);
    const Tensor values = VexaTest::gpuTensor(DataType::FP32, {3, 4});
    EXPECT_EQ(thrownText([&] { softmax.forward(state, {values, values, 4}, stream); }),
              "cuDNN ragged softmax active value count 4 exceeds the capacity 3.");
    // dy has the right shape and the count 1 is within capacity; only its fp16 type differs from
    // the prepared fp32.
    EXPECT_EQ(thrownText([&] { softmax.backward(state, {values, VexaTest::gpuTensor(DataType::FP16, {3, 4}), values, 1}, stream); }),
              "cuDNN ragged softmax dy must be a dense [capacity, trailing...] tensor of the prepared type on the prepared "
              "GPU.");
    EXPECT_EQ(thrownText([&] { softmax.forward(CudnnRaggedSoftmaxExecutionState(), {values, values, 1}, stream); }),
              "cuDNN ragged softmax execution state is not prepared.");

    // A stage run before any batch published its host offsets.
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", Expression::input("x") + 1.0}}), 0);
    // Five entries fit the batch of 4 rows, but no host offsets are ever published for this
    // tensor. Stamping still succeeds; the refusal comes when the stage runs and needs the active
    // count.
    const Tensor unpublished = VexaTest::gpuTensor(DataType::UINT32, {5});
    const std::shared_ptr<StampedSoftmax> stage = equation.stampSoftmax(
        raggedRecord(DataType::FP32, false, false), {VexaTest::gpuTensor(DataType::FP32, {capacity, rowsPerValue, width}), unpublished},
        std::nullopt, stream, {});
    EXPECT_EQ(thrownText([&] { stage->run(); }),
              "RowPartitionRuntime host-state carrier has no authoritative host row partition publication.");
}

}  // namespace
