// The kind names and the descriptor rules of the expression-built dense softmax.
#include "Utilities/TensorOperations/DeepLearning/ExpressionDenseSoftmax/ExpressionDenseSoftmax.h"

#include "Utilities/TensorOperations/DeepLearning/ExpressionDenseSoftmax/ExpressionDenseSoftmaxChecks.h"

namespace VexaImplementation {

std::string toString(ExpressionDenseSoftmaxKind kind) {
    switch (kind) {
        case ExpressionDenseSoftmaxKind::softmax:
            return "softmax";
        case ExpressionDenseSoftmaxKind::logSoftmax:
            return "log_softmax";
    }
    return "unknown";
}

namespace {

bool isFp8(DataType type) { return type == DataType::FP8_E4M3 || type == DataType::FP8_E5M2; }

void validateDescriptor(const ExpressionDenseSoftmaxDescriptor &descriptor) {
    validateExpressionDenseSoftmaxSizes(descriptor);
    const DataType input = descriptor.inputDType;
    if (isFp8(input))
        throwExpressionDenseSoftmaxDescriptorError("FP8 input storage is not supported; cast logits to FP16, BF16, or FP32 before Softmax");
    if (input != DataType::FP16 && input != DataType::FP32 && input != DataType::BF16)
        throwExpressionDenseSoftmaxDescriptorError("input dtype " + expressionDenseSoftmaxTypeName(input) +
                        " is not a supported Softmax input dtype");
    if (descriptor.outputDType) {
        const DataType output = *descriptor.outputDType;
        if (output != DataType::FP16 && output != DataType::FP32 && output != DataType::BF16 && !isFp8(output))
            throwExpressionDenseSoftmaxDescriptorError("output dtype " + expressionDenseSoftmaxTypeName(output) +
                            " is not a supported floating storage dtype");
    }
    if (descriptor.computeDType != DataType::FP32)
        throwExpressionDenseSoftmaxDescriptorError("compute dtype must be FP32, got " + expressionDenseSoftmaxTypeName(descriptor.computeDType));
}

}  // namespace

void ExpressionDenseSoftmaxDescriptor::validateForward() const { validateDescriptor(*this); }

void ExpressionDenseSoftmaxDescriptor::validateBackward() const { validateDescriptor(*this); }

}  // namespace VexaImplementation
