// The interface accuracy metrics: building on a network, their architecture JSON and its round trip
// through the metric registry, the refusals of bad files, and a stamped network's metric value
// against a host reference.
#include "DeepLearning/Api/Layers/Metrics/BinaryAccuracy.h"
#include "DeepLearning/Api/Layers/Metrics/CategoricalAccuracy.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Metrics/AccuracyMetrics.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaTest::contains;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using LabelType = CategoricalAccuracy::LabelType;

namespace {

// Width of the predictions and of the one-hot labels in the categorical tests. The stamped test
// writes its prediction rows out for 3 classes, so a change here needs new data there.
constexpr uint64_t kClasses = 3;

// The dimensions leave out the batch: an input declared as {3} receives a host tensor of {4, 3}
// for a batch of four.
Tensor addInput(Network &network, const std::string &name, std::vector<uint64_t> dims, DataType type) {
    return NetworkInput::Builder().network(network).name(name).dimensions(dims).dataType(type).build().getFeatureOutput().value();
}

/// predictions [3] and labels (one-hot fp32 [3] or uint8 class indices [1]) into a categorical
/// accuracy whose value is the network output "accuracy".
struct AccuracyNetwork {
    // Declaration order matters. `accuracy` is initialised by build(), which adds layers to
    // `network` and assigns `predictions` and `labels`, so those three must already be constructed
    // and `accuracy` has to stay last.
    Network network{"net"};
    Tensor predictions, labels;
    CategoricalAccuracy accuracy;

    explicit AccuracyNetwork(LabelType labelType) : accuracy(build(labelType)) {
        NetworkOutput::Builder().network(network).name("accuracy").inputTensor(accuracy.getMetric()).dataType(DataType::FP32).build();
    }

    // Runs during member initialisation, before `accuracy` exists, so it may touch only the
    // members declared above it. Index labels need the class count passed in, because a [1] label
    // tensor does not show it; one-hot labels are built without it.
    CategoricalAccuracy build(LabelType labelType) {
        predictions = addInput(network, "predictions", {kClasses}, DataType::FP32);
        const bool oneHot = labelType == LabelType::ONE_HOT;
        labels = addInput(network, "labels", {oneHot ? kClasses : 1}, oneHot ? DataType::FP32 : DataType::UINT8);
        CategoricalAccuracy::Builder builder;
        builder.network(network).predictions(predictions).labels(labels);
        oneHot ? builder.receivesOneHotLabels() : builder.receivesClassIndexLabels(kClasses);
        return builder.build();
    }
};

// Returns null when the network holds no metric. A second metric fails the EXPECT, but the scan
// goes on and the last one found is returned.
std::shared_ptr<Metric> onlyMetric(const Network &network) {
    std::shared_ptr<Metric> found;
    for (const auto &layer : network.getLayers())
        if (auto metric = std::dynamic_pointer_cast<Metric>(layer)) {
            EXPECT_EQ(found, nullptr);
            found = metric;
        }
    return found;
}

/// A host batch of `dims` holding `values`.
template <typename T>
VexaImplementation::Tensor hostBatch(DataType type, std::vector<uint64_t> dims, const std::vector<T> &values) {
    // `dims` includes the batch, and its product must equal the number of values. T has to be the
    // host type of `type`, such as float for FP32 or uint8_t for UINT8, because the memory is
    // written through a T pointer.
    VexaImplementation::Tensor tensor(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                                      VexaImplementation::TensorDescriptor(type, dims));
    EXPECT_EQ(tensor.getTotalNumElements(), values.size());
    std::copy(values.begin(), values.end(), tensor.getMemPtr<T>());
    return tensor;
}

/// Stamps `network` (which reports its metric as output "accuracy") on GPU 0, checks the stamped
/// metric's class and returns the value of one batch.
template <typename ImplementationMetric>
float accuracyOfOneBatch(Network &network, uint32_t batchSize, std::map<std::string, VexaImplementation::Tensor> batch) {
    // EXPECT is used rather than ASSERT because a fatal gtest assertion needs a function returning
    // void. If stamping fails and leaves no stamp, stamps.at(0) below throws.
    EXPECT_EQ(network.connect(true), Network::StatusCode::SUCCESS) << network.getLastGraphValidationError();
    std::vector<VexaImplementation::StampedNetwork> stamps;
    std::vector<VexaImplementation::Event> events;
    auto pool = std::make_shared<VexaImplementation::GradientUpdateStreamPool>(0);
    EXPECT_EQ(network.stampNetwork(0, events, batchSize, stamps, pool, true, false), Network::StatusCode::SUCCESS);
    for (auto &event : events)
        event.synchronize();
    VexaImplementation::StampedNetwork &stamp = stamps.at(0);
    // The cast shows which implementation class the interface metric became. The lookup goes by
    // the network output's name and throws if no metric is held under it.
    EXPECT_NE(dynamic_cast<ImplementationMetric *>(stamp.metricNamedShared.at("accuracy").get()), nullptr);
    stamp.preallocateInputSlots(1);
    stamp.preallocateOutputSlots(1);
    std::map<std::string, VexaImplementation::Tensor> outputs;
    std::map<std::string, VexaImplementation::Event> ready;
    // The output is read only after the batch event has completed, and its value is copied into a
    // local because clear() follows. The remaining events are waited for before that, so the stamp
    // is not cleared under running work.
    stamp.sendBatch(std::move(batch), outputs, ready, true, nullptr, true).synchronize();
    const float value = outputs.at("accuracy").getMemPtr<float>()[0];
    for (auto &event : stamp.getSynchronizeEvents())
        event.synchronize();
    stamp.clear();
    return value;
}

/// Every layer of `source`, through its JSON, into a new network.
void copyThroughJson(const Network &source, Network &target) {
    // The archive reader stays null, since the layers of these tests are restored from their JSON
    // alone. The results of deserialize are dropped: the layers end up in `target`, where
    // onlyMetric later finds the metric.
    std::shared_ptr<vexa_file::TarReader> noArchive;
    for (const auto &layer : source.getLayers())
        Layer::deserialize(noArchive, layer->architectureJson(), &target);
}

}  // namespace

