// Losses and shapers placed on the emulated GPU: the shaper's reductions against a long-double host
// reference, and the cross entropy's loss and the gradient that reaches the layer producing its
// predictions, in the one-layer form and through its shaper.
#include "DeepLearning/Api/Layers/Loss/CategoricalCrossEntropy.h"
#include "DeepLearning/Api/Layers/Loss/LossShaper.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Implementation/Layers/Loss/CrossEntropy.h"
#include "DeepLearning/Implementation/Layers/Loss/SparseCategoricalCrossEntropyWithLogits.h"

#include "Placement/PlacementTestLayers.h"
#include "StampedRun.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Vexa;
using ApiLossesTest::hostFloats;
using ApiLossesTest::StampedRun;
using VexaImplementation::DataType;

namespace {

// `dims` describes one example without the batch, so {3, 4} here is fed as {batch, 3, 4}. Class
// labels override the type with UINT8.
Tensor input(Network &network, const std::string &name, std::vector<uint64_t> dims, DataType type = DataType::FP32) {
    return NetworkInput::Builder().network(network).name(name).dimensions(dims).dataType(type).build().getFeatureOutput().value();
}

void output(Network &network, const std::string &name, const Tensor &tensor) {
    NetworkOutput::Builder().network(network).name(name).inputTensor(tensor).dataType(DataType::FP32).build();
}

/// Whether `actual` is within two units in the last place of the fp32 rounding of `reference`: the
/// reduction accumulates in fp32 and the means round once more when divided by the batch.
void expectWithinTwoUlp(float actual, long double reference, const std::string &what) {
    // The unit is the gap from the rounded magnitude to the next larger float; taking the
    // magnitude first makes negative values behave like positive ones. For a reference of 12 the
    // gap is 2^-20, so an error of about 1.9e-6 passes. The difference is measured against the
    // unrounded reference.
    const float rounded = static_cast<float>(reference);
    const float ulp = std::nextafter(std::fabs(rounded), INFINITY) - std::fabs(rounded);
    EXPECT_LE(std::fabs(static_cast<long double>(actual) - reference), 2.0L * static_cast<long double>(ulp))
        << what << ": " << actual << " vs " << static_cast<double>(reference);
}

/// Deterministic scores in (0, 2).
float valueAt(size_t i) { return 1.0f + 0.9f * std::sin(0.37f * static_cast<float>(i) + 0.11f); }

}  // namespace

// One raw input feeds three shapers, so a single run checks three different reductions of the same
// values.
TEST(LossShaperOnGpu, SumsMatchALongDoubleReference) {
    // With one example the batch mean equals the plain sum. 7 and 65 are not powers of two, so
    // dividing by them generally rounds, which is where the extra unit of tolerance is needed.
    for (const uint32_t batch : {1u, 7u, 65u}) {
        SCOPED_TRACE(batch);
        Network network("shapers");
        const Tensor raw = input(network, "raw", {3, 4});
        output(network, "batch", LossShaper::Builder().network(network).lossInput(raw).reportsBatchLoss().build().getLossOutput());
        output(network, "per_example",
               LossShaper::Builder().network(network).lossInput(raw).reportsPerExampleLoss().build().getLossOutput());
        output(network, "per_output",
               LossShaper::Builder().network(network).lossInput(raw).reportsPerOutputLoss().build().getLossOutput());
        // Each example has 3 * 4 = 12 values, and element e of example b sits at b * 12 + e. The
        // reference loops below rely on this layout.
        std::vector<float> values(batch * 12);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = valueAt(i);

        StampedRun run(network, batch, false);
        run.send({{"raw", hostFloats({batch, 3, 4}, values)}});
        // The references add up the very floats that are sent to the device, so a difference comes
        // from the reduction and not from the inputs.
        long double total = 0;
        std::vector<long double> perExample(batch, 0), perOutput(12, 0);
        for (uint32_t b = 0; b < batch; ++b)
            for (uint32_t e = 0; e < 12; ++e) {
                total += values[b * 12 + e];
                perExample[b] += values[b * 12 + e];
                perOutput[e] += values[b * 12 + e];
            }
        // The batch and per-output shapes are means over the batch's examples.
        const std::vector<float> batchLoss = run.output("batch"), exampleLoss = run.output("per_example"),
                                 outputLoss = run.output("per_output");
        // The sizes show which dimensions each shape removes: the batch loss drops all of them,
        // the per-example loss keeps the batch, and the per-output loss keeps the 12 elements.
        // They are asserted because the checks below index into the vectors.
        ASSERT_EQ(batchLoss.size(), 1u);
        ASSERT_EQ(exampleLoss.size(), batch);
        ASSERT_EQ(outputLoss.size(), 12u);
        // The divisor is the number of examples, not of values: at batch 65 the sum of 780 values
        // is divided by 65.
        expectWithinTwoUlp(batchLoss[0], total / batch, "batch");
        // A per-example loss is a plain sum over its 12 elements, with no division.
        for (uint32_t b = 0; b < batch; ++b)
            expectWithinTwoUlp(exampleLoss[b], perExample[b], "example " + std::to_string(b));
        for (uint32_t e = 0; e < 12; ++e)
            expectWithinTwoUlp(outputLoss[e], perOutput[e] / batch, "output " + std::to_string(e));
    }
}

