// See EpilogueNameRules.h.
#include "DeepLearning/Api/Layers/EpilogueNameRules.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace Vexa {

namespace {

// For "rms_norm" the primary names become "__rms_norm_epilogue_input" and
// "__rms_norm_epilogue_output". Both join the reserved set, although the "__" prefix rule would
// already refuse them as auxiliary names. The set is taken by value so that it can be extended and
// then moved into the row.
EpilogueNameRules makeRules(const std::string &label, const std::string &snakeName, std::set<std::string> reserved) {
    EpilogueNameRules rules;
    rules.label = label;
    rules.primaryInputName = "__" + snakeName + "_epilogue_input";
    rules.primaryOutputName = "__" + snakeName + "_epilogue_output";
    reserved.insert(rules.primaryInputName);
    reserved.insert(rules.primaryOutputName);
    rules.reservedAuxiliaryNames = std::move(reserved);
    return rules;
}

// Kept as a function-local static, so it is built on first use, concurrent first calls are safe in
// C++11 and later, and references to its rows stay valid until static destruction.
const std::map<EpilogueOwner, EpilogueNameRules> &rulesTable() {
    static const std::map<EpilogueOwner, EpilogueNameRules> table = [] {
        // The three convolution rows share these ports; makeRules takes a copy for each, so the
        // primary names added to one row do not reach the others.
        const std::set<std::string> convolutionPorts = {"feature_input", "feature_output", "weights", "biases"};
        std::map<EpilogueOwner, EpilogueNameRules> rows;
        rows.emplace(EpilogueOwner::ACTIVATION,
                     makeRules("Activation", "activation", {"feature_input", "feature_offsets", "feature_output"}));
        rows.emplace(EpilogueOwner::FULLY_CONNECTED,
                     makeRules("FullyConnected", "fully_connected",
                               {"feature_input", "feature_output", "weights", "biases", "residual_input", "row_partition"}));
        rows.emplace(EpilogueOwner::CONVOLUTION_1D, makeRules("Convolution1d", "convolution_1d", convolutionPorts));
        rows.emplace(EpilogueOwner::CONVOLUTION_2D, makeRules("Convolution2d", "convolution_2d", convolutionPorts));
        rows.emplace(EpilogueOwner::CONVOLUTION_3D, makeRules("Convolution3d", "convolution_3d", convolutionPorts));
        // Reserves no port names of its own, which leaves only the two primary names in its set.
        rows.emplace(EpilogueOwner::TRANSPOSE, makeRules("Transpose", "transpose", {}));
        rows.emplace(EpilogueOwner::RMS_NORM,
                     makeRules("RMSNorm", "rms_norm", {"feature_input", "feature_output", "weights", "row_partition"}));
        rows.emplace(EpilogueOwner::ATTENTION,
                     makeRules("Attention", "attention",
                               {"query_input", "key_input", "value_input", "score_bias_input",
                                "query_sequence_lengths", "key_value_sequence_lengths", "query_row_partition",
                                "key_value_row_partition", "query_rope_position_offsets", "key_rope_position_offsets",
                                "residual_input", "feature_output", "query_weights", "key_weights", "value_weights",
                                "output_weights", "query_bias", "key_bias", "value_bias", "output_bias"}));
        return rows;
    }();
    return table;
}

}  // namespace

// A new EpilogueOwner value needs a row in the table, as at() throws std::out_of_range for an
// owner without one.
const EpilogueNameRules &epilogueNameRules(EpilogueOwner owner) { return rulesTable().at(owner); }

void EpilogueNameRules::validateAuxInputName(const std::string &name) const {
    if (name.empty())
        throw std::invalid_argument(label + " epilogue auxiliary input name cannot be empty.");
    // Two leading underscores are needed for a refusal: "_" and "_scale" pass, while "__" and
    // "__scale" do not.
    if (name.size() >= 2 && name[0] == '_' && name[1] == '_')
        throw std::invalid_argument(label + " epilogue auxiliary input names cannot start with __: " + name + ".");
    if (reservedAuxiliaryNames.count(name) != 0)
        throw std::invalid_argument(label + " epilogue auxiliary input name is reserved: " + name + ".");
}

