// The fully connected expression against a host reference: bias, activation, residual, output
// dropout and its evaluation variant, flattening, the batch-validity mask, the epilogue, ragged
// values, and the refusals.
#include "LayerExpressionTestSupport.h"

#include "DeepLearning/Api/Layers/Learning/FullyConnectedExpression.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace VexaImplementation;
using namespace LayerExpressionTest;
using VexaTest::thrownText;
using Vexa::FullyConnectedExpressionOptions;

/// x [rows, k] times w [k, n] plus bias, in double, optionally through ReLU.
std::vector<double> hostProjection(const std::vector<float> &x, const std::vector<float> &w,
                                   const std::vector<float> &bias, uint64_t rows, uint64_t k, uint64_t n, bool relu) {
    // Row-major throughout: row r of x starts at r * k and row i of w at i * n. The result is
    // flat, so callers index it the same way as the float vectors read back from the device.
    std::vector<double> y(rows * n);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t j = 0; j < n; ++j) {
            // An empty bias vector means no bias term, which is how the flattening test calls
            // this.
            double sum = bias.empty() ? 0.0 : bias[j];
            for (uint64_t i = 0; i < k; ++i)
                sum += double(x[r * k + i]) * w[i * n + j];
            // ReLU clamps the sum with the bias already in it. Callers that use another activation
            // pass relu as false and apply theirs to the returned values.
            y[r * n + j] = relu ? std::max(sum, 0.0) : sum;
        }
    return y;
}

// The common starting point: a dense layer with bias and ReLU. Residual, dropout, epilogue and row
// partition are not touched here, so each test switches on just what it examines. Tests that
// replace the activation must also ask hostProjection for the result without ReLU.
FullyConnectedExpressionOptions denseOptions() {
    FullyConnectedExpressionOptions options;
    options.layerId = 17;
    options.hasBias = true;
    options.placement = VexaTest::gpu0();
    options.activation = [](const Expression &y) { return y.relu(); };
    return options;
}

// Looks through the inputs of the equation's own expression rather than the tensors bound to the
// build, so a mask that was bound but dropped from this equation counts as not read.
bool readsInput(const FusedEquation &equation, const std::string &name) {
    for (const NamedInput &input : equation.getPhysicalOutputs().expression->inputs)
        if (input.name == name)
            return true;
    return false;
}

/// Each variant that masks the invalid rows has exactly the given full-batch form, which reads no mask.
void expectFullBatchFormsWithoutTheMask(const DynamicExpressionBuild &build, const std::map<uint32_t, uint32_t> &expected) {
    // The map goes from a masked variant's id to the id of its full-batch form. Key 0 stands for
    // the primary equation, which is held in build.equation and not in executionVariants.
    EXPECT_EQ(build.fullBatchVariants, expected);
    // Each entry accounts for two equations, but the primary one is not in executionVariants,
    // hence the minus one. With dropout there are two entries and 2 * 2 - 1 = 3 variants:
    // evaluation, full batch and full-batch evaluation. Without dropout there is one entry and a
    // single variant. An unexpected extra variant fails here too.
    EXPECT_EQ(build.executionVariants.size(), 2 * expected.size() - 1);
    for (const auto &[masked, full] : expected) {
        const FusedEquation &maskedEquation = masked == 0 ? *build.equation : *build.executionVariants.at(masked).equation;
        EXPECT_TRUE(readsInput(maskedEquation, "__vexa_batch_validity_mask")) << masked;
        EXPECT_FALSE(readsInput(*build.executionVariants.at(full).equation, "__vexa_batch_validity_mask")) << full;
        EXPECT_TRUE(build.executionVariants.at(full).supportsBackward) << full;
    }
}

// Shares one small problem between the tests: 4 rows of 8 features times [8, 5] weights, giving a
// [4, 5] output. The host vectors are const members, so a test can compute its reference from the
// same numbers that inputs() uploads.
class FullyConnectedExpression : public ::testing::Test {
   protected:
    Stream stream{0};
    const std::vector<float> x = pattern(32), w = pattern(40, 1), bias = pattern(5, 2), residual = pattern(20, 3);
    // Builds a fresh map on each call, so a test may erase or replace entries freely. The mask is
    // all ones, which makes the masked primary equation agree with a reference that knows nothing
    // of masks. Tests whose expected values contain no residual erase that entry.
    TensorMap inputs() const {
        return {{"feature_input", fp32({4, 8}, x)},
                {"weights", fp32({8, 5}, w)},
                {"biases", fp32({5}, bias)},
                {"residual_input", fp32({4, 5}, residual)},
                {"__vexa_batch_validity_mask", fp32({4, 1}, {1, 1, 1, 1})}};
    }
};

