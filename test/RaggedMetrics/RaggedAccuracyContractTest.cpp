// The ragged accuracies' contract without running them: the builder's refusals, the three inputs
// and their ports, the architecture JSON through the metric registry and the refusal of files that
// mix forms or swap the aggregation.
#include "DeepLearning/Api/Layers/Metrics/BinaryAccuracy.h"
#include "DeepLearning/Api/Layers/Metrics/CategoricalAccuracy.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/TensorOperations/Ragged/RaggedAccuracy.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaTest::thrownText;
using LabelType = CategoricalAccuracy::LabelType;

namespace {

// The tests derive their mismatches from these: kClasses + 1 serves as a wrong label width or
// class count.
constexpr uint64_t kRows = 3, kCapacity = 8, kClasses = 3;

// With a partition argument the new input joins the rows of that tensor and states no sizes of its
// own. Without one it opens a new partition, and two partitions of equal size still count as
// different.
RaggedTensor raggedInput(Network &network, const std::string &name, DataType type, uint64_t width,
                         std::optional<RaggedTensor> partition = std::nullopt) {
    RaggedNetworkInput::Builder builder;
    builder.network(network).name(name).valuesDataType(type).trailingDimensions({width});
    if (partition.has_value())
        builder.partition(*partition);
    else
        builder.maxTotalValues(kCapacity).batchSize(kRows);
    return builder.build();
}

// Returns null if the network holds no such layer, which callers use to show that a refused metric
// was not added. With several matches the last one wins, so the tests keep to one.
template <typename M>
std::shared_ptr<M> onlyLayerOf(const Network &network) {
    std::shared_ptr<M> found;
    for (const auto &layer : network.getLayers())
        if (auto metric = std::dynamic_pointer_cast<M>(layer))
            found = metric;
    return found;
}

/// The ragged inputs of `source`, then `metricJson`, into a new network.
void loadInto(const Network &source, const nlohmann::json &metricJson, Network &target) {
    // Stays null because only the architecture is loaded, with no saved tensor data to read.
    std::shared_ptr<vexa_file::TarReader> noArchive;
    // The inputs go in first, since the metric's JSON refers to their tensors. Metrics of the
    // source are skipped, otherwise the target would hold the original next to the one built from
    // metricJson.
    for (const auto &layer : source.getLayers())
        if (std::dynamic_pointer_cast<Metric>(layer) == nullptr)
            Layer::deserialize(noArchive, layer->architectureJson(), &target);
    Metric::deserialize(metricJson, &target);
}

}  // namespace

