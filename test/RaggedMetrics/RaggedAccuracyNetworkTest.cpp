// Ragged accuracies placed and run through the public API on emulated GPU 0: predictions and labels
// on one row partition, the metric correct / live tokens with its RATIO numerator and denominator,
// against a host reference over rows of 2, 0 and 3 tokens, partial batches and batches without a
// live token.
#include "DeepLearning/Api/Layers/Metrics/BinaryAccuracy.h"
#include "DeepLearning/Api/Layers/Metrics/CategoricalAccuracy.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Layers/Metrics/RaggedAccuracy.h"

#include <gtest/gtest.h>

#include <random>

using Vexa::RaggedNetworkInput;
using Vexa::RaggedTensor;
using VexaImplementation::DataType;
using Offsets = std::vector<uint64_t>;
using LabelType = Vexa::CategoricalAccuracy::LabelType;

namespace {

// The capacity is the token room of the packed tensors, not the live count: offsets {0, 2, 2, 5}
// use 5 of the 8 tokens, while {0, 3, 4, 8} fill them exactly.
constexpr uint64_t kRaggedAccuracyNetworkRows = 3, kRaggedAccuracyNetworkCapacity = 8,
                   kRaggedAccuracyNetworkClasses = 3;

/// A host ragged batch value [kCapacity, width] with these offsets, `values` first and zeros after.
template <typename T>
VexaImplementation::RaggedTensor hostRagged(DataType type, uint64_t width, const Offsets &offsets, const std::vector<T> &values) {
    const VexaImplementation::TensorPlacement cpu(VexaImplementation::TensorPlacement::MemDevices::CPU);
    // Allocated at full capacity whatever the offsets say, so the tokens past the last offset
    // exist in memory and can be filled with data that must not count.
    VexaImplementation::Tensor packed(
        cpu, VexaImplementation::TensorDescriptor(type, {kRaggedAccuracyNetworkCapacity, width}));
    // A caller may give fewer values than the capacity holds, as the binary test does with 6 for 8
    // tokens; the rest would otherwise be left unset here. `values` may hold at most capacity ×
    // width elements.
    std::fill(packed.getMemPtr<T>(), packed.getMemPtr<T>() + kRaggedAccuracyNetworkCapacity * width, T(0));
    std::copy(values.begin(), values.end(), packed.getMemPtr<T>());
    // One entry more than there are rows: row r covers tokens offsets[r] up to, but not including,
    // offsets[r + 1].
    VexaImplementation::Tensor rowOffsets(cpu, VexaImplementation::TensorDescriptor(DataType::UINT32, {offsets.size()}));
    for (size_t i = 0; i < offsets.size(); ++i)
        rowOffsets.getMemPtr<uint32_t>()[i] = static_cast<uint32_t>(offsets[i]);
    return VexaImplementation::RaggedTensor(packed, rowOffsets);
}

// Holds both what the network reports and what the host computes, so expectRatio can compare them
// field by field.
struct Ratio {
    float metric, numerator, denominator;
};

/// A network of ragged predictions ([kClasses] per token, or one score for binary accuracy), labels
/// on their partition and the accuracy as output "accuracy", placed for inference on GPU 0.
struct RaggedAccuracyNetwork {
    // Declared before `placed`, so it is destroyed after it.
    Vexa::Network network{"ragged_accuracy"};
    std::shared_ptr<Vexa::PlacedNetwork> placed;

