// Layer norm and RMS norm graphs of the emulated graph library, forward (training and inference) and
// backward, in fp32, fp16 and bf16, against host references in double.
#include "FrontendTestSupport.h"

#include <cmath>
#include <tuple>

using namespace FrontendTest;

namespace {

// y and dx have one value per element, mean and inv one per row, dscale and dbias one per hidden
// position. inv is 1 / sqrt(variance + eps), although the test's message calls it the inverse
// variance.
struct NormReference {
    std::vector<double> y, mean, inv, dx, dscale, dbias;
};

/// Forward and backward of one norm in double; `rms` drops the mean.
NormReference referenceNorm(bool rms, const std::vector<double> &x, const std::vector<double> &scale,
                            const std::vector<double> &bias, const std::vector<double> &dy, int64_t rows, int64_t hidden,
                            double eps) {
    NormReference r;
    r.y.resize(x.size());
    r.dx.resize(x.size());
    // Scale and bias are shared by all rows, so their gradients start at zero and accumulate
    // across the row loop.
    r.dscale.assign(hidden, 0.0);
    r.dbias.assign(hidden, 0.0);
    for (int64_t row = 0; row < rows; ++row) {
        const double *in = &x[row * hidden];
        // For RMS norm the mean stays 0, so the sum below becomes a plain sum of squares and the
        // rest of the formula serves both norms.
        double mean = 0, var = 0;
        if (!rms) {
            for (int64_t i = 0; i < hidden; ++i) mean += in[i];
            mean /= hidden;
        }
        for (int64_t i = 0; i < hidden; ++i) var += (in[i] - mean) * (in[i] - mean);
        // Divides by hidden, not hidden - 1, and adds eps inside the root, so a constant row gives
        // a finite factor. Ignoring eps, the row {1, 3} has mean 2, variance 1 and inv 1, and
        // normalizes to {-1, 1}.
        const double inv = 1.0 / std::sqrt(var / hidden + eps);
        r.mean.push_back(mean);
        r.inv.push_back(inv);
        // Row averages of the gradient reaching the normalized values: `a` plain, `b` weighted by
        // those values. They carry the dependence of the mean and of the variance on every input
        // of the row.
        double a = 0, b = 0;
        for (int64_t i = 0; i < hidden; ++i) {
            const double xhat = (in[i] - mean) * inv, g = dy[row * hidden + i];
            r.y[row * hidden + i] = xhat * scale[i] + bias[i];
            a += g * scale[i];
            b += g * scale[i] * xhat;
            r.dscale[i] += g * xhat;
            r.dbias[i] += g;
        }
        a /= hidden;
        b /= hidden;
        // A second pass, because each dx needs the complete averages of its row. For {1, 3} with
        // scale 1 and dy {1, 0}, a = 0.5 and b = -0.5, so both gradients are 0 when eps is
        // ignored. RMS norm leaves out `a`, having no mean for a gradient to pass through.
        for (int64_t i = 0; i < hidden; ++i) {
            const double xhat = (in[i] - mean) * inv, g = dy[row * hidden + i];
            r.dx[row * hidden + i] = inv * (g * scale[i] - (rms ? 0.0 : a) - xhat * b);
        }
    }
    return r;
}

double tolerance(fe::DataType_t type) {
    return type == fe::DataType_t::FLOAT ? 2e-4 : type == fe::DataType_t::HALF ? 1e-2 : 6e-2;
}

// The size check comes first so the loop cannot read past the shorter vector. The margin is
// absolute near zero and relative for large values: an expected 9 with tolerance 2e-4 allows 2e-3.
void expectClose(const std::vector<double> &actual, const std::vector<double> &expected, double tol, const char *what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tol * (1.0 + std::fabs(expected[i]))) << what << " element " << i;
}

class FrontendNorm : public HandleFixture, public ::testing::WithParamInterface<std::tuple<bool, fe::DataType_t>> {};

