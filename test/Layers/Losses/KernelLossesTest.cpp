// The percentage-error and box-overlap losses, each one kernel launch per batch.
#include "DeepLearning/Implementation/Layers/Loss/BoxIouLoss.h"
#include "DeepLearning/Implementation/Layers/Loss/MeanAbsolutePercentageError.h"

#include "LossTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

using namespace VexaImplementation;
using namespace VexaTest;

// Labels below epsilon in magnitude are moved to ±epsilon (the loss is 100 |p - y'| / |y'|); loss and gradient
// magnitude stop at the cap.
TEST(MeanAbsolutePercentageError, FloorsTheDenominatorAndCapsLossAndGradient) {
    // The rows cover a zero label, errors of either sign, an exact hit and a positive label below
    // epsilon, so each branch of the formula has an element.
    const std::vector<float> p = {0.5f, 3.0f, -5.0f, 7.0f, 2.0f, 1.0f};
    const std::vector<float> y = {0.0f, 2.0f, -4.0f, 7.0f, 0.00005f, 1.5f};
    // Element 0 has its label floored to 1e-4, giving 100 * 0.4999 / 1e-4 = 499900, which stops at
    // 1000; element 2 is 100 * 1 / 4 = 25.
    const std::vector<float> loss = {1000.0f, 50.0f, 25.0f, 0.0f, 1000.0f, 100.0f / 3.0f};
    // The slope is 100 / |y'| with the sign of p - y', and 0 on an exact hit. Element 5 lies below
    // its label, hence -100 / 1.5, and element 0 would be 1e6 without the cap.
    const std::vector<float> gradient = {1000.0f, 50.0f, -25.0f, 0.0f, 1000.0f, -200.0f / 3.0f};
    for (const DataType predictionsType : {DataType::FP32, DataType::FP16}) {
        SCOPED_TRACE(static_cast<int>(predictionsType));
        MeanAbsolutePercentageError mape(DataType::FP32, 1e-4f, 1000.0f);
        CallLog log;
        ProbeLayer reader("rawLossReader", log);
        LossChain chain(mape, reader, uploadAs(predictionsType, {3, 2}, p), uploadAs(DataType::FP32, {3, 2}, y));
        EXPECT_EQ(mape.getBatchSize(), 3u);
        EXPECT_EQ(mape.getPredictionsPerExample(), 2u);
        chain.send(0);
        // expectNear scales this by 1 + |expected|, so an fp16 value near 1000 may be off by about
        // 2, where neighbouring fp16 values are 0.5 apart.
        const double tolerance = predictionsType == DataType::FP16 ? 2e-3 : 1e-5;
        expectNear(downloadAsFloat(mape.getLossOutput().value()), loss, tolerance, "loss");
        // The gradient is read where the predictions head receives it, which also covers the
        // hand-over between the layers.
        expectNear(downloadAsFloat(chain.predictionsHead.getErrorInput().value()), gradient, tolerance, "gradient");
    }
    // A cap of 0 means no cap, not a loss clamped to zero.
    MeanAbsolutePercentageError uncapped(DataType::FP32, 1e-4f, 0.0f);
    CallLog log;
    ProbeLayer reader("rawLossReader", log);
    // Integer labels are floored too: 0 becomes 1e-4, so the first row gives 100 * 2.9999 / 1e-4 =
    // 2999900.
    LossChain chain(uncapped, reader, uploadAs(DataType::FP32, {2, 1}, {3.0f, 6.0f}), uploadAs(DataType::UINT8, {2, 1}, {0, 4}));
    // Only the first row is valid. The second would give 100 * 2 / 4 = 50, so the expected 0 shows
    // that rows past the valid count are cleared.
    chain.send(1);
    expectNear(downloadAsFloat(uncapped.getLossOutput().value()), {2999900.0f, 0.0f}, 1e-5, "uncapped loss, partial batch");
}

