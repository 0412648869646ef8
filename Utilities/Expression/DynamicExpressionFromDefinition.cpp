// Dynamic expressions made from serializable definitions, and stamping what their builders return.
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/Common/Stream.h"

#include <map>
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

    std::shared_ptr<FusedEquation> forGpu(int32_t gpuNum) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<FusedEquation> &equation = equations_[gpuNum];
        if (equation == nullptr)
            equation = std::make_shared<FusedEquation>(
                FusedEquation::compileWithOptions(definition_->physical_outputs, gpuNum, false));
        return equation;
    }

   private:
    std::shared_ptr<const ExpressionDefinition> definition_;
    std::mutex mutex_;
    std::map<int32_t, std::shared_ptr<FusedEquation>> equations_;
};

void requireExpected(const std::unordered_map<std::string, Tensor> &given, const std::vector<std::string> &expected,
                     const std::string &role) {
    for (const auto &[name, tensor] : given) {
        (void)tensor;
        bool known = false;
        for (const std::string &candidate : expected)
            known = known || candidate == name;
        if (!known)
            throw std::invalid_argument("DynamicExpression received unexpected " + role + " tensor: " + name +
                                        ". Expected {" +
                                        DynamicExpression::joinNames({expected.begin(), expected.end()}) + "}.");
    }
}

}  // namespace

DynamicExpression DynamicExpression::fromExpressionDefinition(const ExpressionDefinition &definition) {
    definition.validate();
    auto kept = std::make_shared<ExpressionDefinition>(definition);
    auto equations = std::make_shared<EquationsByGpu>(kept);
    const std::vector<std::string> inputNames = definition.expected_input_names;
    const std::vector<std::string> outputNames = definition.expected_output_names;
    Builder builder = [equations, inputNames, outputNames](const std::unordered_map<std::string, Tensor> &inputs,
                                                          const std::unordered_map<std::string, Tensor> &outputs,
                                                          Stream &stream) {
        requireExpected(inputs, inputNames, "input");
        requireExpected(outputs, outputNames, "output");
        DynamicExpressionBuild build;
        build.equation = equations->forGpu(stream.getGpuNum());
        build.stampInputs = inputs;
        build.preallocatedOutputs = outputs;
        return build;
    };
    DynamicExpression expression(inputNames, outputNames, std::move(builder));
    expression.cachedDefinition_ = std::move(kept);
    return expression;
}

DynamicExpressionBuild DynamicExpression::build(const std::unordered_map<std::string, Tensor> &inputs,
                                                const std::unordered_map<std::string, Tensor> &outputs,
                                                Stream &stream) const {
    if (!builder_)
        throw std::logic_error("DynamicExpression has no builder (it was moved from).");
    return builder_(inputs, outputs, stream);
}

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
    build.equation =
        std::make_shared<FusedEquation>(FusedEquation::compileWithOptions(outputs, stream.getGpuNum(), false));
    build.stampInputs = inputs;
    build.preallocatedOutputs = requestedOutputs;
    return build;
}

}  // namespace VexaImplementation
