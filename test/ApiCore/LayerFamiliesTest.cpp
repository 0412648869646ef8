/*
 * Exercises the common behaviour of multi-connection, stub, loss and metric layers, using small
 * test layers that fill the base classes' tensors in their constructors. The tests query ports,
 * connection types and memory, and walk the graph traversal in which a loss or metric releases its
 * output only after enough inputs were reported. Later tests rebuild layers from JSON through the
 * family registries and record how implementation layers are connected. Tensors are matched by
 * identity rather than by shape, so lookups have to use tensors obtained from the layer.
 */
#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "DeepLearning/Api/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Api/Layers/Utility/Stub.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Layer.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using namespace Vexa;

namespace {

std::shared_ptr<VexaImplementation::Layer> noStamp() { return nullptr; }

// Supplies the overrides shared by the test layers. clone goes through the copy constructor, and
// #Class turns the class name into the type text, which is why the LossShape::NONE message further
// down begins with SquaredError. stamp returns null, so a test that needs implementation layers
// creates them itself.
#define VEXA_TEST_LAYER_BOILERPLATE(Class)                                                                          \
    std::shared_ptr<Layer> clone() const override { return std::make_shared<Class>(*this); }                       \
    std::string getLayerType() const override { return #Class; }                                                     \
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,                           \
                                                     std::shared_ptr<VexaImplementation::Layer>, std::shared_ptr<Layer>, \
                                                     Tensor, bool) const override {                                   \
        return noStamp();                                                                                            \
    }

// Two inputs, each driving one output: an fp32 [3] and an int8 [5].
class TwoWayLayer : public MultiConnectionLayer {
   public:
    TwoWayLayer() {
        featureInputs = {Tensor(DataType::FP32, {3}), Tensor(DataType::INT8, {5})};
        featureOutputs = {Tensor(DataType::FP32, {3}), Tensor(DataType::INT8, {5})};
        for (size_t i = 0; i < 2; ++i) {
            // Both directions are filled from the stored tensors, because the base looks up
            // outputs by input in one map and inputs by output in the other.
            outputTensorFromInputTensor[featureInputs[i]] = featureOutputs[i];
            inputTensorFromOutputTensor[featureOutputs[i]] = featureInputs[i];
        }
        initialized = true;
    }
    // Adds an output without touching the two maps, so no input drives it. That is enough for a
    // test that only asks for its connection type.
    void addOutput(const Tensor &output) { featureOutputs.push_back(output); }
    VEXA_TEST_LAYER_BOILERPLATE(TwoWayLayer)
};

class SquaredError : public Loss {
   public:
    SquaredError(bool withWeights, LossShape shape) {
        predictionsTensor = Tensor(DataType::FP32, {10});
        labelsTensor = Tensor(DataType::FP32, {10});
        if (withWeights)
            exampleWeights = Tensor(DataType::FP32, {1});
        lossShaperInput = Tensor(DataType::FP32, {10});
        lossShape = shape;
        // With NONE the reported loss tensor stays unset, while lossShaperInput exists for every
        // shape.
        if (shape != LossShape::NONE)
            lossTensor = Tensor(DataType::FP32, {1});
        // A copy keeps the tensor's identity, so the feature input and the predictions compare
        // equal.
        featureInput = predictionsTensor;
        initialized = true;
    }
    VEXA_TEST_LAYER_BOILERPLATE(SquaredError)
};

class Counting : public Metric {
   public:
    // The labels tensor is set even when needsLabels is false. What hides it then is
    // requiresLabels, which also decides whether the metric waits for one input or two.
    explicit Counting(bool needsLabels) : needsLabels(needsLabels) {
        featureInput = Tensor(DataType::FP32, {4});
        labels = Tensor(DataType::FP32, {4});
        metric = Tensor(DataType::FP32, {1});
        initialized = true;
    }
    MetricAggregation getAggregation() const override { return MetricAggregation::SUM; }
    bool requiresLabels() const override { return needsLabels; }
    VEXA_TEST_LAYER_BOILERPLATE(Counting)

   private:
    bool needsLabels;
};

}  // namespace