TEST(MeanAbsolutePercentageError, ChecksItsLabelsEvenWhenInferenceOnly) {
    // Inference-only construction must not skip the shape check, because the loss value needs
    // matching labels even when no gradient is computed.
    for (const bool inferenceOnly : {false, true}) {
        MeanAbsolutePercentageError mape(DataType::FP32, 1e-4f, 1000.0f);
        mape.setConstructForInferenceOnly(inferenceOnly);
        CallLog log;
        ProbeLayer reader("rawLossReader", log);
        EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                      LossChain chain(mape, reader, gpuTensor(DataType::FP32, {4, 3}), gpuTensor(DataType::FP32, {2, 3}));
                                  }),
                                  "featureInputDimensions == labelDimensions"))
            << inferenceOnly;
    }
    // Both tensors are [4] and agree with each other, so the rank check is what has to refuse
    // them.
    MeanAbsolutePercentageError mape(DataType::FP32, 1e-4f, 1000.0f);
    CallLog log;
    ProbeLayer reader("rawLossReader", log);
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  LossChain chain(mape, reader, gpuTensor(DataType::FP32, {4}), gpuTensor(DataType::FP32, {4}));
                              }),
                              "featureInputDimensions.size() >= 2"));
}

namespace {

using Box = std::array<double, 4>;

/// The overlap losses of "xyxy" boxes in double, with a negligible stabiliser.
double boxLoss(BoxIouLoss::Kind kind, const Box &p, const Box &l) {
    const double pw = p[2] - p[0], ph = p[3] - p[1], lw = l[2] - l[0], lh = l[3] - l[1];
    // Clamping at zero matters for disjoint boxes: two negative extents would otherwise multiply
    // to a positive intersection.
    const double iw = std::max(0.0, std::min(p[2], l[2]) - std::max(p[0], l[0]));
    const double ih = std::max(0.0, std::min(p[3], l[3]) - std::max(p[1], l[1]));
    // The shared area is subtracted once because both box areas contain it. For the first test
    // pair, inter = 1, union = 4 + 4 - 1 = 7 and iou = 1/7. A union of zero would divide by zero,
    // so callers pass boxes with area.
    const double inter = iw * ih, unionArea = pw * ph + lw * lh - inter, iou = inter / unionArea;
    // Sides of the smallest box enclosing both, 3 by 3 for the first test pair.
    const double ew = std::max(p[2], l[2]) - std::min(p[0], l[0]), eh = std::max(p[3], l[3]) - std::min(p[1], l[1]);
    if (kind == BoxIouLoss::Kind::IOU)
        return 1 - iou;
    // The penalty is the share of the enclosing box that the union leaves empty, (9 - 7) / 9 for
    // the first pair.
    if (kind == BoxIouLoss::Kind::GIOU)
        return 1 - iou + (ew * eh - unionArea) / (ew * eh);
    const double dx = (p[0] + p[2] - l[0] - l[2]) / 2, dy = (p[1] + p[3] - l[1] - l[3]) / 2;
    // Squared centre distance over the squared enclosing diagonal, which is 2 / 18 for the first
    // pair. CIOU starts from this same value.
    double loss = 1 - iou + (dx * dx + dy * dy) / (ew * ew + eh * eh);
    if (kind == BoxIouLoss::Kind::CIOU) {
        const double v = 4 / (M_PI * M_PI) * std::pow(std::atan(lw / lh) - std::atan(pw / ph), 2);
        // The aspect term v is weighted by v / (1 - iou + v). Identical boxes would make this 0 /
        // 0, so the host formula must not be given a perfect match for CIOU.
        loss += v / (1 - iou + v) * v;
    }
    return loss;
}

}  // namespace

