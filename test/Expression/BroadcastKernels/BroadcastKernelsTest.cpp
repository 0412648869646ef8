// Fused equations over broadcasting inputs, compiled for their broadcast groups and run against a
// host reference in double: broadcasts along each axis, scalars, [N,1] x [1,M], the two-lane kernel
// on even and odd extents, several groups in one kernel, outputs at aligned and unaligned offsets
// whose neighbours must survive, and the compiled-kernel cache.
#include "BroadcastKernelTestSupport.h"

#include "Expression/FusedEquation/FusedEquationTestSupport.h"

#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"
#include "Utilities/Expression/FusedEquation/ConvenienceRunPlan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;

// Checks fused broadcast equations by running them on the GPU and comparing each output element
// with the same formula evaluated in double on the host. A parameterised test builds the equation
// from a case, uploads generated operands, takes the broadcast groups from the run plan and runs
// the stage into guarded output views. Host values are looked up through a separate index
// calculation, so the expected result does not depend on the planner's strides. Further tests
// cover two groups sharing one kernel, reuse of compiled kernels, and the errors raised for
// unsupported stages.
struct Operand {
    std::string name;
    std::vector<uint64_t> dims;
};

// One row of the parameter table. The body and reference must state the same formula, since the
// test compares one with the other and cannot tell which is wrong.
struct BroadcastCase {
    std::string name;
    DataType dtype;
    std::vector<Operand> operands;
    /// y from the expressions of the operands (in operand order) and the runtime scalar s.
    std::function<Expression(const std::vector<Expression> &, const Expression &)> body;
    // Receives one value per operand, already broadcast to the output element, then the value of
    // s.
    std::function<double(const std::vector<double> &, double)> reference;
    /// The elements per thread the compiled kernel must use.
    uint32_t elementsPerThread;
    // Scaled by 1 + |expected| when compared, so 0 demands an exact match.
    double tolerance;
};

// Yields quarter steps from -1.0 to 1.5, which fp32, fp16 and bf16 all hold exactly. The operand
// number shifts the sequence: operand 0 starts -1.0, 0.75, -0.25 and operand 1 starts -0.25, 1.5,
// 0.5, so swapped inputs show up.
std::vector<float> valuesFor(size_t operand, uint64_t count) {
    std::vector<float> values(count);
    for (uint64_t i = 0; i < count; ++i)
        values[i] = static_cast<float>((i * 7 + operand * 3) % 11) / 4.0f - 1.0f;
    return values;
}

// An empty shape gives 1, the element count of a scalar.
uint64_t numelOf(const std::vector<uint64_t> &dims) {
    uint64_t n = 1;
    for (const uint64_t d : dims)
        n *= d;
    return n;
}

// The element of an operand of `dims` that output element `index` of `outputDims` reads
// (right-aligned, extent 1 broadcast).
uint64_t broadcastIndex(const std::vector<uint64_t> &dims, const std::vector<uint64_t> &outputDims, uint64_t index) {
    // Peels coordinates off the index from the innermost axis outwards while building the
    // operand's own row-major stride. For dims [3,1], output [2,3,4] and index 17, the coordinates
    // are 1, 1, 1 from the inside: the extent 1 axis adds 0, the extent 3 axis adds 1, and the
    // result is element 1.
    uint64_t offset = 0, stride = 1, rest = index;
    for (size_t a = outputDims.size(); a-- > 0;) {
        const uint64_t coordinate = rest % outputDims[a];
        rest /= outputDims[a];
        const size_t fromEnd = outputDims.size() - 1 - a;
        // Output axes beyond the operand's rank add nothing, so the operand repeats along them.
        if (fromEnd < dims.size()) {
            const uint64_t extent = dims[dims.size() - 1 - fromEnd];
            offset += (extent == 1 ? 0 : coordinate) * stride;
            stride *= extent;
        }
    }
    return offset;
}

// Passes the value through the stored format and back, so the reference starts from what the
// kernel reads rather than from the host float.
double rounded(DataType dtype, float value) {
    return VexaTest::decodeOne(dtype, VexaTest::encode(dtype, {value}).data());
}

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const BroadcastCase &c, std::ostream *out) { *out << c.name; }

class BroadcastKernels : public ::testing::TestWithParam<BroadcastCase> {};

