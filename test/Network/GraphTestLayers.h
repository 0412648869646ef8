// Small interface layers for the network graph tests: a one-to-one layer, a layer with several
// outputs, one that needs all its inputs (a deadlock anchor), one that does not, and test losses
// and metrics. None of them is ever stamped.
#pragma once

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "DeepLearning/Api/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Layers/Utility/Stub.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Layer.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace GraphTest {

using Vexa::Tensor;
using VexaImplementation::DataType;

// Supplies minimal API layers, an optimizer and a parameter factory, plus a Graph helper that
// registers layers in a network called "net". Layers are joined by tensor identity: the tensor one
// helper returns is passed to the next as input, and that makes the edge. Constructors fill the
// base class fields directly, and clone copies the object together with its tensors. A test can
// therefore keep one instance, register a copy and still use the tensors of its own instance to
// query the network.
inline Tensor tensor(std::vector<uint64_t> dims = {4}) { return Tensor(DataType::FP32, dims); }

/// Stamping is not part of these tests.
#define GRAPH_TEST_NO_STAMP                                                                                        \
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,                         \
                                                     std::shared_ptr<VexaImplementation::Layer>,                  \
                                                     std::shared_ptr<Vexa::Layer>, Tensor, bool) const override { \
        return nullptr;                                                                                            \
    }

/// featureInput -> featureOutput; optionally named through "layer_name" and with port names.
class Dense : public Vexa::Layer {
   public:
    // Both tensors are optional so that a test can build a layer with an end left open and see how
    // registration reacts.
    Dense(std::optional<Tensor> input, std::optional<Tensor> output, std::string name = "") : name(std::move(name)) {
        featureInput = std::move(input);
        featureOutput = std::move(output);
        initialized = true;
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<Dense>(*this); }
    std::string getLayerType() const override { return "Dense"; }
    // Lets a test complete a layer that was built without an output and register the same object
    // again.
    void setOutput(Tensor output) { featureOutput = std::move(output); }
    // An unnamed layer yields an empty object rather than an empty "layer_name", so graph error
    // texts show (name="proj") for a named layer and nothing for an unnamed one.
    nlohmann::json architectureJson() const override {
        return name.empty() ? nlohmann::json::object() : nlohmann::json{{"layer_name", name}};
    }
    // The answer does not depend on the tensor. It is the input_name="x" that the expected
    // validation texts contain for Dense, while Junction gives no port name.
    std::optional<std::string> getInputPortName(const Tensor &) const override { return std::string("x"); }
    GRAPH_TEST_NO_STAMP

   private:
    std::string name;
};

/// Several inputs and outputs. With `needsAll` it drives all outputs only after its last input
/// (a deadlock anchor); without, its first connected input drives all outputs.
class Junction : public Vexa::MultiConnectionLayer {
   public:
    // The order of the vectors is the port numbering: the second input is reported as input_port=1
    // and the first output as output_port=0.
    Junction(std::vector<Tensor> inputs, std::vector<Tensor> outputs, bool needsAll) : needsAll(needsAll) {
        featureInputs = std::move(inputs);
        featureOutputs = std::move(outputs);
        initialized = true;
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<Junction>(*this); }
    // The type name follows the mode, so error texts tell a Join from a Fork although both are the
    // same class.
    std::string getLayerType() const override { return needsAll ? "Join" : "Fork"; }
    bool mustConnectAllInputsToDriveOutput() const override { return needsAll; }
    // The count must return to zero before each walk over the graph. Left over from an earlier
    // walk, it would let a Join fire too early and keep a Fork silent.
    void resetGraphTraversalState() override { connected = 0; }
    // Has to be called before getOutputsFromInput for the same input, because that method judges
    // by a count which already includes the current connection.
    void informThatInputConnectionMade(Tensor) override { ++connected; }
    std::vector<Tensor> getOutputsFromInput(Tensor) override {
        // Outputs are handed out once per walk. With two inputs, a Join returns nothing at count 1
        // and everything at count 2, since 2 < 2 is false. A Fork returns everything at count 1
        // and nothing at count 2.
        if (needsAll ? connected < featureInputs.size() : connected > 1)
            return {};
        return featureOutputs;
    }
    GRAPH_TEST_NO_STAMP

   private:
    bool needsAll;
    // Counts connections, not distinct tensors, so a tensor wired to two ports counts twice.
    size_t connected = 0;
};

/// A loss over predictions, labels and optional weights, driving a fresh raw loss.
class TestLoss : public Vexa::Loss {
   public:
    TestLoss(Tensor predictions, Tensor labels, std::optional<Tensor> weights = std::nullopt,
             std::optional<float> weight = std::nullopt, std::string type = "TestLoss")
        : type(std::move(type)) {
        predictionsTensor = predictions;
        labelsTensor = labels;
        exampleWeights = weights;
        lossWeight = weight;
        // Made anew by this constructor but kept by a copy, so two losses over the same
        // predictions and labels have different raw losses, while a registered copy shares the raw
        // loss of the instance it came from.
        lossShaperInput = tensor({1});
        initialized = true;
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<TestLoss>(*this); }
    std::string getLayerType() const override { return type; }
    GRAPH_TEST_NO_STAMP

   private:
    std::string type;
};

