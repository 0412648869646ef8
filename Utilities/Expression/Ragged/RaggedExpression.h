// The expression-language handle of a ragged tensor: packed values, their row-partition carrier,
// their descriptor and the run-time extent that generated kernels read.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensorDescriptor.h"
#include "Utilities/Expression/Builders/ConvolutionSpatial.h"
#include "Utilities/Expression/Core/ExprOp.h"
#include "Utilities/Expression/Core/ScanAttributes.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Ragged/RaggedRuntimeExtentSource.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace VexaImplementation {

/// How many values of a ragged expression are live at run time, and its capacity.
struct RaggedExpressionRuntimeExtent {
    /// A one-element expression that yields the live value count.
    Expression activeValueCount = Expression(0.0);
    /// The capacity in values.
    uint64_t maxActiveValues = 0;
    /// Elements in one value (the product of the trailing dimensions).
    uint64_t elementsPerValue = 1;

    /// Both maxActiveValues and elementsPerValue are non-zero.
    bool isInitialized() const { return maxActiveValues != 0 && elementsPerValue != 0; }
    /// maxActiveValues * elementsPerValue; std::runtime_error "RaggedExpressionRuntimeExtent is not
    /// initialized." when either is 0, std::invalid_argument on overflow.
    uint64_t maxLaunchElements() const;
};

// Note [Ragged expression values]
// A RaggedExpression keeps its values twice. `values` is the expression exactly as given; the
// element-wise, view and segment operations build on it, so chains of them stay plain expressions
// that fuse. `executionValues` is the same expression marked with the ragged run-time extent
// (a RAGGED_VALUEWISE_EXTENT node over the partition carrier): getValues returns it, and the
// operations whose kernels must know how many values are live (softmax, log-softmax, RMS norm,
// layer norm) read it. Every result keeps the receiver's partition carrier object, so two results
// derived from one input may be combined value by value, while two separately declared inputs may
// not, even when their names agree.

/// An immutable value: operations return new expressions and never change the receiver. Copies
/// share their expression graphs. Every operation but the constructors and the static helpers first
/// checks that the object is initialized; a moved-from object is not. Messages of failed operations
/// begin "RaggedExpression::<operation>: ". Invalid descriptors are internal faults (failed checks).
class RaggedExpression {
   public:
    /// Builds the run-time extent from the carrier: the last of batch + 1 offsets (DEVICE_OFFSETS) or
    /// a one-element live count (DEVICE_ACTIVE_COUNT). HOST_EXTENT is refused (std::invalid_argument).
    RaggedExpression(Expression values, Expression offsets, RaggedTensorDescriptor descriptor,
                     RaggedRuntimeExtentSource source);
    /// Takes a ready extent, which must be initialized and match the descriptor's capacity and
    /// elements per value (std::invalid_argument otherwise).
    RaggedExpression(Expression values, Expression offsets, RaggedTensorDescriptor descriptor,
                     RaggedExpressionRuntimeExtent extent, RaggedRuntimeExtentSource source);

    RaggedExpression(const RaggedExpression &) = default;
    RaggedExpression &operator=(const RaggedExpression &) = default;
    /// The source is left uninitialized.
    RaggedExpression(RaggedExpression &&other);
    RaggedExpression &operator=(RaggedExpression &&other);
    ~RaggedExpression() = default;

    /// Declares the carrier input (of the offsets element type), then the values input (of the values
    /// element type).
    static RaggedExpression input(const std::string &valuesName, const std::string &offsetsName,
                                  const RaggedTensorDescriptor &descriptor, RaggedRuntimeExtentSource source);
    /// The inputs <name>.values and <name>.offsets, with a DEVICE_OFFSETS carrier.
    static RaggedExpression input(const std::string &name, const RaggedTensorDescriptor &descriptor);

    /// The values marked with the run-time extent (Note [Ragged expression values]).
    const Expression &getValues() const;
    const Expression &getOffsets() const;
    const RaggedTensorDescriptor &getDescriptor() const;
    const RaggedExpressionRuntimeExtent &getRuntimeExtent() const;
    RaggedRuntimeExtentSource getExtentSource() const;

