// Small interface layers that really stamp, for the placement and stamping tests: a relay (one
// input copied to one output) and a pair (two inputs, each copied to its own output, stamped once).
#pragma once

#include "DeepLearning/Api/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Implementation/Layers/Activation/Softmax.h"
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

#include "Layers/Framework/LossMetricDoubles.h"
#include "Layers/Framework/WeightsLayer.h"

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace PlacementTest {

using Vexa::Tensor;
using VexaImplementation::DataType;

/// Copies its feature input into its feature output.
class CopyLayer : public VexaImplementation::Layer {
   public:
    std::string getType() override { return "Copy"; }
    // Reports the field below, so a test can change the answer for one layer after building it.
    bool supportsPartialBatches() const override { return partialBatches; }
    bool partialBatches = true;

   protected:
    void infer(std::optional<VexaImplementation::Tensor> in, std::optional<VexaImplementation::Tensor> out,
               VexaImplementation::Stream stream) override {
        // A connection without an input or an output tensor is skipped, so the layer may stand at
        // either end of a graph.
        if (in.has_value() && out.has_value())
            out->copyFromAsync(*in, stream);
    }
    void backProp(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor> errorIn,
                  std::optional<VexaImplementation::Tensor> errorOut, VexaImplementation::Stream stream) override {
        // The gradient of a copy is the incoming gradient itself, so it passes on unchanged. With
        // no error output there is nothing to send it to and the pass does nothing.
        if (errorIn.has_value() && errorOut.has_value())
            errorOut->copyFromAsync(*errorIn, stream);
    }
};

/// A copy layer that binds its error input when it compiles, as a compiled expression layer binds
/// it into its backward plan; backward reads the bound tensor.
class BindingCopyLayer : public CopyLayer {
   public:
    // Empty until the layer compiles. Public so that a test can compare it with the tensor the
    // gradient really arrives in.
    std::optional<VexaImplementation::Tensor> boundErrorInput;
    // Goes up by one for each backward pass whose error input equals the bound tensor. A pass with
    // another tensor leaves it as it was, so a missing pass and a wrong tensor both show as a
    // count that is too low.
    int backwardsFromBoundInput = 0;
    /// It wants its gradient even with nothing before it to send one to, as a trainable layer does.
    bool isBackPropStub() override { return false; }

   protected:
    // Takes the error input as it stands at this moment. If errorInput is replaced after
    // compiling, the bound copy does not follow, which is why any rerouting has to come before the
    // compile.
    void compileImpl() override { boundErrorInput = errorInput; }
    void backProp(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor> errorIn,
                  std::optional<VexaImplementation::Tensor>, VexaImplementation::Stream) override {
        // The condition adds 0 or 1, and both has_value checks come first so that neither empty
        // optional is dereferenced. Unlike the base class, this override writes no error output.
        backwardsFromBoundInput += boundErrorInput.has_value() && errorIn.has_value() && *boundErrorInput == *errorIn;
    }
};

/// Copies input i into output i, per connection.
class LaneCopyLayer : public VexaImplementation::MultiConnectionLayer {
   public:
    std::string getType() override { return "LaneCopy"; }

   protected:
    void infer(std::optional<VexaImplementation::Tensor> in, std::optional<VexaImplementation::Tensor> out,
               VexaImplementation::Stream stream, uint32_t) override {
        // The connection index is ignored: the copy relies on both tensors belonging to the same
        // connection.
        if (in.has_value() && out.has_value())
            out->copyFromAsync(*in, stream);
    }
    // Backward is empty, so no error output is written and this layer passes no gradient on. The
    // using declarations that follow keep the base class overloads of both names visible, which
    // these overrides would otherwise hide.
    void backProp(std::optional<VexaImplementation::Tensor>, std::optional<VexaImplementation::Tensor>,
                  std::optional<VexaImplementation::Tensor>, VexaImplementation::Stream, uint32_t) override {}
    using VexaImplementation::MultiConnectionLayer::backProp;
    using VexaImplementation::MultiConnectionLayer::infer;
};

/// Counts stamps per layer id, so tests see how often each interface layer was stamped.
inline std::map<uint64_t, int> &stampCounts() {
    // A static inside an inline function gives every test source the same map. Counts last for the
    // whole process and nothing here clears them, so a test should use ids of its own or clear the
    // map through the returned reference.
    static std::map<uint64_t, int> counts;
    return counts;
}

/// Called by every relay stamp before it builds its layer (tests observe placement state there).
inline std::function<void()> &relayStampHook() {
    // Empty until a test assigns it, so callers must check before calling. A hook that captures
    // locals has to be removed before they go out of scope, because later relay stamps in the same
    // process would still run it.
    static std::function<void()> hook;
    return hook;
}

/// featureInput -> CopyLayer -> featureOutput. `failStamp` makes its stamp throw.
class Relay : public Vexa::Layer {
   public:
    Relay(Tensor input, Tensor output, bool failStamp = false, bool bindsAtCompile = false)
        : failStamp(failStamp), bindsAtCompile(bindsAtCompile) {
        featureInput = input;
        featureOutput = output;
        // The constructor already has both tensors, so the layer is complete without a separate
        // build step.
        initialized = true;
    }
    // Copy construction carries failStamp and bindsAtCompile along, so a clone stamps the same way
    // as its source.
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<Relay>(*this); }
    std::string getLayerType() const override { return "Relay"; }
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,
                                                     std::shared_ptr<VexaImplementation::Layer> driving,
                                                     std::shared_ptr<Vexa::Layer> drivingApiLayer, Tensor tensor,
                                                     bool inferenceOnly) const override {
        // Runs ahead of the failure check, so the hook also sees a stamp that is about to throw.
        if (relayStampHook())
            relayStampHook()();
        // Throws before the count goes up and before anything is connected, so a failed stamp
        // leaves stampCounts and the driving layer untouched.
        if (failStamp)
            throw std::runtime_error("relay stamp failed");
        // The key is the interface layer's id, not the physical layer, so stamping one relay twice
        // gives 2. A new id starts from the zero that operator[] inserts.
        ++stampCounts()[getId()];
        // Held as the base type because the two branches create different classes. The virtual
        // calls still reach BindingCopyLayer when that one was chosen.
        std::shared_ptr<CopyLayer> physical =
            bindsAtCompile ? std::make_shared<BindingCopyLayer>() : std::make_shared<CopyLayer>();
        physical->setConstructForInferenceOnly(inferenceOnly);
        Vexa::Layer::connectTwoLayers(driving, physical, drivingApiLayer, nullptr, tensor);
        return physical;
    }

   private:
    bool failStamp;
    bool bindsAtCompile;
};

