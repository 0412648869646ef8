// The 1-D, 2-D and 3-D convolution expressions against a host reference, and their refusals.
#include "LayerExpressionTestSupport.h"

#include "DeepLearning/Api/Layers/Learning/ConvolutionExpressions.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace VexaImplementation;
using namespace LayerExpressionTest;
using VexaTest::thrownText;

/// One spatial axis of the host reference.
struct Axis {
    // The defaults describe a plain axis, which is what an empty pair of braces means in the case
    // tables. Braced values are read in the order stride, dilation, padding before, padding after.
    // The fields are signed so that the refusal cases can hold negative values.
    int stride = 1, dilation = 1, pre = 0, post = 0;
};

// Multiplies the extents from index `from` onwards. For {2, 6, 3, 3}, starting at 2 gives the 9
// positions of one channel and starting at 0 gives all 324 elements. With nothing left to multiply
// the result is 1.
uint64_t product(const std::vector<uint64_t> &dims, size_t from) {
    uint64_t n = 1;
    for (size_t i = from; i < dims.size(); ++i)
        n *= dims[i];
    return n;
}

/// Grouped N-d convolution in double, + bias, then ReLU. Returns the output and its dimensions.
std::vector<float> hostConvolution(const std::vector<float> &x, const std::vector<uint64_t> &xDims,
                                   const std::vector<float> &w, const std::vector<uint64_t> &wDims,
                                   const std::vector<float> &bias, const std::vector<Axis> &axes, uint64_t groups,
                                   std::vector<uint64_t> &outDims) {
    const size_t s = axes.size();
    outDims = {xDims[0], wDims[0]};
    // Extent 7 with padding 1 and 1, filter 3, dilation 1 and stride 2 gives (7 + 2 - 2 - 1) / 2 +
    // 1 = 4. The arithmetic is unsigned, so the dilated filter must fit into the padded input;
    // otherwise the difference wraps to a huge extent.
    for (size_t a = 0; a < s; ++a)
        outDims.push_back((xDims[a + 2] + axes[a].pre + axes[a].post - axes[a].dilation * (wDims[a + 2] - 1) - 1) /
                              axes[a].stride + 1);
    // The second weight extent already counts input channels per group. Groups must divide the
    // number of filters: 6 filters in 2 groups make 3 per group.
    const uint64_t cPerGroup = wDims[1], kPerGroup = wDims[0] / groups;
    std::vector<float> y(product(outDims, 0));
    std::vector<uint64_t> o(s), f(s);
    for (uint64_t n = 0; n < outDims[0]; ++n)
        for (uint64_t k = 0; k < outDims[1]; ++k)
            for (uint64_t flatOut = 0; flatOut < product(outDims, 2); ++flatOut) {
                // Splits the flat position into one coordinate per axis, the last axis varying
                // fastest: position 5 in a 3 x 3 output becomes {1, 2}. The condition decrements
                // `a` before the body runs, so the body and the division both use the same axis.
                for (size_t a = s, rest = flatOut; a-- > 0; rest /= outDims[a + 2])
                    o[a] = rest % outDims[a + 2];
                // Starting from the bias puts it inside the ReLU applied at the end.
                double sum = bias[k];
                // With 3 filters per group, filter 4 belongs to group 1 and reads only that
                // group's input channels.
                const uint64_t g = k / kPerGroup;
                for (uint64_t c = 0; c < cPerGroup; ++c)
                    for (uint64_t flatFilter = 0; flatFilter < product(wDims, 2); ++flatFilter) {
                        // The same decoding as for the output position, now over the filter's
                        // spatial extents.
                        for (size_t a = s, rest = flatFilter; a-- > 0; rest /= wDims[a + 2])
                            f[a] = rest % wDims[a + 2];
                        // Begins with the batch and the absolute input channel; the loop below
                        // folds in one spatial axis at a time, row-major. For example 1, group 1
                        // and channel 0, with 4 channels and 2 per group, it starts at 4 + 2 = 6.
                        uint64_t xIndex = n * xDims[1] + g * cPerGroup + c;
                        bool inside = true;
                        for (size_t a = 0; a < s; ++a) {
                            // Computed in signed 64-bit because leading padding pushes positions
                            // below zero: output 0 and filter 0 with padding 1 land at -1.
                            const int64_t at = int64_t(o[a]) * axes[a].stride + int64_t(f[a]) * axes[a].dilation - axes[a].pre;
                            inside = inside && at >= 0 && at < int64_t(xDims[a + 2]);
                            // The clamp only keeps the unsigned index arithmetic defined while the
                            // remaining axes are folded in. An index built from a clamped position
                            // is not used, because `inside` is already false.
                            xIndex = xIndex * xDims[a + 2] + uint64_t(std::max<int64_t>(at, 0));
                        }
                        // Padding counts as zero, so such a position adds nothing. Reading x here
                        // would fetch an unrelated element or run past the buffer.
                        if (!inside)
                            continue;
                        // Weights are laid out as filter, channel within the group, then the
                        // spatial axes. Filter coordinates rise together with input positions, so
                        // the filter is applied without flipping it.
                        uint64_t wIndex = k * cPerGroup + c;
                        for (size_t a = 0; a < s; ++a)
                            wIndex = wIndex * wDims[a + 2] + f[a];
                        sum += double(x[xIndex]) * w[wIndex];
                    }
                // The maximum with zero is the ReLU. The sum stays in double until this point, so
                // the reference rounds to float once.
                y[(n * outDims[1] + k) * product(outDims, 2) + flatOut] = float(std::max(sum, 0.0));
            }
    return y;
}

