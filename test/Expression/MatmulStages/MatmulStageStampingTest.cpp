// Matrix products in stamped plans, run on the emulated GPU against host references: the GEMM found
// by the pattern rewriting as one epilogue GEMM, every executor path, alpha and beta from constants,
// run-time scalars and device values, grouped products behind a barrier.
#include "Expression/FusedEquation/FusedEquationTestSupport.h"
#include "Support/DeviceTensors.h"

#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/FusedEquation/StampingContext.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/Expression/StampedEquation/StampedMatmul.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

// Steps through the residues of i * 7 modulo 23. As 7 and 23 share no factor, 23 consecutive
// indices give 23 different values before the pattern repeats, spread between from and from + 22 *
// step. With from -1.0 and step 0.1, index 4 gives 28 % 23 = 5 and so about -0.5. The uneven order
// helps a swapped row, column or matrix show up as a mismatch.
std::vector<float> ramp(size_t n, float from, float step) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i)
        values[i] = from + step * static_cast<float>((i * 7) % 23);
    return values;
}

Tensor device(std::vector<uint64_t> dims, const std::vector<float> &values) {
    return VexaTest::deviceTensor<float>(DataType::FP32, std::move(dims), values);
}

/// Row-major product of [m, k] and [k, n] in double.
std::vector<double> hostProduct(const std::vector<float> &a, const std::vector<float> &b, size_t m, size_t k, size_t n) {
    // The sums start at zero because the inner loop accumulates into them. Working in double keeps
    // the reference's own rounding far below the tolerance used in expectNear.
    std::vector<double> out(m * n, 0.0);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j)
            for (size_t p = 0; p < k; ++p)
                out[i * n + j] += static_cast<double>(a[i * k + p]) * b[p * n + j];
    return out;
}

// Stops at the first element out of tolerance and prints its index. A failed ASSERT returns from
// this helper but not from the calling test, which goes on with its later checks.
void expectNear(const std::vector<float> &actual, const std::vector<double> &expected) {
    // The sizes have to agree before the loop uses positions of actual to index expected.
    ASSERT_EQ(actual.size(), expected.size());
    // The tolerance is absolute near zero and relative for large values: an expected 0 allows a
    // difference of 1e-4, an expected 9 allows 1e-3.
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], 1e-4 * (1.0 + std::fabs(expected[i]))) << i;
}

// Ties a test to a plan of exactly one stage, so an unfused add or activation left as a second
// stage is reported here. The EXPECTs record a failure and carry on, and at(0) throws if there is
// no stage. The result is a reference to what the plan's stage points at, so callers hold the plan
// in a variable for as long as they use it.
const StampedMatmul &onlyMatmul(const StampedExecutionPlan &plan) {
    EXPECT_EQ(plan.getStages().size(), 1u);
    EXPECT_EQ(plan.getStages().at(0).kind, StampedExecutionStageKind::Matmul);
    return *plan.getStages().at(0).matmul;
}

TEST(MatmulStageStamping, ReluOfProductPlusBiasRunsAsOneEpilogueGemm) {
    const Expression x = Expression::input("x"), w = Expression::input("w"), b = Expression::input("b");
    const FusedEquation equation =
        FusedEquation::compile(VexaTest::outputsOf({{"y", (Expression::matmul(x, w) + b).relu()}}), 0);
    // Three different sizes, so a transposed operand or a mixed-up leading dimension cannot pass
    // by coincidence.
    const size_t m = 37, k = 20, n = 24;
    const std::vector<float> xs = ramp(m * k, -1.0f, 0.1f), ws = ramp(k * n, -0.8f, 0.07f), bs = ramp(n, -0.5f, 0.05f);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"x", device({m, k}, xs)}, {"w", device({k, n}, ws)}, {"b", device({n}, bs)}}, stream);
    // One stage for product, addition and relu is the first sign of fusion; the checks below then
    // tell which GEMM was built and that the bias went into its epilogue.
    const StampedMatmul &matmul = onlyMatmul(plan);
    EXPECT_EQ(matmul.getCompiled()->op, ExprOp::GEMM);
    EXPECT_EQ(matmul.getCompiled()->epilogue, MatmulEpilogue::Relu);
    EXPECT_TRUE(matmul.getBuiltMatmul().bias_epilogue);
    EXPECT_EQ(matmul.getBuiltMatmul().path, "epilogue-workspace-wrapper");
    ASSERT_NE(matmul.getBuiltMatmul().lt_plan, nullptr);

    // The run puts work on the stream, so the host waits for the stream before it reads the output
    // back.
    plan.run();
    stream.synchronize();
    // The reference repeats the fused steps in order: product, bias, clamp at zero. The bias has n
    // elements and is indexed by column alone, so the same 24 values are added to each of the 37
    // rows.
    std::vector<double> expected = hostProduct(xs, ws, m, k, n);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j)
            expected[i * n + j] = std::max(0.0, expected[i * n + j] + bs[j]);
    expectNear(VexaTest::readTensor<float>(plan.getOutputs().at("y")), expected);
}


