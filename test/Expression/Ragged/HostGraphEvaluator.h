// A plain host interpreter of the few logical operations ragged expressions are built from, so that
// the tests can check what a built graph computes, not only how it is wired.
#pragma once

#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/ExpressionInternalAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace RaggedTest {

using namespace VexaImplementation;

/// A dense row-major value; empty dims are a scalar.
struct HostValue {
    // The product of dims should equal the size of data. Nothing enforces this, so tests must
    // supply matching inputs.
    std::vector<uint64_t> dims;
    std::vector<double> data;
};

using HostInputs = std::map<std::string, HostValue>;

// Empty dims give 1, which fits a scalar, and a zero dimension gives 0. For {2, 3} the result is
// 6.
inline uint64_t elementCount(const std::vector<uint64_t> &dims) {
    uint64_t count = 1;
    for (const uint64_t d : dims)
        count *= d;
    return count;
}

// Evaluates a logical graph by recursion from its root: the operands of a node are computed first,
// then its own operation. Results are not cached, so a shared node is computed again for each use.
// All arithmetic is in double whatever data types the nodes carry, so rounding in narrower types
// is not modelled.
class HostGraphEvaluator {
   public:
    // The map is keyed by input name, so every input the graph reads, offsets included, needs an
    // entry.
    explicit HostGraphEvaluator(HostInputs inputs) : inputs(std::move(inputs)) {}

    // The root is dereferenced straight away, so the expression must have one.
    HostValue evaluate(const Expression &expression) const {
        return evaluate(*ExpressionInternalAccess::root(expression));
    }

   private:
    using Node = LogicalExpressionNode;

    // Takes the first dependency of the given kind; the operations handled here need at most one
    // Lhs and one Rhs.
    HostValue operand(const Node &node, LogicalDependencyKind kind) const {
        return evaluate(*node.dependency(kind, 0));
    }

    // Offsets pass through the graph as doubles like any other value. The conversion back is exact
    // for whole numbers up to 2^53.
    static std::vector<uint64_t> offsetsOf(const HostValue &offsets) {
        std::vector<uint64_t> result;
        for (const double v : offsets.data)
            result.push_back(static_cast<uint64_t>(v));
        return result;
    }

    static HostValue elementwise(const HostValue &a, const HostValue &b, const std::function<double(double, double)> &f) {
        // A scalar is recognised by its single element and not by empty dims, so a value with dims
        // {1} also combines with any shape.
        const bool aScalar = a.data.size() == 1;
        const bool bScalar = b.data.size() == 1;
        if (!aScalar && !bScalar && a.dims != b.dims)
            throw std::runtime_error("host evaluator: element-wise operands differ in shape");
        // The result takes the shape of the operand that is not scalar, or that of a if both or
        // neither are. With a of dims {3} and b a scalar, out starts as a copy of a and each
        // element is then overwritten.
        HostValue out = aScalar && !bScalar ? b : a;
        for (size_t i = 0; i < out.data.size(); ++i)
            out.data[i] = f(a.data[aScalar ? 0 : i], b.data[bScalar ? 0 : i]);
        return out;
    }

    // Takes its argument by value and changes that copy in place. The lambdas passed in capture
    // nothing, so they convert to a plain function pointer.
    static HostValue map(HostValue x, double (*f)(double)) {
        for (double &v : x.data)
            v = f(v);
        return x;
    }