// Loss per box against the host formulas, the gradient against central differences of them,
// weighted by 0.5.
TEST(BoxIouLoss, EachKindMatchesTheHostFormulaAndItsDerivative) {
    // Within a pair no two edges compared by min or max coincide. A tie would put a kink there,
    // and a central difference would average the slopes of its two sides.
    const std::vector<Box> predictions = {Box{0, 0, 2, 2}, Box{0, 0, 4, 2}, Box{1, 1, 2, 3}};
    const std::vector<Box> labels = {Box{1, 1, 3, 3}, Box{1, 0.5, 3, 3}, Box{0.5, 0.5, 2.5, 2.5}};
    std::vector<float> p, l;
    for (size_t b = 0; b < predictions.size(); ++b)
        for (int k = 0; k < 4; ++k) {
            p.push_back(static_cast<float>(predictions[b][k]));
            l.push_back(static_cast<float>(labels[b][k]));
        }
    for (const BoxIouLoss::Kind kind : {BoxIouLoss::Kind::IOU, BoxIouLoss::Kind::GIOU, BoxIouLoss::Kind::DIOU, BoxIouLoss::Kind::CIOU}) {
        SCOPED_TRACE(static_cast<int>(kind));
        BoxIouLoss loss(kind, DataType::FP32, 1e-7f, 0.5f);
        CallLog log;
        ProbeLayer reader("rawLossReader", log);
        LossChain chain(loss, reader, uploadAs(DataType::FP32, {3, 4}, p), uploadAs(DataType::FP32, {3, 4}, l));
        EXPECT_EQ(loss.getLossOutput()->getDimensions(), (std::vector<uint64_t>{3, 1}));
        chain.send(0);
        std::vector<float> expectedLoss, expectedGradient;
        for (size_t b = 0; b < predictions.size(); ++b) {
            expectedLoss.push_back(static_cast<float>(0.5 * boxLoss(kind, predictions[b], labels[b])));
            for (int k = 0; k < 4; ++k) {
                // One coordinate moves at a time, so each quotient is a single partial derivative.
                // The CIOU weight is recomputed for both shifted boxes, so its own change is part
                // of the expected gradient.
                Box up = predictions[b], down = predictions[b];
                up[k] += 1e-6;
                down[k] -= 1e-6;
                // The boxes stay in double because a step of 1e-6 is only a few float spacings
                // near 1, and rounding would swamp the difference.
                expectedGradient.push_back(static_cast<float>(0.5 * (boxLoss(kind, up, labels[b]) - boxLoss(kind, down, labels[b])) / 2e-6));
            }
        }
        expectNear(downloadAsFloat(loss.getLossOutput().value()), expectedLoss, 1e-4, "loss");
        expectNear(downloadAsFloat(chain.predictionsHead.getErrorInput().value()), expectedGradient, 1e-3, "gradient");
    }
}

TEST(BoxIouLoss, ShapesTypesAndRefusals) {
    {
        BoxIouLoss loss(BoxIouLoss::Kind::IOU, DataType::FP16, 1e-7f, std::nullopt);
        CallLog log;
        ProbeLayer reader("rawLossReader", log);
        // No batch is sent here, so the zero-area boxes are never evaluated; only the shapes
        // matter.
        LossChain chain(loss, reader, uploadAs(DataType::FP16, {2, 3, 4}, std::vector<float>(24, 1.0f)),
                        uploadAs(DataType::FP32, {2, 3, 4}, std::vector<float>(24, 1.0f)));
        // Boxes are counted over the whole batch, 2 * 3 = 6, while the loss keeps [batch, boxes]
        // and drops the coordinate axis.
        EXPECT_EQ(loss.getNumBoxes(), 6u);
        EXPECT_EQ(loss.getLossOutput()->getDimensions(), (std::vector<uint64_t>{2, 3}));
    }
    struct Refusal {
        std::vector<uint64_t> dims;
        DataType labelType;
        float eps;
        std::string text;
    };
    // Each row breaks one rule. In {8, 4, 2} the 4 is present but not last, so it does not count
    // as the coordinate axis.
    for (const Refusal &c : std::vector<Refusal>{
             {{8, 5}, DataType::FP32, 1e-7f, "BoxIouLoss predictions must have physical dimensions [batch, 4] or [batch, boxes, 4]."},
             {{8, 4, 2}, DataType::FP32, 1e-7f, "BoxIouLoss predictions must have physical dimensions [batch, 4] or [batch, boxes, 4]."},
             {{8, 4}, DataType::INT32, 1e-7f, "Unsupported BoxIouLoss labels dtype: "},
             {{8, 4}, DataType::FP32, 0.0f, "Vexa check failed: eps > 0.0f"}}) {
        SCOPED_TRACE(c.text);
        // Built outside the captured lambda, so the constructor has to accept even eps = 0; the
        // refusal comes while the chain is set up.
        BoxIouLoss loss(BoxIouLoss::Kind::GIOU, DataType::FP32, c.eps, std::nullopt);
        CallLog log;
        ProbeLayer reader("rawLossReader", log);
        EXPECT_TRUE(startsWith(thrownText([&] { LossChain chain(loss, reader, gpuTensor(DataType::FP32, c.dims), gpuTensor(c.labelType, c.dims)); }),
                               c.text));
    }
    // The weight, unlike eps, is checked by the constructor itself, so no chain is needed.
    EXPECT_EQ(thrownText([] { BoxIouLoss(BoxIouLoss::Kind::CIOU, DataType::FP32, 1e-7f, std::nanf("")); }),
              "Loss weight must be finite.");
}
