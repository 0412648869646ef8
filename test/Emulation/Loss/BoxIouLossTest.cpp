// The IoU-family box losses and their forward-mode gradients on the worked examples.
#include "LossTestSupport.h"

#include "Utilities/TensorOperations/Loss/BoxIouLoss.h"

namespace LossTest {
namespace {

// Runs the box loss on one pair of boxes at a time and compares loss and gradient with worked
// values. A case holds each box as two opposite corners, and its gradient follows the four
// prediction coordinates in order. Every case runs with a gradient and again without, and a last
// run repeats the first one in fp16.
struct BoxCase {
    std::vector<float> prediction, label;
    BoxIouLossKind kind;
    float loss;
    std::vector<float> gradient;
};

TEST_F(LossFixture, BoxIouLossesAndGradientsOfTheWorkedExamples) {
    // The first boxes share 1 of a union of 7, so the loss is 1 - 1/7 = 0.857143; GIOU adds (9 -
    // 7) / 9 for the enclosing box of 9. Where edges coincide, as x1 = 0 in the third case, the
    // prediction's edge counts as the one that moves: the overlap changes by 2 per unit while the
    // union stays 8, giving 2 / 8 = 0.25.
    const BoxCase cases[] = {
        {{0, 0, 2, 2}, {1, 1, 3, 3}, BoxIouLossKind::IOU, 0.857143f, {-2.f / 49, -2.f / 49, -6.f / 49, -6.f / 49}},
        {{0, 0, 2, 2}, {1, 1, 3, 3}, BoxIouLossKind::GIOU, 1.079365f, {-0.0778534f, -0.0778534f, -0.233560f, -0.233560f}},
        {{0, 0, 4, 2}, {0, 0, 2, 2}, BoxIouLossKind::IOU, 0.5f, {0.25f, 0.125f, 0.125f, -0.125f}},
        {{0, 0, 4, 2}, {0, 0, 2, 2}, BoxIouLossKind::GIOU, 0.5f, {0, -0.125f, 0.125f, 0.125f}},
        {{0, 0, 4, 2}, {0, 0, 2, 2}, BoxIouLossKind::DIOU, 0.55f, {0.32f, 0.135f, 0.155f, -0.135f}},
        {{0, 0, 4, 2}, {0, 0, 2, 2}, BoxIouLossKind::CIOU, 0.553248f, {0.314620f, 0.142014f, 0.158133f, -0.142014f}},
        {{0, 0, 1, 1}, {2, 2, 3, 3}, BoxIouLossKind::DIOU, 1.444444f, {0.0370370f, 0.0370370f, -0.111111f, -0.111111f}},
        {{0, 0, 1, 1}, {2, 2, 3, 3}, static_cast<BoxIouLossKind>(7), 1.0f, {0, 0, 0, 0}},
    };
    for (const BoxCase &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        DeviceBuffer<float> labels(c.label), predictions(c.prediction), loss(1), gradient(4);
        // Labels go before predictions here, the reverse of the order in BoxCase.
        launchBoxIouLoss<float, float, float>(labels.get(), predictions.get(), loss.get(), gradient.get(), 1, c.kind,
                                              1e-7f, true, 1.0f, std::nullopt, stream);
        EXPECT_NEAR(loss.read()[0], c.loss, 2e-6f);
        const std::vector<float> g = gradient.read();
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(g[k], c.gradient[k], 2e-6f) << k;
        // Without the gradient the scalar formula gives the same loss; a weight scales both.
        DeviceBuffer<float> scalarLoss(1);
        launchBoxIouLoss<float, float, float>(labels.get(), predictions.get(), scalarLoss.get(), nullptr, 1, c.kind,
                                              1e-7f, false, 1.0f, 0.5f, stream);
        EXPECT_NEAR(scalarLoss.read()[0], 0.5f * c.loss, 2e-6f);
    }
    // fp16 boxes and outputs: the fp32 results rounded.
    DeviceBuffer<__half> labels(halves({1, 1, 3, 3})), predictions(halves({0, 0, 2, 2})), loss(1), gradient(4);
    launchBoxIouLoss<__half, __half, __half>(labels.get(), predictions.get(), loss.get(), gradient.get(), 1,
                                             BoxIouLossKind::IOU, 1e-7f, true, 1.0f, std::nullopt, stream);
    EXPECT_EQ(asFloat(loss.read()[0]), __half2float(__float2half_rn(0.857143f)));
    EXPECT_EQ(asFloat(gradient.read()[2]), __half2float(__float2half_rn(-6.f / 49)));
}

}  // namespace
}  // namespace LossTest
