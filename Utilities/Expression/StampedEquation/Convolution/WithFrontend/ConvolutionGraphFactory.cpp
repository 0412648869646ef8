// Convolution graphs of stamped convolution stages.
#include "Utilities/Expression/StampedEquation/Convolution/ConvolutionGraphFactory.h"

#include "Utilities/Expression/StampedEquation/Convolution/StampedConvolution.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnConvolution/WithFrontend/CudnnConvolutionTensors.h"

namespace VexaImplementation {

namespace fe = cudnn_frontend;

namespace {

// Turns a plain description into a cuDNN frontend graph with a single convolution node.
// makeConvolutionGraphFactory returns a callable that, on each call, creates a graph, sets its
// default types, adds two input tensors and the node for the kind, then gives the node's result
// its uid, shape and type. The helper below fills the settings that the three node types have in
// common. The uids are the ones the stamped stages bind their device pointers to.
template <typename Attributes>
Attributes convolutionAttributes(const ConvolutionGraphDescription &d, const std::string &suffix) {
    Attributes attributes;
    attributes.set_name("vexa_expr_" + d.label + suffix)
        .set_compute_data_type(toFrontendDataType(d.computeType))
        .set_stride(d.stride)
        .set_dilation(d.dilation)
        .set_pre_padding(d.prePadding)
        .set_post_padding(d.postPadding)
        .set_convolution_mode(fe::ConvolutionMode_t::CROSS_CORRELATION);
    return attributes;
}

}  // namespace

CudnnFrontendGraphFactory makeConvolutionGraphFactory(const ConvolutionGraphDescription &description) {
    // Captures a copy, because the caller's description may be gone by the time the factory is
    // called.
    return [d = description]() {
        auto graph = std::make_shared<fe::graph::Graph>();
        // The graph-wide io type is the output's; the two inputs get their own types when they are
        // created.
        graph->set_io_data_type(toFrontendDataType(d.outputType))
            .set_intermediate_data_type(toFrontendDataType(d.computeType))
            .set_compute_data_type(toFrontendDataType(d.computeType));
        using K = ConvolutionKernelValidationKind;
        if (d.kind == K::Forward) {
            auto x = createFrontendConvolutionTensor(*graph, d.label + "_x", kConvolutionActivationUid, d.firstDims,
                                                     d.firstType);
            auto w = createFrontendConvolutionTensor(*graph, d.label + "_w", kConvolutionFilterUid, d.secondDims,
                                                     d.secondType);
            auto y = graph->conv_fprop(x, w, convolutionAttributes<fe::graph::Conv_fprop_attributes>(d, "_fprop"));
            setFrontendConvolutionOutputTensor(y, d.label + "_y", kConvolutionOutputUid, d.outputDims, d.outputType);
        } else if (d.kind == K::BackwardData) {
            auto w = createFrontendConvolutionTensor(*graph, d.label + "_bwd_data_w", kConvolutionFilterUid,
                                                     d.firstDims, d.firstType);
            auto dy = createFrontendConvolutionTensor(*graph, d.label + "_bwd_data_dy", kConvolutionOutputUid,
                                                      d.secondDims, d.secondType);
            // The gradient goes first, although the description lists the filter first.
            auto dx = graph->conv_dgrad(dy, w, convolutionAttributes<fe::graph::Conv_dgrad_attributes>(d, "_dgrad"));
            // The shape must be given, since it does not follow from dy and w. With kernel 3,
            // stride 2 and padding 1, activations of size 7 and 8 both produce an output of size
            // 4.
            setFrontendConvolutionOutputTensor(dx, d.label + "_bwd_data_dx", kConvolutionActivationUid, d.outputDims,
                                               d.outputType);
        } else {
            // Reached for every kind other than the two tested above.
            auto x = createFrontendConvolutionTensor(*graph, d.label + "_bwd_filter_x", kConvolutionActivationUid,
                                                     d.firstDims, d.firstType);
            auto dy = createFrontendConvolutionTensor(*graph, d.label + "_bwd_filter_dy", kConvolutionOutputUid,
                                                      d.secondDims, d.secondType);
            auto dw = graph->conv_wgrad(dy, x, convolutionAttributes<fe::graph::Conv_wgrad_attributes>(d, "_wgrad"));
            // The filter size is ambiguous as well: for an activation of size 8 with stride 2 and
            // padding 1, kernels of 3 and 4 both give an output of 4.
            setFrontendConvolutionOutputTensor(dw, d.label + "_bwd_filter_dw", kConvolutionFilterUid, d.outputDims,
                                               d.outputType);
        }
        return graph;
    };
}

}  // namespace VexaImplementation
