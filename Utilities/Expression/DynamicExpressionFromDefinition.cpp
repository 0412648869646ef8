// Dynamic expressions made from serializable definitions, and stamping what their builders return.
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/Common/Stream.h"

#include <map>
#include <set>
#include <mutex>
#include <stdexcept>

namespace VexaImplementation {
namespace {

/// The definition's equation per GPU: compiling is cheap (nothing is generated until first use), but
/// the equation's caches of compiled plans should live as long as the expression.
class EquationsByGpu {
   public:
    explicit EquationsByGpu(std::shared_ptr<const ExpressionDefinition> definition)
        : definition_(std::move(definition)) {}

    // The lock is held through compilation, so two threads asking for the same GPU end up with one
    // shared equation.
    std::shared_ptr<FusedEquation> forGpu(int32_t gpuNum) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first request for a GPU inserts a null slot. If compilation throws, the slot stays
        // null and the next request tries again.
        std::shared_ptr<FusedEquation> &equation = equations_[gpuNum];
        if (equation == nullptr)
            equation = std::make_shared<FusedEquation>(
                FusedEquation::compileWithOptions(definition_->physical_outputs, gpuNum, false));
        return equation;
    }

   private:
    // Kept for the whole life of the cache, since a GPU first seen later is still compiled from
    // it.
    std::shared_ptr<const ExpressionDefinition> definition_;
    std::mutex mutex_;
    std::map<int32_t, std::shared_ptr<FusedEquation>> equations_;
};

// An ordered set lets callers compare names with == and list them in a stable order, whatever the
// order of the hash map.
std::set<std::string> keysOf(const std::unordered_map<std::string, Tensor> &tensors) {
    std::set<std::string> keys;
    for (const auto &[name, tensor] : tensors) {
        (void)tensor;
        keys.insert(name);
    }
    return keys;
}

std::set<std::string> outputNamesOf(const FusedEquation &equation) {
    // Held in a local because both iterators must come from the same vector.
    const std::vector<std::string> names = equation.getOutputNames();
    return {names.begin(), names.end()};
}

// Set difference: {a, b} without {b} leaves {a}. An empty result means that every name in the
// first set is also in the second.
std::set<std::string> without(const std::set<std::string> &names, const std::set<std::string> &removed) {
    std::set<std::string> rest;
    for (const std::string &name : names)
        if (removed.count(name) == 0)
            rest.insert(name);
    return rest;
}

[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument(message); }

}  // namespace

DynamicExpression DynamicExpression::fromExpressionDefinition(const ExpressionDefinition &definition) {
    definition.validate();
    const std::shared_ptr<PhysicalExpression> &physical = definition.physical_outputs.expression;
    if (physical == nullptr)
        refuse("DynamicExpression::fromExpressionDefinition requires a non-null PhysicalExpression.");
    // The builder below binds tensors alone, through stampInputs, so another kind of input is
    // refused here at creation and not at the first build.
    for (const NamedInput &input : physical->inputs)
        if (input.kind != NamedInput::Kind::TENSOR)
            refuse("DynamicExpression::fromExpressionDefinition currently supports tensor inputs only. Unsupported input '" +
                   input.name + "'.");
    // One copy is shared by the equation cache, the builder and cachedDefinition_, so the
    // expression does not depend on how long the caller's definition lives.
    auto kept = std::make_shared<ExpressionDefinition>(definition);
    auto equations = std::make_shared<EquationsByGpu>(kept);
    std::vector<std::string> inputNames = definition.expected_input_names;
    // An empty list would switch off the name check in validateExpectedTensorNames, so the
    // physical inputs supply the names. With no physical inputs either, the list stays empty and
    // the check stays off.
    if (inputNames.empty())
        for (const NamedInput &input : physical->inputs)
            inputNames.push_back(input.name);
    std::vector<std::string> outputNames = definition.expected_output_names;
    if (outputNames.empty())
        for (const NamedOutput &output : definition.physical_outputs.outputs)
            outputNames.push_back(output.name);
    // The captures are shared pointers, so copying the expression copies the pointers and the
    // copies use the same per-GPU equations.
    Builder builder = [equations, kept](const std::unordered_map<std::string, Tensor> &inputs,
                                        const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) {
        DynamicExpressionBuild build;
        build.equation = equations->forGpu(stream.getGpuNum());
        build.stampInputs = inputs;
        // The requested tensors are passed on unchanged, as validateBuild demands the same names
        // and equal tensors.
        build.preallocatedOutputs = outputs;
        build.expressionDefinition = kept;
        return build;
    };
    // The constructor checks both lists, so an empty or repeated name taken from the definition
    // throws here.
    DynamicExpression expression(inputNames, outputNames, std::move(builder));
    // The lambda holds its own pointer, so this one can be moved. Setting it now means build has
    // no definition to adopt later.
    expression.cachedDefinition_ = std::move(kept);
    return expression;
}

