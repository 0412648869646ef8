// Layer, instance and adaptive layer norm share one graph shape (x, scale and bias in; y and, in
// training, the mean and inverse variance out; the backward mirrors it), one set of tensor uids and one
// checked run. Each descriptor says how many elements its tensors hold.
#pragma once

#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnNormalizationPrimitive.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

// Binds a caller's tensors to a prepared plan and enqueues it. Both directions follow the same
// path: the base class confirms the plan's direction, descriptor and GPU, the descriptor supplies
// the expected counts, each tensor is checked against them, and the pointers go into a pack keyed
// by uid. Nothing is enqueued until those checks and the base class's workspace check have passed.
// The uids tie the two sides together, since cuDNN finds each tensor's memory by the number its
// graph gave it.
struct MeanVarianceNormalizationUids {
    static constexpr int64_t x = 10, scale = 11, bias = 12, y = 13, mean = 14, invVariance = 15, dy = 16, dx = 17,
                             dscale = 18, dbias = 19;
};

struct CudnnMeanVarianceForwardArgs {
    Tensor x, scale, bias, y;
    std::optional<Tensor> mean, invVariance;  // training only
};

// Mean and inverse variance are plain members here, unlike in the forward arguments, because the
// backward pass always reads them. Bias is absent because no gradient depends on its value.
struct CudnnMeanVarianceBackwardArgs {
    Tensor dy, x, scale, mean, invVariance, dx, dscale, dbias;
};

/// The element counts of one problem's tensors and the type of its scale and bias.
struct CudnnMeanVarianceElementCounts {
    // `io` covers x, y and their gradients, `parameters` covers scale, bias and their gradients,
    // and `statistics` covers mean and inverse variance.
    uint64_t io = 0, parameters = 0, statistics = 0;
    // The statistics have no type field because the runs require them to be FP32.
    DataType parameterType = DataType::FP32;
};

/// `Descriptor::elementCounts()` gives the counts its runs check.
template <typename Repository, typename Descriptor>
class CudnnMeanVarianceNormalization : public CudnnNormalizationPrimitive<Repository, Descriptor> {
    using Base = CudnnNormalizationPrimitive<Repository, Descriptor>;

public:
    using Plan = typename Base::Plan;

    /// Enqueues the graph on `stream` (asynchronous); the caller provides the workspace.
    void forward(const Plan &plan, const CudnnMeanVarianceForwardArgs &args, std::optional<Tensor> &workspace,
                 Stream stream) {
        // Must come first: it refuses a backward plan or a stream on another GPU, and the GPU it
        // returns is the one every tensor is checked against.
        const int gpu = Base::requireRunnablePlan(plan, false, stream);
        const Descriptor &d = plan.descriptor;
        // The counts come from the plan's own descriptor, so tensors are held to the sizes the
        // plan was prepared for.
        const CudnnMeanVarianceElementCounts n = d.elementCounts();
        const CudnnNormalizationChecks &c = Base::checks();
        c.requireTensor(args.x, gpu, d.inputDataType, n.io, "x");
        c.requireTensor(args.y, gpu, d.outputDataType, n.io, "y");
        c.requireTensor(args.scale, gpu, n.parameterType, n.parameters, "scale");
        c.requireTensor(args.bias, gpu, n.parameterType, n.parameters, "bias");
        if (d.training) {
            // Both optionals must be known to hold a tensor before they are dereferenced below.
            // Without training, tensors passed here are ignored, neither checked nor bound.
            if (!args.mean || !args.invVariance)
                throw std::invalid_argument(std::string("cuDNN ") + Repository::word +
                                            " forward training requires mean and invVariance output tensors.");
            c.requireTensor(*args.mean, gpu, DataType::FP32, n.statistics, "mean");
            c.requireTensor(*args.invVariance, gpu, DataType::FP32, n.statistics, "invVariance");
        }
        using U = MeanVarianceNormalizationUids;
        // The pack carries raw pointers only, so the memory behind them must stay valid until the
        // stream has run the work.
        CudnnFrontendVariantPack pack{{U::x, Base::pointer(args.x)},
                                      {U::scale, Base::pointer(args.scale)},
                                      {U::bias, Base::pointer(args.bias)},
                                      {U::y, Base::pointer(args.y)}};
        if (d.training) {
            pack[U::mean] = Base::pointer(*args.mean);
            pack[U::invVariance] = Base::pointer(*args.invVariance);
        }
        Base::execute(plan, pack, workspace, stream, false);
    }

    void backward(const Plan &plan, const CudnnMeanVarianceBackwardArgs &args, std::optional<Tensor> &workspace,
                  Stream stream) {
        const int gpu = Base::requireRunnablePlan(plan, true, stream);
        const Descriptor &d = plan.descriptor;
        const CudnnMeanVarianceElementCounts n = d.elementCounts();
        const CudnnNormalizationChecks &c = Base::checks();
        // A gradient has the type of the tensor it belongs to: dy follows the output type, dx the
        // input type.
        c.requireTensor(args.dy, gpu, d.outputDataType, n.io, "dy");
        c.requireTensor(args.x, gpu, d.inputDataType, n.io, "x");
        c.requireTensor(args.dx, gpu, d.inputDataType, n.io, "dx");
        c.requireTensor(args.scale, gpu, n.parameterType, n.parameters, "scale");
        // Required whatever the descriptor's training flag says, because the backward graph takes
        // both as inputs.
        c.requireTensor(args.mean, gpu, DataType::FP32, n.statistics, "mean");
        c.requireTensor(args.invVariance, gpu, DataType::FP32, n.statistics, "invVariance");
        c.requireTensor(args.dscale, gpu, n.parameterType, n.parameters, "dscale");
        c.requireTensor(args.dbias, gpu, n.parameterType, n.parameters, "dbias");
        using U = MeanVarianceNormalizationUids;
        const CudnnFrontendVariantPack pack{{U::dy, Base::pointer(args.dy)},
                                            {U::x, Base::pointer(args.x)},
                                            {U::scale, Base::pointer(args.scale)},
                                            {U::mean, Base::pointer(args.mean)},
                                            {U::invVariance, Base::pointer(args.invVariance)},
                                            {U::dx, Base::pointer(args.dx)},
                                            {U::dscale, Base::pointer(args.dscale)},
                                            {U::dbias, Base::pointer(args.dbias)}};
        // The last argument selects the wording of workspace errors; the direction itself was
        // fixed when the plan was prepared.
        Base::execute(plan, pack, workspace, stream, true);
    }
};

}  // namespace VexaImplementation