// Runs the training equation and the evaluation variant of one build against the same host
// projection. Training elements are sorted into kept and dropped, since the test does not predict
// which ones the seed selects; evaluation elements have one expected value each.
TEST_F(FullyConnectedExpression, OutputDropoutAppliesToTheProjectionAndItsEvaluationVariantHasNone) {
    FullyConnectedExpressionOptions options = denseOptions();
    options.hasResidual = true;
    options.dropoutProbability = 0.5f;
    options.dropoutSeed = 7;
    const DynamicExpressionBuild build = Vexa::buildFullyConnectedExpression(options).build(inputs(), {}, stream);
    // An assertion rather than an expectation, because the lookups by this id further down would
    // throw if the variant were absent.
    ASSERT_EQ(build.executionVariants.count(Vexa::FC_EVALUATION_VARIANT), 1u);
    EXPECT_EQ(build.evaluationVariant, Vexa::FC_EVALUATION_VARIANT);
    expectFullBatchFormsWithoutTheMask(build, {{0, Vexa::FC_FULL_BATCH_VARIANT},
                                               {Vexa::FC_EVALUATION_VARIANT, Vexa::FC_FULL_BATCH_EVALUATION_VARIANT}});

    const std::vector<double> projected = hostProjection(x, w, bias, 4, 8, 5, true);
    const std::vector<float> training = runPrimary(build, stream);
    size_t kept = 0, dropped = 0;
    for (size_t i = 0; i < training.size(); ++i) {
        // With probability 0.5 a kept projection is scaled by 1 / (1 - 0.5) = 2, while the
        // residual is added unscaled and never dropped. A dropped element is therefore the bare
        // residual. Where ReLU already gave 0 both outcomes look alike, so such an element is not
        // counted as dropped and falls through to the kept branch.
        if (std::abs(training[i] - residual[i]) < 1e-5 && projected[i] != 0.0)
            ++dropped;
        else if (std::abs(training[i] - (2 * projected[i] + residual[i])) < 1e-4)
            ++kept;
        else
            ADD_FAILURE() << i << ": " << training[i];
    }
    // Both counts must be positive: an equation that dropped nothing, or one that dropped
    // everything, would otherwise pass the loop above.
    EXPECT_GT(kept, 0u);
    EXPECT_GT(dropped, 0u);

    // A variant carries its own scalar inputs and pre-forward hook, so these are handed over with
    // its equation instead of those of the build. The expected value has neither the factor 2 nor
    // any zeroed element.
    const DynamicExpressionVariant &evaluation = build.executionVariants.at(Vexa::FC_EVALUATION_VARIANT);
    const std::vector<float> y = runEquation(build, *evaluation.equation, evaluation.tensorScalarInputs,
                                             evaluation.preForwardHook, stream);
    for (size_t i = 0; i < y.size(); ++i)
        EXPECT_NEAR(y[i], projected[i] + residual[i], 1e-4) << i;
}

// With no dropout, training and evaluation need no separate equations: there is no evaluation
// variant and no hook to run before the forward pass, and the full-batch form is the only extra
// variant.
TEST_F(FullyConnectedExpression, WithoutDropoutOneEquationAddsTheResidual) {
    FullyConnectedExpressionOptions options = denseOptions();
    options.hasResidual = true;
    const DynamicExpressionBuild build = Vexa::buildFullyConnectedExpression(options).build(inputs(), {}, stream);
    EXPECT_FALSE(build.evaluationVariant.has_value());
    expectFullBatchFormsWithoutTheMask(build, {{0, Vexa::FC_FULL_BATCH_VARIANT}});
    EXPECT_FALSE(static_cast<bool>(build.preForwardHook));
    const std::vector<double> projected = hostProjection(x, w, bias, 4, 8, 5, true);
    const std::vector<float> y = runPrimary(build, stream);
    for (size_t i = 0; i < y.size(); ++i)
        EXPECT_NEAR(y[i], projected[i] + residual[i], 1e-4) << i;
}