/// One convolution of each twin: its builder bound to a geometry, and the geometry for the reference.
struct Twin {
    // Used as the trace label, so a failing case shows which of the three convolutions it came
    // from.
    const char *name;
    // The axes vector must have one entry per spatial dimension of the twin, because spatialOf
    // reads a fixed number of entries without checking the size.
    std::function<DynamicExpression(bool hasBias, uint32_t groups, std::vector<Axis> axes, Vexa::LayerEquationCompiler)>
        build;
};

// Has no general body: only the three specializations below can be used, one for each number of
// spatial axes.
template <typename Spatial>
Spatial spatialOf(const std::vector<Axis> &axes);
// Filled by position, in the same order as the fields of Axis.
template <>
ConvolutionSpatial1d spatialOf(const std::vector<Axis> &a) {
    return {a[0].stride, a[0].dilation, a[0].pre, a[0].post};
}
// Here the values are grouped by kind instead: both strides, both dilations, then the padding
// before and after for each axis in turn.
template <>
ConvolutionSpatial2d spatialOf(const std::vector<Axis> &a) {
    return {a[0].stride, a[1].stride, a[0].dilation, a[1].dilation, a[0].pre, a[0].post, a[1].pre, a[1].post};
}
// Follows the 2-D grouping with three axes, given as depth, height and width to match the NCDHW
// tensors.
template <>
ConvolutionSpatial3d spatialOf(const std::vector<Axis> &a) {
    return {a[0].stride, a[1].stride, a[2].stride, a[0].dilation, a[1].dilation, a[2].dilation,
            a[0].pre,    a[0].post,   a[1].pre,    a[1].post,     a[2].pre,      a[2].post};
}

// The activation must stay a ReLU as long as hostConvolution ends with a maximum against zero;
// changing one without the other breaks the comparison.
template <typename Spatial>
Vexa::ConvolutionExpressionOptions<Spatial> optionsOf(bool hasBias, uint32_t groups, const std::vector<Axis> &axes) {
    Vexa::ConvolutionExpressionOptions<Spatial> options;
    options.hasBias = hasBias;
    options.groups = groups;
    options.spatial = spatialOf<Spatial>(axes);
    // Input tensors are expected on this device; the refusal case with weights in CPU memory
    // relies on that.
    options.placement = VexaTest::gpu0();
    options.activation = [](const Expression &y) { return y.relu(); };
    return options;
}

// The position in this list is the number of spatial axes minus one. The refusal test uses it to
// pick shapes and messages and to size the axes, so the order must not change. The list is built
// once, and the returned reference stays valid between calls.
const std::vector<Twin> &twins() {
    static const std::vector<Twin> all{
        {"Convolution1d",
         [](bool b, uint32_t g, std::vector<Axis> a, Vexa::LayerEquationCompiler c) {
             return Vexa::buildConvolution1dExpression(optionsOf<ConvolutionSpatial1d>(b, g, a), c);
         }},
        {"Convolution2d",
         [](bool b, uint32_t g, std::vector<Axis> a, Vexa::LayerEquationCompiler c) {
             return Vexa::buildConvolution2dExpression(optionsOf<ConvolutionSpatial2d>(b, g, a), c);
         }},
        {"Convolution3d",
         [](bool b, uint32_t g, std::vector<Axis> a, Vexa::LayerEquationCompiler c) {
             return Vexa::buildConvolution3dExpression(optionsOf<ConvolutionSpatial3d>(b, g, a), c);
         }},
    };
    return all;
}

