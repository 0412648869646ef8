// Axis and segmented reductions, the ragged run-time extent marker, and the scans.
#include "Utilities/Expression/Builders/ScanValidation.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/ExpressionInternalAccess.h"
#include "Utilities/Expression/Typing/ExpressionDTypes.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {
namespace {

ScanMode scanModeOf(bool inclusive) { return inclusive ? ScanMode::Inclusive : ScanMode::Exclusive; }

bool isSegmentedReduction(ExprOp op) {
    return op == ExprOp::SEGMENTED_REDUCE_SUM || op == ExprOp::SEGMENTED_REDUCE_MIN ||
           op == ExprOp::SEGMENTED_REDUCE_MAX || op == ExprOp::SEGMENTED_REDUCE_MEAN;
}

// Fills in only what plain and segmented scans have in common. The axis, direction and ragged
// metadata keep their defaults until the caller sets them.
ExprNode scanNode(ExprOp op, ScanOp scanOp, bool inclusive) {
    ExprNode node;
    node.op = op;
    node.scan_op = scanOp;
    node.scan_mode = scanModeOf(inclusive);
    return node;
}

}  // namespace

// Accepts each op up to and including ArgMax, compared by its numeric value. An enumerator added
// after ArgMax would be refused until this bound is moved. The mode is not inspected.
void validateScanAttributes(ScanOp op, ScanMode /*mode*/, const std::string &name) {
    if (static_cast<uint8_t>(op) > static_cast<uint8_t>(ScanOp::ArgMax))
        throw std::invalid_argument(name + " received an unsupported ScanOp.");
}

void validateScanWithIndicesOp(ScanOp op, const std::string &name) {
    if (op != ScanOp::Min && op != ScanOp::Max)
        throw std::invalid_argument(name + " supports only ScanOp::Min and ScanOp::Max.");
}

// Maps a value scan to the scan that yields the matching positions. It throws for other ops
// itself, so it does not depend on validateScanWithIndicesOp having run.
ScanOp indexScanOpForValueScanOp(ScanOp op) {
    if (op == ScanOp::Min)
        return ScanOp::ArgMin;
    if (op == ScanOp::Max)
        return ScanOp::ArgMax;
    throw std::invalid_argument("indexScanOpForValueScanOp supports only ScanOp::Min and ScanOp::Max.");
}

// Common path of the axis reductions defined by the macro below: it checks the operand, records
// the axes as given and validates the compute type, then attaches the node to this expression.
Expression Expression::reduction(ExprOp op, const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes,
                                 std::optional<DataType> computeDType) const {
    if (root_ == nullptr)
        throw std::runtime_error("Cannot apply unary op to empty expression");
    ExprNode node;
    node.op = op;
    node.reduction_axes = axes;
    node.squeeze_axes = squeezeAxes;
    node.compute_dtype = validate_reduction_compute_type(computeDType);
    // These two return positions rather than values, so the output is fixed to UINT32 whatever the
    // input type. The backward types are set here as well, since they differ from each other:
    // UINT32 output with FP32 compute.
    if (op == ExprOp::RARGMIN || op == ExprOp::RARGMAX) {
        node.output_dtype = DataType::UINT32;
        node.backward_output_dtype = DataType::UINT32;
        node.backward_compute_dtype = DataType::FP32;
    }
    return unaryOp(*this, std::move(node));
}

// Each use defines one public member that differs from the others only in the op it passes to
// reduction(). A rule for one op alone therefore belongs in reduction(), as with argmin and
// argmax.
#define VEXA_DEFINE_REDUCTION(member, OP)                                                                   \
    Expression Expression::member(const std::vector<uint64_t> &axes, const std::vector<uint64_t> &squeezeAxes, \
                                  std::optional<DataType> computeDType) const {                             \
        return reduction(ExprOp::OP, axes, squeezeAxes, computeDType);                                      \
    }
VEXA_DEFINE_REDUCTION(reduce_sum, RSUM)
VEXA_DEFINE_REDUCTION(reduce_prod, RPROD)
VEXA_DEFINE_REDUCTION(reduce_min, RMIN)
VEXA_DEFINE_REDUCTION(reduce_max, RMAX)
VEXA_DEFINE_REDUCTION(argmin, RARGMIN)
VEXA_DEFINE_REDUCTION(argmax, RARGMAX)
VEXA_DEFINE_REDUCTION(reduce_mean, RAVG)
VEXA_DEFINE_REDUCTION(reduce_norm1, RNORM1)
VEXA_DEFINE_REDUCTION(reduce_norm2, RNORM2)
VEXA_DEFINE_REDUCTION(reduce_sum_squares, RSUMSQ)
#undef VEXA_DEFINE_REDUCTION