// Covers the queries that become ambiguous with two connections: the overloads without an argument
// are refused, and those taking a tensor follow the pairing made in the constructor.
TEST(MultiConnectionLayerBase, QueriesOverSeveralConnections) {
    TwoWayLayer layer;
    const std::vector<Tensor> inputs = layer.getFeatureInputs();
    const std::vector<Tensor> outputs = layer.getFeatureOutputs();
    EXPECT_TRUE(isFailedCheck(thrownText([&] { layer.getFeatureOutput(); }), "featureOutputs.size() == 1"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { layer.getFeatureInput(); }), "featureInputs.size() == 1"));
    EXPECT_EQ(layer.getAllOutputTensors(), outputs);
    EXPECT_EQ(layer.getOutputsFromInput(inputs[1]), std::vector<Tensor>{outputs[1]});
    EXPECT_EQ(layer.getFeatureInput(outputs[0]), inputs[0]);
    // An output is passed where an input is expected, so the lookup in the input-keyed map finds
    // nothing.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { layer.getFeatureOutput(outputs[0]); }),
                              "it != outputTensorFromInputTensor.end()"));
    EXPECT_EQ(layer.getConnectionType(inputs[1]), 0);
    EXPECT_EQ(layer.getConnectionType(outputs[0]), 0);
    // The missing first letter lets the match succeed whether the message starts with a capital or
    // not.
    EXPECT_TRUE(VexaTest::contains(thrownText([&] { layer.getConnectionType(Tensor(DataType::FP32, {1})); }), "nreachable"));
    // One example needs 3 x 4 bytes of fp32 plus 5 bytes of int8, 17 in total, and a batch of 4
    // gives 68.
    EXPECT_EQ(layer.getOutputTensorBytes(4), 68u);
    EXPECT_EQ(layer.getFirstInstanceMemRequirementInBytes(4, {}), 68u);
}

TEST(StubLayer, BuilderJsonAndStamp) {
    Network network;
    const Tensor input(DataType::FP16, {7});
    const Tensor replaced(DataType::FP16, {7});
    // A second inputTensor call replaces the first, whereas a second network call is refused, as
    // checked below.
    Stub stub = Stub::Builder().network(network).inputTensor(replaced).inputTensor(input).build();
    EXPECT_EQ(stub.getFeatureInput().value(), input);
    EXPECT_TRUE(stub.getOutputsFromInput(input).empty());
    // replaced has the same type and dimensions as input and is still rejected, which shows that
    // tensors are compared by identity.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { stub.getOutputsFromInput(replaced); }), "inputTensor == featureInput.value()"));
    EXPECT_TRUE(stub.getAllOutputTensors().empty());
    EXPECT_EQ(stub.getFirstInstanceMemRequirementInBytes(64, {}), 0u);
    EXPECT_EQ(stub.getNonFirstInstanceMemRequirementInBytes(64, {}), 0u);
    // A clone keeps the layer id, so it still stands for the same layer.
    EXPECT_EQ(stub.clone()->getId(), stub.getId());
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Stub::Builder().network(network).network(network); }), "!this->_network.has_value()"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { Stub::Builder().network(network).build(); }), "_inputTensor.has_value()"));

    const nlohmann::json j = stub.architectureJson();
    EXPECT_EQ(j.at("layer_type"), "stub");
    EXPECT_EQ(j.at("input_tensor").at("id"), input.getId());
    // Stamping gives an implementation layer only for the tensor the stub ends; any other
    // connecting tensor fails the check.
    ASSERT_NE(stub.stamp({}, nullptr, nullptr, input, false), nullptr);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { stub.stamp({}, nullptr, nullptr, replaced, false); }),
                              "connectingApiTensor == featureInput.value()"));
}

