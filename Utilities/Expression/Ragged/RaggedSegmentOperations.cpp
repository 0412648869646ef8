// Operations of ragged expressions across the values of each row: reductions, broadcasts, softmax.
#include "Utilities/Expression/Ragged/RaggedExpression.h"

#include "Utilities/Expression/ExpressionInternalAccess.h"

#include <stdexcept>
#include <utility>

namespace VexaImplementation {

namespace {

// Reduces the values of each row to one dense entry per batch row, spreads dense per-row entries
// back over the values, and joins both into per-row softmax and log-softmax. The operations only
// extend an expression graph, with the offsets as an operand that marks the row boundaries, so the
// steps that build nodes first insist on a DEVICE_OFFSETS carrier. Both softmax forms share one
// preparation step, which uses segmented scans for scalar values and a reduction followed by a
// broadcast for values with trailing dimensions.
bool isFloatingValueType(DataType dataType) {
    switch (dataType) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::FP64:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2:
        case DataType::BF16: return true;
        default: return false;
    }
}

}  // namespace

// The batch size fixes the number of result rows and maxTotalValues is only a capacity; the row
// lengths come from the offsets. Trailing positions reduce separately, so values of shape [100, 4]
// in 8 rows give 8 * 4 results.
Expression RaggedExpression::segmentReduce(ExprOp op, const std::string &operation) const {
    validateInitialized(operation);
    requireDeviceOffsets(operation);
    // Only the mean is restricted by element type; sum, min and max let integer values through.
    if (op == ExprOp::SEGMENTED_REDUCE_MEAN && !isFloatingValueType(descriptor.getValuesDescriptor().getDataType()))
        throw std::invalid_argument("RaggedExpression::segment_mean requires floating-point ragged values.");
    const RowPartitionDescriptor &partition = descriptor.getRowPartition();
    return Expression::segmentedReduceWithRaggedMetadata(values, offsets, op, partition.getBatchSize(),
                                                         partition.getMaxTotalValues(), elementsPerValue(descriptor));
}

Expression RaggedExpression::segment_sum() const { return segmentReduce(ExprOp::SEGMENTED_REDUCE_SUM, "segment_sum"); }
Expression RaggedExpression::reduce_sum() const { return segmentReduce(ExprOp::SEGMENTED_REDUCE_SUM, "segment_sum"); }
Expression RaggedExpression::segment_min() const { return segmentReduce(ExprOp::SEGMENTED_REDUCE_MIN, "segment_min"); }
Expression RaggedExpression::segment_max() const { return segmentReduce(ExprOp::SEGMENTED_REDUCE_MAX, "segment_max"); }
Expression RaggedExpression::segment_mean() const {
    return segmentReduce(ExprOp::SEGMENTED_REDUCE_MEAN, "segment_mean");
}

Expression RaggedExpression::segmentTotalBroadcast(ScanOp op, const std::string &operation) const {
    validateInitialized(operation);
    requireDeviceOffsets(operation);
    // The scan call below takes no elements-per-value count, so it can only treat the values as
    // one scalar per position. segmentExponentials takes its reduction path for other shapes.
    if (!descriptor.getTrailingDimensions().empty())
        throw std::invalid_argument(raggedOpErrorPrefix(operation) +
                                    "scalar segmented-scan broadcast cannot be used with trailing value dimensions.");
    const RowPartitionDescriptor &partition = descriptor.getRowPartition();
    const auto inclusiveScan = [&](const Expression &x, ScanOp scanOp, bool reverse) {
        return Expression::segmentedScanWithRaggedMetadata(x, offsets, scanOp, true, reverse, partition.getBatchSize(),
                                                           partition.getMaxTotalValues());
    };
    switch (op) {
        // For a row [1, 2, 3] the forward sums are [1, 3, 6] and the reverse sums [6, 5, 3];
        // together they give [7, 8, 9], and subtracting the values leaves 6 at every position.
        case ScanOp::Sum:
            // The forward and reverse inclusive sums both count a position's own value once.
            return Expression::binaryOp(Expression::binaryOp(inclusiveScan(values, ScanOp::Sum, false),
                                                             inclusiveScan(values, ScanOp::Sum, true), ExprOp::ADD),
                                        values, ExprOp::SUB);
        // For Max on [2, 5, 3] the first scan gives [2, 5, 5] and the reverse scan of that result
        // gives [5, 5, 5]. Seeing a value twice does not change an extreme, so nothing is
        // subtracted.
        case ScanOp::Min:
        case ScanOp::Max:
            // The forward scan leaves the row's extreme at the row's end; the reverse scan carries it back.
            return inclusiveScan(inclusiveScan(values, op, false), op, true);
        default:
            throw std::invalid_argument(raggedOpErrorPrefix(operation) + "cannot broadcast this segment scan op.");
    }
}