TEST(RaggedAccuracyContract, CategoricalBuilderRefusesInconsistentRaggedInputs) {
    Network network("refusals");
    // This input owns the partition that most others below join, so a pair built from them fails
    // over its dtype or width and not over its rows.
    const RaggedTensor predictions = raggedInput(network, "p", DataType::FP32, kClasses);
    const RaggedTensor indices = raggedInput(network, "i", DataType::UINT8, 1, predictions);
    const RaggedTensor signedIndices = raggedInput(network, "s", DataType::INT32, 1, predictions);
    const RaggedTensor wideOneHot = raggedInput(network, "w", DataType::FP32, kClasses + 1, predictions);
    const RaggedTensor boolOneHot = raggedInput(network, "b", DataType::BOOLEAN, kClasses, predictions);
    // Same rows and capacity as the predictions but without joining them, which is enough to be
    // refused.
    const RaggedTensor otherPartition = raggedInput(network, "o", DataType::UINT8, 1);
    const RaggedTensor intPredictions = raggedInput(network, "ip", DataType::INT32, kClasses, predictions);
    const RaggedTensor onePerToken = raggedInput(network, "one", DataType::FP32, 1, predictions);
    using Setup = std::function<void(CategoricalAccuracy::Builder &)>;
    // Some texts also fix the order of the checks. wideOneHot as class-index labels breaks two
    // rules, its FP32 dtype and its width of 4, and the width is the one reported. The first two
    // cases throw in a setter and never reach build().
    const std::vector<std::pair<Setup, std::string>> cases = {
        {[&](auto &b) { b.predictions(predictions).predictions(predictions); }, "CategoricalAccuracy predictions were already provided."},
        {[&](auto &b) { b.labels(RaggedTensor()); }, "CategoricalAccuracy ragged labels must be initialized."},
        {[&](auto &b) { b.predictions(predictions).receivesOneHotLabels().build(); },
         "CategoricalAccuracy ragged predictions and labels must both be provided."},
        {[&](auto &b) { b.predictions(predictions).labels(Tensor(DataType::FP32, {kClasses})).receivesOneHotLabels().build(); },
         "CategoricalAccuracy requires exactly one dense Tensor pair or RaggedTensor pair for predictions/labels."},
        {[&](auto &b) { b.predictions(predictions).labels(predictions).receivesOneHotLabels().build(); },
         "CategoricalAccuracy predictions and labels values must be distinct graph tensors."},
        {[&](auto &b) { b.predictions(predictions).labels(otherPartition).receivesClassIndexLabels(kClasses).build(); },
         "CategoricalAccuracy ragged predictions and labels must use the exact same row partition."},
        {[&](auto &b) { b.predictions(intPredictions).labels(indices).receivesClassIndexLabels(kClasses).build(); },
         "CategoricalAccuracy ragged predictions must be FP16 or FP32."},
        {[&](auto &b) { b.predictions(onePerToken).labels(indices).receivesClassIndexLabels(kClasses).build(); },
         "CategoricalAccuracy ragged predictions must have one trailing class dimension with at least two classes."},
        {[&](auto &b) { b.predictions(predictions).labels(indices).receivesClassIndexLabels(kClasses + 1).build(); },
         "CategoricalAccuracy num_classes must match ragged prediction class width."},
        {[&](auto &b) { b.predictions(predictions).labels(signedIndices).receivesClassIndexLabels(kClasses).build(); },
         "CategoricalAccuracy ragged class-index labels must use UINT8, UINT16, or UINT32."},
        {[&](auto &b) { b.predictions(predictions).labels(wideOneHot).receivesClassIndexLabels(kClasses).build(); },
         "CategoricalAccuracy ragged class-index labels must contain one scalar per token."},
        {[&](auto &b) { b.predictions(predictions).labels(wideOneHot).receivesOneHotLabels().build(); },
         "CategoricalAccuracy ragged one-hot/per-class labels must match prediction class width."},
        {[&](auto &b) { b.predictions(predictions).labels(boolOneHot).receivesOneHotLabels().build(); },
         "CategoricalAccuracy ragged per-class labels use an unsupported dtype."},
    };
    for (const auto &[setup, message] : cases) {
        // A fresh builder for every case, because a builder remembers what it was given and
        // refuses a second set of predictions.
        CategoricalAccuracy::Builder builder;
        builder.network(network);
        // The setup runs inside the lambda, so errors from setters and from build() are both
        // caught.
        EXPECT_EQ(thrownText([&] { setup(builder); }), message);
    }
    EXPECT_EQ(onlyLayerOf<CategoricalAccuracy>(network), nullptr) << "nothing refused reaches the network";
}

TEST(RaggedAccuracyContract, BinaryBuilderRefusesInconsistentRaggedInputs) {
    Network network("refusals");
    const RaggedTensor predictions = raggedInput(network, "p", DataType::FP32, 1);
    const RaggedTensor pairs = raggedInput(network, "pairs", DataType::FP32, 2, predictions);
    const RaggedTensor boolLabels = raggedInput(network, "b", DataType::BOOLEAN, 1, predictions);
    // The accepted counterpart to the refusals: FP16 labels go with FP32 predictions, so the two
    // dtypes need not match.
    const RaggedTensor halfLabels = raggedInput(network, "h", DataType::FP16, 1, predictions);
    EXPECT_EQ(thrownText([&] { BinaryAccuracy::Builder().network(network).predictions(predictions).labels(pairs).build(); }),
              "BinaryAccuracy ragged predictions and labels must contain one scalar per token.");
    EXPECT_EQ(thrownText([&] { BinaryAccuracy::Builder().network(network).predictions(predictions).labels(boolLabels).build(); }),
              "BinaryAccuracy ragged labels use an unsupported dtype.");
    // Building without choosing an aggregation gives RATIO for ragged inputs.
    EXPECT_EQ(BinaryAccuracy::Builder().network(network).predictions(predictions).labels(halfLabels).build().getAggregation(),
              MetricAggregation::RATIO);
}

