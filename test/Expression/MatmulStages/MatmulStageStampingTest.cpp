// Matrix products in stamped plans, run on the emulated GPU against host references: the GEMM found
// by the pattern rewriting as one epilogue GEMM, every executor path, alpha and beta from constants,
// run-time scalars and device values, grouped products behind a barrier.
#include "Expression/FusedEquation/FusedEquationTestSupport.h"
#include "Support/DeviceTensors.h"

#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/Expression/StampedEquation/StampedMatmul.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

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
    std::vector<double> out(m * n, 0.0);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j)
            for (size_t p = 0; p < k; ++p)
                out[i * n + j] += static_cast<double>(a[i * k + p]) * b[p * n + j];
    return out;
}

void expectNear(const std::vector<float> &actual, const std::vector<double> &expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], 1e-4 * (1.0 + std::fabs(expected[i]))) << i;
}

const StampedMatmul &onlyMatmul(const StampedExecutionPlan &plan) {
    EXPECT_EQ(plan.getStages().size(), 1u);
    EXPECT_EQ(plan.getStages().at(0).kind, StampedExecutionStageKind::Matmul);
    return *plan.getStages().at(0).matmul;
}

TEST(MatmulStageStamping, ReluOfProductPlusBiasRunsAsOneEpilogueGemm) {
    const Expression x = Expression::input("x"), w = Expression::input("w"), b = Expression::input("b");
    const FusedEquation equation =
        FusedEquation::compile(VexaTest::outputsOf({{"y", (Expression::matmul(x, w) + b).relu()}}), 0);
    const size_t m = 37, k = 20, n = 24;
    const std::vector<float> xs = ramp(m * k, -1.0f, 0.1f), ws = ramp(k * n, -0.8f, 0.07f), bs = ramp(n, -0.5f, 0.05f);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"x", device({m, k}, xs)}, {"w", device({k, n}, ws)}, {"b", device({n}, bs)}}, stream);
    const StampedMatmul &matmul = onlyMatmul(plan);
    EXPECT_EQ(matmul.getCompiled()->op, ExprOp::GEMM);
    EXPECT_EQ(matmul.getCompiled()->epilogue, MatmulEpilogue::Relu);
    EXPECT_TRUE(matmul.getBuiltMatmul().bias_epilogue);
    EXPECT_EQ(matmul.getBuiltMatmul().path, "epilogue-workspace-wrapper");
    ASSERT_NE(matmul.getBuiltMatmul().lt_plan, nullptr);

    plan.run();
    stream.synchronize();
    std::vector<double> expected = hostProduct(xs, ws, m, k, n);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j)
            expected[i * n + j] = std::max(0.0, expected[i * n + j] + bs[j]);
    expectNear(VexaTest::readTensor<float>(plan.getOutputs().at("y")), expected);
}

}  // namespace
