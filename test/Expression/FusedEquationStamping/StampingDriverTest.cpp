// Stamping fused equations onto tensors and running the plans on the emulated GPU: element-wise
// stages of every float type against a host reference, user-kernel stages between fused stages,
// preallocated and in-place outputs, retained forward values and the refusals of the driver.
#include "Expression/FusedEquation/FusedEquationTestSupport.h"
#include "Expression/CustomKernel/CustomKernelTestSupport.h"
#include "Expression/FusedKernels/ElementCodecs.h"
#include "Support/DeviceTensors.h"

#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Encodes host doubles as the bytes of a device element type and copies them into a new GPU
// tensor; a companion decodes a tensor back to doubles, so a check sees values as stored. A
// typical test compiles an expression, stamps it with named tensors and a stream, runs the
// resulting plan and compares its output with values computed on the host. Refusal tests instead
// compare the text of the thrown error exactly. A plan keeps the tensors it was stamped with, so a
// run that writes into an input changes what the next run would read.
Tensor deviceValues(DataType dtype, std::vector<uint64_t> dims, const std::vector<double> &values) {
    const std::vector<uint8_t> bytes = VexaTest::encodeElements(dtype, values);
    Tensor tensor(VexaTest::gpu0(), TensorDescriptor(dtype, std::move(dims)));
    EXPECT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
    return tensor;
}

// Reads the tensor as raw bytes and decodes them by its own dtype, so one helper serves every
// float type. The doubles carry the rounding of that type.
std::vector<double> hostValues(const Tensor &tensor) {
    return VexaTest::decodeElements(tensor.getDataType(), VexaTest::readTensor<uint8_t>(tensor));
}

// Computes each value from its index instead of adding up steps, so rounding does not build up. A
// step of 0 gives a constant: ramp(8, 10.0, 0.0) is eight tens.
std::vector<double> ramp(size_t n, double from, double step) {
    std::vector<double> values;
    for (size_t i = 0; i < n; ++i)
        values.push_back(from + step * static_cast<double>(i));
    return values;
}

// Any type other than FP32 and FP16 takes the loosest bound, which is the one BF16 uses. The
// caller scales it by 1 + |reference|, so it acts as an absolute bound near zero and a relative
// one for large values.
double tolerance(DataType dtype) { return dtype == DataType::FP32 ? 1e-5 : dtype == DataType::FP16 ? 4e-3 : 3e-2; }

TEST(StampingDriver, ElementwiseChainStampsOnceAndRunsWithNewScalars) {
    const Expression x = Expression::input("x"), b = Expression::input("b");
    const Expression a = Expression::runtimeScalar("a");
    // Compiled once, outside the dtype loop: the inputs name no element type, so the same equation
    // is stamped for all three.
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", (a * x + b).sigmoid() * x}}), 0);
    for (const DataType dtype : {DataType::FP32, DataType::FP16, DataType::BF16}) {
        SCOPED_TRACE(TensorDescriptor::getElementTypeName(dtype));
        // x runs from -3.0 to 2.994 and b from 0.5 to -0.499, 1000 values each to fill the [10,
        // 100] tensors.
        const std::vector<double> xs = ramp(1000, -3.0, 0.006), bs = ramp(1000, 0.5, -0.001);
        const Tensor xt = deviceValues(dtype, {10, 100}, xs), bt = deviceValues(dtype, {10, 100}, bs);
        Stream stream(0);
        StampedExecutionPlan plan = equation.stamp({{"x", xt}, {"b", bt}}, stream);
        // The scalar stays a name in the stamped plan, and its value is given at each run.
        EXPECT_EQ(plan.runtimeScalarNames(), (std::unordered_set<std::string>{"a"}));
        // Fetched before the first run and read after both, so the plan has to write the same
        // storage every time.
        const Tensor y = plan.getOutputs().at("y");
        EXPECT_EQ(y.getDataType(), dtype);
        EXPECT_EQ(y.getDimensions(), (std::vector<uint64_t>{10, 100}));
        for (const float scalar : {0.5f, -2.0f}) {
            plan.run({{"a", scalar}});
            const std::vector<double> result = hostValues(y);
            // The reference starts from the inputs as the device holds them. FP16 and BF16 round
            // the ramps, and using xs and bs directly would count that rounding as an error of the
            // kernel.
            const std::vector<double> xq = hostValues(xt), bq = hostValues(bt);
            for (size_t i = 0; i < xs.size(); ++i) {
                // x * sigmoid(t) written as one quotient, x / (1 + exp(-t)). With a = 0.5, x = -3
                // and b = 0.5, t is -1 and the result is -3 / (1 + e), about -0.807.
                const double reference = xq[i] / (1.0 + std::exp(-(scalar * xq[i] + bq[i])));
                ASSERT_NEAR(result[i], reference, tolerance(dtype) * (1.0 + std::fabs(reference))) << i;
            }
        }
    }
}

