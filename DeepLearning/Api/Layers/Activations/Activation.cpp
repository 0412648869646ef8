// See Activation.h. Configuration, graph traversal and the builder; the JSON is in
// ActivationJson.cpp, the stamping in ActivationStamping.cpp.
#include "DeepLearning/Api/Layers/Activations/Activation.h"

#include "DeepLearning/Api/Layers/EpilogueNameRules.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Tensor/DataTypeMismatch.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::Expression;

namespace {

// Configures an activation as a standalone network node, answers the graph traversal's questions
// about its ports, and provides the shared builder steps. The builder and addToNetwork both end in
// initializeStandaloneActivation, which checks the input and the epilogue before it stores them
// and creates the output tensor. With several inputs, informThatInputConnectionMade collects port
// numbers and getOutputsFromInput releases the output once all are there, so connections must be
// reported first and the state reset before another pass. A ragged input is kept twice, whole and
// as its packed values in featureInput, so much of the dense code serves both forms.
const EpilogueNameRules &rules() { return epilogueNameRules(EpilogueOwner::ACTIVATION); }

/// The name rules and the duplicate check of every epilogue input, in order; returns the names.
std::vector<std::string> checkedEpilogueInputNames(const Activation::EpilogueInputs &inputs) {
    std::vector<std::string> names;
    for (const auto &[name, tensor] : inputs) {
        // Each name is checked against those accepted before it: for a, b, a the third one meets
        // the list {a, b} and is the duplicate.
        rules().validateNewAuxInputName(name, names);
        names.push_back(name);
    }
    return names;
}

}  // namespace

void Activation::validateEpilogueAuxInputName(const std::string &name) { rules().validateAuxInputName(name); }

void Activation::validateEpilogueExpression(const Expression &expression, const std::vector<std::string> &names) {
    rules().validateExpression(expression, names);
}

Tensor Activation::standaloneOutputTensorForInput(const Tensor &input) const {
    return Tensor(input.getDataType(), input.getDimensions());
}

void Activation::resetTraversal() {
    connectedInputTypes.clear();
    // Cleared together with the ports: a flag left set would hold back the output on the next pass
    // even after every input was reported again.
    outputsReturned = false;
}

void Activation::storeStandaloneConfiguration(std::optional<Expression> newEpilogue, EpilogueInputs newEpilogueInputs) {
    epilogue = std::move(newEpilogue);
    epilogueInputs = std::move(newEpilogueInputs);
    // The cached definition belongs to the previous epilogue and its input names. architectureJson
    // builds a new one only when this is empty, so keeping it would save the old expression.
    epilogueDefinition.reset();
    resetTraversal();
}

void Activation::initializeStandaloneActivation(Tensor input, std::optional<Expression> newEpilogue,
                                                EpilogueInputs newEpilogueInputs) {
    VEXA_CHECK(!input.getDimensions().empty());
    // Without an expression nothing would read these inputs, yet the traversal would still wait
    // for them.
    if (!newEpilogue.has_value() && !newEpilogueInputs.empty())
        throw std::invalid_argument("Activation epilogue inputs were provided without an epilogue expression.");
    std::vector<std::string> names;
    for (const auto &[name, tensor] : newEpilogueInputs) {
        rules().validateNewAuxInputName(name, names);
        names.push_back(name);
        if (tensor.getDataType() != input.getDataType())
            throw std::invalid_argument("Activation epilogue input '" + name + "' dtype must match feature_input dtype: " +
                                        dataTypeMismatchDetail("feature_input", input.getDataType(), "the epilogue input",
                                                               tensor.getDataType()) +
                                        ".");
        if (tensor.getDimensions() != input.getDimensions())
            throw std::invalid_argument("Activation epilogue input '" + name + "' shape must match feature_input shape.");
    }
    if (newEpilogue.has_value())
        validateEpilogueExpression(*newEpilogue, names);
    // Drop an earlier ragged configuration, because the mere presence of raggedFeatureInput
    // decides the port numbers, the expected input count and the ragged part of the JSON.
    raggedFeatureInput.reset();
    raggedFeatureOutput.reset();
    featureInput = input;
    featureOutput = standaloneOutputTensorForInput(input);
    storeStandaloneConfiguration(std::move(newEpilogue), std::move(newEpilogueInputs));
}

void Activation::initializeStandaloneActivation(RaggedTensor input, std::optional<Expression> newEpilogue,
                                                EpilogueInputs newEpilogueInputs) {
    VEXA_CHECK(input.isInitialized());
    if (!supportsRaggedStandalone())
        throw std::invalid_argument(getLayerType() + " does not yet support standalone RaggedTensor input.");
    // From here on the packed values play the part of the dense input: the epilogue inputs are
    // compared with them and the output is made from them.
    const Tensor values = input.getValues();
    if (newEpilogue.has_value()) {
        std::vector<std::string> names;
        for (const auto &[name, tensor] : newEpilogueInputs) {
            rules().validateNewAuxInputName(name, names);
            names.push_back(name);
            if (tensor.getDataType() != values.getDataType() || tensor.getDimensions() != values.getDimensions())
                throw std::invalid_argument("Activation ragged epilogue inputs must match packed values dtype and capacity shape.");
        }
        validateEpilogueExpression(*newEpilogue, names);
    } else if (!newEpilogueInputs.empty()) {
        throw std::invalid_argument("Activation epilogue inputs were provided without an epilogue expression.");
    }
    raggedFeatureInput = input;
    featureInput = values;
    featureOutput = standaloneOutputTensorForInput(values);
    // Built from featureOutput, so the dense and the ragged view of the output agree; code that
    // replaces one must replace the other, as deserializeStandaloneFields does.
    raggedFeatureOutput = input.withValues(*featureOutput);
    storeStandaloneConfiguration(std::move(newEpilogue), std::move(newEpilogueInputs));
}

