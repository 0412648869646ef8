// Building the prepared cuDNN frontend plans of stamped convolution stages: rank and grouped channel
// checks, the graph description, the selection key, the bindings and the independent check.
#include "Utilities/Expression/StampedEquation/Convolution/ConvolutionBuilders.h"

#include "Utilities/Expression/StampedEquation/Convolution/ConvolutionGraphFactory.h"
#include "Utilities/Expression/StampedEquation/Convolution/StampedConvolution.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

/// Stride, dilation, pre- and post-padding per spatial axis, outermost first.
struct ConvolutionVectors {
    // All four vectors have one entry per spatial axis: two (H, W) for a 2-D convolution, three
    // (D, H, W) for a 3-D one. validationRecord takes the axis count from stride and indexes
    // dilation and prePadding with it, so the lengths must stay equal.
    std::vector<int64_t> stride, dilation, prePadding, postPadding;
};

// The geometry keeps separate fields for 2-D and 3-D problems, and threeDimensional alone decides
// which set is read. Both builders call this before they compute a key or describe a graph, so an
// exception from here leaves no plan half prepared.
ConvolutionVectors spatialVectors(const CompiledConvolutionGeometry &g, bool threeDimensional) {
    if (!threeDimensional)
        return {{g.strideH, g.strideW}, {g.dilationH, g.dilationW}, {g.prePaddingH, g.prePaddingW},
                {g.postPaddingH, g.postPaddingW}};
    // Runs before the 3-D fields are copied, so no vector ever holds a refused stride, dilation or
    // padding.
    validateConv3dSpatial(g);
    return {{g.stride3dD, g.stride3dH, g.stride3dW},
            {g.dilation3dD, g.dilation3dH, g.dilation3dW},
            {g.prePadding3dD, g.prePadding3dH, g.prePadding3dW},
            {g.postPadding3dD, g.postPadding3dH, g.postPadding3dW}};
}

/// The reference check's record; a 2-D convolution keeps stride 1, padding 0 and dilation 1 in the
/// depth slot.
FrontendConvolutionCorrectnessValidation validationRecord(ConvolutionKernelValidationKind kind, bool threeDimensional,
                                                          uint64_t groups, DataType computeType,
                                                          const ConvolutionVectors &v, int64_t lhsUid, int64_t rhsUid,
                                                          int64_t outputUid) {
    FrontendConvolutionCorrectnessValidation validation;
    validation.spec.kind = kind;
    validation.spec.three_dimensional = threeDimensional;
    validation.spec.groups = groups;
    validation.spec.compute_dtype = computeType;
    // Aligns the axes to the end of the three-slot arrays. For 2-D, skip is 3 - 2 = 1, so a stride
    // of {2, 3} lands in slots 1 and 2 and slot 0 keeps its default; for 3-D, skip is 0 and every
    // slot is written.
    const size_t skip = 3 - v.stride.size();
    for (size_t i = 0; i < v.stride.size(); ++i) {
        validation.spec.stride[skip + i] = static_cast<int32_t>(v.stride[i]);
        validation.spec.padding[skip + i] = static_cast<int32_t>(v.prePadding[i]);
        validation.spec.dilation[skip + i] = static_cast<int32_t>(v.dilation[i]);
    }
    // The uids tell the check which bound tensor plays which role. They follow the operand order
    // of the bindings: for a filter gradient, lhs is the activation and rhs the upstream gradient
    // under the output uid.
    validation.lhsUid = lhsUid;
    validation.rhsUid = rhsUid;
    validation.outputUid = outputUid;
    return validation;
}

/// Prepares `built` for the problem; the graph is built only inside the preparation.
void prepareConvolution(BuiltConvolution &built, const Stream &stream, ConvolutionKernelValidationKind kind,
                        bool threeDimensional, uint64_t groups, DataType computeType, const ConvolutionVectors &v,
                        bool deterministic, const std::vector<FrontendConvolutionAutotuneBinding> &bindings,
                        ConvolutionGraphDescription description, const TensorPlacement &placement,
                        const std::string &label, const FrontendConvolutionCorrectnessValidation &validation) {
    // Plan selection is keyed by this string, so whatever changes the problem has to reach it. The
    // description is not an argument here: a new setting added to the graph must also be passed to
    // the key, or two different problems could share one selection.
    const std::string key = frontendConvolutionSelectionCacheKey(stream, kind, threeDimensional, groups, computeType,
                                                                 v.stride, v.dilation, v.prePadding, v.postPadding,
                                                                 deterministic, bindings);
    // The parameter is a copy in which the builders have set only the dimensions and the three
    // tensor types. The rest is filled from the same values that went into the key, which keeps
    // graph and key in agreement.
    description.kind = kind;
    // This lower-case label prefixes tensor and node names inside the graph; the label parameter,
    // such as "CONV3D forward", is a separate string handed to the preparation.
    description.label = threeDimensional ? "conv3d" : "conv2d";
    description.computeType = computeType;
    description.stride = v.stride;
    description.dilation = v.dilation;
    description.prePadding = v.prePadding;
    description.postPadding = v.postPadding;
    // The graph factory takes its own copy of the description, so it stays usable after this local
    // one is destroyed.
    prepareFrontendConvolutionExecutable(built, stream, key, bindings, placement, label,
                                         makeConvolutionGraphFactory(description), deterministic, computeType,
                                         description.firstType, description.secondType, validation);
}

}  // namespace