// The training pass writes the statistics that the backward graph later reads, so the forward
// graphs must run first. Only dy is new input to the backward part.
TEST_P(FrontendNorm, ForwardAndBackwardMatchTheHostReference) {
    const auto [rms, type] = GetParam();
    const int64_t rows = 7, hidden = 65;
    const double eps = 1e-5;
    std::mt19937 random(3);
    // The range is not centred on zero, so the mean takes a real part in the layer norm result.
    auto x = randomValues(random, rows * hidden, type, -2.0, 3.0);
    auto scale = randomValues(random, hidden, type);
    // Zeros let the reference use one formula for y. The RMS norm graph itself is given no bias.
    auto bias = rms ? std::vector<double>(hidden, 0.0) : randomValues(random, hidden, type);
    auto dy = randomValues(random, rows * hidden, type);
    const NormReference ref = referenceNorm(rms, x, scale, bias, dy, rows, hidden, eps);

    // The statistics are fp32 whatever the tested type. Inference writes to its own buffer, so it
    // cannot pass on values left by the training run.
    DeviceBuffer dX(type, rows * hidden), dScale(type, hidden), dBias(type, hidden), dY(type, rows * hidden),
        dMean(fe::DataType_t::FLOAT, rows), dInv(fe::DataType_t::FLOAT, rows), dInferY(type, rows * hidden);
    dX.upload(x);
    dScale.upload(scale);
    dBias.upload(bias);

    // Forward in training and in inference, one graph each.
    for (bool training : {true, false}) {
        fe::graph::Graph graph;
        graph.set_io_data_type(type).set_intermediate_data_type(fe::DataType_t::FLOAT).set_compute_data_type(fe::DataType_t::FLOAT);
        auto X = graph.tensor(fe::graph::Tensor_attributes().set_name("X").set_dim({rows, hidden, 1, 1}).set_uid(1));
        auto S = graph.tensor(fe::graph::Tensor_attributes().set_name("scale").set_dim({1, hidden, 1, 1}).set_uid(2));
        auto B = graph.tensor(fe::graph::Tensor_attributes().set_name("bias").set_dim({1, hidden, 1, 1}).set_uid(3));
        // A constant held by the graph: it has no uid and therefore no entry in the variant pack.
        auto epsilon = graph.tensor(static_cast<float>(eps));
        const auto phase = training ? fe::NormFwdPhase_t::TRAINING : fe::NormFwdPhase_t::INFERENCE;
        fe::graph::TensorPointer Y, stat0, stat1;
        // The two norms return their outputs in different positions: RMS norm has no mean, so its
        // inverse is at index 1 rather than 2. After this branch stat1 is the inverse for both,
        // and stat0 is set only by a layer norm in training.
        if (rms) {
            auto outputs = graph.rmsnorm(X, S, fe::graph::Rmsnorm_attributes().set_forward_phase(phase).set_epsilon(epsilon));
            Y = outputs[0];
            stat1 = outputs[1];
        } else {
            auto outputs = graph.layernorm(X, S, B, fe::graph::Layernorm_attributes().set_forward_phase(phase).set_epsilon(epsilon));
            Y = outputs[0];
            stat0 = outputs[1];
            stat1 = outputs[2];
        }
        Y->set_output(true).set_uid(4);
        // The type is set explicitly because these outputs would otherwise not be told apart from
        // the graph's fp16 or bf16 data.
        if (stat0) stat0->set_output(true).set_uid(5).set_data_type(fe::DataType_t::FLOAT);
        if (stat1) stat1->set_output(true).set_uid(6).set_data_type(fe::DataType_t::FLOAT);
        // The statistics must exist in training and be absent in inference.
        EXPECT_EQ(training, stat1 != nullptr);
        ASSERT_NO_FATAL_FAILURE(prepare(graph));
        DeviceBuffer workspace(fe::DataType_t::FLOAT, graph.get_workspace_size() / 4 + 1);
        std::unordered_map<int64_t, void *> pack{{1, dX.get()}, {2, dScale.get()}, {4, (training ? dY : dInferY).get()}};
        // Only tensors that this graph has are added, so the pack differs by norm and by phase.
        if (!rms) pack[3] = dBias.get();
        if (stat0) pack[5] = dMean.get();
        if (stat1) pack[6] = dInv.get();
        ASSERT_TRUE(graph.execute(handle, pack, workspace.get()).is_good());
        synchronize();
        expectClose((training ? dY : dInferY).download(), ref.y, tolerance(type), "Y");
    }
    // Still the training pass's values, since the inference graph was given no pointers to these
    // buffers.
    if (!rms) expectClose(dMean.download(), ref.mean, 1e-5, "mean");
    expectClose(dInv.download(), ref.inv, 1e-4, "inverse variance");

    // Backward from the statistics the forward pass saved.
    DeviceBuffer dDy(type, rows * hidden), dDx(type, rows * hidden), dDscale(type, hidden), dDbias(type, hidden);
    dDy.upload(dy);
    fe::graph::Graph graph;
    graph.set_io_data_type(type).set_intermediate_data_type(fe::DataType_t::FLOAT).set_compute_data_type(fe::DataType_t::FLOAT);
    auto DY = graph.tensor(fe::graph::Tensor_attributes().set_name("DY").set_dim({rows, hidden, 1, 1}).set_uid(10));
    auto X = graph.tensor(fe::graph::Tensor_attributes().set_name("X").set_dim({rows, hidden, 1, 1}).set_uid(11));
    auto S = graph.tensor(fe::graph::Tensor_attributes().set_name("scale").set_dim({1, hidden, 1, 1}).set_uid(12));
    auto inv = graph.tensor(fe::graph::Tensor_attributes().set_name("inv").set_dim({rows, 1, 1, 1}).set_uid(14).set_data_type(fe::DataType_t::FLOAT));
    std::array<fe::graph::TensorPointer, 3> grads;
    if (rms) {
        // The bias gradient is requested although the forward RMS norm had no bias. It is the sum
        // of dy over the rows, so all three gradients can be checked for both norms.
        grads = graph.rmsnorm_backward(DY, X, S, fe::graph::Rmsnorm_backward_attributes().has_dbias(true).set_saved_inv_variance(inv));
    } else {
        auto mean = graph.tensor(fe::graph::Tensor_attributes().set_name("mean").set_dim({rows, 1, 1, 1}).set_uid(13).set_data_type(fe::DataType_t::FLOAT));
        grads = graph.layernorm_backward(DY, X, S, fe::graph::Layernorm_backward_attributes().set_saved_mean_and_inv_variance(mean, inv));
    }
    // The gradients arrive in the order of the inputs they belong to: X, scale, bias.
    grads[0]->set_output(true).set_uid(20);
    grads[1]->set_output(true).set_uid(21);
    grads[2]->set_output(true).set_uid(22);
    ASSERT_NO_FATAL_FAILURE(prepare(graph));
    DeviceBuffer workspace(fe::DataType_t::FLOAT, graph.get_workspace_size() / 4 + 1);
    std::unordered_map<int64_t, void *> pack{{10, dDy.get()}, {11, dX.get()},   {12, dScale.get()}, {14, dInv.get()},
                                             {20, dDx.get()}, {21, dDscale.get()}, {22, dDbias.get()}};
    if (!rms) pack[13] = dMean.get();
    ASSERT_TRUE(graph.execute(handle, pack, workspace.get()).is_good());
    synchronize();
    const double tol = tolerance(type);
    // The gradients get five times the forward tolerance. They also take in the rounding of the
    // saved statistics, and two of them are sums over the rows.
    expectClose(dDx.download(), ref.dx, 5 * tol, "dX");
    expectClose(dDscale.download(), ref.dscale, 5 * tol, "dScale");
    expectClose(dDbias.download(), ref.dbias, 5 * tol, "dBias");
}