    HostValue evaluate(const Node &node) const {
        const ExprNode &e = node.expr;
        switch (e.op) {
            // An input name without an entry throws std::out_of_range from at, so a forgotten test
            // input does not silently read as zero.
            case ExprOp::IN: return inputs.at(node.inputBinding->name);
            case ExprOp::F32: return {{}, {e.scalar_fp}};
            // Both pass their values through unchanged: a cast because everything is double here,
            // the extent marker because it only annotates the values. The marker's Rhs, the
            // partition carrier, is not evaluated.
            case ExprOp::CAST:
            case ExprOp::RAGGED_VALUEWISE_EXTENT: return operand(node, LogicalDependencyKind::Lhs);
            case ExprOp::ADD:
                return elementwise(operand(node, LogicalDependencyKind::Lhs), operand(node, LogicalDependencyKind::Rhs),
                                   [](double a, double b) { return a + b; });
            case ExprOp::SUB:
                return elementwise(operand(node, LogicalDependencyKind::Lhs), operand(node, LogicalDependencyKind::Rhs),
                                   [](double a, double b) { return a - b; });
            case ExprOp::MUL:
                return elementwise(operand(node, LogicalDependencyKind::Lhs), operand(node, LogicalDependencyKind::Rhs),
                                   [](double a, double b) { return a * b; });
            case ExprOp::DIV:
                return elementwise(operand(node, LogicalDependencyKind::Lhs), operand(node, LogicalDependencyKind::Rhs),
                                   [](double a, double b) { return a / b; });
            case ExprOp::MAX:
                return elementwise(operand(node, LogicalDependencyKind::Lhs), operand(node, LogicalDependencyKind::Rhs),
                                   [](double a, double b) { return std::max(a, b); });
            // Comparisons yield 1.0 or 0.0, so a result can be used as a numeric mask in later
            // arithmetic.
            case ExprOp::LT:
                return elementwise(operand(node, LogicalDependencyKind::Lhs), operand(node, LogicalDependencyKind::Rhs),
                                   [](double a, double b) { return a < b ? 1.0 : 0.0; });
            case ExprOp::EXP: return map(operand(node, LogicalDependencyKind::Lhs), [](double v) { return std::exp(v); });
            case ExprOp::LOG: return map(operand(node, LogicalDependencyKind::Lhs), [](double v) { return std::log(v); });
            case ExprOp::ABS: return map(operand(node, LogicalDependencyKind::Lhs), [](double v) { return std::fabs(v); });
            case ExprOp::VIEW: return view(operand(node, LogicalDependencyKind::Lhs), e);
            // For the segmented operations Lhs holds the values and Rhs the row offsets; the
            // remaining settings are read from the node.
            case ExprOp::SEGMENTED_SCAN:
                return segmentedScan(operand(node, LogicalDependencyKind::Lhs),
                                     offsetsOf(operand(node, LogicalDependencyKind::Rhs)), e);
            case ExprOp::SEGMENTED_REDUCE_SUM:
            case ExprOp::SEGMENTED_REDUCE_MIN:
            case ExprOp::SEGMENTED_REDUCE_MAX:
            case ExprOp::SEGMENTED_REDUCE_MEAN:
                return segmentedReduce(operand(node, LogicalDependencyKind::Lhs),
                                       offsetsOf(operand(node, LogicalDependencyKind::Rhs)), e.op);
            case ExprOp::SEGMENTED_BROADCAST:
                return segmentedBroadcast(operand(node, LogicalDependencyKind::Lhs),
                                          offsetsOf(operand(node, LogicalDependencyKind::Rhs)), e);
            // An unknown operation throws with its name, so a newly used one must be added here
            // before its graph can be checked.
            default: throw std::runtime_error("host evaluator: unsupported op " + opName(e.op));
        }
    }

    static HostValue view(const HostValue &source, const ExprNode &e) {
        // The output is sized from the view's own dims, so a view may read fewer elements than the
        // source holds, or read some of them more than once.
        HostValue out{e.view_dims, std::vector<double>(elementCount(e.view_dims))};
        std::vector<uint64_t> index(e.view_dims.size(), 0);
        for (size_t flat = 0; flat < out.data.size(); ++flat) {
            // The source position is the element offset plus index times stride, summed over the
            // axes. Dims {1}, stride {1} and offset 4 read just source element 4, which is the
            // last of five row offsets.
            uint64_t position = e.view_element_offset;
            for (size_t axis = 0; axis < index.size(); ++axis)
                position += index[axis] * e.view_strides[axis];
            // Reads with at, so a view that reaches past its source throws instead of returning
            // garbage.
            out.data[flat] = source.data.at(position);
            // Advances the index like an odometer, last axis fastest. For dims {2, 3} it goes from
            // (0,2) to (1,0): the last axis reaches 3, is reset, and the carry moves to the axis
            // before it.
            for (size_t axis = index.size(); axis-- > 0;) {
                if (++index[axis] < e.view_dims[axis])
                    break;
                index[axis] = 0;
            }
        }
        return out;
    }

    // Scans each row in place on its own copy of the values; elements outside the rows stay
    // unchanged. Offsets index data directly, so this expects one element per value. A sum over
    // one row {1, 2, 3} gives {1, 3, 6}, and in reverse {6, 5, 3}.
    static HostValue segmentedScan(HostValue values, const std::vector<uint64_t> &offsets, const ExprNode &e) {
        const auto combine = [&](double a, double b) {
            switch (e.scan_op) {
                case ScanOp::Sum: return a + b;
                case ScanOp::Min: return std::min(a, b);
                case ScanOp::Max: return std::max(a, b);
                default: throw std::runtime_error("host evaluator: unsupported scan op");
            }
        };
        if (e.scan_mode != ScanMode::Inclusive)
            throw std::runtime_error("host evaluator: only inclusive scans");
        // There is one more offset than rows. Writing row + 1 < size avoids the unsigned wrap that
        // size - 1 would give for an empty list.
        for (size_t row = 0; row + 1 < offsets.size(); ++row) {
            const uint64_t begin = offsets[row];
            const uint64_t end = offsets[row + 1];
            // An empty row must be skipped: with begin and end both 0, end - 1 in the reverse loop
            // would wrap around to a huge index.
            if (begin == end)
                continue;
            if (!e.scan_reverse) {
                for (uint64_t i = begin + 1; i < end; ++i)
                    values.data[i] = combine(values.data[i - 1], values.data[i]);
            } else {
                // The condition decrements before the body runs, so the first element written is
                // end - 2 and the last is begin. For the row [0, 3) that is 1, then 0, and element
                // 2 keeps its value.
                for (uint64_t i = end - 1; i-- > begin;)
                    values.data[i] = combine(values.data[i + 1], values.data[i]);
            }
        }
        return values;
    }