// Queries a freshly built metric for both label types, then drives its connection state by hand.
// The class count must be 3 for one-hot labels too, where the builder was given none.
TEST(CategoricalAccuracy, BuildsWithTheMetricBaseQueries) {
    for (const LabelType labelType : {LabelType::INDEX, LabelType::ONE_HOT}) {
        AccuracyNetwork net(labelType);
        const CategoricalAccuracy &accuracy = net.accuracy;
        EXPECT_EQ(accuracy.getLabelType(), labelType);
        EXPECT_EQ(accuracy.getNumClasses(), kClasses);
        EXPECT_EQ(accuracy.getAggregation(), MetricAggregation::MEAN_BY_EXAMPLE);
        EXPECT_EQ(accuracy.getMetric().getDataType(), DataType::FP32);
        EXPECT_EQ(accuracy.getMetric().getDimensions(), std::vector<uint64_t>{1});
        EXPECT_EQ(accuracy.getConnectionType(net.predictions), 12);
        EXPECT_EQ(accuracy.getConnectionType(net.labels), 13);
        EXPECT_EQ(accuracy.getConnectionType(accuracy.getMetric()), 14);
        // The probe has the same type and dimensions as the metric output and must still be
        // refused, so a tensor is recognised by its identity and not its shape. The text omits the
        // first letter so that either case matches.
        EXPECT_TRUE(contains(thrownText([&] { accuracy.getConnectionType(Tensor(DataType::FP32, {1})); }), "nreachable"));
        EXPECT_EQ(accuracy.getFirstInstanceMemRequirementInBytes(10, {}), 4u + 40u);
        EXPECT_EQ(accuracy.clone()->getId(), accuracy.getId());
        EXPECT_EQ(onlyMetric(net.network)->getId(), accuracy.getId());

        // The output is driven only after both inputs are connected, and again after a reset.
        CategoricalAccuracy walk = accuracy;
        // The second round shows that the reset clears the connections counted in the first;
        // without it the count would go past the required number.
        for (int round = 0; round < 2; ++round) {
            walk.resetGraphTraversalState();
            walk.informThatInputConnectionMade(net.predictions);
            EXPECT_TRUE(walk.getOutputsFromInput(net.predictions).empty());
            walk.informThatInputConnectionMade(net.labels);
            EXPECT_EQ(walk.getOutputsFromInput(net.labels), std::vector<Tensor>{accuracy.getMetric()});
        }
        // Both connections of the last round are still counted, so a third one exceeds the
        // required count and trips the check.
        EXPECT_TRUE(isFailedCheck(thrownText([&] { walk.informThatInputConnectionMade(net.labels); }),
                                  "numInputConnectionsMade <= requiredInputConnectionCount()"));
    }
}

