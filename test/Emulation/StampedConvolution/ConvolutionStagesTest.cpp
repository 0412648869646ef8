// Convolution stages: grouped, strided, padded 2-D and 3-D convolutions and both gradients stamp, run
// on the emulated GPU and match a host reference; strided operands are packed before the library
// reads them; plan uids, node names and selection keys; the refusals of the builders and stamp
// functions; a plan runs only on its stamping stream.
#include "Expression/DedicatedStageStamping/DedicatedStageTestSupport.h"
#include "Expression/FusedEquation/FusedEquationTestSupport.h"

#include "Utilities/Expression/Autodiff/BackwardConstruction.h"
#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/Convolution/ConvolutionBuilders.h"
#include "Utilities/Expression/StampedEquation/Convolution/StampedConvolution.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnConvolution/CudnnConvolutionSelection.h"

#include <VexaEmulation/TestHooks.h>

#include <array>

namespace {

using namespace DedicatedStageTest;
using VexaTest::thrownText;

/// One grouped convolution over N x C x spatial with K filters of C/groups channels; spatial axes
/// outermost first (2 or 3 of them).
struct Geometry {
    // `groups` must divide both `c` and `k`, because the channels and filters per group are plain
    // integer quotients. The order of the fields is the order of the case tables' initialisers.
    uint64_t n, c, k, groups;
    std::vector<uint64_t> in, kernel;
    // One entry per spatial axis in each vector, since the loops index them by the length of `in`.
    // Signed, so that a position in the leading padding can come out negative.
    std::vector<int64_t> stride, dilation, pre, post;

    size_t spatial() const { return in.size(); }
    // Output extent per axis. With 9 elements, padding 1 and 1, kernel 3, dilation 1 and stride 2
    // it is (9 + 1 + 1 - 2 - 1) / 2 + 1 = 5. The sum is unsigned, so the dilated kernel has to fit
    // into the padded input or it wraps.
    std::vector<uint64_t> out() const {
        std::vector<uint64_t> o;
        for (size_t a = 0; a < spatial(); ++a)
            o.push_back((in[a] + pre[a] + post[a] - dilation[a] * (kernel[a] - 1) - 1) / stride[a] + 1);
        return o;
    }
    std::vector<uint64_t> xDims() const { return concat({n, c}, in); }
    // A filter sees one group's channels: c = 4, k = 6 and groups = 2 give [6, 2, ...].
    std::vector<uint64_t> wDims() const { return concat({k, c / groups}, kernel); }
    std::vector<uint64_t> yDims() const { return concat({n, k}, out()); }
    static std::vector<uint64_t> concat(std::vector<uint64_t> head, const std::vector<uint64_t> &tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }
    static uint64_t product(const std::vector<uint64_t> &v) {
        uint64_t p = 1;
        for (uint64_t e : v) p *= e;
        return p;
    }