// The node is a copy with an id of its own: the network keeps one layer per id, so two inputs of one
// template are two nodes, and this object is never changed, also when configuring the copy throws
// (Note [Activation templates and standalone activations]).
template <typename Input>
auto Activation::addConfiguredCopy(Input input, Network *network, std::optional<Expression> newEpilogue,
                                   EpilogueInputs newEpilogueInputs) {
    VEXA_CHECK(network != nullptr);
    const std::shared_ptr<Activation> node = std::dynamic_pointer_cast<Activation>(clone());
    // A clone that is not an activation leaves the cast result null.
    VEXA_CHECK(node != nullptr);
    node->takeFreshId();
    // A throw here comes before the node reaches the network, so the network has not recorded a
    // half-configured layer.
    node->initializeStandaloneActivation(input, std::move(newEpilogue), std::move(newEpilogueInputs));
    node->initialized = true;
    // The qualified name calls Layer's own version directly, without virtual dispatch to an
    // override.
    node->Layer::addToNetwork(network);
    // The discarded branch takes no part in deducing the auto return type, so a ragged input
    // yields a RaggedTensor and a dense one a Tensor.
    if constexpr (std::is_same_v<Input, RaggedTensor>)
        return node->raggedFeatureOutput.value();
    else
        return node->featureOutput.value();
}

// Forwards to the virtual overload with an epilogue, so a subclass that overrides that one also
// changes this call.
Tensor Activation::addToNetwork(Tensor input, Network *network) { return addToNetwork(input, network, std::nullopt, {}); }

RaggedTensor Activation::addToNetwork(RaggedTensor input, Network *network) {
    return addToNetwork(input, network, std::nullopt, {});
}

Tensor Activation::addToNetwork(Tensor input, Network *network, std::optional<Expression> newEpilogue,
                                EpilogueInputs newEpilogueInputs) {
    return addConfiguredCopy(input, network, std::move(newEpilogue), std::move(newEpilogueInputs));
}

RaggedTensor Activation::addToNetwork(RaggedTensor input, Network *network, std::optional<Expression> newEpilogue,
                                      EpilogueInputs newEpilogueInputs) {
    return addConfiguredCopy(input, network, std::move(newEpilogue), std::move(newEpilogueInputs));
}

VexaImplementation::RaggedExpression Activation::toRaggedExpression(const VexaImplementation::RaggedExpression &x) const {
    return x.mapValues([this](const Expression &values) { return toExpression(values); });
}

std::vector<std::string> Activation::epilogueInputNames() const { return epilogueBindingNames(epilogueInputs); }

// With a ragged input and two epilogue inputs the list is values, token, first, second, at ports 0
// to 3. An unconfigured template returns an empty list.
std::vector<Tensor> Activation::getFeatureInputs() const {
    std::vector<Tensor> inputs;
    if (featureInput.has_value())
        inputs.push_back(*featureInput);
    if (raggedFeatureInput.has_value())
        inputs.push_back(raggedFeatureInput->getRowPartitionToken());
    for (const auto &[name, tensor] : epilogueInputs)
        inputs.push_back(tensor);
    return inputs;
}

std::vector<Tensor> Activation::getFeatureOutputs() const {
    // An unconfigured template has no output, so asking for one is a failed check here, unlike the
    // empty list getFeatureInputs returns.
    VEXA_CHECK(featureOutput.has_value());
    return {*featureOutput};
}

int Activation::getConnectionType(Tensor connectingTensor) const {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    if (connectingTensor == *featureInput)
        return 0;
    // Epilogue ports follow the feature input and, when ragged, the token: the input at j = 1 is
    // port 2 for a dense activation and port 3 for a ragged one.
    const int firstEpiloguePort = raggedFeatureInput.has_value() ? 2 : 1;
    if (raggedFeatureInput.has_value() && connectingTensor == raggedFeatureInput->getRowPartitionToken())
        return 1;
    for (size_t j = 0; j < epilogueInputs.size(); ++j)
        if (connectingTensor == epilogueInputs[j].second)
            return firstEpiloguePort + static_cast<int>(j);
    // Inputs and outputs are numbered separately, so the output is 0 as well; the number alone
    // does not tell it from the feature input.
    if (connectingTensor == *featureOutput)
        return 0;
    throw std::runtime_error("Tensor is not connected to this activation layer.");
}