/// Row-major batched product of lhs [batch..., m, k] and rhs [batch..., k, n] whose batch axes are
/// given as the element offset of each operand's matrix per output batch index.
std::vector<double> batchedProduct(const std::vector<float> &a, const std::vector<float> &b, size_t batches, size_t m,
                                   size_t k, size_t n, const std::function<size_t(size_t)> &lhsMatrix,
                                   const std::function<size_t(size_t)> &rhsMatrix) {
    // Grows by one m * n matrix per batch index, so the result is dense and in row-major batch
    // order, which is how the tests read the device output.
    std::vector<double> out;
    for (size_t batch = 0; batch < batches; ++batch) {
        // The mapping returns a matrix index, which is scaled here to elements. With m = 4 and k =
        // 5, matrix 2 is the half-open range 40 to 60. Two batch indices may map to the same
        // matrix, which is how a broadcast operand is expressed.
        const std::vector<float> lhs(a.begin() + lhsMatrix(batch) * m * k, a.begin() + (lhsMatrix(batch) + 1) * m * k);
        const std::vector<float> rhs(b.begin() + rhsMatrix(batch) * k * n, b.begin() + (rhsMatrix(batch) + 1) * k * n);
        const std::vector<double> one = hostProduct(lhs, rhs, m, k, n);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// Both operands have the same single batch axis, so a constant step from one matrix to the next
// reaches the whole batch: 20 elements for a, 30 for b. That lets one stage cover the three
// products.
TEST(MatmulStageStamping, UniformBatchesRunAsOneStridedBatchedProduct) {
    const Expression a = Expression::input("a"), b = Expression::input("b");
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", Expression::matmul(a, b)}}), 0);
    const size_t batches = 3, m = 4, k = 5, n = 6;
    const std::vector<float> as = ramp(batches * m * k, -1.0f, 0.1f), bs = ramp(batches * k * n, -0.6f, 0.05f);
    Stream stream(0);
    StampedExecutionPlan plan =
        equation.stamp({{"a", device({batches, m, k}, as)}, {"b", device({batches, k, n}, bs)}}, stream);
    EXPECT_EQ(onlyMatmul(plan).getBuiltMatmul().path, "optimal-strided-batched-matmul-picker");
    plan.run();
    stream.synchronize();
    // Batch i of the output uses matrix i of both operands, hence the two identity mappings.
    expectNear(VexaTest::readTensor<float>(plan.getOutputs().at("y")),
               batchedProduct(as, bs, batches, m, k, n, [](size_t i) { return i; }, [](size_t i) { return i; }));
}

// a [2, 3, m, k] times b [3, k, n]: b's batch repeats along the outer axis, which no single stride
// describes, so each outer index is its own strided-batched product and a barrier joins them.
TEST(MatmulStageStamping, BroadcastBatchesRunAsGroupsBehindABarrier) {
    const Expression a = Expression::input("a"), b = Expression::input("b");
    const Expression y = Expression::matmul(a, b);
    // The second output z reads the product, which gives the plan a stage that must wait for both
    // groups. Without it there would be no consumer whose dependencies could be checked.
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", y}, {"z", y + 1.0}}), 0);
    const size_t outer = 2, inner = 3, m = 4, k = 5, n = 6;
    const std::vector<float> as = ramp(outer * inner * m * k, -1.0f, 0.1f), bs = ramp(inner * k * n, -0.6f, 0.05f);
    Stream stream(0);
    StampedExecutionPlan plan =
        equation.stamp({{"a", device({outer, inner, m, k}, as)}, {"b", device({inner, k, n}, bs)}}, stream);

    const std::vector<StampedExecutionStage> &stages = plan.getStages();
    // Guards the indexing below, which touches stages 0 and 1 for the groups and stage 2 for the
    // barrier.
    ASSERT_GE(stages.size(), 3u);
    for (size_t group = 0; group < outer; ++group) {
        SCOPED_TRACE(group);
        ASSERT_EQ(stages[group].kind, StampedExecutionStageKind::Matmul);
        EXPECT_EQ(stages[group].matmul->getBuiltMatmul().path, "optimal-strided-batched-matmul-picker");
        // One multiplication and one addition per inner step, over this group's matrices alone: 2
        // * 3 * 4 * 5 * 6 = 720.
        EXPECT_EQ(stages[group].logical_flop_count, 2 * inner * m * k * n);
        // The groups report no bytes and the barrier reports a non-zero count, so the traffic of
        // the grouped product is not counted once per group.
        EXPECT_EQ(stages[group].logical_byte_count, 0u);
    }
    // The barrier comes directly after the groups, so its index equals the number of groups, here
    // 2.
    const StampedExecutionStage &barrier = stages[outer];
    EXPECT_EQ(barrier.kind, StampedExecutionStageKind::DependencyBarrier);
    EXPECT_EQ(barrier.dependency_stage_indices, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(barrier.logical_flop_count, 0u);
    EXPECT_GT(barrier.logical_byte_count, 0u);
    // The consumer of the product waits on the barrier, not on the groups.
    ASSERT_EQ(stages.size(), outer + 2);
    // Index 3 is the stage that computes z, and its single dependency is stage 2, the barrier.
    EXPECT_EQ(stages[outer + 1].dependency_stage_indices, (std::vector<uint32_t>{static_cast<uint32_t>(outer)}));

    plan.run();
    stream.synchronize();
    // The two batch axes are flattened to six indices. The left operand has a matrix for each,
    // while the right one repeats after three: index 4 is outer 1, inner 1 and takes matrix 4 % 3
    // = 1 of b.
    const std::vector<double> expected = batchedProduct(
        as, bs, outer * inner, m, k, n, [](size_t i) { return i; }, [](size_t i) { return i % 3; });
    expectNear(VexaTest::readTensor<float>(plan.getOutputs().at("y")), expected);
    std::vector<double> plusOne = expected;
    for (double &value : plusOne)
        value += 1.0;
    expectNear(VexaTest::readTensor<float>(plan.getOutputs().at("z")), plusOne);
}


// A forward pass asked to keep the GELU epilogue's auxiliary for its backward gets the product's
// pre-activation from the one fused GEMM, under the requested node.
TEST(MatmulStageStamping, RetainedGeluAuxiliaryIsThePreActivationOfTheFusedGemm) {
    const Expression a = Expression::input("a"), b = Expression::input("b");
    const Expression product = Expression::matmul(a, b);
    // x times the normal distribution function of x is the exact GELU, written out here so that
    // the compiler has to recognise it as an epilogue of the product.
    const FusedEquation equation =
        FusedEquation::compile(VexaTest::outputsOf({{"y", product * product.normcdf()}}), 0);
    // Taken from the compiled equation's physical outputs, because the request for the auxiliary
    // and the lookup of the retained value both use this node number as their key.
    const uint32_t geluNode = equation.getPhysicalOutputs().outputs.at(0).node;
    const size_t m = 5, k = 6, n = 8;
    const std::vector<float> as = ramp(m * k, -1.0f, 0.1f), bs = ramp(k * n, -0.6f, 0.05f);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stampRetainingForwardValues(
        {}, {geluNode}, {{"a", device({m, k}, as)}, {"b", device({k, n}, bs)}}, stream, {}, {}, {});
    const StampedMatmul &matmul = onlyMatmul(plan);
    EXPECT_EQ(matmul.getCompiled()->epilogue, MatmulEpilogue::Gelu);
    ASSERT_EQ(plan.getRetainedForwardEpilogueAuxValues().size(), 1u);
    const Tensor &aux = plan.getRetainedForwardEpilogueAuxValues().at(geluNode);
    // The retained value has to be the tensor the GEMM itself writes as its auxiliary, not a
    // separately computed one.
    EXPECT_TRUE(aux == *matmul.getEpilogueAux());

    plan.run();
    stream.synchronize();
    const std::vector<double> preActivation = hostProduct(as, bs, m, k, n);
    // The auxiliary holds the plain product, before the activation is applied.
    expectNear(VexaTest::readTensor<float>(aux), preActivation);
    const std::vector<float> y = VexaTest::readTensor<float>(plan.getOutputs().at("y"));
    for (size_t i = 0; i < y.size(); ++i) {
        const double x = preActivation[i];
        // The closed form of GELU through erf: for x = 1 it gives 0.5 * (1 + 0.6827), about 0.841.
        // The bound is a fixed 2e-3, looser than the one in expectNear.
        ASSERT_NEAR(y[i], 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))), 2e-3) << i;
    }
}