/// A softmax whose backward the following loss computes.
class ExternalSoftmax : public Vexa::Layer {
   public:
    ExternalSoftmax(Tensor input, Tensor output) {
        featureInput = input;
        featureOutput = output;
        initialized = true;
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<ExternalSoftmax>(*this); }
    std::string getLayerType() const override { return "ExternalSoftmax"; }
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,
                                                     std::shared_ptr<VexaImplementation::Layer> driving,
                                                     std::shared_ptr<Vexa::Layer> drivingApiLayer, Tensor tensor,
                                                     bool inferenceOnly) const override {
        // The true argument selects the variant without a backward of its own, so the layer in
        // front must be given the loss's gradient instead of this layer's error tensor.
        auto physical = std::make_shared<VexaImplementation::Softmax>(true);
        physical->setConstructForInferenceOnly(inferenceOnly);
        Vexa::Layer::connectTwoLayers(driving, physical, drivingApiLayer, nullptr, tensor);
        return physical;
    }
};

/// Two inputs, each driving its own output once both inputs are connected.
class Pair : public Vexa::MultiConnectionLayer {
   public:
    // Inputs and outputs correspond by index, and outputs[i] is read unchecked for every input, so
    // outputs must be at least as long as inputs.
    Pair(std::vector<Tensor> inputs, std::vector<Tensor> outputs) {
        featureInputs = inputs;
        featureOutputs = outputs;
        for (size_t i = 0; i < inputs.size(); ++i) {
            // Both directions are filled together so that they agree. Inputs {a, b} with outputs
            // {c, d} give a to c and b to d, and in the other map c to a and d to b.
            outputTensorFromInputTensor.emplace(inputs[i], outputs[i]);
            inputTensorFromOutputTensor.emplace(outputs[i], inputs[i]);
        }
        initialized = true;
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<Pair>(*this); }
    std::string getLayerType() const override { return "Pair"; }
    bool mustConnectAllInputsToDriveOutput() const override { return true; }
    // Must run before each new graph walk. A count left at 2 by an earlier walk would release the
    // outputs before any input of the new walk is connected.
    void resetGraphTraversalState() override { connected = 0; }
    // Counts calls, not distinct tensors, so it has to be called once per input in a walk.
    void informThatInputConnectionMade(Tensor) override { ++connected; }
    // Holds the outputs back until the last input is in. With two inputs, the first connection
    // makes connected 1 and the result is empty; the second makes it 2 and both outputs come back
    // together, whichever input was asked about.
    std::vector<Tensor> getOutputsFromInput(Tensor) override {
        if (connected < featureInputs.size())
            return {};
        return featureOutputs;
    }
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,
                                                     std::shared_ptr<VexaImplementation::Layer> driving,
                                                     std::shared_ptr<Vexa::Layer> drivingApiLayer, Tensor tensor,
                                                     bool inferenceOnly) const override {
        // Counted per call, so a pair that was built again for its second input would show 2 here
        // instead of 1.
        ++stampCounts()[getId()];
        auto physical = std::make_shared<LaneCopyLayer>();
        physical->setConstructForInferenceOnly(inferenceOnly);
        // Links only the input named by `tensor`. The pair's other input is not connected in this
        // method.
        Vexa::Layer::connectTwoLayers(driving, physical, drivingApiLayer, nullptr, tensor);
        return physical;
    }

   private:
    size_t connected = 0;
};