// exp(x) -> a user kernel (times 2) -> times a runtime scalar: three stages, each after the last.
TEST(StampingDriver, UserKernelStagesRunBetweenFusedStages) {
    const Expression x = Expression::input("x", DataType::FP32, DataType::FP32);
    // The user kernel is applied to exp(x), not to a bound input, so exp has to be written to a
    // tensor by a stage of its own before the kernel can read it.
    const Outputs applied = CustomKernelTest::scaleBuilder().build().apply({{"x", x.exp()}});
    const FusedEquation equation = FusedEquation::compile(
        Expression::outputs({{"z", applied.outputExpression("y") * Expression::runtimeScalar("s")}}).physicalOutputs(), 0);
    const std::vector<double> xs = ramp(300, -1.0, 0.01);
    const Tensor xt = deviceValues(DataType::FP32, {300}, xs);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"x", xt}}, stream);
    ASSERT_EQ(plan.getStages().size(), 3u);
    EXPECT_EQ(plan.getStages()[1].kind, StampedExecutionStageKind::CudaKernel);
    // Dependencies are indices into the plan's stage list. The whole list is compared, so a
    // superfluous edge fails as well as a missing one.
    EXPECT_EQ(plan.getStages()[1].dependency_stage_indices, (std::vector<uint32_t>{0}));
    EXPECT_EQ(plan.getStages()[2].dependency_stage_indices, (std::vector<uint32_t>{1}));
    // One flop per element for exp and for the product; the user kernel counts none.
    EXPECT_EQ(plan.logicalFlopCount(0), 600u);
    for (const float s : {3.0f, -0.5f}) {
        plan.run({{"s", s}});
        const std::vector<double> z = hostValues(plan.output());
        // The factor 6 is the largest |2 * s|, reached at s = 3, which makes the bound a relative
        // 1e-5 there and looser at s = -0.5. The reference uses the unrounded xs, because FP32
        // input rounding is far below this bound.
        for (size_t i = 0; i < xs.size(); ++i)
            ASSERT_NEAR(z[i], std::exp(xs[i]) * 2.0 * s, 1e-5 * std::exp(xs[i]) * 6.0) << i;
    }
}

// Shares one compiled y = 2x + b and its inputs among the tests. Members are initialised in
// declaration order, so x and b must stay above the equation that uses them.
class PreallocatedOutputs : public ::testing::Test {
   protected:
    Expression x = Expression::input("x"), b = Expression::input("b");
    FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", x * 2.0 + b}}), 0);
    // x is 0 to 31 and b is 100 throughout, so every result is a small integer that FP32 holds
    // exactly. That is why these tests compare with equality and need no tolerance.
    Tensor xt = deviceValues(DataType::FP32, {4, 8}, ramp(32, 0.0, 1.0));
    Tensor bt = deviceValues(DataType::FP32, {4, 8}, ramp(32, 100.0, 0.0));
    Stream stream{0};

    // Values in row-major order of the [4, 8] result: the first is 100, the last 31 * 2 + 100 =
    // 162.
    std::vector<double> expected() const {
        std::vector<double> values;
        for (double v : ramp(32, 0.0, 1.0))
            values.push_back(v * 2.0 + 100.0);
        return values;
    }
};

