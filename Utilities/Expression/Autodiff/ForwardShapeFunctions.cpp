// The shape functions shared by forward shape inference, the gradient rules and the backward builder.
#include "Utilities/Expression/Autodiff/ForwardShapeInference.h"

#include "Utilities/Expression/Autodiff/BatchedMatmulLayout.h"
#include "Utilities/Expression/Shapes/AttentionShapeInference.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Takes its argument by value because sorting reorders it. The sort must come first, since
// std::unique merges only neighbouring duplicates, and applySqueezeDims relies on the same order
// for its binary search.
std::vector<uint64_t> sortedUnique(std::vector<uint64_t> axes) {
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    return axes;
}

}  // namespace

// Order and repeats do not count, so {2, 0, 2} equals {0, 2}. Entries are compared as plain
// numbers, the infer marker included.
bool axesEqualNormalized(const std::vector<uint64_t> &a, const std::vector<uint64_t> &b) {
    return sortedUnique(a) == sortedUnique(b);
}

std::vector<uint64_t> inferAutodiffTransposeOutputDims(const std::vector<uint64_t> &dims) {
    // Below rank 2 the index size() - 2 would wrap around, so this check has to precede the swap.
    if (dims.size() < 2)
        throw std::runtime_error("Autodiff transpose shape inference requires rank >= 2 tensors.");
    std::vector<uint64_t> result = dims;
    std::swap(result[result.size() - 1], result[result.size() - 2]);
    return result;
}

// The product starts at 1, so an empty list counts as one element.
uint64_t dynamicDimsNumel(const std::vector<uint64_t> &dims, const std::string &label) {
    uint64_t count = 1;
    for (const uint64_t dim : dims) {
        // The copy marker is 0, so a genuine zero extent is rejected here as well and a returned
        // count is never 0.
        if (dim == kCopyDimensionMarker || dim == kInferDimensionMarker)
            throw std::runtime_error(label + " contains unresolved dynamic dimensions.");
        if (__builtin_mul_overflow(count, dim, &count))
            throw std::runtime_error(label + " dimensions overflow uint64_t.");
    }
    return count;
}

// Resolves markers in one pass while multiplying the known extents, then gives the infer position
// what is left of the source count. For source {4, 6} and target {0, UINT64_MAX, 2}, the copy
// yields 4, known becomes 8, and 24 / 8 = 3 gives {4, 3, 2}.
std::vector<uint64_t> resolveBackwardAliasDims(const std::vector<uint64_t> &source, const std::vector<uint64_t> &target,
                                              bool inferAllowed, const std::string &label) {
    if (target.empty())
        throw std::runtime_error(label + " requires non-empty dimensions.");
    std::vector<uint64_t> result = target;
    uint64_t known = 1;
    // An index past the end stands for "no infer marker seen yet".
    size_t inferPosition = target.size();
    for (size_t i = 0; i < target.size(); ++i) {
        uint64_t extent = target[i];
        if (extent == kInferDimensionMarker) {
            if (!inferAllowed)
                throw std::runtime_error(label + " does not support infer-dimension markers.");
            if (inferPosition != target.size())
                throw std::runtime_error(label + " supports at most one infer-dimension marker.");
            inferPosition = i;
            continue;
        }
        // Copying is positional: target entry i takes source[i], so a copy marker beyond the
        // source rank has nothing to read.
        if (extent == kCopyDimensionMarker) {
            if (i >= source.size())
                throw std::runtime_error(label + " copy-dimension marker is out of range for source rank.");
            extent = source[i];
            // A zero copied from the source would itself read as a copy marker in the result.
            // Refusing it also keeps known non-zero for the division below.
            if (extent == 0)
                throw std::runtime_error(label + " resolved copy dimension must be non-zero.");
            result[i] = extent;
        }
        if (__builtin_mul_overflow(known, extent, &known))
            throw std::runtime_error(label + " resolved dimensions overflow uint64_t.");
    }
    // Without infer support the element counts are not compared, so the result may cover fewer or
    // more elements than the source.
    if (!inferAllowed)
        return result;
    const uint64_t sourceCount = dynamicDimsNumel(source, label + " source");
    if (inferPosition != target.size()) {
        // The known extents must divide the source count exactly: 24 elements with known 5 leave
        // no whole extent.
        if (known == 0 || sourceCount % known != 0)
            throw std::runtime_error(label + " cannot infer a dimension that preserves the number of elements.");
        result[inferPosition] = sourceCount / known;
    } else if (known != sourceCount) {
        throw std::runtime_error(label + " must preserve the number of elements.");
    }
    return result;
}