TEST_P(BroadcastKernels, MatchTheHostReferenceAtAlignedAndUnalignedOutputs) {
    const BroadcastCase &c = GetParam();
    std::vector<Expression> operands;
    for (const Operand &operand : c.operands)
        operands.push_back(Expression::input(operand.name));
    const Expression s = Expression::runtimeScalar("s");
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", c.body(operands, s)}}), 0);

    FusedEquation::TensorMap tensors;
    std::vector<std::vector<float>> hostValues;
    for (size_t k = 0; k < c.operands.size(); ++k) {
        hostValues.push_back(valuesFor(k, numelOf(c.operands[k].dims)));
        tensors.emplace(c.operands[k].name, VexaTest::uploaded(c.dtype, c.operands[k].dims, hostValues.back()));
    }
    FusedEquation::ScalarMap scalars;
    // Only some bodies use s, so it is bound only when the equation has it as a root. The value
    // must equal the -1.5 handed to the reference below.
    for (const NamedInput &root : equation.getRootInputs())
        if (root.name == "s")
            scalars.emplace("s", -1.5f);
    const std::shared_ptr<const PreparedConvenienceRunPlan> plan =
        equation.prepareConvenienceRunPlanForInputs(tensors, scalars, {});
    // Only stage 0 is run below, so a plan split into more stages would leave part of the equation
    // untested.
    ASSERT_EQ(plan->stages.size(), 1u);
    const ConvenienceRunStage &run = plan->stages[0];
    ASSERT_FALSE(run.broadcastGroups.empty());
    const CompiledExecutionStage &stage = plan->compiled->stages[0];
    const RootValues roots = equation.bindRootInputs(tensors, scalars, {}, nullptr);
    std::vector<RuntimeInput> inputs;
    // The runner takes inputs by position, so they follow the stage's own id order, which need not
    // be the operand order of the case.
    for (const uint32_t id : stage.inputValueIds)
        inputs.push_back(roots.at(id));
    const std::vector<uint64_t> outputDims = run.outputDims.at(0);

    // Offset 1 matters most for the two-byte types: the view then starts in the middle of a
    // four-byte pair, and the element before it is a guard that a paired write could overwrite.
    for (const uint64_t offset : {0u, 1u}) {
        VexaTest::GuardedOutput y(c.dtype, outputDims, offset);
        const std::shared_ptr<CompiledEquation> compiled = VexaTest::compileAndRun(stage, run.broadcastGroups, inputs, {y.view});
        EXPECT_EQ(compiled->flatElementsPerThread, c.elementsPerThread);
        // Reading also checks the guard bytes on both sides of the view.
        const std::vector<float> got = y.read();
        ASSERT_EQ(got.size(), numelOf(outputDims));
        for (uint64_t i = 0; i < got.size(); ++i) {
            std::vector<double> x;
            for (size_t k = 0; k < c.operands.size(); ++k)
                x.push_back(rounded(c.dtype, hostValues[k][broadcastIndex(c.operands[k].dims, outputDims, i)]));
            const double want = c.reference(x, -1.5);
            // The bound is absolute near zero and relative for large values: a tolerance of 2e-3
            // with an expected 1.5 allows 0.005.
            EXPECT_NEAR(got[i], want, c.tolerance * (1.0 + std::fabs(want))) << c.name << " element " << i << " offset " << offset;
        }
    }
}

Expression sum(const std::vector<Expression> &x, const Expression &) { return x[0] + x[1]; }
double sumRef(const std::vector<double> &x, double) { return x[0] + x[1]; }
Expression product(const std::vector<Expression> &x, const Expression &) { return x[0] * x[1]; }
double productRef(const std::vector<double> &x, double) { return x[0] * x[1]; }
// The one body here that reads s, so its cases also cover passing a runtime scalar to the kernel.
Expression scaled(const std::vector<Expression> &x, const Expression &s) { return x[0] * s - x[1]; }
double scaledRef(const std::vector<double> &x, double s) { return x[0] * s - x[1]; }
// The rows of x[0] that the row mask x[1] (some of its values at or below 0) marks invalid become 0.
Expression rowSelect(const std::vector<Expression> &x, const Expression &) {
    // The comparison is strict, so a mask value of exactly 0 also clears its row. With the five
    // mask values -0.25, 1.5, 0.5, -0.5, 1.25, rows 0 and 3 become 0.
    return Expression::where(x[1] > Expression(0.0), x[0], Expression(0.0));
}
double rowSelectRef(const std::vector<double> &x, double) { return x[1] > 0.0 ? x[0] : 0.0; }

