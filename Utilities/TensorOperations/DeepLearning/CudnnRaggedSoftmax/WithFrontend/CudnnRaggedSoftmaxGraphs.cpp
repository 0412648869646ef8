// The ragged softmax graphs: the packed values as one ragged batch entry of normalised rows, two row
// reductions and the pointwise steps between them (Note [Prepared ragged softmax]).
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/WithFrontend/CudnnFrontendDataTypes.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnRaggedSoftmax/CudnnRaggedSoftmax.h"

#include <cudnn_frontend.h>

namespace VexaImplementation {

namespace {

namespace fe = cudnn_frontend;
using U = CudnnRaggedSoftmaxUids;
using fe::graph::TensorPointer;

/// The values as [1, 1, rows, width] and one value per row as [1, 1, rows, 1], packed.
struct RaggedSoftmaxShape {
    // Builds the cuDNN graphs for softmax, log-softmax and their gradients over rows of a packed
    // buffer. shapeOf flattens the descriptor's dims into rows and a width, and RaggedSoftmaxGraph
    // uses that shape for its inputs, row folds and output. Each builder declares its inputs,
    // chains reductions and pointwise steps, then marks the last tensor as output. The uids set
    // here are the keys under which a run passes its pointers, so the two must agree. Inputs and
    // output share one offsets tensor, which limits the work to the active rows.
    std::vector<int64_t> values, valueStrides, rows, rowStrides;
};

// Every trailing dim but the last multiplies the row count. Capacity 1024 with {8, 64} gives 8192
// rows of width 64: values [1, 1, 8192, 64] with strides {524288, 524288, 64, 1}. With a single
// trailing dim the loop does not run and rows equals the capacity. back() needs at least one dim,
// which validateForward demands.
RaggedSoftmaxShape shapeOf(const CudnnRaggedSoftmaxDescriptor &d) {
    int64_t rows = static_cast<int64_t>(d.maxTotalValues);
    for (size_t axis = 0; axis + 1 < d.trailingDims.size(); ++axis) rows *= static_cast<int64_t>(d.trailingDims[axis]);
    const int64_t width = static_cast<int64_t>(d.trailingDims.back());
    return {{1, 1, rows, width}, {rows * width, rows * width, width, 1}, {1, 1, rows, 1}, {rows, rows, 1, 1}};
}

/// A graph computing in fp32 between tensors of the descriptor's type, and its ragged offsets.
class RaggedSoftmaxGraph {
public:
    explicit RaggedSoftmaxGraph(const CudnnRaggedSoftmaxDescriptor &d) : d(d), shape(shapeOf(d)) {
        graph = std::make_shared<fe::graph::Graph>();
        graph->set_io_data_type(toFrontendDataType(d.ioDataType, "ragged softmax"))
            .set_intermediate_data_type(fe::DataType_t::FLOAT)
            .set_compute_data_type(fe::DataType_t::FLOAT);
        // Two entries, one batch entry's start and its end. The type is set explicitly because the
        // graph's default I/O type is the floating-point type of the values.
        offsets = graph->tensor(fe::graph::Tensor_attributes()
                                    .set_name(d.name + "_ragged_offsets")
                                    .set_uid(U::raggedOffsets)
                                    .set_dim({2, 1, 1, 1})
                                    .set_stride({1, 1, 1, 1})
                                    .set_data_type(fe::DataType_t::INT32));
    }

    TensorPointer values(const char *role, int64_t uid) {
        return graph->tensor(fe::graph::Tensor_attributes()
                                 .set_name(d.name + "_" + role)
                                 .set_uid(uid)
                                 .set_dim(shape.values)
                                 .set_stride(shape.valueStrides)
                                 .set_ragged_offset(offsets));
    }
    // A tensor returned by a graph operation is internal to the graph; marking it as output gives
    // it memory of the caller's, found by uid, so it needs the same layout and offsets as the
    // inputs.
    void markOutput(const TensorPointer &tensor, int64_t uid) {
        tensor->set_output(true).set_uid(uid).set_dim(shape.values).set_stride(shape.valueStrides).set_ragged_offset(offsets);
    }
    /// One value per row: the fold of `input` over the width.
    TensorPointer rowReduction(const TensorPointer &input, fe::ReductionMode_t mode, const char *role) {
        auto output = graph->reduction(input, fe::graph::Reduction_attributes()
                                                  .set_name(d.name + "_" + role)
                                                  .set_mode(mode)
                                                  .set_compute_data_type(fe::DataType_t::FLOAT));
        // The output dims choose what is folded: the width goes from, say, 64 to 1 while the row
        // axis keeps its size, so each row yields one number.
        output->set_dim(shape.rows).set_stride(shape.rowStrides);
        return output;
    }
    TensorPointer pointwise(const TensorPointer &a, fe::PointwiseMode_t mode, const char *role) {
        return graph->pointwise(a, attributes(mode, role));
    }
    TensorPointer pointwise(const TensorPointer &a, const TensorPointer &b, fe::PointwiseMode_t mode, const char *role) {
        return graph->pointwise(a, b, attributes(mode, role));
    }

