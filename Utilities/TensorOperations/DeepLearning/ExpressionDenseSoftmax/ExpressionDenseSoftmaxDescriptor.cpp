// The kind names and the descriptor rules of the expression-built dense softmax.
#include "Utilities/TensorOperations/DeepLearning/ExpressionDenseSoftmax/ExpressionDenseSoftmax.h"

#include "Utilities/TensorOperations/DeepLearning/ExpressionDenseSoftmax/ExpressionDenseSoftmaxChecks.h"

namespace VexaImplementation {

// Gives the softmax kinds their printable names and decides whether a descriptor can be used. Both
// public validators pass the descriptor to one routine, which throws at the first broken rule and
// changes nothing. FP8 is accepted as output storage only, and arithmetic must be FP32.
std::string toString(ExpressionDenseSoftmaxKind kind) {
    switch (kind) {
        case ExpressionDenseSoftmaxKind::softmax:
            return "softmax";
        case ExpressionDenseSoftmaxKind::logSoftmax:
            return "log_softmax";
    }
    // Reached only by a value cast into the enum that matches neither enumerator.
    return "unknown";
}

namespace {

bool isFp8(DataType type) { return type == DataType::FP8_E4M3 || type == DataType::FP8_E5M2; }

bool isStorableFloat(DataType type) {
    return type == DataType::FP16 || type == DataType::FP32 || type == DataType::BF16;
}

/// Sizes first, then the input, output and compute types, each refusal naming the first broken rule.
void validateDescriptor(const ExpressionDenseSoftmaxDescriptor &descriptor) {
    validateExpressionDenseSoftmaxSizes(descriptor);
    const DataType input = descriptor.inputDType;
    // Tested before the general type rule, which would also refuse FP8 but without the advice to
    // cast the logits.
    if (isFp8(input))
        throwExpressionDenseSoftmaxDescriptorError(
            "FP8 input storage is not supported; cast logits to FP16, BF16, or FP32 before Softmax");
    if (!isStorableFloat(input))
        throwExpressionDenseSoftmaxDescriptorError("input dtype " + expressionDenseSoftmaxTypeName(input) +
                                                   " is not a supported Softmax input dtype");
    // An absent output type needs no test, because it falls back to the input type that has just
    // passed.
    if (descriptor.outputDType && !isStorableFloat(*descriptor.outputDType) && !isFp8(*descriptor.outputDType))
        throwExpressionDenseSoftmaxDescriptorError("output dtype " +
                                                   expressionDenseSoftmaxTypeName(*descriptor.outputDType) +
                                                   " is not a supported floating storage dtype");
    if (descriptor.computeDType != DataType::FP32)
        throwExpressionDenseSoftmaxDescriptorError("compute dtype must be FP32, got " +
                                                   expressionDenseSoftmaxTypeName(descriptor.computeDType));
}

}  // namespace

void ExpressionDenseSoftmaxDescriptor::validateForward() const { validateDescriptor(*this); }

// Going backward, the same two fields describe dx and the pair y, dy, so the storage rules do not
// change.
void ExpressionDenseSoftmaxDescriptor::validateBackward() const { validateDescriptor(*this); }

}  // namespace VexaImplementation
