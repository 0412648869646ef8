/*
 * Compares the CrossEntropy layer on the GPU with loss and gradient values computed on the host. A
 * LossChain connects predictions and labels to the loss and the loss to a reader or a LossShaper,
 * send() runs a batch with a given valid count, and the results are downloaded and compared within
 * a tolerance. Shape errors are raised while the chain is being connected, so the refusal tests
 * build it inside thrownText and send nothing. Fixed probabilities and targets from the helpers
 * make the expected numbers reproducible.
 */
#include "DeepLearning/Implementation/Layers/Loss/CrossEntropy.h"
#include "DeepLearning/Implementation/Layers/Loss/LossShaper.h"

#include "LossTestSupport.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace VexaImplementation;
using namespace VexaTest;

namespace {

constexpr uint32_t kRows = 5, kClasses = 4;

/// Softmax-like rows: positive, summing to 1.
std::vector<float> probabilities() {
    std::vector<float> values(kRows * kClasses);
    for (uint32_t r = 0; r < kRows; ++r) {
        float sum = 0.0f;
        // The inner assignment stores the value and the outer one adds it up. Row 0 gives 1.0,
        // 2.3, 3.6 and 2.0 with sum 8.9, so its first probability is about 0.112. Raw values lie
        // between 1 and 3.9, which keeps the probabilities well above zero and their logarithms
        // finite.
        for (uint32_t c = 0; c < kClasses; ++c)
            sum += values[r * kClasses + c] = 1.0f + std::fmod(3.7f * r + 1.3f * c, 2.9f);
        for (uint32_t c = 0; c < kClasses; ++c)
            values[r * kClasses + c] /= sum;
    }
    return values;
}

// Rows 0 to 4 get classes 1, 0, 3, 2 and 1, so each class is a target at least once and
// neighbouring rows differ.
uint32_t targetOf(uint32_t row) { return (row * 3 + 1) % kClasses; }

enum class LabelKind { OneHot, IndexFlat, IndexColumn };

// One configuration of the sweep. An empty weight means the loss is built without one, and
// validRows is the count passed to send().
struct CrossEntropyCase {
    DataType predictions, loss;
    LabelKind labels;
    DataType labelType;
    std::optional<float> weight;
    uint32_t validRows;
};

// Text for the failure trace. The label type is left out; the three hand-written cases can still
// be told from the generated ones by their valid counts.
std::string describe(const CrossEntropyCase &c) {
    const auto name = [](DataType t) { return t == DataType::FP16 ? "fp16" : t == DataType::FP32 ? "fp32" : "int"; };
    return std::string("predictions ") + name(c.predictions) + ", loss " + name(c.loss) + ", labels " +
           (c.labels == LabelKind::OneHot ? "one-hot" : c.labels == LabelKind::IndexFlat ? "index [B]" : "index [B,1]") +
           ", weight " + (c.weight ? std::to_string(*c.weight) : "none") + ", valid " + std::to_string(c.validRows);
}

}  // namespace