    /// The input names of the execution values and of the carrier.
    std::set<std::string> getInputNames() const;
    /// The input names of the carrier.
    std::set<std::string> getMetadataInputNames() const;
    /// The input names of the values that are not carrier inputs.
    std::set<std::string> getDifferentiableInputNames() const;

    void validateInitialized(const std::string &operation) const;
    /// Segment operations need the full offsets; an active-count carrier is refused.
    void requireDeviceOffsets(const std::string &operation) const;
    /// Failed check unless the descriptor is a valid one-level ragged descriptor.
    static void validateDescriptor(const RaggedTensorDescriptor &descriptor);
    /// Binary value-wise operations need one partition-carrier object (identity, not structure).
    static void requireSameOffsetsObject(const RaggedExpression &lhs, const RaggedExpression &rhs,
                                         const std::string &operation);
    /// Binary value-wise operations need equal row partitions, value dimensions and element types.
    static void requireSameValueShape(const RaggedExpression &lhs, const RaggedExpression &rhs,
                                      const std::string &operation);

    /// The product of the trailing value dimensions (1 for none); std::invalid_argument on overflow.
    static uint64_t elementsPerValue(const RaggedTensorDescriptor &descriptor);
    static RaggedTensorDescriptor descriptorWithValuesDescriptor(const RaggedTensorDescriptor &descriptor,
                                                                 const TensorDescriptor &valuesDescriptor);
    static RaggedTensorDescriptor descriptorWithValuesDataType(const RaggedTensorDescriptor &descriptor,
                                                               DataType dataType);
    /// The values marked with the ragged run-time extent, the offsets as its carrier.
    static Expression markExecutionValues(const Expression &values, const Expression &offsets,
                                          const RaggedTensorDescriptor &descriptor, RaggedRuntimeExtentSource source);
    static RaggedExpressionRuntimeExtent makeRuntimeExtent(const Expression &offsets,
                                                           const RaggedTensorDescriptor &descriptor,
                                                           RaggedRuntimeExtentSource source);

    /// New values over the same partition: the descriptor may change the element type and trailing
    /// dimensions, never the row partition (std::invalid_argument).
    RaggedExpression withValues(Expression newValues, RaggedTensorDescriptor newDescriptor) const;
    /// withValues(mapper(values), descriptor): the mapper must keep the element type and shape.
    RaggedExpression mapValues(const std::function<Expression(const Expression &)> &mapper) const;

    // Value operations: each keeps the partition carrier, extent source and live count.
    RaggedExpression abs() const;
    RaggedExpression exp() const;
    /// The natural logarithm.
    RaggedExpression ln() const;
    RaggedExpression relu() const;
    RaggedExpression cast(DataType dataType) const;
    RaggedExpression operator+(const RaggedExpression &other) const;
    RaggedExpression operator-(const RaggedExpression &other) const;
    RaggedExpression operator*(const RaggedExpression &other) const;
    RaggedExpression operator/(const RaggedExpression &other) const;
    /// Comparisons give BOOL values.
    RaggedExpression equal(const RaggedExpression &other) const;
    RaggedExpression notEqual(const RaggedExpression &other) const;
    RaggedExpression lessThan(const RaggedExpression &other) const;
    RaggedExpression lessEqual(const RaggedExpression &other) const;
    RaggedExpression greaterThan(const RaggedExpression &other) const;
    RaggedExpression greaterEqual(const RaggedExpression &other) const;
    /// Over the last value axis, on FP16, BF16 or FP32 values.
    RaggedExpression softmax() const;
    RaggedExpression log_softmax() const;
    /// A slice of one trailing axis (axis 0 is the second values dimension), folded with a preceding
    /// strided view into one view.
    RaggedExpression sliceTrailingDimension(uint64_t axis, uint64_t start, uint64_t length) const;
    RaggedExpression sliceLastDimension(uint64_t start, uint64_t length) const;
    /// Swaps the last two value axes as a strided view, folded with a preceding one.
    RaggedExpression transposeTrailingDimensions() const;
    /// Over exactly one channel dimension; compute type default FP32, output type default the values'.
    RaggedExpression rmsNorm(const Expression &weight, double epsilon,
                             std::optional<DataType> computeDType = std::nullopt,
                             std::optional<DataType> outputDType = std::nullopt) const;
    RaggedExpression layerNorm(const Expression &weight, const Expression &bias, double epsilon,
                               std::optional<DataType> computeDType = std::nullopt,
                               std::optional<DataType> outputDType = std::nullopt) const;
    /// A causal one-dimensional convolution along each row (stride 1, pre-padding (width - 1) *
    /// dilation, no post-padding); the values become [maxTotalValues, outputChannels].
    RaggedExpression conv1d(const Expression &filter, uint64_t outputChannels, uint64_t kernelWidth,
                            const ConvolutionSpatial1d &spatial, std::optional<DataType> computeDType = std::nullopt,
                            std::optional<DataType> outputDType = std::nullopt, uint64_t groups = 1) const;
    /// conv1d with the causal spatial of this dilation.
    RaggedExpression causalConv1d(const Expression &filter, uint64_t outputChannels, uint64_t kernelWidth,
                                  int32_t dilation, std::optional<DataType> computeDType = std::nullopt,
                                  std::optional<DataType> outputDType = std::nullopt, uint64_t groups = 1) const;

