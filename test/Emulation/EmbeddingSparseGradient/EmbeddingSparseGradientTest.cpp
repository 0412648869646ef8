// The sparse embedding gradient on the emulated GPU against a dense scatter-add on the host:
// repeated, distinct and single rows through every bucket (ultra-high partials included), padding
// and out-of-table tokens, empty batches, ragged active counts, the two-stage finalize, captured
// graphs replayed with new batches, a failed device-side grid update (the reducers still cover the
// batch and the device error word says so), a fused optimizer row update, and the refusals.
#include "Expression/SparseRowUpdate/SparseRowUpdateTestSupport.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradient.h"

#include <VexaEmulation/TestHooks.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

namespace {

using namespace VexaImplementation;
using VexaTest::deviceTensor;
using VexaTest::gpu0;
using VexaTest::readTensor;
using VexaTest::thrownText;

// Element width in bytes, which the pack and read helpers use as their copy size. The default of 8
// is meant for UINT64, but any type not listed gets it too, so a new narrower type needs its own
// case or the packed offsets drift.
size_t bytesOf(DataType dtype) {
    switch (dtype) {
    case DataType::UINT8: return 1;
    case DataType::UINT16: case DataType::FP16: case DataType::BF16: return 2;
    case DataType::UINT32: case DataType::FP32: return 4;
    default: return 8;
    }
}

// Narrows each value by copying its first `width` bytes, which are the low ones on a little-endian
// host. Values must fit the target type: 256 packed as UINT8 becomes 0, while scatterAdd would
// still see 256, and the two sides would disagree.
std::vector<unsigned char> packUnsigned(const std::vector<uint64_t> &values, DataType dtype) {
    const size_t width = bytesOf(dtype);
    std::vector<unsigned char> bytes(values.size() * width);
    for (size_t i = 0; i < values.size(); ++i)
        std::memcpy(bytes.data() + i * width, &values[i], width);
    return bytes;
}

/// Small integers, exact in every gradient type and in fp32 sums.
std::vector<float> gradientValues(size_t count, uint32_t seed) {
    // A fixed seed gives the same sequence on every run, so a failing case can be repeated
    // exactly.
    std::mt19937 random(seed);
    std::vector<float> values(count);
    // The remainder is 0 to 8 and the shift makes it -4 to 4. The cast to int comes before the
    // subtraction because the generator returns an unsigned value, and 0 - 4 would wrap to a huge
    // number. Since sums of these integers are exact, the order in which the device adds tokens
    // cannot change a result, and the tests can compare with plain equality.
    for (float &v : values)
        v = static_cast<float>(static_cast<int>(random() % 9) - 4);
    return values;
}

// Encodes the same host values in the gradient type under test. Everything that is neither FP32
// nor FP16 takes the bfloat16 branch and its 2-byte stride, so BF16 is the one other type to pass
// here.
std::vector<unsigned char> packGradient(const std::vector<float> &values, DataType dtype) {
    std::vector<unsigned char> bytes(values.size() * bytesOf(dtype));
    for (size_t i = 0; i < values.size(); ++i) {
        if (dtype == DataType::FP32) {
            std::memcpy(bytes.data() + 4 * i, &values[i], 4);
        } else if (dtype == DataType::FP16) {
            const __half h = __float2half(values[i]);
            std::memcpy(bytes.data() + 2 * i, &h, 2);
        } else {
            const __nv_bfloat16 h = __float2bfloat16(values[i]);
            std::memcpy(bytes.data() + 2 * i, &h, 2);
        }
    }
    return bytes;
}

/// The output of one embedding's sparse gradient, sized for `tokens` tokens.
struct GradientOutput {
    SparseRowGradient gradient;
    GradientOutput(uint64_t tokens, uint64_t vocabulary, uint64_t dim, DataType rowType) {
        // Distinct rows can exceed neither the token count nor the table size, so the smaller of
        // the two bounds the output. Preparation insists on exactly this number: 32 tokens over
        // 100 rows need 32, and a capacity of 31 is refused.
        const uint64_t capacity = std::min(tokens, vocabulary);
        // Row ids get one slot more than there are value rows, and the count below shares their
        // element type. Readers must therefore take the width from rowDataType and stop after
        // numRows entries.
        gradient.rows = Tensor(gpu0(), TensorDescriptor(rowType, {capacity + 1}));
        gradient.values = Tensor(gpu0(), TensorDescriptor(DataType::FP32, {capacity, dim}));
        gradient.numRows = Tensor(gpu0(), TensorDescriptor(rowType, {1}));
        gradient.capacity = capacity;
        gradient.vocabularySize = vocabulary;
        gradient.embeddingDim = dim;
        gradient.rowDataType = rowType;
    }
};

/// The dense scatter-add reference: row -> summed gradient, over the tokens that contribute.
std::map<uint64_t, std::vector<double>> scatterAdd(const std::vector<uint64_t> &indices, const std::vector<float> &upstream,
                                                   uint64_t vocabulary, uint64_t dim, std::optional<uint64_t> padding,
                                                   size_t activeTokens) {
    std::map<uint64_t, std::vector<double>> sums;
    for (size_t t = 0; t < activeTokens; ++t) {
        const uint64_t row = indices[t];
        // The padding test runs only when a padding row was given, so row 0 is an ordinary row
        // under nullopt and is skipped when padding is 0. Skipped tokens never touch the map,
        // which keeps its size equal to the number of contributing rows.
        if (row >= vocabulary || (padding && row == *padding))
            continue;
        // The first token of a row creates its entry and resize fills it with zeros; for later
        // tokens resize changes nothing. A row whose gradients cancel to zero stays in the map, so
        // the device is expected to report it as well.
        std::vector<double> &sum = sums[row];
        sum.resize(dim, 0.0);
        for (uint64_t d = 0; d < dim; ++d)
            sum[d] += upstream[t * dim + d];
    }
    return sums;
}

uint64_t readRowCount(const SparseRowGradient &g) {
    const std::vector<unsigned char> bytes = readTensor<unsigned char>(g.numRows);
    // Starting from zero matters: the copy fills only the low bytes for UINT8 to UINT32 counts,
    // and the rest must read as 0.
    uint64_t value = 0;
    std::memcpy(&value, bytes.data(), bytesOf(g.rowDataType));
    return value;
}

/// The gradient on the device equals the reference: the rows in ascending order and each row's sum.
void expectGradient(const SparseRowGradient &g, const std::map<uint64_t, std::vector<double>> &expected) {
    // The count is checked before any entry, so a wrong count stops here rather than comparing
    // leftover slots. With an empty reference this is the whole check. A fatal assertion leaves
    // this helper only; the calling test carries on.
    ASSERT_EQ(readRowCount(g), expected.size());
    const std::vector<unsigned char> rowBytes = readTensor<unsigned char>(g.rows);
    const std::vector<float> values = readTensor<float>(g.values);
    size_t r = 0;
    // std::map iterates in ascending key order, so walking it beside the device arrays checks the
    // order of the rows as well as their contents. Entry r of rows belongs to values from r *
    // embeddingDim onwards.
    for (const auto &[row, sum] : expected) {
        uint64_t key = 0;
        std::memcpy(&key, rowBytes.data() + r * bytesOf(g.rowDataType), bytesOf(g.rowDataType));
        ASSERT_EQ(key, row) << "entry " << r;
        for (uint64_t d = 0; d < g.embeddingDim; ++d)
            ASSERT_EQ(values[r * g.embeddingDim + d], sum[d]) << "row " << row << " element " << d;
        ++r;
    }
}

struct GradientCase {
    const char *name;
    uint64_t tokens, vocabulary, dim;
    // Index and row types are chosen independently, so a case can read uint8 tokens and write
    // uint64 row ids.
    DataType indexType, rowType, gradientType;
    std::optional<uint64_t> padding;
    /// Token t looks up pattern(t).
    std::function<uint64_t(uint64_t)> pattern;
};

/// Thresholds small enough that modest batches reach every bucket: runs of 1-2 tokens are low, 3-5
/// high, 6 and more ultra-high, cut into partials of 4 tokens.
const EmbeddingSparseGradientRunBucketConfig kSmallBuckets{2, 6, 4};

class EmbeddingSparseGradientTest : public ::testing::Test {
   protected:
    // The override outlives a single test object, so it is removed after each test, including one
    // that ended on a fatal assertion. Without this, tests that count on the default thresholds,
    // such as the profile one, would depend on the order of execution.
    void TearDown() override { setEmbeddingSparseGradientRunBucketConfigOverrideForTesting(std::nullopt); }
};

TEST_F(EmbeddingSparseGradientTest, SumsPerRowEqualADenseScatterAdd) {
    // In the first case row 7 gets 31 tokens (30 from the first range and t = 91) and row 11 gets
    // 15, both ultra-high; rows 20, 21 and 22 get 4, 4 and 5, which is high; the others are
    // single. Five tokens hit padding row 5, and t * 7 % 45 also yields 40 to 44, outside the
    // table of 40. In the empty batch, even tokens are padding and odd ones are 11 or more against
    // 10 rows.
    const std::vector<GradientCase> cases = {
        {"every bucket, tail", 97, 40, 6, DataType::UINT32, DataType::UINT32, DataType::FP32, 5,
         [](uint64_t t) { return t < 30 ? 7 : t < 45 ? 11 : t < 50 ? 5 : t < 60 ? t % 3 + 20 : t * 7 % 45; }},
        {"fp16, no tail", 64, 70, 8, DataType::UINT16, DataType::UINT16, DataType::FP16, std::nullopt,
         [](uint64_t t) { return t < 20 ? 3 : t % 9 == 0 ? 69 + t : t % 13; }},
        {"bf16, all distinct", 50, 200, 12, DataType::UINT8, DataType::UINT64, DataType::BF16, std::nullopt,
         [](uint64_t t) { return 199 - t * 3; }},
        {"one row", 40, 10, 130, DataType::UINT64, DataType::UINT32, DataType::FP32, std::nullopt,
         [](uint64_t) { return 9; }},
        {"empty batch", 16, 10, 4, DataType::UINT32, DataType::UINT32, DataType::FP32, 2,
         [](uint64_t t) { return t % 2 == 0 ? 2 : 10 + t; }},
        {"single token", 1, 5, 3, DataType::UINT32, DataType::UINT16, DataType::FP16, std::nullopt,
         [](uint64_t) { return 4; }},
    };
    // The small thresholds go in before any case is prepared, so these short batches can spread
    // over all three buckets; the default ultra-high minimum of 512 is longer than any batch here.
    setEmbeddingSparseGradientRunBucketConfigOverrideForTesting(kSmallBuckets);
    for (const GradientCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> indexValues(c.tokens);
        for (uint64_t t = 0; t < c.tokens; ++t)
            indexValues[t] = c.pattern(t);
        // The reference later reads these unpacked floats while the device reads the packed copy.
        // Both hold the same numbers only because small integers survive the conversion to FP16
        // and BF16 unchanged.
        const std::vector<float> upstreamValues = gradientValues(c.tokens * c.dim, 3);
        Tensor indices = deviceTensor(c.indexType, {c.tokens}, packUnsigned(indexValues, c.indexType));
        Tensor upstream = deviceTensor(c.gradientType, {c.tokens, c.dim}, packGradient(upstreamValues, c.gradientType));
        GradientOutput output(c.tokens, c.vocabulary, c.dim, c.rowType);
        const auto prepared = prepareEmbeddingSparseGradient(indices, upstream, output.gradient, c.padding);
        Stream stream(0);
        launchPreparedEmbeddingSparseGradient(*prepared, indices, upstream, output.gradient, stream);
        // Launching only queues work on the stream; the output tensors may be read on the host
        // once this returns.
        stream.synchronize();
        expectGradient(output.gradient, scatterAdd(indexValues, upstreamValues, c.vocabulary, c.dim, c.padding, c.tokens));
        EXPECT_EQ(readEmbeddingSparseGradientDeviceErrors(*prepared, stream), 0u);
    }
}

/// A graph captured once per layer, replayed for new batches written into the same tensors.
struct CapturedLayer {
    // Members are destroyed in reverse order, so the executable goes first, then the captured
    // state, and this reference to the prepared producer last. Keep that order if members are
    // added, since the graph is built from the other two.
    std::shared_ptr<PreparedEmbeddingSparseGradient> prepared;
    std::unique_ptr<CapturedEmbeddingSparseGradient> captured;
    CudaGraphExecutable executable;