    /// `labelType` empty: binary accuracy.
    RaggedAccuracyNetwork(std::optional<LabelType> labelType, DataType labelsType) {
        // Categorical predictions carry one score per class, 3 here; binary accuracy takes a
        // single score per token.
        const uint64_t width = labelType.has_value() ? kRaggedAccuracyNetworkClasses : 1;
        const RaggedTensor predictions = RaggedNetworkInput::Builder()
                                             .network(network)
                                             .name("predictions")
                                             .valuesDataType(DataType::FP32)
                                             .trailingDimensions({width})
                                             .maxTotalValues(kRaggedAccuracyNetworkCapacity)
                                             .batchSize(kRaggedAccuracyNetworkRows)
                                             .build();
        // An empty optional compares unequal to ONE_HOT, so binary labels get width 1 just as
        // class-index labels do; only one-hot labels are 3 wide.
        const uint64_t labelWidth = labelType == LabelType::ONE_HOT ? kRaggedAccuracyNetworkClasses : 1;
        // The partition comes from the predictions, so neither capacity nor batch size is given
        // again, and both inputs must be fed the same offsets.
        const RaggedTensor labels = RaggedNetworkInput::Builder()
                                        .network(network)
                                        .name("labels")
                                        .valuesDataType(labelsType)
                                        .trailingDimensions({labelWidth})
                                        .partition(predictions)
                                        .build();
        Vexa::Tensor metric;
        if (labelType.has_value()) {
            Vexa::CategoricalAccuracy::Builder builder;
            builder.network(network).predictions(predictions).labels(labels);
            // Index labels are one value wide and do not show how many classes there are, so the
            // count is passed in; one-hot labels show it by their width.
            labelType == LabelType::INDEX ? builder.receivesClassIndexLabels(kRaggedAccuracyNetworkClasses)
                                          : builder.receivesOneHotLabels();
            const Vexa::CategoricalAccuracy accuracy = builder.build();
            EXPECT_EQ(accuracy.getAggregation(), Vexa::MetricAggregation::RATIO);
            metric = accuracy.getMetric();
        } else {
            metric = Vexa::BinaryAccuracy::Builder().network(network).predictions(predictions).labels(labels).build().getMetric();
        }
        // run() finds both the output value and the metric layer under the name "accuracy", so the
        // three places must agree.
        Vexa::NetworkOutput::Builder().network(network).name("accuracy").inputTensor(metric).dataType(DataType::FP32).build();
        std::vector<VexaImplementation::Event> events;
        // Placement hands back events for work still under way; waiting for each of them here lets
        // run() send a batch at once.
        placed = network.place(kRaggedAccuracyNetworkRows, events, true);
        for (auto &event : events)
            event.synchronize();
    }

    // Runs one batch and returns the metric along with the statistics behind it. The statistics
    // are read from slot 0 right after the batch, before another run can replace them.
    Ratio run(const Batch &batch) {
        const auto outputs = placed->inferLogical(batch);
        auto metric = std::dynamic_pointer_cast<VexaImplementation::CustomMetric>(
            placed->getStampedNetwork(0).metricNamedShared.at("accuracy"));
        EXPECT_NE(std::dynamic_pointer_cast<VexaImplementation::RaggedAccuracyMetric>(metric), nullptr);
        auto statistics = metric->getMetricBatchStatisticTensorsForSlot(0).value();
        // The statistic tensors may be read on the host only once their event is done.
        statistics.readyEvent.synchronize();
        return {outputs.at("accuracy").values.getMemPtr<float>()[0], statistics.numerator->getMemPtr<float>()[0],
                statistics.denominator->getMemPtr<float>()[0]};
    }
};

/// The host reference: arg-max (first of ties) of each live token's scores against its class.
Ratio reference(const Offsets &offsets, uint64_t validRows, const std::vector<float> &scores, const std::vector<uint32_t> &classes) {
    // The offset at the valid row count is the number of live tokens: with {0, 2, 2, 5} it is 5
    // for three valid rows and 2 for two.
    const uint64_t live = offsets[validRows];
    float correct = 0;
    for (uint64_t token = 0; token < live; ++token) {
        uint64_t best = 0;
        // The strict comparison keeps the lowest class on a tie: scores 4, 4, 1 give class 0. Ties
        // are common, as the test draws its scores from five whole numbers.
        for (uint64_t c = 1; c < kRaggedAccuracyNetworkClasses; ++c)
            if (scores[token * kRaggedAccuracyNetworkClasses + c] >
                scores[token * kRaggedAccuracyNetworkClasses + best])
                best = c;
        correct += best == classes[token] ? 1.0f : 0.0f;
    }
    // Without live tokens the quotient would be 0 / 0, a NaN, so the metric is set to 0.
    return {live == 0 ? 0.0f : correct / static_cast<float>(live), correct, static_cast<float>(live)};
}

void expectRatio(const Ratio &actual, const Ratio &expected, const std::string &what) {
    // The quotient gets float tolerance; the two counts below are small whole numbers that float
    // holds exactly, so they must match exactly.
    EXPECT_FLOAT_EQ(actual.metric, expected.metric) << what;
    EXPECT_EQ(actual.numerator, expected.numerator) << what;
    EXPECT_EQ(actual.denominator, expected.denominator) << what;
}

}  // namespace

