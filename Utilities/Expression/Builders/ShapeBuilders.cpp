// reshape, broadcast_to, strided views, unsqueeze/squeeze, take_along_axis and the two vector products.
#include "Utilities/Expression/Expression.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {
namespace {

// Marks one dimension as "to be inferred". reshape accepts it at most once; broadcastTo,
// stridedView and stridedViewBackward refuse it.
constexpr uint64_t kInferShapeDimension = std::numeric_limits<uint64_t>::max();

// Zero is refused together with the marker, so a product of checked dimensions is at least 1
// unless it overflows.
bool isConcreteDimension(uint64_t dim) { return dim != 0 && dim != kInferShapeDimension; }

// Works on its own copy, so the caller's list keeps its order. {2, 0, 2} becomes {0, 2}; the axis
// list is written into the canonical text, so both spellings are keyed alike.
std::vector<uint64_t> sortedUnique(std::vector<uint64_t> axes) {
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    return axes;
}

// The checks of a strided-view gradient: the view must lie inside its source storage without any
// two view elements sharing a storage element, or the scatter back would add them twice.
void validateStridedViewBackward(const std::vector<uint64_t> &sourceDims, const std::vector<uint64_t> &viewDims,
                                 const std::vector<uint64_t> &viewStrides, uint64_t elementOffset) {
    if (sourceDims.empty())
        throw std::invalid_argument("Expression::stridedViewBackward requires non-empty source dimensions.");
    if (viewDims.empty() || viewStrides.size() != viewDims.size())
        throw std::invalid_argument(
            "Expression::stridedViewBackward requires view dimensions and strides with the same non-zero rank.");

    // Axis numbers, not strides, are sorted, so each stride stays paired with its dimension and
    // the caller's vectors are left alone.
    std::vector<size_t> order(viewDims.size());
    for (size_t axis = 0; axis < order.size(); ++axis)
        order[axis] = axis;
    // The span loop below compares each axis with the storage covered by the axes before it, which
    // is only meaningful when strides come in ascending order. The final tie-break on the axis
    // number makes the order deterministic.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (viewStrides[a] != viewStrides[b])
            return viewStrides[a] < viewStrides[b];
        const bool aUnit = viewDims[a] == 1;
        const bool bUnit = viewDims[b] == 1;
        if (aUnit != bUnit)
            return aUnit;
        return a < b;
    });

    uint64_t sourceElements = 1;
    for (const uint64_t dim : sourceDims) {
        if (!isConcreteDimension(dim))
            throw std::invalid_argument("Expression::stridedViewBackward requires concrete non-zero source dimensions.");
        // An overflowing product would wrap to a small count and make the bounds check at the end
        // meaningless.
        if (__builtin_mul_overflow(sourceElements, dim, &sourceElements))
            throw std::overflow_error("Expression::stridedViewBackward source element count overflows uint64_t.");
    }

    // Storage elements from the first view element to the last, inclusive. For dims {3, 4} with
    // strides {4, 1}, axis 1 gives 1 + 1*3 = 4, then axis 0 gives 4 + 4*2 = 12.
    uint64_t span = 1;
    for (const size_t axis : order) {
        const uint64_t dim = viewDims[axis];
        const uint64_t stride = viewStrides[axis];
        if (!isConcreteDimension(dim) || stride == 0)
            throw std::invalid_argument("Expression::stridedViewBackward requires a non-overlapping positive-stride view.");
        // An axis of size 1 takes no step, so its stride may be smaller than the span, though a
        // zero stride was already refused above.
        if (dim == 1)
            continue;
        // The stride must step past everything the smaller strides cover. With dims {3, 4} and
        // strides {3, 1} the span is 4 when stride 3 is reached, so the view is refused: row 1
        // would start on the last element of row 0.
        if (stride < span)
            throw std::invalid_argument("Expression::stridedViewBackward requires a non-overlapping positive-stride view.");
        uint64_t extent = 0;
        if (__builtin_mul_overflow(stride, dim - 1, &extent) || __builtin_add_overflow(span, extent, &span))
            throw std::overflow_error("Expression::stridedViewBackward view storage span overflows uint64_t.");
    }
    // The offset is tested first so that the unsigned subtraction cannot wrap. With 12 source
    // elements and offset 2, ten remain, so a span of 11 is refused.
    if (elementOffset >= sourceElements || sourceElements - elementOffset < span)
        throw std::invalid_argument("Expression::stridedViewBackward view exceeds its source storage.");
}

}  // namespace

// Checks only the rank and the number of markers. The element count is not compared with the
// operand's here, and a zero dimension is let through to the node.
Expression Expression::reshape(const std::vector<uint64_t> &dims) const {
    if (root_ == nullptr)
        throw std::runtime_error("Cannot reshape an empty expression");
    if (dims.empty())
        throw std::invalid_argument("Expression::reshape requires at least one dimension.");
    if (std::count(dims.begin(), dims.end(), kInferShapeDimension) > 1)
        throw std::invalid_argument("Expression::reshape supports at most one infer-dimension marker.");
    ExprNode node;
    node.op = ExprOp::RESHAPE;
    node.reshape_dims = dims;
    return unaryOp(*this, std::move(node));
}

