/*
 * Takes a loss or gradient expression from its declaration to a runnable plan. Declared output
 * names can be checked without tensors; inferring the output's shape and type needs a build
 * against the inputs, which is then discarded. Stamping builds the expression again, this time
 * with the output tensors, and keeps the result so that it can be run repeatedly until it is
 * reset.
 */
#include "DeepLearning/Implementation/Layers/Loss/LossExpressionPlan.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/PreparedDynamicExpression.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <stdexcept>

namespace VexaImplementation {

StampedLossPlan StampedLossPlan::stamp(const DynamicExpression &expression,
                                       const std::unordered_map<std::string, Tensor> &inputs,
                                       const std::unordered_map<std::string, Tensor> &outputs, Stream stream) {
    StampedLossPlan plan;
    // The prepared object must exist first, because both the hook and the stamped plan are taken
    // from it. It is stored in the plan and so lives at least as long as the plan does.
    plan.prepared = std::make_shared<PreparedDynamicExpression>(expression.build(inputs, outputs, stream), stream);
    plan.preForwardHook = plan.prepared->preForwardHook;
    plan.stamped = std::make_shared<StampedExecutionPlan>(plan.prepared->stamp(outputs, {}));
    return plan;
}

void StampedLossPlan::run(Stream &stream) const {
    VEXA_CHECK(stamped != nullptr);
    // The hook has to come before the plan on the same stream, as its name promises the
    // expression. An empty std::function would throw when called, hence the test.
    if (preForwardHook)
        preForwardHook(stream);
    stamped->runOn(stream, RuntimeScalars{});
}

uint64_t StampedLossPlan::logicalByteCount(uint64_t validExamples) const {
    return stamped == nullptr ? 0 : stamped->logicalByteCount(validExamples);
}

void StampedLossPlan::reset() {
    // Returns the object to its default state: isStamped is false, the byte count is 0 and run
    // fails its check until a new plan is assigned.
    stamped.reset();
    prepared.reset();
    preForwardHook = nullptr;
}

namespace {

std::string joined(const std::vector<std::string> &names) {
    // Going through a set sorts the names and drops duplicates, so both sides of a mismatch
    // message read in the same order.
    return DynamicExpression::joinNames(std::set<std::string>(names.begin(), names.end()));
}

}  // namespace

std::pair<std::vector<uint64_t>, DataType> inferLossExpressionOutputDescriptor(
    const DynamicExpression &expression, const std::unordered_map<std::string, Tensor> &inputs,
    const std::string &outputName, const std::string &owner, const std::string &role, Stream stream) {
    VEXA_CHECK(stream.isInitialized());
    // No outputs are passed, since their shape and type are what is being worked out.
    const DynamicExpressionBuild build = expression.build(inputs, {}, stream);
    const std::vector<std::string> names = build.equation->getOutputNames();
    const std::string prefix = owner + " " + role + " expression ";
    // Compared as sets, so an extra name fails as surely as a missing one.
    if (std::set<std::string>(names.begin(), names.end()) != std::set<std::string>{outputName})
        throw std::runtime_error(prefix + "output name mismatch. Expected {" + outputName + "}, got {" + joined(names) + "}.");
    const auto shapes = build.equation->getOutputShapes(build.stampInputs, build.tensorScalarInputs);
    const auto types = build.equation->getOutputDataTypes(build.stampInputs, build.tensorScalarInputs);
    const auto shape = shapes.find(outputName);
    if (shape == shapes.end())
        throw std::runtime_error(prefix + "did not infer output shape for '" + outputName + "'.");
    const auto type = types.find(outputName);
    if (type == types.end())
        throw std::runtime_error(prefix + "did not infer output dtype for '" + outputName + "'.");
    return {shape->second, type->second};
}

void validateDeclaredLossExpressionOutputs(const DynamicExpression &expression, const std::set<std::string> &expected,
                                           const std::string &owner, const std::string &role) {
    const std::vector<std::string> &declared = expression.outputNames();
    // An expression that declares no names passes here; its real names are compared once it is
    // built, in inferLossExpressionOutputDescriptor.
    if (declared.empty() || std::set<std::string>(declared.begin(), declared.end()) == expected)
        return;
    throw std::runtime_error(owner + " " + role + " expression output name mismatch. Expected {" +
                             DynamicExpression::joinNames(expected) + "}, got {" + joined(declared) + "}.");
}

}  // namespace VexaImplementation