// An empty axis list removes nothing, while the lone infer marker removes each extent of 1. For
// {1, 3, 1, 5}, axes {2} give {1, 3, 5} and the marker gives {3, 5}.
std::vector<uint64_t> applySqueezeDims(const std::vector<uint64_t> &dims, const std::vector<uint64_t> &axes) {
    if (axes.empty())
        return dims;
    const std::vector<uint64_t> unique = sortedUnique(axes);
    std::vector<uint64_t> result;
    if (unique.size() == 1 && unique.front() == kInferDimensionMarker) {
        for (const uint64_t dim : dims)
            if (dim != 1)
                result.push_back(dim);
        return result;
    }
    // Validation finishes before anything is removed. An infer marker mixed with other axes ends
    // up here and fails the range check, because it is UINT64_MAX.
    for (const uint64_t axis : unique) {
        if (axis >= dims.size())
            throw std::runtime_error("inferForwardNodeDims squeeze axes are invalid for the input rank.");
        if (dims[axis] != 1)
            throw std::runtime_error("inferForwardNodeDims squeeze axes must refer to singleton dimensions.");
    }
    for (uint64_t i = 0; i < dims.size(); ++i)
        if (!std::binary_search(unique.begin(), unique.end(), i))
            result.push_back(dims[i]);
    return result;
}

// A gradient has the dims of the operand it belongs to, so after the dO check the op merely
// selects which dims to return. An op without its own case gets the query dims.
std::vector<uint64_t> inferAttentionBackwardOutputDims(const ExprNode &node, ExprOp op, const std::vector<uint64_t> &q,
                                                       const std::vector<uint64_t> &k, const std::vector<uint64_t> &v,
                                                       const std::vector<uint64_t> &dO) {
    if (inferAttentionOutputDims(node, q, k, v) != dO)
        throw std::runtime_error("Autodiff attention-backward dO shape must match attention output shape.");
    switch (op) {
        case ExprOp::ATTN_BW_V:
            return v;
        case ExprOp::ATTN_BW_K:
            return k;
        case ExprOp::ATTN_BW_BIAS:
            return inferAttentionDenseBiasDims(node, q, k);
        default:
            return q;
    }
}

// MATMUL takes its dims from the batched planner; GEMM is worked out here. With a {3, 4}, b {5, 4}
// and transpose_rhs set, m = 3, k1 = k2 = 4 and n = 5, so the output is {3, 5}.
std::vector<uint64_t> inferMatmulOutputDims(const ExprNode &node, const std::vector<uint64_t> &a,
                                            const std::vector<uint64_t> &b,
                                            const std::optional<std::vector<uint64_t>> &addend) {
    if (node.op == ExprOp::MATMUL) {
        if (addend.has_value())
            throw std::runtime_error("Autodiff MATMUL shape inference does not accept an addend tensor.");
        return planBatchedMatmulShape(a, b, node.transpose_lhs, node.transpose_rhs).outputDimensions;
    }
    if (node.op != ExprOp::GEMM)
        throw std::runtime_error("Autodiff matmul shape inference requires a MATMUL or GEMM node.");
    if (a.size() != 2 || b.size() != 2)
        throw std::runtime_error("Autodiff shape inference for GEMM currently only supports rank-2 tensors.");
    const uint64_t m = node.transpose_lhs ? a[1] : a[0];
    const uint64_t k1 = node.transpose_lhs ? a[0] : a[1];
    const uint64_t k2 = node.transpose_rhs ? b[1] : b[0];
    const uint64_t n = node.transpose_rhs ? b[0] : b[1];
    if (k1 != k2)
        throw std::runtime_error("Autodiff shape inference found incompatible matmul/gemm matrix dimensions.");
    if (addend.has_value()) {
        const std::vector<uint64_t> &c = *addend;
        // A rank-1 addend supplies one value per output column, so its length must be n and the
        // transpose flag is refused.
        if (c.size() == 1) {
            if (node.transpose_aux || c[0] != n)
                throw std::runtime_error("Autodiff shape inference found GEMM bias epilogue addend incompatible with output columns.");
        } else if (c.size() == 2) {
            // The addend is compared as stored, so with transpose_aux it must be {n, m} for an {m,
            // n} output.
            const std::vector<uint64_t> expected = node.transpose_aux ? std::vector<uint64_t>{n, m} : std::vector<uint64_t>{m, n};
            if (c != expected)
                throw std::runtime_error("Autodiff shape inference found GEMM addend dimensions incompatible with the matmul output.");
        } else {
            throw std::runtime_error(
                "Autodiff shape inference for GEMM currently supports rank-2 addends or rank-1 bias epilogue vectors.");
        }
    }
    return {m, n};
}