// s (x W) + t c with s and t run-time scalars: one GEMM whose alpha and beta each run take from the
// scalars given to that run.
TEST(MatmulStageStamping, RuntimeScalarsScaleTheGemmAtEachRun) {
    const Expression x = Expression::input("x"), w = Expression::input("w"), c = Expression::input("c");
    const Expression s = Expression::runtimeScalar("s"), t = Expression::runtimeScalar("t");
    const FusedEquation equation =
        FusedEquation::compile(VexaTest::outputsOf({{"y", s * Expression::matmul(x, w) + t * c}}), 0);
    const size_t m = 6, k = 5, n = 8;
    const std::vector<float> xs = ramp(m * k, -1.0f, 0.1f), ws = ramp(k * n, -0.6f, 0.05f), cs = ramp(m * n, 0.5f, 0.2f);
    Stream stream(0);
    // Only the tensors are bound at stamping. The scalars have no value yet, so the stage can
    // record no more than their names, which is checked below.
    StampedExecutionPlan plan =
        equation.stamp({{"x", device({m, k}, xs)}, {"w", device({k, n}, ws)}, {"c", device({m, n}, cs)}}, stream);
    const StampedMatmul &gemm = onlyMatmul(plan);
    EXPECT_EQ(gemm.getCompiled()->op, ExprOp::GEMM);
    EXPECT_EQ(gemm.alphaRuntimeScalarName(), std::optional<std::string>("s"));
    EXPECT_EQ(gemm.betaRuntimeScalarName(), std::optional<std::string>("t"));

    // Computed once, outside the loop, since the scalars merely scale it and the operands stay the
    // same between runs.
    const std::vector<double> product = hostProduct(xs, ws, m, k, n);
    // The same plan runs twice with different pairs, so values kept from the first run would fail
    // the second. The second pair also turns the sign of alpha and drops the addend: an element
    // with c = 0.5 expects 0.5 * p + 1.0 first and -1.5 * p afterwards.
    for (const auto &[alpha, beta] : std::vector<std::pair<float, float>>{{0.5f, 2.0f}, {-1.5f, 0.0f}}) {
        SCOPED_TRACE(alpha);
        plan.run({{"s", alpha}, {"t", beta}});
        // Needed in each pass, because the next run writes the same output again.
        stream.synchronize();
        std::vector<double> expected(m * n);
        for (size_t i = 0; i < m * n; ++i)
            expected[i] = alpha * product[i] + beta * cs[i];
        expectNear(VexaTest::readTensor<float>(plan.getOutputs().at("y")), expected);
    }
}


