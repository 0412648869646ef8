// RMS-norm and layer-norm stages: expressions that stamp, run on the emulated GPU and match a host
// reference (dense, and packed ragged rows with one shared tail stage), the executable families of
// packed stages, forward-state retention, work counts and the refusals of the stamp functions.
#include "DedicatedStageTestSupport.h"
#include "Expression/FusedEquation/FusedEquationTestSupport.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Ragged/RaggedExpression.h"
#include "Utilities/Expression/StampedEquation/Normalization/StampedLayerNorm.h"
#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNorm.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <algorithm>

namespace {

using namespace DedicatedStageTest;
using VexaTest::thrownText;

// Row width shared by the reference functions, the compiled stages and most tensors below. Byte
// and flop counts written as plain numbers further down, such as 576, 768 and 2816, as well as the
// deliberately wrong width 65, assume 64 and must change with it.
constexpr uint64_t kHidden = 64;
// Goes into both the compiled stages and the host references, where it is added under the square
// root. The two sides have to use the same value, or rows with a small mean square drift apart
// first.
constexpr double kEpsilon = 1e-5;

// Works in double precision and reads just the first rows * kHidden elements of x, so a packed
// buffer at full capacity can be passed together with the number of active rows.
std::vector<double> rmsNormReference(const std::vector<double> &x, const std::vector<double> &scale, uint64_t rows) {
    std::vector<double> y(rows * kHidden);
    for (uint64_t r = 0; r < rows; ++r) {
        double squares = 0;
        for (uint64_t i = 0; i < kHidden; ++i)
            squares += x[r * kHidden + i] * x[r * kHidden + i];
        // Because epsilon sits inside the root, a row of zeros gives 1 / sqrt(1e-5), about 316.2,
        // instead of a division by zero, and its normalised values stay 0.
        const double inverse = 1.0 / std::sqrt(squares / kHidden + kEpsilon);
        for (uint64_t i = 0; i < kHidden; ++i)
            y[r * kHidden + i] = x[r * kHidden + i] * inverse * scale[i];
    }
    return y;
}

// Finishes the mean before summing squared deviations, which keeps the variance accurate when the
// mean is large. The variance divides by kHidden, not kHidden - 1. Scale and bias are applied
// after the normalisation, so epsilon does not affect the bias.
std::vector<double> layerNormReference(const std::vector<double> &x, const std::vector<double> &scale,
                                       const std::vector<double> &bias, uint64_t rows) {
    std::vector<double> y(rows * kHidden);
    for (uint64_t r = 0; r < rows; ++r) {
        double mean = 0, variance = 0;
        for (uint64_t i = 0; i < kHidden; ++i)
            mean += x[r * kHidden + i] / kHidden;
        for (uint64_t i = 0; i < kHidden; ++i)
            variance += (x[r * kHidden + i] - mean) * (x[r * kHidden + i] - mean) / kHidden;
        for (uint64_t i = 0; i < kHidden; ++i)
            y[r * kHidden + i] = (x[r * kHidden + i] - mean) / std::sqrt(variance + kEpsilon) * scale[i] + bias[i];
    }
    return y;
}

// Compares the leading rows only; actual may be longer, as it is for packed outputs. The factor 1
// + |expected| makes the bound absolute near zero and relative for large values: fp32 with
// expected 2 allows 2e-5 * 3 = 6e-5. A failed ASSERT leaves this helper at its first mismatch, but
// the calling test carries on.
void expectRowsNear(const std::vector<double> &actual, const std::vector<double> &expected, uint64_t rows,
                    DataType dtype) {
    for (uint64_t i = 0; i < rows * kHidden; ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance(dtype) * (1.0 + std::fabs(expected[i]))) << i;
}

size_t countKind(const StampedExecutionPlan &plan, StampedExecutionStageKind kind) {
    const auto &stages = plan.getStages();
    return static_cast<size_t>(std::count_if(stages.begin(), stages.end(), [&](const auto &s) { return s.kind == kind; }));
}

TEST(NormalizationStageStamping, DenseNormsOfEveryInputTypeMatchTheHostReference) {
    const Expression x = Expression::input("x"), w = Expression::input("w"), a = Expression::input("a"),
                     b = Expression::input("b");
    // Compiled once and stamped for three element types, since the element type comes in with the
    // tensors bound at stamping. Both outputs read the same x.
    const FusedEquation equation = FusedEquation::compile(
        VexaTest::outputsOf({{"y", Expression::rmsNorm(x, w, kHidden, kEpsilon)},
                             {"z", Expression::layerNorm(x, a, b, kHidden, kEpsilon)}}),
        0);
    const uint64_t rows = 7;
    for (const DataType dtype : {DataType::FP32, DataType::FP16, DataType::BF16}) {
        SCOPED_TRACE(TensorDescriptor::getElementTypeName(dtype));
        // The range is off centre, so row means lie around 0.25 and a layer norm that skipped the
        // mean subtraction would not match. x and the outputs change type with the loop, while the
        // scale and bias vectors stay fp32.
        const std::vector<double> xs = randomValues(rows * kHidden, 3, dtype, -2.0, 2.5);
        const std::vector<double> ws = randomValues(kHidden, 4, DataType::FP32, 0.5, 1.5);
        const std::vector<double> as = randomValues(kHidden, 5), bs = randomValues(kHidden, 6);
        const Tensor xt = deviceValues(dtype, {rows, kHidden}, xs);
        // The caller's z is written in place by the layer-norm stage.
        const Tensor z(VexaTest::gpu0(), TensorDescriptor(dtype, {rows, kHidden}));
        Stream stream(0);
        // The last argument binds the caller's tensor for z. No tensor is supplied for y, so that
        // one has to be fetched from the plan's outputs.
        StampedExecutionPlan plan = equation.stamp({{"x", xt},
                                                    {"w", deviceValues(DataType::FP32, {kHidden}, ws)},
                                                    {"a", deviceValues(DataType::FP32, {kHidden}, as)},
                                                    {"b", deviceValues(DataType::FP32, {kHidden}, bs)}},
                                                   stream, {}, {{"z", z}});
        EXPECT_EQ(countKind(plan, StampedExecutionStageKind::RmsNorm), 1u);
        EXPECT_EQ(countKind(plan, StampedExecutionStageKind::LayerNorm), 1u);
        EXPECT_EQ(plan.getOutputs().at("z"), z);
        plan.run();
        expectRowsNear(hostValues(plan.getOutputs().at("y")), rmsNormReference(xs, ws, rows), rows, dtype);
        expectRowsNear(hostValues(z), layerNormReference(xs, as, bs, rows), rows, dtype);
    }
}

// A row whose mean (1000) dwarfs its spread (3): a variance formed in one pass as E[x^2] - E[x]^2
// cancels most of its digits in fp32, and so does an fp32 mean of such a row. The normalised row
// (values up to about 2) must stay within a few fp32 roundings of the reference.
TEST(NormalizationStageStamping, LayerNormOfARowWithALargeMeanKeepsItsPrecision) {
    // Differs from kHidden, so the shared reference functions do not fit here and the reference is
    // computed at the end of the test.
    constexpr uint64_t hidden = 1000;
    const Expression x = Expression::input("x"), a = Expression::input("a"), b = Expression::input("b");
    const FusedEquation equation =
        FusedEquation::compile(VexaTest::outputsOf({{"z", Expression::layerNorm(x, a, b, hidden, kEpsilon)}}), 0);
    const std::vector<double> spread = randomValues(hidden, 7, DataType::FP32, -3.0, 3.0);
    std::vector<double> xs(hidden);
    // Near 1000 neighbouring fp32 values are about 6e-5 apart. Without the cast the host reference
    // would use digits the device never receives, and a rounding error of up to 3e-5, divided by a
    // spread of about 1.7, would far exceed the 1e-6 bound below.
    for (uint64_t i = 0; i < hidden; ++i)
        xs[i] = static_cast<float>(1000.0 + spread[i]);
    Stream stream(0);
    // A scale of 1 and a bias of 0 leave the bare normalised row in z, so the error measured below
    // comes from the mean, the variance and the division.
    StampedExecutionPlan plan = equation.stamp({{"x", deviceValues(DataType::FP32, {1, hidden}, xs)},
                                                {"a", deviceValues(DataType::FP32, {hidden}, std::vector<double>(hidden, 1.0))},
                                                {"b", deviceValues(DataType::FP32, {hidden}, std::vector<double>(hidden, 0.0))}},
                                               stream, {}, {});
    plan.run();
    const std::vector<double> z = hostValues(plan.getOutputs().at("z"));
    double mean = 0, variance = 0;
    for (double v : xs) mean += v / hidden;
    for (double v : xs) variance += (v - mean) * (v - mean) / hidden;
    double worst = 0;
    for (uint64_t i = 0; i < hidden; ++i)
        worst = std::max(worst, std::fabs(z[i] - (xs[i] - mean) / std::sqrt(variance + kEpsilon)));
    // Values spread evenly over -3 to 3 have a standard deviation of about 1.73, so x = 1003
    // normalises to roughly 1.73. The fp32 spacing there is 1.2e-7, so the bound leaves room for
    // about eight such steps.
    EXPECT_LT(worst, 1e-6);
}

// Gives an already stamped stage a new batch by rewriting the same offsets tensor. The device
// words and the host offsets describe one partition and have to change together. host needs one
// entry more than the ragged batch size, so three for the partitions used here. If the copy fails,
// ASSERT_EQ returns before the host offsets change.
void rebind(const Tensor &offsets, const RowPartitionDescriptor &partition, const std::vector<uint64_t> &host) {
    std::vector<uint32_t> words(host.begin(), host.end());
    ASSERT_EQ(cudaMemcpy(const_cast<Tensor &>(offsets).getMemPtr<void>(), words.data(), 4 * words.size(),
                         cudaMemcpyHostToDevice),
              cudaSuccess);
    RowPartitionRuntime(offsets, partition).setHostOffsets(host);
}

// Two RMS norms read one packed value: one tail stage zeroes its rows past the batch up to the bucket,
// both norms wait for it, and each batch runs on the bucket its active values need.
TEST(NormalizationStageStamping, PackedRmsNormsShareOneTailStageAndFollowTheBatch) {
    const uint64_t capacity = 16;
    // Two ragged rows over at most 16 packed values. Offsets {0, 3, 5} give the first row values 0
    // to 2 and the second values 3 and 4; the last offset, 5, is the number of active values.
    const RowPartitionDescriptor partition(2, capacity, 0, DataType::UINT32);
    const RaggedExpression x = RaggedExpression::input(
        "x", RaggedTensorDescriptor(TensorDescriptor(DataType::FP32, {capacity, kHidden}), partition));
    const Expression w = Expression::input("w"), v = Expression::input("v");
    const FusedEquation equation = FusedEquation::compile(
        VexaTest::outputsOf({{"y", x.rmsNorm(w, kEpsilon).getValues()}, {"u", x.rmsNorm(v, kEpsilon).getValues()}}), 0);

    // Rows past the batch hold garbage that must not reach the norms' buckets.
    std::vector<double> xs = randomValues(capacity * kHidden, 7, DataType::FP32, -2.0, 2.0);
    const std::vector<double> ws = randomValues(kHidden, 8, DataType::FP32, 0.5, 1.5);
    const std::vector<double> vs = randomValues(kHidden, 9, DataType::FP32, 0.5, 1.5);
    const Tensor xt = deviceValues(DataType::FP32, {capacity, kHidden}, xs);
    const Tensor offsets = boundOffsets(partition, {0, 3, 5});
    Stream stream(0);
    // A ragged input is bound as two tensors, its packed values and its offsets. Both stay bound
    // for all three batches below; the plan is not stamped again.
    StampedExecutionPlan plan = equation.stamp({{"x.values", xt},
                                                {"x.offsets", offsets},
                                                {"w", deviceValues(DataType::FP32, {kHidden}, ws)},
                                                {"v", deviceValues(DataType::FP32, {kHidden}, vs)}},
                                               stream);
    ASSERT_EQ(countKind(plan, StampedExecutionStageKind::SanitizePackedTail), 1u);
    ASSERT_EQ(countKind(plan, StampedExecutionStageKind::RmsNorm), 2u);
    // The default of 0 cannot be mistaken for a result, because the assertion above has
    // established that exactly one stage of this kind exists.
    uint32_t tailStage = 0;
    for (uint32_t index = 0; index < plan.getStages().size(); ++index)
        if (plan.getStages()[index].kind == StampedExecutionStageKind::SanitizePackedTail)
            tailStage = index;
    for (const StampedExecutionStage &stage : plan.getStages())
        if (stage.kind == StampedExecutionStageKind::RmsNorm) {
            // The tail stage writes into x, the same memory both norms read. Without this
            // dependency a norm could run first and read the stale rows past the batch.
            EXPECT_NE(std::find(stage.dependency_stage_indices.begin(), stage.dependency_stage_indices.end(), tailStage),
                      stage.dependency_stage_indices.end());
            EXPECT_TRUE(stage.rms_norm->isPackedTailSanitized());
        }

    // Each case holds the offsets, the active value count and the expected bucket, the smaller of
    // 8 and 16 that fits: 5 goes to 8, 9 goes to 16, and 8 fills bucket 8 exactly, leaving no tail
    // to zero. The order matters, because every run starts from the x that the previous one left
    // behind.
    for (const auto &[host, active, bucket] : {std::tuple<std::vector<uint64_t>, uint64_t, uint64_t>{{0, 3, 5}, 5, 8},
                                               {{0, 8, 9}, 9, 16},
                                               {{0, 4, 8}, 8, 8}}) {
        SCOPED_TRACE(active);
        rebind(offsets, partition, host);
        plan.run();
        const std::vector<double> xAfter = hostValues(xt);
        for (uint64_t i = 0; i < capacity * kHidden; ++i) {
            const uint64_t row = i / kHidden;
            // Active rows keep their data, rows from the batch end up to the bucket become zero,
            // and rows beyond the bucket stay untouched. With 5 active values that means rows 5 to
            // 7 are zeroed and rows 8 to 15 still hold their garbage. The comparison can be exact
            // because xs was already rounded to fp32.
            const double expected = row < active ? xs[i] : row < bucket ? 0.0 : xs[i];
            ASSERT_EQ(xAfter[i], expected) << "x element " << i;
        }
        expectRowsNear(hostValues(plan.getOutputs().at("y")), rmsNormReference(xs, ws, active), active, DataType::FP32);
        expectRowsNear(hostValues(plan.getOutputs().at("u")), rmsNormReference(xs, vs, active), active, DataType::FP32);
        // The zeroing is permanent. The second batch has 9 active rows, which include rows 5 to 7
        // zeroed by the first run, so its references must be built from the updated x.
        xs = xAfter;
    }
}

// Capacity 0 describes a dense stage, with no partition slot and no ragged batch; any other
// capacity describes a packed stage for a ragged batch of 2, matching the partitions built in
// these tests. dtype covers x and the output but not the scale, so a test with another scale type
// has to set scaleDType itself.
std::shared_ptr<CompiledRmsNorm> compiledRmsNorm(uint64_t capacity, DataType dtype = DataType::FP32) {
    auto compiled = std::make_shared<CompiledRmsNorm>();
    compiled->normalizedFeatureCount = kHidden;
    compiled->packedRowCapacity = capacity;
    compiled->rowPartitionSlot = capacity == 0 ? kNoExprNode : 2;
    compiled->raggedBatchSize = capacity == 0 ? 0 : 2;
    compiled->epsilon = kEpsilon;
    compiled->xDType = compiled->outputDType = dtype;
    compiled->graphName = "vexa_expr_rms_norm";
    return compiled;
}

// Follows the same convention as compiledRmsNorm: capacity 0 is dense, anything else is packed
// with a ragged batch of 2.
std::shared_ptr<CompiledLayerNorm> compiledLayerNorm(uint64_t capacity, DataType dtype = DataType::FP32) {
    auto compiled = std::make_shared<CompiledLayerNorm>();
    compiled->normalizedFeatureCount = kHidden;
    compiled->packedRowCapacity = capacity;
    compiled->rowPartitionSlot = capacity == 0 ? kNoExprNode : 3;
    compiled->raggedBatchSize = capacity == 0 ? 0 : 2;
    compiled->epsilon = kEpsilon;
    compiled->xDType = compiled->outputDType = dtype;
    compiled->graphName = "vexa_expr_layer_norm";
    return compiled;
}

// Nothing is written to the tensor here, so it suits tests that look at shapes, types and counts,
// or that fill it themselves before reading it.
Tensor gpuTensor(DataType dtype, std::vector<uint64_t> dims) { return Tensor(VexaTest::gpu0(), TensorDescriptor(dtype, dims)); }

TEST(NormalizationStageFamilies, PackedKeysLookupsReportsAndCounts) {
    const RowPartitionDescriptor partition(2, 16, 0, DataType::UINT32);
    const Tensor offsets = boundOffsets(partition, {0, 2, 3});
    Stream stream(0);
    // Capacity 16 with 3 rows per packed value: buckets 8 and 16, keys 24 and 48.
    Tensor x = gpuTensor(DataType::FP16, {48, kHidden}), y = gpuTensor(DataType::FP16, {48, kHidden});
    // The rows per packed value are not passed in; they follow from the shapes as 48 / 16 = 3.
    // Executables are therefore looked up by outer rows, not by packed values: bucket 8 is found
    // under 24.
    StampedLayerNorm layer(compiledLayerNorm(16, DataType::FP16), x, gpuTensor(DataType::FP32, {kHidden}),
                           gpuTensor(DataType::FP32, {kHidden}), y, stream, offsets);
    EXPECT_EQ(layer.forwardExecutableForOuter(24).descriptor.outerSize, 24u);
    EXPECT_EQ(layer.executablePlanIds().size(), 2u);
    EXPECT_EQ(layer.executablePlanIds().front(),
              reinterpret_cast<uintptr_t>(layer.forwardExecutableForOuter(24).executable.executableId()));
    EXPECT_EQ(layer.planSelections().size(), 2u);
    // The largest prepared key is 16 * 3 = 48, so 49 lies just past the end of the family.
    EXPECT_EQ(thrownText([&] { layer.forwardExecutableForOuter(49); }),
              "Stamped LayerNorm has no prepared local forward executable for outer extent 49.");
    // With two buckets prepared there is no single id to return, so the singular accessor throws;
    // callers of a packed stage use the list.
    EXPECT_EQ(thrownText([&] { layer.executablePlanId(); }),
              "StampedLayerNorm executablePlanId requires exactly one prepared executable plan.");
    // 3 active values x 3 rows x 64: n = 576, 8 flops each; fp16 rows and two fp32 parameter vectors.
    EXPECT_EQ(layer.runtimeLogicalFlopCount(0), 8u * 576u);
    // Reads of x, scale and bias plus the write of y: 1152 + 256 + 256 + 1152 = 2816 bytes.
    // Argument 0 covers all 3 active values.
    EXPECT_EQ(layer.runtimeLogicalByteCount(0), 576u * 2 + 256 + 256 + 576u * 2);
    // Argument 1 covers 2 values, as many as the first ragged row holds in {0, 2, 3}. That is 768
    // bytes for x, 768 for y and the same 512 for the parameters, which do not shrink with the
    // batch: 2048 in total.
    EXPECT_EQ(layer.runtimeLogicalByteCount(1), 2u * 192 * 2 + 512 + 2u * 192 * 2);

    // A batch without active values runs nothing.
    rebind(offsets, partition, {0, 0, 0});
    // A known byte pattern makes an unwanted write visible: if the stage ran an executable on this
    // empty batch, y would no longer read 0x3c throughout.
    y.memsetAsync(stream, 0x3c);
    Stream run(0);
    layer.runOn(run);
    run.synchronize();
    const std::vector<uint8_t> bytes = VexaTest::readTensor<uint8_t>(y);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0x3c; }));

    // The RMS norm's diagnostic of 5 active values, bucket 8, capacity 16, fp16, 2 rows per value.
    rebind(offsets, partition, {0, 5, 5});
    // The offsets were rebound first, so this stage sees 5 active values, all in the first ragged
    // row, with the second one empty. Its 32 outer rows over capacity 16 give 2 rows per value.
    StampedRmsNorm rms(compiledRmsNorm(16, DataType::FP16), gpuTensor(DataType::FP16, {32, kHidden}),
                       gpuTensor(DataType::FP32, {kHidden}), gpuTensor(DataType::FP16, {32, kHidden}), stream, offsets,
                       nullptr, false);
    const std::optional<PackedRowConsumerDiagnostic> diagnostic = rms.packedRowConsumerDiagnostic();
    ASSERT_TRUE(diagnostic.has_value());
    // Counted in packed values: bucket 8 minus 5 active is 3, although that covers 6 tensor rows.
    EXPECT_EQ(diagnostic->overreadRows, 3u);
    EXPECT_EQ(diagnostic->sanitizedOperands, 1u);
    // The 3 zeroed values take 3 * 2 rows * 64 elements * 2 bytes = 768.
    EXPECT_EQ(diagnostic->sanitizedBytes, 768u);
    // Measured from the active count up to the capacity, not from the bucket: (16 - 5) * 2 * 64 *
    // 2 = 2816.
    EXPECT_EQ(diagnostic->skippedBytes, 2816u);
    EXPECT_EQ(rms.runtimeLogicalFlopCount(0), 6u * 5 * 2 * kHidden);

    // A dense stage has one member and no runtime counts.
    StampedLayerNorm dense(compiledLayerNorm(0), gpuTensor(DataType::FP32, {5, kHidden}),
                           gpuTensor(DataType::FP32, {kHidden}), gpuTensor(DataType::FP32, {kHidden}),
                           gpuTensor(DataType::FP32, {5, kHidden}), stream, std::nullopt);
    // With one prepared executable the singular accessors, which throw for the packed stage above,
    // return the first entry of the lists.
    EXPECT_EQ(dense.executablePlanId(), dense.executablePlanIds().front());
    EXPECT_EQ(dense.planSelection().engineId(), dense.planSelections().front().engineId());
    EXPECT_FALSE(dense.runtimeLogicalFlopCount(0).has_value());
    EXPECT_FALSE(dense.runtimeLogicalByteCount(0).has_value());
}