TEST(ConvolutionExpressions, GroupedConvolutionWithBiasAndActivationMatchesTheHost) {
    Stream stream(0);
    // Per twin: input and filter extents, and a geometry with stride, dilation and padding.
    struct Case {
        // Index into twins(); it must agree with the number of axes and extents given in the same
        // case.
        size_t twin;
        std::vector<uint64_t> xDims, wDims;
        std::vector<Axis> axes;
        // Written out by hand, so that the reference's own shape formula is checked too and not
        // only the device result.
        std::vector<uint64_t> expected;
    };
    // In the second case, width 6 with filter 2, dilation 2 and one trailing pad gives (6 + 1 - 2
    // - 1) / 1 + 1 = 5. In the third, (9 + 1 - 4 - 1) / 2 + 1 = 3, where the division drops a
    // remainder. Unequal padding before and after would expose a swap of the two.
    const std::vector<Case> cases{
        {1, {2, 4, 5, 5}, {6, 2, 3, 3}, {{}, {}}, {2, 6, 3, 3}},
        {1, {1, 4, 7, 6}, {4, 2, 3, 2}, {{2, 1, 1, 1}, {1, 2, 0, 1}}, {1, 4, 4, 5}},
        {0, {2, 4, 9}, {6, 2, 3}, {{2, 2, 1, 0}}, {2, 6, 3}},
        {2, {1, 2, 4, 5, 3}, {4, 1, 2, 3, 1}, {{1, 1, 0, 0}, {2, 1, 1, 1}, {1, 1, 1, 0}}, {1, 4, 3, 3, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(twins()[c.twin].name);
        const std::vector<float> x = pattern(product(c.xDims, 0)), w = pattern(product(c.wDims, 0), 1),
                                 bias = pattern(c.wDims[0], 2);
        // Two groups are used for all cases, and the reference below gets the same number. The
        // filters' channel extent is therefore half the input channels, such as 2 for 4.
        const DynamicExpression expression =
            twins()[c.twin].build(true, 2, c.axes, Vexa::defaultLayerEquationCompiler());
        const DynamicExpressionBuild build = expression.build(
            {{"feature_input", fp32(c.xDims, x)}, {"weights", fp32(c.wDims, w)}, {"biases", fp32({c.wDims[0]}, bias)}}, {},
            stream);
        std::vector<uint64_t> outDims;
        const std::vector<float> expected = hostConvolution(x, c.xDims, w, c.wDims, bias, c.axes, 2, outDims);
        // Stops the test if the shapes disagree, because a comparison of elements would mean
        // nothing then.
        ASSERT_EQ(outDims, c.expected);
        const std::vector<float> y = runPrimary(build, stream);
        // The loop indexes `expected` by the size of `y`, so a difference in length has to end the
        // test first.
        ASSERT_EQ(y.size(), expected.size());
        // The device result may differ slightly from the reference, which accumulates in double,
        // so values are compared within a tolerance.
        for (size_t i = 0; i < y.size(); ++i)
            EXPECT_NEAR(y[i], expected[i], 1e-4) << i;
    }
}

TEST(ConvolutionExpressions, RefusalsComeBeforeCompilation) {
    Stream stream(0);
    // Shapes per twin (x, w) that fit the default geometry; each case bends one thing.
    const std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> shapes{
        {{2, 4, 5}, {6, 2, 3}}, {{2, 4, 5, 5}, {6, 2, 3, 3}}, {{2, 4, 5, 5, 5}, {6, 2, 3, 3, 3}}};
    struct Case {
        // Receives a valid setup by reference and spoils one part of it. The twin index is there
        // for changes whose shape depends on the number of axes.
        std::function<void(std::vector<Axis> &, uint32_t &, TensorMap &, TensorMap &, size_t twin)> bend;
        std::vector<std::string> messages;  // per twin
    };
    // The contents are left unset, which is enough because these builds are refused before any
    // value matters.
    const auto tensorOf = [](std::vector<uint64_t> dims) { return Tensor(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, dims)); };
    // With 3 groups, weights of 2 channels per group would need 6 input channels, but the input
    // has 4. Dilation 3 spreads a filter of 3 over 2 x 3 + 1 = 7 positions, more than the 5
    // available. The front and back axes are bent separately because the 3-D messages name the
    // axis; with one axis both are the same element.
    const std::vector<Case> cases{
        {[](auto &, uint32_t &groups, auto &, auto &, size_t) { groups = 3; },
         {"Convolution1d grouped channel geometry is invalid.", "Convolution2d grouped channel geometry is invalid.",
          "Convolution3d grouped channel geometry is invalid."}},
        {[&](auto &, auto &, TensorMap &in, auto &, size_t) { in["feature_input"] = tensorOf({2, 4}); },
         {"Convolution1d expects feature_input to be 3D NCW.", "Convolution2d expects feature_input to be 4D NCHW.",
          "Convolution3d expects feature_input to be 5D NCDHW."}},
        {[&](auto &, auto &, TensorMap &in, auto &, size_t) { in["weights"] = tensorOf({6, 2}); },
         {"Convolution1d expects weights to be 3D KCW.", "Convolution2d expects weights to be 4D KCRS.",
          "Convolution3d expects weights to be 5D KCDHW."}},
        {[](std::vector<Axis> &axes, auto &, auto &, auto &, size_t) { axes.back().stride = 0; },
         {"conv1d stride must be positive.", "conv2d stride must be positive.", "conv3d stride must be positive."}},
        {[](std::vector<Axis> &axes, auto &, auto &, auto &, size_t) { axes.back().stride = -2; },
         {"conv1d stride must be positive.", "conv2d stride must be positive.", "conv3d stride must be positive."}},
        {[](std::vector<Axis> &axes, auto &, auto &, auto &, size_t) { axes.front().dilation = 0; },
         {"conv1d dilation must be positive.", "conv2d dilation must be positive.", "conv3d dilation must be positive."}},
        {[](std::vector<Axis> &axes, auto &, auto &, auto &, size_t) { axes.front().pre = -1; },
         {"conv1d padding must be non-negative.", "conv2d padding must be non-negative.",
          "conv3d padding must be non-negative."}},
        {[](std::vector<Axis> &axes, auto &, auto &, auto &, size_t) { axes.back().dilation = 3; },
         {"Convolution1d effective filter is larger than the padded input width.",
          "Convolution2d effective filter is larger than the padded input.",
          "Convolution3d effective width filter is larger than the padded input."}},
        {[](std::vector<Axis> &axes, auto &, auto &, auto &, size_t) { axes.front().dilation = 3; },
         {"Convolution1d effective filter is larger than the padded input width.",
          "Convolution2d effective filter is larger than the padded input.",
          "Convolution3d effective depth filter is larger than the padded input."}},
        {[&](auto &, auto &, auto &, TensorMap &out, size_t t) {
             // Extent 5 with filter 3 implies 3 on each spatial axis. The rank, batch and channels
             // are kept right and the last extent becomes 4, so the shape comparison is reached
             // and not the rank check.
             std::vector<uint64_t> dims(t + 3, 3);
             dims[0] = 2, dims[1] = 6, dims.back() = 4;
             out["feature_output"] = tensorOf(dims);
         },
         {"Convolution1d feature_output shape does not match the implied convolution output shape.",
          "Convolution2d feature_output shape does not match the implied convolution output shape.",
          "Convolution3d feature_output shape does not match the implied convolution output shape."}},
        {[&](auto &, auto &, auto &, TensorMap &out, size_t) { out["feature_output"] = tensorOf({2, 6}); },
         {"Convolution1d expects feature_output to be 3D NCW.", "Convolution2d expects feature_output to be 4D NCHW.",
          "Convolution3d expects feature_output to be 5D NCDHW."}},
        {[&](auto &, auto &, TensorMap &in, auto &, size_t) { in["biases"] = tensorOf({6, 1}); },
         {"Convolution1d expects biases to be 1D [K].", "Convolution2d expects biases to be 1D [K].",
          "Convolution3d expects biases to be 1D [K]."}},
        {[&](auto &, auto &, TensorMap &in, auto &, size_t) { in["biases"] = tensorOf({5}); },
         {"Convolution1d bias size must match number of output channels.",
          "Convolution2d bias size must match number of output channels.",
          "Convolution3d bias size must match number of output channels."}},
        {[&](auto &, auto &, TensorMap &in, auto &, size_t) {
             // Keeps the type and the dimensions, so nothing but the placement can cause the
             // refusal.
             in["weights"] = Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                    TensorDescriptor(DataType::FP32, in["weights"].getDimensions()));
         },
         {"Vexa check failed: wTensor.getPlacement() == placement", "Vexa check failed: wTensor.getPlacement() == placement",
          "Vexa check failed: wTensor.getPlacement() == placement"}},
    };
    for (size_t t = 0; t < twins().size(); ++t) {
        for (const Case &c : cases) {
            // Axes, groups and tensors are made afresh for each case, so one bend cannot leak into
            // the next. Unbent they fit together: 4 input channels in 2 groups of 2, 6 filters and
            // 6 biases.
            std::vector<Axis> axes(t + 1);
            uint32_t groups = 2;
            TensorMap inputs{{"feature_input", tensorOf(shapes[t].first)},
                             {"weights", tensorOf(shapes[t].second)},
                             {"biases", tensorOf({6})}};
            TensorMap outputs;
            // Must run before the expression is created, since the axes and groups are passed to
            // it at that point, while the tensors are passed to its build.
            c.bend(axes, groups, inputs, outputs, t);
            RecordingCompiler compiler;
            // Created outside thrownText: even a zero stride must not throw here, and the refusal
            // is expected from the build on the next line.
            const DynamicExpression expression = twins()[t].build(true, groups, axes, compiler.function());
            const std::string text = thrownText([&] { expression.build(inputs, outputs, stream); });
            // Compares only the beginning, so a message may carry further detail after the
            // expected text.
            EXPECT_TRUE(VexaTest::startsWith(text, c.messages[t])) << text;
            // Zero calls to the recording compiler show that the refusal came before compilation
            // began.
            EXPECT_EQ(*compiler.calls, 0) << text;
        }
    }
}