    // The steps run in a fixed order: capture, then end the capture and instantiate, then upload
    // the nodes. The capture records the work without running it, so the tensors may still be
    // unfilled here. The body uses the member `prepared` because the parameter has been moved
    // from.
    CapturedLayer(std::shared_ptr<PreparedEmbeddingSparseGradient> p, const Tensor &indices, const Tensor &upstream,
                  SparseRowGradient &output, Stream stream)
        : prepared(std::move(p)), captured(std::make_unique<CapturedEmbeddingSparseGradient>(0)) {
        CudaGraphCaptureBuilder builder(stream, cudaStreamCaptureModeGlobal);
        capturePreparedEmbeddingSparseGradient(builder, *prepared, indices, upstream, output, *captured);
        executable = endCaptureAndInstantiatePreparedEmbeddingSparseGradientGraph(builder, *captured, stream);
        uploadCapturedEmbeddingSparseGradientNodes(*captured, stream);
    }
};

void upload(Tensor &tensor, const std::vector<unsigned char> &bytes) {
    // Waits for all device work first, so a replay still running cannot have its inputs changed
    // under it. The copy does not check that the bytes fit; callers pack with the tensor's own
    // type and element count. As in the other helper, a failed assertion returns from here and not
    // from the test.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
}

TEST_F(EmbeddingSparseGradientTest, CapturedGraphReplaysNewBatchesAndSizesItsGridsOnTheDevice) {
    setEmbeddingSparseGradientRunBucketConfigOverrideForTesting(kSmallBuckets);
    const uint64_t tokens = 120, vocabulary = 500, dim = 5;
    Tensor indices(gpu0(), TensorDescriptor(DataType::UINT32, {tokens}));
    Tensor upstream(gpu0(), TensorDescriptor(DataType::FP32, {tokens, dim}));
    GradientOutput output(tokens, vocabulary, dim, DataType::UINT32);
    Stream stream(0);
    // The graph is captured once, before any batch exists. Every batch below is written into these
    // same two tensors, because a replay reads the addresses recorded at capture.
    CapturedLayer layer(prepareEmbeddingSparseGradient(indices, upstream, output.gradient, std::nullopt), indices,
                        upstream, output.gradient, stream);
    // Over a table of 500 rows: 120 singles with ids up to 476; 100 tokens on row 17 plus 20
    // singles; 30 rows of 4; ids from 600 up, which all fall outside; and 18 singles on rows 0 to
    // 17 with the other 102 tokens on row 499. Going from full to empty to mixed makes a replay
    // that kept an earlier batch's counts fail.
    const std::vector<std::function<uint64_t(uint64_t)>> batches = {
        [](uint64_t t) { return t * 4; },                        // all distinct: low bucket only
        [](uint64_t t) { return t < 100 ? 17 : t; },             // one ultra-high run
        [](uint64_t t) { return t % 30; },                       // four tokens per row: high bucket
        [](uint64_t t) { return 600 + t; },                      // nothing valid
        [](uint64_t t) { return t % 7 == 0 ? t / 7 : 499; },     // a mix
    };
    for (size_t b = 0; b < batches.size(); ++b) {
        SCOPED_TRACE("batch " + std::to_string(b));
        std::vector<uint64_t> indexValues(tokens);
        for (uint64_t t = 0; t < tokens; ++t)
            indexValues[t] = batches[b](t);
        // Each batch has its own seed, so gradients left over from the previous replay would not
        // match the new reference.
        const std::vector<float> upstreamValues = gradientValues(tokens * dim, 10 + b);
        upload(indices, packUnsigned(indexValues, DataType::UINT32));
        upload(upstream, packGradient(upstreamValues, DataType::FP32));
        // Clears the counters right before the launch, so the expected four calls belong to this
        // replay alone, the batch without valid tokens included.
        VexaEmulation::resetCallCounts();
        layer.executable.launch(stream);
        stream.synchronize();
        // Four reducer grids each step: the host reads no count between stages.
        EXPECT_EQ(VexaEmulation::callCount("cudaGraphKernelNodeSetGridDim"), 4u);
        expectGradient(output.gradient, scatterAdd(indexValues, upstreamValues, vocabulary, dim, std::nullopt, tokens));
    }
}

TEST_F(EmbeddingSparseGradientTest, AFailedDeviceGridUpdateStillReducesEveryRunAndIsRecorded) {
    // The reducers keep their captured grid x of 1 and walk their buckets grid-stride.
    const uint64_t tokens = 300, vocabulary = 1000, dim = 4;
    std::vector<uint64_t> indexValues(tokens);
    // 997 is prime and larger than the 300 tokens, so t * 37 % 997 never repeats. That gives 300
    // runs of one token each, and a reducer that stopped early would show up as missing sums.
    for (uint64_t t = 0; t < tokens; ++t)
        indexValues[t] = (t * 37) % 997;
    const std::vector<float> upstreamValues = gradientValues(tokens * dim, 4);
    Tensor indices = deviceTensor(DataType::UINT32, {tokens}, packUnsigned(indexValues, DataType::UINT32));
    Tensor upstream = deviceTensor(DataType::FP32, {tokens, dim}, packGradient(upstreamValues, DataType::FP32));
    GradientOutput output(tokens, vocabulary, dim, DataType::UINT32);
    Stream stream(0);
    CapturedLayer layer(prepareEmbeddingSparseGradient(indices, upstream, output.gradient, std::nullopt), indices,
                        upstream, output.gradient, stream);
    stream.synchronize();
    // Injected after the capture and setup work has finished, so the failure strikes the launch
    // that follows.
    VexaEmulation::injectFailure("cudaGraphKernelNodeSetGridDim", cudaErrorInvalidValue);
    layer.executable.launch(stream);
    stream.synchronize();
    expectGradient(output.gradient, scatterAdd(indexValues, upstreamValues, vocabulary, dim, std::nullopt, tokens));
    // The sums above had to be right despite the failure; the error word is the only sign that it
    // happened, and it must hold this flag and nothing else.
    EXPECT_EQ(readEmbeddingSparseGradientDeviceErrors(*layer.prepared, stream), EMBEDDING_SPARSE_GRADIENT_GRID_UPDATE_FAILED);
    clearEmbeddingSparseGradientDeviceErrors(*layer.prepared, stream);
    // After an explicit clear the same executable runs again and must leave the word at zero,
    // which ties the failure to one launch and not to the graph. No synchronize follows, so the
    // test relies on the read ordering itself behind the launch on this stream.
    layer.executable.launch(stream);
    EXPECT_EQ(readEmbeddingSparseGradientDeviceErrors(*layer.prepared, stream), 0u);
}

TEST_F(EmbeddingSparseGradientTest, RaggedBatchesFollowTheDeviceCount) {
    const uint64_t values = 10, perValue = 3, tokens = values * perValue, vocabulary = 12, dim = 7;
    std::vector<uint64_t> indexValues(tokens);
    // Every fifth token is out of the table, up to id 1029, which still fits UINT16. The rest
    // cycle through rows 0 to 11, and row 0 is the padding row passed to the prepare call below.
    for (uint64_t t = 0; t < tokens; ++t)
        indexValues[t] = t % 5 == 4 ? 1000 + t : t % 12;
    const std::vector<float> upstreamValues = gradientValues(tokens * dim, 6);
    Tensor indices = deviceTensor(DataType::UINT16, {values, perValue}, packUnsigned(indexValues, DataType::UINT16));
    Tensor upstream = deviceTensor(DataType::BF16, {values, perValue, dim}, packGradient(upstreamValues, DataType::BF16));
    GradientOutput output(tokens, vocabulary, dim, DataType::UINT16);
    // The count tensor is part of what a graph is prepared with, so each count type gets its own
    // extent and captured layer. The output tensors are shared by both.
    for (DataType countType : {DataType::UINT32, DataType::UINT64}) {
        SCOPED_TRACE(TensorDescriptor::getElementTypeName(countType));
        RaggedRuntimeExtent extent{Tensor(gpu0(), TensorDescriptor(countType, {1})), values, perValue};
        Stream stream(0);
        CapturedLayer layer(prepareEmbeddingSparseGradientRagged(indices, upstream, output.gradient, 0, extent), indices,
                            upstream, output.gradient, stream);
        // An active count of 4 means 4 * 3 = 12 tokens; ids 4 and 9 are out of the table and 0 is
        // padding, which leaves 9 rows. A count of 0 must give an empty result and 10 is the full
        // batch. 2^31 must be treated as 10, and limited before it is multiplied: 2^31 * 3 does
        // not fit in 32 bits.
        for (uint64_t active : {4ull, 0ull, 10ull, 1ull << 31}) {
            SCOPED_TRACE("active " + std::to_string(active));
            upload(extent.activeValueCount, packUnsigned({active}, countType));
            layer.executable.launch(stream);
            stream.synchronize();
            expectGradient(output.gradient, scatterAdd(indexValues, upstreamValues, vocabulary, dim, 0,
                                                       std::min(active, values) * perValue));
        }
    }
}

TEST_F(EmbeddingSparseGradientTest, TwoStageFinalizeTakesOverAboveItsRowThreshold) {
    // 40000 tokens: with 40000 distinct rows the two-stage nodes run; with 20000 the one-stage kernel
    // keeps them disabled. Every ultra-high and high run crosses the 4096-run tiles.
    const uint64_t tokens = 40000, vocabulary = 50000, dim = 2;
    Tensor indices(gpu0(), TensorDescriptor(DataType::UINT32, {tokens}));
    Tensor upstream(gpu0(), TensorDescriptor(DataType::FP16, {tokens, dim}));
    GradientOutput output(tokens, vocabulary, dim, DataType::UINT32);
    Stream stream(0);
    CapturedLayer layer(prepareEmbeddingSparseGradient(indices, upstream, output.gradient, std::nullopt), indices,
                        upstream, output.gradient, stream);
    // Fatal on purpose: the call counts checked below are those of a producer that has the
    // two-stage nodes.
    ASSERT_TRUE(preparedEmbeddingSparseGradientUsesTwoStageFinalize(*layer.prepared));
    // The first pattern puts 1000 tokens on row 5, 20 each on rows 9000 to 9002, and spreads the
    // remaining 38940. Since 7919 shares no factor with 50000, those are all distinct. The second
    // gives 20000 rows of two tokens, and running it second makes the same graph change path
    // between launches.
    const std::vector<std::function<uint64_t(uint64_t)>> patterns = {
        [](uint64_t t) { return t < 1000 ? 5 : t < 1060 ? 9000 + (t - 1000) % 3 : (t * 7919) % 50000; },
        [](uint64_t t) { return t / 2; }};
    for (size_t p = 0; p < patterns.size(); ++p) {
        const auto &pattern = patterns[p];
        std::vector<uint64_t> indexValues(tokens);
        for (uint64_t t = 0; t < tokens; ++t)
            indexValues[t] = pattern(t);
        const std::vector<float> upstreamValues = gradientValues(tokens * dim, 8);
        upload(indices, packUnsigned(indexValues, DataType::UINT32));
        upload(upstream, packGradient(upstreamValues, DataType::FP16));
        VexaEmulation::resetCallCounts();
        layer.executable.launch(stream);
        stream.synchronize();
        // The one-stage kernel switches the two-stage nodes on or off; delegated, it also sizes them
        // and the accumulate kernel sizes the four reducers.
        EXPECT_EQ(VexaEmulation::callCount("cudaGraphKernelNodeSetEnabled"), 2u);
        EXPECT_EQ(VexaEmulation::callCount("cudaGraphKernelNodeSetGridDim"), p == 0 ? 6u : 4u);
        expectGradient(output.gradient, scatterAdd(indexValues, upstreamValues, vocabulary, dim, std::nullopt, tokens));
    }
    EXPECT_EQ(readEmbeddingSparseGradientDeviceErrors(*layer.prepared, stream), 0u);
}

TEST_F(EmbeddingSparseGradientTest, FusedRowUpdateAppliesTheStepToTouchedRowsOnly) {
    using VexaTest::UpdateExpressionBuilder;
    UpdateExpressionBuilder b;
    const uint32_t w = b.tensor("weights"), g = b.tensor("gradient"), lr = b.runtimeScalar("lr");
    // The update is weights - lr * gradient, written back to weights. The names given here are the
    // keys that the tensor bindings and the runtime scalar maps must use later.
    b.output("weights", b.op(ExprOp::SUB, w, b.op(ExprOp::MUL, lr, g)), DataType::FP32);
    const uint64_t tokens = 60, vocabulary = 30, dim = 6;
    std::vector<uint64_t> indexValues(tokens);
    // Row 4 gets the first 20 tokens plus one more at t = 39, an ultra-high run under the small
    // thresholds. The last 40 tokens cover rows 0 to 24 once or twice, so rows 25 to 29 are never
    // looked up and their weights must stay as they are.
    for (uint64_t t = 0; t < tokens; ++t)
        indexValues[t] = t < 20 ? 4 : (t * 11) % 25;
    const std::vector<float> upstreamValues = gradientValues(tokens * dim, 12);
    std::vector<float> weightValues(vocabulary * dim);
    for (size_t i = 0; i < weightValues.size(); ++i)
        weightValues[i] = static_cast<float>(i % 17);
    Tensor indices = deviceTensor(DataType::UINT32, {tokens}, packUnsigned(indexValues, DataType::UINT32));
    Tensor upstream = deviceTensor(DataType::FP32, {tokens, dim}, upstreamValues);
    Tensor weights = deviceTensor(DataType::FP32, {vocabulary, dim}, weightValues);
    GradientOutput output(tokens, vocabulary, dim, DataType::UINT32);
    setEmbeddingSparseGradientRunBucketConfigOverrideForTesting(kSmallBuckets);
    // The gradient binding is the producer's own values tensor, and weights is both input and
    // output, so each launch that runs moves the weights in place.
    const auto prepared = prepareEmbeddingSparseGradientWithSparseRowUpdate(
        indices, upstream, output.gradient, b.outputs,
        {{"weights", {weights, 1}}, {"gradient", {output.gradient.values, 0}}}, {{"weights", weights}}, std::nullopt);
    // The full kernel name is pinned, including the dimension 6, so a change to how the name is
    // built must be made here too.
    EXPECT_EQ(prepared->reduceKernelName, "vexa_embedding_sparse_reduce_r19_g11_d6_sru");
    Stream stream(0);
    // This refusal and the next must come before the update runs. The final comparison expects
    // exactly one step from the starting weights, so an update applied by a rejected launch would
    // break it.
    EXPECT_EQ(thrownText([&] { launchPreparedEmbeddingSparseGradient(*prepared, indices, upstream, output.gradient, stream); }),
              "Prepared Embedding sparse-gradient producer has a fused sparse-row update; use "
              "launchPreparedEmbeddingSparseGradientWithSparseRowUpdate.");
    EXPECT_EQ(thrownText([&] {
                  launchPreparedEmbeddingSparseGradientWithSparseRowUpdate(*prepared, indices, upstream, output.gradient,
                                                                           {}, stream);
              }),
              "Fused embedding sparse-row update missing runtime scalar 'lr'.");
    // The scalars alone reach their storage, each named one required.
    uploadPreparedEmbeddingSparseGradientSparseRowUpdateRuntimeScalars(*prepared, {{"lr", 0.75f}, {"unused", 2.0f}}, stream);
    EXPECT_EQ(readTensor<float>(prepared->runtimeScalarStorage.at("lr")), std::vector<float>{0.75f});
    EXPECT_EQ(thrownText([&] { uploadPreparedEmbeddingSparseGradientSparseRowUpdateRuntimeScalars(*prepared, {}, stream); }),
              "Fused embedding sparse-row update missing runtime scalar 'lr'.");
    // Launches with 0.5 although 0.75 was uploaded before; the expected values below use 0.5, so
    // the scalars passed to the launch must replace the stored ones.
    launchPreparedEmbeddingSparseGradientWithSparseRowUpdate(*prepared, indices, upstream, output.gradient,
                                                             {{"lr", 0.5f}}, stream);
    stream.synchronize();
    const auto sums = scatterAdd(indexValues, upstreamValues, vocabulary, dim, std::nullopt, tokens);
    const std::vector<float> updated = readTensor<float>(weights);
    for (uint64_t row = 0; row < vocabulary; ++row) {
        const auto sum = sums.find(row);
        for (uint64_t d = 0; d < dim; ++d) {
            // A row absent from the reference received no token and must keep its weight. For a
            // touched row, weight 3 and sum 6 give 3 - 0.5 * 6 = 0. Halves of small integers are
            // exact in floating point, so equality holds.
            const double expected = weightValues[row * dim + d] - (sum == sums.end() ? 0.0 : 0.5 * sum->second[d]);
            ASSERT_EQ(updated[row * dim + d], static_cast<float>(expected)) << "row " << row << " element " << d;
        }
    }
}

TEST_F(EmbeddingSparseGradientTest, CapturedFusedUpdateTakesEachStepsRuntimeScalars) {
    using VexaTest::UpdateExpressionBuilder;
    UpdateExpressionBuilder b;
    const uint32_t w = b.tensor("weights"), g = b.tensor("gradient"), lr = b.runtimeScalar("lr");
    b.output("weights", b.op(ExprOp::SUB, w, b.op(ExprOp::MUL, lr, g)), DataType::FP32);
    const uint64_t tokens = 24, vocabulary = 16, dim = 4;
    std::vector<uint64_t> indexValues(tokens);
    // 24 tokens over five rows: rows 0 to 3 get five each and row 4 gets four. Rows 5 to 15 keep
    // their starting weight of 8.
    for (uint64_t t = 0; t < tokens; ++t)
        indexValues[t] = t % 5;
    const std::vector<float> upstreamValues = gradientValues(tokens * dim, 21);
    std::vector<float> weightValues(vocabulary * dim, 8.0f);
    Tensor indices = deviceTensor(DataType::UINT32, {tokens}, packUnsigned(indexValues, DataType::UINT32));
    Tensor upstream = deviceTensor(DataType::FP32, {tokens, dim}, upstreamValues);
    Tensor weights = deviceTensor(DataType::FP32, {vocabulary, dim}, weightValues);
    GradientOutput output(tokens, vocabulary, dim, DataType::UINT32);
    const auto prepared = prepareEmbeddingSparseGradientWithSparseRowUpdate(
        indices, upstream, output.gradient, b.outputs,
        {{"weights", {weights, 1}}, {"gradient", {output.gradient.values, 0}}}, {{"weights", weights}}, std::nullopt);
    Stream stream(0);
    CapturedEmbeddingSparseGradient captured(0);
    CudaGraphCaptureBuilder builder(stream, cudaStreamCaptureModeGlobal);
    // No scalar values are passed at capture. The graph reads lr from storage, which is why a step
    // can change it without a new capture.
    capturePreparedEmbeddingSparseGradientWithSparseRowUpdateRuntimeScalarStorage(builder, *prepared, indices, upstream,
                                                                                 output.gradient, captured);
    CudaGraphExecutable executable = endCaptureAndInstantiatePreparedEmbeddingSparseGradientGraph(builder, captured, stream);
    uploadCapturedEmbeddingSparseGradientNodes(captured, stream);
    const auto sums = scatterAdd(indexValues, upstreamValues, vocabulary, dim, std::nullopt, tokens);
    for (float step : {0.5f, 0.25f}) {
        // The scalar has to be set before the launch that uses it. The graph itself stays the same
        // for both steps.
        updateCapturedEmbeddingSparseGradientSparseRowUpdateRuntimeScalars(*prepared, captured, executable, {{"lr", step}});
        executable.launch(stream);
        stream.synchronize();
        // The host copy is updated in place like the device weights, so the second step starts
        // from the result of the first. An error in step 0.5 would therefore also show in step
        // 0.25. The comparison covers the whole table, untouched rows included.
        for (auto &[row, sum] : sums)
            for (uint64_t d = 0; d < dim; ++d)
                weightValues[row * dim + d] -= step * static_cast<float>(sum[d]);
        EXPECT_EQ(readTensor<float>(weights), weightValues) << "step " << step;
    }
    EXPECT_EQ(thrownText([&] {
                  updateCapturedEmbeddingSparseGradientSparseRowUpdateRuntimeScalars(*prepared, captured, executable, {});
              }),
              "Fused embedding sparse-row update missing runtime scalar 'lr'.");
}

TEST_F(EmbeddingSparseGradientTest, ProfileReportsTheRunsOfOneTimedBatch) {
    // Runs of 20 (high), 1, 1, 600 (ultra-high) and 3 tokens; two tokens out of the table.
    const uint64_t tokens = 627, vocabulary = 10, dim = 4;
    std::vector<uint64_t> indexValues(tokens);
    for (uint64_t t = 0; t < tokens; ++t)
        indexValues[t] = t < 20 ? 1 : t == 20 ? 2 : t == 21 ? 3 : t < 622 ? 4 : t < 625 ? 5 : 10 + t;
    Tensor indices = deviceTensor(DataType::UINT32, {tokens}, packUnsigned(indexValues, DataType::UINT32));
    Tensor upstream = deviceTensor(DataType::FP32, {tokens, dim}, gradientValues(tokens * dim, 2));
    GradientOutput output(tokens, vocabulary, dim, DataType::UINT32);
    // No override is active, so the default thresholds decide the buckets: 20 tokens is above the
    // low limit, and 600 is beyond the ultra-high minimum of 512.
    const auto prepared = prepareEmbeddingSparseGradient(indices, upstream, output.gradient, std::nullopt);
    const EmbeddingSparseGradientProfileResult result =
        profilePreparedEmbeddingSparseGradient(*prepared, indices, upstream, output.gradient, Stream(0));
    // The figures must add up across the groupings: 2 single and 3 multi-token runs make 5 rows,
    // as do 3 low, 1 high and 1 ultra-high. The low runs of 1, 1 and 3 hold 5 tokens, and 5 + 20 +
    // 600 = 625, the batch without its two invalid tokens.
    EXPECT_EQ(result.activeRowCount, 5u);
    EXPECT_EQ(result.singleTokenRunCount, 2u);
    EXPECT_EQ(result.multiTokenRunCount, 3u);
    EXPECT_EQ(result.numLowRunRows, 3u);
    EXPECT_EQ(result.numHighRunRows, 1u);
    EXPECT_EQ(result.numUltraHighRunRows, 1u);
    EXPECT_EQ(result.lowRunTokenCount, 5u);
    EXPECT_EQ(result.highRunTokenCount, 20u);
    EXPECT_EQ(result.ultraHighRunTokenCount, 600u);
    EXPECT_EQ(result.maxRunLength, 600u);
    // Elapsed time varies between runs, so only its sign can be checked.
    EXPECT_GE(result.graphMilliseconds, 0.0f);
    EXPECT_EQ(thrownText([&] {
                  profilePreparedEmbeddingSparseGradientWithSparseRowUpdate(*prepared, indices, upstream,
                                                                            output.gradient, {}, Stream(0));
              }),
              "Embedding sparse-gradient fused-update profiler requires a prepared producer with a fused sparse-row "
              "update.");
}

TEST_F(EmbeddingSparseGradientTest, BucketConfigurationAndReducerGeometry) {
    // 16 + 1 is not less than 17, so no run length would be left for the high bucket. The next
    // call uses 18, which leaves length 17 and passes this rule, so that its zero partial size is
    // what gets refused.
    EXPECT_EQ(thrownText([] { setEmbeddingSparseGradientRunBucketConfigOverrideForTesting(EmbeddingSparseGradientRunBucketConfig{16, 17, 1024}); }),
              "Embedding sparse-gradient bucket config requires low_run_max + 1 < ultra_high_run_min.");
    EXPECT_EQ(thrownText([] { setEmbeddingSparseGradientRunBucketConfigOverrideForTesting(EmbeddingSparseGradientRunBucketConfig{16, 18, 0}); }),
              "Embedding sparse-gradient bucket config requires ultra_high_tokens_per_partial > 0.");
    // Also shows that a refused configuration is not installed: after both failed attempts the
    // default minimum is still in force.
    EXPECT_EQ(currentEmbeddingSparseGradientRunBucketConfig().ultra_high_run_min, 512u);
    struct Geometry {
        uint64_t d;
        uint32_t vpt, threads, rowsPerBlock, tiles;
    };
    // In each entry rows per block is threads divided by vectors per tile, as 960 / 3 = 320, and
    // threads stay within 1024. Tile counts follow from vectors of four elements, rounded up: 300
    // elements are 75 vectors, and 75 over 72 needs 2 tiles. The last entry is the largest
    // dimension accepted; one more is refused below.
    for (const Geometry &g : std::vector<Geometry>{{4, 1, 1024, 1024, 1},   {12, 3, 960, 320, 1}, {100, 25, 800, 32, 1},
                                                   {130, 32, 1024, 32, 2},  {136, 34, 544, 16, 1}, {300, 72, 864, 12, 2},
                                                   {1020, 248, 992, 4, 2},  {1048576, 256, 1024, 4, 1024}}) {
        EXPECT_EQ(vectorizedReducerVectorsPerTileForEmbeddingSparseGradient(g.d), g.vpt) << g.d;
        EXPECT_EQ(vectorizedReducerBlockThreadsForEmbeddingSparseGradient(g.d), g.threads) << g.d;
        EXPECT_EQ(reduceRowsPerGridXForEmbeddingSparseGradient(g.d), g.rowsPerBlock) << g.d;
        EXPECT_EQ(fixedReducerVectorTileCountForEmbeddingSparseGradient(g.d), g.tiles) << g.d;
    }
    // The bound is the smaller of the row capacity and the number of such runs the tokens can
    // fill. 1000 / 17 allows 58 runs but there are only 10 rows; 1000 / 512 allows just 1,
    // whatever the capacity of 100.
    EXPECT_EQ(maxRowsWithAtLeastTokensPerRun(10, 1000, 17), 10u);
    EXPECT_EQ(maxRowsWithAtLeastTokensPerRun(100, 1000, 512), 1u);
    EXPECT_EQ(maxUltraHighPartialsForEmbeddingSparseGradient(1024, defaultEmbeddingSparseGradientRunBucketConfig()), 4u);
    EXPECT_EQ(thrownText([] { validateVectorizedJitEmbeddingSparseGradientDim(1048577); }),
              "Embedding sparse-gradient reducer requires 1 <= embedding_dim <= 1048576; above that cap the "
              "implementation intentionally refuses to fall back to the old scalar tiled reducer.");
}

TEST_F(EmbeddingSparseGradientTest, PreparationAndInvocationRefusals) {
    Tensor indices(gpu0(), TensorDescriptor(DataType::UINT32, {32}));
    // The leading dimensions 4 * 8 match the 32 tokens of the flat indices tensor. The successful
    // prepare further down accepts this shape, so the gradient need not repeat the shape of the
    // indices.
    Tensor upstream(gpu0(), TensorDescriptor(DataType::FP32, {4, 8, 16}));
    GradientOutput output(32, 100, 16, DataType::UINT32);
    EXPECT_EQ(thrownText([&] {
                  prepareEmbeddingSparseGradient(Tensor(gpu0(), TensorDescriptor(DataType::INT32, {32})), upstream,
                                                 output.gradient, std::nullopt);
              }),
              "Embedding sparse-gradient indices dtype must be uint8, uint16, uint32, or uint64. Got int32.");
    EXPECT_EQ(thrownText([&] {
                  prepareEmbeddingSparseGradient(indices, Tensor(gpu0(), TensorDescriptor(DataType::FP32, {32, 15})),
                                                 output.gradient, std::nullopt);
              }),
              "Embedding sparse-gradient upstream gradient must have trailing dimension embedding_dim.");
    // Valid rows are 0 to 99, so 100 is the first padding index to be refused. Each refusal here
    // changes one argument of an otherwise valid call, so the message identifies the check that
    // fired.
    EXPECT_EQ(thrownText([&] { prepareEmbeddingSparseGradient(indices, upstream, output.gradient, 100); }),
              "Embedding sparse-gradient padding_index must be less than vocabulary_size.");
    GradientOutput wrongCapacity(31, 100, 16, DataType::UINT32);
    EXPECT_EQ(thrownText([&] { prepareEmbeddingSparseGradient(indices, upstream, wrongCapacity.gradient, std::nullopt); }),
              "Embedding sparse-gradient output capacity must equal min(num_tokens, vocabulary_size).");
    // The extent describes 7 * 4 = 28 tokens while the indices tensor holds 32.
    EXPECT_EQ(thrownText([&] {
                  prepareEmbeddingSparseGradientRagged(indices, upstream, output.gradient, std::nullopt,
                                                       {Tensor(gpu0(), TensorDescriptor(DataType::UINT32, {1})), 7, 4});
              }),
              "Ragged Embedding sparse-gradient runtime extent capacity must match the physical indices tensor.");
    // The row type must hold the vocabulary size itself, not just the largest row id, because that
    // number marks an invalid row. UINT16 ends at 65535, so 70000 does not fit.
    GradientOutput narrowRows(32, 70000, 16, DataType::UINT16);
    EXPECT_EQ(thrownText([&] { prepareEmbeddingSparseGradient(indices, upstream, narrowRows.gradient, std::nullopt); }),
              "SparseRowGradient row dtype uint16 cannot represent vocabulary_size as the invalid-row sentinel.");

    const auto prepared = prepareEmbeddingSparseGradient(indices, upstream, output.gradient, std::nullopt);
    // With only 32 tokens the two-stage finalize is not set up, so its per-tile storage stays
    // unallocated, in contrast to the 40000-token test.
    EXPECT_EQ(prepared->twoStageTileLowRunCounts.isInitialized(), false);
    Stream stream(0);
    // A prepared producer is tied to the sizes it was prepared with, and tensors are passed again
    // at launch, so the launch has to check them: 33 tokens against 32 is refused.
    EXPECT_EQ(thrownText([&] {
                  launchPreparedEmbeddingSparseGradient(*prepared, Tensor(gpu0(), TensorDescriptor(DataType::UINT32, {33})),
                                                        upstream, output.gradient, stream);
              }),
              "Prepared Embedding sparse-gradient producer received an indices tensor with a different token count.");
    // The counterpart of the refusal in the fused test: each kind of producer accepts only its own
    // launch function, even when the scalar map is empty.
    EXPECT_EQ(thrownText([&] {
                  launchPreparedEmbeddingSparseGradientWithSparseRowUpdate(*prepared, indices, upstream, output.gradient,
                                                                           {}, stream);
              }),
              "Prepared Embedding sparse-gradient producer does not have a fused sparse-row update; use "
              "launchPreparedEmbeddingSparseGradient.");
}

}  // namespace
