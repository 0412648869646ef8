// An attention forward and its backward stamped as a linked pair: the backward's attention stage
// reads the forward stage's state, also when the bias is broadcast over the query axis and the
// backward works on its dense expansion; gradients against central finite differences of an fp64
// host forward over the same rounded operands.
#include "Expression/DedicatedStageStamping/DedicatedStageTestSupport.h"
#include "Expression/FusedEquation/FusedEquationTestSupport.h"

#include "Utilities/Expression/Builders/AttentionOptions.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedAttention.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace {

using namespace DedicatedStageTest;

// [B, H, S, D] operands, BHSD layout, bias [B, H, 1 or Sq, Skv].
constexpr uint64_t kB = 1, kH = 2, kSq = 3, kSkv = 4, kD = 8;

// Each vector is a dense row-major array in the layout named above. biasRows is 1 or kSq and has
// to agree with the size of bias, since it is used as a stride when bias is indexed.
struct Operands {
    std::vector<double> q, k, v, bias, dy;
    uint64_t biasRows;
};

/// sum(dy * attention(q, k, v, bias)) in fp64.
double hostLoss(const Operands &o) {
    // The scores are divided by the square root of the last dimension, here sqrt(8), before the
    // bias is added.
    const double scale = 1.0 / std::sqrt(double(kD));
    double total = 0;
    for (uint64_t b = 0; b < kB; ++b)
        for (uint64_t h = 0; h < kH; ++h)
            for (uint64_t i = 0; i < kSq; ++i) {
                std::vector<double> p(kSkv);
                // Keeps the largest score of the row. Subtracting it before the exponential leaves
                // the softmax unchanged and makes the largest exponent 0, so no weight can
                // overflow.
                double top = -INFINITY;
                for (uint64_t j = 0; j < kSkv; ++j) {
                    // The index unrolls [b, h, row, d]: for b = 0, h = 1, i = 2, d = 5 the query
                    // element is ((0 * 2 + 1) * 3 + 2) * 8 + 5 = 45. Keys use kSkv as the row
                    // count in place of kSq.
                    double s = 0;
                    for (uint64_t d = 0; d < kD; ++d)
                        s += o.q[((b * kH + h) * kSq + i) * kD + d] * o.k[((b * kH + h) * kSkv + j) * kD + d];
                    // With a single bias row every query reads row 0. Its finite-difference
                    // gradient therefore sums over the queries without any further code.
                    const uint64_t row = o.biasRows == 1 ? 0 : i;
                    p[j] = s * scale + o.bias[((b * kH + h) * o.biasRows + row) * kSkv + j];
                    top = std::max(top, p[j]);
                }
                double sum = 0;
                // The assignment runs first, then the addition: each score is replaced by its
                // unnormalized weight while the sum is formed. The division by the sum waits until
                // the weights are used.
                for (double &value : p) sum += value = std::exp(value - top);
                for (uint64_t d = 0; d < kD; ++d) {
                    double out = 0;
                    for (uint64_t j = 0; j < kSkv; ++j) out += p[j] / sum * o.v[((b * kH + h) * kSkv + j) * kD + d];
                    total += out * o.dy[((b * kH + h) * kSq + i) * kD + d];
                }
            }
    return total;
}

// Operands come in by value, so the steps below change a private copy. The member pointer chooses
// which vector is varied, and the reference has to bind to the copy for hostLoss to see the
// change.
std::vector<double> hostGradient(Operands operands, std::vector<double> Operands::*field) {
    std::vector<double> &values = operands.*field;
    std::vector<double> gradient(values.size());
    // Such a small step works because the loss is computed in fp64; the error of a central
    // difference shrinks with the square of the step.
    const double step = 1e-5;
    for (size_t i = 0; i < values.size(); ++i) {
        const double original = values[i];
        values[i] = original + step;
        const double up = hostLoss(operands);
        values[i] = original - step;
        const double down = hostLoss(operands);
        // The saved value is put back rather than the step added again, so no rounding error
        // builds up from one element to the next.
        values[i] = original;
        gradient[i] = (up - down) / (2 * step);
    }
    return gradient;
}

double worstError(const std::vector<double> &actual, const std::vector<double> &expected) {
    // A fatal assertion cannot be used in a function that returns a value, so a size mismatch is
    // only recorded, and the loop stops at the shorter length to stay in bounds.
    EXPECT_EQ(actual.size(), expected.size());
    double worst = 0;
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
        worst = std::max(worst, std::fabs(actual[i] - expected[i]));
    return worst;
}