// Probabilities reach the loss through a copy layer, so that the gradient the loss sends back is
// seen where a trained layer would receive it.
TEST(CategoricalCrossEntropyOnGpu, OneHotLabelsOverSoftmaxProbabilities) {
    constexpr uint32_t kBatch = 4, kClasses = 5;
    PlacementTest::Graph graph;
    const Tensor x = graph.input("probabilities", {kClasses});
    const Tensor labels = graph.input("labels", {kClasses});
    const Tensor probabilities = graph.relay(x, false, true);
    // `softmaxAddedToNetwork` declares that the predictions are already softmax probabilities. The
    // gradient expected further down is therefore p - y, the one with respect to the logits before
    // that softmax, and not -y / p.
    const CategoricalCrossEntropy loss = CategoricalCrossEntropy::Builder()
                                             .network(graph.network)
                                             .predictions(probabilities)
                                             .labels(labels)
                                             .softmaxAddedToNetwork()
                                             .reportsRawLoss()
                                             .build();
    graph.output("loss", loss.getLoss());

    std::vector<float> p(kBatch * kClasses), y(kBatch * kClasses, 0.0f);
    // valueAt is positive, so dividing by the row sum gives a valid distribution with no zero
    // entry, and the logarithm in the reference stays finite.
    for (uint32_t b = 0; b < kBatch; ++b) {
        float sum = 0;
        for (uint32_t c = 0; c < kClasses; ++c)
            sum += p[b * kClasses + c] = valueAt(b * kClasses + c);
        for (uint32_t c = 0; c < kClasses; ++c)
            p[b * kClasses + c] /= sum;
        // The labelled classes are 1, 3, 0 and 2 for the four examples, all different, so a label
        // read from the wrong row would show.
        y[b * kClasses + (b * 2 + 1) % kClasses] = 1.0f;
    }
    StampedRun run(graph.network, kBatch, true, {loss.getRawLoss()});
    auto *producer = ApiLossesTest::findLayer<PlacementTest::BindingCopyLayer>(run.stamp());
    ASSERT_NE(producer, nullptr);
    auto *physical = ApiLossesTest::findLayer<VexaImplementation::CrossEntropy>(run.stamp());
    ASSERT_NE(physical, nullptr);
    // One-hot labels must select the form of the layer that takes a whole label distribution, not
    // the one that takes class indices.
    EXPECT_FALSE(physical->hasIndexLabels());
    EXPECT_EQ(physical->getCrossEntropyLossType(), CrossEntropyLossType::CATEGORICAL);
    run.send({{"probabilities", hostFloats({kBatch, kClasses}, p)}, {"labels", hostFloats({kBatch, kClasses}, y)}});

    const std::vector<float> rawLoss = run.output("loss");
    // The raw loss keeps one value per class, so 4 * 5 = 20 values come back instead of one per
    // example.
    ASSERT_EQ(rawLoss.size(), p.size());
    ASSERT_TRUE(producer->boundErrorInput.has_value());
    // A single batch was sent, so the producer must have run its backward from the bound gradient
    // exactly once.
    EXPECT_EQ(producer->backwardsFromBoundInput, 1);
    const std::vector<float> gradient = VexaTest::readTensor<float>(producer->boundErrorInput.value());
    // For an unlabelled class the expected loss is 0 while the gradient is p itself, so both kinds
    // of entry are covered.
    for (size_t i = 0; i < p.size(); ++i) {
        EXPECT_NEAR(rawLoss[i], -y[i] * std::log(p[i]), 1e-6) << i;
        EXPECT_NEAR(gradient[i], p[i] - y[i], 1e-6) << i;
    }
}