// Gives the builder setups that break its rules. Some throw in a setter, such as a class count of
// 1 or a second network, and others only in build(), where labels and predictions are compared.
TEST(CategoricalAccuracy, BuilderRefusesInconsistentInputs) {
    Network network;
    const Tensor predictions(DataType::FP32, {3});
    const Tensor oneHot(DataType::FP32, {3});
    const Tensor wideOneHot(DataType::FP32, {4});
    const Tensor indices(DataType::UINT8, {1});
    const Tensor signedIndices(DataType::INT32, {1});
    using Setup = std::function<void(CategoricalAccuracy::Builder &)>;
    // Pairs a setup with the condition text of the check it should fail. The strings repeat the
    // builder's source conditions, so rewording a check there, even a variable name, means
    // changing them here.
    const std::vector<std::pair<Setup, std::string>> cases = {
        {[&](auto &b) { b.receivesClassIndexLabels(1); }, "numClasses > 1"},
        {[&](auto &b) { b.receivesOneHotLabels().receivesClassIndexLabels(3); }, "!_labelType.has_value()"},
        {[&](auto &b) { b.network(network); }, "!this->_network.has_value()"},
        {[&](auto &b) { b.predictions(predictions); }, "!this->_predictions.has_value() && !this->_raggedPredictions.has_value()"},
        {[&](auto &b) { b.labels(indices).labels(indices); }, "!this->_labels.has_value() && !this->_raggedLabels.has_value()"},
        {[&](auto &b) { b.labels(signedIndices).receivesClassIndexLabels(3).build(); },
         "labelsDataType == DataType::UINT8 || labelsDataType == DataType::UINT16 || labelsDataType == DataType::UINT32"},
        {[&](auto &b) { b.labels(indices).receivesClassIndexLabels(4).build(); },
         "predictionDimensions.size() == 1 && predictionDimensions[0] == _numClasses.value()"},
        {[&](auto &b) { b.labels(wideOneHot).receivesOneHotLabels().build(); },
         "_predictions.value().getDimensions() == _labels.value().getDimensions()"},
        {[&](auto &b) { b.labels(predictions).receivesOneHotLabels().build(); }, "_predictions.value() != _labels.value()"},
        {[&](auto &b) { b.labels(oneHot).build(); }, "_labelType.has_value()"},
    };
    for (const auto &[setup, condition] : cases) {
        SCOPED_TRACE(condition);
        // A new builder per case keeps settings from carrying over. It already holds the network
        // and predictions, which is what makes a further network() or predictions() call a
        // duplicate.
        CategoricalAccuracy::Builder builder;
        builder.network(network).predictions(predictions);
        EXPECT_TRUE(isFailedCheck(thrownText([&] { setup(builder); }), condition)) << thrownText([&] { setup(builder); });
    }
    // With neither predictions nor labels the builder throws a plain message instead of a failed
    // check, so the full text is compared.
    EXPECT_EQ(thrownText([&] { CategoricalAccuracy::Builder().network(network).receivesOneHotLabels().build(); }),
              "CategoricalAccuracy requires exactly one dense Tensor pair or RaggedTensor pair for predictions/labels.");
    // UINT16 and UINT32 labels are accepted like the UINT8 ones used elsewhere. No EXPECT is
    // needed, as an exception from build() fails the test by itself.
    for (const DataType type : {DataType::UINT16, DataType::UINT32})
        CategoricalAccuracy::Builder().network(network).predictions(predictions).labels(Tensor(type, {1})).receivesClassIndexLabels(3).build();
}

