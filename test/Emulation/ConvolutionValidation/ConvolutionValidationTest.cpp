// Convolution result validation: the seeded pattern, the input check, and the exact reference of the
// three convolution kinds (grouped, strided, padded, dilated, 2-D and 3-D, serial and cooperative)
// against a candidate computed on the host.
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/ThrownText.h"
#include "Utilities/Common/HostFunctionCleanupQueue.h"
#include "Utilities/Expression/ConvolutionKernelValidation.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <array>
#include <functional>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;

TensorPlacement gpu() { return TensorPlacement(TensorPlacement::MemDevices::GPU, 0); }

// Work queued on any stream of the device has to finish first, or the copy could read a
// half-written tensor. The size counts four bytes per element, so this is for FP32 tensors only.
std::vector<float> download(const Tensor &t) {
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> out(t.getTotalNumElements());
    EXPECT_EQ(cudaMemcpy(out.data(), t.getMemPtr<void>(), out.size() * 4, cudaMemcpyDefault), cudaSuccess);
    return out;
}
void upload(Tensor &t, const std::vector<float> &values) {
    EXPECT_EQ(cudaMemcpy(t.getMemPtr<void>(), values.data(), values.size() * 4, cudaMemcpyDefault), cudaSuccess);
}

/// A convolution geometry in NCDHW / KCTRS with depth 1 for 2-D.
struct Geometry {
    uint64_t N, C, K, G, D, H, W, T, R, S;
    std::array<int, 3> stride, pad, dilation;
    bool threeD;
    // For the height of the grouped geometry below this is (7 + 2 * 1 - 1 * (3 - 1) - 1) / 2 + 1 =
    // 4, and for its width (6 + 2 * 1 - 2 * (2 - 1) - 1) / 1 + 1 = 6. The arithmetic is unsigned,
    // so the dilated filter has to fit into the padded input.
    uint64_t out(int axis) const {
        const uint64_t in[3] = {D, H, W}, f[3] = {T, R, S};
        return (in[axis] + 2 * pad[axis] - dilation[axis] * (f[axis] - 1) - 1) / stride[axis] + 1;
    }
    // A 2-D tensor has no depth dimension and gets rank 4. The index arithmetic of the host loop
    // still works, because a depth of 1 contributes a factor of 1 and an index of 0.
    std::vector<uint64_t> dims(uint64_t a, uint64_t b, uint64_t d, uint64_t h, uint64_t w) const {
        return threeD ? std::vector<uint64_t>{a, b, d, h, w} : std::vector<uint64_t>{a, b, h, w};
    }
    std::vector<uint64_t> x() const { return dims(N, C, D, H, W); }
    // A filter sees only the input channels of its own group, so its second dimension is C / G and
    // not C.
    std::vector<uint64_t> w() const { return dims(K, C / G, T, R, S); }
    std::vector<uint64_t> y() const { return dims(N, K, out(0), out(1), out(2)); }
    ConvolutionKernelValidationSpec spec(ConvolutionKernelValidationKind kind) const {
        ConvolutionKernelValidationSpec s;
        s.kind = kind;
        s.three_dimensional = threeD;
        s.groups = G;
        for (int a = 0; a < 3; ++a)
            s.stride[a] = stride[a], s.padding[a] = pad[a], s.dilation[a] = dilation[a];
        return s;
    }
};

/// The host convolution: calls term(xIndex, wIndex, yIndex) for every contributing product.
void forEachProduct(const Geometry &g, const std::function<void(uint64_t, uint64_t, uint64_t)> &term) {
    // cg and kg are the input and output channels of one group. The geometry must have C and K
    // divisible by G.
    const uint64_t Do = g.out(0), Ho = g.out(1), Wo = g.out(2), cg = g.C / g.G, kg = g.K / g.G;
    for (uint64_t n = 0; n < g.N; ++n)
        for (uint64_t k = 0; k < g.K; ++k)
            for (uint64_t od = 0; od < Do; ++od)
                for (uint64_t oh = 0; oh < Ho; ++oh)
                    for (uint64_t ow = 0; ow < Wo; ++ow)
                        for (uint64_t c = 0; c < cg; ++c)
                            for (uint64_t t = 0; t < g.T; ++t)
                                for (uint64_t r = 0; r < g.R; ++r)
                                    for (uint64_t s = 0; s < g.S; ++s) {
                                        // Input positions are signed because padding moves them
                                        // below zero. With padding 1, output row 0 and filter row
                                        // 0 give 0 * 2 + 0 * 1 - 1 = -1, a padded row. Padding
                                        // counts as zero, so the product is skipped.
                                        const int64_t id = int64_t(od * g.stride[0] + t * g.dilation[0]) - g.pad[0];
                                        const int64_t ih = int64_t(oh * g.stride[1] + r * g.dilation[1]) - g.pad[1];
                                        const int64_t iw = int64_t(ow * g.stride[2] + s * g.dilation[2]) - g.pad[2];
                                        if (id < 0 || ih < 0 || iw < 0 || id >= int64_t(g.D) || ih >= int64_t(g.H) ||
                                            iw >= int64_t(g.W))
                                            continue;
                                        // Output channel k belongs to group k / kg, whose input
                                        // channels start at that group times cg. In the grouped
                                        // geometry, with cg = 2 and kg = 3, channel k = 4 is in
                                        // group 1 and c = 1 means input channel 3.
                                        const uint64_t ci = (k / kg) * cg + c;
                                        // The three indices are row-major offsets into x, w and y.
                                        // The input offset uses the absolute channel ci, the
                                        // filter offset the channel c within the group.
                                        term((((n * g.C + ci) * g.D + id) * g.H + ih) * g.W + iw,
                                             (((k * cg + c) * g.T + t) * g.R + r) * g.S + s,
                                             (((n * g.K + k) * Do + od) * Ho + oh) * Wo + ow);
                                    }
}

