// The tensors a custom layer hands its expression, and the checks of what the expression reads and
// what a stamped plan writes.
#include "DeepLearning/Implementation/Layers/CustomLayer.h"

#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

/// Each name followed by one blank, in sorted order.
std::string blankSeparated(const std::set<std::string> &names) {
    std::string joined;
    for (const std::string &name : names)
        joined += name + " ";
    return joined;
}

// Both leading underscores are needed: "__grad_y" is internal, "_y" is not.
bool isInternalName(const std::string &name) { return name.size() >= 2 && name[0] == '_' && name[1] == '_'; }

}  // namespace

// Gathers feature inputs, parameters and the optional mask in one map keyed by name. The names
// must differ across the three groups, since a later entry overwrites an earlier one.
std::unordered_map<std::string, Tensor> CustomLayer::buildForwardInputs(uint32_t application) {
    attachGradientUpdateStream();
    std::unordered_map<std::string, Tensor> inputs;
    for (uint32_t j = 0; j < inputNames.size(); ++j) {
        // With 3 input ports, port 1 of application 2 sits at 2 * 3 + 1 = 7.
        const size_t flat = static_cast<size_t>(application) * inputNames.size() + j;
        if (flat >= featureInputs.size() || !featureInputs[flat].has_value())
            throw std::runtime_error("CustomLayer missing connected feature input for port '" + inputNames[j] + "'.");
        inputs[inputNames[j]] = featureInputs[flat].value();
    }
    // The context always describes application 0, whichever application is being built, because
    // the parameters are shared by all of them. Application 0 must thus be fully connected first.
    const PhysicalParameter::StorageContext context = buildParameterStorageContext();
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters) {
        // Storage is compiled on first use only; later calls and other applications get the
        // existing tensor.
        if (!parameter->isStorageInitialized())
            parameter->compileStorage(context);
        const std::optional<Tensor> paramStorage = parameter->getStorage();
        VEXA_CHECK(paramStorage.has_value());
        inputs[parameter->getName()] = paramStorage.value();
    }
    if (usesBatchValidity) {
        const uint32_t primaryFlat = primaryInputFlatIndex(application);
        VEXA_CHECK(primaryFlat < featureInputs.size());
        VEXA_CHECK(featureInputs[primaryFlat].has_value());
        const Tensor &primary = featureInputs[primaryFlat].value();
        const std::vector<uint64_t> maskDimensions = batchValidityMaskDimensionsForPrimaryInput(primary);
        VEXA_CHECK(!maskDimensions.empty());
        ApplicationState &state = applications.at(application);
        // Each call makes a new mask tensor, so a map built earlier still refers to the previous
        // one. The count kept beside the mask is cleared with it.
        state.batchValidityMask = Tensor(primary.getPlacement(), TensorDescriptor(DataType::FP32, maskDimensions));
        state.batchValidityMaskCount.reset();
        inputs["__vexa_batch_validity_mask"] = state.batchValidityMask;
    }
    return inputs;
}

// Unlike the inputs, an output port without a tensor is simply left out of the map and raises no
// error.
std::unordered_map<std::string, Tensor> CustomLayer::buildForwardOutputs(uint32_t application) const {
    std::unordered_map<std::string, Tensor> outputs;
    for (uint32_t j = 0; j < outputNames.size(); ++j) {
        const size_t flat = static_cast<size_t>(application) * outputNames.size() + j;
        if (flat < featureOutputs.size() && featureOutputs[flat].has_value())
            outputs[outputNames[j]] = featureOutputs[flat].value();
    }
    return outputs;
}

// The check is not symmetric. An input port or parameter the expression does not use is always an
// error, while an extra name is tolerated if it is internal, as the batch validity mask is.
void CustomLayer::validatePreparedExpressionInputs(const PreparedDynamicExpression &prepared) const {
    std::set<std::string> expected(inputNames.begin(), inputNames.end());
    for (const std::shared_ptr<PhysicalParameter> &parameter : parameters)
        expected.insert(parameter->getName());
    std::set<std::string> actual;
    for (const auto &[name, tensor] : prepared.stampInputs)
        actual.insert(name);
    // Inputs needed only before the forward pass count as used; otherwise a parameter read only
    // there would be reported as missing.
    for (const auto &[name, tensor] : prepared.preForwardOnlyInputs)
        actual.insert(name);
    std::set<std::string> missing, unexpected;
    for (const std::string &name : expected)
        if (actual.count(name) == 0)
            missing.insert(name);
    for (const std::string &name : actual)
        if (expected.count(name) == 0 && !isInternalName(name))
            unexpected.insert(name);
    if (missing.empty() && unexpected.empty())
        return;
    throw std::runtime_error("CustomLayer expression input mismatch. Expected inputs: " + blankSeparated(expected) +
                             " Missing expected inputs: " + blankSeparated(missing) +
                             " Unexpected non-internal inputs: " + blankSeparated(unexpected) +
                             " Actual inputs used by prepared expression: " + blankSeparated(actual));
}

// Demands the exact set of names, in any order. Unlike the input check, it grants no exception to
// internal names. The role only labels the message.
void CustomLayer::validateStampedOutputNames(const StampedExecutionPlan &plan,
                                             const std::vector<std::string> &expectedOutputNames, const char *role) {
    std::set<std::string> actual;
    for (const auto &[name, tensor] : plan.getOutputs())
        actual.insert(name);
    const std::set<std::string> expected(expectedOutputNames.begin(), expectedOutputNames.end());
    if (actual == expected)
        return;
    throw std::runtime_error(std::string("CustomLayer ") + role + " output mismatch. Expected outputs: " +
                             blankSeparated(expected) + " Actual outputs: " + blankSeparated(actual));
}

// Offers the feature inputs of application 0 by port name to the parameters. A single unconnected
// port throws, so no storage is created from a partial view of the inputs.
PhysicalParameter::StorageContext CustomLayer::buildParameterStorageContext() const {
    if (applications.empty())
        throw std::runtime_error("CustomLayer requires at least one application before parameter storage can be built.");
    PhysicalParameter::StorageContext context;
    for (uint32_t p = 0; p < inputNames.size(); ++p) {
        const uint32_t flat = inputFlatIndex(0, p);
        if (flat >= featureInputs.size() || !featureInputs[flat].has_value())
            throw std::runtime_error("CustomLayer missing connected feature input for port '" + inputNames[p] + "'.");
        context.inputs.emplace(inputNames[p], featureInputs[flat].value());
    }
    return context;
}

}  // namespace VexaImplementation
