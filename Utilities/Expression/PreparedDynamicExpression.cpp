/*
 * Joins a finished build with its stream and turns the pair into execution plans. Stamping works
 * on local copies of the stored output and shape maps, so one prepared expression can be stamped
 * repeatedly with different overrides. The variant accessors treat the primary id as the build's
 * own fields and look up other ids in the variant table.
 */
#include "Utilities/Expression/PreparedDynamicExpression.h"

#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

PreparedDynamicExpression::PreparedDynamicExpression(DynamicExpressionBuild build, Stream stream)
    : DynamicExpressionBuild(std::move(build)), stream(std::move(stream)) {}

// The initialization test comes before the placement tests, so an uninitialized tensor is reported
// as such and its placement is not consulted. The first failing tensor ends the check, and an
// empty map passes unless requireNonEmpty is set.
void PreparedDynamicExpression::validateTensorMap(const TensorMap &tensors, const Stream &stream, bool requireNonEmpty,
                                                  const std::string &role) {
    if (requireNonEmpty && tensors.empty())
        throw std::runtime_error("PreparedDynamicExpression requires at least one " + role + ".");
    for (const auto &[name, tensor] : tensors) {
        const std::string subject = "PreparedDynamicExpression " + role + " '" + name;
        if (!tensor.isInitialized())
            throw std::runtime_error(subject + "' is not initialized.");
        if (tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
            throw std::runtime_error(subject + "' is not on GPU.");
        if (tensor.getPlacement().getDeviceNum() != stream.getGpuNum())
            throw std::runtime_error(subject + "' is on a different GPU than the stream.");
    }
}

StampedExecutionPlan PreparedDynamicExpression::stamp(const TensorMap &outputOverrides,
                                                      const ShapeMap &outputDimensionOverrides) const {
    validateTensorMap(outputOverrides, stream, false, "preallocated output override");
    if (equation == nullptr)
        throw std::runtime_error("PreparedDynamicExpression requires a non-null equation.");
    // The overrides are written over a copy of the stored map: an existing name is replaced and a
    // new one is added. With stored outputs a and b and an override for b, a keeps its stored
    // tensor.
    TensorMap outputs = preallocatedOutputs;
    for (const auto &[name, tensor] : outputOverrides)
        outputs[name] = tensor;
    ShapeMap dimensions = requestedOutputShapes;
    for (const auto &[name, dims] : outputDimensionOverrides)
        dimensions[name] = dims;
    // The equation's own stamp refuses a standalone backward that needs its forward run's state.
    return equation->stamp(stampInputs, stream, tensorScalarInputs, outputs, dimensions);
}

std::vector<uint32_t> PreparedDynamicExpression::executionVariantIds() const {
    std::vector<uint32_t> ids;
    ids.reserve(executionVariants.size() + 1);
    ids.push_back(kPrimaryDynamicExpressionVariant);
    for (const auto &[id, variant] : executionVariants)
        ids.push_back(id);
    return ids;
}

const DynamicExpressionVariant &PreparedDynamicExpression::executionVariant(uint32_t id) const {
    const auto found = executionVariants.find(id);
    if (found == executionVariants.end())
        throw std::logic_error("PreparedDynamicExpression has no execution variant " + std::to_string(id) + ".");
    return found->second;
}

// The primary id has to be handled here, because executionVariant throws for an id that is not in
// the variant table.
const FusedEquation &PreparedDynamicExpression::variantEquation(uint32_t id) const {
    return id == kPrimaryDynamicExpressionVariant ? *equation : *executionVariant(id).equation;
}

// For a variant other than the primary, the stored inputs are narrowed to those its equation
// declares. A conditional equation, or one without a physical expression, gets the full map
// instead.
PreparedDynamicExpression::TensorMap PreparedDynamicExpression::variantStampInputs(uint32_t id) const {
    const PhysicalOutputs &outputs = variantEquation(id).getPhysicalOutputs();
    if (id == kPrimaryDynamicExpressionVariant || outputs.conditional != nullptr || outputs.expression == nullptr)
        return stampInputs;
    TensorMap read;
    for (const NamedInput &input : outputs.expression->inputs) {
        const auto found = stampInputs.find(input.name);
        // Inputs of another kind, and declared names that have no stored tensor, are left out
        // without an error.
        if (input.kind == NamedInput::Kind::TENSOR && found != stampInputs.end())
            read.emplace(input.name, found->second);
    }
    return read;
}

const std::unordered_map<std::string, TensorScalarBinding> &PreparedDynamicExpression::variantTensorScalarInputs(
    uint32_t id) const {
    return id == kPrimaryDynamicExpressionVariant ? tensorScalarInputs : executionVariant(id).tensorScalarInputs;
}

}  // namespace VexaImplementation
