// The CTC corrections: all-blank results for empty targets, cost and gradient scaling, clearing past
// each input length.
#include "LossTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/Loss/CtcLossScale.h"

#include <cmath>

namespace LossTest {
namespace {

using namespace VexaImplementation;

// Launches the two CTC correction kernels on small device buffers and reads costs and gradients
// back for comparison on the host. The outputs start at values the kernels would not produce, such
// as 7 for costs and 9 for gradients, so an element left alone can be told from one that was
// rewritten. Gradients are indexed by example, then step, then class. The closing checks pass null
// pointers to show when a launch looks at its arguments.
TEST_F(LossFixture, EmptyTargetsGetTheAllBlankCostAndGradient) {
    constexpr uint32_t batch = 3, steps = 4, classes = 5;
    // Example 0: empty target, input length 3; example 1: non-empty (untouched); example 2: empty
    // target with a negative input length (every step counts).
    DeviceBuffer<float> activations(std::vector<float>(batch * steps * classes, 0.5f));
    DeviceBuffer<int32_t> labelLengths(std::vector<int32_t>{0, 2, 0});
    DeviceBuffer<int32_t> inputLengths(std::vector<int32_t>{3, 4, -1});
    DeviceBuffer<float> costs(std::vector<float>(batch, 7.0f));
    DeviceBuffer<float> gradients(std::vector<float>(batch * steps * classes, 9.0f));
    launchCorrectCtcEmptyTargetRows(activations.get(), labelLengths.get(), inputLengths.get(), costs.get(),
                                    gradients.get(), batch, steps, classes, stream);
    const std::vector<float> cost = costs.read(), gradient = gradients.read();
    // Equal activations give each of the 5 classes probability 0.2, so a blank costs log 5 per
    // step: three steps give about 4.83, four give about 6.44.
    EXPECT_NEAR(cost[0], 3 * std::log(5.0f), 1e-5f);
    EXPECT_EQ(cost[1], 7.0f);
    EXPECT_NEAR(cost[2], 4 * std::log(5.0f), 1e-5f);
    for (uint32_t t = 0; t < steps; ++t)
        for (uint32_t c = 0; c < classes; ++c) {
            // The gradient is the softmax minus one at the blank, class 0: 0.2 - 1 = -0.8 there
            // and 0.2 elsewhere. Step 3 lies past input length 3 and must become 0.
            const float expected = t < 3 ? (c == 0 ? 0.2f - 1.0f : 0.2f) : 0.0f;
            EXPECT_NEAR(gradient[t * classes + c], expected, 1e-6f);
            // Adding steps to t moves the index on to example 1, whose target is not empty.
            EXPECT_EQ(gradient[(steps + t) * classes + c], 9.0f);
        }
}

TEST_F(LossFixture, ScalingMultipliesCostsAndClearsGradientsPastTheInputLength) {
    constexpr uint32_t batch = 2, steps = 3, classes = 2;
    DeviceBuffer<float> costs(std::vector<float>{2.0f, 4.0f, 8.0f});
    DeviceBuffer<float> gradients(std::vector<float>(batch * steps * classes, 1.0f));
    DeviceBuffer<int32_t> inputLengths(std::vector<int32_t>{1, 3});
    launchScaleCtcLossOutputs(costs.get(), gradients.get(), inputLengths.get(), batch, steps, classes, 2, true, 0.5f,
                              1.0f, stream);
    // The two scaled costs are halved, while the third element, beyond the batch of 2, must keep
    // its 8.
    EXPECT_EQ(costs.read(), (std::vector<float>{1.0f, 2.0f, 8.0f}));
    const std::vector<float> gradient = gradients.read();
    for (uint32_t i = 0; i < gradient.size(); ++i) {
        // Undoes the flat layout: i = 7 gives b = 7 / 6 = 1 and t = (7 / 2) % 3 = 0, the first
        // step of example 1.
        const uint32_t b = i / (steps * classes), t = (i / classes) % steps;
        EXPECT_EQ(gradient[i], t < (b == 0 ? 1u : 3u) ? 1.0f : 0.0f) << i;
    }
    // A cost scale of 1 launches nothing and checks nothing.
    EXPECT_NO_THROW(launchScaleCtcLossOutputs(nullptr, nullptr, nullptr, 1, 1, 1, 5, false, 1.0f, 1.0f, stream));
    EXPECT_TRUE(VexaTest::isFailedCheck(VexaTest::thrownText([&] {
                                            launchCorrectCtcEmptyTargetRows(nullptr, nullptr, nullptr, nullptr,
                                                                            nullptr, 1, 1, 2, stream);
                                        }),
                                        "activations != nullptr"));
}

}  // namespace
}  // namespace LossTest