Expression RaggedExpression::segmentDenseBroadcast(const Expression &dense, bool normalizeByLength,
                                                   std::optional<uint64_t> elementsPerValueOverride) const {
    validateInitialized("segmentDenseBroadcast");
    requireDeviceOffsets("segmentDenseBroadcast");
    if (!ExpressionInternalAccess::hasRoot(dense) || !ExpressionInternalAccess::hasRoot(offsets))
        throw std::runtime_error("Cannot combine empty expressions");
    // The default is computed even when an override is given, so a descriptor whose product
    // overflows throws here either way.
    const uint64_t perValue = elementsPerValueOverride.value_or(elementsPerValue(descriptor));
    // A trailing dimension of 0 makes the product 0, as does an explicit override of 0.
    if (perValue == 0)
        throw std::invalid_argument(
            "RaggedExpression::segmentDenseBroadcast elements-per-value metadata must be non-zero.");
    const RowPartitionDescriptor &partition = descriptor.getRowPartition();
    ExprNode node;
    node.op = ExprOp::SEGMENTED_BROADCAST;
    node.ragged_runtime_batch_size = partition.getBatchSize();
    node.ragged_runtime_max_active_values = partition.getMaxTotalValues();
    node.ragged_runtime_elements_per_value = perValue;
    node.segmented_broadcast_normalize_by_length = normalizeByLength;
    return Expression::binaryOp(dense, offsets, std::move(node));
}

RaggedExpression RaggedExpression::segment_broadcast(const Expression &dense,
                                                     const RaggedTensorDescriptor &targetDescriptor) const {
    validateInitialized("segment_broadcast");
    validateDescriptor(targetDescriptor);
    // The count comes from the target descriptor, since the dense rows may have other trailing
    // dimensions than this object's values. withValues then refuses a target with a different row
    // partition.
    Expression broadcast = segmentDenseBroadcast(dense, false, elementsPerValue(targetDescriptor));
    return withValues(std::move(broadcast), targetDescriptor);
}

// Subtracting the row maximum makes the largest exponent 0. For finite values each exponential is
// then at most 1 and the row sum at least 1, so the exponentials do not overflow and the later
// division has no zero divisor.
RaggedExpression::SegmentExponentials RaggedExpression::segmentExponentials(const std::string &operation) const {
    validateInitialized(operation);
    SegmentExponentials result;
    if (descriptor.getTrailingDimensions().empty()) {
        // Scalar values: the row maximum and the row sum reach every position through scans alone.
        const Expression rowMax = segmentTotalBroadcast(ScanOp::Max, operation);
        result.shifted = values - rowMax;
        result.exponentials = Expression::unaryOp(result.shifted, ExprOp::EXP);
        // Wrapping the exponentials gives them the same offsets and partition, so the sum scan
        // runs over the same rows as the maximum scan.
        const RaggedExpression exponentials = withValues(result.exponentials, descriptor);
        result.rowSums = exponentials.segmentTotalBroadcast(ScanOp::Sum, operation);
        return result;
    }
    // Values with trailing dimensions: per-row reductions, broadcast back position by position.
    const Expression rowMax = segment_max();
    result.shifted = Expression::binaryOp(values, segmentDenseBroadcast(rowMax, false), ExprOp::SUB);
    result.exponentials = Expression::unaryOp(result.shifted, ExprOp::EXP);
    const Expression rowSums = withValues(result.exponentials, descriptor).segment_sum();
    result.rowSums = segmentDenseBroadcast(rowSums, false);
    return result;
}

RaggedExpression RaggedExpression::segment_softmax() const {
    SegmentExponentials parts = segmentExponentials("segment_softmax");
    return withValues(Expression::binaryOp(parts.exponentials, parts.rowSums, ExprOp::DIV), descriptor);
}

RaggedExpression RaggedExpression::segment_log_softmax() const {
    SegmentExponentials parts = segmentExponentials("segment_log_softmax");
    // Uses log(e^s / sum) = s - log(sum) instead of the logarithm of the softmax. For a row [0,
    // 1000] the shifted values are [-1000, 0]; e^-1000 underflows to 0, yet the first result stays
    // -1000 rather than minus infinity.
    return withValues(Expression::binaryOp(parts.shifted, Expression::unaryOp(parts.rowSums, ExprOp::LOG), ExprOp::SUB),
                      descriptor);
}

Expression segment_sum(const RaggedExpression &x) { return x.segment_sum(); }
Expression segment_min(const RaggedExpression &x) { return x.segment_min(); }
Expression segment_max(const RaggedExpression &x) { return x.segment_max(); }
Expression segment_mean(const RaggedExpression &x) { return x.segment_mean(); }
RaggedExpression segment_softmax(const RaggedExpression &x) { return x.segment_softmax(); }
RaggedExpression segment_log_softmax(const RaggedExpression &x) { return x.segment_log_softmax(); }

}  // namespace VexaImplementation
