// The custom layer's construction, ports and applications, queries and lifecycle.
#include "DeepLearning/Implementation/Layers/CustomLayer.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Sets up an expression-defined layer and keeps the numbering that ties its ports to tensors.
// Construction validates names, flags and parameters before registering anything. Connections then
// grow the per-application storage, in which each application owns a contiguous block of input
// slots and one of output slots. The queries read those slots to tell what is connected and
// whether a backward pass has any work. After compile, initialize resets the pass bookkeeping, and
// cleanup drops the recorded events before the base class cleans up.
constexpr const char *kBatchValidityMaskName = "__vexa_batch_validity_mask";

// Two leading underscores are needed: "_x" is an ordinary name, "__x" is reserved. The size test
// comes first so that short names are not indexed past their end.
bool isReservedName(const std::string &name) { return name.size() >= 2 && name[0] == '_' && name[1] == '_'; }

}  // namespace

CustomLayer::CustomLayer(DynamicExpression expression, std::vector<std::string> inputNames,
                         std::vector<std::string> outputNames, const TensorPlacement &placement,
                         const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, bool inferenceOnly,
                         int64_t id, std::vector<DeclaredOutputDescriptor> declaredOutputs, bool usesBatchValidity,
                         bool requiresFullBatch, std::vector<bool> batchIncludedInputs,
                         std::optional<uint32_t> fixedBatchCapacity, std::set<std::string> trustedInternalInputNames)
    : TrainableLayer(placement, inferenceOnly, id),
      expression(std::move(expression)),
      usesBatchValidity(usesBatchValidity),
      requiresFullBatch(requiresFullBatch),
      inputNames(std::move(inputNames)),
      outputNames(std::move(outputNames)),
      declaredOutputs(std::move(declaredOutputs)),
      batchIncludedInputs(std::move(batchIncludedInputs)),
      fixedBatchCapacity(fixedBatchCapacity) {
    if (usesBatchValidity && requiresFullBatch)
        throw std::runtime_error("CustomLayer cannot both use batch validity and require a full batch.");
    // From here on, this-> is needed for the names and descriptors: the constructor parameters of
    // the same names were moved from in the initializer list.
    validatePortNames(this->inputNames, "input", trustedInternalInputNames);
    // Outputs get no trusted names, so a reserved output name is refused whatever the caller
    // trusts for the inputs.
    validatePortNames(this->outputNames, "output", {});
    const std::vector<std::string> &expected = this->expression.inputNames();
    // An expression that lists no input names leaves nothing to compare, so both mask checks are
    // skipped. Otherwise the flag and the expression must agree in both directions: a mask that is
    // enabled but not read is refused, as is one that is read but not enabled.
    if (!expected.empty()) {
        const bool consumesMask = std::find(expected.begin(), expected.end(), kBatchValidityMaskName) != expected.end();
        if (usesBatchValidity && !consumesMask)
            throw std::runtime_error(
                "CustomLayer validity-mask support requires the expression to consume Vexa::BATCH_VALIDITY_MASK_NAME.");
        if (!usesBatchValidity && consumesMask)
            throw std::runtime_error(
                "CustomLayer expression consumes Vexa::BATCH_VALIDITY_MASK_NAME without enabling validity-mask support.");
    }
    // An empty list is accepted and means no port is declared. A partial list is refused, since
    // entry j belongs to output port j; the loop below relies on this when it names the port in
    // its message.
    if (!this->declaredOutputs.empty() && this->declaredOutputs.size() != this->outputNames.size())
        throw std::runtime_error("CustomLayer declared output descriptor count must match the number of output ports.");
    // No flags means false for every input port; otherwise there must be one flag per port, so
    // later code can index by port number.
    if (this->batchIncludedInputs.empty())
        this->batchIncludedInputs.assign(this->inputNames.size(), false);
    else if (this->batchIncludedInputs.size() != this->inputNames.size())
        throw std::runtime_error("CustomLayer batch-included input flag count must match the number of input ports.");
    if (fixedBatchCapacity.has_value() && *fixedBatchCapacity == 0)
        throw std::runtime_error("CustomLayer fixed batch capacity must be non-zero.");
    for (size_t j = 0; j < this->declaredOutputs.size(); ++j)
        for (uint64_t dimension : this->declaredOutputs[j].dimensions)
            if (dimension == 0)
                throw std::runtime_error("CustomLayer declared output dimensions must be non-zero for output port '" +
                                         this->outputNames[j] + "'.");
    // The maps are filled before the parameter checks, which look names up in them. Port names are
    // already known to be unique, so no entry overwrites another.
    for (uint32_t p = 0; p < this->inputNames.size(); ++p)
        inputIndexByName[this->inputNames[p]] = p;
    for (uint32_t p = 0; p < this->outputNames.size(); ++p)
        outputIndexByName[this->outputNames[p]] = p;
    // Every parameter is checked before any is registered: a refused layer registers nothing.
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters) {
        const std::string name = parameter->getName();
        if (name.empty())
            throw std::runtime_error("CustomLayer parameter name cannot be empty.");
        if (isReservedName(name))
            throw std::runtime_error("CustomLayer parameter names cannot start with __ that is reserved. Parameter name " +
                                     name + " is illegal.");
        // Parameters and ports must not share names, because the expression's inputs are bound by
        // name and two tensors would compete for one entry.
        if (inputIndexByName.count(name) != 0)
            throw std::runtime_error("CustomLayer parameter name collides with an input port name: " + name);
        if (outputIndexByName.count(name) != 0)
            throw std::runtime_error("CustomLayer parameter name collides with an output port name: " + name);
    }
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters) {
        // The flag asks the first forward for a second compile; compile itself already builds
        // every plan, so the layer starts without the request.
        parameter->setExpressionBased(true);
        parameter->setNeedExpressionRecompile(false);
        addParameter(parameter);
    }
}

