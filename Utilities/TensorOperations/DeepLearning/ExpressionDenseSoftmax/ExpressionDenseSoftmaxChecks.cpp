// Size rules and tensor checks of the expression-built dense softmax.
#include "Utilities/TensorOperations/DeepLearning/ExpressionDenseSoftmax/ExpressionDenseSoftmaxChecks.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/TensorOperations/DeepLearning/ExpressionDenseSoftmax/ExpressionDenseSoftmax.h"

#include <stdexcept>
#include <vector>

namespace VexaImplementation {

// Holds the refusal rules shared by descriptor validation and the tensor checks; a broken rule is
// thrown as std::invalid_argument. Descriptor errors get one fixed prefix, while tensor errors
// name the role of the tensor at fault. The tensor check compares one bound tensor with the
// expected type, GPU and shape, and reuses the size rules so that its own product cannot wrap.
// Types are printed through one helper, which also copes with enum values outside the named range.
void throwExpressionDenseSoftmaxDescriptorError(const std::string &rule) {
    throw std::invalid_argument("Invalid Expression dense Softmax descriptor: " + rule);
}

std::string expressionDenseSoftmaxTypeName(DataType dtype) {
    const int32_t code = static_cast<int32_t>(dtype);
    // A value cast into the enum from outside FP16..TF32 is reported by its number, so the name
    // lookup only gets codes within that range.
    if (code < static_cast<int32_t>(DataType::FP16) || code > static_cast<int32_t>(DataType::TF32))
        return "code " + std::to_string(code);
    return TensorDescriptor::getElementTypeName(dtype);
}

void validateExpressionDenseSoftmaxSizes(const ExpressionDenseSoftmaxDescriptor &descriptor) {
    if (descriptor.outerSize == 0)
        throwExpressionDenseSoftmaxDescriptorError("outerSize must be non-zero");
    if (descriptor.channelCount == 0)
        throwExpressionDenseSoftmaxDescriptorError("channelCount must be non-zero");
    uint64_t elements = 0;
    // The builtin returns true when the product does not fit: 2^33 * 2^31 is refused, 2^32 * 2^31
    // passes.
    if (__builtin_mul_overflow(descriptor.outerSize, descriptor.channelCount, &elements))
        throwExpressionDenseSoftmaxDescriptorError("element count overflows uint64_t");
}

void requireExpressionDenseSoftmaxTensor(const Tensor &tensor, const char *role, DataType dtype, int32_t gpu,
                                         const ExpressionDenseSoftmaxDescriptor &descriptor) {
    const std::string prefix = std::string("Expression dense Softmax tensor '") + role;
    // Must come first, since the tests below read placement, type and dimensions.
    if (!tensor.isInitialized())
        throw std::invalid_argument(prefix + "' is not initialized.");
    const TensorPlacement placement = tensor.getPlacement();
    if (placement.getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument(prefix + "' must be a GPU tensor.");
    if (placement.getDeviceNum() != gpu)
        throw std::invalid_argument(prefix + "' is on GPU " + std::to_string(placement.getDeviceNum()) +
                                    ", expected GPU " + std::to_string(gpu) + ".");
    if (tensor.getDataType() != dtype)
        throw std::invalid_argument(prefix + "' has dtype " + expressionDenseSoftmaxTypeName(tensor.getDataType()) +
                                    ", expected " + expressionDenseSoftmaxTypeName(dtype) + ".");
    // The rank counts too: for [6, 4], both [24] and [2, 3, 4] are refused.
    if (tensor.getDimensions() != std::vector<uint64_t>{descriptor.outerSize, descriptor.channelCount})
        throw std::invalid_argument(prefix + "' must have dimensions [outerSize, channelCount].");
    validateExpressionDenseSoftmaxSizes(descriptor);
    if (tensor.getTotalNumElements() != descriptor.outerSize * descriptor.channelCount)
        throw std::invalid_argument(prefix + "' has an unexpected element count.");
}

}  // namespace VexaImplementation
