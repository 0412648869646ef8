// The names a layer's user epilogue is read and written under, and the rules its auxiliary input
// names follow: one table shared by the activations, the fully connected layer, the convolutions and
// the RMS norm.
#pragma once

#include "DeepLearning/Api/Layers/LayerEpilogue.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Api/Tensor/Tensor.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Vexa {

/// The layers that carry a user epilogue.
enum class EpilogueOwner {
    ACTIVATION,
    FULLY_CONNECTED,
    CONVOLUTION_1D,
    CONVOLUTION_2D,
    CONVOLUTION_3D,
    TRANSPOSE,
    RMS_NORM,
    ATTENTION,
};

/// One row of the table: the label that heads every message, the primary input and output names
/// ("__<snake_name>_epilogue_input" / "_output") and the auxiliary names the layer keeps for its own
/// ports. Every message is std::invalid_argument.
struct EpilogueNameRules {
    std::string label;
    std::string primaryInputName;
    std::string primaryOutputName;
    std::set<std::string> reservedAuxiliaryNames;

    /// Empty, "__"-prefixed (two or more characters) and reserved names are refused, in that order.
    void validateAuxInputName(const std::string &name) const;
    /// validateAuxInputName, then "<label> epilogue input name is duplicated: <name>." when `declared`
    /// already holds it.
    void validateNewAuxInputName(const std::string &name, const std::vector<std::string> &declared) const;
    /// A builder's check of one more auxiliary input after `bindings`: validateAuxInputName, the
    /// tensor ("tensor.isInitialized()"), validateNewAuxInputName, then a set `epilogue` validated
    /// against the names with `name` added. Nothing is changed.
    void validateAddedAuxInput(const std::string &name, const Tensor &tensor,
                               const std::vector<std::pair<std::string, Tensor>> &bindings,
                               const std::optional<VexaImplementation::Expression> &epilogue) const;
    /// The validated definition of `expression` reading the primary input and exactly `auxiliaryNames`.
    VexaImplementation::ExpressionDefinition makeDefinition(const VexaImplementation::Expression &expression,
                                                            const std::vector<std::string> &auxiliaryNames) const;
    /// makeDefinition, result dropped.
    void validateExpression(const VexaImplementation::Expression &expression,
                            const std::vector<std::string> &auxiliaryNames) const {
        makeDefinition(expression, auxiliaryNames);
    }
    /// The expression of a saved definition, validated as makeDefinition does.
    VexaImplementation::Expression expressionFromDefinition(const VexaImplementation::ExpressionDefinition &definition,
                                                            const std::vector<std::string> &auxiliaryNames) const;
    /// `epilogue` applied to `result`: the primary input replaced by it.
    VexaImplementation::Expression applyTo(const VexaImplementation::Expression &epilogue,
                                           const VexaImplementation::Expression &result) const;
};

/// The names of `bindings`, in order.
std::vector<std::string> epilogueBindingNames(const std::vector<std::pair<std::string, Tensor>> &bindings);

/// The "epilogue_inputs" array: {"name", "tensor"} per binding, and "ragged_tensor" when the layer
/// keeps ragged bindings (one per binding, of the same name, failed checks otherwise).
nlohmann::json epilogueInputsJson(const std::vector<std::pair<std::string, Tensor>> &bindings,
                                  const std::vector<std::pair<std::string, RaggedTensor>> &raggedBindings = {});

/// The row of `owner`; built once, on first use.
const EpilogueNameRules &epilogueNameRules(EpilogueOwner owner);

}  // namespace Vexa