    static HostValue segmentedReduce(const HostValue &values, const std::vector<uint64_t> &offsets, ExprOp op) {
        // The number of elements in one value, from all dims after the first. The values need at
        // least one axis; rank 1 gives width 1.
        const uint64_t width = elementCount(std::vector<uint64_t>(values.dims.begin() + 1, values.dims.end()));
        HostValue out;
        out.dims = values.dims;
        // The value axis is replaced by one entry per row, so the offsets must hold at least one
        // entry.
        out.dims[0] = offsets.size() - 1;
        out.data.assign(out.dims[0] * width, 0.0);
        for (size_t row = 0; row + 1 < offsets.size(); ++row) {
            for (uint64_t lane = 0; lane < width; ++lane) {
                // Starts from the value that leaves the first element unchanged: infinity for min,
                // minus infinity for max and zero for sum and mean.
                double acc = op == ExprOp::SEGMENTED_REDUCE_MIN   ? std::numeric_limits<double>::infinity()
                             : op == ExprOp::SEGMENTED_REDUCE_MAX ? -std::numeric_limits<double>::infinity()
                                                                  : 0.0;
                for (uint64_t i = offsets[row]; i < offsets[row + 1]; ++i) {
                    const double v = values.data[i * width + lane];
                    acc = op == ExprOp::SEGMENTED_REDUCE_MIN ? std::min(acc, v)
                          : op == ExprOp::SEGMENTED_REDUCE_MAX ? std::max(acc, v)
                                                               : acc + v;
                }
                const uint64_t length = offsets[row + 1] - offsets[row];
                if (op == ExprOp::SEGMENTED_REDUCE_MEAN && length != 0)
                    acc /= static_cast<double>(length);
                // An empty row gives 0 for all four operations, so the infinite start values of
                // min and max do not leak out. A mean over {2, 4} sums to 6 and is divided by 2,
                // giving 3.
                out.data[row * width + lane] = length == 0 ? 0.0 : acc;
            }
        }
        return out;
    }

    static HostValue segmentedBroadcast(const HostValue &dense, const std::vector<uint64_t> &offsets, const ExprNode &e) {
        // Width and capacity come from the node and not from the offsets. The output therefore has
        // its full capacity, and slots after the last row keep the 0.0 set here.
        const uint64_t width = e.ragged_runtime_elements_per_value;
        HostValue out;
        out.dims = dense.dims;
        out.dims[0] = e.ragged_runtime_max_active_values;
        out.data.assign(e.ragged_runtime_max_active_values * width, 0.0);
        for (size_t row = 0; row + 1 < offsets.size(); ++row) {
            const double length = static_cast<double>(offsets[row + 1] - offsets[row]);
            for (uint64_t i = offsets[row]; i < offsets[row + 1]; ++i)
                for (uint64_t lane = 0; lane < width; ++lane) {
                    const double v = dense.data[row * width + lane];
                    // Copies the row's value to each position of the row, or shares it out evenly.
                    // A value of 6 over a row of 3 gives 6, 6, 6, or 2, 2, 2 when normalised. An
                    // empty row never gets here, so length is not zero.
                    out.data[i * width + lane] = e.segmented_broadcast_normalize_by_length ? v / length : v;
                }
        }
        return out;
    }

    HostInputs inputs;
};

/// Every operation reachable from the root.
inline std::set<ExprOp> opsOf(const Expression &expression) {
    std::set<ExprOp> ops;
    // The stack and the visited set hold raw pointers, which stay valid because the expression
    // keeps its graph alive during the walk.
    std::vector<const LogicalExpressionNode *> stack{ExpressionInternalAccess::root(expression).get()};
    std::set<const LogicalExpressionNode *> seen;
    while (!stack.empty()) {
        const LogicalExpressionNode *node = stack.back();
        stack.pop_back();
        // Shared nodes are expanded once only; otherwise a graph with much sharing would be walked
        // again along every path.
        if (!seen.insert(node).second)
            continue;
        ops.insert(node->expr.op);
        // Follows dependencies of every kind, so operations that appear only on the offsets side
        // are reported as well.
        for (const LogicalDependency &dependency : node->dependencies)
            stack.push_back(dependency.node.get());
    }
    return ops;
}

inline void expectNear(const std::vector<double> &actual, const std::vector<double> &expected, double tolerance = 1e-12) {
    // On a size mismatch this returns from the helper only, which keeps the loop from indexing
    // past the shorter vector. The calling test carries on, with the failure recorded.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

}  // namespace RaggedTest