void EpilogueNameRules::validateNewAuxInputName(const std::string &name, const std::vector<std::string> &declared) const {
    // The general rules run first, so a reserved name is reported as reserved even if it has also
    // been declared.
    validateAuxInputName(name);
    if (std::find(declared.begin(), declared.end(), name) != declared.end())
        throw std::invalid_argument(label + " epilogue input name is duplicated: " + name + ".");
}

void EpilogueNameRules::validateAddedAuxInput(const std::string &name, const Tensor &tensor,
                                              const std::vector<std::pair<std::string, Tensor>> &bindings,
                                              const std::optional<VexaImplementation::Expression> &epilogue) const {
    // Runs ahead of the tensor check so that a bad name is reported before an uninitialized
    // tensor. validateNewAuxInputName repeats it below, which changes nothing.
    validateAuxInputName(name);
    VEXA_CHECK(tensor.isInitialized());
    std::vector<std::string> names = epilogueBindingNames(bindings);
    validateNewAuxInputName(name, names);
    // The epilogue is checked against the list as it would be after the addition: with "a" bound
    // and "b" being added, it is validated against {"a", "b"}. The list is local, so a failure
    // leaves the caller's bindings untouched.
    names.push_back(name);
    if (epilogue.has_value())
        validateExpression(*epilogue, names);
}

// Keeps the order and any duplicates of the bindings; duplicates are refused by
// validateNewAuxInputName, not here.
std::vector<std::string> epilogueBindingNames(const std::vector<std::pair<std::string, Tensor>> &bindings) {
    std::vector<std::string> names;
    for (const auto &[name, tensor] : bindings)
        names.push_back(name);
    return names;
}

nlohmann::json epilogueInputsJson(const std::vector<std::pair<std::string, Tensor>> &bindings,
                                  const std::vector<std::pair<std::string, RaggedTensor>> &raggedBindings) {
    nlohmann::json inputs = nlohmann::json::array();
    for (size_t i = 0; i < bindings.size(); ++i) {
        const auto &[name, tensor] = bindings[i];
        nlohmann::json entry{{"name", name}, {"tensor", tensor.architectureJson()}};
        // An empty ragged list means the layer is dense, and no "ragged_tensor" key is written.
        // Otherwise the lists are matched by position as well as name: bindings a, b with ragged
        // bindings b, a fail at index 0, and a ragged list holding only a fails at index 1.
        if (!raggedBindings.empty()) {
            VEXA_CHECK(i < raggedBindings.size());
            VEXA_CHECK(raggedBindings[i].first == name);
            entry["ragged_tensor"] = raggedBindings[i].second.architectureJson();
        }
        inputs.push_back(std::move(entry));
    }
    return inputs;
}

// Supplies this row's primary names and label to LayerEpilogue. expressionFromDefinition passes
// the same ones, so a definition is written and read under the same names; changing a snake name
// in the table changes both sides and no longer matches definitions saved earlier.
VexaImplementation::ExpressionDefinition EpilogueNameRules::makeDefinition(
    const VexaImplementation::Expression &expression, const std::vector<std::string> &auxiliaryNames) const {
    return LayerEpilogue::makeDefinition(expression, primaryInputName, auxiliaryNames, primaryOutputName, label);
}

VexaImplementation::Expression EpilogueNameRules::expressionFromDefinition(
    const VexaImplementation::ExpressionDefinition &definition, const std::vector<std::string> &auxiliaryNames) const {
    return LayerEpilogue::expressionFromDefinition(definition, primaryInputName, auxiliaryNames, primaryOutputName, label);
}

// The user's expression is written against the placeholder primary input; substituting the layer's
// result for it joins the two into one expression. Auxiliary inputs keep their names.
VexaImplementation::Expression EpilogueNameRules::applyTo(const VexaImplementation::Expression &epilogue,
                                                          const VexaImplementation::Expression &result) const {
    return epilogue.substituteInput(primaryInputName, result);
}

}  // namespace Vexa
