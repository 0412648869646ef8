// What a plan's destruction releases: only its own shares of the stamped operations, so a plan that
// shares them keeps running.
#include "Support/DeviceTensors.h"

#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using namespace VexaImplementation;

// Builds a second plan from the stages and outputs of a stamped one, destroys the first and runs
// the second. The use count of the shared kernel shows what was released, and the output values
// show that the kernel still works.
TEST(StampedPlanTeardown, DestroyingAPlanLeavesSharedOperationsAliveForTheOther) {
    Stream stream(0);
    const Tensor x = VexaTest::deviceTensor<float>(DataType::FP32, {4}, {1, 2, 3, 4});
    const FusedEquation equation =
        FusedEquation::compile(Expression::outputs({{"y", Expression::input("x") * Expression(3.0)}}).physicalOutputs(), 0);
    std::optional<StampedExecutionPlan> first(equation.stamp({{"x", x}}, stream));
    ASSERT_FALSE(first->getStages().empty());
    const std::shared_ptr<StampedEquation> kernel = first->getStages().front().kernel;
    ASSERT_NE(kernel, nullptr);
    const Tensor y = first->getOutputs().at("y");
    const StampedExecutionPlan second(first->getStages(), first->getOutputs(), stream);
    // Taken while both plans and the local pointer hold the kernel, so destroying the first plan
    // must lower it by exactly one.
    const long sharesWithBoth = kernel.use_count();

    first.reset();
    EXPECT_EQ(kernel.use_count(), sharesWithBoth - 1);
    // Writes into the tensor y taken from the first plan, which both plans share: 3 x {1, 2, 3,
    // 4}.
    second.runOn(stream);
    EXPECT_EQ(VexaTest::readTensor<float>(y), (std::vector<float>{3, 6, 9, 12}));
}

}  // namespace
