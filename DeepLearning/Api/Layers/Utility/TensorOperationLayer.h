// The common protocol of the interface tensor operations (type conversion, concatenation, dropout,
// reshapes, gradient control, ...): one output driven once all inputs are connected, connection
// types by input position, checked sizes, the shared JSON header and expression-backed stamping.
#pragma once

#include "DeepLearning/Api/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Layers/CustomLayer.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Ragged/RaggedExpression.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace Vexa {

/// `a * b`; std::overflow_error "<what> overflows uint64_t." when it does not fit.
uint64_t checkedProduct(uint64_t a, uint64_t b, const std::string &what);
/// `a + b`, checked as checkedProduct.
uint64_t checkedSum(uint64_t a, uint64_t b, const std::string &what);
/// The product of `dimensions` (1 for none), checked as checkedProduct.
uint64_t checkedElementCount(const std::vector<uint64_t> &dimensions, const std::string &what);
/// The bytes of one example of `tensor` (all of it when its dimensions include the batch).
uint64_t checkedTensorBytes(const Tensor &tensor, const std::string &what);

/// {"factory": "layer", "version", "layer_type": snake case of the layer type, "feature_output"}:
/// the opening of every tensor operation's architecture object.
nlohmann::json operationJsonHeader(const Layer &layer, const Tensor &featureOutput);
/// Refuses a "version" other than `version` and a "layer_type" other than that of `layerType`, with
/// "Unsupported version in <Layer>::deserialize: " / "Layer type mismatch in <Layer>::deserialize: ".
void checkOperationJsonHeader(const nlohmann::json &j, const std::string &layerType, const std::string &version = "1.0.0");

/// Stamps for `layer` a ragged expression layer over `input`'s values ("feature_input", port 0) and
/// its row-partition token ("feature_offsets", port 1, read as the device active count) whose one
/// output "feature_output" is `apply` of the input, connected through `connectingApiTensor` on
/// `port`; an expression whose descriptor is not `expectedOutput`'s throws std::runtime_error
/// `mismatch`.
std::shared_ptr<VexaImplementation::Layer> stampRaggedValuesExpressionLayer(
    const Layer &layer, VexaImplementation::TensorPlacement placement,
    const std::shared_ptr<VexaImplementation::Layer> &drivingLayer, const std::shared_ptr<Layer> &drivingApiLayer,
    const Tensor &connectingApiTensor, int port, bool inferenceOnly, const RaggedTensor &input,
    const RaggedTensor &expectedOutput,
    const std::function<VexaImplementation::RaggedExpression(const VexaImplementation::RaggedExpression &)> &apply,
    const std::string &mismatch);

/// One output; its inputs are featureInputs in port order.
class TensorOperationLayer : public MultiConnectionLayer {
   public:
    /// The output once every input has been reported connected, then never again until a reset.
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override;
    bool mustConnectAllInputsToDriveOutput() const override { return featureInputs.size() > 1; }
    void informThatInputConnectionMade(Tensor inputTensor) override;
    void resetGraphTraversalState() override;
    /// The input's position; 0 for the output; std::runtime_error "Tensor is not connected to this
    /// <Layer> layer." for any other tensor.
    int getConnectionType(Tensor connectingTensor) const override;
    /// The output's bytes, times the batch unless its dimensions include it (std::overflow_error).
    uint64_t getOutputTensorBytes(uint32_t batchSize) const override;

   protected:
    /// Sets the inputs and the one output, pairs each input with it and marks the layer initialized.
    void connectSingleOutput(std::vector<Tensor> inputs, Tensor output);
    /// Failed checks unless initialized with exactly one output.
    void requireBuilt() const;
    /// operationJsonHeader of this layer (failed checks unless built).
    nlohmann::json operationJsonHeader() const;
    /// Checks the connecting tensor (through getConnectionType) and stamps an expression layer over
    /// the inputs "feature_input" (or "feature_input_<i>" for several) with the one output
    /// "feature_output" computed by `forward`. `batchIncluded` tells, per input, whether its
    /// dimensions already count the batch.
    std::shared_ptr<VexaImplementation::Layer> stampExpressionLayer(
        VexaImplementation::TensorPlacement placement, std::shared_ptr<VexaImplementation::Layer> drivingLayer,
        std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor, bool inferenceOnly,
        std::function<VexaImplementation::Expression(const std::vector<VexaImplementation::Expression> &)> forward,
        std::vector<bool> batchIncluded = {}) const;
    /// The input names stampExpressionLayer binds.
    std::vector<std::string> expressionInputNames() const;
    /// stampRaggedValuesExpressionLayer for this layer, the connecting tensor checked first.
    std::shared_ptr<VexaImplementation::Layer> stampRaggedExpressionLayer(
        VexaImplementation::TensorPlacement placement, std::shared_ptr<VexaImplementation::Layer> drivingLayer,
        std::shared_ptr<Layer> drivingApiLayer, Tensor connectingApiTensor, bool inferenceOnly, const RaggedTensor &input,
        const RaggedTensor &expectedOutput,
        const std::function<VexaImplementation::RaggedExpression(const VexaImplementation::RaggedExpression &)> &apply,
        const std::string &mismatch) const;

    std::set<uint32_t> connectedInputPorts;
    bool outputsDriven = false;
};

}  // namespace Vexa