// In each case "a" is x[0] and "b" is x[1]. The fp32 cases expect one element per thread, the fp16
// and bf16 cases two. The odd case has 3 * 5 = 15 elements, so seven pairs leave a single last
// element. Names become test names and must stay unique, using only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, BroadcastKernels,
    ::testing::Values(
        BroadcastCase{"rows_fp32", DataType::FP32, {{"a", {3, 4}}, {"b", {4}}}, sum, sumRef, 1, 1e-6},
        BroadcastCase{"columns_fp32", DataType::FP32, {{"a", {3, 4}}, {"b", {3, 1}}}, product, productRef, 1, 1e-6},
        BroadcastCase{"outer_fp32", DataType::FP32, {{"a", {5, 1}}, {"b", {1, 7}}}, scaled, scaledRef, 1, 1e-6},
        BroadcastCase{"middle_axis_fp32", DataType::FP32, {{"a", {2, 3, 4}}, {"b", {3, 1}}}, product, productRef, 1, 1e-6},
        BroadcastCase{"outermost_axis_fp32", DataType::FP32, {{"a", {2, 3, 4}}, {"b", {1, 3, 4}}}, sum, sumRef, 1, 1e-6},
        BroadcastCase{"row_select_fp32", DataType::FP32, {{"a", {5, 7}}, {"b", {5, 1}}}, rowSelect, rowSelectRef, 1, 0},
        BroadcastCase{"row_select_rank3_fp32", DataType::FP32, {{"a", {5, 3, 6}}, {"b", {5, 1, 1}}}, rowSelect,
                      rowSelectRef, 1, 0},
        BroadcastCase{"scalar_tensor_fp32", DataType::FP32, {{"a", {1}}, {"b", {2, 3}}}, scaled, scaledRef, 1, 1e-6},
        BroadcastCase{"rows_fp16_pairs", DataType::FP16, {{"a", {4, 6}}, {"b", {6}}}, sum, sumRef, 2, 2e-3},
        BroadcastCase{"odd_fp16_pairs", DataType::FP16, {{"a", {3, 5}}, {"b", {5}}}, product, productRef, 2, 2e-3},
        BroadcastCase{"outer_bf16_pairs", DataType::BF16, {{"a", {5, 1}}, {"b", {1, 8}}}, scaled, scaledRef, 2, 2e-2},
        BroadcastCase{"columns_bf16_pairs", DataType::BF16, {{"a", {3, 4}}, {"b", {3, 1}}}, sum, sumRef, 2, 2e-2}),
    [](const ::testing::TestParamInfo<BroadcastCase> &info) { return info.param.name; });