/// Stamps a trainable layer whose output is its four weights (1 until its first update, 5 after).
class Weights : public Vexa::Layer {
   public:
    Weights(Tensor input, Tensor output) {
        featureInput = input;
        featureOutput = output;
        initialized = true;
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<Weights>(*this); }
    std::string getLayerType() const override { return "Weights"; }
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,
                                                     std::shared_ptr<VexaImplementation::Layer> driving,
                                                     std::shared_ptr<Vexa::Layer> drivingApiLayer, Tensor tensor,
                                                     bool inferenceOnly) const override {
        // The inference flag goes through the constructor here, not through
        // setConstructForInferenceOnly as in the other stamps.
        auto physical = std::make_shared<VexaTest::WeightsLayer>(VexaTest::Backward::Separate, true, inferenceOnly);
        Vexa::Layer::connectTwoLayers(driving, physical, drivingApiLayer, nullptr, tensor);
        return physical;
    }
};

/// Predictions and labels to a raw loss that copies the labels; its gradient copies the predictions.
class CopyLoss : public Vexa::Loss {
   public:
    CopyLoss(Tensor predictions, Tensor labels) {
        predictionsTensor = predictions;
        labelsTensor = labels;
        // The raw loss has one value per prediction element, so it takes the predictions'
        // dimensions. As the loss copies the labels, they need the same shape.
        lossShaperInput = Tensor(DataType::FP32, predictions.getDimensions());
        initialized = true;
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<CopyLoss>(*this); }
    std::string getLayerType() const override { return "CopyLoss"; }
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,
                                                     std::shared_ptr<VexaImplementation::Layer> driving,
                                                     std::shared_ptr<Vexa::Layer> drivingApiLayer, Tensor tensor,
                                                     bool inferenceOnly) const override {
        auto physical = std::make_shared<VexaTest::CopyingLoss>();
        physical->setConstructForInferenceOnly(inferenceOnly);
        // A loss has two inputs, so the connection type worked out from `tensor` tells predictions
        // from labels. A driving layer without an interface layer uses connection type 0. Only a
        // raw pointer is passed, so the returned shared pointer keeps the ownership.
        driving->connectToNextLayer(physical.get(), drivingApiLayer != nullptr ? drivingApiLayer->getConnectionType(tensor) : 0,
                                    getConnectionType(tensor));
        return physical;
    }
};

// Dimensions are per example, without the batch: an input of {4} is fed as {8, 4} for a batch of
// 8. The helpers below rely on every call giving a tensor distinct from earlier ones of equal
// shape.
inline Tensor tensor(std::vector<uint64_t> dims = {4}) { return Tensor(DataType::FP32, dims); }

/// A network under construction with short ways to add each kind of layer.
struct Graph {
    // Each helper adds its layer here at once and hands back the resulting tensor, so a graph is
    // written from its inputs towards its outputs.
    Vexa::Network network{"net"};

    Tensor input(const std::string &name, std::vector<uint64_t> dims = {4}) {
        return Vexa::NetworkInput::Builder()
            .network(network)
            .name(name)
            .dimensions(dims)
            .dataType(DataType::FP32)
            .build()
            .getFeatureOutput()
            .value();
    }
    void output(const std::string &name, const Tensor &x) {
        Vexa::NetworkOutput::Builder().network(network).name(name).inputTensor(x).dataType(DataType::FP32).build();
    }
    Tensor relay(const Tensor &x, bool failStamp = false, bool bindsAtCompile = false) {
        const Tensor y = tensor(x.getDimensions());
        // The Relay is a temporary that ends with this statement. The caller keeps only y, which
        // is how later layers refer to it.
        Relay(x, y, failStamp, bindsAtCompile).addToNetwork(&network);
        return y;
    }
    Tensor softmax(const Tensor &x) {
        const Tensor y = tensor(x.getDimensions());
        ExternalSoftmax(x, y).addToNetwork(&network);
        return y;
    }
    Tensor weights(const Tensor &x) {
        // Fixed at four values whatever the shape of x, because the stamped layer outputs its four
        // weights and not a function of its input.
        const Tensor y = tensor({4});
        Weights(x, y).addToNetwork(&network);
        return y;
    }
    /// The raw loss of a copy loss over `predictions` and `labels`.
    Tensor loss(const Tensor &predictions, const Tensor &labels) {
        // A named object instead of a temporary, since the raw loss tensor is read from it after
        // it was added.
        CopyLoss loss(predictions, labels);
        loss.addToNetwork(&network);
        return loss.getRawLoss();
    }
    // Outputs keep the order of the arguments: element 0 belongs to a and element 1 to b, each
    // with the dimensions of its input.
    std::vector<Tensor> pair(const Tensor &a, const Tensor &b) {
        std::vector<Tensor> outputs = {tensor(a.getDimensions()), tensor(b.getDimensions())};
        Pair({a, b}, outputs).addToNetwork(&network);
        return outputs;
    }
};

}  // namespace PlacementTest
