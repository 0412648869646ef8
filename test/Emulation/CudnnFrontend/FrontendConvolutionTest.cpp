// Convolution graphs of the emulated graph library: forward, backward data and backward filter in 2-D
// and 3-D with padding, stride, dilation and groups, channel-first and channel-last layouts, against a
// direct host loop in double.
#include "FrontendTestSupport.h"

#include <cmath>

using namespace FrontendTest;

namespace {

struct ConvCase {
    const char *name;
    std::vector<int64_t> x, w;  // [N, C, spatial...], [K, C / groups, kernel...]
    std::vector<int64_t> pre, post, stride, dilation;
    bool channelsLast;
    fe::DataType_t type;
};

/// Packed strides: row-major, or with channels innermost.
std::vector<int64_t> stridesOf(const std::vector<int64_t> &dims, bool channelsLast) {
    std::vector<size_t> order;
    order.push_back(0);
    if (!channelsLast) order.push_back(1);
    for (size_t i = 2; i < dims.size(); ++i) order.push_back(i);
    if (channelsLast) order.push_back(1);
    std::vector<int64_t> strides(dims.size());
    int64_t step = 1;
    for (size_t i = order.size(); i-- > 0;) {
        strides[order[i]] = step;
        step *= dims[order[i]];
    }
    return strides;
}

int64_t volume(const std::vector<int64_t> &dims) {
    int64_t v = 1;
    for (int64_t d : dims) v *= d;
    return v;
}

/// Linear offset of a multi-index under `strides`.
int64_t at(const std::vector<int64_t> &index, const std::vector<int64_t> &strides) {
    int64_t o = 0;
    for (size_t i = 0; i < index.size(); ++i) o += index[i] * strides[i];
    return o;
}

/// Visits every (output position, filter tap) pair of the convolution with the input position it reads.
template <typename Visit>
void forEachTap(const ConvCase &c, const std::vector<int64_t> &y, Visit visit) {
    const size_t spatial = c.x.size() - 2;
    const int64_t groups = c.x[1] / c.w[1], kPerGroup = c.w[0] / groups;
    std::vector<int64_t> yi(y.size()), wi(c.w.size()), xi(c.x.size());
    for (int64_t linear = 0; linear < volume(y); ++linear) {
        int64_t rest = linear;
        for (size_t a = y.size(); a-- > 0;) {
            yi[a] = rest % y[a];
            rest /= y[a];
        }
        const int64_t group = yi[1] / kPerGroup;
        for (int64_t tapLinear = 0; tapLinear < volume(std::vector<int64_t>(c.w.begin() + 1, c.w.end())); ++tapLinear) {
            int64_t r = tapLinear;
            for (size_t a = c.w.size(); a-- > 1;) {
                wi[a] = r % c.w[a];
                r /= c.w[a];
            }
            wi[0] = yi[1];
            xi[0] = yi[0];
            xi[1] = group * c.w[1] + wi[1];
            bool inside = true;
            for (size_t s = 0; s < spatial; ++s) {
                xi[2 + s] = yi[2 + s] * c.stride[s] - c.pre[s] + wi[2 + s] * c.dilation[s];
                inside = inside && xi[2 + s] >= 0 && xi[2 + s] < c.x[2 + s];
            }
            if (inside) visit(yi, wi, xi);
        }
    }
}

class FrontendConvolution : public HandleFixture, public ::testing::WithParamInterface<ConvCase> {};

TEST_P(FrontendConvolution, ForwardAndBothGradientsMatchTheHostLoop) {
    const ConvCase c = GetParam();
    const size_t spatial = c.x.size() - 2;
    std::vector<int64_t> y{c.x[0], c.w[0]};
    for (size_t s = 0; s < spatial; ++s)
        y.push_back((c.x[2 + s] + c.pre[s] + c.post[s] - c.dilation[s] * (c.w[2 + s] - 1) - 1) / c.stride[s] + 1);
    const auto xs = stridesOf(c.x, c.channelsLast), ws = stridesOf(c.w, c.channelsLast), ys = stridesOf(y, c.channelsLast);
    std::mt19937 random(11);
    auto x = randomValues(random, volume(c.x), c.type), w = randomValues(random, volume(c.w), c.type),
         dy = randomValues(random, volume(y), c.type);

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

    auto run = [&](int which) {
        fe::graph::Graph graph;
        graph.set_io_data_type(c.type).set_compute_data_type(fe::DataType_t::FLOAT);
        auto tensor = [&](const char *name, const std::vector<int64_t> &dims, const std::vector<int64_t> &strides, int64_t uid) {
            return graph.tensor(fe::graph::Tensor_attributes().set_name(name).set_dim(dims).set_stride(strides).set_uid(uid));
        };
        fe::graph::TensorPointer result;
        std::unordered_map<int64_t, void *> pack;
        if (which == 0) {
            result = graph.conv_fprop(tensor("X", c.x, xs, 1), tensor("W", c.w, ws, 2),
                                      fe::graph::Conv_fprop_attributes().set_pre_padding(c.pre).set_post_padding(c.post).set_stride(c.stride).set_dilation(c.dilation));
            pack = {{1, dX.get()}, {2, dW.get()}, {3, dOut.get()}};
        } else if (which == 1) {
            result = graph.conv_dgrad(tensor("DY", y, ys, 1), tensor("W", c.w, ws, 2),
                                      fe::graph::Conv_dgrad_attributes().set_pre_padding(c.pre).set_post_padding(c.post).set_stride(c.stride).set_dilation(c.dilation));
            result->set_dim(c.x).set_stride(xs);
            pack = {{1, dY.get()}, {2, dW.get()}, {3, dDx.get()}};
        } else {
            result = graph.conv_wgrad(tensor("DY", y, ys, 1), tensor("X", c.x, xs, 2),
                                      fe::graph::Conv_wgrad_attributes().set_pre_padding(c.pre).set_post_padding(c.post).set_stride(c.stride).set_dilation(c.dilation));
            result->set_dim(c.w).set_stride(ws);
            pack = {{1, dY.get()}, {2, dX.get()}, {3, dDw.get()}};
        }
        result->set_output(true).set_uid(3);
        ASSERT_NO_FATAL_FAILURE(prepare(graph));
        if (which == 0) EXPECT_EQ(result->get_dim(), y);
        DeviceBuffer workspace(fe::DataType_t::FLOAT, graph.get_workspace_size() / 4 + 1);
        ASSERT_TRUE(graph.execute(handle, pack, workspace.get()).is_good());
        synchronize();
    };
    const double tol = c.type == fe::DataType_t::FLOAT ? 1e-4 : c.type == fe::DataType_t::HALF ? 4e-3 : 3e-2;
    const struct {
        int which;
        const DeviceBuffer &buffer;
        const std::vector<double> &reference;
        const char *what;
    } checks[] = {{0, dOut, yRef, "fprop"}, {1, dDx, dxRef, "dgrad"}, {2, dDw, dwRef, "wgrad"}};
    for (const auto &check : checks) {
        run(check.which);
        const auto actual = check.buffer.download();
        double scale = 1.0;
        for (double v : check.reference) scale = std::max(scale, std::fabs(v));
        for (size_t i = 0; i < actual.size(); ++i)
            ASSERT_NEAR(actual[i], check.reference[i], tol * scale) << check.what << " element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FrontendConvolution,
    ::testing::Values(
        ConvCase{"plain3x3", {2, 3, 7, 9}, {4, 3, 3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false, fe::DataType_t::FLOAT},
        ConvCase{"strideDilationAsymmetric", {1, 4, 11, 10}, {6, 4, 3, 2}, {2, 0}, {1, 1}, {2, 3}, {2, 1}, false, fe::DataType_t::FLOAT},
        ConvCase{"groupsChannelsLast", {2, 6, 8, 5}, {9, 2, 3, 3}, {1, 1}, {1, 1}, {2, 1}, {1, 1}, true, fe::DataType_t::HALF},
        ConvCase{"pointwiseBf16", {3, 8, 4, 4}, {5, 8, 1, 1}, {0, 0}, {0, 0}, {1, 1}, {1, 1}, false, fe::DataType_t::BFLOAT16},
        ConvCase{"volume3d", {1, 2, 5, 6, 4}, {4, 1, 3, 2, 3}, {1, 0, 1}, {1, 1, 1}, {1, 2, 1}, {1, 1, 2}, false, fe::DataType_t::FLOAT}),
    [](const ::testing::TestParamInfo<ConvCase> &info) { return std::string(info.param.name); });

TEST_F(HandleFixture, ConvolutionGraphsRefuseBadGeometry) {
    struct Case {
        std::vector<int64_t> x, w, padding;
        const char *fragment;
    };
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
        const auto status = graph.validate();
        EXPECT_TRUE(status.is_bad()) << c.fragment;
        EXPECT_NE(status.get_message().find(c.fragment), std::string::npos) << status.get_message();
    }
}

}  // namespace