// Saves the metric, loads the whole network from JSON and saves the metric again. The inputs are
// loaded as well, since the metric's document refers to their tensors.
TEST(CategoricalAccuracy, JsonRoundTripsThroughTheMetricRegistry) {
    for (const LabelType labelType : {LabelType::INDEX, LabelType::ONE_HOT}) {
        AccuracyNetwork net(labelType);
        const nlohmann::json j = net.accuracy.architectureJson();
        EXPECT_EQ(j.at("factory"), "metric");
        EXPECT_EQ(j.at("version"), "1.0.0");
        EXPECT_EQ(j.at("layer_type"), "categorical_accuracy");
        EXPECT_EQ(j.at("aggregation"), "MEAN_BY_EXAMPLE");
        EXPECT_EQ(j.at("label_type"), labelType == LabelType::ONE_HOT ? "one_hot" : "index");
        EXPECT_EQ(j.at("predictions"), net.predictions.architectureJson());
        EXPECT_EQ(j.at("labels"), net.labels.architectureJson());
        EXPECT_EQ(j.at("metric"), net.accuracy.getMetric().architectureJson());

        Network loaded;
        copyThroughJson(net.network, loaded);
        const auto rebuilt = std::dynamic_pointer_cast<CategoricalAccuracy>(onlyMetric(loaded));
        ASSERT_NE(rebuilt, nullptr);
        EXPECT_EQ(rebuilt->getLabelType(), labelType);
        EXPECT_EQ(rebuilt->getNumClasses(), kClasses);
        EXPECT_EQ(rebuilt->getPredictions().getOriginalId(), net.predictions.getOriginalId());
        EXPECT_EQ(rebuilt->getLabels().getOriginalId(), net.labels.getOriginalId());
        EXPECT_EQ(rebuilt->getMetric().getOriginalId(), net.accuracy.getMetric().getOriginalId());
        nlohmann::json again = rebuilt->architectureJson();
        // The tensors' `id` values are set to those of the first document before comparing, so the
        // equality covers the rest of the document but not these three ids.
        for (const char *key : {"predictions", "labels", "metric"})
            again[key]["id"] = j.at(key).at("id");
        EXPECT_EQ(again, j);
    }
}

// Changes one field at a time in a valid one-hot document and expects the exact refusal text for
// it.
TEST(CategoricalAccuracy, DeserializeRefusesBadFilesAndLeavesTheNetworkAsItWas) {
    AccuracyNetwork net(LabelType::ONE_HOT);
    const nlohmann::json good = net.accuracy.architectureJson();
    auto edited = [&](const std::string &key, nlohmann::json value) {
        nlohmann::json j = good;
        j[key] = std::move(value);
        return j;
    };
    nlohmann::json fp16Metric = good.at("metric");
    fp16Metric["data_type"] = "fp16";
    nlohmann::json wideMetric = good.at("metric");
    wideMetric["dimensions"] = {2};
    // The two aggregation cases fail for different reasons: MEDIAN is no known name, while RATIO
    // is known but does not fit dense inputs. Setting label_type to index makes the document
    // contradict its own tensors, because fp32 labels of [3] belong to the one-hot form.
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {edited("version", "2.0.0"), "Unsupported version in CategoricalAccuracy::deserialize: 2.0.0"},
        {edited("layer_type", "binary_accuracy"), "Layer type mismatch in CategoricalAccuracy::deserialize: binary_accuracy"},
        {edited("aggregation", "MEDIAN"), "Saved metric document field 'aggregation' holds an unknown aggregation: MEDIAN."},
        {edited("aggregation", "RATIO"), "Serialized CategoricalAccuracy aggregation does not match its dense/ragged contract."},
        {edited("metric", wideMetric), "Serialized CategoricalAccuracy metric output must be FP32 [1]."},
        {edited("metric", fp16Metric), "Serialized CategoricalAccuracy metric output must be FP32 [1]."},
        {edited("label_type", "index"),
         "Saved CategoricalAccuracy metric document with label_type 'index' has predictions [" + std::to_string(kClasses) +
             "] and labels [" + std::to_string(kClasses) +
             "] of \"fp32\": one-hot labels must match predictions [C], index labels must be [1] of an unsigned type, "
             "with C at least 2."},
    };
    for (const auto &[j, message] : cases) {
        SCOPED_TRACE(message);
        // The target first receives the good network, so the tensors named in the document exist
        // and the refusal comes from the edited field. An equal layer count afterwards means the
        // failed load left no extra layer behind.
        Network loaded;
        copyThroughJson(net.network, loaded);
        const size_t layersBefore = loaded.getLayers().size();
        EXPECT_EQ(thrownText([&] { CategoricalAccuracy::deserialize(j, &loaded); }), message);
        EXPECT_EQ(loaded.getLayers().size(), layersBefore);
    }
    // These two go through the general entry Metric::deserialize. An empty network is enough,
    // because the expected refusals concern the type name and the factory, not the tensors.
    Network loaded;
    EXPECT_TRUE(contains(thrownText([&] { Metric::deserialize(edited("layer_type", "no_such_metric"), &loaded); }),
                         "no_such_metric"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Metric::deserialize(edited("factory", "loss"), &loaded); }),
                              "j.at(\"factory\").get<std::string>() == Layer::Factory::Metric.value()"));
}