    std::shared_ptr<fe::graph::Graph> graph;

private:
    fe::graph::Pointwise_attributes attributes(fe::PointwiseMode_t mode, const char *role) const {
        return fe::graph::Pointwise_attributes().set_name(d.name + "_" + role).set_mode(mode).set_compute_data_type(
            fe::DataType_t::FLOAT);
    }

    // Held by reference, so the descriptor must outlive this object; the builders use it only
    // within their own call.
    const CudnnRaggedSoftmaxDescriptor &d;
    RaggedSoftmaxShape shape;
    TensorPointer offsets;
};

}  // namespace

std::shared_ptr<CudnnFrontendGraph> RaggedSoftmaxPlanRepository::makeForwardGraph(
    const CudnnRaggedSoftmaxDescriptor &d) const {
    using M = fe::PointwiseMode_t;
    RaggedSoftmaxGraph g(d);
    auto x = g.values("x", U::x);
    // Subtracting the row maximum keeps exp at or below 1. For a row {1000, 1000}, exp(1000) would
    // overflow fp32, but the shifted values are {0, 0}, the exponentials {1, 1}, the sum 2 and the
    // softmax {0.5, 0.5}.
    auto peak = g.rowReduction(x, fe::ReductionMode_t::MAX, "row_max");
    auto shifted = g.pointwise(x, peak, M::SUB, "shifted");
    auto exponentials = g.pointwise(shifted, M::EXP, "exponentials");
    auto total = g.rowReduction(exponentials, fe::ReductionMode_t::ADD, "row_sum");
    // The log form starts from the shifted values, not from the log of the quotient: at a shifted
    // value of -200 the fp32 exponential is 0 and its log would be -inf, whereas the subtraction
    // stays finite.
    TensorPointer y = d.logSoftmax
                          ? g.pointwise(shifted, g.pointwise(total, M::LOG, "log_row_sum"), M::SUB, "log_softmax")
                          : g.pointwise(exponentials, total, M::DIV, "softmax");
    g.markOutput(y, U::y);
    return g.graph;
}

std::shared_ptr<CudnnFrontendGraph> RaggedSoftmaxPlanRepository::makeBackwardGraph(
    const CudnnRaggedSoftmaxDescriptor &d) const {
    using M = fe::PointwiseMode_t;
    RaggedSoftmaxGraph g(d);
    auto y = g.values("y", U::y);
    auto dy = g.values("dy", U::dy);
    TensorPointer dx;
    // Here y holds log-probabilities, so exp recovers the probabilities. With probabilities {0.25,
    // 0.75} and dy {1, 0}, the sum is 1 and dx is {0.75, -0.75}.
    if (d.logSoftmax) {
        auto total = g.rowReduction(dy, fe::ReductionMode_t::ADD, "row_sum_dy");
        auto probabilities = g.pointwise(y, M::EXP, "probabilities");
        dx = g.pointwise(dy, g.pointwise(probabilities, total, M::MUL, "scaled_probabilities"), M::SUB, "dx");
    } else {
        // With y {0.25, 0.75} and dy {1, 0}, the row sum is 0.25, the centred dy {0.75, -0.25} and
        // dx {0.1875, -0.1875}.
        auto total = g.rowReduction(g.pointwise(dy, y, M::MUL, "dy_y"), fe::ReductionMode_t::ADD, "row_sum_dy_y");
        dx = g.pointwise(y, g.pointwise(dy, total, M::SUB, "centred_dy"), M::MUL, "dx");
    }
    g.markOutput(dx, U::dx);
    return g.graph;
}

}  // namespace VexaImplementation