// The raw loss is -y ln p per element and the gradient p - y, both times the weight, zero from the
// valid count on; BATCH shaping gives the mean over valid examples of their summed loss.
TEST(CrossEntropy, MatchesTheHostReferenceAcrossTypesLabelKindsWeightsAndPartialBatches) {
    std::vector<CrossEntropyCase> cases;
    // Two prediction types, two loss types and two weights with three label kinds each give 24
    // cases. The flat index labels run with 3 of 5 rows valid, so the partial batch is covered for
    // each combination of types and weight.
    for (DataType predictions : {DataType::FP16, DataType::FP32})
        for (DataType loss : {DataType::FP16, DataType::FP32})
            for (std::optional<float> weight : {std::optional<float>(), std::optional<float>(0.5f)}) {
                cases.push_back({predictions, loss, LabelKind::OneHot, DataType::FP32, weight, kRows});
                cases.push_back({predictions, loss, LabelKind::IndexFlat, DataType::UINT8, weight, 3});
                cases.push_back({predictions, loss, LabelKind::IndexColumn, DataType::UINT8, weight, kRows});
            }
    // These vary the label type, which the sweep ties to the label kind, together with further
    // valid counts.
    cases.push_back({DataType::FP32, DataType::FP32, LabelKind::OneHot, DataType::FP16, 0.5f, 2});
    cases.push_back({DataType::FP32, DataType::FP32, LabelKind::OneHot, DataType::UINT8, std::nullopt, 4});
    cases.push_back({DataType::FP32, DataType::FP32, LabelKind::IndexFlat, DataType::UINT32, 2.0f, 1});

    const std::vector<float> p = probabilities();
    for (const CrossEntropyCase &c : cases) {
        SCOPED_TRACE(describe(c));
        // The layer sees predictions already rounded to their own type, so the reference has to
        // start from the same rounded values; otherwise the FP16 cases would also measure the
        // upload's rounding error.
        const std::vector<float> pSeen = roundedTo(c.predictions, p);
        std::vector<float> oneHot(kRows * kClasses, 0.0f), indices;
        for (uint32_t r = 0; r < kRows; ++r) {
            // Both label forms are built from the same targets, so one reference serves the
            // one-hot and the index cases.
            oneHot[r * kClasses + targetOf(r)] = 1.0f;
            indices.push_back(static_cast<float>(targetOf(r)));
        }
        const bool index = c.labels != LabelKind::OneHot;
        Tensor labels = index ? uploadAs(c.labelType, c.labels == LabelKind::IndexFlat ? std::vector<uint64_t>{kRows}
                                                                                       : std::vector<uint64_t>{kRows, 1},
                                         indices)
                              : uploadAs(c.labelType, {kRows, kClasses}, oneHot);
        CrossEntropy loss(CrossEntropyLossType::CATEGORICAL, c.loss, index, c.weight);
        LossShaper shaper(LossShaper::OutputLossType::BATCH);
        LossChain chain(loss, shaper, uploadAs(c.predictions, {kRows, kClasses}, p), labels);
        // Known from the connection alone, before a batch is sent.
        EXPECT_EQ(loss.getBatchSize(), kRows);
        EXPECT_EQ(loss.getNumClasses(), kClasses);
        chain.send(c.validRows);

        const float w = c.weight.value_or(1.0f);
        std::vector<float> rawLoss(kRows * kClasses, 0.0f), gradient(kRows * kClasses, 0.0f);
        double batchLoss = 0.0;
        // Stops at the valid rows: with 3 of them 12 of the 20 elements are filled, and the rest
        // keep the zeros they were created with, which the layer must match.
        for (uint32_t e = 0; e < c.validRows * kClasses; ++e) {
            // Row 0 has target 1 with p = 2.3 / 8.9 = 0.258. With weight 0.5 its raw loss is 1.353
            // * 0.5 = 0.677 and its gradient (0.258 - 1) * 0.5 = -0.371. The other classes of the
            // row have loss 0 but a positive gradient.
            rawLoss[e] = -oneHot[e] * std::log(pSeen[e]) * w;
            gradient[e] = (pSeen[e] - oneHot[e]) * w;
            batchLoss += rawLoss[e];
        }
        // Half precision on either side limits the result, so a single FP16 type is enough to need
        // the wider tolerance.
        const double tolerance = c.predictions == DataType::FP16 || c.loss == DataType::FP16 ? 4e-3 : 1e-5;
        expectNear(downloadAsFloat(loss.getLossOutput().value()), rawLoss, tolerance, "raw loss");
        expectNear(downloadAsFloat(chain.predictionsHead.getErrorInput().value()), gradient, tolerance, "gradient");
        expectNear(downloadAsFloat(shaper.getFeatureOutput().value()), {static_cast<float>(batchLoss / c.validRows)},
                   tolerance, "batch loss");
        // The shaped loss must keep the configured loss type, even where the predictions have the
        // other one.
        EXPECT_EQ(shaper.getFeatureOutput()->getDataType(), c.loss);
    }
}