TEST_F(PreallocatedOutputs, CallerTensorsAreWrittenDirectlyOrCopiedInto) {
    // A dense caller tensor is the stage's own output: no copy at the end.
    const Tensor y = VexaTest::gpuTensor(DataType::FP32, {4, 8});
    StampedExecutionPlan direct = equation.stamp({{"x", xt}, {"b", bt}}, stream, {}, {{"y", y}});
    EXPECT_TRUE(direct.getOutputMaterializations().empty());
    // The plan must hand back the caller's tensor, not another one with equal contents.
    EXPECT_EQ(direct.getOutputs().at("y"), y);
    direct.run();
    EXPECT_EQ(hostValues(y), expected());

    // The input itself as the output: element i is read before it is written, so the flat stage
    // writes in place.
    const Tensor inPlace = deviceValues(DataType::FP32, {4, 8}, ramp(32, 0.0, 1.0));
    StampedExecutionPlan overwriting = equation.stamp({{"x", inPlace}, {"b", bt}}, stream, {}, {{"y", inPlace}});
    EXPECT_TRUE(overwriting.getOutputMaterializations().empty());
    // Run just once: x now holds the results, so a second run would start from 100 to 162 and give
    // 300 to 424.
    overwriting.run();
    EXPECT_EQ(hostValues(inPlace), expected());
}

// A view of another layout is written in its own layout, never as if it were dense; so is a view of
// an input's own allocation.
TEST_F(PreallocatedOutputs, ViewsAreWrittenInTheirOwnLayout) {
    // Filled with -1, a value the equation never yields here, so an element left unwritten shows
    // up.
    const Tensor storage = deviceValues(DataType::FP32, {8, 4}, ramp(32, -1.0, 0.0));
    // Strides {1, 4} put view element (i, j) at i + 4 * j, which is element (j, i) of the [8, 4]
    // storage. The view thus has the [4, 8] shape the equation computes.
    const Tensor transposed = storage.aliasView({4, 8}, {1, 4}, 0);
    StampedExecutionPlan plan = equation.stamp({{"x", xt}, {"b", bt}}, stream, {}, {{"y", transposed}});
    // One materialization means the result reaches the view through a copy at the end.
    EXPECT_EQ(plan.getOutputMaterializations().size(), 1u);
    plan.run();
    const std::vector<double> stored = hostValues(storage), y = expected();
    // Checks the storage by its own offsets. For i = 1 and j = 2, stored[9] must equal y[10],
    // which is 10 * 2 + 100 = 120.
    for (uint64_t i = 0; i < 4; ++i)
        for (uint64_t j = 0; j < 8; ++j)
            EXPECT_EQ(stored[j * 4 + i], y[i * 8 + j]) << i << ", " << j;

    // Every other element of x's own memory, as a [4, 8] view of a [4, 16] tensor read as x.
    const Tensor wide = deviceValues(DataType::FP32, {4, 16}, ramp(64, 0.0, 1.0));
    // Both views step by 2 within a row of 16. Offset 0 gives x the even elements and offset 1
    // gives y the odd ones, so they share an allocation without sharing an element.
    const Tensor xs = wide.aliasView({4, 8}, {16, 2}, 0), ys = wide.aliasView({4, 8}, {16, 2}, 1);
    StampedExecutionPlan sameAllocation = equation.stamp({{"x", xs}, {"b", bt}}, stream, {}, {{"y", ys}});
    sameAllocation.run();
    const std::vector<double> after = hostValues(wide);
    for (uint64_t i = 0; i < 4; ++i)
        for (uint64_t j = 0; j < 8; ++j) {
            // wide started as its own indices, so an even element still equal to its index was not
            // touched by the write to its odd neighbour.
            EXPECT_EQ(after[i * 16 + 2 * j], double(i * 16 + 2 * j)) << "x is left alone";
            // Element (1, 2) of x is wide[20] = 20, so wide[21] must become 20 * 2 + 100 = 140.
            EXPECT_EQ(after[i * 16 + 2 * j + 1], double(i * 16 + 2 * j) * 2.0 + 100.0) << i << ", " << j;
        }
}