class ConvolutionValidationTest : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(cudaSetDevice(0), cudaSuccess); }
    // Host clean-ups queued by this test's work finish before the next test starts.
    void TearDown() override { HostFunctionCleanupQueue::instance().waitForEmpty(); }
    Stream stream{0};

    /// Fills both operands, computes the kind's result on the host into the third tensor, validates
    /// it, then spoils one element and validates again.
    void checkKind(const Geometry &g, ConvolutionKernelValidationKind kind) {
        Tensor x(gpu(), TensorDescriptor(DataType::FP32, g.x())), w(gpu(), TensorDescriptor(DataType::FP32, g.w()));
        Tensor y(gpu(), TensorDescriptor(DataType::FP32, g.y()));
        // One bilinear form serves all three kinds: two of x, w and y are the operands and the
        // third collects the products. The operand order matters, since the filter is the left
        // operand for BackwardData but the input is for BackwardFilter.
        Tensor *lhs, *rhs, *out;
        if (kind == ConvolutionKernelValidationKind::Forward)
            lhs = &x, rhs = &w, out = &y;
        else if (kind == ConvolutionKernelValidationKind::BackwardData)
            lhs = &w, rhs = &y, out = &x;
        else
            lhs = &x, rhs = &y, out = &w;
        // Different seeds keep the two operands from carrying the same sign pattern.
        fillConvolutionKernelValidationTensor(*lhs, 11, stream);
        fillConvolutionKernelValidationTensor(*rhs, 12, stream);
        const std::vector<float> a = download(*lhs), b = download(*rhs);
        // Fill values are plus or minus 1/16, so each product is plus or minus 1/256 and each sum
        // a small multiple of 1/256. Such sums are exact in double and stay exact when narrowed to
        // float, which is what allows a tolerance of zero.
        std::vector<double> result(out->getTotalNumElements(), 0.0);
        forEachProduct(g, [&](uint64_t xi, uint64_t wi, uint64_t yi) {
            if (kind == ConvolutionKernelValidationKind::Forward)
                result[yi] += double(a[xi]) * b[wi];
            else if (kind == ConvolutionKernelValidationKind::BackwardData)
                result[xi] += double(a[wi]) * b[yi];
            else
                result[wi] += double(a[xi]) * b[yi];
        });
        std::vector<float> candidate(result.begin(), result.end());
        upload(*out, candidate);
        const ConvolutionKernelValidationResult good =
            validateConvolutionKernelOutput(*lhs, *rhs, *out, g.spec(kind), stream);
        EXPECT_TRUE(good.passed) << describeConvolutionKernelValidationFailure(good);
        EXPECT_EQ(good.checked_elements, candidate.size());
        // This is 1/512, half of the 1/256 step between possible sums, so it differs from the
        // right result whatever that is. Only this element may then be reported, and its index is
        // the flat offset into the output.
        candidate[3] = 0.001953125f;  // an element the candidate never wrote
        upload(*out, candidate);
        const ConvolutionKernelValidationResult bad = validateConvolutionKernelOutput(*lhs, *rhs, *out, g.spec(kind), stream);
        EXPECT_FALSE(bad.passed);
        EXPECT_EQ(bad.bad_elements, 1u);
        EXPECT_EQ(bad.first_bad_index, 3u);
        EXPECT_EQ(bad.actual, 0.001953125f);
        EXPECT_EQ(bad.tolerance, 0.0f);
    }
};