TEST(CategoricalCrossEntropyOnGpu, ClassIndexLabelsOverLogitsReportTheBatchMean) {
    constexpr uint32_t kBatch = 3, kClasses = 4;
    PlacementTest::Graph graph;
    const Tensor x = graph.input("logits", {kClasses});
    // Built directly with one value per example: the label is a class index, not a vector of
    // kClasses entries.
    const Tensor labels = NetworkInput::Builder()
                              .network(graph.network)
                              .name("labels")
                              .dimensions({1})
                              .dataType(DataType::UINT8)
                              .build()
                              .getFeatureOutput()
                              .value();
    const Tensor logits = graph.relay(x, false, true);
    const SparseCategoricalCrossEntropy loss = SparseCategoricalCrossEntropy::Builder()
                                                   .network(graph.network)
                                                   .predictions(logits)
                                                   .labels(labels)
                                                   .numClasses(kClasses)
                                                   .reportsBatchLoss()
                                                   .lossWeight(0.5f)
                                                   .build();
    graph.output("loss", loss.getLoss());

    // The indices are held as floats because the host tensor helper takes floats, with UINT8 named
    // when they are sent. Small integers are exact in fp32, so the comparison of c with target[b]
    // below is reliable.
    std::vector<float> z(kBatch * kClasses), target = {2, 0, 3};
    // This yields scores between about -2.7 and 2.7, of both signs, so they can't pass for
    // probabilities.
    for (size_t i = 0; i < z.size(); ++i)
        z[i] = 3.0f * valueAt(i) - 3.0f;
    StampedRun run(graph.network, kBatch, true, {loss.getRawLoss()});
    auto *producer = ApiLossesTest::findLayer<PlacementTest::BindingCopyLayer>(run.stamp());
    ASSERT_NE(producer, nullptr);
    auto *physical = ApiLossesTest::findLayer<VexaImplementation::SparseCategoricalCrossEntropyWithLogits>(run.stamp());
    ASSERT_NE(physical, nullptr);
    // The weight set on the API builder must arrive in the physical layer, since it scales both
    // the loss and the gradient checked below.
    EXPECT_EQ(physical->getLossWeight(), 0.5f);
    run.send({{"logits", hostFloats({kBatch, kClasses}, z)}, {"labels", hostFloats({kBatch, 1}, target, DataType::UINT8)}});

    double batchLoss = 0;
    std::vector<float> expectedGradient(z.size());
    // Per example the loss is 0.5 * (log of the summed exponentials - labelled logit), and the
    // gradient is 0.5 * (softmax - one-hot). With four equal logits that would be 0.5 * ln 4,
    // about 0.693, and gradients of -0.375 at the label and 0.125 elsewhere.
    for (uint32_t b = 0; b < kBatch; ++b) {
        double sum = 0;
        for (uint32_t c = 0; c < kClasses; ++c)
            sum += std::exp(static_cast<double>(z[b * kClasses + c]));
        batchLoss += 0.5 * (std::log(sum) - z[b * kClasses + static_cast<uint32_t>(target[b])]);
        for (uint32_t c = 0; c < kClasses; ++c)
            expectedGradient[b * kClasses + c] =
                static_cast<float>(0.5 * (std::exp(z[b * kClasses + c]) / sum - (c == target[b] ? 1.0 : 0.0)));
    }
    const std::vector<float> reported = run.output("loss");
    ASSERT_EQ(reported.size(), 1u);
    // Only the reported loss is divided by the batch. The gradient sent to the producer is
    // compared without that division.
    EXPECT_NEAR(reported[0], batchLoss / kBatch, 1e-5);
    ASSERT_TRUE(producer->boundErrorInput.has_value());
    const std::vector<float> gradient = VexaTest::readTensor<float>(producer->boundErrorInput.value());
    for (size_t i = 0; i < z.size(); ++i)
        EXPECT_NEAR(gradient[i], expectedGradient[i], 1e-5) << i;
}

