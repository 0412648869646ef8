// Convolution graphs of the emulated graph library: forward, backward data and backward filter in 2-D
// and 3-D with padding, stride, dilation and groups, channel-first and channel-last layouts, against a
// direct host loop in double, and bit for bit between the library product and the convolutions' own
// chains of multiply-adds.
#include "FrontendTestSupport.h"

#include <VexaEmulation/TestHooks.h>

#include <cmath>
#include <cstring>

using namespace FrontendTest;

namespace {

// Holds one geometry for all three convolution graphs. The group count is not stored: it follows
// as x[1] / w[1], so {2, 6, 8, 5} with {9, 2, 3, 3} means 3 groups of 3 filters each. Both
// divisions must come out even, because forEachTap relies on them.
struct ConvCase {
    const char *name;
    std::vector<int64_t> x, w;  // [N, C, spatial...], [K, C / groups, kernel...]
    // One entry per spatial axis, in the order of the extents after the first two in x and w.
    std::vector<int64_t> pre, post, stride, dilation;
    // Changes the strides only. The extents stay listed as batch, channels, spatial in either
    // layout.
    bool channelsLast;
    fe::DataType_t type;
};

/// Packed strides: row-major, or with channels innermost.
std::vector<int64_t> stridesOf(const std::vector<int64_t> &dims, bool channelsLast) {
    // Axis numbers from outermost to innermost in memory. With channels last, axis 1 goes to the
    // end, so it receives stride 1.
    std::vector<size_t> order;
    order.push_back(0);
    if (!channelsLast) order.push_back(1);
    for (size_t i = 2; i < dims.size(); ++i) order.push_back(i);
    if (channelsLast) order.push_back(1);
    std::vector<int64_t> strides(dims.size());
    int64_t step = 1;
    // Walks from the innermost axis outwards, and `i-- > 0` keeps the unsigned index from
    // wrapping. For {2, 3, 7, 9} the result is {189, 63, 9, 1} channel-first and {189, 1, 27, 3}
    // channel-last, still indexed by the logical axis.
    for (size_t i = order.size(); i-- > 0;) {
        strides[order[i]] = step;
        step *= dims[order[i]];
    }
    return strides;
}

int64_t volume(const std::vector<int64_t> &dims) {
    // Starting at 1 makes the volume of an empty list 1, and a zero extent makes the whole product
    // 0.
    int64_t v = 1;
    for (int64_t d : dims) v *= d;
    return v;
}

/// Linear offset of a multi-index under `strides`.
int64_t at(const std::vector<int64_t> &index, const std::vector<int64_t> &strides) {
    // Index and strides use the same logical axis order, so the caller needs no knowledge of the
    // layout.
    int64_t o = 0;
    for (size_t i = 0; i < index.size(); ++i) o += index[i] * strides[i];
    return o;
}

/// Visits every (output position, filter tap) pair of the convolution with the input position it reads.
template <typename Visit>
void forEachTap(const ConvCase &c, const std::vector<int64_t> &y, Visit visit) {
    const size_t spatial = c.x.size() - 2;
    // Both counts come from the extents. With x[1] = 6, w[1] = 2 and w[0] = 9 there are 3 groups,
    // and each produces 3 output channels.
    const int64_t groups = c.x[1] / c.w[1], kPerGroup = c.w[0] / groups;
    std::vector<int64_t> yi(y.size()), wi(c.w.size()), xi(c.x.size());
    // Counts the output positions in logical row-major order and splits the counter into an index,
    // last axis first. This order is independent of the memory layout, which comes in only when
    // the visitor applies its strides.
    for (int64_t linear = 0; linear < volume(y); ++linear) {
        int64_t rest = linear;
        for (size_t a = y.size(); a-- > 0;) {
            yi[a] = rest % y[a];
            rest /= y[a];
        }
        // Integer division finds the group of an output channel: with 3 filters per group, channel
        // 4 belongs to group 1.
        const int64_t group = yi[1] / kPerGroup;
        // Axis 0 of the filter is left out of the count because the output channel already fixes
        // which filter applies. A {5, 8, 1, 1} filter therefore has 8 taps per output position,
        // not 40.
        for (int64_t tapLinear = 0; tapLinear < volume(std::vector<int64_t>(c.w.begin() + 1, c.w.end())); ++tapLinear) {
            int64_t r = tapLinear;
            for (size_t a = c.w.size(); a-- > 1;) {
                wi[a] = r % c.w[a];
                r /= c.w[a];
            }
            wi[0] = yi[1];
            xi[0] = yi[0];
            // A filter sees only its own group's input channels: group 1 with 2 channels per group
            // reads input channels 2 and 3.
            xi[1] = group * c.w[1] + wi[1];
            bool inside = true;
            for (size_t s = 0; s < spatial; ++s) {
                // With stride 2, leading padding 2 and dilation 2, output position 0 reads inputs
                // -2, 0 and 2 through taps 0, 1 and 2. The arithmetic has to be signed so that
                // positions in the leading padding come out negative.
                xi[2 + s] = yi[2 + s] * c.stride[s] - c.pre[s] + wi[2 + s] * c.dilation[s];
                inside = inside && xi[2 + s] >= 0 && xi[2 + s] < c.x[2 + s];
            }
            // Taps that land in the padding are skipped. They would read zero, so the forward sum
            // is unchanged, and neither gradient receives a share from them.
            if (inside) visit(yi, wi, xi);
        }
    }
}

/// The output extents of a convolution case.
std::vector<int64_t> outputDims(const ConvCase &c) {
    std::vector<int64_t> y{c.x[0], c.w[0]};
    // The bound is written as `s + 2 <` to avoid an unsigned subtraction. For extent 11, padding 2
    // and 0 + 1, kernel 3, dilation 2 and stride 2, the next line gives (11 + 2 + 1 - 4 - 1) / 2 +
    // 1 = 5, with the division rounding down.
    for (size_t s = 0; s + 2 < c.x.size(); ++s)
        y.push_back((c.x[2 + s] + c.pre[s] + c.post[s] - c.dilation[s] * (c.w[2 + s] - 1) - 1) / c.stride[s] + 1);
    return y;
}

/// Which of a convolution's three graphs to run.
enum class Direction { Forward, BackwardData, BackwardFilter };

// Shared by the reference test and the bit-for-bit test, so both build and run their graphs in
// exactly the same way.
class ConvolutionFixture : public HandleFixture {
protected:
    /// Runs the one-node graph of `direction` for case `c`: the forward reads x and w into y, the
    /// data gradient dy and w into dx, the filter gradient dy and x into dw.
    void execute(const ConvCase &c, Direction direction, const DeviceBuffer &x, const DeviceBuffer &w, const DeviceBuffer &dy,
                 const DeviceBuffer &result) {
        const std::vector<int64_t> y = outputDims(c);
        const auto xs = stridesOf(c.x, c.channelsLast), ws = stridesOf(c.w, c.channelsLast), ys = stridesOf(y, c.channelsLast);
        fe::graph::Graph graph;
        // The tensors are stored in the case's type while the arithmetic is requested in fp32,
        // also for the fp16 and bf16 cases.
        graph.set_io_data_type(c.type).set_compute_data_type(fe::DataType_t::FLOAT);
        // The uids given here are the keys of the variant pack below: 1 and 2 for the two inputs,
        // 3 for the result in every direction.
        auto tensor = [&](const char *name, const std::vector<int64_t> &dims, const std::vector<int64_t> &strides, int64_t uid) {
            return graph.tensor(fe::graph::Tensor_attributes().set_name(name).set_dim(dims).set_stride(strides).set_uid(uid));
        };
        fe::graph::TensorPointer out;
        std::unordered_map<int64_t, void *> pack;
        if (direction == Direction::Forward) {
            // The output's extents and strides are left for the graph to infer. The extents are
            // checked after prepare, and an inferred layout other than the one in `ys` would show
            // up in the reference test's comparison.
            out = graph.conv_fprop(tensor("X", c.x, xs, 1), tensor("W", c.w, ws, 2),
                                   fe::graph::Conv_fprop_attributes().set_pre_padding(c.pre).set_post_padding(c.post).set_stride(c.stride).set_dilation(c.dilation));
            pack = {{1, x.get()}, {2, w.get()}, {3, result.get()}};
        } else if (direction == Direction::BackwardData) {
            out = graph.conv_dgrad(tensor("DY", y, ys, 1), tensor("W", c.w, ws, 2),
                                   fe::graph::Conv_dgrad_attributes().set_pre_padding(c.pre).set_post_padding(c.post).set_stride(c.stride).set_dilation(c.dilation));
            // The input extents must be given, because a strided convolution does not determine
            // them from dy: with stride 2, kernel 3, dilation 2 and total padding 3, inputs of 10
            // and of 11 both produce 5 outputs.
            out->set_dim(c.x).set_stride(xs);
            pack = {{1, dy.get()}, {2, w.get()}, {3, result.get()}};
        } else {
            out = graph.conv_wgrad(tensor("DY", y, ys, 1), tensor("X", c.x, xs, 2),
                                   fe::graph::Conv_wgrad_attributes().set_pre_padding(c.pre).set_post_padding(c.post).set_stride(c.stride).set_dilation(c.dilation));
            // The filter's shape is just as ambiguous: over an input of 10 with one padded element
            // and stride 3, kernels of 1 and of 2 both produce 4 outputs. The group count is also
            // carried only by these extents.
            out->set_dim(c.w).set_stride(ws);
            pack = {{1, dy.get()}, {2, x.get()}, {3, result.get()}};
        }
        out->set_output(true).set_uid(3);
        // An ASSERT inside a helper returns from that helper alone, so this wrapper is what stops
        // execute after a failed preparation.
        ASSERT_NO_FATAL_FAILURE(prepare(graph));
        if (direction == Direction::Forward) EXPECT_EQ(out->get_dim(), y);
        // Converts bytes to fp32 elements. The extra element covers a remainder and keeps the
        // buffer from being empty: 10 bytes become 3 floats.
        DeviceBuffer workspace(fe::DataType_t::FLOAT, graph.get_workspace_size() / 4 + 1);
        ASSERT_TRUE(graph.execute(handle, pack, workspace.get()).is_good());
        // Comes before the return because the workspace is local to this function and the callers
        // download the result next.
        synchronize();
    }
};

class FrontendConvolution : public ConvolutionFixture, public ::testing::WithParamInterface<ConvCase> {};

// A convolution is linear in x and in w, so the same (output, tap, input) triples serve all three
// directions. One walk over the taps fills the forward reference and both gradients, and each
// graph is then compared with its own.
TEST_P(FrontendConvolution, ForwardAndBothGradientsMatchTheHostLoop) {
    const ConvCase c = GetParam();
    const std::vector<int64_t> y = outputDims(c);
    const auto xs = stridesOf(c.x, c.channelsLast), ws = stridesOf(c.w, c.channelsLast), ys = stridesOf(y, c.channelsLast);
    std::mt19937 random(11);
    auto x = randomValues(random, volume(c.x), c.type), w = randomValues(random, volume(c.w), c.type),
         dy = randomValues(random, volume(y), c.type);

    // Laid out like the device buffers, through the same strides, so downloaded elements can be
    // compared index by index.
    std::vector<double> yRef(volume(y), 0.0), dxRef(volume(c.x), 0.0), dwRef(volume(c.w), 0.0);
    forEachTap(c, y, [&](const auto &yi, const auto &wi, const auto &xi) {
        yRef[at(yi, ys)] += x[at(xi, xs)] * w[at(wi, ws)];
        dxRef[at(xi, xs)] += dy[at(yi, ys)] * w[at(wi, ws)];
        dwRef[at(wi, ws)] += dy[at(yi, ys)] * x[at(xi, xs)];
    });

    DeviceBuffer dX(c.type, volume(c.x)), dW(c.type, volume(c.w)), dY(c.type, volume(y)), dOut(c.type, volume(y)),
        dDx(c.type, volume(c.x)), dDw(c.type, volume(c.w));
    dX.upload(x);
    dW.upload(w);
    dY.upload(dy);

    // The allowed error grows as the storage type loses precision: fp32, then fp16, then bf16.
    const double tol = c.type == fe::DataType_t::FLOAT ? 1e-4 : c.type == fe::DataType_t::HALF ? 4e-3 : 3e-2;
    // Holds references to the buffers and vectors above, so those must outlive the table.
    const struct {
        Direction direction;
        const DeviceBuffer &buffer;
        const std::vector<double> &reference;
        const char *what;
    } checks[] = {{Direction::Forward, dOut, yRef, "fprop"}, {Direction::BackwardData, dDx, dxRef, "dgrad"}, {Direction::BackwardFilter, dDw, dwRef, "wgrad"}};
    for (const auto &check : checks) {
        ASSERT_NO_FATAL_FAILURE(execute(c, check.direction, dX, dW, dY, check.buffer));
        const auto actual = check.buffer.download();
        // The tolerance is relative to the largest reference value but never below the absolute
        // one. A largest value of 5 allows 5e-4 in fp32, and a reference of all small values still
        // gets 1e-4.
        double scale = 1.0;
        for (double v : check.reference) scale = std::max(scale, std::fabs(v));
        for (size_t i = 0; i < actual.size(); ++i)
            ASSERT_NEAR(actual[i], check.reference[i], tol * scale) << check.what << " element " << i;
    }
}

// Each case's name becomes part of the test name, so GoogleTest needs it unique and made of
// letters, digits or underscores. In volume3d, 2 input channels over 1 filter channel give 2
// groups, and the output is {1, 4, 5, 3, 2}.
INSTANTIATE_TEST_SUITE_P(
    Shapes, FrontendConvolution,
    ::testing::Values(
        ConvCase{"plain3x3", {2, 3, 7, 9}, {4, 3, 3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false, fe::DataType_t::FLOAT},
        ConvCase{"strideDilationAsymmetric", {1, 4, 11, 10}, {6, 4, 3, 2}, {2, 0}, {1, 1}, {2, 3}, {2, 1}, false, fe::DataType_t::FLOAT},
        ConvCase{"groupsChannelsLast", {2, 6, 8, 5}, {9, 2, 3, 3}, {1, 1}, {1, 1}, {2, 1}, {1, 1}, true, fe::DataType_t::HALF},
        ConvCase{"pointwiseBf16", {3, 8, 4, 4}, {5, 8, 1, 1}, {0, 0}, {0, 0}, {1, 1}, {1, 1}, false, fe::DataType_t::BFLOAT16},
        ConvCase{"volume3d", {1, 2, 5, 6, 4}, {4, 1, 3, 2, 3}, {1, 0, 1}, {1, 1, 1}, {1, 2, 1}, {1, 1, 2}, false, fe::DataType_t::FLOAT}),
    [](const ::testing::TestParamInfo<ConvCase> &info) { return std::string(info.param.name); });

// The convolutions compute small products as their own chains of multiply-adds where those give the
// bits of the library product: every direction must give exactly the bits of the library path,
// including the sign of zero sums.
struct ChainCase {
    ConvCase conv;
    bool zeroActivations;  // x and dy all zero: every sum is a sum of signed zeros
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const ChainCase &c, std::ostream *os) { *os << c.conv.name; }

class FrontendConvolutionChains : public ConvolutionFixture, public ::testing::WithParamInterface<ChainCase> {
protected:
    // The switch is global and the test leaves it off if an assertion ends the library run early.
    // Turning it back on here keeps later tests from inheriting that state.
    void TearDown() override {
        VexaEmulation::setFrontendChainedProducts(true);
        ConvolutionFixture::TearDown();
    }
};

TEST_P(FrontendConvolutionChains, EveryDirectionGivesTheBitsOfTheLibraryProduct) {
    const ConvCase c = GetParam().conv;
    const std::vector<int64_t> y = outputDims(c);
    std::mt19937 random(23);
    // A zero bound collapses the range of x and dy to zeros, while w keeps its random values. The
    // products are then zeros whose sign depends on the weight's sign.
    const double activation = GetParam().zeroActivations ? 0.0 : 1.0;
    DeviceBuffer dX(c.type, volume(c.x)), dW(c.type, volume(c.w)), dY(c.type, volume(y));
    dX.upload(randomValues(random, volume(c.x), c.type, -activation, activation));
    dW.upload(randomValues(random, volume(c.w), c.type));
    dY.upload(randomValues(random, volume(y), c.type, -activation, activation));
    const struct {
        Direction direction;
        int64_t volume;
        const char *what;
    } directions[] = {{Direction::Forward, volume(y), "fprop"},
                      {Direction::BackwardData, volume(c.x), "dgrad"},
                      {Direction::BackwardFilter, volume(c.w), "wgrad"}};
    for (const auto &d : directions) {
        // Indexed by the switch itself: element 0 is the library product, element 1 the chains.
        std::vector<double> results[2];
        for (bool chained : {false, true}) {
            // Set before execute, which builds a fresh graph on each call, so the setting holds
            // for the build as well as for the run.
            VexaEmulation::setFrontendChainedProducts(chained);
            DeviceBuffer out(c.type, d.volume);
            ASSERT_NO_FATAL_FAILURE(execute(c, d.direction, dX, dW, dY, out));
            results[chained] = out.download();
        }
        // Compares bytes because == would accept +0 against -0. Widening to double is exact and
        // keeps the sign of a zero, so a difference in the stored results survives the download.
        for (size_t i = 0; i < results[0].size(); ++i)
            ASSERT_EQ(std::memcmp(&results[0][i], &results[1][i], sizeof(double)), 0)
                << d.what << " element " << i << ": " << results[0][i] << " through the library, " << results[1][i] << " as chains";
    }
}

// The group sizes follow from the extents: groupsOfEight has 8 / 2 = 4 groups for 32 filters,
// groupsOfSixteen has 4 / 2 = 2. In deepColumns one output element sums 48 * 9 = 432 products.
INSTANTIATE_TEST_SUITE_P(
    Shapes, FrontendConvolutionChains,
    ::testing::Values(
        // The small CNN's layer: 16 filters of 3x3 over one 8x8 channel, same padding.
        ChainCase{{"smallCnnBatch32", {32, 1, 8, 8}, {16, 1, 3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false, fe::DataType_t::FLOAT}, false},
        ChainCase{{"smallCnnBatch1", {1, 1, 8, 8}, {16, 1, 3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false, fe::DataType_t::FLOAT}, false},
        ChainCase{{"smallCnnZeros", {32, 1, 8, 8}, {16, 1, 3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false, fe::DataType_t::FLOAT}, true},
        ChainCase{{"smallCnnFp16", {32, 1, 8, 8}, {16, 1, 3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false, fe::DataType_t::HALF}, false},
        ChainCase{{"channelsStrideChannelsLast", {4, 3, 9, 11}, {20, 3, 3, 3}, {1, 0}, {1, 1}, {2, 1}, {1, 1}, true, fe::DataType_t::FLOAT}, false},
        ChainCase{{"dilationAsymmetric", {2, 4, 10, 10}, {17, 4, 3, 2}, {2, 0}, {1, 1}, {1, 2}, {2, 1}, false, fe::DataType_t::FLOAT}, false},
        // Groups of 8 filters (the filter gradient stays with the library) and of 16.
        ChainCase{{"groupsOfEight", {3, 8, 6, 6}, {32, 2, 3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false, fe::DataType_t::FLOAT}, false},
        ChainCase{{"groupsOfSixteen", {2, 4, 5, 5}, {32, 2, 3, 3}, {0, 1}, {0, 1}, {1, 1}, {1, 1}, false, fe::DataType_t::BFLOAT16}, false},
        ChainCase{{"pointwise", {2, 16, 5, 5}, {24, 16, 1, 1}, {0, 0}, {0, 0}, {1, 1}, {1, 1}, false, fe::DataType_t::FLOAT}, false},
        ChainCase{{"volume3d", {2, 2, 5, 6, 4}, {16, 2, 3, 2, 3}, {1, 0, 1}, {1, 1, 1}, {1, 2, 1}, {1, 1, 2}, false, fe::DataType_t::FLOAT}, false},
        // A forward deeper than one block of the library's product stays with the library.
        ChainCase{{"deepColumns", {2, 48, 6, 6}, {16, 48, 3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false, fe::DataType_t::FLOAT}, false}),
    [](const ::testing::TestParamInfo<ChainCase> &info) { return std::string(info.param.conv.name); });

TEST_F(HandleFixture, ConvolutionGraphsRefuseBadGeometry) {
    struct Case {
        std::vector<int64_t> x, w, padding;
        const char *fragment;
    };
    // Each row breaks one rule: 6 channels do not divide by 4, 5 filters do not split over 6 / 3 =
    // 2 groups, a kernel of 5 exceeds an unpadded input of 2, and one padding value is given for
    // two spatial axes.
    const Case cases[] = {{{1, 6, 8, 8}, {4, 4, 3, 3}, {1, 1}, "not a multiple of filter channels"},
                          {{1, 6, 8, 8}, {5, 3, 3, 3}, {1, 1}, "do not split into 2 groups"},
                          {{1, 2, 2, 2}, {1, 2, 5, 5}, {0, 0}, "filter is larger"},
                          {{1, 2, 8, 8}, {1, 2, 3, 3}, {1}, "padding needs 2 values"}};
    for (const Case &c : cases) {
        fe::graph::Graph graph;
        graph.set_io_data_type(fe::DataType_t::FLOAT);
        auto X = graph.tensor(fe::graph::Tensor_attributes().set_name("X").set_dim(c.x));
        auto W = graph.tensor(fe::graph::Tensor_attributes().set_name("W").set_dim(c.w));
        graph.conv_fprop(X, W, fe::graph::Conv_fprop_attributes().set_padding(c.padding))->set_output(true);
        // Validation alone must detect the problem, before any plan is built or device memory is
        // used.
        const auto status = graph.validate();
        EXPECT_TRUE(status.is_bad()) << c.fragment;
        EXPECT_NE(status.get_message().find(c.fragment), std::string::npos) << status.get_message();
    }
}

}  // namespace