// Tries a dense permutation first, then a rank-1 pitch, then rows with gaps between them. The
// returned dims may be flattened and need not have the rank of the view.
std::optional<std::vector<uint64_t>> inferPackedDenseSourceDimsForStridedViewBackward(const ExprNode &view) {
    const std::vector<uint64_t> &v = view.view_dims;
    const std::vector<uint64_t> &t = view.view_strides;
    const uint64_t o = view.view_element_offset;
    if (v.size() != t.size() || v.empty())
        return std::nullopt;
    // A zero stride would read one element repeatedly, which none of the layouts below describes.
    // Non-zero extents also keep v[a] - 1 from wrapping later.
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == 0 || t[i] == 0)
            return std::nullopt;
    const size_t rank = v.size();

    // Walks the axes from the smallest stride up, requiring each stride to equal the product of
    // the extents before it. View {3, 2} with strides {1, 3} passes (1, then 3) and yields the
    // source {2, 3}.
    if (o == 0 && rank >= 2) {
        std::vector<size_t> order(rank);
        for (size_t i = 0; i < rank; ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            if (t[a] != t[b])
                return t[a] < t[b];
            // On equal strides a singleton goes first because it leaves the expected stride
            // unchanged. For extents {3, 1} and strides {1, 1}, the other order would demand
            // stride 3 from the singleton and fail.
            if ((v[a] == 1) != (v[b] == 1))
                return v[a] == 1;
            return a < b;
        });
        uint64_t expected = 1;
        bool dense = true;
        for (const size_t axis : order) {
            if (t[axis] != expected) {
                dense = false;
                break;
            }
            if (__builtin_mul_overflow(expected, v[axis], &expected)) {
                dense = false;
                break;
            }
        }
        if (dense) {
            std::vector<uint64_t> result;
            // Reading the order backwards puts the largest stride first, which is row-major order.
            for (size_t i = rank; i-- > 0;)
                result.push_back(v[order[i]]);
            return result;
        }
    }
    // The view is one column of a matrix whose row length is the stride. Extent 5, stride 8 and
    // offset 3 give {5, 8}, column 3; an offset of 8 or more would lie outside the first row.
    if (rank == 1) {
        if (o < t[0])
            return std::vector<uint64_t>{v[0], t[0]};
        return std::nullopt;
    }
    // Axes up to j enumerate rows of pitch t[j], and the later axes must fill a dense block inside
    // a row. Extents {2, 3, 4}, strides {30, 10, 1} and offset 2 fail at j = 0 but match at j = 1,
    // giving {6, 10}.
    for (size_t j = 0; j + 1 < rank; ++j) {
        bool innerDense = t[rank - 1] == 1;
        for (size_t a = j + 1; innerDense && a + 1 < rank; ++a) {
            uint64_t product = 0;
            innerDense = !__builtin_mul_overflow(t[a + 1], v[a + 1], &product) && t[a] == product;
        }
        // The row axes must follow each other without gaps at the row pitch, otherwise they could
        // not be flattened into one row count.
        bool outerRowMajor = innerDense;
        for (size_t i = 1; outerRowMajor && i <= j; ++i) {
            uint64_t product = 0;
            outerRowMajor = !__builtin_mul_overflow(t[i], v[i], &product) && t[i - 1] == product;
        }
        if (!outerRowMajor)
            continue;
        // Counts from the first to the last element read within a row, both included: 1 plus the
        // sum of (extent - 1) * stride.
        uint64_t span = 1;
        bool fits = true;
        for (size_t a = j + 1; fits && a < rank; ++a) {
            uint64_t term = 0;
            fits = !__builtin_mul_overflow(v[a] - 1, t[a], &term) && !__builtin_add_overflow(span, term, &span);
        }
        uint64_t reach = 0;
        // Offset plus span must stay within one pitch, or a block would run into the next row.
        // With span 4 and pitch 10, offset 2 reaches 6 and fits, while offset 7 reaches 11 and
        // does not.
        if (!fits || o >= t[j] || __builtin_add_overflow(span, o, &reach) || t[j] < reach)
            continue;
        uint64_t rows = 1;
        for (size_t i = 0; fits && i <= j; ++i)
            fits = !__builtin_mul_overflow(rows, v[i], &rows);
        if (!fits)
            continue;
        return std::vector<uint64_t>{rows, t[j]};
    }
    return std::nullopt;
}

}  // namespace VexaImplementation