TEST(ConvolutionExpressions, EpilogueReadsTheResultAndItsAuxiliaryInputByName) {
    Stream stream(0);
    Vexa::ConvolutionExpressionOptions<ConvolutionSpatial2d> options;
    options.placement = VexaTest::gpu0();
    // The convolution result is read under a fixed input name, while scale is an input that the
    // caller binds.
    options.epilogue = Expression::input("__convolution_2d_epilogue_input") * Expression::input("scale");
    // Names the epilogue's extra input so that the caller can bind it next to the features and
    // weights, and so that its shape can be checked.
    options.epilogueInputNames = {"scale"};
    const DynamicExpression expression = Vexa::buildConvolution2dExpression(options);
    // A 1x1 filter of weight 2: the output is 2 x * scale.
    const std::vector<float> x = pattern(8);
    // The weights form a 2 x 2 channel matrix with 2 on the diagonal: each output channel is twice
    // the input channel of the same number. No bias is bound and no activation is set, so the
    // expected values need no host convolution.
    const TensorMap inputs{{"feature_input", fp32({1, 2, 2, 2}, x)},
                           {"weights", fp32({2, 2, 1, 1}, {2, 0, 0, 2})},
                           {"scale", fp32({1, 2, 2, 2}, pattern(8, 3))}};
    const std::vector<float> y = runPrimary(expression.build(inputs, {}, stream), stream);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_NEAR(y[i], 2 * x[i] * pattern(8, 3)[i], 1e-5);

    // The same expression that just built successfully now gets 4 scale values for an output of
    // shape {1, 2, 2, 2}, so shapes are checked on each build and the epilogue input is not
    // broadcast.
    TensorMap wrongShape = inputs;
    wrongShape["scale"] = fp32({1, 2, 2, 1}, pattern(4));
    EXPECT_EQ(thrownText([&] { expression.build(wrongShape, {}, stream); }),
              "Convolution2d epilogue auxiliary input 'scale' shape must match the convolution feature output shape.");
}

}  // namespace