Expression Expression::segmentedReduceWithRaggedMetadata(const Expression &values, const Expression &rowOffsets, ExprOp op,
                                                         uint64_t batchSize, uint64_t maxActiveValues,
                                                         uint64_t elementsPerValue) {
    // The op comes from the caller, so it is checked against the four segmented ops before
    // anything else is looked at.
    if (!isSegmentedReduction(op))
        throw std::invalid_argument("segmentedReduceWithRaggedMetadata requires a segmented reduction op.");
    // The two sizes are given together or not at all. (0, 0) means no metadata and (4, 100) is
    // stored, while (4, 0) and (0, 100) are refused.
    if ((batchSize == 0) != (maxActiveValues == 0))
        throw std::invalid_argument(
            "Segmented reduction ragged metadata requires both batch size and max active values, or neither.");
    // Tested even when no metadata is given, so callers without any must still pass a non-zero
    // value such as 1.
    if (elementsPerValue == 0)
        throw std::invalid_argument("Segmented reduction ragged elements-per-value metadata must be non-zero.");
    if (values.root_ == nullptr || rowOffsets.root_ == nullptr)
        throw std::runtime_error("Cannot combine empty expressions");
    ExprNode node;
    node.op = op;
    // Testing the batch size is enough, as the pair check above has shown that the maximum is then
    // non-zero too.
    if (batchSize != 0) {
        node.ragged_runtime_batch_size = batchSize;
        node.ragged_runtime_max_active_values = maxActiveValues;
        node.ragged_runtime_elements_per_value = elementsPerValue;
    }
    return binaryOp(values, rowOffsets, std::move(node));
}

// Each use defines a member form, which passes this expression as the values, and a two-argument
// form that does the work. The sizes 0, 0 mean no ragged metadata, and the 1 merely satisfies the
// non-zero check.
#define VEXA_DEFINE_SEGMENTED_REDUCTION(member, OP)                                                       \
    Expression Expression::member(const Expression &rowOffsets) const { return member(*this, rowOffsets); } \
    Expression Expression::member(const Expression &values, const Expression &rowOffsets) {               \
        return segmentedReduceWithRaggedMetadata(values, rowOffsets, ExprOp::OP, 0, 0, 1);                \
    }
VEXA_DEFINE_SEGMENTED_REDUCTION(segmentedReduceSum, SEGMENTED_REDUCE_SUM)
VEXA_DEFINE_SEGMENTED_REDUCTION(segmentedReduceMin, SEGMENTED_REDUCE_MIN)
VEXA_DEFINE_SEGMENTED_REDUCTION(segmentedReduceMax, SEGMENTED_REDUCE_MAX)
VEXA_DEFINE_SEGMENTED_REDUCTION(segmentedReduceMean, SEGMENTED_REDUCE_MEAN)
#undef VEXA_DEFINE_SEGMENTED_REDUCTION

Expression Expression::withRaggedRuntimeExtent(const Expression &carrier, uint64_t batchSize, uint64_t maxActiveValues,
                                               uint64_t elementsPerValue, RaggedRuntimeExtentSource source) const {
    // An offsets carrier holds batch + 1 entries, which must itself be countable.
    if (source == RaggedRuntimeExtentSource::DEVICE_OFFSETS && batchSize == std::numeric_limits<uint64_t>::max())
        throw std::invalid_argument("Expression::withRaggedRuntimeExtent batch size overflows offsets element count.");
    // Unlike in the segmented reductions, the maximum extent is not optional here, because this
    // node exists to carry it.
    if (maxActiveValues == 0 || elementsPerValue == 0)
        throw std::invalid_argument("Expression::withRaggedRuntimeExtent requires non-zero maximum extent metadata.");
    // Only an IN node is accepted as the carrier, so row offsets computed by another operation are
    // refused.
    if (ExpressionInternalAccess::rootSemantics(carrier).expr.op != ExprOp::IN)
        throw std::invalid_argument(
            "Expression::withRaggedRuntimeExtent currently requires the row-partition carrier to be a direct input "
            "expression.");
    if (root_ == nullptr)
        throw std::runtime_error("Cannot combine empty expressions");
    ExprNode node;
    node.op = ExprOp::RAGGED_VALUEWISE_EXTENT;
    node.ragged_runtime_extent_source = source;
    node.ragged_runtime_batch_size = batchSize;
    node.ragged_runtime_max_active_values = maxActiveValues;
    node.ragged_runtime_elements_per_value = elementsPerValue;
    // The values are the first operand and the carrier the second; the source field records what
    // kind of carrier it is.
    return binaryOp(*this, carrier, std::move(node));
}

