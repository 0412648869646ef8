// The einsum operation; see Einsum.h.
#include "Utilities/Expression/Einsum/Einsum.h"

#include "Utilities/Expression/Einsum/EinsumLowering.h"
#include "Utilities/Expression/Einsum/StampedEinsum.h"

#include <stdexcept>

namespace VexaImplementation {
namespace {

// Turns an equation and GPU tensors into a stamped einsum by checking the inputs, reading their
// shapes, planning the contraction and lowering the plan. The three stampings that start from text
// share stampText and differ only in the output and in whether the generic form is forced. An
// equation that is already resolved skips the parser but is planned with the same beam width.
constexpr uint32_t kBeamWidth = 32;

// Keeps the order of the inputs, because parser and planner match shapes to operands by position.
std::vector<std::vector<uint64_t>> shapesOf(const std::vector<Tensor> &inputs) {
    std::vector<std::vector<uint64_t>> shapes;
    shapes.reserve(inputs.size());
    for (const Tensor &input : inputs)
        shapes.push_back(input.getDimensions());
    return shapes;
}

std::shared_ptr<StampedEinsum> stampText(const std::string &equation, const std::vector<Tensor> &inputs,
                                         const std::optional<Tensor> &output, const Stream &stream,
                                         bool forceGeneric) {
    requireSupportedInputs(inputs, stream);
    const std::vector<std::vector<uint64_t>> shapes = shapesOf(inputs);
    EinsumPlan plan =
        EinsumPlanner::planWithBeamWidth(EinsumParser::parseAndResolve(equation, shapes), shapes, kBeamWidth);
    // An empty output leaves it to the lowering to create one; forceGeneric acts here only, after
    // the full planning has run.
    return stampPlanImpl(std::move(plan), inputs, output, stream, forceGeneric);
}

}  // namespace

Einsum::Einsum(std::string equation) : equation(std::move(equation)) {
    // The parameter has been moved from and hides the member, so the test needs this-> to see the
    // stored text.
    if (this->equation.empty())
        throw std::invalid_argument("Einsum equation must not be empty.");
}

std::shared_ptr<StampedEinsum> Einsum::stamp(const std::vector<Tensor> &inputs, const Stream &stream) const {
    return stampText(equation, inputs, std::nullopt, stream, false);
}

std::shared_ptr<StampedEinsum> Einsum::stamp(const std::vector<Tensor> &inputs, const Tensor &output,
                                             const Stream &stream) const {
    return stampText(equation, inputs, output, stream, false);
}

std::shared_ptr<StampedEinsum> Einsum::stampGenericReference(const std::vector<Tensor> &inputs,
                                                             const Stream &stream) const {
    return stampText(equation, inputs, std::nullopt, stream, true);
}

std::shared_ptr<StampedEinsum> Einsum::stampResolvedEquation(const ResolvedEinsumEquation &equation,
                                                             const std::vector<Tensor> &inputs, const Tensor &output,
                                                             const Stream &stream) {
    requireSupportedInputs(inputs, stream);
    const std::vector<std::vector<uint64_t>> shapes = shapesOf(inputs);
    // The planner still needs the shapes, which must be those the equation was resolved with.
    EinsumPlan plan = EinsumPlanner::planWithBeamWidth(equation, shapes, kBeamWidth);
    return stampPlanImpl(std::move(plan), inputs, output, stream, false);
}

}  // namespace VexaImplementation