// Three inputs (the output is driven after the third), their ports and partition requirement, and
// the JSON with the ragged keys in place of the dense ones, rebuilt on the loaded network's tensors.
TEST(RaggedAccuracyContract, RaggedInputsAndJsonRoundTrip) {
    for (const LabelType labelType : {LabelType::INDEX, LabelType::ONE_HOT}) {
        Network network("ragged");
        const RaggedTensor predictions = raggedInput(network, "p", DataType::FP32, kClasses);
        const bool oneHot = labelType == LabelType::ONE_HOT;
        // Index labels carry one UINT16 per token and one-hot labels one FP16 per class, so the
        // label width changes from 1 to 3 between the passes.
        const RaggedTensor labels = raggedInput(network, "l", oneHot ? DataType::FP16 : DataType::UINT16, oneHot ? kClasses : 1, predictions);
        CategoricalAccuracy::Builder builder;
        builder.network(network).predictions(predictions).labels(labels);
        oneHot ? builder.receivesOneHotLabels() : builder.receivesClassIndexLabels(kClasses);
        CategoricalAccuracy accuracy = builder.build();

        // The labels joined the predictions' partition, so a single token stands for the rows of
        // both and appears once among the inputs.
        const Tensor token = predictions.getRowPartitionToken();
        EXPECT_EQ(accuracy.getAllInputTensors(), (std::vector<Tensor>{predictions.getValues(), labels.getValues(), token}));
        EXPECT_EQ(accuracy.getConnectionType(predictions.getValues()), 12);
        EXPECT_EQ(accuracy.getConnectionType(labels.getValues()), 13);
        EXPECT_EQ(accuracy.getConnectionType(token), 15);
        EXPECT_EQ(accuracy.getInputPortName(token), "offsets");
        EXPECT_EQ(accuracy.getInputPortName(labels.getValues()), "labels");
        // Only the token carries a partition requirement; the values tensors report 0.
        EXPECT_EQ(accuracy.getRaggedPartitionRequirementForInput(token), 1);
        EXPECT_EQ(accuracy.getRaggedPartitionRequirementForInput(predictions.getValues()), 0);
        const uint64_t workspaceBytes =
            VexaImplementation::raggedAccuracyStatisticsWorkspaceDescriptor(kCapacity, kClasses).getArraySizeInBytes();
        // The workspace depends on the value capacity of 8 and the class count, not on the number
        // of rows. The expected size is the same for both label types.
        EXPECT_EQ(accuracy.getFirstInstanceMemRequirementInBytes(kRows, {}), workspaceBytes + 4 + 16);
        // Walks the inputs in connection order and asks about each before reporting it as
        // connected. Predictions and labels must announce no output; the token comes last and is
        // therefore exempt.
        for (const Tensor &input : accuracy.getAllInputTensors()) {
            EXPECT_TRUE(accuracy.getOutputsFromInput(input).empty() || input == token);
            accuracy.informThatInputConnectionMade(input);
        }
        EXPECT_EQ(accuracy.getOutputsFromInput(token), std::vector<Tensor>{accuracy.getMetric()});

        const nlohmann::json j = accuracy.architectureJson();
        EXPECT_FALSE(j.contains("predictions") || j.contains("labels"));
        EXPECT_EQ(j.at("aggregation"), "RATIO");
        EXPECT_EQ(j.at("ragged_predictions"), predictions.architectureJson());
        EXPECT_EQ(j.at("ragged_labels"), labels.architectureJson());
        Network loaded;
        loadInto(network, j, loaded);
        const auto rebuilt = onlyLayerOf<CategoricalAccuracy>(loaded);
        // An assertion that ends the test here, because the lines below dereference the pointer.
        ASSERT_NE(rebuilt, nullptr);
        ASSERT_TRUE(rebuilt->isRagged());
        EXPECT_EQ(rebuilt->getLabelType(), labelType);
        EXPECT_EQ(rebuilt->getNumClasses(), kClasses);
        // The original ids survive the round trip, which shows that the rebuilt metric is attached
        // to the loaded network's own label tensor and not to a new one.
        EXPECT_EQ(rebuilt->getRaggedLabels()->getValues().getOriginalId(), labels.getValues().getOriginalId());
        EXPECT_EQ(rebuilt->getMetric().getOriginalId(), accuracy.getMetric().getOriginalId());

        // Works on a copy of j, so a case differs from a valid document in a single key.
        auto edited = [&](const std::string &key, nlohmann::json value) {
            nlohmann::json copy = j;
            copy[key] = std::move(value);
            return copy;
        };
        nlohmann::json onlyPredictions = j;
        onlyPredictions.erase("ragged_labels");
        // MEAN_BY_EXAMPLE is a known aggregation that does not fit ragged inputs, while MEDIAN is
        // no known name at all, so the two fail with different texts. The second case adds a dense
        // key and leaves the ragged ones in place, which makes the forms mixed.
        const std::vector<std::pair<nlohmann::json, std::string>> refused = {
            {edited("aggregation", "MEAN_BY_EXAMPLE"), "Serialized CategoricalAccuracy aggregation does not match its dense/ragged contract."},
            {edited("labels", labels.getValues().architectureJson()), "Serialized CategoricalAccuracy cannot mix dense and ragged inputs."},
            {onlyPredictions, "Serialized CategoricalAccuracy ragged predictions and labels must both be present."},
            {edited("aggregation", "MEDIAN"), "Saved metric document field 'aggregation' holds an unknown aggregation: MEDIAN."},
        };
        for (const auto &[bad, message] : refused) {
            // Every refusal loads into an empty network. The inputs are added before the metric
            // fails, so the check below looks for the metric alone.
            Network target;
            EXPECT_EQ(thrownText([&] { loadInto(network, bad, target); }), message);
            EXPECT_EQ(onlyLayerOf<CategoricalAccuracy>(target), nullptr);
        }
    }
}

