/*
 * Checks inputs for instance normalisation and describes the operation to cuDNN, while the base
 * class holds the common frame. An input is first checked against the configured channel count and
 * type rules; the first one then fixes the dimensions that further inputs must repeat. The
 * descriptor is built from the actual input and output tensors together with the frame's epsilon
 * and parameter type. Violations are reported as std::runtime_error.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/InstanceNorm.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <stdexcept>

namespace VexaImplementation {

// The channel count is checked in the initializer list, so a zero throws before initializeFrame
// sees the parameters.
InstanceNorm::InstanceNorm(const TensorPlacement &placement, bool inferenceOnly, uint64_t channelCount,
                           std::optional<double> epsilon, std::optional<DataType> parameterDataType,
                           const std::vector<std::shared_ptr<PhysicalParameter>> &parameters, int64_t id)
    : CudnnNormalizationLayer(placement, inferenceOnly, id, "InstanceNorm", "instancenorm_physical", 8, 16),
      channelCount(checkedChannelCount(channelCount)) {
    initializeFrame(epsilon, parameterDataType, this->channelCount, parameters);
}

uint64_t InstanceNorm::checkedChannelCount(uint64_t channelCount) {
    if (channelCount == 0)
        throw std::runtime_error("InstanceNorm channel count must be non-zero.");
    return channelCount;
}

// For [4, 16, 32, 32] this is 32 * 32 = 1024. Rank, zero dimensions and overflow are checked here
// too, since the method is public and can be called without validateConfiguredInput.
uint64_t InstanceNorm::computeSpatialElementCount(const Tensor &input) const {
    const std::vector<uint64_t> dims = input.getDimensions();
    if (dims.size() < 3)
        throw std::runtime_error(
            "InstanceNorm input must have physical dimensions [N, C, spatial...] with at least one spatial dimension.");
    uint64_t count = 1;
    for (size_t i = 2; i < dims.size(); ++i) {
        if (dims[i] == 0)
            throw std::runtime_error("InstanceNorm spatial dimensions must be non-zero.");
        if (__builtin_mul_overflow(count, dims[i], &count))
            throw std::runtime_error("InstanceNorm spatial element count overflows uint64_t.");
    }
    return count;
}

// The rank test comes first because dims[0] and dims[1] are read below.
void InstanceNorm::validateConfiguredInput(const Tensor &input) const {
    const std::vector<uint64_t> dims = input.getDimensions();
    if (dims.size() < 3)
        throw std::runtime_error(
            "InstanceNorm input must have physical dimensions [N, C, spatial...] with at least one spatial dimension.");
    const DataType type = input.getDataType();
    if (type != DataType::FP16 && type != DataType::BF16 && type != DataType::FP32)
        throw std::runtime_error("InstanceNorm supports fp16, bf16, and fp32 inputs with cuDNN Frontend; got " +
                                 TensorDescriptor::getElementTypeName(type) + ".");
    if (dims[0] == 0)
        throw std::runtime_error("InstanceNorm batch dimension must be non-zero.");
    if (dims[1] != channelCount)
        throw std::runtime_error("InstanceNorm input channel dimension does not match configured channel count.");
    // 12 channels pass with fp32 but are refused with fp16 or bf16, as 12 % 8 is 4.
    if (type != DataType::FP32 && channelCount % 8 != 0)
        throw std::runtime_error(
            "InstanceNorm cuDNN Frontend primary engines require fp16/bf16 channel count to be a multiple of 8; got " +
            std::to_string(channelCount) + ".");
    // Called for its checks only; the count is discarded.
    computeSpatialElementCount(input);
}

// Expects an input that has passed validateConfiguredInput, as dimension 0 is read before any rank
// check. The stored batch size also shapes the statistics, [batchSize, channelCount].
void InstanceNorm::configureFromFirstInput(const Tensor &firstInput) {
    firstInputDimensions = firstInput.getDimensions();
    batchSize = firstInputDimensions[0];
    spatialElementCount = computeSpatialElementCount(firstInput);
}

void InstanceNorm::validateFurtherInput(const Tensor &input) const {
    if (input.getDimensions() != firstInputDimensions)
        throw std::runtime_error("InstanceNorm all feature inputs must have the same dimensions.");
}

// Computation is in fp32 even for fp16 or bf16 tensors, and epsilon is narrowed from double to
// float. The training flag follows how the layer was built, not the kind of pass being run.
CudnnInstanceNormDescriptor InstanceNorm::forwardDescriptor(const Tensor &input, const Tensor &output) const {
    CudnnInstanceNormDescriptor descriptor;
    descriptor.batchSize = input.getDimensions()[0];
    descriptor.channelCount = channelCount;
    descriptor.spatialElementCount = computeSpatialElementCount(input);
    descriptor.inputDataType = input.getDataType();
    descriptor.outputDataType = output.getDataType();
    descriptor.parameterDataType = parameterDataType;
    descriptor.computeDataType = DataType::FP32;
    descriptor.epsilon = static_cast<float>(epsilon);
    descriptor.training = !isInferenceOnly();
    descriptor.name = "vexa_instance_norm";
    return descriptor;
}

}  // namespace VexaImplementation