TEST_F(ConvolutionValidationTest, PatternIsSeededFoldedAndCheckedForChanges) {
    Tensor a(gpu(), TensorDescriptor(DataType::FP32, {16})), b(gpu(), TensorDescriptor(DataType::FP32, {16}));
    fillConvolutionKernelValidationTensor(a, 0, stream);
    // The upper and lower 32-bit halves of this seed are both 1, and their xor is 0. The test
    // requires the same values as seed 0, so seeds that differ as 64-bit numbers can still share a
    // pattern.
    fillConvolutionKernelValidationTensor(b, 0x100000001ull, stream);
    const std::vector<float> values = download(a);
    EXPECT_EQ(values, download(b));
    // One character per element fixes the sign sequence of seed 0, so a change to the generator is
    // noticed even if both fills change alike.
    const char *signs = "----+-+++-+--++-";
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(values[i], signs[i] == '+' ? 0.0625f : -0.0625f) << i;
    EXPECT_TRUE(validateConvolutionKernelValidationInputUnchanged(a, 0, stream).passed);
    // Zeros match neither sign, so all 16 elements are wrong and each by exactly 0.0625.
    upload(a, std::vector<float>(16, 0.0f));
    const ConvolutionKernelValidationResult changed = validateConvolutionKernelValidationInputUnchanged(a, 0, stream);
    EXPECT_EQ(changed.bad_elements, 16u);
    EXPECT_EQ(changed.max_abs_error, 0.0625f);
    EXPECT_TRUE(VexaTest::startsWith(describeConvolutionKernelValidationFailure(changed), "bad_elements=16/16 first_bad_index="));
}

TEST_F(ConvolutionValidationTest, ExactReferenceOfEveryKindAndShape) {
    using Kind = ConvolutionKernelValidationKind;
    // Grouped, strided, padded and dilated 2-D; 3-D; a reduction over 512 products (cooperative).
    const Geometry grouped{2, 4, 6, 2, 1, 7, 6, 1, 3, 2, {1, 2, 1}, {0, 1, 1}, {1, 1, 2}, false};
    // Its output is 3 by 3 by 4: the depth is strided and padded, the height neither, the width
    // padded only. A mix-up of two axes therefore changes the result or its shape.
    const Geometry volumetric{1, 2, 2, 1, 4, 4, 3, 2, 2, 2, {2, 1, 1}, {1, 0, 1}, {1, 1, 1}, true};
    // Each forward output sums 16 channels times 36 filter positions, which is 576 products. The
    // backward kinds sum far fewer here, at most 18 for the data and 9 for the filter.
    const Geometry long_{1, 16, 2, 1, 1, 8, 8, 1, 6, 6, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, false};
    for (const Geometry *g : {&grouped, &volumetric, &long_})
        for (Kind kind : {Kind::Forward, Kind::BackwardData, Kind::BackwardFilter}) {
            // C is 4, 2 and 16 in the three geometries, so it is enough to identify the failing
            // one in the trace.
            SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " C=" + std::to_string(g->C));
            checkKind(*g, kind);
        }
}

TEST_F(ConvolutionValidationTest, RefusesBadGeometryAndUnknownKinds) {
    const Geometry g{1, 2, 2, 1, 1, 4, 4, 1, 3, 3, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, false};
    Tensor x(gpu(), TensorDescriptor(DataType::FP32, g.x())), w(gpu(), TensorDescriptor(DataType::FP32, g.w()));
    Tensor y(gpu(), TensorDescriptor(DataType::FP32, g.y()));
    // Every case starts from the valid spec or output and changes one thing, so the message shows
    // which check refused it. The operands are never filled, because a refusal must come before
    // their contents matter.
    auto validate = [&](ConvolutionKernelValidationSpec spec, const Tensor &output) {
        return thrownText([&] { validateConvolutionKernelOutput(x, w, output, spec, stream); });
    };
    // The depth stride has no effect on a 2-D result, yet a zero there is refused like one on any
    // other axis.
    ConvolutionKernelValidationSpec depthStride = g.spec(ConvolutionKernelValidationKind::Forward);
    depthStride.stride[0] = 0;
    EXPECT_EQ(validate(depthStride, y), "Convolution kernel validation received invalid stride/dilation/padding/groups geometry.");
    ConvolutionKernelValidationSpec unknown = g.spec(ConvolutionKernelValidationKind::Forward);
    unknown.kind = static_cast<ConvolutionKernelValidationKind>(3);
    EXPECT_EQ(validate(unknown, y), "Convolution kernel validation received an unknown validation kind.");
    ConvolutionKernelValidationSpec grouped = g.spec(ConvolutionKernelValidationKind::Forward);
    // The filter was made for one group and has 2 input channels; with two groups and C = 2 it
    // would need 1.
    grouped.groups = 2;
    EXPECT_EQ(validate(grouped, y), "Convolution forward validation tensors have inconsistent grouped channel geometry.");
    ConvolutionKernelValidationSpec threeD = g.spec(ConvolutionKernelValidationKind::Forward);
    // The tensors have rank 4, while a 3-D geometry calls for rank 5.
    threeD.three_dimensional = true;
    EXPECT_EQ(validate(threeD, y), "Convolution kernel validation tensor ranks do not match the convolution geometry.");
    // The shape is the right one for the output, so the element type is the only reason left to
    // refuse it.
    Tensor ints(gpu(), TensorDescriptor(DataType::INT32, g.y()));
    EXPECT_EQ(validate(g.spec(ConvolutionKernelValidationKind::Forward), ints),
              "Convolution kernel validation does not support validation output dtype int32.");
}

}  // namespace