DynamicExpressionBuild DynamicExpression::build(const std::unordered_map<std::string, Tensor> &inputs,
                                                const std::unordered_map<std::string, Tensor> &outputs,
                                                Stream &stream) const {
    if (!builder_)
        throw std::logic_error("DynamicExpression has no builder (it was moved from).");
    validateExpectedTensorNames(inputs, inputNames_, "input");
    // An empty map means the caller requests no particular outputs, which is valid even when
    // output names are expected.
    if (!outputs.empty())
        validateExpectedTensorNames(outputs, outputNames_, "output");
    DynamicExpressionBuild result = builder_(inputs, outputs, stream);
    validateBuild(result, outputs);
    // Comes after validation, so a refused build leaves no definition behind. Once one is set,
    // later builds do not replace it.
    if (cachedDefinition_ == nullptr && result.expressionDefinition != nullptr)
        cachedDefinition_ = result.expressionDefinition;
    return result;
}

void DynamicExpression::validateExpectedTensorNames(const std::unordered_map<std::string, Tensor> &tensors,
                                                    const std::vector<std::string> &expectedNames, const std::string &role) {
    if (expectedNames.empty())
        return;
    // Comparing sets ignores order and catches missing and extra names alike: expecting {x, y} and
    // getting {x, z} fails, and the message lists both sets.
    const std::set<std::string> expected(expectedNames.begin(), expectedNames.end());
    const std::set<std::string> got = keysOf(tensors);
    if (got != expected)
        refuse("DynamicExpression " + role + " name mismatch. Expected {" + joinNames(expected) + "}, got {" +
               joinNames(got) + "}.");
}