// Strides and dilations start at 1, while a padding of 0 is valid. Only the first failing group is
// reported: a geometry with stride 0 and padding -1 raises the stride message.
void validateConv3dSpatial(const CompiledConvolutionGeometry &g) {
    if (g.stride3dD < 1 || g.stride3dH < 1 || g.stride3dW < 1)
        throw std::runtime_error("Conv3D spatial descriptor stride must be positive.");
    if (g.dilation3dD < 1 || g.dilation3dH < 1 || g.dilation3dW < 1)
        throw std::runtime_error("Conv3D spatial descriptor dilation must be positive.");
    if (g.prePadding3dD < 0 || g.postPadding3dD < 0 || g.prePadding3dH < 0 || g.postPadding3dH < 0 ||
        g.prePadding3dW < 0 || g.postPadding3dW < 0)
        throw std::runtime_error("Conv3D spatial descriptor padding must be non-negative.");
}

// Validates the shapes, then describes the problem in the operand order x, w, y, which the forward
// branch of the graph factory reads as first, second and output. All shape and geometry checks
// throw before the preparation starts.
std::shared_ptr<BuiltConvolution> StampedEquation::buildConvolution(const std::shared_ptr<CompiledConvolution> &compiled,
                                                                   const Tensor &input, const Tensor &filter,
                                                                   const Tensor &output, const Stream &stream, int) {
    if (compiled == nullptr)
        throw std::runtime_error("buildConvolution requires non-null compiled payload.");
    // Two leading dimensions (batch and channels, or output and input channels for the filter)
    // plus two or three spatial ones.
    const size_t rank = compiled->is3d ? 5 : 4;
    const std::vector<uint64_t> x = input.getDimensions(), w = filter.getDimensions(), y = output.getDimensions();
    // Must come before the channel check, which indexes dimensions 0 and 1 without testing the
    // sizes.
    if (x.size() != rank || w.size() != rank || y.size() != rank)
        throw std::runtime_error(compiled->is3d ? "buildConvolution expected rank-5 tensors for CONV3D."
                                                : "buildConvolution expected rank-4 tensors for CONV2D.");
    const uint64_t groups = compiled->geometry.groups;
    // The zero test comes first because the last term divides by groups. With groups = 2 and a
    // filter starting {8, 3}, x needs 2 * 3 = 6 channels and y needs 8, which 2 divides; a filter
    // starting {7, 3} with 7 output channels is refused since 7 % 2 = 1.
    if (groups == 0 || x[1] != groups * w[1] || y[1] != w[0] || y[1] % groups != 0)
        throw std::runtime_error("buildConvolution received invalid grouped convolution channel geometry.");
    auto built = std::make_shared<BuiltConvolution>();
    const ConvolutionVectors v = spatialVectors(compiled->geometry, compiled->is3d);
    // The flag is true only for the tensor the plan writes. The uids must match those the graph
    // factory gives its tensors and those StampedConvolution::runOn binds, as they are the only
    // link between the three.
    const std::vector<FrontendConvolutionAutotuneBinding> bindings{
        {kConvolutionActivationUid, input, false}, {kConvolutionFilterUid, filter, false},
        {kConvolutionOutputUid, output, true}};
    ConvolutionGraphDescription description;
    description.firstDims = x;
    description.secondDims = w;
    description.outputDims = y;
    description.firstType = compiled->xDType;
    description.secondType = compiled->wDType;
    description.outputType = compiled->yDType;
    // The false after the vectors is the deterministic flag: forward plans do not ask for
    // determinism, unlike filter gradients.
    prepareConvolution(*built, stream, ConvolutionKernelValidationKind::Forward, compiled->is3d, groups,
                       compiled->computeDType, v, false, bindings, description, input.getPlacement(),
                       compiled->is3d ? "CONV3D forward" : "CONV2D forward",
                       validationRecord(ConvolutionKernelValidationKind::Forward, compiled->is3d, groups,
                                        compiled->computeDType, v, kConvolutionActivationUid, kConvolutionFilterUid,
                                        kConvolutionOutputUid));
    return built;
}