int Activation::getRaggedPartitionRequirementForInput(const Tensor &tensor) const {
    constexpr int kDeviceActiveCount = 2;
    // Only the token carries a requirement; the packed values and the epilogue inputs get 0, as
    // does every tensor of a dense activation.
    if (raggedFeatureInput.has_value() && tensor == raggedFeatureInput->getRowPartitionToken())
        return kDeviceActiveCount;
    return 0;
}

bool Activation::mustConnectAllInputsToDriveOutput() const {
    // A ragged input already counts as two, the values and the token, so it has to wait even
    // without an epilogue.
    return raggedFeatureInput.has_value() || !epilogueInputs.empty();
}

void Activation::informThatInputConnectionMade(Tensor tensor) {
    // A lone dense input needs no bookkeeping, since getOutputsFromInput then answers without
    // looking at the set.
    if (!mustConnectAllInputsToDriveOutput())
        return;
    // Being a set of ports, it counts a connection reported twice only once.
    connectedInputTypes.insert(static_cast<uint32_t>(getConnectionType(tensor)));
}

std::vector<Tensor> Activation::getOutputsFromInput(Tensor inputTensor) {
    // Called only for its check: a tensor not connected to this layer throws before any traversal
    // state changes.
    getConnectionType(inputTensor);
    if (!mustConnectAllInputsToDriveOutput())
        return {featureOutput.value()};
    // A ragged activation with one epilogue input expects 1 + 2 = 3 ports, namely 0, 1 and 2.
    const uint32_t expected = static_cast<uint32_t>(epilogueInputs.size()) + (raggedFeatureInput.has_value() ? 2 : 1);
    // The answer is empty both while inputs are missing and after the output was handed out, so
    // the output is passed on once per traversal.
    if (outputsReturned || connectedInputTypes.size() != expected)
        return {};
    outputsReturned = true;
    return {featureOutput.value()};
}

void Activation::resetGraphTraversalState() { resetTraversal(); }

// ---- Builder ----

Activation::Builder &Activation::Builder::network(Network &network) {
    VEXA_CHECK(!_network.has_value());
    // Only the address is kept, so the network must still exist when the activation is built.
    _network = &network;
    return *this;
}

Activation::Builder &Activation::Builder::featureInput(Tensor input) {
    VEXA_CHECK(!_featureInput.has_value());
    // Dense and ragged input exclude each other, and each may be given once.
    VEXA_CHECK(!_raggedFeatureInput.has_value());
    VEXA_CHECK(input.isInitialized());
    VEXA_CHECK(!input.getDimensions().empty());
    _featureInput = input;
    return *this;
}

Activation::Builder &Activation::Builder::featureInput(RaggedTensor input) {
    VEXA_CHECK(!_featureInput.has_value());
    VEXA_CHECK(!_raggedFeatureInput.has_value());
    VEXA_CHECK(input.isInitialized());
    _raggedFeatureInput = input;
    // Filling this member too lets the later steps test _featureInput alone to learn whether an
    // input was given; the ragged member then selects the overload.
    _featureInput = input.getValues();
    return *this;
}

Activation::Builder &Activation::Builder::epilogue(const Expression &expression) {
    VEXA_CHECK(!_epilogue.has_value());
    // An expression that reads a named input therefore needs epilogueInput called first; otherwise
    // it is checked against a list without that name.
    validateEpilogueExpression(expression, checkedEpilogueInputNames(_epilogueInputs));
    _epilogue = expression;
    return *this;
}

Activation::Builder &Activation::Builder::epilogueInput(const std::string &name, Tensor tensor) {
    // The extended list is a copy that replaces the member only after all checks, so a rejected
    // input leaves the builder as it was.
    EpilogueInputs extended = _epilogueInputs;
    extended.emplace_back(name, tensor);
    const std::vector<std::string> names = checkedEpilogueInputNames(extended);
    // An epilogue set earlier is checked again, now against the longer list of names.
    if (_epilogue.has_value())
        validateEpilogueExpression(*_epilogue, names);
    _epilogueInputs = std::move(extended);
    return *this;
}

void Activation::Builder::applyStandaloneConfiguration(Activation &activation) const {
    VEXA_CHECK(_featureInput.has_value());
    if (_raggedFeatureInput.has_value())
        activation.initializeStandaloneActivation(*_raggedFeatureInput, _epilogue, _epilogueInputs);
    else
        activation.initializeStandaloneActivation(*_featureInput, _epilogue, _epilogueInputs);
}

std::shared_ptr<Activation> Activation::Builder::finishBuild(std::shared_ptr<Activation> activation) const {
    // The feature input separates a node from a template. A node needs a network, is configured
    // first and marked initialized before it is added; a template is only marked initialized.
    if (_featureInput.has_value()) {
        VEXA_CHECK(_network.has_value());
        applyStandaloneConfiguration(*activation);
        activation->initialized = true;
        activation->Layer::addToNetwork(_network.value());
    } else {
        activation->initialized = true;
    }
    return activation;
}

}  // namespace Vexa