TEST(LossBase, PortsConnectionTypesTraversalAndMemory) {
    for (const bool withWeights : {false, true}) {
        SquaredError loss(withWeights, Loss::LossShape::BATCH);
        const size_t inputCount = withWeights ? 3 : 2;
        ASSERT_EQ(loss.getLossInputTensors().size(), inputCount);
        loss.resetGraphTraversalState();
        // The count rises with each reported connection, whichever tensor is named, so predictions
        // can stand in for all inputs. With weights, the first two reports yield no output and the
        // third releases one.
        for (size_t i = 1; i <= inputCount; ++i) {
            loss.informThatInputConnectionMade(loss.getPredictions());
            EXPECT_EQ(loss.getOutputsFromInput(loss.getPredictions()).size(), i == inputCount ? 1u : 0u);
        }
        // One report beyond the input count fails, so the traversal state has to be reset before a
        // graph is walked again.
        EXPECT_TRUE(isFailedCheck(thrownText([&] { loss.informThatInputConnectionMade(loss.getLabels()); }),
                                  "numInputConnectionsMade <= getLossInputTensors().size()"));
    }
    const SquaredError loss(true, Loss::LossShape::BATCH);
    EXPECT_EQ(loss.getConnectionType(loss.getPredictions()), 4289);
    EXPECT_EQ(loss.getConnectionType(loss.getLabels()), 4290);
    // Labels and example weights share a connection type, so only the port names below tell them
    // apart.
    EXPECT_EQ(loss.getConnectionType(loss.getExampleWeights().value()), 4290);
    EXPECT_EQ(loss.getConnectionType(loss.getRawLoss()), 0);
    EXPECT_EQ(loss.getInputPortName(loss.getLabels()), "labels");
    EXPECT_EQ(loss.getInputPortName(loss.getExampleWeights().value()), "example_weights");
    EXPECT_EQ(loss.getOutputPortName(loss.getRawLoss()), "raw_loss");
    // Only the raw loss is a named output port; the reported loss has no port name.
    EXPECT_FALSE(loss.getOutputPortName(loss.getLoss()).has_value());
    EXPECT_EQ(loss.getFeatureOutput().value(), loss.getRawLoss());
    // The total equals four buffers of 32 x 10 x 4 = 1280 bytes plus one 4-byte scalar: 5120 + 4 =
    // 5124.
    EXPECT_EQ(SquaredError(false, Loss::LossShape::BATCH).getFirstInstanceMemRequirementInBytes(32, {}), 5124u);

    const SquaredError unreported(false, Loss::LossShape::NONE);
    EXPECT_EQ(thrownText([&] { unreported.getLoss(); }),
              "SquaredError was configured with LossShape::NONE and does not expose a reported loss tensor.");
    // The raw loss remains available when no loss is reported.
    EXPECT_NO_THROW(unreported.getRawLoss());
}

TEST(MetricBase, InputsTraversalAndMemory) {
    Counting withLabels(true);
    EXPECT_EQ(withLabels.getAllInputTensors().size(), 2u);
    EXPECT_TRUE(withLabels.mustConnectAllInputsToDriveOutput());
    // A fresh tensor of the same shape is not one of the metric's inputs.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { withLabels.getOutputsFromInput(Tensor(DataType::FP32, {4})); }),
                              "std::find(inputs.begin(), inputs.end(), inputTensor) != inputs.end()"));
    // A metric that needs labels holds its output back after the first report and releases it
    // after the second.
    withLabels.informThatInputConnectionMade(withLabels.getPredictions());
    EXPECT_TRUE(withLabels.getOutputsFromInput(withLabels.getPredictions()).empty());
    withLabels.informThatInputConnectionMade(withLabels.getLabels());
    EXPECT_EQ(withLabels.getOutputsFromInput(withLabels.getLabels()), std::vector<Tensor>{withLabels.getMetric()});
    EXPECT_TRUE(withLabels.outputTensorDimensionsIncludeBatch(withLabels.getMetric()));
    // The batch of 8 needs 8 x 4 = 32 bytes for the per-example metric values, and a further 4
    // bytes come on top.
    EXPECT_EQ(withLabels.getFirstInstanceMemRequirementInBytes(8, {}), 4u + 32u);
    // After a reset the earlier reports no longer count, so the same query is empty again.
    withLabels.resetGraphTraversalState();
    EXPECT_TRUE(withLabels.getOutputsFromInput(withLabels.getLabels()).empty());

    Counting unlabelled(false);
    EXPECT_EQ(unlabelled.getAllInputTensors().size(), 1u);
    // The constructor did assign a labels tensor, but the getter goes by requiresLabels and
    // refuses.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { unlabelled.getLabels(); }), "requiresLabels()"));
    // With only predictions required, a single report releases the output and a second one exceeds
    // the limit.
    unlabelled.informThatInputConnectionMade(unlabelled.getPredictions());
    EXPECT_EQ(unlabelled.getOutputsFromInput(unlabelled.getPredictions()).size(), 1u);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { unlabelled.informThatInputConnectionMade(unlabelled.getPredictions()); }),
                              "numInputConnectionsMade <= requiredInputConnectionCount()"));
}