    // Segment operations: each needs a DEVICE_OFFSETS carrier.
    /// One dense row per batch entry.
    Expression segment_sum() const;
    /// The same as segment_sum (and reported as it).
    Expression reduce_sum() const;
    Expression segment_min() const;
    Expression segment_max() const;
    /// Floating-point values only.
    Expression segment_mean() const;
    /// Every position of a value without trailing dimensions receives its row's total under `op`
    /// (Sum, Min or Max), built from segmented scans.
    Expression segmentTotalBroadcast(ScanOp op, const std::string &operation) const;
    /// Dense per-row values broadcast to every ragged position; elementsPerValue defaults to the
    /// descriptor's.
    Expression segmentDenseBroadcast(const Expression &dense, bool normalizeByLength,
                                     std::optional<uint64_t> elementsPerValueOverride = std::nullopt) const;
    /// segmentDenseBroadcast as a ragged expression of `descriptor`, which must keep the partition.
    RaggedExpression segment_broadcast(const Expression &dense, const RaggedTensorDescriptor &descriptor) const;
    /// Softmax over the values of each row, the row maximum subtracted first.
    RaggedExpression segment_softmax() const;
    RaggedExpression segment_log_softmax() const;

   private:
    RaggedExpression valuewiseUnary(ExprOp op, const std::string &operation) const;
    RaggedExpression valuewiseBinary(const RaggedExpression &other, ExprOp op, const std::string &operation) const;
    Expression segmentReduce(ExprOp op, const std::string &operation) const;
    /// The per-row sum of exponentials broadcast back to the values, with exp(values - row max).
    struct SegmentExponentials {
        Expression shifted;
        Expression exponentials;
        Expression rowSums;
    };
    SegmentExponentials segmentExponentials(const std::string &operation) const;

    // Members in this order; the default destructor releases them in reverse.
    Expression values;
    Expression executionValues = Expression(0.0);
    Expression offsets;
    RaggedTensorDescriptor descriptor;
    RaggedExpressionRuntimeExtent runtimeExtent;
    RaggedRuntimeExtentSource extentSource;
    bool initialized = false;
};

/// "RaggedExpression::<operation>: ".
std::string raggedOpErrorPrefix(const std::string &operation);

// Free forms; each behaves exactly like the member on its argument.
RaggedExpression abs(const RaggedExpression &x);
RaggedExpression exp(const RaggedExpression &x);
RaggedExpression log(const RaggedExpression &x);
RaggedExpression relu(const RaggedExpression &x);
RaggedExpression cast(const RaggedExpression &x, DataType dataType);
RaggedExpression softmax(const RaggedExpression &x);
RaggedExpression log_softmax(const RaggedExpression &x);
Expression segment_sum(const RaggedExpression &x);
Expression segment_min(const RaggedExpression &x);
Expression segment_max(const RaggedExpression &x);
Expression segment_mean(const RaggedExpression &x);
RaggedExpression segment_softmax(const RaggedExpression &x);
RaggedExpression segment_log_softmax(const RaggedExpression &x);

}  // namespace VexaImplementation