// Unlike reshape, the target must be fully known: neither zero nor the infer marker is accepted.
// Whether the operand can be broadcast to it is not checked at this point.
Expression Expression::broadcastTo(const std::vector<uint64_t> &dims) const {
    if (root_ == nullptr)
        throw std::runtime_error("Cannot broadcast an empty expression");
    if (dims.empty())
        throw std::invalid_argument("Expression::broadcastTo requires non-empty target dimensions.");
    if (!std::all_of(dims.begin(), dims.end(), isConcreteDimension))
        throw std::invalid_argument("Expression::broadcastTo requires concrete non-zero target dimensions.");
    ExprNode node;
    node.op = ExprOp::BROADCAST_TO;
    node.broadcast_dims = dims;
    return unaryOp(*this, std::move(node));
}

// Only ranks and markers are checked here. Zero or overlapping strides pass, while
// stridedViewBackward refuses them, because reading an element twice is harmless but adding into
// it twice is not.
Expression Expression::stridedView(const std::vector<uint64_t> &dims, const std::vector<uint64_t> &strides,
                                   uint64_t elementOffset) const {
    if (root_ == nullptr)
        throw std::runtime_error("Cannot create a strided view from an empty expression");
    if (dims.empty() || strides.size() != dims.size())
        throw std::invalid_argument("Expression::stridedView requires dimensions and strides with the same non-zero rank.");
    if (std::find(dims.begin(), dims.end(), kInferShapeDimension) != dims.end())
        throw std::invalid_argument("Expression::stridedView does not support infer-dimension markers.");
    ExprNode node;
    node.op = ExprOp::VIEW;
    node.view_dims = dims;
    node.view_strides = strides;
    node.view_element_offset = elementOffset;
    return unaryOp(*this, std::move(node));
}

// Called on the gradient of the view. The source and view shapes, strides and offset are those of
// the forward view, and the node is built only after they pass validation.
Expression Expression::stridedViewBackward(const std::vector<uint64_t> &sourceDims, const std::vector<uint64_t> &viewDims,
                                           const std::vector<uint64_t> &viewStrides, uint64_t elementOffset) const {
    if (root_ == nullptr)
        throw std::runtime_error("Cannot create a strided-view backward from an empty expression");
    validateStridedViewBackward(sourceDims, viewDims, viewStrides, elementOffset);
    ExprNode node;
    node.op = ExprOp::VIEW_BWD;
    // The node has no field of its own for the source shape; the canonical text reads it back from
    // fill_dims as "sourceDims".
    node.fill_dims = sourceDims;
    node.view_dims = viewDims;
    node.view_strides = viewStrides;
    node.view_element_offset = elementOffset;
    return unaryOp(*this, std::move(node));
}

// The axes are sorted and deduplicated but not compared with the operand's rank here. An empty
// list still adds a node.
Expression Expression::unsqueeze(const std::vector<uint64_t> &axes) const {
    if (root_ == nullptr)
        throw std::runtime_error("Cannot unsqueeze an empty expression");
    ExprNode node;
    node.op = ExprOp::UNSQ;
    node.unsqueeze_axes = sortedUnique(axes);
    return unaryOp(*this, std::move(node));
}

// Same treatment of the axes as unsqueeze. The field squeeze_axes is also the one that reductions
// write into their canonical text.
Expression Expression::squeeze(const std::vector<uint64_t> &axes) const {
    if (root_ == nullptr)
        throw std::runtime_error("Cannot squeeze an empty expression");
    ExprNode node;
    node.op = ExprOp::SQZ;
    node.squeeze_axes = sortedUnique(axes);
    return unaryOp(*this, std::move(node));
}

// Axes below -1 are refused because the cast to unsigned would turn them into huge axis numbers;
// only -1 has a meaning after the cast.
Expression Expression::takeAlongAxis(const Expression &values, const Expression &indices, int64_t axis) {
    if (axis < -1)
        throw std::invalid_argument(
            "Expression::takeAlongAxis currently supports only axis=-1 or an explicit non-negative axis.");
    ExprNode node;
    node.op = ExprOp::TAKE_ALONG_AXIS;
    node.reduction_axes = {static_cast<uint64_t>(axis)};  // -1 becomes the all-ones "last axis" value.
    return binaryOp(values, indices, std::move(node));
}

Expression Expression::takeAlongAxis(const Expression &indices, int64_t axis) const {
    return takeAlongAxis(*this, indices, axis);
}

// Turns the vectors into a column and a row and multiplies them: lengths 3 and 4 become [3, 1] and
// [1, 4], giving [3, 4]. An empty operand is caught by unsqueeze.
Expression Expression::outerProduct(const Expression &a, const Expression &b, std::optional<DataType> computeDType,
                                    std::optional<DataType> outputDType) {
    return matmul(a.unsqueeze({1}), b.unsqueeze({0}), false, false, computeDType, outputDType, std::nullopt);
}

Expression Expression::outerProduct(const Expression &b, std::optional<DataType> computeDType,
                                    std::optional<DataType> outputDType) const {
    return outerProduct(*this, b, computeDType, outputDType);
}

// Multiplies element by element, then sums. computeDType is handed to the sum only; the product is
// built without it.
Expression Expression::dotProduct(const Expression &a, const Expression &b, std::optional<DataType> computeDType) {
    return (a * b).reduce_sum({}, {kInferShapeDimension}, computeDType);
}

Expression Expression::dotProduct(const Expression &b, std::optional<DataType> computeDType) const {
    return dotProduct(*this, b, computeDType);
}

}  // namespace VexaImplementation
