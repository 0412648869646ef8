/*
 * Treats an input as rows of normalizedFeatureCount values, with the leading dimensions folded
 * into one outer size. The constructor reduces the normalized shape to that count, and inputs are
 * later checked against the shape and divided by the count. The resulting outer size goes into the
 * descriptor handed to the primitive, and further inputs must agree with the outer size already
 * held by the layer. Derived layers extend the descriptor for their own needs.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/RowNormalizationLayer.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace VexaImplementation {

// Multiplies the dimensions, so {4, 8} gives 32. Zero is refused because the count later serves as
// a divisor, and overflow because a wrapped product would describe a much smaller row.
template <typename Kind>
uint64_t RowNormalizationLayer<Kind>::checkedNormalizedFeatureCount(const std::string &layerName,
                                                                    const std::vector<uint64_t> &shape) {
    if (shape.empty())
        throw std::runtime_error(layerName + " normalizedShape must contain at least one dimension.");
    uint64_t count = 1;
    for (const uint64_t dimension : shape) {
        if (dimension == 0)
            throw std::runtime_error(layerName + " normalizedShape dimensions must be non-zero.");
        if (__builtin_mul_overflow(count, dimension, &count))
            throw std::runtime_error(layerName + " normalizedShape feature count overflows uint64_t.");
    }
    return count;
}

// layerName is copied into the base, not moved, since the feature count check still needs it for
// its messages. normalizedShape must be declared before normalizedFeatureCount: members initialize
// in declaration order, and the count is read from the member after the argument was moved.
template <typename Kind>
RowNormalizationLayer<Kind>::RowNormalizationLayer(const TensorPlacement &placement, bool inferenceOnly, int64_t id,
                                                   std::string layerName, std::string workspaceCategory,
                                                   std::string descriptorName, std::vector<uint64_t> shape,
                                                   uint64_t forwardFlopFactor, uint64_t backwardFlopFactor)
    : CudnnNormalizationLayer<Kind>(placement, inferenceOnly, id, layerName, std::move(workspaceCategory),
                                    forwardFlopFactor, backwardFlopFactor),
      normalizedShape(std::move(shape)),
      normalizedFeatureCount(checkedNormalizedFeatureCount(layerName, normalizedShape)),
      descriptorName(std::move(descriptorName)) {}

template <typename Kind>
void RowNormalizationLayer<Kind>::validateConfiguredInput(const Tensor &input) const {
    const std::string &name = this->layerName;
    const std::vector<uint64_t> dims = input.getDimensions();
    if (dims.size() < normalizedShape.size() + 1)
        throw std::runtime_error(name +
                                 " input must have at least one leading sample dimension plus the normalized trailing "
                                 "shape.");
    const DataType type = input.getDataType();
    if (type != DataType::FP16 && type != DataType::BF16 && type != DataType::FP32)
        throw std::runtime_error(name + " supports fp16, bf16, and fp32 inputs with cuDNN Frontend; got " +
                                 TensorDescriptor::getElementTypeName(type) + ".");
    // For shape {4, 8} and input [2, 3, 4, 8], leading is 2, so dimensions 2 and 3 are compared
    // with 4 and 8. The size check above keeps this subtraction from wrapping.
    const size_t leading = dims.size() - normalizedShape.size();
    for (size_t i = 0; i < normalizedShape.size(); ++i)
        if (dims[leading + i] != normalizedShape[i])
            throw std::runtime_error(name + " input trailing dimensions do not match normalizedShape.");
}

// Input [2, 3, 4, 8] with a count of 32 has 192 elements and yields 6 rows. Validation comes
// first, because matching trailing dimensions are what make the division exact.
template <typename Kind>
uint64_t RowNormalizationLayer<Kind>::computeOuterSize(const Tensor &input) const {
    validateConfiguredInput(input);
    const uint64_t elements = input.getTotalNumElements();
    VEXA_CHECK(elements % normalizedFeatureCount == 0);
    // A leading dimension of zero gives no elements, which passes the remainder check above and is
    // caught here.
    if (elements < normalizedFeatureCount)
        throw std::runtime_error(this->layerName + " outer sample count must be non-zero.");
    return elements / normalizedFeatureCount;
}

// Only the number of rows has to agree, not the leading dimensions themselves. With shape {32},
// inputs [6, 32] and [2, 3, 32] both count 6.
template <typename Kind>
void RowNormalizationLayer<Kind>::validateFurtherInput(const Tensor &input) const {
    if (computeOuterSize(input) != outerSize)
        throw std::runtime_error(this->layerName + " all feature inputs must have the same outer sample count.");
}

template <typename Kind>
typename Kind::Descriptor RowNormalizationLayer<Kind>::forwardDescriptor(const Tensor &input,
                                                                         const Tensor &output) const {
    typename Kind::Descriptor descriptor;
    descriptor.outerSize = computeOuterSize(input);
    descriptor.normalizedFeatureCount = normalizedFeatureCount;
    descriptor.inputDataType = input.getDataType();
    descriptor.outputDataType = output.getDataType();
    descriptor.parameterDataType = this->parameterDataType;
    // Computation stays in fp32 even when the input or output is fp16 or bf16.
    descriptor.computeDataType = DataType::FP32;
    descriptor.epsilon = static_cast<float>(this->epsilon);
    descriptor.training = !this->isInferenceOnly();
    descriptor.name = descriptorName;
    return descriptor;
}

// The member templates are defined in this source file, so other translation units can link only
// against the kinds instantiated here. A new kind needs its own line.
template class RowNormalizationLayer<LayerNormPrimitive>;
template class RowNormalizationLayer<RmsNormPrimitive>;

}  // namespace VexaImplementation
