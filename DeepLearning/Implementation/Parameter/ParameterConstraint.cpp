// The five parameter clamps, as kernels and as dense expressions.
#include "DeepLearning/Implementation/Parameter/ParameterConstraint.h"

#include "DeepLearning/Implementation/Parameter/ParameterConstraintKernels.h"
#include "DeepLearning/Implementation/Tensor/FloatingPointStorage.h"

#include <stdexcept>

namespace VexaImplementation {

namespace detail {

// Every check comes before the launch, so a throw leaves the storage untouched and nothing
// enqueued. Their order matters too: the storage is known to be initialized before its type and
// placement are read, and the stream before its GPU is compared.
void applyParameterClamp(const char *className, Tensor &storage, Stream &stream, std::optional<double> lowerBound,
                         std::optional<double> upperBound) {
    const std::string subject = className;
    if (storage.uninitialized())
        throw std::runtime_error(subject + " cannot apply to uninitialized parameter storage.");
    const DataType dataType = storage.getDataType();
    if (!isFloatingPointStorage(dataType))
        throw std::runtime_error(subject +
                                 " supports fp16, bf16, fp32, fp64, fp8_e4m3, and fp8_e5m2 parameter tensors. Got " +
                                 TensorDescriptor::getElementTypeName(dataType) + ".");
    if (storage.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::runtime_error(subject + " currently requires GPU parameter storage.");
    if (!stream.isInitialized())
        throw std::runtime_error(subject + " requires an initialized stream.");
    if (stream.getGpuNum() != storage.getPlacement().getDeviceNum())
        throw std::runtime_error(subject + " stream GPU does not match parameter storage GPU.");

    // An absent bound travels as a false flag with 0.0 as filler, so the flag must decide whether
    // a side clamps. NonNegativeParameterConstraint sends (true, 0.0, false, 0.0); taking that
    // second 0.0 as a bound would turn every positive element into 0.
    launchClampParameter(storage.getMemPtr<void>(), dataType, storage.getTotalNumElements(), lowerBound.has_value(),
                         lowerBound.value_or(0.0), upperBound.has_value(), upperBound.value_or(0.0),
                         storage.getPlacement().getDeviceNum(), stream);
}

Expression denseParameterClamp(const Expression &expression, std::optional<double> lowerBound,
                               std::optional<double> upperBound) {
    Expression clamped = expression;
    // Lower bound inside, upper bound outside, the order the kernel also uses. With bounds -1 and
    // 1, a value of 3 becomes MAX(3, -1) = 3, then MIN(3, 1) = 1. Without bounds the expression
    // comes back unchanged.
    if (lowerBound.has_value())
        clamped = Expression::binaryOp(clamped, Expression::constantScalar(lowerBound.value()), ExprOp::MAX);
    if (upperBound.has_value())
        clamped = Expression::binaryOp(clamped, Expression::constantScalar(upperBound.value()), ExprOp::MIN);
    return clamped;
}

}  // namespace detail

MinMaxParameterConstraint::MinMaxParameterConstraint(double minValue, double maxValue)
    : minValue(minValue), maxValue(maxValue) {
    // Crossed bounds would flatten the parameter: with min 2 and max 1, every number is first
    // raised to at least 2 and then cut to 1.
    if (minValue > maxValue)
        throw std::runtime_error("MinMaxParameterConstraint requires min_value <= max_value.");
}

}  // namespace VexaImplementation