// The handler's own refusals, on the compiled stage of a real product altered one field at a time.
TEST(MatmulStageStamping, HandlerRefusesStagesItCannotStamp) {
    const Expression a = Expression::input("a"), b = Expression::input("b");
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", Expression::matmul(a, b)}}), 0);
    // Shapes are enough here: the test stamps stages but does not run them, so the tensors get no
    // values.
    const Tensor lhs = VexaTest::gpuTensor(DataType::FP32, {4, 6}), rhs = VexaTest::gpuTensor(DataType::FP32, {6, 8});
    const std::shared_ptr<CompiledOutputs> compiled = equation.compileForInputs({{"a", lhs}, {"b", rhs}}, {}, {});
    // The cases are built on a plain product of two inputs in one stage, so these checks stop the
    // test if compilation yields something else.
    ASSERT_EQ(compiled->stages.size(), 1u);
    const CompiledExecutionStage &original = compiled->stages[0];
    ASSERT_EQ(original.kind, CompiledExecutionStageKind::Matmul);
    Stream stream(0);

    // alter receives the stage and its payload separately, so a case can change either one, or
    // detach the payload from the stage.
    struct Case {
        const char *what;
        std::function<void(CompiledExecutionStage &, CompiledMatmul &)> alter;
        const char *message;
    };
    // The stage has two arguments, in slots 0 and 1, so slot 2 is the first one out of range. Each
    // case changes one thing, which ties the expected message to that change.
    const std::vector<Case> cases = {
        {"no payload", [](CompiledExecutionStage &stage, CompiledMatmul &) { stage.matmul = nullptr; },
         "Matmul/gemm stage missing compiled payload."},
        {"three outputs",
         [](CompiledExecutionStage &stage, CompiledMatmul &) { stage.outputs.resize(3, stage.outputs[0]); },
         "Matmul/gemm stage expects one matrix output and at most one bias-gradient output."},
        // Scale slots and a GEMM's addend are already needed to plan the output's shape, which
        // refuses them first.
        {"alpha slot past the inputs", [](CompiledExecutionStage &, CompiledMatmul &m) { m.alphaScaleSlot = 2; },
         "Matmul/gemm alpha scale input slot is out of range."},
        {"beta slot past the inputs", [](CompiledExecutionStage &, CompiledMatmul &m) { m.betaScaleSlot = 2; },
         "Matmul/gemm beta scale input slot is out of range."},
        {"auxiliary slot past the inputs",
         [](CompiledExecutionStage &, CompiledMatmul &m) { m.backwardEpilogueAuxSlot = 2; },
         "Matmul stage backward epilogue aux input slot is out of range."},
        {"row partition slot past the inputs",
         [](CompiledExecutionStage &, CompiledMatmul &m) { m.rowPartitionSlot = 2; },
         "Matmul row-partition runtime input slot is out of range."},
        {"GEMM of two inputs", [](CompiledExecutionStage &, CompiledMatmul &m) { m.op = ExprOp::GEMM; },
         "Matmul/gemm stage expected at least 3 input shapes."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CompiledExecutionStage stage = original;
        // Copying the stage copies just the pointer to its payload. The payload is therefore
        // duplicated too, or a change made for one case would reach the original and all later
        // cases. The local pointer also keeps the payload alive when a case resets the one in the
        // stage.
        auto matmul = std::make_shared<CompiledMatmul>(*original.matmul);
        stage.matmul = matmul;
        c.alter(stage, *matmul);
        // A new context per case starts with no stages, so the check after the call tells whether
        // this refusal left one behind.
        StampingContext context{equation, *compiled, stream};
        std::vector<RuntimeInput> arguments{lhs, rhs};
        EXPECT_EQ(thrownText([&] { stampMatmulStage(context, stage, arguments, {}, StageWorkCounts{}); }), c.message);
        EXPECT_TRUE(context.stages.empty());
    }
}


// y = x W written over x: the product reads x whole, so it goes to a tensor of its own and is copied
// into x at the end of the run.
TEST(MatmulStageStamping, ProductIntoItsOwnOperandReadsTheOperandFirst) {
    const Expression x = Expression::input("x"), w = Expression::input("w");
    const FusedEquation equation = FusedEquation::compile(VexaTest::outputsOf({{"y", Expression::matmul(x, w)}}), 0);
    // Both operands are square, so the product has the shape of x and can be written over it.
    const size_t n = 8;
    const std::vector<float> xs = ramp(n * n, -1.0f, 0.1f), ws = ramp(n * n, -0.6f, 0.05f);
    const Tensor xTensor = device({n, n}, xs);
    Stream stream(0);
    // The last argument binds output y to the tensor that is also input x. Writing in place would
    // spoil the sums: element [0, 1] of the product still needs x[0, 0], which element [0, 0]
    // would have replaced.
    StampedExecutionPlan plan =
        equation.stamp({{"x", xTensor}, {"w", device({n, n}, ws)}}, stream, {}, {{"y", xTensor}});
    // The stage must write to a tensor other than x, even though x is where the result ends up.
    EXPECT_FALSE(onlyMatmul(plan).getOutput() == xTensor);
    plan.run();
    stream.synchronize();
    // Reads x itself, which holds the product after the run. The reference uses the host copy xs,
    // which the run does not change.
    expectNear(VexaTest::readTensor<float>(xTensor), hostProduct(xs, ws, n, n, n));
}

}  // namespace