// Checks the names in both directions, since saved documents hold these exact spellings. An
// unknown name is covered by the MEDIAN case above; here it is an unknown enum value that must be
// refused.
TEST(MetricAggregationNames, MapBothWaysAndRefuseOthers) {
    const std::vector<std::pair<MetricAggregation, std::string>> names = {
        {MetricAggregation::MEAN_BY_EXAMPLE, "MEAN_BY_EXAMPLE"}, {MetricAggregation::SUM, "SUM"},
        {MetricAggregation::MIN, "MIN"}, {MetricAggregation::MAX, "MAX"}, {MetricAggregation::RATIO, "RATIO"}};
    for (const auto &[aggregation, name] : names) {
        EXPECT_EQ(metricAggregationJsonName(aggregation), name);
        EXPECT_EQ(metricAggregationFromJsonName(name), aggregation);
    }
    EXPECT_EQ(thrownText([] { metricAggregationJsonName(static_cast<MetricAggregation>(5)); }), "Unknown MetricAggregation value.");
}

// Arg-max classes 0, 2, 1, 2 against labels 0, 1, 1, 2: three of four right.
TEST(CategoricalAccuracy, StampedNetworkReportsTheFractionOfCorrectExamples) {
    // Three scores per example. The second row peaks at 0.7 in class 2 while its label is 1, the
    // single miss, which gives 3 / 4 = 0.75.
    const std::vector<float> predictions = {0.9f, 0.05f, 0.05f, 0.1f, 0.2f, 0.7f, 0.1f, 0.8f, 0.1f, 0.0f, 0.3f, 0.7f};
    const std::vector<uint8_t> classes = {0, 1, 1, 2};
    // The same labels in one-hot form: a row sets element row·3 + class, so row 1 with class 1
    // sets element 4 and row 3 with class 2 sets element 11.
    std::vector<float> oneHot(classes.size() * kClasses, 0.0f);
    for (size_t row = 0; row < classes.size(); ++row)
        oneHot[row * kClasses + classes[row]] = 1.0f;
    for (const LabelType labelType : {LabelType::INDEX, LabelType::ONE_HOT}) {
        SCOPED_TRACE(labelType == LabelType::INDEX ? "index" : "one-hot");
        AccuracyNetwork net(labelType);
        const VexaImplementation::Tensor labels = labelType == LabelType::INDEX
                                                      ? hostBatch(DataType::UINT8, {4, 1}, classes)
                                                      : hostBatch(DataType::FP32, {4, kClasses}, oneHot);
        EXPECT_FLOAT_EQ(accuracyOfOneBatch<VexaImplementation::CategoricalAccuracy>(
                            net.network, 4, {{"predictions", hostBatch(DataType::FP32, {4, kClasses}, predictions)}, {"labels", labels}}),
                        0.75f);
    }
}

namespace {

/// predictions [1] and labels [1] of `labelsType` into a binary accuracy reported as "accuracy".
struct BinaryAccuracyNetwork {
    // Members are initialised in this order whatever the constructor's list says: the inputs need
    // the network, and the metric needs both inputs.
    Network network{"net"};
    Tensor predictions, labels;
    BinaryAccuracy accuracy;

    explicit BinaryAccuracyNetwork(DataType labelsType = DataType::FP32)
        : predictions(addInput(network, "predictions", {1}, DataType::FP32)),
          labels(addInput(network, "labels", {1}, labelsType)),
          accuracy(BinaryAccuracy::Builder().network(network).predictions(predictions).labels(labels).build()) {
        NetworkOutput::Builder().network(network).name("accuracy").inputTensor(accuracy.getMetric()).dataType(DataType::FP32).build();
    }
};

}  // namespace