TEST(NormalizationStageFamilies, ConstructionRefusals) {
    const RowPartitionDescriptor partition(2, 16, 0, DataType::UINT32);
    const Tensor offsets = boundOffsets(partition, {0, 2, 3});
    Stream stream(0);
    const Tensor p = gpuTensor(DataType::FP32, {kHidden});
    // The bias is always the valid p, and x and y are always fp32, so a case can go wrong only
    // through the arguments it passes.
    const auto layer = [&](std::shared_ptr<CompiledLayerNorm> compiled, std::vector<uint64_t> xDims,
                           std::vector<uint64_t> yDims, std::optional<Tensor> binding, Tensor scale) {
        StampedLayerNorm(compiled, gpuTensor(DataType::FP32, xDims), scale, p, gpuTensor(DataType::FP32, yDims), stream,
                         binding);
    };
    // Capacity and partition slot stay set and a binding is supplied, so this stage gets past the
    // check on matching bindings and fails on the missing batch size instead.
    auto noBatch = compiledLayerNorm(16);
    noBatch->raggedBatchSize = 0;
    // Messages are compared in full, so rewording one in the library means updating it here. In
    // the indivisible case 24 rows over capacity 16 leave a remainder of 8.
    struct Case {
        const char *label;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"dense with binding", [&] { layer(compiledLayerNorm(0), {4, kHidden}, {4, kHidden}, offsets, p); },
         "LayerNorm row-partition binding does not match the compiled packed-row contract."},
        {"packed without binding", [&] { layer(compiledLayerNorm(16), {16, kHidden}, {16, kHidden}, std::nullopt, p); },
         "LayerNorm row-partition binding does not match the compiled packed-row contract."},
        {"no batch size", [&] { layer(noBatch, {16, kHidden}, {16, kHidden}, offsets, p); },
         "Packed-row LayerNorm requires an explicit row-partition runtime binding."},
        {"not divisible", [&] { layer(compiledLayerNorm(16), {24, kHidden}, {24, kHidden}, offsets, p); },
         "Packed-row LayerNorm requires logical [outer, hidden] input whose outer dimension is divisible by "
         "packed_row_capacity."},
        {"y dims", [&] { layer(compiledLayerNorm(0), {4, kHidden}, {5, kHidden}, std::nullopt, p); },
         "Vexa LayerNorm expression stage requires rank-2 logical [outer, hidden] input/output tensors."},
        {"scale dims",
         [&] { layer(compiledLayerNorm(0), {4, kHidden}, {4, kHidden}, std::nullopt, gpuTensor(DataType::FP32, {65})); },
         "Vexa LayerNorm expression stage parameter/hidden dimensions do not match."},
        {"scale type",
         [&] { layer(compiledLayerNorm(0), {4, kHidden}, {4, kHidden}, std::nullopt, gpuTensor(DataType::FP16, {kHidden})); },
         "Vexa LayerNorm expression stage tensor dtype does not match compiled metadata."},
        {"rms input/output dims",
         [&] {
             StampedRmsNorm(compiledRmsNorm(0), gpuTensor(DataType::FP32, {4, kHidden}), p,
                            gpuTensor(DataType::FP32, {3, kHidden}), stream, std::nullopt, nullptr, false);
         },
         "Vexa RMSNorm expression stage input/output dimensions must match."},
        {"rms zero samples",
         [&] {
             // 8 rows over capacity 16 would come to zero rows per packed value. The remainder is
             // 8, so the divisibility check refuses it.
             StampedRmsNorm(compiledRmsNorm(16), gpuTensor(DataType::FP32, {8, kHidden}), p,
                            gpuTensor(DataType::FP32, {8, kHidden}), stream, offsets, nullptr, false);
         },
         "Packed-row RMSNorm requires logical [outer, hidden] input whose outer dimension is divisible by "
         "packed_row_capacity."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText(c.call), c.message) << c.label;
}