// Passes an empty trusted set, so every port name that starts with "__" is refused on this path
// and on the shorter constructors below.
CustomLayer::CustomLayer(DynamicExpression expression, std::vector<std::string> inputNames,
                         std::vector<std::string> outputNames, const TensorPlacement &placement,
                         const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, bool inferenceOnly,
                         int64_t id, std::vector<DeclaredOutputDescriptor> declaredOutputs, bool usesBatchValidity,
                         bool requiresFullBatch, std::vector<bool> batchIncludedInputs,
                         std::optional<uint32_t> fixedBatchCapacity)
    : CustomLayer(std::move(expression), std::move(inputNames), std::move(outputNames), placement, parameters,
                  inferenceOnly, id, std::move(declaredOutputs), usesBatchValidity, requiresFullBatch,
                  std::move(batchIncludedInputs), fixedBatchCapacity, {}) {}

CustomLayer::CustomLayer(DynamicExpression expression, std::vector<std::string> inputNames,
                         std::vector<std::string> outputNames, const TensorPlacement &placement,
                         const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, bool inferenceOnly,
                         int64_t id)
    : CustomLayer(std::move(expression), std::move(inputNames), std::move(outputNames), placement, parameters,
                  inferenceOnly, id, {}, false, false, {}, std::nullopt, {}) {}

CustomLayer::CustomLayer(DynamicExpression expression, const TensorPlacement &placement,
                         const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, bool inferenceOnly,
                         int64_t id)
    : CustomLayer(std::move(expression), {"feature_input"}, {"feature_output"}, placement, parameters, inferenceOnly,
                  id) {}

// Accepts a non-empty list of unique, non-empty names. A reserved name passes only if it is in the
// trusted set, and the trusted set is itself checked: each entry must carry the prefix and must
// occur among the ports, so a stale or misspelled entry throws instead of being ignored.
void CustomLayer::validatePortNames(const std::vector<std::string> &names, const std::string &kind,
                                    const std::set<std::string> &trustedNames) {
    if (names.empty())
        throw std::runtime_error("CustomLayer requires at least one " + kind + " port.");
    for (const std::string &name : trustedNames)
        if (!isReservedName(name))
            throw std::runtime_error("CustomLayer trusted internal port names must use the reserved __ prefix: " + name);
    std::set<std::string> seen;
    for (const std::string &name : names) {
        if (name.empty())
            throw std::runtime_error("CustomLayer " + kind + " port name cannot be empty.");
        if (isReservedName(name) && trustedNames.count(name) == 0)
            throw std::runtime_error("CustomLayer " + kind + " port names cannot start with __ that is reserved. Name " +
                                     name + " is illegal.");
        // insert reports false for a name already seen. A duplicate would leave two ports sharing
        // one entry in the name-to-index map.
        if (!seen.insert(name).second)
            throw std::runtime_error("Duplicate CustomLayer " + kind + " port name: " + name);
    }
    for (const std::string &name : trustedNames)
        if (seen.count(name) == 0)
            throw std::runtime_error("CustomLayer trusted internal port name is not present in the declared " + kind +
                                     " ports: " + name);
}