TEST_F(PreallocatedOutputs, MismatchedCallerTensorsAreRefused) {
    // Varies the output tensor alone and never runs a plan, so each refusal has to come from
    // stamping.
    const auto stampInto = [&](const Tensor &y) { return equation.stamp({{"x", xt}, {"b", bt}}, stream, {}, {{"y", y}}); };
    EXPECT_EQ(thrownText([&] { stampInto(VexaTest::gpuTensor(DataType::FP16, {4, 8})); }),
              "Preallocated fused-stage output tensor dtype does not match the compiled output dtype for output 'y': "
              "preallocated=fp16, compiled=fp32.");
    // [8, 4] holds the same 32 elements as [4, 8], so matching the element count is not enough.
    EXPECT_EQ(thrownText([&] { stampInto(VexaTest::gpuTensor(DataType::FP32, {8, 4})); }),
              "Requested output shape [8, 4] does not match the output shape the equation computes, [4, 8].");
    // A view whose elements repeat cannot be written.
    const Tensor storage = VexaTest::gpuTensor(DataType::FP32, {8, 4});
    // Stride 0 in the first dimension places (i, j) at offset j for every i, so the four rows
    // would all write the same eight elements.
    EXPECT_EQ(thrownText([&] { stampInto(storage.aliasView({4, 8}, {0, 1}, 0)); }),
              "Preallocated output 'y' is a view whose elements overlap; the expression cannot write it.");
    // The sole output here is named "y", not "output". The storage also has the wrong shape, so
    // the expected text shows that the name is checked before the shape.
    EXPECT_EQ(thrownText([&] { equation.stampSingleOutput({{"x", xt}, {"b", bt}}, stream, {}, storage, {}); }),
              "Single-output stamp overload requires the sole named output to be \"output\" when a preallocated "
              "output tensor is provided.");
}

TEST_F(PreallocatedOutputs, DistinctStorageOutputsGetTensorsOfTheirOwn) {
    PhysicalOutputs outputs = VexaTest::outputsOf({{"y", x * 2.0 + b}});
    // Copying the entry gives two output names for one expression node. The flag set on the second
    // entry demands separate storage, so the plan may not answer both names with one tensor.
    outputs.outputs.push_back(outputs.outputs.front());
    outputs.outputs.back().name = "copy";
    outputs.outputs.back().materialization.require_distinct_storage = true;
    const FusedEquation twoNames = FusedEquation::compile(outputs, 0);
    StampedExecutionPlan plan = twoNames.stamp({{"x", xt}, {"b", bt}}, stream);
    EXPECT_NE(plan.getOutputs().at("y"), plan.getOutputs().at("copy"));
    plan.run();
    EXPECT_EQ(hostValues(plan.getOutputs().at("copy")), expected());
    EXPECT_EQ(hostValues(plan.getOutputs().at("y")), expected());
}