// Layer::deserialize picks the registry by factory and then the entry by layer_type. The probe's
// handler only counts calls, which is enough to prove that the right registry was reached.
TEST(LayerRegistry, FamiliesDispatchToTheirOwnRegistries) {
    int losses = 0;
    Loss::register_layer("probe_loss", [&losses](const nlohmann::json &, Network *) { ++losses; });
    std::shared_ptr<vexa_file::TarReader> noArchive;
    Layer::deserialize(noArchive, {{"factory", "loss"}, {"layer_type", "probe_loss"}}, nullptr);
    EXPECT_EQ(losses, 1);
    // A type of another family names the factory as the field at fault.
    EXPECT_EQ(thrownText([&] { Layer::deserialize(noArchive, {{"factory", "metric"}, {"layer_type", "probe_loss"}}, nullptr); }),
              "Saved ProbeLoss metric document field 'factory' is \"metric\", which has no layer type 'probe_loss'; "
              "that layer type is of factory \"loss\".");
    // A type known to no family gets the plain unknown-type text, unlike the case above, where
    // another family's registry has it.
    EXPECT_EQ(thrownText([&] { Layer::deserialize(noArchive, {{"factory", "loss"}, {"layer_type", "nope"}}, nullptr); }),
              "Unknown loss type: nope");
    // Calling the loss registry directly bypasses the dispatch, so it checks the factory field
    // itself.
    EXPECT_TRUE(isFailedCheck(thrownText([] { Loss::deserialize({{"factory", "metric"}, {"layer_type", "x"}}, nullptr); }),
                              "j.at(\"factory\").get<std::string>() == Layer::Factory::Loss.value()"));

    // A saved stub is rebuilt over the network's own copy of the tensor it ends.
    Network saved;
    const Tensor ended = NetworkInput::Builder().network(saved).dimensions({2}).dataType(DataType::FP32).build()
                             .getFeatureOutput()
                             .value();
    const Stub stub = Stub::Builder().network(saved).inputTensor(ended).build();
    Network loaded;
    // Layers are replayed in saved order, so the input's tensor already exists in the loaded
    // network when the stub looks for it. Dumping and parsing makes the documents pass through
    // real JSON text.
    for (const std::shared_ptr<Layer> &layer : saved.getLayers())
        Layer::deserialize(noArchive, nlohmann::json::parse(layer->architectureJson().dump()), &loaded);
    ASSERT_EQ(loaded.getLayers().size(), 2u);
    EXPECT_EQ(loaded.getLayers()[1]->getLayerType(), "Stub");
    // The loaded tensor remembers the saved id as its original id, which ties the two networks
    // together. The next check shows that the stub holds the loaded input's own output and not a
    // separate tensor.
    EXPECT_EQ(loaded.getLayers()[1]->getFeatureInput()->getOriginalId(), ended.getId());
    EXPECT_EQ(loaded.getLayers()[1]->getFeatureInput().value(), loaded.getLayers()[0]->getFeatureOutput().value());
}

namespace {

// An implementation layer that records how it is asked to connect.
class RecordingImplementationLayer : public VexaImplementation::Layer {
   public:
    // Only stores the arguments, so a test can read back which types each side was given without
    // linking any real layers.
    void connectToNextLayer(VexaImplementation::Layer *next, int driverType, int loaderType) override {
        connections.push_back({next, driverType, loaderType});
    }
    struct Connection {
        VexaImplementation::Layer *next;
        int driverType, loaderType;
    };
    std::vector<Connection> connections;

   protected:
    // Left empty because these layers are only connected, never run.
    void infer(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
               VexaImplementation::Stream) override {}
    void backProp(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
                  std::optional<VexaImplementation::Tensor>, VexaImplementation::Stream) override {}
};

}  // namespace

// Checks that each side's connection type comes from its own interface layer, asked about the
// tensor that joins them.
TEST(InterfaceLayerStamping, ConnectTwoLayersPassesEachSidesConnectionType) {
    auto driver = std::make_shared<RecordingImplementationLayer>();
    auto loader = std::make_shared<RecordingImplementationLayer>();
    auto loss = std::make_shared<SquaredError>(false, Loss::LossShape::BATCH);
    // A driving interface layer whose outputs include the loss's predictions: its own port for them is 0.
    auto producer = std::make_shared<TwoWayLayer>();
    producer->addOutput(loss->getPredictions());
    // Without a driving interface layer the driver type falls back to 0, while the loss still
    // supplies 4290 for its labels.
    Layer::connectTwoLayers(driver, loader, nullptr, loss, loss->getLabels());
    Layer::connectTwoLayers(driver, loader, producer, loss, loss->getPredictions());
    ASSERT_EQ(driver->connections.size(), 2u);
    EXPECT_EQ(driver->connections[0].next, loader.get());
    EXPECT_EQ(driver->connections[0].driverType, 0);
    EXPECT_EQ(driver->connections[0].loaderType, 4290);
    EXPECT_EQ(driver->connections[1].loaderType, 4289);
    // The producer does not own the labels tensor, so asking it for a connection type fails even
    // though the loss would accept that tensor.
    EXPECT_TRUE(VexaTest::contains(thrownText([&] {
                                       Layer::connectTwoLayers(driver, loader, producer, loss, loss->getLabels());
                                   }),
                                   "nreachable"));
}