// Both norms with three types each, six tests in all.
INSTANTIATE_TEST_SUITE_P(NormsAndTypes, FrontendNorm,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(fe::DataType_t::FLOAT, fe::DataType_t::HALF,
                                                              fe::DataType_t::BFLOAT16)));

TEST_F(HandleFixture, NormGraphsRefuseInconsistentShapesAtValidation) {
    struct Case {
        std::vector<int64_t> scaleDims;
        bool setPhase;
        const char *fragment;
    };
    // Each case has one defect: a scale of 8 values against 16 hidden positions, then a correct
    // scale with no phase set.
    const Case cases[] = {{{1, 8, 1, 1}, true, "scale must have dims"}, {{1, 16, 1, 1}, false, "forward phase is not set"}};
    for (const Case &c : cases) {
        fe::graph::Graph graph;
        graph.set_io_data_type(fe::DataType_t::FLOAT);
        auto X = graph.tensor(fe::graph::Tensor_attributes().set_name("X").set_dim({4, 16, 1, 1}));
        auto S = graph.tensor(fe::graph::Tensor_attributes().set_name("scale").set_dim(c.scaleDims));
        auto B = graph.tensor(fe::graph::Tensor_attributes().set_name("bias").set_dim({1, 16, 1, 1}));
        fe::graph::Layernorm_attributes attributes;
        // Set in both cases, so a missing epsilon cannot be the reason for the refusal.
        attributes.set_epsilon(graph.tensor(1e-5f));
        if (c.setPhase) attributes.set_forward_phase(fe::NormFwdPhase_t::INFERENCE);
        auto outputs = graph.layernorm(X, S, B, attributes);
        outputs[0]->set_output(true);
        const auto status = graph.validate();
        EXPECT_TRUE(status.is_bad());
        EXPECT_NE(status.get_message().find(c.fragment), std::string::npos) << status.get_message();
    }
}

}  // namespace