// 0.5 is class 1 and 0.4999 class 0; a label of 0.7 never matches.
TEST(BinaryAccuracy, StampedNetworkThresholdsAtOneHalfAndMatchesLabelsExactly) {
    // The predicted classes are 1, 0, 1, 0, 1, 0, and rows 0, 1 and 5 match. Row 4 tells an exact
    // match from a thresholded label: taking 0.7 as class 1 would count it and give 4 / 6.
    const std::vector<float> predictions = {0.5f, 0.4999f, 0.9f, 0.1f, 0.9f, 0.2f};
    const std::vector<float> labels = {1.0f, 0.0f, 0.0f, 1.0f, 0.7f, 0.0f};
    BinaryAccuracyNetwork net;
    EXPECT_FLOAT_EQ(accuracyOfOneBatch<VexaImplementation::BinaryAccuracy>(
                        net.network, 6,
                        {{"predictions", hostBatch(DataType::FP32, {6, 1}, predictions)},
                         {"labels", hostBatch(DataType::FP32, {6, 1}, labels)}}),
                    3.0f / 6.0f);
}

TEST(BinaryAccuracy, BuildsRoundTripsAndRefusesBadFiles) {
    BinaryAccuracyNetwork net(DataType::UINT8);
    EXPECT_EQ(net.accuracy.getAggregation(), MetricAggregation::MEAN_BY_EXAMPLE);
    EXPECT_EQ(net.accuracy.getAllInputTensors(), (std::vector<Tensor>{net.predictions, net.labels}));
    EXPECT_TRUE(isFailedCheck(thrownText([&] {
                                  BinaryAccuracy::Builder().network(net.network).predictions(net.predictions).labels(Tensor(DataType::FP32, {2})).build();
                              }),
                              "_labels.value().getDimensions() == _predictions.value().getDimensions()"));
    EXPECT_EQ(thrownText([&] { BinaryAccuracy::Builder().network(net.network).predictions(net.predictions).build(); }),
              "BinaryAccuracy requires exactly one dense Tensor pair or RaggedTensor pair for predictions/labels.");

    const nlohmann::json j = net.accuracy.architectureJson();
    const std::vector<std::string> keys = {"factory", "version", "layer_type", "aggregation", "predictions", "labels", "metric"};
    // The size check catches an added field, such as the label_type that the categorical metric
    // writes and this one does not.
    EXPECT_EQ(j.size(), keys.size());
    EXPECT_EQ(j.at("layer_type"), "binary_accuracy");
    Network loaded;
    copyThroughJson(net.network, loaded);
    const auto rebuilt = std::dynamic_pointer_cast<BinaryAccuracy>(onlyMetric(loaded));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->getLabels().getOriginalId(), net.labels.getOriginalId());
    EXPECT_EQ(rebuilt->getMetric().getOriginalId(), net.accuracy.getMetric().getOriginalId());

    auto edited = [&](const std::string &key, nlohmann::json value) {
        nlohmann::json copy = j;
        copy[key] = std::move(value);
        return copy;
    };
    // The last case adds a key the saved document lacks: ragged_labels next to the dense labels is
    // refused as a mix, although the value itself is a copy of a valid tensor entry.
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {edited("version", "0.9.0"), "Unsupported version in BinaryAccuracy::deserialize: 0.9.0"},
        {edited("layer_type", "categorical_accuracy"), "Layer type mismatch in BinaryAccuracy::deserialize: categorical_accuracy"},
        {edited("aggregation", "RATIO"), "Serialized BinaryAccuracy aggregation does not match its dense/ragged contract."},
        {edited("ragged_labels", j.at("labels")), "Serialized BinaryAccuracy cannot mix dense and ragged inputs."},
    };
    for (const auto &[bad, message] : cases) {
        Network target;
        copyThroughJson(net.network, target);
        const size_t layersBefore = target.getLayers().size();
        EXPECT_EQ(thrownText([&] { BinaryAccuracy::deserialize(bad, &target); }), message);
        EXPECT_EQ(target.getLayers().size(), layersBefore);
    }
}