// Only the port is range-checked; the application may be one whose storage does not exist yet.
// With 3 input ports, application 2 and port 1 give 2 * 3 + 1 = 7.
uint32_t CustomLayer::inputFlatIndex(uint32_t application, uint32_t inputPortIndex) const {
    VEXA_CHECK(inputPortIndex < inputNames.size());
    return application * static_cast<uint32_t>(inputNames.size()) + inputPortIndex;
}

void CustomLayer::propagateApplicationRowPartitionHostState(uint32_t applicationIndex, uint32_t sourceInputPort) {
    VEXA_CHECK(applicationIndex < applications.size());
    VEXA_CHECK(sourceInputPort < inputNames.size());
    const uint32_t sourceFlat = inputFlatIndex(applicationIndex, sourceInputPort);
    VEXA_CHECK(sourceFlat < featureInputs.size());
    // The source port must be connected, whereas output ports without a tensor are skipped below.
    VEXA_CHECK(featureInputs[sourceFlat].has_value());
    for (uint32_t port = 0; port < outputNames.size(); ++port) {
        const uint32_t outputFlat = outputFlatIndex(applicationIndex, port);
        VEXA_CHECK(outputFlat < featureOutputs.size());
        if (featureOutputs[outputFlat].has_value())
            RowPartitionRuntime::propagateHostState(*featureInputs[sourceFlat], *featureOutputs[outputFlat]);
    }
}

uint32_t CustomLayer::outputFlatIndex(uint32_t application, uint32_t outputPortIndex) const {
    VEXA_CHECK(outputPortIndex < outputNames.size());
    return application * static_cast<uint32_t>(outputNames.size()) + outputPortIndex;
}

// The inverse of inputFlatIndex: with 3 input ports, type 7 gives application 2, port 1. The
// division cannot be by zero because construction refuses an empty port list. The application is
// not checked against those that exist, so callers must check it or allocate its storage first.
std::pair<uint32_t, uint32_t> CustomLayer::decodeInputConnectionType(int connectionType) const {
    if (connectionType < 0)
        throw std::runtime_error("CustomLayer input connection type out of range.");
    const auto type = static_cast<uint32_t>(connectionType);
    const auto ports = static_cast<uint32_t>(inputNames.size());
    return {type / ports, type % ports};
}

// Divides by the number of output ports, so the same connection type can decode differently here
// than on the input side: with 3 inputs and 2 outputs, type 7 is application 3, port 1.
std::pair<uint32_t, uint32_t> CustomLayer::decodeOutputConnectionType(int connectionType) const {
    if (connectionType < 0)
        throw std::runtime_error("CustomLayer output connection type out of range.");
    const auto type = static_cast<uint32_t>(connectionType);
    const auto ports = static_cast<uint32_t>(outputNames.size());
    return {type / ports, type % ports};
}

// Scans the ports in declaration order, so the result can change when an earlier port is connected
// later. With 3 input ports, application 1 and only port 1 connected, it returns 4. It throws when
// nothing is connected, so the caller never receives an invalid index.
uint32_t CustomLayer::primaryInputFlatIndex(uint32_t application) const {
    if (application >= applications.size())
        throw std::runtime_error("CustomLayer application index out of range.");
    for (uint32_t p = 0; p < inputNames.size(); ++p) {
        const uint32_t flat = inputFlatIndex(application, p);
        if (flat < featureInputs.size() && featureInputs[flat].has_value())
            return flat;
    }
    throw std::runtime_error("CustomLayer requires at least one connected input port before execution.");
}

// An unknown application or a slot not yet allocated counts as unconnected, so this can be asked
// at any point while the graph is being built.
bool CustomLayer::applicationHasAllInputPortsConnected(uint32_t application) const {
    if (application >= applications.size())
        return false;
    for (uint32_t p = 0; p < inputNames.size(); ++p) {
        const uint32_t flat = inputFlatIndex(application, p);
        if (flat >= featureInputs.size() || !featureInputs[flat].has_value())
            return false;
    }
    return true;
}