/// A metric of its predictions (and labels when it needs them).
class TestMetric : public Vexa::Metric {
   public:
    TestMetric(Tensor predictions, std::optional<Tensor> labelsTensor,
               Vexa::MetricAggregation aggregation = Vexa::MetricAggregation::MEAN_BY_EXAMPLE)
        : needsLabels(labelsTensor.has_value()), aggregation(aggregation) {
        featureInput = predictions;
        // Without labels the base field keeps its default value, and requiresLabels returns false.
        if (labelsTensor.has_value())
            labels = *labelsTensor;
        metric = tensor({1});
        initialized = true;
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<TestMetric>(*this); }
    std::string getLayerType() const override { return "TestMetric"; }
    Vexa::MetricAggregation getAggregation() const override { return aggregation; }
    /// 12 predictions, 13 labels, 14 the metric, as the concrete metrics number them.
    int getConnectionType(Tensor t) const override { return t == labels ? 13 : t == metric ? 14 : 12; }
    bool requiresLabels() const override { return needsLabels; }
    GRAPH_TEST_NO_STAMP

   private:
    bool needsLabels;
    Vexa::MetricAggregation aggregation;
};

/// A network under construction with short ways to add each kind of layer.
struct Graph {
    // The name appears in the expected log lines and error texts, so changing it breaks those
    // comparisons.
    Vexa::Network network{"net"};

    // Returns the tensor instead of the layer, since that is what the next helper needs. The shape
    // {4} matches the default of tensor().
    Tensor input(const std::string &name, bool external = true) {
        return Vexa::NetworkInput::Builder()
            .network(network)
            .name(name)
            .dimensions({4})
            .dataType(DataType::FP32)
            .external(external)
            .build()
            .getFeatureOutput()
            .value();
    }
    // The output tensor is created here and returned, which lets calls be nested or chained. A
    // layer that must drive an already existing tensor has to be added through add instead.
    Tensor dense(const Tensor &x, const std::string &name = "") {
        const Tensor y = tensor();
        add(Dense(x, y, name));
        return y;
    }
    std::vector<Tensor> junction(std::vector<Tensor> inputs, size_t outputCount, bool needsAll) {
        std::vector<Tensor> outputs;
        for (size_t i = 0; i < outputCount; ++i)
            outputs.push_back(tensor());
        // The outputs are copied into the layer because they are also the return value; the inputs
        // are no longer needed and can be moved.
        add(Junction(std::move(inputs), outputs, needsAll));
        return outputs;
    }
    // Gives a tensor a consumer, so that validation does not report it as dangling.
    void stub(const Tensor &x) { Vexa::Stub::Builder().network(network).inputTensor(x).build(); }
    void output(const Tensor &x, const std::string &name, bool external = true) {
        Vexa::NetworkOutput::Builder().network(network).name(name).inputTensor(x).external(external).build();
    }
    // The argument is usually a temporary that is gone after the call. Callers that need its
    // tensors later keep their own instance and pass a copy.
    void add(Vexa::Layer &&layer) { layer.addToNetwork(&network); }
};

}  // namespace GraphTest

#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"

namespace GraphTest {

/// An optimizer that counts how often it is marked to start afresh.
class CountingOptimizer : public Vexa::Optimizer {
   public:
    explicit CountingOptimizer(std::string type = "Sgd") : type(std::move(type)) {}
    std::shared_ptr<VexaImplementation::Optimizer> stamp(std::shared_ptr<VexaImplementation::TrainableLayer>) override {
        return nullptr;
    }
    nlohmann::json architectureJson() const override { return {{"optimizer_type", type}}; }
    std::string getType() const override { return type; }
    // A clone starts with the count its source had at that moment, not at zero, and the two count
    // separately from then on.
    std::shared_ptr<Vexa::Optimizer> clone() const override { return std::make_shared<CountingOptimizer>(*this); }
    // The base version still runs after counting, so the optimizer's own state handling is
    // unchanged.
    void initializeStateAsNew() override {
        ++marks;
        Vexa::Optimizer::initializeStateAsNew();
    }
    int marks = 0;

   private:
    std::string type;
};

// The parameter holds four FP32 values drawn uniformly between -1 and 1, and carries no optimizer
// of its own unless one is passed.
inline std::shared_ptr<Vexa::ParameterSpecification> parameter(const std::string &name, bool trainable = true,
                                                              std::shared_ptr<Vexa::Optimizer> optimizer = nullptr) {
    return std::make_shared<Vexa::ParameterSpecification>(name, std::vector<uint64_t>{4}, DataType::FP32,
                                                          std::make_shared<Vexa::UniformRandom>(-1.0f, 1.0f), trainable,
                                                          std::move(optimizer));
}

/// A one-input trainable layer with the given parameters.
class Weighted : public Vexa::TrainableLayer {
   public:
    Weighted(Tensor input, Tensor output, std::vector<std::shared_ptr<Vexa::ParameterSpecification>> parameters)
        : Vexa::TrainableLayer(std::move(parameters)) {
        featureInputs = {input};
        featureOutputs = {output};
        // The pair is entered in both directions, so either tensor leads to the other. A change to
        // one map needs the same change in the other.
        outputTensorFromInputTensor[input] = output;
        inputTensorFromOutputTensor[output] = input;
        initialized = true;
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<Weighted>(*this); }
    std::string getLayerType() const override { return "Weighted"; }
    nlohmann::json architectureJson() const override { return Vexa::TrainableLayer::architectureJson(); }
    GRAPH_TEST_NO_STAMP
};

}  // namespace GraphTest
