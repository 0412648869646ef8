// Strided operands reaching a matmul stage through caller tensors: rows spaced wider than their
// width are read through the leading dimension, and a view the library cannot address (columns
// spaced apart) is refused with a sentence before anything runs.
#include "Expression/DedicatedStageStamping/DedicatedStageTestSupport.h"
#include "Expression/FusedEquation/FusedEquationTestSupport.h"

#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

namespace {

using namespace DedicatedStageTest;
using VexaTest::thrownText;

TEST(MatmulStageOperands, PaddedRowsAreReadAndScatteredColumnsRefused) {
    const FusedEquation equation = FusedEquation::compile(
        VexaTest::outputsOf({{"y", Expression::matmul(Expression::input("a"), Expression::input("b"))}}), 0);
    // a is the left 3 columns of a [4, 5] tensor; b is [3, 2].
    const std::vector<double> storage = randomValues(20, 61), bs = randomValues(6, 62);
    const Tensor full = deviceValues(DataType::FP32, {4, 5}, storage);
    const Tensor b = deviceValues(DataType::FP32, {3, 2}, bs);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"a", full.aliasView({4, 3}, {5, 1}, 0)}, {"b", b}}, stream);
    plan.run();
    const std::vector<double> y = hostValues(plan.getOutputs().at("y"));
    for (uint64_t r = 0; r < 4; ++r)
        for (uint64_t c = 0; c < 2; ++c) {
            double expected = 0;
            for (uint64_t k = 0; k < 3; ++k) expected += storage[r * 5 + k] * bs[k * 2 + c];
            ASSERT_NEAR(y[r * 2 + c], expected, 1e-5) << r << "," << c;
        }
    // Every other column: no leading dimension describes it.
    const std::string refusal = thrownText([&] { equation.stamp({{"a", full.aliasView({4, 2}, {5, 2}, 0)}, {"b", deviceValues(DataType::FP32, {2, 2}, randomValues(4, 63))}}, stream); });
    EXPECT_NE(refusal.find("materializ"), std::string::npos) << refusal;
}

}  // namespace