TEST(AttentionPairStamping, GradientsWithFullAndQueryBroadcastBias) {
    const DataType dtype = DataType::FP16;
    for (const uint64_t biasRows : {kSq, uint64_t(1)}) {
        SCOPED_TRACE(biasRows == 1 ? "bias [B, H, 1, Skv]" : "bias [B, H, Sq, Skv]");
        Operands o;
        o.biasRows = biasRows;
        o.q = randomValues(kB * kH * kSq * kD, 41, dtype);
        o.k = randomValues(kB * kH * kSkv * kD, 42, dtype);
        o.v = randomValues(kB * kH * kSkv * kD, 43, dtype);
        o.bias = randomValues(kB * kH * biasRows * kSkv, 44, dtype);
        o.dy = randomValues(kB * kH * kSq * kD, 45, dtype);
        const Tensor q = deviceValues(dtype, {kB, kH, kSq, kD}, o.q), k = deviceValues(dtype, {kB, kH, kSkv, kD}, o.k);
        const Tensor v = deviceValues(dtype, {kB, kH, kSkv, kD}, o.v);
        // The bias is drawn for fp16 but uploaded as fp32, which holds every fp16 value exactly,
        // so host and device still use the same numbers.
        const Tensor bias = deviceValues(DataType::FP32, {kB, kH, biasRows, kSkv}, o.bias);
        const Tensor dy = deviceValues(dtype, {kB, kH, kSq, kD}, o.dy);

        AttentionOptions options;
        options.output_dtype = dtype;
        const Expression qe = Expression::input("q"), ke = Expression::input("k"), ve = Expression::input("v");
        const FusedEquation forward = FusedEquation::compile(
            VexaTest::outputsOf(
                {{"y", Expression::scaledDotProductAttention(qe, ke, ve, Expression::input("bias"), options)}}),
            0);
        const FusedEquation backward = forward.compileBackward({"q", "k", "v", "bias"}, std::string("dy"));
        Stream stream(0);
        auto [forwardPlan, backwardPlan] =
            backward.stampForwardBackwardPair({{"q", q}, {"k", k}, {"v", v}, {"bias", bias}, {"dy", dy}}, stream);
        // This pointer is borrowed from the stage, so it is usable only while forwardPlan lives.
        const StampedAttention *attention = nullptr;
        for (const auto &stage : forwardPlan.getStages())
            if (stage.kind == StampedExecutionStageKind::Attention) attention = stage.attention.get();
        ASSERT_NE(attention, nullptr);
        // The count matters because the comparison sits inside the loop: with no backward stage it
        // would never run and the test would pass without checking the link. One stage has to
        // supply all four gradients.
        size_t linked = 0;
        for (const auto &stage : backwardPlan.getStages())
            if (stage.kind == StampedExecutionStageKind::AttentionBackward) {
                EXPECT_EQ(stage.attention_backward->forwardState(), attention->forwardState());
                ++linked;
            }
        EXPECT_EQ(linked, 1u);

        // The forward goes first because the backward reads the state it fills. Both use one
        // stream, which keeps their order, so a single wait before the host reads is enough.
        forwardPlan.run();
        backwardPlan.run();
        stream.synchronize();
        // Ties each gradient output to the operand it belongs to, so one loop can pick both the
        // device result and the vector to vary on the host.
        const std::map<std::string, std::vector<double> Operands::*> fields = {
            {"q_grad", &Operands::q}, {"k_grad", &Operands::k}, {"v_grad", &Operands::v}, {"bias_grad", &Operands::bias}};
        for (const auto &[name, field] : fields) {
            SCOPED_TRACE(name);
            const Tensor gradient = backwardPlan.getOutputs().at(name);
            // The bound is absolute and wide because the device works on fp16 operands, while the
            // reference is fp64.
            EXPECT_LT(worstError(hostValues(gradient), hostGradient(o, field)), 2e-2);
        }

        // The expansion is matched by its source tensor: a forward over another bias of the same
        // shape provides nothing.
        const Tensor otherBias = deviceValues(DataType::FP32, {kB, kH, biasRows, kSkv}, o.bias);
        // The other bias holds the same numbers in another allocation. Only tensor identity sets
        // it apart, so a match by shape or by content would wrongly succeed here.
        StampedExecutionPlan otherForward = forward.stamp({{"q", q}, {"k", k}, {"v", v}, {"bias", otherBias}}, stream);
        EXPECT_EQ(VexaTest::thrownText([&] { backwardPlan.linkAttentionBackwardStatesFrom(otherForward); }),
                  "Attention backward stage could not find the matching retained real-forward state provider.");
    }
}

}  // namespace