// Retention switches a forward stage to training executables once; training runs write the inverse
// RMS of the rows they process and record the batch in the shared state.
TEST(NormalizationStageFamilies, RetentionSwitchesToTrainingAndRecordsTheBatch) {
    const RowPartitionDescriptor partition(2, 16, 0, DataType::UINT32);
    const Tensor offsets = boundOffsets(partition, {0, 2, 5});
    Stream stream(0);
    const std::vector<double> xs = randomValues(16 * kHidden, 11);
    const std::vector<double> ws = randomValues(kHidden, 12, DataType::FP32, 0.5, 1.5);
    const Tensor x = deviceValues(DataType::FP32, {16, kHidden}, xs);
    StampedRmsNorm rms(compiledRmsNorm(16), x, deviceValues(DataType::FP32, {kHidden}, ws),
                       gpuTensor(DataType::FP32, {16, kHidden}), stream, offsets, nullptr, false);
    // Kept for comparison: switching to training has to replace the executables, which shows as a
    // different list of ids.
    const std::vector<unsigned long> inferenceIds = rms.executablePlanIds();
    EXPECT_FALSE(rms.isPreparedForTraining());
    rms.retainForwardStateForBackward();
    EXPECT_TRUE(rms.isPreparedForTraining());
    const std::vector<unsigned long> trainingIds = rms.executablePlanIds();
    EXPECT_NE(trainingIds, inferenceIds);
    // The buffer has one entry per row at full capacity, 16, so it can serve any later batch even
    // though a run on a smaller bucket fills just part of it.
    ASSERT_TRUE(rms.getForwardState()->invVariance.isInitialized());
    EXPECT_EQ(rms.getForwardState()->invVariance.getDimensions(), (std::vector<uint64_t>{16}));
    // A repeated call must change nothing; the ids stay those of the first switch.
    rms.retainForwardStateForBackward();
    EXPECT_EQ(rms.executablePlanIds(), trainingIds);

    // run() takes no stream, so the wait is on the one given at construction. The state and the
    // buffer are read after that.
    rms.run();
    stream.synchronize();
    const RmsNormForwardState &state = *rms.getForwardState();
    EXPECT_TRUE(state.valid);
    EXPECT_EQ(state.activeValueCount, 5u);
    EXPECT_EQ(state.capacityBucket, 8u);
    const std::vector<double> inverse = hostValues(state.invVariance);
    // Covers the whole bucket of 8, not just the 5 active rows. Rows 5 to 7 count as zeros
    // although x was filled with random values there, because the tail is zeroed before the norm
    // reads it; their entries come to about 316.2. Despite the name invVariance, the values are 1
    // / sqrt(mean square + epsilon).
    for (uint64_t r = 0; r < 8; ++r) {
        double squares = 0;
        for (uint64_t i = 0; i < kHidden; ++i)
            squares += r < 5 ? xs[r * kHidden + i] * xs[r * kHidden + i] : 0.0;
        EXPECT_NEAR(inverse[r], 1.0 / std::sqrt(squares / kHidden + kEpsilon), 1e-3) << r;
    }

    auto swish = compiledRmsNorm(0, DataType::BF16);
    swish->scaleDType = DataType::BF16;
    swish->fusedActivation = CudnnRmsNormFusedActivation::swish;
    swish->graphName = "vexa_expr_rms_norm_swish";
    // Construction succeeds without a retained state, so the fused activation is fine for
    // inference; the refusal comes when retention is requested.
    StampedRmsNorm fused(swish, gpuTensor(DataType::BF16, {4, kHidden}), gpuTensor(DataType::BF16, {kHidden}),
                         gpuTensor(DataType::BF16, {4, kHidden}), stream, std::nullopt, nullptr, false);
    EXPECT_EQ(thrownText([&] { fused.retainForwardStateForBackward(); }), "RMSNorm fused activation backward is not supported.");
    // The second way into training is a state already marked as retained and handed to the
    // constructor. It has to be refused there with the same message, or the check in
    // retainForwardStateForBackward could be bypassed.
    auto retained = std::make_shared<RmsNormForwardState>();
    retained->retained = true;
    EXPECT_EQ(thrownText([&] {
                  StampedRmsNorm(swish, gpuTensor(DataType::BF16, {4, kHidden}), gpuTensor(DataType::BF16, {kHidden}),
                                 gpuTensor(DataType::BF16, {4, kHidden}), stream, std::nullopt, retained, false);
              }),
              "RMSNorm fused activation backward is not supported.");
}