// Only ever grows, so repeated calls and calls for a lower application keep existing connections.
// New slots go at the end because the application is the major part of the flat index, and no
// existing index shifts. Growing can reallocate the vectors, so references to an application's
// state or to a slot must not be held across this call.
void CustomLayer::ensureApplicationStorageAllocated(uint32_t application) {
    if (applications.size() <= application)
        applications.resize(application + 1);
    ApplicationState &state = applications[application];
    if (state.forwardInputReadyEvents.size() < inputNames.size())
        state.forwardInputReadyEvents.resize(inputNames.size());
    // The count covers every application up to this one: with 2 inputs and 1 output, application 1
    // needs 4 input slots and 2 output slots.
    const size_t inputSlots = (application + 1) * inputNames.size();
    const size_t outputSlots = (application + 1) * outputNames.size();
    if (featureInputs.size() < inputSlots)
        featureInputs.resize(inputSlots);
    // Error outputs run back along the input connections, so they are sized by input slots; error
    // inputs are sized by output slots for the same reason.
    if (errorOutputs.size() < inputSlots)
        errorOutputs.resize(inputSlots);
    if (previousLayers.size() < inputSlots)
        previousLayers.resize(inputSlots);
    if (streams.size() < inputSlots)
        streams.resize(inputSlots);
    if (featureOutputs.size() < outputSlots)
        featureOutputs.resize(outputSlots);
    if (errorInputs.size() < outputSlots)
        errorInputs.resize(outputSlots);
    if (nextLayers.size() < outputSlots)
        nextLayers.resize(outputSlots);
}

std::string CustomLayer::diagnosticLabel() const {
    // getLayerType is not const, so the cast is what lets a const method call it. A layer with id
    // 7 named "encoder" and the default type name reads "CustomLayer<UnnamedType>#7(encoder)".
    std::string label = const_cast<CustomLayer *>(this)->getLayerType() + "#" + std::to_string(id);
    if (!name.empty())
        label += "(" + name + ")";
    return label;
}

// One parameter with training enabled is enough. Frozen parameters do not count, and an
// inference-only layer answers false whatever its parameters say.
bool CustomLayer::hasTrainableParameterRequiringDownstreamError() const {
    if (isInferenceOnly())
        return false;
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters)
        if (parameter->isTrainingEnabled())
            return true;
    return false;
}

bool CustomLayer::hasConnectedUpstreamErrorOutput() const {
    for (const std::optional<Tensor> &errorOutput : errorOutputs)
        if (errorOutput.has_value())
            return true;
    return false;
}

// Backward has work if a parameter trains or if any producer, in any application, expects an error
// from this layer. A layer with frozen parameters in the middle of a graph is therefore not a
// stub, because it still has to pass the error upstream.
bool CustomLayer::isBackPropStub() {
    return !hasTrainableParameterRequiringDownstreamError() && !hasConnectedUpstreamErrorOutput();
}

// Must follow compile and must not be repeated while the layer is running; either case fails a
// check. It leaves no arrivals, contribution counts or example counts behind that the first pass
// could mistake for its own.
void CustomLayer::initialize() {
    VEXA_CHECK(compiled);
    VEXA_CHECK(!running);
    running = true;
    for (uint32_t a = 0; a < applications.size(); ++a)
        clearForwardArrivalBookkeeping(a);
    for (uint32_t a = 0; a < applications.size(); ++a)
        clearBackwardArrivalBookkeeping(a);
    backwardContributionCount = 0;
    // These sums grow with each backward contribution, so a leftover entry would be added to the
    // next step's batch size.
    effectiveParameterBatchSizes.clear();
}

void CustomLayer::cleanup() {
    for (ApplicationState &state : applications) {
        // Assigning a default Event drops the recorded one, so a later run cannot wait on work
        // from before the cleanup.
        for (Event &event : state.forwardInputReadyEvents)
            event = Event();
        state.applicationCompletionEvent = Event();
    }
    fusedLossGradientEvent = Event();
    // Forgets which application last ran a shared backward, so previousGenericSharedApplication is
    // not taken as valid afterwards.
    hasPreviousGenericSharedApplication = false;
    TrainableLayer::cleanup();
}

}  // namespace VexaImplementation