// Class-index and one-hot labels over rows of 2, 0 and 3 tokens, a partial batch whose last row
// does not count, and a batch without a live token (0, 0, 0); stale values past the live tokens
// never count.
TEST(RaggedAccuracyNetwork, CategoricalAccuracyIsCorrectOverLiveTokens) {
    for (const LabelType labelType : {LabelType::INDEX, LabelType::ONE_HOT}) {
        SCOPED_TRACE(labelType == LabelType::INDEX ? "index" : "one_hot");
        // One placed network serves the four batches in turn, so anything left over from an
        // earlier batch would show up in a later one.
        RaggedAccuracyNetwork net(labelType, labelType == LabelType::INDEX ? DataType::UINT8 : DataType::FP32);
        // Seeded anew for each label type, so index and one-hot labels are tried on the same
        // scores and classes.
        std::mt19937 random(5);
        // Pairs of offsets and valid rows with 5, 2, 0 and 8 live tokens; the second pair leaves
        // out the 3 tokens of its last row.
        const std::vector<std::pair<Offsets, uint64_t>> batches = {{{0, 2, 2, 5}, kRaggedAccuracyNetworkRows},
                                                                   {{0, 2, 2, 5}, 2},
                                                                   {{0, 0, 0, 0}, kRaggedAccuracyNetworkRows},
                                                                   {{0, 3, 4, 8}, kRaggedAccuracyNetworkRows}};
        for (const auto &[offsets, validRows] : batches) {
            // Sized and filled for the whole capacity, so the positions past the live tokens hold
            // plausible scores and labels that would change the counts if they were read.
            std::vector<float> scores(kRaggedAccuracyNetworkCapacity * kRaggedAccuracyNetworkClasses),
                oneHot(kRaggedAccuracyNetworkCapacity * kRaggedAccuracyNetworkClasses, 0.0f);
            std::vector<uint32_t> classes(kRaggedAccuracyNetworkCapacity);
            std::vector<uint8_t> indices(kRaggedAccuracyNetworkCapacity);
            for (float &score : scores)
                score = static_cast<float>(random() % 5);
            for (uint64_t token = 0; token < kRaggedAccuracyNetworkCapacity; ++token) {
                classes[token] = random() % kRaggedAccuracyNetworkClasses;
                indices[token] = static_cast<uint8_t>(classes[token]);
                // Token 2 of class 1 sets element 2 * 3 + 1 = 7; the other two elements of the
                // token stay 0.
                oneHot[token * kRaggedAccuracyNetworkClasses + classes[token]] = 1.0f;
            }
            Batch batch;
            batch.insert("predictions",
                         hostRagged<float>(DataType::FP32, kRaggedAccuracyNetworkClasses, offsets, scores));
            if (labelType == LabelType::INDEX)
                batch.insert("labels", hostRagged<uint8_t>(DataType::UINT8, 1, offsets, indices));
            else
                batch.insert("labels",
                             hostRagged<float>(DataType::FP32, kRaggedAccuracyNetworkClasses, offsets, oneHot));
            // Set only for a partial batch, so full batches also check that a batch without a
            // count is taken as having three valid rows.
            if (validRows != kRaggedAccuracyNetworkRows)
                batch.setValidExampleCount(static_cast<uint32_t>(validRows));
            expectRatio(net.run(batch), reference(offsets, validRows, scores, classes),
                        "offsets ending " + std::to_string(offsets.back()) + ", valid rows " + std::to_string(validRows));
        }
    }
}

// A score of exactly 0.5 is class 1, 0.4999 class 0, and a label other than 0 and 1 never matches.
TEST(RaggedAccuracyNetwork, BinaryAccuracyThresholdsAtOneHalf) {
    RaggedAccuracyNetwork net(std::nullopt, DataType::FP32);
    const Offsets offsets{0, 2, 2, 5};
    Batch batch;
    // Six tokens for five live ones: the sixth, score 1 with label 1, would match and turn 3 / 5
    // into 4 / 6 if it were counted.
    batch.insert("predictions", hostRagged<float>(DataType::FP32, 1, offsets, {0.5f, 0.4999f, 0.9f, 0.1f, 0.7f, 1.0f}));
    // The first three tokens match and the fourth, score 0.1 with label 1, does not. The fifth has
    // score and label both 0.7: it would count if raw values were compared or if the label were
    // thresholded too.
    batch.insert("labels", hostRagged<float>(DataType::FP32, 1, offsets, {1.0f, 0.0f, 1.0f, 1.0f, 0.7f, 1.0f}));
    expectRatio(net.run(batch), {3.0f / 5.0f, 3.0f, 5.0f}, "binary");
}