// Serves both gradients in 2-D and 3-D. The op is reduced to two flags, and rank, channel rule,
// uids, kind and label all follow from them. The upstream gradient is the second operand in either
// case; first and output swap roles between filter and activation.
std::shared_ptr<BuiltConvolution> StampedEquation::buildConvolutionBackward(
    const std::shared_ptr<CompiledConvolutionBackward> &compiled, const Tensor &first, const Tensor &gradient,
    const Tensor &output, const Stream &stream, int) {
    if (compiled == nullptr)
        throw std::runtime_error("buildConvolutionBackward requires non-null compiled payload.");
    // The initial values already describe the 2-D filter gradient, which is why its case below
    // only breaks.
    bool data = false, threeDimensional = false;
    switch (compiled->op) {
        case ExprOp::CONV2D_BWD_DATA: data = true; break;
        case ExprOp::CONV3D_BWD_DATA: data = true, threeDimensional = true; break;
        case ExprOp::CONV2D_BWD_FILTER: break;
        case ExprOp::CONV3D_BWD_FILTER: threeDimensional = true; break;
        default: throw std::runtime_error("buildConvolutionBackward received unsupported convolution backward op.");
    }
    const size_t rank = threeDimensional ? 5 : 4;
    const std::vector<uint64_t> a = first.getDimensions(), dy = gradient.getDimensions(), out = output.getDimensions();
    if (a.size() != rank || dy.size() != rank || out.size() != rank)
        throw std::runtime_error(threeDimensional ? "buildConvolutionBackward expected rank-5 tensors for CONV3D backward."
                                                  : "buildConvolutionBackward expected rank-4 tensors for CONV2D backward.");
    const uint64_t groups = compiled->geometry.groups;
    // Testing groups for zero first keeps the remainder from dividing by zero; the rank check
    // above makes dy[1] valid.
    if (groups == 0 || dy[1] % groups != 0)
        throw std::runtime_error("buildConvolutionBackward received invalid grouped convolution channel geometry.");
    // Data: first is W, the output dX. Filter: first is X, the output dW.
    if (data && (out[1] != groups * a[1] || dy[1] != a[0]))
        throw std::runtime_error("buildConvolutionBackward received invalid grouped dgrad channel geometry.");
    // The forward rule with dW in the filter's place. For groups = 2 and dW starting {8, 3}, X
    // must have 2 * 3 = 6 channels and dY must have 8.
    if (!data && (a[1] != groups * out[1] || dy[1] != out[0]))
        throw std::runtime_error("buildConvolutionBackward received invalid grouped wgrad channel geometry.");
    auto built = std::make_shared<BuiltConvolution>();
    const ConvolutionVectors v = spatialVectors(compiled->geometry, threeDimensional);
    // The uid names the role in the forward convolution, not the position in the argument list. A
    // data gradient reads the filter and writes the activation uid, a filter gradient does the
    // reverse, and the upstream gradient keeps the output uid in both.
    const int64_t firstUid = data ? kConvolutionFilterUid : kConvolutionActivationUid;
    const int64_t outputUid = data ? kConvolutionActivationUid : kConvolutionFilterUid;
    const std::vector<FrontendConvolutionAutotuneBinding> bindings{
        {firstUid, first, false}, {kConvolutionOutputUid, gradient, false}, {outputUid, output, true}};
    const ConvolutionKernelValidationKind kind =
        data ? ConvolutionKernelValidationKind::BackwardData : ConvolutionKernelValidationKind::BackwardFilter;
    // Dimensions and types go in as first, gradient, output, the order in which both backward
    // branches of the graph factory read them.
    ConvolutionGraphDescription description;
    description.firstDims = a;
    description.secondDims = dy;
    description.outputDims = out;
    description.firstType = compiled->lhsDType;
    description.secondType = compiled->rhsDType;
    description.outputType = compiled->outputDType;
    const std::string label = std::string(threeDimensional ? "CONV3D" : "CONV2D") +
                              (data ? " backward-data" : " backward-filter");
    // Filter gradients must come from deterministic plans.
    prepareConvolution(*built, stream, kind, threeDimensional, groups, compiled->computeDType, v, !data, bindings,
                       description, output.getPlacement(), label,
                       validationRecord(kind, threeDimensional, groups, compiled->computeDType, v, firstUid,
                                        kConvolutionOutputUid, outputUid));
    return built;
}

}  // namespace VexaImplementation