TEST(RaggedAccuracyContract, BinaryJsonRoundTripsAndRefusesASwappedAggregation) {
    Network network("ragged");
    const RaggedTensor predictions = raggedInput(network, "p", DataType::FP32, 1);
    const RaggedTensor labels = raggedInput(network, "l", DataType::FP32, 1, predictions);
    const BinaryAccuracy accuracy = BinaryAccuracy::Builder().network(network).predictions(predictions).labels(labels).build();
    const nlohmann::json j = accuracy.architectureJson();
    // Seven keys are expected, so one added to or dropped from the JSON changes the count.
    const std::vector<std::string> keys = {"factory", "version", "layer_type", "aggregation", "ragged_predictions", "ragged_labels", "metric"};
    EXPECT_EQ(j.size(), keys.size());
    Network loaded;
    loadInto(network, j, loaded);
    ASSERT_NE(onlyLayerOf<BinaryAccuracy>(loaded), nullptr);
    EXPECT_EQ(onlyLayerOf<BinaryAccuracy>(loaded)->getAggregation(), MetricAggregation::RATIO);
    nlohmann::json swapped = j;
    swapped["aggregation"] = "MEAN_BY_EXAMPLE";
    Network target;
    EXPECT_EQ(thrownText([&] { loadInto(network, swapped, target); }),
              "Serialized BinaryAccuracy aggregation does not match its dense/ragged contract.");

    // A saved pair that breaks the ragged contract is a bad file: a runtime error.
    const RaggedTensor pairs = raggedInput(network, "pairs", DataType::FP32, 2, predictions);
    // The wider input was added to the network before this load, and loadInto copies every
    // non-metric layer, so the edited key refers to a tensor the target does hold. The refusal is
    // therefore about its width of 2.
    nlohmann::json widened = j;
    widened["ragged_labels"] = pairs.architectureJson();
    Network widenedTarget;
    EXPECT_EQ(thrownText([&] { loadInto(network, widened, widenedTarget); }),
              "BinaryAccuracy ragged predictions and labels must contain one scalar per token.");
    // The load is repeated to check the exception's type as well as its text, into another empty
    // network because the first attempt already left its inputs in widenedTarget.
    Network typedTarget;
    EXPECT_THROW(loadInto(network, widened, typedTarget), std::runtime_error);
}
