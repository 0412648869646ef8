// See CustomLayer.h: construction, interface bookkeeping and the builder.
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"

#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"

#include <algorithm>
#include <stdexcept>

namespace Vexa {

using VexaImplementation::DynamicExpression;

namespace {

// Throws std::runtime_error and does not return, so the code after a failed check can rely on the
// checked condition, for example to dereference a pointer or an iterator.
[[noreturn]] void refuse(const std::string &message) { throw std::runtime_error(message); }

// Interface is an unordered map, so its names are gathered in an ordered set. That set compares
// directly with the set of expected names and lists them in a stable order in messages.
std::set<std::string> keysOf(const CustomLayer::Interface &interface) {
    std::set<std::string> keys;
    for (const auto &entry : interface)
        keys.insert(entry.first);
    return keys;
}

bool contains(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

/// Each name of `interfaces` must carry one data type and one shape across every interface.
void requireConsistentAcrossInterfaces(const std::vector<CustomLayer::Interface> &interfaces,
                                       const std::vector<std::string> &names, const std::string &what) {
    // One interface has nothing to be compared with. The early return also keeps interfaces[0]
    // from being read on an empty list.
    if (interfaces.size() < 2)
        return;
    for (const std::string &name : names) {
        // at() relies on the interface names having been validated before this call; a missing
        // name would surface as std::out_of_range instead of a layer message.
        const Tensor &first = interfaces[0].at(name);
        // Comparing with interface 0 is enough, since equality carries over between the others.
        // With shapes {4,3}, {4,3} and {4,5}, the refusal names interface 0 and interface 2.
        for (size_t k = 1; k < interfaces.size(); ++k) {
            const Tensor &other = interfaces[k].at(name);
            if (other.getDataType() != first.getDataType() || other.getDimensions() != first.getDimensions())
                refuse("CustomLayer " + what + " tensor '" + name + "' must have the same " +
                       (what == "input" ? "shape and dtype" : "logical shape and dtype") + " across all " + what +
                       " interfaces. Interface 0 has " + first.getDescriptorString() + ", but interface " +
                       std::to_string(k) + " has " + other.getDescriptorString() + ".");
        }
    }
}

}  // namespace

// The main constructor works in a fixed order: settle the names, check them against the expression
// and the parameters, check the input interfaces, register the parameters, bind inputs and then
// outputs, and finally derive the serializable definition. Later steps index by names that earlier
// ones verified, so moving a step up can turn a clear refusal into a failed lookup.
CustomLayer::CustomLayer(DynamicExpression expression, std::vector<std::string> inputNames,
                         std::vector<std::string> outputNames, const std::vector<Interface> &inputInterfaces,
                         const std::vector<Interface> &outputInterfaces,
                         std::vector<std::shared_ptr<ParameterSpecification>> parameters, SerializationContract contract,
                         bool usesBatchValidity, bool requiresFullBatch, std::set<std::string> batchIncludedInputNames,
                         std::set<std::string> batchIncludedOutputNames, std::optional<uint32_t> fixedBatchCapacity)
    : _expression(std::move(expression)),
      _usesBatchValidity(usesBatchValidity),
      _requiresFullBatch(requiresFullBatch),
      _batchIncludedInputNames(std::move(batchIncludedInputNames)),
      _batchIncludedOutputNames(std::move(batchIncludedOutputNames)),
      _fixedBatchCapacity(fixedBatchCapacity) {
    // The two modes exclude each other: a layer either reads the validity mask or insists on a
    // full batch.
    if (_usesBatchValidity && _requiresFullBatch)
        refuse("CustomLayer cannot both use batch validity and require a full batch.");
    // An empty list means the names come from the expression. The validity mask is taken out when
    // the layer declares its use, because it is a reserved input and not a feature that an
    // interface must supply. For example, an expression over x and the mask leaves just x.
    if (inputNames.empty()) {
        inputNames = _expression.inputNames();
        if (_usesBatchValidity)
            inputNames.erase(std::remove(inputNames.begin(), inputNames.end(), std::string(BATCH_VALIDITY_MASK_NAME)),
                             inputNames.end());
    }
    if (outputNames.empty())
        outputNames = _expression.outputNames();
    // From here on the members hold the settled names; the arguments have been moved from and must
    // not be read again.
    _inputNames = std::move(inputNames);
    _outputNames = std::move(outputNames);
    // The batch-included sets must be subsets of the settled names, which is why this check waits
    // until names taken from the expression are in place.
    for (const std::string &name : _batchIncludedInputNames)
        if (!contains(_inputNames, name))
            refuse("CustomLayer batch-included input name is not a declared input: " + name);
    for (const std::string &name : _batchIncludedOutputNames)
        if (!contains(_outputNames, name))
            refuse("CustomLayer batch-included output name is not a declared output: " + name);
    // An absent capacity means none is fixed and passes; a present zero is refused.
    if (_fixedBatchCapacity.has_value() && *_fixedBatchCapacity == 0)
        refuse("CustomLayer fixed batch capacity must be non-zero.");
    if (inputInterfaces.empty())
        refuse("Cannot create a CustomLayer with zero input interfaces.");
    // These four checks look at names and parameters alone, so a wrong declaration is reported
    // before any tensor is examined.
    validateInputInterfacesMatchExpression();
    validateOutputInterfacesMatchExpression();
    validateParameterNames(parameters);
    validateExpressionCanBindFeatureAndParameterInputs(parameters);
    for (const Interface &interface : inputInterfaces) {
        validateTensorInterface(interface, "input");
        validateInterfaceNames(interface, _inputNames, "input");
    }
    // Each pair is compared once. Two equal interfaces would make the lookup in getOutputInterface
    // ambiguous, so they are refused here. Swapping tensors between two names, such as {a:1, b:2}
    // and {a:2, b:1}, gives distinct interfaces and is allowed.
    for (size_t i = 0; i < inputInterfaces.size(); ++i)
        for (size_t j = i + 1; j < inputInterfaces.size(); ++j)
            if (interfaceMatches(inputInterfaces[i], inputInterfaces[j]))
                refuse("CustomLayer: An input interface was connected more than once.");
    // Runs after the name checks above, because it looks up every input name in every interface.
    requireConsistentAcrossInterfaces(inputInterfaces, _inputNames, "input");
    // The parameters join the trainable base only now: the checks above give the layer's own words
    // for a null or repeated definition.
    for (const std::shared_ptr<ParameterSpecification> &parameter : parameters)
        addParameter(parameter);
    // Inputs are assigned before outputs, since inferring the outputs needs the stored input
    // interfaces.
    assignInputInterfaces(inputInterfaces);
    if (outputInterfaces.empty())
        materializeOutputInterfacesFromInputInterfaces();
    else
        assignOutputInterfaces(outputInterfaces);
    // Checks the stored interfaces rather than the argument, so inferred outputs meet the same
    // rule as supplied ones.
    requireConsistentAcrossInterfaces(_outputInterfaces, _outputNames, "output");
    // The first interface can stand for the others, because the checks above gave them equal
    // shapes and data types. The analysis reports through the mutable members: a null definition
    // means failure, with the reason string used if it is not empty.
    if (contract == 0) {
        analyzeSerializableExpression(_inputInterfaces.front());
        if (serializableExpressionDefinition == nullptr)
            refuse("CustomLayer construction rejected because Vexa could not derive a verified batch-polymorphic symbolic "
                   "ExpressionDefinition. A CustomLayer must be serializable before it can be added to a model. " +
                   (_serializationFailureReason.empty() ? std::string("No serializable expression definition was supplied.")
                                                        : _serializationFailureReason) +
                   " Use a native declarative layer, or return an explicitly serializable symbolic expression definition.");
    }
    // Set last, so the layer counts as initialized only once every check has passed.
    initialized = true;
}

// Passes contract 0, so a layer made this way must yield a serializable definition or be refused.
// It has no batch-included names and no fixed capacity.
CustomLayer::CustomLayer(DynamicExpression expression, std::vector<std::string> inputNames,
                         std::vector<std::string> outputNames, const std::vector<Interface> &inputInterfaces,
                         const std::vector<Interface> &outputInterfaces,
                         std::vector<std::shared_ptr<ParameterSpecification>> parameters, bool usesBatchValidity,
                         bool requiresFullBatch)
    : CustomLayer(std::move(expression), std::move(inputNames), std::move(outputNames), inputInterfaces,
                  outputInterfaces, std::move(parameters), 0, usesBatchValidity, requiresFullBatch, {}, {}, std::nullopt) {}

// The empty lists ask the main constructor to take the names from the expression and to infer the
// output interfaces.
CustomLayer::CustomLayer(DynamicExpression expression, const std::vector<Interface> &inputInterfaces,
                         std::vector<std::shared_ptr<ParameterSpecification>> parameters, bool usesBatchValidity,
                         bool requiresFullBatch)
    : CustomLayer(std::move(expression), {}, {}, inputInterfaces, {}, std::move(parameters), usesBatchValidity,
                  requiresFullBatch) {}

// This is the stride of the flat input numbering. Two names give 2 ports in a dense layer and 3 in
// a ragged one, where the row offsets take the last port.
uint32_t CustomLayer::physicalInputPortCount() const {
    return static_cast<uint32_t>(_inputNames.size()) + (_raggedInterfacesEnabled ? 1u : 0u);
}

// With two input names, port 1 of interface 1 is 1 * 2 + 1 = 3 in a dense layer and 1 * 3 + 1 = 4
// in a ragged one. The caller must keep portIndex below the stride, or the number falls into the
// next interface.
uint32_t CustomLayer::encodeInputConnection(uint32_t interfaceIndex, uint32_t portIndex) const {
    return interfaceIndex * physicalInputPortCount() + portIndex;
}

// Offsets add no port on the output side, so the stride is the plain number of output names. With
// two outputs, port 0 of interface 2 is 2 * 2 + 0 = 4.
uint32_t CustomLayer::encodeOutputConnection(uint32_t interfaceIndex, uint32_t portIndex) const {
    return interfaceIndex * static_cast<uint32_t>(_outputNames.size()) + portIndex;
}

// Returns a copy, so changing the returned map does not alter the layer's own interface.
CustomLayer::Interface CustomLayer::getInputInterface(uint32_t index) const {
    if (index >= _inputInterfaces.size())
        refuse("CustomLayer input interface index out of range.");
    return _inputInterfaces[index];
}

CustomLayer::Interface CustomLayer::getOutputInterfaceByIndex(uint32_t index) const {
    if (index >= _outputInterfaces.size())
        refuse("CustomLayer output interface index out of range.");
    return _outputInterfaces[index];
}

// Uses find() instead of at(), so an unknown name gives a message that quotes it. The interface
// index is checked first because it selects the map to search.
Tensor CustomLayer::getOutput(const std::string &name, uint32_t interfaceIndex) const {
    if (interfaceIndex >= _outputInterfaces.size())
        refuse("CustomLayer output interface index out of range.");
    const auto found = _outputInterfaces[interfaceIndex].find(name);
    if (found == _outputInterfaces[interfaceIndex].end())
        refuse("CustomLayer has no output named '" + name + "'.");
    return found->second;
}

// Finds the input interface made of the same tensors and returns the output interface at the same
// index. A wrong set of names is refused first, separately from right names with tensors that were
// not connected.
CustomLayer::Interface CustomLayer::getOutputInterface(const Interface &inputInterface) const {
    validateInterfaceNames(inputInterface, _inputNames, "input");
    std::optional<size_t> match;
    // The scan goes on after the first hit so that a second match is refused instead of silently
    // picking the earlier one.
    for (size_t k = 0; k < _inputInterfaces.size(); ++k) {
        if (!interfaceMatches(inputInterface, _inputInterfaces[k]))
            continue;
        if (match.has_value())
            refuse("Cannot get output interface because the input interface matches more than one CustomLayer interface.");
        match = k;
    }
    if (!match.has_value())
        refuse("Cannot get output interface from the inputInterface that was sent, because the input interface that was "
               "sent is not in the list of connected input interfaces.");
    // The two lists are filled at different times, so a matching input index may not have an
    // output interface yet.
    if (*match >= _outputInterfaces.size())
        refuse("CustomLayer output interface has not been materialized yet for the requested input interface.");
    return _outputInterfaces[*match];
}

// Equal sizes plus every name of a found in b means equal sets of names, so no second pass from b
// to a is needed. Tensors are compared by id, not by shape or content.
bool CustomLayer::interfaceMatches(const Interface &a, const Interface &b) {
    if (a.size() != b.size())
        return false;
    for (const auto &[name, tensor] : a) {
        const auto found = b.find(name);
        if (found == b.end() || found->second.getId() != tensor.getId())
            return false;
    }
    return true;
}

// The separator goes in front of every name but the first: the set {b, a} becomes "a, b".
std::string CustomLayer::joinNames(const std::set<std::string> &names) {
    if (names.empty())
        return "<none>";
    std::string joined;
    for (const std::string &name : names)
        joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

// The names are settled by now, so an empty list means that neither the caller nor the expression
// supplied a feature name.
void CustomLayer::validateInputInterfacesMatchExpression() const {
    if (_inputNames.empty())
        refuse("CustomLayer must declare at least one feature input name.");
}

// As with the inputs, this fails when both the caller's list and the expression's list of outputs
// are empty.
void CustomLayer::validateOutputInterfacesMatchExpression() const {
    if (_outputNames.empty())
        refuse("CustomLayer must declare at least one output name.");
}

// Features and parameters share the expression's one space of input names, so a parameter may
// repeat neither another parameter nor a feature.
void CustomLayer::validateParameterNames(const std::vector<std::shared_ptr<ParameterSpecification>> &parameters) const {
    const std::set<std::string> inputs(_inputNames.begin(), _inputNames.end());
    std::set<std::string> seen;
    for (const std::shared_ptr<ParameterSpecification> &parameter : parameters) {
        // Must come before getName(), which would dereference the null pointer.
        if (parameter == nullptr)
            refuse("CustomLayer contains a null ParameterSpecification.");
        const std::string &name = parameter->getName();
        // insert() reports false in its second member when the name is already present, which
        // makes it both the test and the record.
        if (!seen.insert(name).second)
            refuse("CustomLayer received duplicate Parameter name '" + name + "'.");
        if (inputs.count(name) != 0)
            refuse("CustomLayer Parameter name '" + name + "' conflicts with a feature input name.");
    }
}

// Checks in one direction: the names the layer supplies must be ones the expression knows. The
// mask is the exception and must agree both ways with the usesBatchValidity flag.
void CustomLayer::validateExpressionCanBindFeatureAndParameterInputs(
    const std::vector<std::shared_ptr<ParameterSpecification>> &parameters) const {
    const std::vector<std::string> &expected = _expression.inputNames();
    // An expression that lists no input names has nothing to compare with. This return also skips
    // the mask, parameter and output checks below.
    if (expected.empty())
        return;
    const std::set<std::string> expectedSet(expected.begin(), expected.end());
    for (const std::string &name : _inputNames)
        if (expectedSet.count(name) == 0)
            refuse("CustomLayer expression expected input names do not include feature input '" + name + "'.");
    // If the flag was not declared, the constructor leaves the mask among names taken from the
    // expression. The refusal below then explains the missing flag before the interfaces are
    // compared with those names.
    const bool consumesMask = expectedSet.count(BATCH_VALIDITY_MASK_NAME) != 0;
    if (_usesBatchValidity && !consumesMask)
        refuse("CustomLayer usesBatchValidity() requires the expression to consume Vexa::BATCH_VALIDITY_MASK_NAME.");
    if (consumesMask && !_usesBatchValidity)
        refuse("CustomLayer expression consumes Vexa::BATCH_VALIDITY_MASK_NAME but the layer did not declare "
               "usesBatchValidity().");
    for (const std::shared_ptr<ParameterSpecification> &parameter : parameters) {
        if (parameter == nullptr)
            refuse("CustomLayer contains a null ParameterSpecification.");
        if (expectedSet.count(parameter->getName()) == 0)
            refuse("CustomLayer expression expected input names do not include parameter '" + parameter->getName() + "'.");
    }
    const std::vector<std::string> &expectedOutputs = _expression.outputNames();
    // Output names are compared only if the expression lists some; otherwise the layer's declared
    // names stand.
    if (expectedOutputs.empty())
        return;
    for (const std::string &name : _outputNames)
        if (!contains(expectedOutputs, name))
            refuse("CustomLayer expression expected output names do not include output '" + name + "'.");
}

// Checks one interface by itself: not empty, no empty name, and each tensor initialized. Whether
// the names are the right ones is left to validateInterfaceNames.
void CustomLayer::validateTensorInterface(const Interface &interface, const std::string &kind) {
    if (interface.empty())
        refuse("CustomLayer requires at least one tensor in each " + kind + " interface.");
    for (const auto &[name, tensor] : interface) {
        if (name.empty())
            refuse("CustomLayer " + kind + " name cannot be empty.");
        if (!tensor.isInitialized())
            refuse("CustomLayer " + kind + " tensor for name '" + name + "' is not initialized.");
    }
}

// Compares as sets, so a missing name and an extra one are both refused while order plays no part.
// Expected {x, y} with {x, z} received fails, and the message shows both sets.
void CustomLayer::validateInterfaceNames(const Interface &interface, const std::vector<std::string> &names,
                                         const std::string &kind) {
    const std::set<std::string> expected(names.begin(), names.end());
    const std::set<std::string> got = keysOf(interface);
    if (got != expected)
        refuse("CustomLayer " + kind + " interface name mismatch. Expected {" + joinNames(expected) + "}, got {" +
               joinNames(got) + "}.");
}

// Rebuilds the whole input side from scratch. The argument must not be _inputInterfaces itself,
// because clearing the member would empty it before the loop.
void CustomLayer::assignInputInterfaces(const std::vector<Interface> &interfaces) {
    if (interfaces.empty())
        refuse("CustomLayer requires at least one input interface.");
    // These containers describe the same set of connections and are reset together; a leftover
    // entry would refer to interfaces that have been replaced.
    featureInputs.clear();
    _inputInterfaces.clear();
    connectedInputPortIndicesByInterface.clear();
    _interfaceOutputsEmitted.clear();
    _inputBindings.clear();
    _outputTensorBindings.clear();
    for (uint32_t i = 0; i < interfaces.size(); ++i) {
        validateTensorInterface(interfaces[i], "input");
        validateInterfaceNames(interfaces[i], _inputNames, "input");
        _inputInterfaces.push_back(interfaces[i]);
        // Adds one empty set of connected ports and one unset emitted flag per interface, so that
        // both lists stay indexed like _inputInterfaces.
        connectedInputPortIndicesByInterface.emplace_back();
        _interfaceOutputsEmitted.push_back(false);
        // Walks the declared names instead of the map, whose order is unspecified, so that j is
        // the port number. With two names, port 0 of interface 1 lands at position 2 of
        // featureInputs.
        for (uint32_t j = 0; j < _inputNames.size(); ++j) {
            const Tensor &tensor = interfaces[i].at(_inputNames[j]);
            featureInputs.push_back(tensor);
            // The key is the original id, and the value is a list because one tensor may feed
            // several ports. A tensor used for both names of interface 0 gets the bindings (0, 0)
            // and (0, 1), in that order.
            _inputBindings[tensor.getOriginalId()].push_back(InputBinding{i, j, _inputNames[j]});
        }
    }
}

// Stores the outputs and flattens them in the order of the declared names, interface by interface,
// to match encodeOutputConnection. The argument must not be _outputInterfaces itself, which is
// cleared first.
void CustomLayer::assignOutputInterfaces(const std::vector<Interface> &interfaces) {
    featureOutputs.clear();
    _outputInterfaces.clear();
    for (const Interface &interface : interfaces) {
        validateTensorInterface(interface, "output");
        validateInterfaceNames(interface, _outputNames, "output");
        _outputInterfaces.push_back(interface);
        for (const std::string &name : _outputNames)
            featureOutputs.push_back(interface.at(name));
    }
}

// ---- Builder ----

CustomLayer::Builder &CustomLayer::Builder::network(Network &network) {
    // May be set once. The builder keeps a plain pointer, so the network must still exist when
    // build() runs.
    VEXA_CHECK(!this->_network.has_value());
    _network = &network;
    return *this;
}

CustomLayer::Builder &CustomLayer::Builder::expression(DynamicExpression expression) {
    // A null pointer marks the expression as not yet given, so a second call fails the check
    // instead of replacing the first.
    VEXA_CHECK(this->_expr == nullptr);
    _expr = std::make_shared<DynamicExpression>(std::move(expression));
    return *this;
}

CustomLayer::Builder &CustomLayer::Builder::inputNames(std::vector<std::string> names) {
    // Being empty doubles as being unset: passing an empty list leaves the names to be taken from
    // the expression in build().
    VEXA_CHECK(this->_inputNames.empty());
    _inputNames = std::move(names);
    return *this;
}

CustomLayer::Builder &CustomLayer::Builder::outputNames(std::vector<std::string> names) {
    VEXA_CHECK(this->_outputNames.empty());
    _outputNames = std::move(names);
    return *this;
}

CustomLayer::Builder &CustomLayer::Builder::inputInterface(Interface interface) {
    // Dense and ragged interfaces cannot be mixed in one layer. Each call appends one interface,
    // and the order of the calls gives its index.
    VEXA_CHECK(_raggedInputInterfaces.empty());
    _inputInterfaces.push_back(std::move(interface));
    return *this;
}

CustomLayer::Builder &CustomLayer::Builder::outputInterface(Interface interface) {
    // Calls must follow the order of the input interfaces, since input k is paired with output k
    // by index.
    VEXA_CHECK(_raggedOutputInterfaces.empty());
    _outputInterfaces.push_back(std::move(interface));
    return *this;
}

CustomLayer::Builder &CustomLayer::Builder::inputInterface(RaggedInterface interface) {
    // The ragged counterpart of the dense check, so the mix is caught whichever kind is added
    // first.
    VEXA_CHECK(_inputInterfaces.empty());
    _raggedInputInterfaces.push_back(std::move(interface));
    return *this;
}

CustomLayer::Builder &CustomLayer::Builder::outputInterface(RaggedInterface interface) {
    VEXA_CHECK(_outputInterfaces.empty());
    _raggedOutputInterfaces.push_back(std::move(interface));
    return *this;
}

CustomLayer::Builder &CustomLayer::Builder::parameter(std::shared_ptr<ParameterSpecification> parameter) {
    // Checked before the copy below, which dereferences the pointer.
    VEXA_CHECK(parameter != nullptr);
    _parameters.push_back(std::make_shared<ParameterSpecification>(*parameter));
    return *this;
}

CustomLayer::Builder &CustomLayer::Builder::parameters(std::vector<std::shared_ptr<ParameterSpecification>> parameters) {
    // A list may be set only while no parameter is stored, so parameters() followed by parameter()
    // works, while the reverse order fails the check.
    VEXA_CHECK(this->_parameters.empty());
    // The copies are collected in a local list, so a null entry throws before the builder's own
    // list has changed.
    std::vector<std::shared_ptr<ParameterSpecification>> copies;
    for (const std::shared_ptr<ParameterSpecification> &parameter : parameters) {
        if (parameter == nullptr)
            throw std::runtime_error("CustomLayer::Builder received a null ParameterSpecification.");
        copies.push_back(std::make_shared<ParameterSpecification>(*parameter));
    }
    _parameters = std::move(copies);
    return *this;
}

CustomLayer::Builder &CustomLayer::Builder::optimizer(std::shared_ptr<Optimizer> optimizer) {
    // Passing null leaves the optimizer unset, and build() then attaches none.
    VEXA_CHECK(this->_layerOptimizer == nullptr);
    _layerOptimizer = std::move(optimizer);
    return *this;
}

CustomLayer::Builder &CustomLayer::Builder::usesBatchValidity() {
    // The two batch modes are checked in both setters, so the conflict is caught in either order
    // of calls. Repeating the same setter fails as well.
    VEXA_CHECK(!_usesBatchValidity);
    VEXA_CHECK(!_requiresFullBatch);
    _usesBatchValidity = true;
    return *this;
}

CustomLayer::Builder &CustomLayer::Builder::requiresFullBatch() {
    VEXA_CHECK(!_requiresFullBatch);
    VEXA_CHECK(!_usesBatchValidity);
    _requiresFullBatch = true;
    return *this;
}

// Checks the collected options, settles the names, constructs the dense or ragged layer and then
// adds it to the network. The network is touched last, so a refusal by the constructor leaves it
// unchanged.
CustomLayer CustomLayer::Builder::build() {
    VEXA_CHECK(_network.has_value());
    VEXA_CHECK(_expr != nullptr);
    // Exactly one kind of input interface must be present, and supplied outputs must be of that
    // same kind. Having no outputs is allowed.
    VEXA_CHECK(!_inputInterfaces.empty() || !_raggedInputInterfaces.empty());
    VEXA_CHECK(_inputInterfaces.empty() || _raggedInputInterfaces.empty());
    VEXA_CHECK(_outputInterfaces.empty() || _raggedOutputInterfaces.empty());
    if (!_raggedInputInterfaces.empty())
        VEXA_CHECK(_outputInterfaces.empty());
    else
        VEXA_CHECK(_raggedOutputInterfaces.empty());
    // Works on copies of the name lists, so settling the names does not change the builder's
    // fields.
    std::vector<std::string> inputNames = _inputNames;
    // Follows the same rule as the dense constructor, mask removal included, so both constructors
    // called below receive names that are already settled.
    if (inputNames.empty()) {
        inputNames = _expr->inputNames();
        if (_usesBatchValidity)
            inputNames.erase(std::remove(inputNames.begin(), inputNames.end(), std::string(BATCH_VALIDITY_MASK_NAME)),
                             inputNames.end());
    }
    std::vector<std::string> outputNames = _outputNames;
    const bool outputNamesFromExpression = outputNames.empty();
    if (outputNamesFromExpression)
        outputNames = _expr->outputNames();
    VEXA_CHECK(!inputNames.empty());
    if (outputNamesFromExpression)
        VEXA_CHECK(!outputNames.empty());
    VEXA_CHECK(!(_usesBatchValidity && _requiresFullBatch));
    // The optional allows the layer to be constructed in place by one of two constructors, chosen
    // by the kind of input interface.
    std::optional<CustomLayer> layer;
    if (_raggedInputInterfaces.empty())
        layer.emplace(*_expr, inputNames, outputNames, _inputInterfaces, _outputInterfaces, _parameters, _usesBatchValidity,
                      _requiresFullBatch);
    else
        layer.emplace(*_expr, inputNames, outputNames, _raggedInputInterfaces, _raggedOutputInterfaces, _parameters,
                      _usesBatchValidity, _requiresFullBatch);
    // The optimizer is attached before the layer joins the network, so the layer already carries
    // it at that point.
    if (_layerOptimizer != nullptr)
        layer->attachDefaultOptimizer(_layerOptimizer);
    layer->addToNetwork(_network.value());
    // Returns a copy of the local layer, which is destroyed when the function ends.
    return *layer;
}

}  // namespace Vexa