TEST(CrossEntropy, BinaryTakesOneProbabilityPerExample) {
    const std::vector<float> p = {0.9f, 0.2f, 0.6f, 0.3f}, y = {1.0f, 0.0f, 0.0f, 1.0f};
    // A flat batch and a batch with a trailing dimension of 1 must give the same four examples.
    for (const std::vector<uint64_t> &dims : {std::vector<uint64_t>{4}, std::vector<uint64_t>{4, 1}}) {
        SCOPED_TRACE(dims.size());
        CrossEntropy loss(CrossEntropyLossType::BINARY, DataType::FP32, false, std::nullopt);
        CallLog log;
        ProbeLayer rawLossReader("rawLossReader", log);
        LossChain chain(loss, rawLossReader, uploadAs(DataType::FP32, dims, p), uploadAs(DataType::FP32, dims, y));
        // A valid count of 0 stands for the whole batch: the values expected below are nonzero for
        // all four examples.
        chain.send(0);
        EXPECT_EQ(loss.getBatchSize(), 4u);
        std::vector<float> rawLoss, gradient;
        for (size_t i = 0; i < p.size(); ++i) {
            // For p = 0.9 and y = 1 the loss is -ln 0.9 = 0.105 and the gradient -0.1; for p = 0.2
            // and y = 0 they are -ln 0.8 = 0.223 and 0.2.
            rawLoss.push_back(y[i] > 0 ? -std::log(p[i]) : -std::log(1.0f - p[i]));
            gradient.push_back(p[i] - y[i]);
        }
        expectNear(downloadAsFloat(loss.getLossOutput().value()), rawLoss, 1e-5, "raw loss");
        expectNear(downloadAsFloat(chain.predictionsHead.getErrorInput().value()), gradient, 1e-5, "gradient");
        EXPECT_EQ(loss.getType(), "CrossEntropy (Binary)");
    }
}

// An inference-only loss writes no gradient; its labels are still checked, since infer reads them.
TEST(CrossEntropy, InferenceOnlyWritesNoGradientAndStillChecksItsLabels) {
    const std::vector<float> p = probabilities();
    std::vector<float> oneHot(kRows * kClasses, 0.0f);
    for (uint32_t r = 0; r < kRows; ++r)
        oneHot[r * kClasses + targetOf(r)] = 1.0f;
    {
        CrossEntropy loss(CrossEntropyLossType::CATEGORICAL, DataType::FP32, false, std::nullopt);
        // Set before the chain connects the layer, because the missing error output checked below
        // is decided by then.
        loss.setConstructForInferenceOnly(true);
        CallLog log;
        ProbeLayer reader("rawLossReader", log);
        LossChain chain(loss, reader, uploadAs(DataType::FP32, {kRows, kClasses}, p),
                        uploadAs(DataType::FP32, {kRows, kClasses}, oneHot));
        EXPECT_FALSE(loss.getErrorOutput().has_value());
        chain.send(0);
        const std::vector<float> rawLoss = downloadAsFloat(loss.getLossOutput().value());
        // The index needs no row offset because this is row 0.
        EXPECT_NEAR(rawLoss[targetOf(0)], -std::log(p[targetOf(0)]), 1e-5);
        // The predictions head writes to the chain's own log, not to the local one given to the
        // reader.
        EXPECT_EQ(std::count(chain.log.entries.begin(), chain.log.entries.end(), "predictions.backProp"), 0);
    }
    // The first shape has one row too few, the second the right rows but 2 classes instead of 4.
    for (const std::vector<uint64_t> &labelDims : {std::vector<uint64_t>{kRows - 1, kClasses}, std::vector<uint64_t>{kRows, 2}}) {
        CrossEntropy loss(CrossEntropyLossType::CATEGORICAL, DataType::FP32, false, std::nullopt);
        loss.setConstructForInferenceOnly(true);
        CallLog log;
        ProbeLayer reader("rawLossReader", log);
        EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                      LossChain chain(loss, reader, uploadAs(DataType::FP32, {kRows, kClasses}, p),
                                                      uploadAs(DataType::FP32, labelDims, std::vector<float>(
                                                                                              labelDims[0] * labelDims[1])));
                                  }),
                                  "featureInputDimensions == labelDimensions"));
    }
}