// The configuration of a classifier's training head: logits, one-hot UINT8 labels, the batch loss.
// The loss adds a softmax whose backward it computes itself, so the logits' producer receives
// softmax(z) - y.
TEST(CategoricalCrossEntropyOnGpu, OneHotLabelsOverLogitsAddASoftmaxAndReportTheBatchMean) {
    constexpr uint32_t kBatch = 5, kClasses = 10;
    PlacementTest::Graph graph;
    const Tensor x = graph.input("logits", {kClasses});
    const Tensor labels = input(graph.network, "labels", {kClasses}, DataType::UINT8);
    const Tensor logits = graph.relay(x, false, true);
    const CategoricalCrossEntropy loss =
        CategoricalCrossEntropy::Builder().network(graph.network).predictions(logits).labels(labels).reportsBatchLoss().build();
    // The added softmax creates a new tensor, so a caller who wants probabilities has to take them
    // from the loss and not reuse `logits`.
    EXPECT_NE(loss.getPredictions(), logits) << "the reported predictions are the probabilities";
    graph.output("predictions", loss.getPredictions());
    graph.output("loss", loss.getLoss());

    std::vector<float> z(kBatch * kClasses), y(kBatch * kClasses, 0.0f);
    for (size_t i = 0; i < z.size(); ++i)
        z[i] = 4.0f * valueAt(i) - 4.0f;
    // The labelled classes are 2, 5, 8, 1 and 4, a different one for each example.
    for (uint32_t b = 0; b < kBatch; ++b)
        y[b * kClasses + (3 * b + 2) % kClasses] = 1.0f;
    StampedRun run(graph.network, kBatch, true, {loss.getRawLoss()});
    auto *producer = ApiLossesTest::findLayer<PlacementTest::BindingCopyLayer>(run.stamp());
    ASSERT_NE(producer, nullptr);
    run.send({{"logits", hostFloats({kBatch, kClasses}, z)}, {"labels", hostFloats({kBatch, kClasses}, y, DataType::UINT8)}});

    double batchLoss = 0;
    std::vector<double> softmax(z.size());
    for (uint32_t b = 0; b < kBatch; ++b) {
        double sum = 0;
        for (uint32_t c = 0; c < kClasses; ++c)
            sum += std::exp(static_cast<double>(z[b * kClasses + c]));
        // `sum` has to be complete before this second pass, as each probability divides by it. The
        // labels are 0 or 1, so only the labelled class adds to the batch loss.
        for (uint32_t c = 0; c < kClasses; ++c) {
            softmax[b * kClasses + c] = std::exp(static_cast<double>(z[b * kClasses + c])) / sum;
            batchLoss -= y[b * kClasses + c] * std::log(softmax[b * kClasses + c]);
        }
    }
    const std::vector<float> reported = run.output("loss"), probabilities = run.output("predictions");
    ASSERT_EQ(reported.size(), 1u);
    // The mean is over the 5 examples, not over the 50 class entries.
    EXPECT_NEAR(reported[0], batchLoss / kBatch, 1e-5);
    ASSERT_TRUE(producer->boundErrorInput.has_value());
    // The backward must reach the logits' producer once, even though the softmax added by the loss
    // lies between them.
    EXPECT_EQ(producer->backwardsFromBoundInput, 1);
    const std::vector<float> gradient = VexaTest::readTensor<float>(producer->boundErrorInput.value());
    ASSERT_EQ(gradient.size(), z.size());
    // Both directions are checked per entry: the forward probabilities that the loss exposes, and
    // the gradient with respect to the logits, again without a division by the batch.
    for (size_t i = 0; i < z.size(); ++i) {
        EXPECT_NEAR(probabilities[i], softmax[i], 1e-6) << i;
        EXPECT_NEAR(gradient[i], softmax[i] - y[i], 1e-6) << i;
    }
}