TEST(StampingDriver, RetainedForwardValuesAndRefusals) {
    const Expression x = Expression::input("x");
    const PhysicalOutputs outputs = VexaTest::outputsOf({{"y", x.exp()}});
    const FusedEquation equation = FusedEquation::compile(outputs, 0);
    const Tensor xt = deviceValues(DataType::FP32, {16}, ramp(16, 0.0, 0.1));
    Stream stream(0);
    // A retained node that is a public output keeps the output's tensor and stays public.
    const uint32_t node = outputs.outputs.front().node;
    // The node is passed twice on purpose: retained values are keyed by node, so the duplicate
    // must collapse into one entry.
    const StampedExecutionPlan plan = equation.stampRetainingForwardValues({node, node}, {{"x", xt}}, stream);
    ASSERT_EQ(plan.getRetainedForwardValues().size(), 1u);
    EXPECT_EQ(plan.getRetainedForwardValues().at(node), plan.getOutputs().at("y"));

    // The path-keyed form: a flat equation takes the empty path only; selectors are 0 or 1.
    const FusedEquation::NodeListsByKey flat{{{}, {node}}};
    EXPECT_EQ(equation.stampRetainingForwardValues(flat, {}, {{"x", xt}}, stream, {}, {}, {}).getRetainedForwardValues().size(),
              1u);
    const FusedEquation::NodeListsByKey branch{{{0}, {node}}};
    EXPECT_EQ(thrownText([&] { equation.stampRetainingForwardValues(branch, {}, {{"x", xt}}, stream, {}, {}, {}); }),
              "Flat forward retained-value stamping received a non-empty conditional branch path.");
    EXPECT_EQ(thrownText([&] { FusedEquation::normalizeConditionalForwardRetentionMap({{{2}, {node}}}); }),
              "Conditional retained-forward path contains an invalid child selector.");
    // Descending into child 1 keeps the paths that begin with 1 and drops that first selector: {1,
    // 0} becomes {0} with nodes 3 and 4, while the entry under {0} belongs to the other child and
    // disappears.
    EXPECT_EQ(FusedEquation::conditionalRetentionChild({{{1, 0}, {3, 4}}, {{0}, {5}}}, 1),
              (FusedEquation::NodeListsByKey{{{0}, {3, 4}}}));

    EXPECT_EQ(thrownText([&] { equation.stamp({}, stream); }), "Missing required fused equation input: x");
    EXPECT_EQ(thrownText([&] {
                  // The first list holds a valid node and the second, auxiliary list an index past
                  // the end of this small graph, so the error must come from the check of the
                  // auxiliary list.
                  equation.stampRetainingForwardValues(std::vector<uint32_t>{0}, std::vector<uint32_t>{99}, {{"x", xt}},
                                                       stream, {}, {}, {});
              }),
              "Forward matmul epilogue auxiliary retention node index is out of range: 99.");
}

TEST(ConvenienceRun, RunsIntoCallerTensorsThroughTheCachedPlan) {
    const Expression x = Expression::input("x"), b = Expression::input("b");
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", x * b}}), 0);
    const Tensor xt = deviceValues(DataType::FP32, {64}, ramp(64, 1.0, 1.0));
    const Tensor bt = deviceValues(DataType::FP32, {64}, ramp(64, 0.5, 0.0));
    Stream stream(0);
    // The caller's tensor is [64, 1] while the equation computes [64]; run accepts the extra
    // dimension of size one.
    const Tensor y = VexaTest::gpuTensor(DataType::FP32, {64, 1});
    equation.run({{"x", xt}, {"b", bt}}, y, stream);
    // Repeats the call with the same tensors, so the cache must still hold one plan afterwards.
    equation.run({{"x", xt}, {"b", bt}}, y, stream);
    EXPECT_EQ(equation.getRunPlanCache().size(), 1u);
    // x is 1 to 64 and b is 0.5, so y is 0.5 to 32 in steps of 0.5, which is the same ramp call.
    EXPECT_EQ(hostValues(y), ramp(64, 0.5, 0.5));
    // In place: each element is read before it is written.
    equation.run({{"x", xt}, {"b", bt}}, xt, stream);
    EXPECT_EQ(hostValues(xt), ramp(64, 0.5, 0.5));

    // Spelling out the TensorMap type selects the overload that takes named outputs, here with
    // none given.
    EXPECT_EQ(thrownText([&] { equation.run({{"x", xt}, {"b", bt}}, FusedEquation::TensorMap{}, stream); }),
              "Missing output tensor 'y' for fused equation run.");
    EXPECT_EQ(thrownText([&] { equation.run({{"x", xt}, {"b", bt}}, {{"y", y}, {"w", y}}, stream); }),
              "Unexpected output tensor 'w' passed to fused equation run. Expected output names: ['y'].");
    EXPECT_EQ(thrownText([&] { equation.run(xt, y, stream); }),
              "FusedEquation::run was only passed a single input, but this equation requires 2 inputs. Pass a dict of "
              "name -> PhysicalTensor of inputs to run it.");
    // [8, 8] also has 64 elements, but unlike [64, 1] it is not the result's shape with a
    // dimension of one added.
    EXPECT_EQ(thrownText([&] { equation.run({{"x", xt}, {"b", bt}}, VexaTest::gpuTensor(DataType::FP32, {8, 8}), stream); }),
              "Output tensor dimensions are incompatible with the fused equation result.");
}