TEST(CrossEntropy, RefusesBadConfigurationsAndShapes) {
    EXPECT_EQ(thrownText([] { CrossEntropy(CrossEntropyLossType::CATEGORICAL, DataType::FP32, false, std::nanf("")); }),
              "Loss weight must be finite.");
    // Binary loss takes one probability per example, so there is no class for an index to select.
    EXPECT_TRUE(isFailedCheck(thrownText([] { CrossEntropy(CrossEntropyLossType::BINARY, DataType::FP32, true, std::nullopt); }),
                              "!(crossEntropyLossType == CrossEntropyLossType::BINARY && indexLabels == true)"));
    // The cast produces a value that is neither of the two accepted types, which the constructor
    // must reject itself since the language lets it through.
    EXPECT_TRUE(isFailedCheck(
        thrownText([] { CrossEntropy(static_cast<CrossEntropyLossType>(106), DataType::FP32, false, std::nullopt); }),
        "crossEntropyLossType == CrossEntropyLossType::BINARY || crossEntropyLossType == CrossEntropyLossType::CATEGORICAL"));
    EXPECT_FALSE(CrossEntropy(CrossEntropyLossType::CATEGORICAL, DataType::FP32, false, 1.0f).getLossWeight().has_value())
        << "a weight of exactly 1 is no weight";
    EXPECT_EQ(CrossEntropy(CrossEntropyLossType::CATEGORICAL, DataType::FP32, false, 0.5f).getLossWeight(), 0.5f);

    // Rows and classes each fit 32 bits but their product does not.
    CrossEntropy::checkKernelElementCount(65536, 65535);
    // 65536 * 65535 = 4294901760 still fits below 4294967295, so the call above must not throw.
    // One more class gives 4295032832, which in 32 bits would wrap to 65536 and look harmless.
    EXPECT_TRUE(isFailedCheck(thrownText([] { CrossEntropy::checkKernelElementCount(65536, 65537); }),
                              "!wraps && elementCount <= std::numeric_limits<uint32_t>::max()"));

    // Shapes for one refused connection, with the text of the check expected to fail. Naming the
    // check makes sure a case is not refused for some other reason.
    struct ShapeCase {
        CrossEntropyLossType type;
        bool indexLabels;
        std::vector<uint64_t> predictions, labels;
        std::string failedCheck;
    };
    const std::vector<ShapeCase> shapeCases = {
        {CrossEntropyLossType::BINARY, false, {4, 2}, {4, 2}, "oneDimension || twoDimensionsSecondIsSingleton"},
        {CrossEntropyLossType::CATEGORICAL, false, {4, 1}, {4, 1}, "featureInputDimensions.back() > 1"},
        {CrossEntropyLossType::CATEGORICAL, false, {4}, {4}, "featureInputDimensions.size() >= 2"},
        {CrossEntropyLossType::CATEGORICAL, true, {4, 3}, {4, 2},
         "sparseLabelDimensionsMatchFeaturePrefix(labelDimensions, featureInputDimensions)"},
        {CrossEntropyLossType::CATEGORICAL, false, {4, 3}, {4, 1}, "featureInputDimensions == labelDimensions"},
    };
    for (const ShapeCase &c : shapeCases) {
        SCOPED_TRACE(c.failedCheck);
        CrossEntropy loss(c.type, DataType::FP32, c.indexLabels, std::nullopt);
        CallLog log;
        ProbeLayer reader("rawLossReader", log);
        // The uploads need as many values as their shape has elements, for example 4 * 3 = 12.
        // Zeros will do, because the shapes are refused before a batch is sent.
        uint64_t predictionElements = 1, labelElements = 1;
        for (uint64_t d : c.predictions)
            predictionElements *= d;
        for (uint64_t d : c.labels)
            labelElements *= d;
        const DataType labelType = c.indexLabels ? DataType::UINT8 : DataType::FP32;
        EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                      LossChain chain(loss, reader,
                                                      uploadAs(DataType::FP32, c.predictions, std::vector<float>(predictionElements)),
                                                      uploadAs(labelType, c.labels, std::vector<float>(labelElements)));
                                  }),
                                  c.failedCheck));
    }
}

// Predictions {2, 3, 4} count as 2 * 3 = 6 rows of 4 classes, and the index labels have the
// leading shape {2, 3} without the class dimension.
TEST(CrossEntropy, RowsFoldEveryLeadingDimension) {
    CrossEntropy loss(CrossEntropyLossType::CATEGORICAL, DataType::FP32, true, std::nullopt);
    CallLog log;
    ProbeLayer reader("rawLossReader", log);
    LossChain chain(loss, reader, uploadAs(DataType::FP32, {2, 3, 4}, std::vector<float>(24, 0.25f)),
                    uploadAs(DataType::UINT8, {2, 3}, std::vector<float>(6, 1.0f)));
    EXPECT_EQ(loss.getBatchSize(), 6u);
    EXPECT_EQ(loss.getNumClasses(), 4u);
    EXPECT_EQ(loss.getType(), "CrossEntropy (Categorical)");
}