Expression Expression::scan(const Expression &x, ScanOp op, int64_t axis, bool inclusive) {
    // Only the lower bound can be tested here, since the rank of x is not consulted. A
    // non-negative axis is stored as given, without proof that it is the final one.
    if (axis < -1)
        throw std::invalid_argument(
            "Expression::scan currently supports only axis=-1 or an explicit non-negative final axis.");
    validateScanAttributes(op, scanModeOf(inclusive), "Expression::scan");
    if (x.root_ == nullptr)
        throw std::runtime_error("Cannot apply unary op to empty expression");
    ExprNode node = scanNode(ExprOp::SCAN, op, inclusive);
    // An axis of -1 wraps to the largest uint64_t, which is how the node marks the final axis.
    // Code that reads scan_axis must test for that value before using it as an index.
    node.scan_axis = static_cast<uint64_t>(axis);
    return unaryOp(x, std::move(node));
}

Expression Expression::scan(ScanOp op, int64_t axis, bool inclusive) const { return scan(*this, op, axis, inclusive); }

// Casts to UINT32 before the running sum, so that the counting is done on integers. For flags 1,
// 0, 1, 1 the inclusive result is 1, 1, 2, 3 and the exclusive one 0, 1, 1, 2.
Expression Expression::prefixCount(bool inclusive, int64_t axis) const {
    return cast(DataType::UINT32).scan(ScanOp::Sum, axis, inclusive);
}

Expression Expression::segmentedScan(const Expression &values, const Expression &rowOffsets, ScanOp op, bool inclusive,
                                     bool reverse) {
    // The two zeros mean that no ragged metadata is stored on the node.
    return segmentedScanWithRaggedMetadata(values, rowOffsets, op, inclusive, reverse, 0, 0);
}

Expression Expression::segmentedScan(const Expression &rowOffsets, ScanOp op, bool inclusive, bool reverse) const {
    return segmentedScan(*this, rowOffsets, op, inclusive, reverse);
}

Expression Expression::segmentedScanWithRaggedMetadata(const Expression &values, const Expression &rowOffsets, ScanOp op,
                                                       bool inclusive, bool reverse, uint64_t batchSize,
                                                       uint64_t maxActiveValues) {
    // The same both-or-neither rule as for the segmented reductions, which lets the later test
    // look at the batch size alone.
    if ((batchSize == 0) != (maxActiveValues == 0))
        throw std::invalid_argument(
            "Segmented scan ragged metadata requires both batch size and max active values, or neither.");
    validateScanAttributes(op, scanModeOf(inclusive), "Expression::segmentedScan");
    if (values.root_ == nullptr || rowOffsets.root_ == nullptr)
        throw std::runtime_error("Cannot combine empty expressions");
    ExprNode node = scanNode(ExprOp::SEGMENTED_SCAN, op, inclusive);
    // Direction exists only for segmented scans; the plain scan above leaves this field at its
    // default.
    node.scan_reverse = reverse;
    if (batchSize != 0) {
        node.ragged_runtime_batch_size = batchSize;
        node.ragged_runtime_max_active_values = maxActiveValues;
    }
    return binaryOp(values, rowOffsets, std::move(node));
}

// Returns the running minimum or maximum first and the positions second, as two separate SCAN
// nodes over the same input.
std::pair<Expression, Expression> Expression::scanWithIndices(ScanOp op, int64_t axis, bool inclusive) const {
    if (root_ == nullptr)
        throw std::runtime_error("Cannot apply scanWithIndices to an empty expression");
    if (axis < -1)
        throw std::invalid_argument(
            "Expression::scanWithIndices currently supports only axis=-1 or an explicit non-negative final axis.");
    validateScanWithIndicesOp(op, "Expression::scanWithIndices");
    ExprNode valueNode = scanNode(ExprOp::SCAN, op, inclusive);
    valueNode.scan_axis = static_cast<uint64_t>(axis);
    // Copied only after the axis is set, so both scans share the axis and the inclusive or
    // exclusive mode. Only the op differs: Min becomes ArgMin and Max becomes ArgMax.
    ExprNode indexNode = valueNode;
    indexNode.scan_op = indexScanOpForValueScanOp(op);
    return {unaryOp(*this, std::move(valueNode)), unaryOp(*this, std::move(indexNode))};
}

std::pair<Expression, Expression> Expression::segmentedScanWithIndices(const Expression &rowOffsets, ScanOp op,
                                                                       bool inclusive) const {
    if (root_ == nullptr)
        throw std::runtime_error("Cannot apply segmentedScanWithIndices to an empty expression");
    validateScanWithIndicesOp(op, "Expression::segmentedScanWithIndices");
    // Neither a reverse flag nor ragged metadata is set here, so both nodes keep the defaults for
    // those fields.
    ExprNode valueNode = scanNode(ExprOp::SEGMENTED_SCAN, op, inclusive);
    ExprNode indexNode = valueNode;
    indexNode.scan_op = indexScanOpForValueScanOp(op);
    // Both nodes take the same values and row offsets, so each position in the second result
    // refers to the same segments as the value beside it.
    Expression values = binaryOp(*this, rowOffsets, std::move(valueNode));
    return {std::move(values), binaryOp(*this, rowOffsets, std::move(indexNode))};
}

}  // namespace VexaImplementation
