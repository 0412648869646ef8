// Interface layers that stamp, train and save, for the archive tests: a trainable element-wise
// scale (y = x * w) and a loss whose gradient is its predictions, both loadable from their JSON.
#pragma once

#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"
#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Outputs.h"

#include "Layers/Framework/LossMetricDoubles.h"

namespace ArchiveTest {

using Vexa::Tensor;
using VexaImplementation::DataType;

/// y = x * w over [4] features, with one trainable parameter "w".
class Scale : public Vexa::TrainableLayer {
   public:
    // Leaves the layer without parameter or tensors. deserialize() starts from this state so that
    // the saved "w" is not added beside a freshly initialized one.
    Scale() = default;
    // Creates "w" with four FP32 values drawn between -1 and 1, one for each feature, and then
    // wires the tensors through connect().
    Scale(Tensor input, Tensor output) {
        Vexa::ParameterSpecification::Builder builder;
        builder.name("w").shape({4}).dtype(DataType::FP32).initializer(std::make_shared<Vexa::UniformRandom>(-1.0f, 1.0f))
            .trainable(true);
        addParameter(std::make_shared<Vexa::ParameterSpecification>(builder.build()));
        connect(std::move(input), std::move(output));
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<Scale>(*this); }
    std::string getLayerType() const override { return "ArchiveScale"; }
    // Adds the two tensors to what the base class writes. deserialize() reads back the id of
    // "input" and the whole of "output", so these keys have to change in both places.
    nlohmann::json architectureJson() const override {
        nlohmann::json j = TrainableLayer::architectureJson();
        j["input"] = featureInputs.at(0).architectureJson();
        j["output"] = featureOutputs.at(0).architectureJson();
        return j;
    }
    // Builds the physical layer in three steps: stamp the parameters, describe y = x * w as an
    // expression, then connect the result to the layer that drives it.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement placement,
                                                     std::shared_ptr<VexaImplementation::Layer> driving,
                                                     std::shared_ptr<Vexa::Layer> drivingApiLayer, Tensor tensor,
                                                     bool inferenceOnly) const override {
        std::vector<std::shared_ptr<VexaImplementation::PhysicalParameter>> parameters;
        for (const auto &parameter : getParameters())
            parameters.push_back(parameter->stamp());
        // The names listed here must match those used inside the lambda: "feature_input" and "w"
        // are looked up among the inputs, "feature_output" among the outputs. "w" is also the name
        // given to the parameter in the constructor.
        VexaImplementation::DynamicExpression expression(
            {"feature_input", "w"}, {"feature_output"},
            [](const std::unordered_map<std::string, VexaImplementation::Tensor> &inputs,
               const std::unordered_map<std::string, VexaImplementation::Tensor> &outputs, VexaImplementation::Stream &stream) {
                using VexaImplementation::Expression;
                const Expression y = Expression::input("feature_input") * Expression::input("w");
                // The expression is compiled against the tensors passed in, so the lambda captures
                // nothing and does not depend on the lifetime of this API layer.
                return VexaImplementation::DynamicExpressionBuild::compiled(
                    Expression::outputs({{"feature_output", y}}).physicalOutputs(), inputs, outputs, stream);
            });
        // The expression is moved from and must not be used after this line. The API layer's id
        // goes along with the physical layer.
        auto physical = std::make_shared<VexaImplementation::CustomLayer>(std::move(expression), placement, parameters,
                                                                          inferenceOnly, static_cast<int64_t>(getId()));
        Vexa::Layer::connectTwoLayers(driving, physical, drivingApiLayer, nullptr, tensor);
        return physical;
    }
    // The order matters: parameters are restored first, then the tensors are connected, and only
    // the finished layer is added to the network.
    static void deserialize(std::shared_ptr<vexa_file::TarReader> &reader, const nlohmann::json &j, Vexa::Network *network) {
        Scale layer;
        layer.deserializeParameters(j, reader);
        // The input is looked up by its original id, so the layer producing it has to be in the
        // network already. The output is new to the network and is rebuilt from the JSON.
        layer.connect(network->getApiTensorByOriginalId(j.at("input").at("id").get<uint64_t>()),
                      Tensor::deserialize(j.at("output")));
        layer.addToNetwork(network);
    }

   private:
    // Shared by the constructor and deserialize(). The two maps are inverses of each other and
    // have to be filled together; initialized is set last, once the wiring is complete.
    void connect(Tensor input, Tensor output) {
        featureInputs = {input};
        featureOutputs = {output};
        outputTensorFromInputTensor.emplace(input, output);
        inputTensorFromOutputTensor.emplace(output, input);
        initialized = true;
    }
};

/// Raw loss: a copy of the labels; gradient: a copy of the predictions.
class CopyLoss : public Vexa::Loss {
   public:
    // The raw loss tensor is this layer's output, although the member holding it is named for the
    // loss shaper that reads it.
    CopyLoss(Tensor predictions, Tensor labels, Tensor rawLoss) {
        predictionsTensor = predictions;
        labelsTensor = labels;
        lossShaperInput = rawLoss;
        initialized = true;
    }
    std::shared_ptr<Vexa::Layer> clone() const override { return std::make_shared<CopyLoss>(*this); }
    std::string getLayerType() const override { return "ArchiveCopyLoss"; }
    // Builds the object from scratch, without a base class part. "layer_type" has to equal the
    // name registered at the end of the file, and deserialize() reads the three tensor keys.
    nlohmann::json architectureJson() const override {
        return {{"factory", "loss"},
                {"layer_type", getLayerType()},
                {"predictions", predictionsTensor.architectureJson()},
                {"labels", labelsTensor.architectureJson()},
                {"raw_loss", lossShaperInput.architectureJson()}};
    }
    // Makes a single connection, for the tensor it was reached through, although the loss reads
    // both predictions and labels. The placement is not used.
    std::shared_ptr<VexaImplementation::Layer> stamp(VexaImplementation::TensorPlacement,
                                                     std::shared_ptr<VexaImplementation::Layer> driving,
                                                     std::shared_ptr<Vexa::Layer> drivingApiLayer, Tensor tensor,
                                                     bool inferenceOnly) const override {
        auto physical = std::make_shared<VexaTest::CopyingLoss>();
        physical->setConstructForInferenceOnly(inferenceOnly);
        // Without a driving API layer the source side falls back to connection type 0. The driving
        // layer receives a raw pointer here, so ownership stays with the shared_ptr that is
        // returned.
        driving->connectToNextLayer(physical.get(), drivingApiLayer != nullptr ? drivingApiLayer->getConnectionType(tensor) : 0,
                                    getConnectionType(tensor));
        return physical;
    }
    // Takes no archive reader, since this loss has no parameters to restore. Predictions and
    // labels must already exist in the network, while the raw loss tensor is rebuilt from the
    // JSON.
    static void deserialize(const nlohmann::json &j, Vexa::Network *network) {
        CopyLoss(network->getApiTensorByOriginalId(j.at("predictions").at("id").get<uint64_t>()),
                 network->getApiTensorByOriginalId(j.at("labels").at("id").get<uint64_t>()),
                 Tensor::deserialize(j.at("raw_loss")))
            .addToNetwork(network);
    }
};

// The comma operator runs both registrations during static initialization and then yields true.
// Because the variable is inline, several source files can include this header and still share one
// variable, initialized once.
inline const bool registered = (Vexa::TrainableLayer::register_layer("ArchiveScale", Scale::deserialize),
                                Vexa::Loss::register_layer("ArchiveCopyLoss", CopyLoss::deserialize), true);

}  // namespace ArchiveTest