// Broadcasting stages: outputs take their group's dims, an in-place output of a broadcast stage is
// computed aside and copied.
TEST(StampingDriver, BroadcastStagesRunEndToEnd) {
    const Expression x = Expression::input("x"), b = Expression::input("b");
    // b has shape [4] and x has [3, 4], so y needs b broadcast over the rows while c keeps the
    // shape of b. One equation thus yields outputs of two shapes.
    const FusedEquation broadcasting =
        FusedEquation::compile(VexaTest::outputsOf({{"y", x * b + 1.0}, {"c", b - 2.0}}), 0);
    const std::vector<double> xs = ramp(12, 0.0, 1.0), bs = {1.0, -1.0, 0.5, 2.0};
    Tensor xt = deviceValues(DataType::FP32, {3, 4}, xs);
    const Tensor bt = deviceValues(DataType::FP32, {4}, bs);
    Stream stream(0);
    // Compares with the host copy of x, which stays valid after a run has overwritten xt. The
    // index i % 4 picks b's column: for i = 5, 5 * -1 + 1 = -4.
    const auto checkY = [&](const std::vector<double> &y) {
        for (size_t i = 0; i < 12; ++i)
            EXPECT_DOUBLE_EQ(y[i], xs[i] * bs[i % 4] + 1.0) << i;
    };

    StampedExecutionPlan plan = broadcasting.stamp({{"x", xt}, {"b", bt}}, stream);
    EXPECT_EQ(plan.getOutputs().at("y").getDimensions(), (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(plan.getOutputs().at("c").getDimensions(), (std::vector<uint64_t>{4}));
    plan.run();
    checkY(hostValues(plan.getOutputs().at("y")));
    EXPECT_EQ(hostValues(plan.getOutputs().at("c")), (std::vector<double>{-1.0, -3.0, -1.5, 0.0}));

    StampedExecutionPlan inPlace = broadcasting.stamp({{"x", xt}, {"b", bt}}, stream, {}, {{"y", xt}});
    // The single copy belongs to y, the output bound to the caller's tensor; c was left for the
    // plan to allocate.
    ASSERT_EQ(inPlace.getOutputMaterializations().size(), 1u);
    EXPECT_EQ(inPlace.getOutputs().at("y"), xt);
    inPlace.run();
    checkY(hostValues(xt));

    // The convenience run takes the same broadcast path.
    const Tensor y = VexaTest::gpuTensor(DataType::FP32, {3, 4}), c = VexaTest::gpuTensor(DataType::FP32, {4});
    // The in-place run replaced x with its results, so x is bound afresh before the next run reads
    // it.
    xt = deviceValues(DataType::FP32, {3, 4}, xs);
    broadcasting.run({{"x", xt}, {"b", bt}}, {{"y", y}, {"c", c}}, stream);
    checkY(hostValues(y));
}

// A backward equation of y = x * w over x (rebuilt from its forward for the bound shapes), adding
// into the caller's x_grad.
TEST(StampingDriver, AccumulatingBackwardEquationsAddIntoCallerGradients) {
    const Expression x = Expression::input("x");
    const PhysicalOutputs forward = VexaTest::outputsOf({{"y", x * Expression::input("w")}});
    BackwardEquationConfig config;
    config.forwardOutputs = forward;
    // One name to differentiate by means one gradient output, which is the count the last refusal
    // below relies on.
    config.wrtNames = {"x"};
    config.accumulates = true;
    // The term x * 0.0 makes x an input of the backward graph without changing the gradient for
    // finite x. The x_grad input carries the old contents that the gradient is added to.
    const PhysicalOutputs backward =
        VexaTest::outputsOf({{"x_grad", Expression::input("dy") * Expression::input("w") + x * 0.0 + Expression::input("x_grad")}});
    // Built through the constructor, not compile, so that the backward config can be attached.
    const FusedEquation equation(backward, 0, false,
                                 FusedEquation::buildSignature(uint32_t(backward.expression->inputs.size()), 0, false),
                                 config, {}, {}, {}, {});
    const Tensor xt = deviceValues(DataType::FP32, {8}, ramp(8, 0.0, 1.0));
    const Tensor wt = deviceValues(DataType::FP32, {8}, ramp(8, 1.0, 0.0));
    // dy runs from 1 to 8 with w at 1, so dy * w is never 0 and every element of the gradient
    // buffer has to change.
    const Tensor dy = deviceValues(DataType::FP32, {8}, ramp(8, 1.0, 1.0));
    // Starts at 10 and not 0, so adding can be told from overwriting.
    const Tensor grad = deviceValues(DataType::FP32, {8}, ramp(8, 10.0, 0.0));
    // x_grad is left out of the inputs; the stamp receives that tensor as the output to accumulate
    // into.
    const FusedEquation::TensorMap inputs{{"x", xt}, {"w", wt}, {"dy", dy}};
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp(inputs, stream, {}, {{"x_grad", grad}});
    // Each run adds the same gradient into the caller's buffer.
    plan.run();
    const std::vector<double> once = hostValues(grad);
    plan.run();
    const std::vector<double> twice = hostValues(grad);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_NE(once[i], 10.0) << i;
        // Both runs must add the same amount. For element 0, dy * w = 1 takes the buffer from 10
        // to 11 and then to 12. A run that overwrote the buffer would make the second difference
        // 0.
        EXPECT_DOUBLE_EQ(twice[i] - once[i], once[i] - 10.0) << i;
    }

    EXPECT_EQ(thrownText([&] { equation.stamp(inputs, stream); }),
              "Backward equations compiled with accumulate_grad_outputs=true require caller-provided gradient output "
              "tensors when stamping.");
    EXPECT_EQ(thrownText([&] { equation.stamp(inputs, stream, {}, {{"x_grad", VexaTest::gpuTensor(DataType::FP16, {8})}}); }),
              "Gradient accumulator tensor dtype mismatch for output 'x_grad'.");
    // Both names are bound to a tensor of the right dtype and shape, so the refusal rests on the
    // count: two tensors for one gradient.
    EXPECT_EQ(thrownText([&] { equation.stamp(inputs, stream, {}, {{"x_grad", grad}, {"w_grad", grad}}); }),
              "Backward accumulation stamp requires exactly 1 gradient output tensors, but received 2.");
}

// The carrier a ragged extent marker reads must have the shape its source names.
TEST(StampingDriver, RaggedExtentCarriersAreCheckedBeforeStamping) {
    const Expression x = Expression::input("x"), offsets = Expression::input("offsets");
    const FusedEquation equation = FusedEquation::compile(
        VexaTest::outputsOf(
            {{"y", (x * 2.0).withRaggedRuntimeExtent(offsets, 3, 12, 1, RaggedRuntimeExtentSource::DEVICE_OFFSETS)}}),
        0);
    Stream stream(0);
    const Tensor xt = deviceValues(DataType::FP32, {12}, ramp(12, 0.0, 1.0));
    EXPECT_EQ(thrownText([&] {
                  // Offsets need one entry more than the batch has rows, so three entries are one
                  // short for a batch of 3. The refusal depends on the shape alone, as the offsets
                  // are never filled in.
                  equation.stamp({{"x", xt}, {"offsets", VexaTest::gpuTensor(DataType::UINT32, {3})}}, stream);
              }),
              "ragged valuewise extent DEVICE_OFFSETS carrier must have shape [batch+1].");
}

}  // namespace