// The same 48 values are read in two ways. Preserving keeps [2, 3, 8] as 6 rows of 8 and yields
// [2, 3, 4]; folding joins the last two dimensions into 2 rows of 24 and yields [2, 4]. The
// weights need k rows to match, so they are built inside the loop.
TEST_F(FullyConnectedExpression, FlatteningKeepsOrFoldsThePrefixDimensions) {
    const std::vector<float> input = pattern(48);
    for (const bool preserve : {true, false}) {
        SCOPED_TRACE(preserve);
        FullyConnectedExpressionOptions options = denseOptions();
        options.hasBias = false;
        options.activation = nullptr;
        options.preserveInputPrefixDimensions = preserve;
        const uint64_t k = preserve ? 8 : 24;
        const std::vector<float> weights = pattern(k * 4, 5);
        // The mask has the rank of the physical input in both modes, with a last dimension of 1.
        // Preserving needs one entry for each of the 2 * 3 prefix positions, folding one per batch
        // row, shaped [2, 1, 1].
        const DynamicExpressionBuild build = Vexa::buildFullyConnectedExpression(options).build(
            {{"feature_input", fp32({2, 3, 8}, input)},
             {"weights", fp32({k, 4}, weights)},
             {"__vexa_batch_validity_mask", fp32(preserve ? std::vector<uint64_t>{2, 3, 1} : std::vector<uint64_t>{2, 1, 1},
                                                 std::vector<float>(preserve ? 6 : 2, 1.0f))}},
            {}, stream);
        // Stamped and run by hand because the output tensor itself is needed: its dimensions are
        // what tells the two modes apart, and a plain vector of values would lose them.
        StampedExecutionPlan plan = build.stamp(stream);
        plan.runOn(stream);
        const Tensor &out = plan.getOutputs().at("feature_output");
        EXPECT_EQ(out.getDimensions(), preserve ? (std::vector<uint64_t>{2, 3, 4}) : (std::vector<uint64_t>{2, 4}));
        // 48 / k gives the number of matrix rows, 6 or 2, so one reference call serves both modes.
        const std::vector<double> expected = hostProjection(input, weights, {}, 48 / k, k, 4, false);
        const std::vector<float> y = VexaTest::readTensor<float>(out);
        ASSERT_EQ(y.size(), expected.size());
        for (size_t i = 0; i < y.size(); ++i)
            EXPECT_NEAR(y[i], expected[i], 1e-4) << i;
    }
}

TEST_F(FullyConnectedExpression, MaskedBatchRowsAreZeroBiasAndActivationIncluded) {
    FullyConnectedExpressionOptions options = denseOptions();
    // Because exp is positive, a zero in the output can only come from the mask. Masking before
    // the activation would give exp(0) = 1 instead, and masking before the bias would leave
    // exp(bias).
    options.activation = [](const Expression &y) { return y.exp(); };  // never 0 on its own
    TensorMap bound = inputs();
    bound.erase("residual_input");
    bound["__vexa_batch_validity_mask"] = fp32({4, 1}, {1, 0, 1, 1});
    const std::vector<float> y = runPrimary(Vexa::buildFullyConnectedExpression(options).build(bound, {}, stream), stream);
    const std::vector<double> projected = hostProjection(x, w, bias, 4, 8, 5, false);
    for (size_t i = 0; i < y.size(); ++i) {
        // Five columns per row, so indices 5 to 9 are row 1, the one whose mask entry is 0. They
        // must be exactly zero. The other rows are compared with a relative tolerance, as exp
        // spreads the values over a wide range.
        if (i / 5 == 1)
            EXPECT_EQ(y[i], 0.0f) << i;
        else
            EXPECT_NEAR(y[i], std::exp(projected[i]), 1e-3 * std::exp(projected[i])) << i;
    }
}

