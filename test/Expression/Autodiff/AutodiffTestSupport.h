// Helpers of the autodiff tests: a builder of small forward graphs, and an fp64 host evaluator of
// the operations forward and backward graphs use here.
#pragma once

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/Shapes/OperationShapeRules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace VexaTest {

using VexaImplementation::DataType;
using VexaImplementation::ExprNode;
using VexaImplementation::ExprOp;
using VexaImplementation::kNoExprNode;

/// A forward graph whose nodes are typed fp32 unless told otherwise.
class ForwardGraph {
   public:
    // A repeated name reuses its input slot but still appends a new node. Returns the node's
    // index, which later operations take as an operand.
    uint32_t input(const std::string &name, DataType dtype = DataType::FP32) {
        ExprNode node;
        node.op = ExprOp::IN;
        node.input_slot = expression.getOrCreateInputSlot(name, VexaImplementation::NamedInput::Kind::TENSOR);
        node.input_tensor_dtype = dtype;
        node.output_dtype = dtype;
        return add(node);
    }
    // A constant has no dims; the evaluator treats it as a rankless value that broadcasts against
    // any shape.
    uint32_t scalar(double value) {
        ExprNode node;
        node.op = ExprOp::F32;
        node.scalar_fp = value;
        node.output_dtype = DataType::FP32;
        return add(node);
    }
    // Operands are indices returned by earlier calls, so they come before the new node, which is
    // the order the evaluator relies on. Output and compute type start as fp32, and a test wanting
    // another type changes the node afterwards.
    uint32_t op(ExprOp op, uint32_t lhs, uint32_t rhs = kNoExprNode, uint32_t aux = kNoExprNode) {
        ExprNode node;
        node.op = op;
        node.lhs = lhs;
        node.rhs = rhs;
        node.aux = aux;
        node.output_dtype = DataType::FP32;
        node.compute_dtype = DataType::FP32;
        return add(node);
    }
    /// Appends a node made by op() and then changed by `edit`.
    uint32_t op(ExprOp op, uint32_t lhs, const std::function<void(ExprNode &)> &edit) {
        // `this->` is needed because the parameter `op` hides the member function of the same
        // name.
        const uint32_t index = this->op(op, lhs);
        // `edit` gets a reference into the node vector and must not append nodes itself, since
        // growth could move the storage under it. Create other operands beforehand and capture
        // their indices.
        edit(expression.nodes[index]);
        return index;
    }
    // The index stays valid as the graph grows, whereas a reference to the node may not.
    uint32_t add(const ExprNode &node) {
        expression.nodes.push_back(node);
        return static_cast<uint32_t>(expression.nodes.size() - 1);
    }
    void request(const std::string &name, uint32_t node) { outputs.push_back({name, node, {}}); }
    // Copies the expression and the outputs, so a test may go on editing the builder without
    // changing a result it already holds.
    VexaImplementation::PhysicalOutputs physical() const {
        VexaImplementation::PhysicalOutputs result;
        result.expression = std::make_shared<VexaImplementation::PhysicalExpression>(expression);
        result.outputs = outputs;
        return result;
    }

    VexaImplementation::PhysicalExpression expression;
    std::vector<VexaImplementation::NamedOutput> outputs;
};

/// The text of what `action` throws (any std::exception); "" when it throws nothing.
template <typename Action>
std::string failureText(Action &&action) {
    // Runs the action once. An exception not derived from `std::exception` passes through to the
    // test framework.
    try {
        action();
    } catch (const std::exception &failure) {
        // Converted to a string here, because the text belongs to the exception and dies with it.
        return failure.what();
    }
    return "";
}

// A dense row-major tensor in fp64. Empty `dims` with one value is a rankless scalar, which the
// evaluator keeps apart from a tensor of dims [1].
struct HostTensor {
    std::vector<uint64_t> dims;
    std::vector<double> values;
};

// The empty product is 1, so a rankless scalar counts one element; a zero extent makes the count
// 0.
inline uint64_t elementCount(const std::vector<uint64_t> &dims) {
    uint64_t count = 1;
    for (const uint64_t dim : dims)
        count *= dim;
    return count;
}

// Row-major strides counted in elements: dims [2, 4, 6] give [24, 6, 1]. An axis of extent 1 gets
// an ordinary stride here, so the callers that broadcast have to zero its index themselves.
inline std::vector<uint64_t> denseStrides(const std::vector<uint64_t> &dims) {
    std::vector<uint64_t> strides(dims.size(), 1);
    for (size_t i = dims.size(); i-- > 1;)
        strides[i - 1] = strides[i] * dims[i];
    return strides;
}

/// The multi-index of flat position `flat` in row-major dims.
inline std::vector<uint64_t> unflatten(uint64_t flat, const std::vector<uint64_t> &dims) {
    // Peels off the last axis first. In dims [2, 3, 4], position 17 gives 17 % 4 = 1, then 4 % 3 =
    // 1, then 1, so the index is [1, 1, 1]. The extents must not be zero, since each one is a
    // divisor.
    std::vector<uint64_t> index(dims.size());
    for (size_t i = dims.size(); i-- > 0;) {
        index[i] = flat % dims[i];
        flat /= dims[i];
    }
    return index;
}

/// The value of `t` at an output index of dims `out`, broadcast from the right.
inline double broadcastRead(const HostTensor &t, const std::vector<uint64_t> &index) {
    uint64_t flat = 0;
    // Aligns the last axes. The rank of `t` must not exceed that of the index, or this unsigned
    // difference wraps. For `t` of dims [3, 1] and index [1, 2, 5] the shift is 1, the extent-1
    // axis contributes nothing, and element 2 is read.
    const size_t shift = index.size() - t.dims.size();
    const std::vector<uint64_t> strides = denseStrides(t.dims);
    for (size_t i = 0; i < t.dims.size(); ++i)
        flat += (t.dims[i] == 1 ? 0 : index[i + shift]) * strides[i];
    return t.values[flat];
}

// Uses digamma(v) = digamma(v + 1) - 1/v to raise the argument to at least 8, where the asymptotic
// series is accurate. For v = 6.5 the loop subtracts 1/6.5 and 1/7.5 and the series runs at 8.5.
// Zero and the negative integers are poles and hit a division by zero.
inline double hostDigamma(double v) {
    double m = 0.0;
    while (v < 8.0) {
        m -= 1.0 / v;
        v += 1.0;
    }
    const double h = 1.0 / v, h2 = h * h;
    return std::log(v) - h / 2.0 + m - h2 / 12.0 + h2 * h2 / 120.0 - h2 * h2 * h2 / 252.0;
}

// Newton's method on erf(x) - y, dividing by erf's derivative. Needs |y| < 1, as no finite x gives
// ±1. Starting at 0 the steps approach the root from one side, because erf flattens away from
// zero. The number of steps is fixed and convergence is not tested.
inline double hostErfinv(double y) {
    double x = 0.0;
    for (int i = 0; i < 60; ++i)
        x -= (std::erf(x) - y) / (1.1283791670955126 * std::exp(-x * x));
    return x;
}

// Reference values for one-operand operations. These are the plain mathematical functions, so an
// argument outside a function's domain gives the library's NaN or infinity and not an exception.
inline double unaryValue(ExprOp op, double v) {
    switch (op) {
        case ExprOp::NEG: return -v;
        case ExprOp::ABS: return std::fabs(v);
        case ExprOp::SIN: return std::sin(v);
        case ExprOp::COS: return std::cos(v);
        case ExprOp::TAN: return std::tan(v);
        case ExprOp::ASIN: return std::asin(v);
        case ExprOp::ACOS: return std::acos(v);
        case ExprOp::ATAN: return std::atan(v);
        case ExprOp::SINH: return std::sinh(v);
        case ExprOp::COSH: return std::cosh(v);
        case ExprOp::ASINH: return std::asinh(v);
        case ExprOp::ACOSH: return std::acosh(v);
        case ExprOp::ATANH: return std::atanh(v);
        case ExprOp::ERF: return std::erf(v);
        case ExprOp::ERFC: return std::erfc(v);
        // Follows the definition directly, so it suits moderate arguments: exp(v * v) leaves the
        // fp64 range near v = 26.6.
        case ExprOp::ERFCX: return std::exp(v * v) * std::erfc(v);
        case ExprOp::ERFINV: return hostErfinv(v);
        // erfc(x) = 1 - erf(x), so the inverse at v is erfinv at 1 - v. That limits v to the open
        // range from 0 to 2.
        case ExprOp::ERFCINV: return hostErfinv(1.0 - v);
        case ExprOp::TGAMMA: return std::tgamma(v);
        case ExprOp::LGAMMA: return std::lgamma(v);
        case ExprOp::DIGAMMA: return hostDigamma(v);
        case ExprOp::EXP: return std::exp(v);
        case ExprOp::EXPM1: return std::expm1(v);
        case ExprOp::EXP2: return std::exp2(v);
        case ExprOp::EXP10: return std::pow(10.0, v);
        case ExprOp::LOG: return std::log(v);
        case ExprOp::LOG1P: return std::log1p(v);
        case ExprOp::LOG2: return std::log2(v);
        case ExprOp::LOG10: return std::log10(v);
        case ExprOp::SQRT: return std::sqrt(v);
        case ExprOp::TANH: return std::tanh(v);
        // The normal distribution function written through erfc, which keeps precision in the
        // lower tail; v = 0 gives 0.5.
        case ExprOp::NORMCDF: return 0.5 * std::erfc(-v / std::sqrt(2.0));
        // No rounding to the target type takes place. The evaluator checks the mathematics of a
        // graph, not the precision of its types.
        case ExprOp::CAST: return v;
        // An operation without a host rule throws by name, so a test cannot go on with a made-up
        // value.
        default: throw std::runtime_error("host evaluator: no unary " + VexaImplementation::opName(op));
    }
}

inline double binaryValue(ExprOp op, double a, double b) {
    // On a tie both operands get weight 0.5, so the two masks of a pair add up to 1 and the
    // gradient is split and not counted twice.
    const auto mask = [](bool one, bool tie) { return tie ? 0.5 : (one ? 1.0 : 0.0); };
    switch (op) {
        case ExprOp::ADD: return a + b;
        case ExprOp::SUB: return a - b;
        case ExprOp::MUL: return a * b;
        case ExprOp::DIV: return a / b;
        case ExprOp::POW: return std::pow(a, b);
        case ExprOp::MIN: return std::min(a, b);
        case ExprOp::MAX: return std::max(a, b);
        // The GL masks weight the left operand and the GR masks the right one. For a = 2 and b =
        // 5, MIN_GL is 1 and MIN_GR is 0, while MAX_GL is 0 and MAX_GR is 1.
        case ExprOp::MIN_GL: return mask(a < b, a == b);
        case ExprOp::MIN_GR: return mask(a > b, a == b);
        case ExprOp::MAX_GL: return mask(a > b, a == b);
        case ExprOp::MAX_GR: return mask(a < b, a == b);
        case ExprOp::EQ: return a == b ? 1.0 : 0.0;
        case ExprOp::GT: return a > b ? 1.0 : 0.0;
        default: throw std::runtime_error("host evaluator: no binary " + VexaImplementation::opName(op));
    }
}

/// Sum over `axes` keeping them as extent 1.
inline HostTensor hostSumKeep(const HostTensor &x, const std::vector<uint64_t> &axes) {
    HostTensor out;
    out.dims = x.dims;
    // The rank is kept, so the result can be broadcast back against `x`, as the softmax case does
    // with its row sums.
    for (const uint64_t axis : axes)
        out.dims[axis] = 1;
    out.values.assign(elementCount(out.dims), 0.0);
    const std::vector<uint64_t> strides = denseStrides(out.dims);
    for (uint64_t i = 0; i < x.values.size(); ++i) {
        std::vector<uint64_t> index = unflatten(i, x.dims);
        // An axis summed away contributes 0 to the position, so all its elements land in one slot.
        // With x [2, 3] and axis 1 the output is [2, 1], and index [1, 2] goes to slot 1.
        uint64_t flat = 0;
        for (size_t a = 0; a < index.size(); ++a)
            flat += (out.dims[a] == 1 ? 0 : index[a]) * strides[a];
        out.values[flat] += x.values[i];
    }
    return out;
}

/// The axes a reduction node reduces over an input of `rank` (all when none are given).
inline std::vector<uint64_t> reducedAxes(const ExprNode &node, size_t rank) {
    // An empty axis list stands for a full reduction and is expanded here, so the callers can loop
    // over explicit axes.
    std::vector<uint64_t> axes = node.reduction_axes;
    if (axes.empty())
        for (uint64_t a = 0; a < rank; ++a)
            axes.push_back(a);
    return axes;
}

/// The reduction node's output dims: the kept dims less the squeezed axes (rank 1 at least).
inline std::vector<uint64_t> squeezedDims(const ExprNode &node, const std::vector<uint64_t> &keptDims) {
    // Changes the shape alone. Kept dims [2, 1, 4] with squeezed axis 1 give [2, 4], and squeezing
    // both axes of [1, 1] gives [1] instead of a rankless scalar.
    std::vector<uint64_t> kept;
    for (uint64_t a = 0; a < keptDims.size(); ++a)
        if (std::find(node.squeeze_axes.begin(), node.squeeze_axes.end(), a) == node.squeeze_axes.end())
            kept.push_back(keptDims[a]);
    return kept.empty() ? std::vector<uint64_t>{1} : kept;
}

/// The flat kept-dims output position input element `index` reduces into.
inline uint64_t reducedPosition(const std::vector<uint64_t> &index, const std::vector<uint64_t> &keptDims) {
    // `keptDims` must have the rank of `index`, so call this before any axis is squeezed. An
    // extent of 1 pins that axis to 0.
    const std::vector<uint64_t> strides = denseStrides(keptDims);
    uint64_t flat = 0;
    for (size_t a = 0; a < index.size(); ++a)
        flat += (keptDims[a] == 1 ? 0 : index[a]) * strides[a];
    return flat;
}

// Accumulates in the kept-dims layout, applies the final division or root, and squeezes the shape
// last. Operations not named in the switch are summed.
inline HostTensor hostReduce(const ExprNode &node, const HostTensor &x) {
    HostTensor out;
    out.dims = x.dims;
    for (const uint64_t axis : reducedAxes(node, x.dims.size()))
        out.dims[axis] = 1;
    const bool product = node.op == ExprOp::RPROD;
    out.values.assign(elementCount(out.dims), product ? 1.0 : 0.0);
    // Minimum and maximum have no neutral start value. Starting from the stored 0 would be wrong
    // for a minimum of positive numbers, so the first element seen replaces it.
    std::vector<bool> seen(out.values.size(), false);
    // Counted for each output element and used as the divisor of the average.
    std::vector<double> counts(out.values.size(), 0.0);
    for (uint64_t i = 0; i < x.values.size(); ++i) {
        const uint64_t o = reducedPosition(unflatten(i, x.dims), out.dims);
        const double value = x.values[i];
        double &acc = out.values[o];
        counts[o] += 1.0;
        switch (node.op) {
            case ExprOp::RPROD: acc *= value; break;
            case ExprOp::RNORM1: acc += std::fabs(value); break;
            case ExprOp::RNORM2:
            case ExprOp::RSUMSQ: acc += value * value; break;
            case ExprOp::RMIN: acc = seen[o] ? std::min(acc, value) : value; break;
            case ExprOp::RMAX: acc = seen[o] ? std::max(acc, value) : value; break;
            default: acc += value; break;
        }
        seen[o] = true;
    }
    // Has to wait until all elements are in: the average divides the full sum, and the 2-norm
    // takes the root of the full sum of squares.
    for (size_t o = 0; o < out.values.size(); ++o) {
        if (node.op == ExprOp::RAVG)
            out.values[o] /= counts[o];
        if (node.op == ExprOp::RNORM2)
            out.values[o] = std::sqrt(out.values[o]);
    }
    // Done last because `reducedPosition` above needs output dims of the input's rank.
    out.dims = squeezedDims(node, out.dims);
    return out;
}

/// Each output's gradient routed to the first position holding its minimum (maximum).
inline HostTensor hostMinMaxReductionBackward(const ExprNode &node, const HostTensor &x, const HostTensor &g) {
    std::vector<uint64_t> keptDims = x.dims;
    for (const uint64_t axis : reducedAxes(node, x.dims.size()))
        keptDims[axis] = 1;
    const bool min = node.op == ExprOp::RMIN_BW;
    // UINT64_MAX marks an output that has no candidate yet. Each output needs at least one input
    // element, because the marker would otherwise be used as an index below.
    std::vector<uint64_t> winner(elementCount(keptDims), UINT64_MAX);
    for (uint64_t i = 0; i < x.values.size(); ++i) {
        uint64_t &w = winner[reducedPosition(unflatten(i, x.dims), keptDims)];
        // The strict comparison keeps the earlier position on a tie: the minimum of [3, 1, 1] is
        // credited to position 1, and position 2 gets no gradient.
        if (w == UINT64_MAX || (min ? x.values[i] < x.values[w] : x.values[i] > x.values[w]))
            w = i;
    }
    HostTensor out{x.dims, std::vector<double>(x.values.size(), 0.0)};
    // `g` is read by flat position, so it may arrive with the reduced axes either kept or
    // squeezed; extents of 1 do not alter the order.
    for (uint64_t o = 0; o < winner.size(); ++o)
        out.values[winner[o]] = g.values[o];
    return out;
}

/// Batched op(A)·op(B), batch dims broadcast from the right.
inline HostTensor hostMatmul(const ExprNode &node, const HostTensor &a, const HostTensor &b) {
    // Both operands need rank 2 or more, since the last two axes are the matrix and the rest the
    // batch.
    const size_t ra = a.dims.size(), rb = b.dims.size();
    // The product is m x n with k the contracted length. A stored 3 x 4 `a` with `transpose_lhs`
    // gives m = 4 and k = 3. k is read from `a` alone, and `b` must agree with it.
    const uint64_t m = node.transpose_lhs ? a.dims[ra - 1] : a.dims[ra - 2];
    const uint64_t k = node.transpose_lhs ? a.dims[ra - 2] : a.dims[ra - 1];
    const uint64_t n = node.transpose_rhs ? b.dims[rb - 2] : b.dims[rb - 1];
    std::vector<uint64_t> batchA(a.dims.begin(), a.dims.end() - 2), batchB(b.dims.begin(), b.dims.end() - 2);
    std::vector<uint64_t> batch(std::max(batchA.size(), batchB.size()), 1);
    for (size_t i = 0; i < batch.size(); ++i) {
        // Counts axes from the right, so a missing leading axis acts as extent 1. Batches [2, 4]
        // and [4] combine to [2, 4].
        const size_t fromEnd = batch.size() - i;
        const uint64_t da = fromEnd <= batchA.size() ? batchA[batchA.size() - fromEnd] : 1;
        const uint64_t db = fromEnd <= batchB.size() ? batchB[batchB.size() - fromEnd] : 1;
        // The larger extent is right only when the two are equal or one of them is 1; nothing here
        // checks that.
        batch[i] = std::max(da, db);
    }
    HostTensor out;
    out.dims = batch;
    out.dims.push_back(m);
    out.dims.push_back(n);
    out.values.assign(elementCount(out.dims), 0.0);
    // Gives the number of the operand's own matrix for a position of the joint batch. Its extent-1
    // axes stay at 0, so one matrix is reused across that axis.
    const auto batchOffset = [&](const std::vector<uint64_t> &batchIndex, const std::vector<uint64_t> &own) {
        uint64_t flat = 0;
        const std::vector<uint64_t> strides = denseStrides(own);
        for (size_t i = 0; i < own.size(); ++i)
            flat += (own[i] == 1 ? 0 : batchIndex[batchIndex.size() - own.size() + i]) * strides[i];
        return flat;
    };
    for (uint64_t p = 0; p < elementCount(batch); ++p) {
        const std::vector<uint64_t> bi = unflatten(p, batch);
        // Turns the matrix number into an element offset, using the stored rows and columns, whose
        // product is the same with or without the transpose.
        const uint64_t offA = batchOffset(bi, batchA) * a.dims[ra - 2] * a.dims[ra - 1];
        const uint64_t offB = batchOffset(bi, batchB) * b.dims[rb - 2] * b.dims[rb - 1];
        for (uint64_t i = 0; i < m; ++i)
            for (uint64_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (uint64_t q = 0; q < k; ++q) {
                    // A transposed `a` is stored as k rows of m, so element (i, q) of op(A) is
                    // found at q * m + i. The same holds for `b` with n rows of k.
                    const double x = a.values[offA + (node.transpose_lhs ? q * m + i : i * k + q)];
                    const double y = b.values[offB + (node.transpose_rhs ? j * k + q : q * n + j)];
                    sum += x * y;
                }
                out.values[(p * m + i) * n + j] = sum;
            }
    }
    return out;
}

/// A sum scan along `scan_axis` (the last axis by default), inclusive or exclusive, either way.
inline HostTensor hostSumScan(const ExprNode &node, const HostTensor &x) {
    HostTensor out{x.dims, std::vector<double>(x.values.size(), 0.0)};
    // A `scan_axis` outside the rank selects the last axis.
    const uint64_t axis = node.scan_axis < x.dims.size() ? node.scan_axis : x.dims.size() - 1;
    const uint64_t length = x.dims[axis];
    const uint64_t stride = denseStrides(x.dims)[axis];
    const bool inclusive = node.scan_mode == VexaImplementation::ScanMode::Inclusive;
    for (uint64_t i = 0; i < x.values.size(); ++i) {
        // Each line along the axis is handled once, starting from its element at index 0; other
        // elements are filled in by that walk.
        if (unflatten(i, x.dims)[axis] != 0)
            continue;
        double running = 0.0;
        for (uint64_t step = 0; step < length; ++step) {
            // A reverse scan starts from the far end of the line and still writes each total at
            // the position it belongs to.
            const uint64_t position = i + (node.scan_reverse ? length - 1 - step : step) * stride;
            // Whether the element is added before or after the store decides the mode. [1, 2, 3]
            // gives 1, 3, 6 when inclusive and 0, 1, 3 when exclusive; exclusive and reversed it
            // gives 5, 3, 0.
            if (inclusive)
                running += x.values[position];
            out.values[position] = running;
            if (!inclusive)
                running += x.values[position];
        }
    }
    return out;
}

/// The packed row of each segment b: rows offsets[b] .. offsets[b + 1] - 1 of the values.
inline std::vector<std::pair<uint64_t, uint64_t>> segmentsOf(const HostTensor &offsets) {
    // Offsets [0, 3, 3, 10] give the ranges (0, 3), (3, 3) and (3, 10), the middle one being an
    // empty segment. Testing `b + 1` against the size also covers an empty offsets list without
    // wrapping below zero.
    std::vector<std::pair<uint64_t, uint64_t>> segments;
    for (size_t b = 0; b + 1 < offsets.values.size(); ++b)
        segments.emplace_back(static_cast<uint64_t>(offsets.values[b]), static_cast<uint64_t>(offsets.values[b + 1]));
    return segments;
}

/// Sum (or mean) of each segment's packed rows: [N, E...] to [B, E...].
inline HostTensor hostSegmentedReduce(const ExprNode &node, const HostTensor &values, const HostTensor &offsets) {
    const auto segments = segmentsOf(offsets);
    // The number of elements in one packed row, with the trailing dims flattened. The leading
    // extent must not be zero.
    const uint64_t width = values.values.size() / values.dims[0];
    HostTensor out;
    out.dims = values.dims;
    out.dims[0] = segments.size();
    out.values.assign(segments.size() * width, 0.0);
    for (size_t b = 0; b < segments.size(); ++b) {
        const auto [begin, end] = segments[b];
        // Rows outside the segments are never read, so padding after the last offset does not
        // affect the result.
        for (uint64_t r = begin; r < end; ++r)
            for (uint64_t e = 0; e < width; ++e)
                out.values[b * width + e] += values.values[r * width + e];
        // An empty segment skips the division, which would be 0/0, and keeps its zero.
        if (node.op == ExprOp::SEGMENTED_REDUCE_MEAN && end > begin)
            for (uint64_t e = 0; e < width; ++e)
                out.values[b * width + e] /= static_cast<double>(end - begin);
    }
    return out;
}

/// Each segment's row spread over its packed rows (divided by its length when normalising); rows
/// past the last segment are zero. [B, E...] to [M, E...].
inline HostTensor hostSegmentedBroadcast(const ExprNode &node, const HostTensor &rows, const HostTensor &offsets) {
    // The transpose of the segmented sum, and with normalising that of the segmented mean, which
    // makes it the reference for their gradients.
    const auto segments = segmentsOf(offsets);
    const uint64_t width = rows.values.size() / rows.dims[0];
    HostTensor out;
    out.dims = rows.dims;
    // The row count comes from the node, because the offsets tell only how many rows are in use.
    // The last offset must not exceed it, or the writes below leave the buffer.
    out.dims[0] = node.ragged_runtime_max_active_values;
    out.values.assign(out.dims[0] * width, 0.0);
    for (size_t b = 0; b < segments.size(); ++b) {
        const auto [begin, end] = segments[b];
        // A row gradient of 8 over a segment of four values writes 2 to each when normalising and
        // 8 otherwise. The length test avoids dividing by zero for an empty segment.
        const double scale = node.segmented_broadcast_normalize_by_length && end > begin ? 1.0 / static_cast<double>(end - begin) : 1.0;
        for (uint64_t r = begin; r < end; ++r)
            for (uint64_t e = 0; e < width; ++e)
                out.values[r * width + e] = rows.values[b * width + e] * scale;
    }
    return out;
}

/// Evaluates every node of `expression` in fp64 from named input tensors; returns one tensor per node.
inline std::vector<HostTensor> evaluateOnHost(const VexaImplementation::PhysicalExpression &expression,
                                              const std::map<std::string, HostTensor> &inputs) {
    // Sized up front so that the references to results taken below stay valid. The nodes run in
    // index order, so an operand must have a lower index than its user; otherwise its tensor is
    // still empty when read.
    std::vector<HostTensor> v(expression.nodes.size());
    for (size_t n = 0; n < expression.nodes.size(); ++n) {
        const ExprNode &node = expression.nodes[n];
        HostTensor &out = v[n];
        // Applies `f` at each output position to the operands broadcast there. `f` receives the
        // arguments in the order of `operands`.
        const auto elementwise = [&](const std::vector<const HostTensor *> &operands, const auto &f) {
            std::vector<std::vector<uint64_t>> dims;
            // Rankless scalars take no part in the shape. When no operand has dims, `out.dims`
            // stays empty, the count is 1, and the result is again a rankless scalar.
            for (const HostTensor *t : operands)
                if (!t->dims.empty())
                    dims.push_back(t->dims);
            if (!dims.empty())
                VexaImplementation::resolveLayoutFromDims(dims, out.dims);
            out.values.resize(elementCount(out.dims));
            for (uint64_t i = 0; i < out.values.size(); ++i) {
                const std::vector<uint64_t> index = unflatten(i, out.dims);
                std::vector<double> args;
                for (const HostTensor *t : operands)
                    args.push_back(t->dims.empty() ? t->values[0] : broadcastRead(*t, index));
                out.values[i] = f(args);
            }
        };
        switch (node.op) {
            case ExprOp::IN: {
                // Values are matched by input name and not by slot number, so a test can use one
                // map for a forward graph and its backward graph.
                const std::string &name = expression.inputs.at(node.input_slot).name;
                const auto found = inputs.find(name);
                if (found == inputs.end())
                    throw std::runtime_error("host evaluator: no value for input " + name);
                out = found->second;
                break;
            }
            case ExprOp::F32:
                // Empty dims make this a rankless scalar, which the element-wise path reads
                // without indexing.
                out = {{}, {node.scalar_fp}};
                break;
            case ExprOp::FILL:
                out = {node.fill_dims, std::vector<double>(elementCount(node.fill_dims), node.scalar_fp)};
                break;
            case ExprOp::WHERE:
                // Operands are condition, value if nonzero, value if zero. Both branches have been
                // computed by now, so a NaN in the branch not taken stays out of the result.
                elementwise({&v[node.lhs], &v[node.rhs], &v[node.aux]},
                            [](const std::vector<double> &a) { return a[0] != 0.0 ? a[1] : a[2]; });
                break;
            case ExprOp::RSUM:
            case ExprOp::RPROD:
            case ExprOp::RAVG:
            case ExprOp::RNORM1:
            case ExprOp::RNORM2:
            case ExprOp::RSUMSQ:
            case ExprOp::RMIN:
            case ExprOp::RMAX:
                out = hostReduce(node, v[node.lhs]);
                break;
            case ExprOp::RMIN_BW:
            case ExprOp::RMAX_BW:
                // `lhs` is the forward input, which decides the winning positions, and `rhs` is
                // the gradient of the reduced output.
                out = hostMinMaxReductionBackward(node, v[node.lhs], v[node.rhs]);
                break;
            case ExprOp::MATMUL:
            case ExprOp::GEMM:
                // Both operations share the product; scaling and the added term follow below.
                out = hostMatmul(node, v[node.lhs], v[node.rhs]);
                if (node.op == ExprOp::GEMM) {
                    // The scale is the node's constant times an optional scalar operand, of which
                    // the first element is read. An absent operand counts as 1.
                    const double alpha = node.alpha_fp * (node.alpha_node != kNoExprNode ? v[node.alpha_node].values[0] : 1.0);
                    const double beta = node.beta_fp * (node.beta_node != kNoExprNode ? v[node.beta_node].values[0] : 1.0);
                    // The third operand is broadcast from the right to the product's shape.
                    // Without it `beta` has no effect.
                    for (uint64_t i = 0; i < out.values.size(); ++i)
                        out.values[i] = alpha * out.values[i] +
                                        (node.aux != kNoExprNode ? beta * broadcastRead(v[node.aux], unflatten(i, out.dims)) : 0.0);
                } else if (node.alpha_fp != 1.0 || node.alpha_node != kNoExprNode) {
                    // A plain MATMUL may carry a scale as well but no added term, so its `aux` is
                    // not looked at here.
                    const double alpha = node.alpha_fp * (node.alpha_node != kNoExprNode ? v[node.alpha_node].values[0] : 1.0);
                    for (double &value : out.values)
                        value *= alpha;
                }
                break;
            case ExprOp::SCAN:
                out = hostSumScan(node, v[node.lhs]);
                break;
            case ExprOp::SEGMENTED_REDUCE_SUM:
            case ExprOp::SEGMENTED_REDUCE_MEAN:
                out = hostSegmentedReduce(node, v[node.lhs], v[node.rhs]);
                break;
            case ExprOp::SEGMENTED_BROADCAST:
                out = hostSegmentedBroadcast(node, v[node.lhs], v[node.rhs]);
                break;
            case ExprOp::RAGGED_VALUEWISE_EXTENT:
                // Passes the values on unchanged; the ragged extents on the node do not affect the
                // numbers.
                out = v[node.lhs];
                break;
            case ExprOp::LAYERNORM: {
                // Every row of [outer, hidden] x normalised over hidden, then scaled and shifted.
                const HostTensor &x = v[node.lhs], &w = v[node.rhs], &b = v[node.aux];
                const uint64_t hidden = node.layer_norm_normalized_feature_count;
                out = {x.dims, std::vector<double>(x.values.size())};
                // Walks flat rows of `hidden` values, so any leading dims work as long as the
                // normalised axis is the last. The weight and bias hold `hidden` values each and
                // are shared by the rows.
                for (uint64_t row = 0; row * hidden < x.values.size(); ++row) {
                    const double *in = x.values.data() + row * hidden;
                    double mean = 0.0, variance = 0.0;
                    for (uint64_t c = 0; c < hidden; ++c)
                        mean += in[c] / static_cast<double>(hidden);
                    // The variance divides by `hidden`, not by `hidden - 1`, and needs the
                    // finished mean, hence the second loop.
                    for (uint64_t c = 0; c < hidden; ++c)
                        variance += (in[c] - mean) * (in[c] - mean) / static_cast<double>(hidden);
                    // Epsilon is added under the root, so a row of equal values, with variance 0,
                    // still gets a finite factor when epsilon is positive.
                    const double rstd = 1.0 / std::sqrt(variance + node.layer_norm_epsilon);
                    for (uint64_t c = 0; c < hidden; ++c)
                        out.values[row * hidden + c] = (in[c] - mean) * rstd * w.values[c] + b.values[c];
                }
                break;
            }
            case ExprOp::RESHAPE: {
                // The values keep their order and only the dims change. An extent of 0 copies the
                // input's extent on that axis, and UINT64_MAX is worked out from what remains:
                // input [2, 3, 4] reshaped to [0, UINT64_MAX] becomes [2, 12].
                out = {node.reshape_dims, v[node.lhs].values};
                uint64_t known = 1;
                for (size_t a = 0; a < out.dims.size(); ++a) {
                    if (out.dims[a] == 0)
                        out.dims[a] = v[node.lhs].dims[a];
                    // Runs after the zero has been replaced, so the copied extent counts too. At
                    // most one axis can be left to infer, since it receives the whole remainder.
                    if (out.dims[a] != UINT64_MAX)
                        known *= out.dims[a];
                }
                for (uint64_t &dim : out.dims)
                    if (dim == UINT64_MAX)
                        dim = out.values.size() / known;
                break;
            }
            case ExprOp::BROADCAST_TO: {
                const HostTensor &x = v[node.lhs];
                out.dims = node.broadcast_dims;
                out.values.resize(elementCount(out.dims));
                // A rankless input has no axes to align, so its single value is repeated.
                for (uint64_t i = 0; i < out.values.size(); ++i)
                    out.values[i] = x.dims.empty() ? x.values[0] : broadcastRead(x, unflatten(i, out.dims));
                break;
            }
            case ExprOp::UNSQ:
            case ExprOp::SQZ: {
                out = v[node.lhs];
                std::vector<uint64_t> axes = node.op == ExprOp::UNSQ ? node.unsqueeze_axes : node.squeeze_axes;
                // The order matters for both directions. Unsqueeze axes refer to the output shape,
                // so inserting upwards puts each at its final place: [3, 4] with axes {0, 2}
                // becomes [1, 3, 4] and then [1, 3, 1, 4].
                std::sort(axes.begin(), axes.end());
                if (node.op == ExprOp::UNSQ) {
                    for (const uint64_t axis : axes)
                        out.dims.insert(out.dims.begin() + static_cast<long>(axis), 1);
                } else {
                    // Erases from the highest axis down, so the lower axis numbers still point at
                    // the right extents.
                    for (size_t k = axes.size(); k-- > 0;)
                        out.dims.erase(out.dims.begin() + static_cast<long>(axes[k]));
                }
                break;
            }
            case ExprOp::TRANSPOSE: {
                const HostTensor &x = v[node.lhs];
                out.dims = x.dims;
                // Swaps the last two axes and leaves the batch axes alone, so the input needs rank
                // 2 or more.
                std::swap(out.dims[out.dims.size() - 1], out.dims[out.dims.size() - 2]);
                out.values.resize(x.values.size());
                for (uint64_t i = 0; i < x.values.size(); ++i) {
                    std::vector<uint64_t> index = unflatten(i, x.dims);
                    // Each input element is sent to its swapped index, and the position is then
                    // computed with the strides of the output, not the input.
                    std::swap(index[index.size() - 1], index[index.size() - 2]);
                    const std::vector<uint64_t> strides = denseStrides(out.dims);
                    uint64_t flat = 0;
                    for (size_t a = 0; a < index.size(); ++a)
                        flat += index[a] * strides[a];
                    out.values[flat] = x.values[i];
                }
                break;
            }
            case ExprOp::VIEW:
            case ExprOp::VIEW_BWD: {
                const HostTensor &x = v[node.lhs];
                const bool backward = node.op == ExprOp::VIEW_BWD;
                // The backward form writes a tensor of the source's shape, kept in `fill_dims`;
                // positions that the view does not cover stay zero.
                out.dims = backward ? node.fill_dims : node.view_dims;
                out.values.assign(elementCount(out.dims), 0.0);
                for (uint64_t i = 0; i < elementCount(node.view_dims); ++i) {
                    const std::vector<uint64_t> index = unflatten(i, node.view_dims);
                    // The place in the source: with offset 1 and strides [2, 1], view index [1, 1]
                    // reads 1 + 2 + 1 = 4. It is not checked against the source's size.
                    uint64_t position = node.view_element_offset;
                    for (size_t a = 0; a < index.size(); ++a)
                        position += index[a] * node.view_strides[a];
                    // Adds instead of assigning, because a view may read one source element
                    // several times, as with a stride of 0, and the gradients of those reads sum
                    // up.
                    if (backward)
                        out.values[position] += x.values[i];
                    else
                        out.values[i] = x.values[position];
                }
                break;
            }
            case ExprOp::ROPE: {
                // Unscaled rotary embedding: pair p of the rotated head dims turns by
                // position * base^(-2p / rotary dims), scaled by the attention factor; the inverse turns back.
                const HostTensor &x = v[node.lhs];
                // Starts as a copy so that head dims at or past the rotary count come through
                // unrotated.
                out = x;
                const uint64_t headDims = x.dims[node.rope_head_dim_axis];
                // A rotary count of 0 means that the whole head axis is rotated.
                const uint64_t rotary = node.rope_rotary_dim != 0 ? node.rope_rotary_dim : headDims;
                const uint64_t half = rotary / 2;
                const std::vector<uint64_t> strides = denseStrides(x.dims);
                const uint64_t headStride = strides[node.rope_head_dim_axis];
                for (uint64_t i = 0; i < x.values.size(); ++i) {
                    const std::vector<uint64_t> index = unflatten(i, x.dims);
                    const uint64_t d = index[node.rope_head_dim_axis];
                    if (d >= rotary)
                        continue;
                    // Interleaved pairs are neighbours, (0, 1), (2, 3) and so on; otherwise d is
                    // paired with d + half. With 8 rotary dims in the split layout, d = 6 is the
                    // second member of pair 2 and its peer is d = 2.
                    const bool first = node.rope_interleaved ? (d % 2 == 0) : d < half;
                    const uint64_t pair = node.rope_interleaved ? d / 2 : (d < half ? d : d - half);
                    const uint64_t delta = (node.rope_interleaved ? 1 : half) * headStride;
                    const double peer = x.values[first ? i + delta : i - delta];
                    const uint64_t sequence = index[node.rope_sequence_axis];
                    // Position ids are looked up by sequence index alone, so batches share them,
                    // and they replace the running position together with its offset.
                    const double position = node.rope_position_ids_node != kNoExprNode
                                                ? v[node.rope_position_ids_node].values[sequence]
                                                : static_cast<double>(sequence) + static_cast<double>(node.rope_position_offset);
                    const double theta = position * std::pow(node.rope_base, -2.0 * static_cast<double>(pair) / rotary);
                    double s = std::sin(theta) * node.rope_attention_factor;
                    const double c = std::cos(theta) * node.rope_attention_factor;
                    // Flipping the sine turns the other way. The attention factor still
                    // multiplies, so with a factor other than 1 this is the transpose of the
                    // forward step, which is what a gradient needs, and not its exact inverse.
                    if (node.rope_inverse)
                        s = -s;
                    // Reads `x` and not `out`, because the peer in `out` may already have been
                    // rotated.
                    out.values[i] = first ? x.values[i] * c - peer * s : peer * s + x.values[i] * c;
                }
                break;
            }
            case ExprOp::SOFTMAX: {
                const HostTensor &x = v[node.lhs];
                // Normalises over axis 1 by default, while mode 0 takes all axes after the first
                // together. For rank 2 the two agree.
                std::vector<uint64_t> axes{1};
                if (node.softmax_mode == 0) {
                    axes.clear();
                    for (uint64_t a = 1; a < x.dims.size(); ++a)
                        axes.push_back(a);
                }
                // Exponentiates without first subtracting the maximum, so inputs above about 709
                // overflow fp64.
                HostTensor e = x;
                for (double &value : e.values)
                    value = std::exp(value);
                const HostTensor sums = hostSumKeep(e, axes);
                out = x;
                for (uint64_t i = 0; i < x.values.size(); ++i) {
                    const double s = broadcastRead(sums, unflatten(i, x.dims));
                    // Algorithm 2 yields the logarithm of the softmax, x - log(sum), and the
                    // others the quotient itself.
                    out.values[i] = node.softmax_algorithm == 2 ? x.values[i] - std::log(s) : e.values[i] / s;
                }
                break;
            }
            default:
                // An absent `rhs` selects the one-operand table. Operations without a case of
                // their own end up here, and those the tables do not know throw.
                if (node.rhs == kNoExprNode) {
                    const ExprOp op = node.op;
                    elementwise({&v[node.lhs]}, [op](const std::vector<double> &a) { return unaryValue(op, a[0]); });
                } else {
                    const ExprOp op = node.op;
                    elementwise({&v[node.lhs], &v[node.rhs]},
                                [op](const std::vector<double> &a) { return binaryValue(op, a[0], a[1]); });
                }
                break;
        }
    }
    // Results of intermediate nodes are returned too, so a caller picks an output by its node
    // index.
    return v;
}

}  // namespace VexaTest