// The order of checks matters: the variants are verified first, and the later tests on ids and
// output names rely on those results.
void DynamicExpression::validateBuild(const DynamicExpressionBuild &build,
                                      const std::unordered_map<std::string, Tensor> &requestedOutputs) {
    if (build.equation == nullptr)
        refuse("DynamicExpression builder returned no equation.");
    const std::set<std::string> produced = outputNamesOf(*build.equation);
    for (const auto &[id, variant] : build.executionVariants) {
        const std::string idText = std::to_string(id);
        if (id == kPrimaryDynamicExpressionVariant)
            refuse("DynamicExpression execution variant zero is reserved for the primary equation.");
        if (variant.equation == nullptr)
            refuse("DynamicExpression execution variant " + idText + " has no equation.");
        const std::set<std::string> variantOutputs = outputNamesOf(*variant.equation);
        // Equal output names let a variant run in place of the primary equation without the caller
        // looking for different results.
        if (variantOutputs != produced)
            refuse("DynamicExpression execution variant " + idText + " outputs {" + joinNames(variantOutputs) +
                   "} do not match primary equation outputs {" + joinNames(produced) + "}.");
    }
    // Id 0 is refused too, since the loop above keeps it out of executionVariants. Evaluation on
    // the primary equation is expressed by leaving the field unset.
    if (build.evaluationVariant.has_value() && build.executionVariants.count(*build.evaluationVariant) == 0)
        refuse("DynamicExpression evaluation variant " + std::to_string(*build.evaluationVariant) + " is not defined.");
    // Unlike the evaluation variant, a full-batch pair may name 0 on either side.
    const auto defined = [&](uint32_t id) { return id == kPrimaryDynamicExpressionVariant || build.executionVariants.count(id) != 0; };
    const auto trains = [&](uint32_t id) {
        // at would throw for an undefined id, so the loop below tests defined before it calls
        // this.
        return id == kPrimaryDynamicExpressionVariant || build.executionVariants.at(id).supportsBackward;
    };
    for (const auto &[masked, full] : build.fullBatchVariants) {
        if (!defined(masked) || !defined(full) || masked == full)
            refuse("DynamicExpression full-batch variant " + std::to_string(full) + " of variant " + std::to_string(masked) +
                   " does not name two distinct defined variants.");
        // The primary counts as training. The pair 0 to 2 is therefore refused when variant 2
        // lacks backward support, while 2 to 0 passes.
        if (trains(masked) && !trains(full))
            refuse("DynamicExpression full-batch variant " + std::to_string(full) + " must support backward execution as " +
                   "variant " + std::to_string(masked) + " does.");
    }
    const std::set<std::string> requested = keysOf(requestedOutputs);
    // A subset is not enough: if the equation produces {a, b} and the caller requested {a}, the
    // build is refused.
    if (!requested.empty() && produced != requested)
        refuse("DynamicExpression builder returned equation outputs {" + joinNames(produced) +
               "} but caller requested outputs {" + joinNames(requested) +
               "}. Prune the equation outputs in the builder or provide matching outputs.");
    const std::set<std::string> preallocated = keysOf(build.preallocatedOutputs);
    // Without a caller request the builder may still preallocate some of the outputs, as long as
    // the equation produces each of them.
    if (const std::set<std::string> unknown = without(preallocated, produced); !unknown.empty())
        refuse("DynamicExpression builder returned preallocated outputs {" + joinNames(preallocated) +
               "} but the equation only produces {" + joinNames(produced) + "}. Unknown preallocated outputs: {" +
               joinNames(unknown) + "}.");
    std::set<std::string> shaped;
    for (const auto &[name, shape] : build.requestedOutputShapes) {
        (void)shape;
        shaped.insert(name);
    }
    // Only the names are checked here, not the dimensions.
    if (const std::set<std::string> unknown = without(shaped, produced); !unknown.empty())
        refuse("DynamicExpression builder returned requested output shapes for names {" + joinNames(shaped) +
               "} but the equation only produces {" + joinNames(produced) + "}. Unknown requested output shape names: {" +
               joinNames(unknown) + "}.");
    // Has to come before the comparison below, which would otherwise refuse tensors the builder
    // preallocated on its own when the caller requested none.
    if (requested.empty())
        return;
    if (preallocated != requested)
        refuse("DynamicExpression builder must return preallocated outputs exactly matching the caller-requested "
               "outputs. Requested outputs: {" +
               joinNames(requested) + "} Builder returned preallocated outputs: {" + joinNames(preallocated) + "}.");
    for (const auto &[name, tensor] : requestedOutputs) {
        const auto returned = build.preallocatedOutputs.find(name);
        if (returned == build.preallocatedOutputs.end())
            refuse("DynamicExpression builder did not return caller-requested output tensor '" + name + "'.");
        // Matching names do not suffice: with another tensor under the same name, the results
        // would not go to the one the caller supplied.
        if (!(returned->second == tensor))
            refuse("DynamicExpression builder returned a different tensor for caller-requested output '" + name +
                   "'. Reuse the caller-provided tensor or prune the output in the builder.");
    }
}

// Uses the primary equation alone; executionVariants and evaluationVariant play no part in the
// plan returned.
StampedExecutionPlan DynamicExpressionBuild::stamp(const Stream &stream) const {
    if (equation == nullptr)
        throw std::runtime_error("DynamicExpressionBuild has no equation to stamp.");
    return equation->stamp(stampInputs, stream, tensorScalarInputs, preallocatedOutputs, requestedOutputShapes);
}

DynamicExpressionBuild DynamicExpressionBuild::compiled(const PhysicalOutputs &outputs,
                                                        const std::unordered_map<std::string, Tensor> &inputs,
                                                        const std::unordered_map<std::string, Tensor> &requestedOutputs,
                                                        const Stream &stream) {
    DynamicExpressionBuild build;
    // Compiles a new equation on each call, unlike the per-GPU cache above, so a builder that
    // wants to reuse compiled plans across builds has to keep the equation itself.
    build.equation =
        std::make_shared<FusedEquation>(FusedEquation::compileWithOptions(outputs, stream.getGpuNum(), false));
    build.stampInputs = inputs;
    // The outputs must produce exactly the requested names, or validateBuild refuses the result
    // when this is used inside a builder.
    build.preallocatedOutputs = requestedOutputs;
    return build;
}

}  // namespace VexaImplementation
