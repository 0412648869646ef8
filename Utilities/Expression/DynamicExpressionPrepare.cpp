// Preparing a dynamic expression against concrete tensors on one stream.
#include "Utilities/Expression/DynamicExpression.h"

#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/PreparedDynamicExpression.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

// Binds a dynamic expression to concrete tensors on one stream and refuses unusable arguments by
// exception before anything is built. The prepare method checks tensor names, then that the inputs
// share one GPU, then that the stream runs on it, then any outputs, and only afterwards calls
// build. The built result passes through validatePrepared, which covers what the caller's maps do
// not show: scalar buffers, pre-forward-only inputs and execution variants.
bool onGpu(const Tensor &tensor) { return tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU; }

void validateTensorScalarMap(const std::unordered_map<std::string, TensorScalarBinding> &bindings, const Stream &stream,
                             const std::string &role) {
    // The role and the binding name go into the message, so role "tensor scalar input" with a
    // binding "scale" reads: PreparedDynamicExpression tensor scalar input 'scale' buffer is not
    // on GPU.
    for (const auto &[name, binding] : bindings) {
        const std::string subject = "PreparedDynamicExpression " + role + " '" + name + "' buffer is ";
        if (!binding.tensor.isInitialized())
            throw std::invalid_argument(subject + "not initialized.");
        if (!onGpu(binding.tensor))
            throw std::invalid_argument(subject + "not on GPU.");
        if (binding.tensor.getPlacement().getDeviceNum() != stream.getGpuNum())
            throw std::invalid_argument(subject + "on a different GPU than the stream.");
    }
}

/// The invariants every user of a prepared expression relies on.
void validatePrepared(const PreparedDynamicExpression &prepared) {
    if (prepared.equation == nullptr)
        throw std::invalid_argument("PreparedDynamicExpression requires a non-null equation.");
    // Tensors are compared with the stream the prepared expression itself carries, not with one
    // passed in separately.
    const Stream &stream = prepared.stream;
    PreparedDynamicExpression::validateTensorMap(prepared.stampInputs, stream, true, "stamp input");
    validateTensorScalarMap(prepared.tensorScalarInputs, stream, "tensor scalar input");
    PreparedDynamicExpression::validateTensorMap(prepared.preallocatedOutputs, stream, false, "preallocated output");
    PreparedDynamicExpression::validateTensorMap(prepared.preForwardOnlyInputs, stream, false, "pre-forward-only input");
    // The two input maps must have disjoint names; the tensors were checked just above, so only
    // the keys matter here.
    for (const auto &[name, tensor] : prepared.preForwardOnlyInputs) {
        (void)tensor;
        if (prepared.stampInputs.count(name) != 0)
            throw std::invalid_argument("PreparedDynamicExpression pre-forward-only input '" + name +
                                        "' is also present in stamp inputs.");
    }
    // The rule runs one way: a hook without pre-forward-only inputs is accepted.
    if (!prepared.preForwardOnlyInputs.empty() && !prepared.preForwardHook)
        throw std::invalid_argument("PreparedDynamicExpression pre-forward-only inputs require a pre-forward hook.");
    // Variants use the same stream as the primary equation, so their scalar buffers must be on its
    // GPU as well.
    for (const auto &[id, variant] : prepared.executionVariants) {
        if (id == kPrimaryDynamicExpressionVariant)
            throw std::invalid_argument("PreparedDynamicExpression execution variant zero is reserved for the primary equation.");
        if (variant.equation == nullptr)
            throw std::invalid_argument("PreparedDynamicExpression execution variant " + std::to_string(id) +
                                        " requires a non-null equation.");
        validateTensorScalarMap(variant.tensorScalarInputs, stream,
                                "execution variant " + std::to_string(id) + " tensor scalar input");
    }
    // An unset evaluation variant passes. Naming the primary id throws, because the loop above has
    // kept that id out of the map.
    if (prepared.evaluationVariant.has_value() && prepared.executionVariants.count(*prepared.evaluationVariant) == 0)
        throw std::invalid_argument("PreparedDynamicExpression evaluation variant " +
                                    std::to_string(*prepared.evaluationVariant) + " is not defined.");
}

}  // namespace

PreparedDynamicExpression DynamicExpression::prepare(const std::unordered_map<std::string, Tensor> &inputs,
                                                     const std::unordered_map<std::string, Tensor> &outputs,
                                                     Stream &stream) const {
    validateExpectedTensorNames(inputs, inputNames_, "input");
    // An empty output map means the caller supplies no outputs, so the names are compared only
    // when at least one is given.
    if (!outputs.empty())
        validateExpectedTensorNames(outputs, outputNames_, "output");
    // Must precede the use of begin() below, which cannot be dereferenced on an empty map.
    if (inputs.empty())
        throw std::invalid_argument("DynamicExpression requires at least one input tensor.");
    // The map has no fixed order, so this may be any input. That is enough for a reference GPU,
    // since the loop below demands the same device of them all.
    const Tensor &first = inputs.begin()->second;
    if (!onGpu(first))
        throw std::invalid_argument("DynamicExpression currently requires GPU input tensors.");
    const int32_t gpu = first.getPlacement().getDeviceNum();
    for (const auto &[name, tensor] : inputs) {
        if (!tensor.isInitialized())
            throw std::invalid_argument("DynamicExpression input tensor '" + name + "' is not initialized.");
        if (!onGpu(tensor))
            throw std::invalid_argument("DynamicExpression input tensor '" + name + "' is not on GPU.");
        if (tensor.getPlacement().getDeviceNum() != gpu)
            throw std::invalid_argument("DynamicExpression input tensor '" + name +
                                        "' is on a different GPU than the other inputs.");
    }
    // A stream mismatch raises std::runtime_error, unlike the std::invalid_argument of the tensor
    // checks around it; callers that tell them apart depend on this.
    if (stream.getGpuNum() != gpu)
        throw std::runtime_error("DynamicExpression stream GPU does not match input tensor GPU.");
    for (const auto &[name, tensor] : outputs) {
        if (!tensor.isInitialized())
            throw std::invalid_argument("DynamicExpression output tensor '" + name + "' is not initialized.");
        if (!onGpu(tensor))
            throw std::invalid_argument("DynamicExpression output tensor '" + name + "' is not on GPU.");
        // The stream's GPU equals that of the inputs by now, so this also ties the outputs to the
        // inputs' device.
        if (tensor.getPlacement().getDeviceNum() != stream.getGpuNum())
            throw std::invalid_argument("DynamicExpression output tensor '" + name +
                                        "' is on a different GPU than the stream.");
    }
    PreparedDynamicExpression prepared(build(inputs, outputs, stream), stream);
    // Runs before the return, so a caller never receives a prepared expression that breaks these
    // rules.
    validatePrepared(prepared);
    return prepared;
}

}  // namespace VexaImplementation