TEST(NormalizationStageStamping, StampFunctionRefusals) {
    // The expression contains no norm. It only provides an equation object to call the stamp
    // functions on, as the compiled stages are passed in directly.
    const FusedEquation equation =
        FusedEquation::compile(VexaTest::outputsOf({{"y", Expression::input("x") + Expression::input("x")}}), 0);
    Stream stream(0);
    Tensor x = gpuTensor(DataType::FP32, {3, kHidden}), w = gpuTensor(DataType::FP32, {kHidden});
    Tensor half = gpuTensor(DataType::FP16, {kHidden});
    // x is a valid [3, 64] fp32 tensor in every case, so the compiled stage, the scale or the
    // output is what gets refused. A std::nullopt output means that the caller preallocated none.
    const auto rms = [&](std::shared_ptr<CompiledRmsNorm> compiled, Tensor &scale, std::optional<Tensor> output) {
        equation.stampRmsNorm(compiled, x, scale, output, stream, std::nullopt, false);
    };
    const auto layer = [&](Tensor &bias, std::optional<Tensor> output) {
        equation.stampLayerNorm(compiledLayerNorm(0), x, w, bias, output, stream, std::nullopt);
    };
    // The swapped output shape {64, 3} holds as many elements as {3, 64} and is still refused, so
    // dimensions are compared one by one and not by total size.
    struct Case {
        const char *label;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"null rms", [&] { rms(nullptr, w, std::nullopt); }, "stampRmsNorm requires non-null compiled stage."},
        {"rms scale type", [&] { rms(compiledRmsNorm(0), half, std::nullopt); },
         "RMSNorm scale tensor dtype does not match the compiled RMSNorm scale dtype. Vexa will not implicitly convert "
         "RMSNorm parameters during stamping."},
        {"rms output dims", [&] { rms(compiledRmsNorm(0), w, gpuTensor(DataType::FP32, {kHidden, 3})); },
         "Preallocated RMSNorm output tensor dimensions are incompatible with the RMSNorm output shape."},
        {"rms output type", [&] { rms(compiledRmsNorm(0), w, gpuTensor(DataType::FP16, {3, kHidden})); },
         "Preallocated RMSNorm output tensor dtype does not match compiled output dtype."},
        {"rms output placement",
         [&] {
             // Shape and type are correct here, which leaves the CPU placement as the one mismatch
             // with the GPU input.
             rms(compiledRmsNorm(0), w,
                 Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {3, kHidden})));
         },
         "Preallocated RMSNorm output tensor placement does not match input placement."},
        {"layer bias type", [&] { layer(half, std::nullopt); },
         "LayerNorm input/parameter dtype does not match compiled metadata."},
        {"layer output dims", [&] { layer(w, gpuTensor(DataType::FP32, {3, kHidden + 1})); },
         "Preallocated LayerNorm output does not match compiled dtype/shape."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrownText(c.call), c.message) << c.label;
}

}  // namespace