    /// Calls visit(xIndex, wIndex, yIndex) for every product term of the convolution.
    template <typename Visit>
    void forEachTerm(Visit &&visit) const {
        const std::vector<uint64_t> o = out();
        // For c = 4, k = 6 and groups = 2 these are 2 channels and 3 filters per group.
        const uint64_t perGroupC = c / groups, perGroupK = k / groups;
        const uint64_t outPlane = product(o), inPlane = product(in), kernelPlane = product(kernel);
        for (uint64_t b = 0; b < n; ++b)
            for (uint64_t f = 0; f < k; ++f)
                for (uint64_t op = 0; op < outPlane; ++op)
                    for (uint64_t ch = 0; ch < perGroupC; ++ch)
                        for (uint64_t kp = 0; kp < kernelPlane; ++kp) {
                            uint64_t opRest = op, kpRest = kp, inIndex = 0;
                            bool inside = true;
                            std::vector<uint64_t> oc(spatial()), kc(spatial());
                            // Splits the flat plane indices into coordinates, last axis first
                            // because it varies fastest. In a 3 x 3 kernel, kp = 5 gives 5 % 3 =
                            // 2, then 5 / 3 = 1, so {1, 2}.
                            for (size_t a = spatial(); a-- > 0;) {
                                oc[a] = opRest % o[a], opRest /= o[a];
                                kc[a] = kpRest % kernel[a], kpRest /= kernel[a];
                            }
                            for (size_t a = 0; a < spatial(); ++a) {
                                // Input coordinate read by this output and kernel coordinate. With
                                // stride 2 and padding 1, the first output and first kernel
                                // element give 0 - 1 + 0 = -1, which lies in the padding.
                                const int64_t position = static_cast<int64_t>(oc[a]) * stride[a] - pre[a] +
                                                         static_cast<int64_t>(kc[a]) * dilation[a];
                                if (position < 0 || position >= static_cast<int64_t>(in[a])) inside = false;
                                // Folds the coordinates back into a row-major index. The clamp to
                                // 0 keeps a negative position from wrapping when cast; such a term
                                // is dropped below anyway.
                                inIndex = inIndex * in[a] + static_cast<uint64_t>(std::max<int64_t>(position, 0));
                            }
                            // Padding is zero, so the term adds nothing to y, and there is no x
                            // element to receive a gradient.
                            if (!inside) continue;
                            // The filter's group selects the input channels. With 3 filters and 2
                            // channels per group, f = 4 is in group 4 / 3 = 1 and reads channels 2
                            // and 3.
                            const uint64_t channel = (f / perGroupK) * perGroupC + ch;
                            // Flat row-major indices into tensors of the shapes xDims(), wDims()
                            // and yDims(). The filter index uses `ch`, the channel within the
                            // group, while x uses the absolute channel.
                            visit((b * c + channel) * inPlane + inIndex, (f * perGroupC + ch) * kernelPlane + kp,
                                  (b * k + f) * outPlane + op);
                        }
    }
};

// Turns a Geometry into the expression under test. Anything but two spatial axes is treated as 3-D
// and reads index 2 of each vector, so the geometry must have three then.
Expression convolutionOf(const Geometry &g, const Expression &x, const Expression &w) {
    if (g.spatial() == 2)
        return Expression::conv2d(x, w,
                                  ConvolutionSpatial2d{static_cast<int32_t>(g.stride[0]), static_cast<int32_t>(g.stride[1]),
                                                       static_cast<int32_t>(g.dilation[0]), static_cast<int32_t>(g.dilation[1]),
                                                       static_cast<int32_t>(g.pre[0]), static_cast<int32_t>(g.post[0]),
                                                       static_cast<int32_t>(g.pre[1]), static_cast<int32_t>(g.post[1])},
                                  std::nullopt, std::nullopt, g.groups);
    // The 3-D descriptor is filled by name, with axis 0 as depth, 1 as height and 2 as width,
    // matching the outermost-first order of Geometry.
    ConvolutionSpatial3d s;
    s.stride_d = g.stride[0], s.stride_h = g.stride[1], s.stride_w = g.stride[2];
    s.dilation_d = g.dilation[0], s.dilation_h = g.dilation[1], s.dilation_w = g.dilation[2];
    s.pre_padding_d = g.pre[0], s.post_padding_d = g.post[0], s.pre_padding_h = g.pre[1];
    s.post_padding_h = g.post[1], s.pre_padding_w = g.pre[2], s.post_padding_w = g.post[2];
    return Expression::conv3d(x, w, s, std::nullopt, std::nullopt, g.groups);
}

// The bound is absolute near zero and relative for large values: 8 * tolerance at an expected 0,
// and 32 * tolerance at 3. A failed ASSERT leaves this helper only, so the calling test goes on to
// its next check.
void expectNear(const std::vector<double> &actual, const std::vector<double> &expected, DataType dtype) {
    // Must come first, as the loop indexes both vectors by the size of `actual`.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], 8 * tolerance(dtype) * (1.0 + std::fabs(expected[i]))) << i;
}

size_t countKind(const StampedExecutionPlan &plan, StampedExecutionStageKind kind) {
    size_t count = 0;
    for (const auto &stage : plan.getStages()) count += stage.kind == kind;
    return count;
}

// One parameter of the suite; `name` becomes the suffix of the test's name, so it must be unique
// and made of characters GoogleTest accepts.
struct ConvolutionCase {
    const char *name;
    Geometry geometry;
    DataType dtype;
};

class ConvolutionStages : public ::testing::TestWithParam<ConvolutionCase> {};

// y = conv(x, w) and its gradients dx, dw for an upstream dy, from one forward and one backward plan.
TEST_P(ConvolutionStages, ForwardAndBothGradientsMatchTheHostReference) {
    const Geometry &g = GetParam().geometry;
    const DataType dtype = GetParam().dtype;
    const std::vector<double> xs = randomValues(Geometry::product(g.xDims()), 11, dtype);
    const std::vector<double> ws = randomValues(Geometry::product(g.wDims()), 12, dtype);
    const std::vector<double> dys = randomValues(Geometry::product(g.yDims()), 13, dtype);
    // Zero-filled, since the reference below accumulates into them.
    std::vector<double> y(dys.size()), dx(xs.size()), dw(ws.size());
    // One walk gives all three references. Each term adds x * w to y, so its derivative adds dy *
    // w to that x element and dy * x to that w element.
    g.forEachTerm([&](uint64_t xi, uint64_t wi, uint64_t yi) {
        y[yi] += xs[xi] * ws[wi];
        dx[xi] += dys[yi] * ws[wi];
        dw[wi] += dys[yi] * xs[xi];
    });
    const Expression x = Expression::input("x"), w = Expression::input("w");
    const PhysicalOutputs forward = VexaTest::outputsOf({{"y", convolutionOf(g, x, w)}});
    const FusedEquation forwardEquation = FusedEquation::compile(forward, 0);
    const Tensor xt = deviceValues(dtype, g.xDims(), xs), wt = deviceValues(dtype, g.wDims(), ws);
    Stream stream(0);
    StampedExecutionPlan plan = forwardEquation.stamp({{"x", xt}, {"w", wt}}, stream);
    // Guards the comparison below: matching values mean little unless the plan really holds a
    // dedicated convolution stage.
    EXPECT_EQ(countKind(plan, StampedExecutionStageKind::Convolution), 1u);
    plan.run();
    expectNear(hostValues(plan.getOutputs().at("y")), y, dtype);

    // Derives the gradients from the forward outputs, with the upstream gradient as an extra input
    // called "dy". The results come back as "x_grad" and "w_grad".
    const PhysicalOutputs backward = buildBackwardOutputs(forward, {"x", "w"}, std::optional<std::string>("dy"),
                                                          InputDimsMap{{"x", g.xDims()}, {"w", g.wDims()}}, false);
    const FusedEquation backwardEquation = FusedEquation::compile(backward, 0);
    StampedExecutionPlan gradients =
        backwardEquation.stamp({{"x", xt}, {"w", wt}, {"dy", deviceValues(dtype, g.yDims(), dys)}}, stream);
    // One backward stage for dx and one for dw.
    EXPECT_EQ(countKind(gradients, StampedExecutionStageKind::ConvolutionBackward), 2u);
    gradients.run();
    expectNear(hostValues(gradients.getOutputs().at("x_grad")), dx, dtype);
    expectNear(hostValues(gradients.getOutputs().at("w_grad")), dw, dtype);
}

// In each geometry the axes differ in stride or padding, and at least one axis has unequal leading
// and trailing padding, so swapped axes or sides change the result. The output planes are 5 x 8, 7
// x 4 and 4 x 3 x 4.
INSTANTIATE_TEST_SUITE_P(
    Geometries, ConvolutionStages,
    ::testing::Values(
        ConvolutionCase{"Grouped2dStridedPadded", {2, 4, 6, 2, {9, 8}, {3, 3}, {2, 1}, {1, 1}, {1, 0}, {1, 2}}, DataType::FP32},
        ConvolutionCase{"Dilated2dHalf", {1, 3, 4, 1, {7, 7}, {3, 2}, {1, 2}, {2, 1}, {2, 0}, {2, 1}}, DataType::FP16},
        ConvolutionCase{"Grouped3d", {1, 4, 4, 2, {4, 5, 5}, {2, 3, 3}, {1, 2, 1}, {1, 1, 1}, {0, 1, 1}, {1, 1, 0}}, DataType::FP32}),
    [](const auto &info) { return std::string(info.param.name); });

// A strided view reaches the convolution through the caller: the stage packs it into a dense copy on
// every run, so a later change of the viewed memory is seen and nothing past the view is read.
TEST(ConvolutionStageOperands, StridedViewsArePackedOnEveryRun) {
    const Geometry g{1, 2, 2, 1, {5, 5}, {3, 3}, {1, 1}, {1, 1}, {0, 0}, {0, 0}};
    const FusedEquation equation =
        FusedEquation::compile(VexaTest::outputsOf({{"y", convolutionOf(g, Expression::input("x"), Expression::input("w"))}}), 0);
    // x is every other plane pair of a [1, 4, 5, 5] tensor: channels 0 and 2.
    std::vector<double> storage = randomValues(4 * 25, 21);
    Tensor full = deviceValues(DataType::FP32, {1, 4, 5, 5}, storage);
    // A channel stride of 50 elements is two planes of 25, so the view's channel 1 starts where
    // channel 2 of `full` does. A dense [1, 2, 5, 5] tensor would have 25 there.
    const Tensor view = full.aliasView({1, 2, 5, 5}, {100, 50, 5, 1}, 0);
    // Without a gap in the view there would be nothing to pack and the test would prove nothing.
    ASSERT_FALSE(view.isDenseContiguous());
    const std::vector<double> ws = randomValues(Geometry::product(g.wDims()), 22);
    Stream stream(0);
    StampedExecutionPlan plan = equation.stamp({{"x", view}, {"w", deviceValues(DataType::FP32, g.wDims(), ws)}}, stream);
    // The plan is stamped once and run twice. Round 1 first overwrites the viewed memory in place,
    // so a copy packed at stamping or kept from round 0 would give the old result.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            storage = randomValues(4 * 25, 23);
            const std::vector<uint8_t> bytes = VexaTest::encodeElements(DataType::FP32, storage);
            ASSERT_EQ(cudaMemcpy(full.getMemPtr<void>(), bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
        }
        std::vector<double> xs;
        // Gathers the reference operand from planes 0 and 2. Reading the storage as if it were
        // dense would bring in plane 1 and fail the comparison.
        for (uint64_t ch : {0, 2})
            for (uint64_t i = 0; i < 25; ++i) xs.push_back(storage[ch * 25 + i]);
        std::vector<double> y(Geometry::product(g.yDims()));
        g.forEachTerm([&](uint64_t xi, uint64_t wi, uint64_t yi) { y[yi] += xs[xi] * ws[wi]; });
        plan.run();
        expectNear(hostValues(plan.getOutputs().at("y")), y, DataType::FP32);
    }
}

// A fresh payload with everything but the group count left at its defaults, so a test can spoil
// one field without touching another's payload.
std::shared_ptr<CompiledConvolution> compiled2d(uint64_t groups = 1) {
    auto compiled = std::make_shared<CompiledConvolution>();
    compiled->geometry.groups = groups;
    return compiled;
}

Tensor fp32(std::vector<uint64_t> dims) { return VexaTest::gpuTensor(DataType::FP32, std::move(dims)); }

// Each call breaks a rule on purpose, and the exact message shows which check refused it.
TEST(ConvolutionBuilders, GeometryAndRankRefusals) {
    Stream stream(0);
    // g = 2, x [8, 6, 32, 32], w [4, 3, 3, 3], y [8, 4, 30, 30] is sound; w [4, 2, 3, 3] is not.
    EXPECT_EQ(thrownText([&] {
                  // Six channels in two groups need filters of 6 / 2 = 3 channels, but w has 2.
                  StampedEquation::buildConvolution(compiled2d(2), fp32({8, 6, 32, 32}), fp32({4, 2, 3, 3}),
                                                    fp32({8, 4, 30, 30}), stream, 0);
              }),
              "buildConvolution received invalid grouped convolution channel geometry.");
    EXPECT_EQ(thrownText([&] {
                  StampedEquation::buildConvolution(nullptr, fp32({1, 1, 3, 3}), fp32({1, 1, 1, 1}), fp32({1, 1, 3, 3}),
                                                    stream, 0);
              }),
              "buildConvolution requires non-null compiled payload.");
    // The payload asks for 3-D while the tensors have rank 4.
    auto threeD = compiled2d();
    threeD->is3d = true;
    EXPECT_EQ(thrownText([&] {
                  StampedEquation::buildConvolution(threeD, fp32({1, 1, 3, 3}), fp32({1, 1, 1, 1}), fp32({1, 1, 3, 3}),
                                                    stream, 0);
              }),
              "buildConvolution expected rank-5 tensors for CONV3D.");
    // Reuses the 3-D payload, now with rank-5 tensors, so that the rank check passes and the zero
    // stride is what gets refused.
    threeD->geometry.stride3dH = 0;
    EXPECT_EQ(thrownText([&] {
                  StampedEquation::buildConvolution(threeD, fp32({1, 1, 3, 3, 3}), fp32({1, 1, 1, 1, 1}),
                                                    fp32({1, 1, 3, 3, 3}), stream, 0);
              }),
              "Conv3D spatial descriptor stride must be positive.");
    CompiledConvolutionGeometry geometry;
    geometry.dilation3dW = 0;
    EXPECT_EQ(thrownText([&] { validateConv3dSpatial(geometry); }), "Conv3D spatial descriptor dilation must be positive.");
    // The dilation is put back to 1 first, so the negative padding is the one fault left.
    geometry.dilation3dW = 1, geometry.postPadding3dD = -1;
    EXPECT_EQ(thrownText([&] { validateConv3dSpatial(geometry); }), "Conv3D spatial descriptor padding must be non-negative.");

    auto backward = std::make_shared<CompiledConvolutionBackward>();
    backward->op = ExprOp::CONV3D_BWD_FILTER;
    EXPECT_EQ(thrownText([&] {
                  StampedEquation::buildConvolutionBackward(backward, fp32({1, 1, 3, 3}), fp32({1, 1, 3, 3}),
                                                            fp32({1, 1, 1, 1}), stream, 0);
              }),
              "buildConvolutionBackward expected rank-5 tensors for CONV3D backward.");
    backward->op = ExprOp::CONV2D_BWD_DATA;
    // Data: first is W [K, C/g, ...], dy [N, K, ...], output dX [N, C, ...].
    EXPECT_EQ(thrownText([&] {
                  // W and dy agree on K = 4, but W has 2 channels per filter and dX has 3.
                  StampedEquation::buildConvolutionBackward(backward, fp32({4, 2, 3, 3}), fp32({1, 4, 3, 3}),
                                                            fp32({1, 3, 5, 5}), stream, 0);
              }),
              "buildConvolutionBackward received invalid grouped dgrad channel geometry.");
    backward->op = ExprOp::CONV2D_BWD_FILTER;
    EXPECT_EQ(thrownText([&] {
                  // The same mismatch seen from the filter side: x has 3 channels and the dW
                  // output 2 per filter.
                  StampedEquation::buildConvolutionBackward(backward, fp32({1, 3, 5, 5}), fp32({1, 4, 3, 3}),
                                                            fp32({4, 2, 3, 3}), stream, 0);
              }),
              "buildConvolutionBackward received invalid grouped wgrad channel geometry.");
    // The filter shape below is now [4, 3, 3, 3], which fits x and dy, so the refusal comes from
    // the op alone.
    backward->op = ExprOp::MATMUL;
    EXPECT_EQ(thrownText([&] {
                  StampedEquation::buildConvolutionBackward(backward, fp32({1, 3, 5, 5}), fp32({1, 4, 3, 3}),
                                                            fp32({4, 3, 3, 3}), stream, 0);
              }),
              "buildConvolutionBackward received unsupported convolution backward op.");
}

// The prepared selection is cached under a key naming the direction and determinism; the stage runs
// only on its stamping stream and reports what it owns.
TEST(ConvolutionBuilders, SelectionKeysOwnershipAndTheStampingStream) {
    // Selections left by earlier tests would spoil the count of 3 below, one for each direction
    // built here.
    clearCudnnFrontendConvolutionSelectionCacheForTests();
    Stream stream(0);
    const Tensor x = fp32({1, 2, 5, 5}), w = fp32({3, 2, 3, 3}), y = fp32({1, 3, 3, 3});
    const auto forward = StampedEquation::buildConvolution(compiled2d(), x, w, y, stream, 0);
    // The op stays at its default, which the builder takes as the data gradient: w and y go in and
    // x is the output.
    auto data = std::make_shared<CompiledConvolutionBackward>();
    const auto dgrad = StampedEquation::buildConvolutionBackward(data, w, y, x, stream, 0);
    auto filter = std::make_shared<CompiledConvolutionBackward>();
    filter->op = ExprOp::CONV2D_BWD_FILTER;
    const auto wgrad = StampedEquation::buildConvolutionBackward(filter, x, y, w, stream, 0);
    EXPECT_EQ(frontendConvolutionSelectionCache().cachedSelectionCount(), 3u);
    // Stride and dilation 1 and no padding, as the payloads above have by default; they take x's 5
    // x 5 plane to y's 3 x 3.
    const std::vector<int64_t> one{1, 1}, zero{0, 0};
    using K = ConvolutionKernelValidationKind;
    // What the builders must have put into their keys. The bindings follow operand order with the
    // output last and flagged, and only the filter gradient is keyed as deterministic. Any
    // difference misses the cache and calls the throwing selector.
    const struct {
        K kind;
        bool deterministic;
        std::vector<FrontendConvolutionAutotuneBinding> bindings;
    } keys[] = {{K::Forward, false, {{kConvolutionActivationUid, x}, {kConvolutionFilterUid, w}, {kConvolutionOutputUid, y, true}}},
                {K::BackwardData, false, {{kConvolutionFilterUid, w}, {kConvolutionOutputUid, y}, {kConvolutionActivationUid, x, true}}},
                {K::BackwardFilter, true, {{kConvolutionActivationUid, x}, {kConvolutionOutputUid, y}, {kConvolutionFilterUid, w, true}}}};
    // Each key is cached: asking again selects nothing.
    for (const auto &key : keys)
        EXPECT_NO_THROW(frontendConvolutionSelectionCache().getOrSelect(
            frontendConvolutionSelectionCacheKey(stream, key.kind, false, 1, DataType::FP32, one, one, zero, zero,
                                                 key.deterministic, key.bindings),
            []() -> CudnnFrontendPlanSelection { throw std::runtime_error("selected again"); }))
            << static_cast<int>(key.kind);
    EXPECT_NE(dgrad->executable->executableId(), wgrad->executable->executableId());

    const StampedConvolution stage(compiled2d(), forward, x, w, y, stream, std::nullopt);
    // The stage has not run yet: it reports no workspace, and the engine of the selection it was
    // built with.
    const ConvolutionOwnershipDiagnostic owned = stage.ownershipDiagnostic();
    EXPECT_EQ(owned.workspaceAddress, nullptr);
    EXPECT_EQ(owned.engineId, forward->executable->selection().engineId());
    // On the same device as `stream`, so the refusals below depend on the stream and not on the
    // device.
    Stream other(0);
    // Tracing covers both refused runs; an empty trace afterwards shows that they were turned away
    // before the emulation recorded any event.
    VexaEmulation::startEventTrace();
    EXPECT_EQ(thrownText([&] { stage.runOn(other); }),
              "StampedConvolution must execute on the same Stream used for stamping because Vexa assigns its "
              "operation-local cuDNN Frontend plan to that stamping execution domain.");
    const StampedConvolutionBackward backwardStage(filter, wgrad, x, y, w, stream, std::nullopt);
    EXPECT_EQ(thrownText([&] { backwardStage.runOn(other); }),
              "StampedConvolutionBackward must execute on the same Stream used for stamping because Vexa assigns its "
              "operation-local cuDNN Frontend plan to that stamping execution domain.");
    EXPECT_TRUE(VexaEmulation::eventTrace().empty());
    VexaEmulation::stopEventTrace();
    EXPECT_EQ(thrownText([&] { StampedConvolution(compiled2d(), nullptr, x, w, y, stream, std::nullopt).run(); }),
              "StampedConvolution missing built convolution payload.");
}

// Walks through the stamping checks by correcting one operand at a time, so each expected message
// also fixes the order of the checks.
TEST(ConvolutionStamping, StampFunctionRefusals) {
    const FusedEquation equation = FusedEquation::compile(
        VexaTest::outputsOf({{"y", Expression::conv2d(Expression::input("x"), Expression::input("w"), ConvolutionSpatial2d{})}}), 0);
    Stream stream(0);
    // `half` has the shape of x, so nothing but its type can be refused.
    Tensor x = fp32({1, 2, 5, 5}), w = fp32({3, 2, 3, 3}), half = VexaTest::gpuTensor(DataType::FP16, {1, 2, 5, 5});
    const auto compiled = compiled2d();
    EXPECT_EQ(thrownText([&] { equation.stampConvolution(nullptr, x, w, std::nullopt, stream); }),
              "stampConvolution requires non-null compiled stage.");
    // Both operands of the wrong type: the input is named first.
    Tensor halfW = VexaTest::gpuTensor(DataType::FP16, {3, 2, 3, 3});
    EXPECT_EQ(thrownText([&] { equation.stampConvolution(compiled, half, halfW, std::nullopt, stream); }),
              "Convolution input tensor dtype does not match the compiled convolution input dtype. Vexa will not "
              "implicitly convert convolution operands during stamping.");
    // The input is right this time, so the check moves on to the filter.
    EXPECT_EQ(thrownText([&] { equation.stampConvolution(compiled, x, halfW, std::nullopt, stream); }),
              "Convolution filter tensor dtype does not match the compiled convolution filter dtype. Vexa will not "
              "implicitly convert convolution parameters during stamping.");
    // [1, 27] holds as many elements as the expected [1, 3, 3, 3]; an equal count is not enough,
    // the dimensions must match.
    EXPECT_EQ(thrownText([&] { equation.stampConvolution(compiled, x, w, fp32({1, 27}), stream); }),
              "Preallocated convolution output tensor dimensions are incompatible with the convolution output shape.");
    EXPECT_EQ(thrownText([&] {
                  equation.stampConvolution(compiled, x, w, VexaTest::gpuTensor(DataType::FP16, {1, 3, 3, 3}), stream);
              }),
              "Preallocated convolution output tensor dtype does not match compiled output dtype.");
    // Wrong in two ways, on the host and FP16. The message names the placement, so placement is
    // checked before the type.
    const Tensor onHost(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP16, {1, 3, 3, 3}));
    EXPECT_EQ(thrownText([&] { equation.stampConvolution(compiled, x, w, onHost, stream); }),
              "Preallocated convolution output tensor placement does not match input placement.");

    // The default op is the data gradient again, so the filter is the first operand and dy the
    // second.
    auto backward = std::make_shared<CompiledConvolutionBackward>();
    Tensor dy = fp32({1, 3, 3, 3});
    EXPECT_EQ(thrownText([&] { equation.stampConvolutionBackward(backward, halfW, dy, std::nullopt, stream); }),
              "Convolution-backward input tensor dtype does not match the compiled input dtype. Vexa will not "
              "implicitly convert convolution operands during stamping.");
    // With a sound filter in front, the half-precision dy is reached and named as the gradient.
    Tensor halfDy = VexaTest::gpuTensor(DataType::FP16, {1, 3, 3, 3});
    EXPECT_EQ(thrownText([&] { equation.stampConvolutionBackward(backward, w, halfDy, std::nullopt, stream); }),
              "Convolution-backward gradient tensor dtype does not match the compiled gradient dtype. Vexa will not "
              "implicitly convert convolution operands during stamping.");
}

}  // namespace