TEST(BroadcastKernels, GroupsOfDifferentShapesRunInOneKernelAndHitTheCache) {
    const Expression a = Expression::input("a"), b = Expression::input("b");
    // The outputs have different shapes, [3,4] for big and [4] for small, which is what splits the
    // stage into two groups.
    const FusedEquation equation =
        FusedEquation::compile(VexaTest::outputsOf({{"big", a * b + 1.0}, {"small", b - 2.0}}), 0);
    const std::vector<float> av = valuesFor(0, 12), bv = valuesFor(1, 4);
    const FusedEquation::TensorMap tensors{{"a", VexaTest::uploaded(DataType::FP32, {3, 4}, av)},
                                           {"b", VexaTest::uploaded(DataType::FP32, {4}, bv)}};
    const std::shared_ptr<const PreparedConvenienceRunPlan> plan = equation.prepareConvenienceRunPlanForInputs(tensors, {}, {});
    const ConvenienceRunStage &run = plan->stages.at(0);
    ASSERT_EQ(run.broadcastGroups.size(), 2u);
    EXPECT_EQ(run.broadcastGroups[0].numel, 4u);  // smaller groups first
    const CompiledExecutionStage &stage = plan->compiled->stages[0];
    const RootValues roots = equation.bindRootInputs(tensors, {}, {}, nullptr);
    std::vector<RuntimeInput> inputs;
    for (const uint32_t id : stage.inputValueIds)
        inputs.push_back(roots.at(id));
    std::vector<VexaTest::GuardedOutput> outputs;
    std::vector<Tensor> views;
    // Views are collected in stage output order, and the checks below go by output name, so
    // neither output has to come first.
    for (size_t o = 0; o < stage.outputs.size(); ++o) {
        outputs.emplace_back(DataType::FP32, run.outputDims[o], 0);
        views.push_back(outputs.back().view);
    }
    const std::shared_ptr<CompiledEquation> compiled = VexaTest::compileAndRun(stage, run.broadcastGroups, inputs, views);
    EXPECT_EQ(compiled->launchKind, 2);
    EXPECT_EQ(compiled->broadcastGroupCount, 2);
    for (size_t o = 0; o < stage.outputs.size(); ++o) {
        const std::vector<float> got = outputs[o].read();
        for (size_t i = 0; i < got.size(); ++i) {
            // b repeats along the rows of a, hence i % 4. For i = 6 that is 1.25 * 0.5 + 1 =
            // 1.625.
            const float want = stage.outputs[o].name == "big" ? av[i] * bv[i % 4] + 1.0f : bv[i] - 2.0f;
            EXPECT_FLOAT_EQ(got[i], want) << stage.outputs[o].name << " " << i;
        }
    }

    // Read after the first compilation, so any increase comes from the repeated request.
    const uint64_t builds = EquationCompiler::compiledEquationBuildCountForTests();
    // Must match the signature used inside compileAndRun, or the repeated request would not be the
    // same one.
    const EquationSignature signature = VexaTest::signatureOf(0, static_cast<uint32_t>(stage.expr.inputs.size()));
    // Compares pointers: the same stage, signature and groups must return the very object built
    // before.
    EXPECT_EQ(EquationCompiler::compileSpecializedBroadcastStage(stage, signature, run.broadcastGroups), compiled);
    EXPECT_EQ(EquationCompiler::compiledEquationBuildCountForTests(), builds);
    std::vector<SpecializedBroadcastGroup> reversed(run.broadcastGroups.rbegin(), run.broadcastGroups.rend());
    EXPECT_NE(EquationCompiler::compileSpecializedBroadcastStage(stage, signature, reversed), compiled)
        << "another group order is another source";
}

TEST(BroadcastKernels, RefusalsComeBeforeAnythingIsCompiled) {
    VexaTest::StageBuilder builder;
    const uint32_t a = builder.input("a");
    builder.output("y", builder.op(ExprOp::TRANSPOSE, a));
    const CompiledExecutionStage stage = VexaTest::compiledFormOf(builder.stage);
    const EquationSignature signature = VexaTest::signatureOf(0, 1);
    SpecializedBroadcastGroup group;
    // Only the output side of the group is filled in, as the calls below are expected to throw.
    group.outputDims = {3, 4};
    group.numel = 12;
    group.outputIndices = {0};
    EXPECT_EQ(VexaTest::thrownText([&] { EquationCompiler::compileSpecializedBroadcastStage(stage, signature, {}); }),
              "compileSpecializedBroadcastStage requires at least one broadcast group.");
    // Changes a copy, so the fused original stays usable, and passes a non-empty group so that the
    // stage kind alone causes the error.
    CompiledExecutionStage notFused = stage;
    notFused.kind = CompiledExecutionStageKind::Reduction;
    EXPECT_EQ(VexaTest::thrownText([&] { EquationCompiler::compileSpecializedBroadcastStage(notFused, signature, {group}); }),
              "compileSpecializedBroadcastStage called on non-fused stage.");
    EXPECT_EQ(VexaTest::thrownText([&] { CudaSourceEmitter::emitSpecializedBroadcast(builder.stage, {}, "k"); }),
              "emitSpecializedBroadcast requires at least one group.");
    // Matches only the start of the message, leaving the rest free to vary.
    EXPECT_TRUE(VexaTest::thrownText([&] { CudaSourceEmitter::emitSpecializedBroadcast(builder.stage, {group}, "k"); })
                    .rfind("Logical transpose inside a fused broadcast stage", 0) == 0);
}

}  // namespace
