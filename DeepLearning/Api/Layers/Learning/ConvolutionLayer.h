// What the dense convolution layers share: the user epilogue with its auxiliary inputs as further
// input ports, the traversal bookkeeping that releases the output once every port is connected,
// and the epilogue's JSON.
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"
#include "DeepLearning/Api/Layers/EpilogueNameRules.h"
#include "DeepLearning/Api/Layers/Learning/TrainableLayer.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Vexa {

/// Port 0 is the first feature input and port i + 1 epilogue input i; a tensor bound in several
/// places has each of its ports in turn. Without epilogue inputs every feature input drives its own
/// output at once; with them the single output is released once, after every port is connected.
class ConvolutionLayer : public TrainableLayer {
   public:
    /// Ports of `tensor`, matched by original id, ascending.
    virtual std::vector<uint32_t> inputPortIndicesForTensor(const Tensor &tensor) const;
    std::vector<Tensor> getFeatureInputs() const override;
    std::vector<Tensor> getAllInputTensors() const override { return getFeatureInputs(); }
    /// std::runtime_error "Tensor is not connected to this <label> layer." for an unknown tensor.
    Tensor getFeatureOutput(Tensor input) const override;
    using MultiConnectionLayer::getFeatureOutput;
    bool mustConnectAllInputsToDriveOutput() const override { return !epilogueInputBindings.empty(); }
    void informThatInputConnectionMade(Tensor tensor) override;
    std::vector<Tensor> getOutputsFromInput(Tensor input) override;
    int getConnectionType(Tensor tensor) const override;
    void resetGraphTraversalState() override;

    std::vector<std::string> epilogueAuxInputNames() const;
    const std::optional<VexaImplementation::Expression> &getEpilogue() const { return epilogue; }
    const Activation::EpilogueInputs &getEpilogueInputBindings() const { return epilogueInputBindings; }

   protected:
    explicit ConvolutionLayer(EpilogueOwner owner) : owner(owner) {}

    const EpilogueNameRules &rules() const { return epilogueNameRules(owner); }
    const std::string &label() const { return rules().label; }
    /// Each epilogue input has the feature type and the first output's dimensions (failed checks) and
    /// drives the first output.
    void connectEpilogueInputs();
    /// "epilogue" (the cached definition's JSON, or null) and "epilogue_inputs".
    void writeEpilogueJson(nlohmann::json &j) const;
    /// "inputs" and "outputs", each tensor's JSON, and "parameters" as an empty object when the
    /// trainable layer wrote none.
    void writeFeatureTensorsJson(nlohmann::json &j) const;
    /// Refuses a stored layer of another "version", "layer_type" or "data_layout" with
    /// std::runtime_error "Unsupported version in <label>::deserialize: <version>", "Layer type
    /// mismatch in <label>::deserialize: <type>" or "<label> only supports serialized <layout>
    /// data_layout, got <layout>".
    static void checkStoredHeader(const nlohmann::json &j, const std::string &label, const std::string &version,
                                  const std::string &layerType, const std::string &dataLayout);
    /// The stored epilogue inputs, resolved in `network`, and the epilogue; std::runtime_error
    /// "<label> serialized epilogue_inputs require a non-null epilogue expression." for inputs
    /// without one.
    void readEpilogueJson(const nlohmann::json &j, Network *network);
    /// An error of a stored file: std::runtime_error with the label in front of `words`.
    [[noreturn]] void refuseStored(const std::string &words) const;

    std::optional<VexaImplementation::Expression> epilogue;
    Activation::EpilogueInputs epilogueInputBindings;
    mutable std::optional<VexaImplementation::ExpressionDefinition> epilogueDefinition;
    std::set<uint32_t> connectedInputPorts;
    bool outputEmitted = false;
    mutable std::map<uint64_t, uint32_t> connectionTypeCursor;

   private:
    EpilogueOwner owner;
};

}  // namespace Vexa