TEST_F(FullyConnectedExpression, EpilogueReadsTheActivatedResultAndItsAuxiliaryInput) {
    FullyConnectedExpressionOptions options = denseOptions();
    // The reserved input name stands for the layer's result after bias and ReLU. Subtraction is
    // used because it is not symmetric: swapping the two operands would flip the sign and fail the
    // comparison.
    options.epilogue = Expression::input("__fully_connected_epilogue_input") - Expression::input("shift");
    // An auxiliary input has to appear in three places under one name: in the epilogue expression,
    // in this list and among the bound tensors. The refusal cases below cover a listed name that
    // the expression does not read.
    options.epilogueAuxInputNames = {"shift"};
    TensorMap bound = inputs();
    bound.erase("residual_input");
    bound.emplace("shift", fp32({4, 5}, residual));
    const std::vector<float> y = runPrimary(Vexa::buildFullyConnectedExpression(options).build(bound, {}, stream), stream);
    const std::vector<double> projected = hostProjection(x, w, bias, 4, 8, 5, true);
    for (size_t i = 0; i < y.size(); ++i)
        EXPECT_NEAR(y[i], projected[i] - residual[i], 1e-4) << i;
}

TEST_F(FullyConnectedExpression, RaggedValuesUseTheRowPartitionAtRunTime) {
    // Two rows of 2 and 3 values packed into a capacity of 6: the five live values are projected.
    FullyConnectedExpressionOptions options = denseOptions();
    options.preserveInputPrefixDimensions = true;
    options.packedRowCapacity = 6;
    options.rowPartitionInputName = "row_partition";
    options.rowPartitionDescriptor = RowPartitionDescriptor(2, 6, 6, DataType::UINT32);
    const std::vector<float> values = pattern(48);
    // Offsets {0, 2, 5} give row 0 the values 0 and 1 and row 1 the values 2 to 4. Slot 5 of the
    // capacity is unused. No validity mask is bound in the ragged tests.
    const Tensor offsets = VexaTest::deviceTensor<uint32_t>(DataType::UINT32, {3}, {0, 2, 5});
    // The host offsets repeat the contents of the device tensor and must be kept equal to it when
    // either is edited.
    RowPartitionRuntime(offsets, *options.rowPartitionDescriptor).setHostOffsets({0, 2, 5});
    const TensorMap bound{{"feature_input", fp32({6, 8}, values)},
                          {"row_partition", offsets},
                          {"weights", fp32({8, 5}, w)},
                          {"biases", fp32({5}, bias)}};
    const DynamicExpressionBuild build = Vexa::buildFullyConnectedExpression(options).build(bound, {}, stream);
    // The partition tensor is bound by the caller under its own name, but the stamped plan takes a
    // runtime input in its place.
    EXPECT_EQ(build.stampInputs.count("row_partition"), 0u);
    EXPECT_EQ(build.stampInputs.count("__ragged_row_partition_runtime"), 1u);
    EXPECT_TRUE(build.fullBatchVariants.empty()) << "ragged rows past the extent are never computed: nothing to mask";
    const std::vector<float> y = runPrimary(build, stream);
    const std::vector<double> projected = hostProjection(values, w, bias, 6, 8, 5, true);
    // 25 is 5 live values times 5 output columns. The reference covers all 6 slots, but the
    // elements from 25 on belong to the unused slot and are left unchecked, since nothing is
    // promised about them.
    for (size_t i = 0; i < 25; ++i)
        EXPECT_NEAR(y[i], projected[i], 1e-4) << i;
}

// Combines the ragged setup with output dropout. Only the first 25 elements, the live ones, are
// sorted into kept and dropped or compared with the evaluation result.
TEST_F(FullyConnectedExpression, RaggedOutputDropoutCoversTheLiveRowsOnly) {
    FullyConnectedExpressionOptions options = denseOptions();
    options.preserveInputPrefixDimensions = true;
    options.packedRowCapacity = 6;
    options.rowPartitionInputName = "row_partition";
    options.rowPartitionDescriptor = RowPartitionDescriptor(2, 6, 6, DataType::UINT32);
    options.dropoutProbability = 0.5f;
    options.dropoutSeed = 3;
    const std::vector<float> values = pattern(48);
    const Tensor offsets = VexaTest::deviceTensor<uint32_t>(DataType::UINT32, {3}, {0, 2, 5});
    RowPartitionRuntime(offsets, *options.rowPartitionDescriptor).setHostOffsets({0, 2, 5});
    const DynamicExpressionBuild build = Vexa::buildFullyConnectedExpression(options).build(
        {{"feature_input", fp32({6, 8}, values)},
         {"row_partition", offsets},
         {"weights", fp32({8, 5}, w)},
         {"biases", fp32({5}, bias)}},
        {}, stream);
    const std::vector<double> projected = hostProjection(values, w, bias, 6, 8, 5, true);
    const std::vector<float> training = runPrimary(build, stream);
    size_t kept = 0, dropped = 0;
    for (size_t i = 0; i < 25; ++i) {
        // There is no residual here, so a dropped element is exactly 0 and a kept one is twice the
        // projection. Elements that ReLU had already zeroed match the second branch and count as
        // kept.
        if (training[i] == 0.0f && projected[i] != 0.0)
            ++dropped;
        else if (std::abs(training[i] - 2 * projected[i]) < 1e-4)
            ++kept;
        else
            ADD_FAILURE() << i << ": " << training[i];
    }
    EXPECT_GT(kept, 0u);
    EXPECT_GT(dropped, 0u);
    const DynamicExpressionVariant &evaluation = build.executionVariants.at(Vexa::FC_EVALUATION_VARIANT);
    const std::vector<float> y = runEquation(build, *evaluation.equation, evaluation.tensorScalarInputs,
                                             evaluation.preForwardHook, stream);
    for (size_t i = 0; i < 25; ++i)
        EXPECT_NEAR(y[i], projected[i], 1e-4) << i;
}

// Each case spoils one aspect of a valid setup and expects the exact message, with no compiler
// call. Since more than one check may object to a spoiled setup, the exact text also pins which
// check speaks first.
TEST_F(FullyConnectedExpression, RefusalsComeBeforeCompilation) {
    const TensorPlacement cpu(TensorPlacement::MemDevices::CPU);
    // Tensors made from a descriptor alone, with no values written: the refusals depend on type,
    // shape and placement, and no case gets as far as running.
    const auto gpuTensor = [](DataType type, std::vector<uint64_t> dims) {
        return Tensor(VexaTest::gpu0(), TensorDescriptor(type, dims));
    };
    const auto f32 = [&](std::vector<uint64_t> dims) { return gpuTensor(DataType::FP32, dims); };
    // The callback receives options, inputs and outputs by reference and changes them in place,
    // after the defaults are filled in and before the expression is built.
    struct Case {
        std::function<void(FullyConnectedExpressionOptions &, TensorMap &, TensorMap &)> bend;
        std::string message;
    };
    const std::vector<Case> cases{
        {[&](auto &, TensorMap &in, auto &) { in["weights"] = f32({8}); }, "FullyConnected weights tensor must be rank 2."},
        {[&](auto &, TensorMap &in, auto &) { in["weights"] = gpuTensor(DataType::FP16, {8, 5}); },
         "FullyConnected weights tensor dtype does not match weightsDataType."},
        {[&](auto &, TensorMap &in, auto &) { in["weights"] = Tensor(cpu, TensorDescriptor(DataType::FP32, {8, 5})); },
         "FullyConnected weights tensor placement does not match the layer placement."},
        {[&](auto &, TensorMap &in, auto &) { in["feature_input"] = f32({8}); },
         "FullyConnected dynamic expression requires a feature input tensor with batch plus at least one feature "
         "dimension."},
        {[&](auto &, TensorMap &in, auto &) { in["feature_input"] = f32({4, 2, 3}); },
         "FullyConnected#17 input feature count does not match weights rows: preserveInputPrefixDimensions=false, "
         "physical_input_dimensions=[4, 2, 3], logical_matmul_input_dimensions=[4, 6], weights_dimensions=[8, 5]."},
        {[&](auto &, auto &, TensorMap &out) { out["feature_output"] = f32({4, 6}); },
         "FullyConnected feature output tensor dimensions are incompatible with the matmul output."},
        {[&](auto &, auto &, TensorMap &out) { out["feature_output"] = gpuTensor(DataType::FP16, {4, 5}); },
         "FullyConnected feature output tensor dtype does not match outputDataType."},
        {[&](auto &, TensorMap &in, auto &) { in["__vexa_batch_validity_mask"] = gpuTensor(DataType::UINT8, {4, 1}); },
         "Dense FullyConnected batch-validity mask must be FP32."},
        {[&](auto &, TensorMap &in, auto &) { in["__vexa_batch_validity_mask"] = f32({4}); },
         "Dense FullyConnected batch-validity mask has unexpected dimensions."},
        {[&](auto &, TensorMap &in, auto &) { in["biases"] = f32({5, 1}); },
         "FullyConnected biases tensor dimensions are incompatible with the weights tensor."},
        {[&](auto &, TensorMap &in, auto &) { in["biases"] = gpuTensor(DataType::FP16, {5}); },
         "FullyConnected biases tensor dtype must match outputDataType."},
        {[&](auto &, TensorMap &in, auto &) { in["residual_input"] = f32({4, 4}); },
         "FullyConnected residual input shape must match the feature output shape."},
        {[&](FullyConnectedExpressionOptions &o, TensorMap &in, auto &) {
             // The auxiliary tensor must have the full output shape: [4, 1] is refused, not
             // stretched across the 5 columns.
             o.epilogue = Expression::input("__fully_connected_epilogue_input") + Expression::input("aux");
             o.epilogueAuxInputNames = {"aux"};
             in["aux"] = f32({4, 1});
         },
         "FullyConnected epilogue auxiliary input 'aux' shape must match the fully connected feature output shape. "
         "expected=[4, 5], actual=[4, 1]."},
        {[&](FullyConnectedExpressionOptions &o, TensorMap &in, auto &) {
             // Here the tensor has the right shape and is listed, but the epilogue never reads it,
             // so the name check is what fails.
             o.epilogue = Expression::input("__fully_connected_epilogue_input").exp();
             o.epilogueAuxInputNames = {"aux"};
             in["aux"] = f32({4, 5});
         },
         "FullyConnected epilogue expression does not contain expected input 'aux'."},
        {[&](FullyConnectedExpressionOptions &o, auto &, auto &) {
             // Without a row-partition input name the layer counts as dense, and a descriptor
             // alone is then a contradiction. The next case is the reverse: a name without a
             // descriptor.
             o.rowPartitionDescriptor = RowPartitionDescriptor(4, 4, 4, DataType::UINT32);
         },
         "Dense FullyConnected unexpectedly received row-partition metadata."},
        {[&](FullyConnectedExpressionOptions &o, TensorMap &in, auto &) {
             o.rowPartitionInputName = "row_partition";
             in.erase("__vexa_batch_validity_mask");
             in["row_partition"] = gpuTensor(DataType::UINT32, {5});
         },
         "Ragged FullyConnected is missing its logical row-partition descriptor."},
        {[&](FullyConnectedExpressionOptions &o, TensorMap &in, auto &) {
             o.rowPartitionInputName = "row_partition";
             o.rowPartitionDescriptor = RowPartitionDescriptor(4, 4, 4, DataType::UINT32);
             in.erase("__vexa_batch_validity_mask");
             // For 4 rows the partition tensor may hold 1 count or 4 + 1 = 5 offsets; 3 entries
             // fit neither.
             in["row_partition"] = gpuTensor(DataType::UINT32, {3});
         },
         "Ragged FullyConnected device runtime extent requires managed [1] active count or [B+1] offsets."},
        {[&](FullyConnectedExpressionOptions &o, TensorMap &in, auto &) {
             o.rowPartitionInputName = "row_partition";
             o.rowPartitionDescriptor = RowPartitionDescriptor(4, 4, 4, DataType::UINT32);
             o.packedRowCapacity = 8;
             o.preserveInputPrefixDimensions = true;
             in.erase("__vexa_batch_validity_mask");
             // A single active count is an accepted partition shape, so the build gets past that
             // check and reaches the capacity one, where 8 packed rows meet a feature input of
             // only 4.
             in["row_partition"] = gpuTensor(DataType::UINT32, {1});
         },
         "Ragged FullyConnected packed capacity does not match its flattened values rows."},
    };
    for (const Case &c : cases) {
        FullyConnectedExpressionOptions options = denseOptions();
        options.hasResidual = true;
        options.dropoutProbability = 0.25f;
        // The options and both maps are made anew for each case, so one case's change cannot reach
        // the next. The outputs start empty, and only the cases that bind feature_output exercise
        // its checks.
        TensorMap in = inputs(), out;
        c.bend(options, in, out);
        RecordingCompiler compiler;
        const DynamicExpression expression = Vexa::buildFullyConnectedExpression(options, compiler.function());
        // Only build() runs inside the lambda. The expression is created outside it, so a refusal
        // thrown at construction would escape the comparison and fail the test.
        EXPECT_EQ(thrownText([&] { expression.build(in, out, stream); }), c.message);
        EXPECT_EQ(*compiler.calls, 0) << c.message;
    }
}

}  // namespace
