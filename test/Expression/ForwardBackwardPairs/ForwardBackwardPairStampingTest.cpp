// Forward and backward plans stamped as a linked pair: gradients of fused expressions and of an RMS
// norm against central finite differences of the forward plan itself, accumulation into
// caller buffers, retained values handed over once per node, and the refusals.
#include "Expression/DedicatedStageStamping/DedicatedStageTestSupport.h"
#include "Expression/FusedEquation/FusedEquationTestSupport.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/Ragged/RaggedExpression.h"
#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNorm.h"
#include "Utilities/Expression/StampedEquation/Normalization/StampedRmsNormBackward.h"
#include "Utilities/Expression/StampedEquation/StampedExecutionPlan.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

using namespace DedicatedStageTest;
using VexaTest::thrownText;

struct NamedValues {
    std::string name;
    std::vector<uint64_t> dims;
    std::vector<double> values;
};

// An empty shape gives 1, the element count of a scalar.
uint64_t elementCount(const std::vector<uint64_t> &dims) {
    uint64_t n = 1;
    for (const uint64_t d : dims) n *= d;
    return n;
}

// Values are encoded in the tensor's own type, and the copy length comes from the encoded vector,
// so there must be exactly one value per element. The copy is not ordered after work queued on the
// test's stream; callers wait for the stream before they overwrite a bound tensor. A failed
// assertion returns from this helper only, not from the test.
void upload(Tensor tensor, const std::vector<double> &values) {
    const std::vector<uint8_t> bytes = VexaTest::encodeElements(tensor.getDataType(), values);
    ASSERT_EQ(cudaMemcpy(tensor.getMemPtr<void>(), bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
}

/// The plans run on a non-blocking stream: results are read once it has drained.
void runAndWait(StampedExecutionPlan &plan, Stream &stream) {
    // run() may return before the device has finished, so reading or overwriting tensors right
    // after it would race with the queued work.
    plan.run();
    stream.synchronize();
}

/// The forward plan's output `y` contracted with the upstream gradient: the loss whose gradient the
/// backward plan computes.
double loss(StampedExecutionPlan &forward, Stream &stream, const std::vector<double> &dy) {
    // Every call reruns the forward plan and so also refreshes the values it retains. A backward
    // run after this one would see the state of this run.
    runAndWait(forward, stream);
    const std::vector<double> y = hostValues(forward.getOutputs().at("y"));
    double sum = 0;
    // The loop follows y, so dy needs at least as many elements.
    for (size_t i = 0; i < y.size(); ++i) sum += y[i] * dy[i];
    return sum;
}

/// Central differences of the loss with respect to every element of `input`, taken by changing the
/// bound tensor in place and rerunning the forward plan; the tensor is restored afterwards.
std::vector<double> finiteDifferences(StampedExecutionPlan &forward, Stream &stream, const Tensor &tensor,
                                      std::vector<double> values, const std::vector<double> &dy, double step) {
    // The vector of values is a copy of the caller's, changed one element at a time and uploaded
    // whole. The cost is two forward runs per element, which is why the tests keep their tensors
    // small.
    std::vector<double> gradient(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const double original = values[i];
        values[i] = original + step;
        upload(tensor, values);
        // No new stamping is needed: the plan holds the tensor, not its contents, and reads
        // whatever is in it when it runs.
        const double up = loss(forward, stream, dy);
        values[i] = original - step;
        upload(tensor, values);
        const double down = loss(forward, stream, dy);
        values[i] = original;
        // For y = 3x + w and a step of 0.01, up - down is 0.06 * dy, and dividing by 0.02 gives 3
        // * dy.
        gradient[i] = (up - down) / (2 * step);
    }
    // Only the tensor is restored. What the plan has retained still belongs to the last shifted
    // run, so the forward has to run again before the next backward.
    upload(tensor, values);
    return gradient;
}

// The tolerance is absolute near zero and relative for large values: with 2e-3 an expected value
// of 0 allows 0.002, and one of 4 allows 0.01. Sizes are asserted first so that the loop stays
// inside both vectors.
void expectClose(const std::vector<double> &actual, const std::vector<double> &expected, double tolerance,
                 const std::string &what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::fabs(expected[i]))) << what << " [" << i << "]";
}

// The output must have the shape xDims, because the test sizes dy from it; wDims may be smaller,
// but must broadcast to xDims without enlarging it.
struct GradientCase {
    const char *label;
    std::function<Expression(const Expression &, const Expression &)> forward;
    std::vector<uint64_t> xDims, wDims;
};

// Each case reads forward values in its backward (the sigmoid, the exponential, the reciprocal), so
// the pair must hand retained tensors over; broadcast operands add reductions to the backward.
TEST(ForwardBackwardPairStamping, GradientsOfFusedExpressionsMatchFiniteDifferences) {
    // The shapes cover three kinds of broadcast: a missing leading axis ({5} to {3, 5}), a missing
    // axis together with an axis of 1 ({3, 1} to {2, 3, 4}), and none. In the second, each element
    // of w collects 2 * 4 = 8 contributions.
    const std::vector<GradientCase> cases = {
        {"sigmoid gate", [](const Expression &x, const Expression &w) { return (x * w).sigmoid() * x + w; }, {3, 5}, {5}},
        {"exp over broadcast", [](const Expression &x, const Expression &w) { return (x - w).exp() / (w * w + 1.0); },
         {2, 3, 4}, {3, 1}},
        {"same shapes", [](const Expression &x, const Expression &w) { return x * x * w + (x * w).sigmoid(); }, {7}, {7}},
    };
    Stream stream(0);
    for (const GradientCase &c : cases) {
        SCOPED_TRACE(c.label);
        const Expression x = Expression::input("x"), w = Expression::input("w");
        const FusedEquation forward = FusedEquation::compile(VexaTest::outputsOf({{"y", c.forward(x, w)}}), 0);
        // The backward is derived from the compiled forward. It names its outputs after the inputs
        // with "_grad" added, and reads the upstream gradient from the extra input "dy".
        const FusedEquation backward = forward.compileBackward({"x", "w"}, std::string("dy"));
        // Confirms that the case really depends on forward values; without this the rest could
        // pass without testing any hand-over.
        ASSERT_TRUE(backward.getBackwardConfig()->needsLinkedForward);

        std::vector<uint64_t> yDims = c.xDims;
        // The ranges are small, so the exponential stays moderate and the finite differences are
        // not swamped by the size of the loss. The divisor w * w + 1 is at least 1 for whatever is
        // drawn.
        const std::vector<double> xs = randomValues(elementCount(c.xDims), 11, DataType::FP32, -1.5, 1.5);
        const std::vector<double> ws = randomValues(elementCount(c.wDims), 12, DataType::FP32, -1.0, 1.0);
        const std::vector<double> dys = randomValues(elementCount(yDims), 13, DataType::FP32);
        const Tensor xt = deviceValues(DataType::FP32, c.xDims, xs), wt = deviceValues(DataType::FP32, c.wDims, ws);
        const Tensor dy = deviceValues(DataType::FP32, yDims, dys);

        // One map serves both plans: the forward takes x and w from it, and the backward also
        // finds dy there.
        auto [forwardPlan, backwardPlan] = backward.stampForwardBackwardPair({{"x", xt}, {"w", wt}, {"dy", dy}}, stream);
        EXPECT_FALSE(forwardPlan.getRetainedForwardValues().empty());
        // The order is fixed: the backward reads retained tensors that hold valid values only
        // after a forward run.
        runAndWait(forwardPlan, stream);
        runAndWait(backwardPlan, stream);
        const std::vector<double> dx = hostValues(backwardPlan.getOutputs().at("x_grad"));
        const std::vector<double> dw = hostValues(backwardPlan.getOutputs().at("w_grad"));
        // The step is far larger than an fp64 check would use, because the loss is built from fp32
        // outputs: a tiny step would leave mostly rounding noise in the difference.
        expectClose(dx, finiteDifferences(forwardPlan, stream, xt, xs, dys, 1e-2), 2e-3, "x_grad");
        expectClose(dw, finiteDifferences(forwardPlan, stream, wt, ws, dys, 1e-2), 2e-3, "w_grad");

        // Each backward run reads what the forward run before it retained.
        const std::vector<double> shifted = randomValues(xs.size(), 21, DataType::FP32, -1.5, 1.5);
        // The same pair is used again with new contents. The last forward run inside
        // finiteDifferences had a shifted w, so this forward run is needed both for the new x and
        // to replace what that run left behind.
        upload(xt, shifted);
        runAndWait(forwardPlan, stream);
        runAndWait(backwardPlan, stream);
        expectClose(hostValues(backwardPlan.getOutputs().at("x_grad")), finiteDifferences(forwardPlan, stream, xt, shifted, dys, 1e-2),
                    2e-3, "x_grad after new inputs");
    }
}

// Two backward inputs naming one forward value share one retained tensor; a backward that reads no
// forward value gets a forward plan that retains nothing.
TEST(ForwardBackwardPairStamping, RetainsEachForwardValueOnceAndOnlyWhenRead) {
    Stream stream(0);
    const Expression x = Expression::input("x"), w = Expression::input("w");
    const Tensor xt = deviceValues(DataType::FP32, {6}, randomValues(6, 1)), wt = deviceValues(DataType::FP32, {6}, randomValues(6, 2));
    const Tensor dy = deviceValues(DataType::FP32, {6}, randomValues(6, 3));

    // The derivative of 3x + w with respect to x is the constant 3, so the backward needs dy and
    // nothing from the forward.
    const FusedEquation linear = FusedEquation::compile(VexaTest::outputsOf({{"y", x * 3.0 + w}}), 0);
    auto [plainForward, plainBackward] =
        linear.compileBackward({"x"}, std::string("dy")).stampForwardBackwardPair({{"x", xt}, {"w", wt}, {"dy", dy}}, stream);
    // The pair is valid even with nothing to hand over, and the two runs below still have to give
    // the right gradient.
    EXPECT_TRUE(plainForward.getRetainedForwardValues().empty());
    runAndWait(plainForward, stream);
    runAndWait(plainBackward, stream);
    expectClose(hostValues(plainBackward.getOutputs().at("x_grad")), [&] {
        // dy is read back from the device instead of reusing the drawn numbers, so it carries the
        // same fp32 rounding as the plan's input, and the tolerance can be as tight as 1e-6.
        std::vector<double> expected = hostValues(dy);
        for (double &v : expected) v *= 3.0;
        return expected;
    }(), 1e-6, "x_grad");

    // sigmoid(x) is read by its own gradient and by the product's.
    const Expression s = (x * w).sigmoid();
    // Both operands of the product are the same node, so its value is wanted by the product's
    // gradient on either side as well as by the sigmoid's own.
    const FusedEquation shared = FusedEquation::compile(VexaTest::outputsOf({{"y", s * s}}), 0);
    auto [sharedForward, sharedBackward] =
        shared.compileBackward({"x", "w"}, std::string("dy")).stampForwardBackwardPair({{"x", xt}, {"w", wt}, {"dy", dy}}, stream);
    std::vector<uint32_t> retainedNodes;
    // Each entry pairs a node index with its tensor; only the index is compared.
    for (const auto &[node, tensor] : sharedForward.getRetainedForwardValues()) retainedNodes.push_back(node);
    std::sort(retainedNodes.begin(), retainedNodes.end());
    // Once sorted, equal indices are neighbours, so finding no adjacent pair means that no node
    // was retained twice. The check after it keeps an empty list from passing.
    EXPECT_EQ(std::adjacent_find(retainedNodes.begin(), retainedNodes.end()), retainedNodes.end());
    EXPECT_FALSE(retainedNodes.empty());
}

TEST(ForwardBackwardPairStamping, AccumulatesIntoCallerGradientBuffers) {
    Stream stream(0);
    const Expression x = Expression::input("x"), w = Expression::input("w");
    const FusedEquation forward = FusedEquation::compile(VexaTest::outputsOf({{"y", (x * w).sigmoid() * w}}), 0);
    // The third argument switches the gradient outputs from being written to being added to. The
    // plain version is compiled from the same forward to supply the amounts that should be added.
    const FusedEquation accumulating = forward.compileBackward({"x", "w"}, std::string("dy"), true);
    const FusedEquation plain = forward.compileBackward({"x", "w"}, std::string("dy"));
    const std::vector<double> xs = randomValues(8, 4, DataType::FP32), ws = randomValues(8, 5, DataType::FP32);
    const Tensor xt = deviceValues(DataType::FP32, {8}, xs), wt = deviceValues(DataType::FP32, {8}, ws);
    const Tensor dy = deviceValues(DataType::FP32, {8}, randomValues(8, 6, DataType::FP32));
    const FusedEquation::TensorMap inputs{{"x", xt}, {"w", wt}, {"dy", dy}};

    // The reference gradients come from a pair of its own, whose outputs are separate from the
    // caller buffers tested below.
    auto [referenceForward, referenceBackward] = plain.stampForwardBackwardPair(inputs, stream);
    runAndWait(referenceForward, stream);
    runAndWait(referenceBackward, stream);
    const std::vector<double> dx = hostValues(referenceBackward.getOutputs().at("x_grad"));
    const std::vector<double> dw = hostValues(referenceBackward.getOutputs().at("w_grad"));

    // The buffers start from random values instead of zeros: after one run over zeros, adding and
    // overwriting would look the same.
    const std::vector<double> startX = randomValues(8, 7, DataType::FP32), startW = randomValues(8, 8, DataType::FP32);
    const Tensor xGrad = deviceValues(DataType::FP32, {8}, startX), wGrad = deviceValues(DataType::FP32, {8}, startW);
    // The last map binds each buffer by the name of its gradient output, and the plan then writes
    // into these tensors.
    auto [forwardPlan, backwardPlan] =
        accumulating.stampForwardBackwardPair(inputs, stream, {}, {{"x_grad", xGrad}, {"w_grad", wGrad}});
    // After run n the buffer holds start + n * gradient: 0.5 with a gradient of 0.2 becomes 0.7
    // and then 0.9. The second round catches a plan that adds once and then overwrites, or that
    // adds to the initial values again.
    for (int step = 1; step <= 2; ++step) {
        runAndWait(forwardPlan, stream);
        runAndWait(backwardPlan, stream);
        std::vector<double> expectedX = startX, expectedW = startW;
        for (size_t i = 0; i < 8; ++i) {
            expectedX[i] += step * dx[i];
            expectedW[i] += step * dw[i];
        }
        // The caller's own tensor is read, not the plan's output map, which proves that the result
        // landed in the buffer handed in.
        expectClose(hostValues(xGrad), expectedX, 1e-5, "x_grad after " + std::to_string(step));
        expectClose(hostValues(wGrad), expectedW, 1e-5, "w_grad after " + std::to_string(step));
    }

    // Accumulation needs a starting value that only the caller can give, so the plan does not
    // allocate a buffer itself. A partial set is refused as well, with the name of the first
    // missing output.
    EXPECT_EQ(thrownText([&] { accumulating.stampForwardBackwardPair(inputs, stream); }),
              "stampForwardBackwardPair with accumulate_grad_outputs=true requires caller-provided gradient output "
              "tensors.");
    EXPECT_EQ(thrownText([&] { accumulating.stampForwardBackwardPair(inputs, stream, {}, {{"x_grad", xGrad}}); }),
              "stampForwardBackwardPair is missing caller-provided accumulation tensor: w_grad");
}

// The RMS-norm backward stage reads the state its forward stage keeps; the pair links the two, and
// the fused tail around the norm (a scale and a sigmoid) hands over its values as well.
TEST(ForwardBackwardPairStamping, RmsNormGradientsFromTheLinkedForwardState) {
    constexpr uint64_t rows = 4, hidden = 16;
    Stream stream(0);
    const Expression x = Expression::input("x"), w = Expression::input("w"), g = Expression::input("g");
    // g is used twice, inside the norm and after the sigmoid, so its gradient is the sum of two
    // paths, one of which runs through the norm's backward stage.
    const FusedEquation forward = FusedEquation::compile(
        VexaTest::outputsOf({{"y", Expression::rmsNorm(x * g, w, hidden, 1e-5).sigmoid() * g}}), 0);
    const FusedEquation backward = forward.compileBackward({"x", "w", "g"}, std::string("dy"));
    const std::vector<double> xs = randomValues(rows * hidden, 31, DataType::FP32, -2, 2);
    // The weight has one value for each of the 16 hidden positions and is shared by the 4 rows.
    // Weight and g are drawn from 0.5 to 1.5, well away from zero, so neither switches off the
    // path being measured.
    const std::vector<double> ws = randomValues(hidden, 32, DataType::FP32, 0.5, 1.5);
    const std::vector<double> gs = randomValues(rows * hidden, 33, DataType::FP32, 0.5, 1.5);
    const std::vector<double> dys = randomValues(rows * hidden, 34);
    const Tensor xt = deviceValues(DataType::FP32, {rows, hidden}, xs), wt = deviceValues(DataType::FP32, {hidden}, ws);
    const Tensor gt = deviceValues(DataType::FP32, {rows, hidden}, gs);
    const Tensor dy = deviceValues(DataType::FP32, {rows, hidden}, dys);

    auto [forwardPlan, backwardPlan] =
        backward.stampForwardBackwardPair({{"x", xt}, {"w", wt}, {"g", gt}, {"dy", dy}}, stream);
    // A pointer borrowed from the forward plan's stage; it stays null if the norm was not given a
    // stage of its own, and the assertion below stops the test before it is used.
    const StampedRmsNorm *norm = nullptr;
    for (const auto &stage : forwardPlan.getStages())
        if (stage.kind == StampedExecutionStageKind::RmsNorm) norm = stage.rms_norm.get();
    ASSERT_NE(norm, nullptr);
    // The forward stage has to keep its state for the backward, and stamping as a pair is what
    // must request this.
    EXPECT_TRUE(norm->isPreparedForTraining());
    // Counting guards the comparison inside the loop, which would not run if no backward stage
    // existed; exactly one is expected for the single norm.
    size_t linked = 0;
    for (const auto &stage : backwardPlan.getStages())
        if (stage.kind == StampedExecutionStageKind::RmsNormBackward) {
            EXPECT_EQ(stage.rms_norm_backward->getForwardState(), norm->getForwardState());
            ++linked;
        }
    EXPECT_EQ(linked, 1u);

    runAndWait(forwardPlan, stream);
    runAndWait(backwardPlan, stream);
    const std::vector<double> dx = hostValues(backwardPlan.getOutputs().at("x_grad"));
    const std::vector<double> dw = hostValues(backwardPlan.getOutputs().at("w_grad"));
    const std::vector<double> dg = hostValues(backwardPlan.getOutputs().at("g_grad"));
    // The gradients were copied to the host before these calls. The three checks vary 64 + 16 + 64
    // = 144 elements and so run the forward plan 288 times.
    expectClose(dx, finiteDifferences(forwardPlan, stream, xt, xs, dys, 1e-2), 3e-3, "x_grad");
    expectClose(dw, finiteDifferences(forwardPlan, stream, wt, ws, dys, 1e-2), 3e-3, "w_grad");
    expectClose(dg, finiteDifferences(forwardPlan, stream, gt, gs, dys, 1e-2), 3e-3, "g_grad");
}

// A graph-level conditional forward: the backward reads the predicate the forward computed and the
// value its then branch retained, and follows whichever branch the forward run took.
TEST(ForwardBackwardPairStamping, ConditionalForwardHandsOverItsPredicateAndBranchValues) {
    Stream stream(0);
    const Expression x = Expression::input("x");
    // Both branches define the same output name "y". The condition is a comparison on the input p,
    // so the choice is made from tensor data at run time.
    const FusedEquation forward = FusedEquation::compile(
        Outputs::conditional(Expression::input("p") > 0.0, Expression::outputs({{"y", x.sigmoid() * x}}),
                             Expression::outputs({{"y", x * 3.0}}))
            .physicalOutputs(),
        0);
    const FusedEquation backward = forward.compileBackward({"x"}, std::string("dy"));
    const std::vector<double> xs = randomValues(5, 51, DataType::FP32, -2, 2), dys = randomValues(5, 52);
    const Tensor xt = deviceValues(DataType::FP32, {5}, xs), dy = deviceValues(DataType::FP32, {5}, dys);
    // The value present at stamping selects the then branch. The loop below changes it in place,
    // which works only if stamping does not fix the branch.
    const Tensor p = deviceValues(DataType::FP32, {1}, {1.0});
    auto [forwardPlan, backwardPlan] = backward.stampForwardBackwardPair({{"x", xt}, {"p", p}, {"dy", dy}}, stream);
    const Tensor xGrad = backwardPlan.getOutputs().at("x_grad");
    // The third run returns to the then branch, so the values retained in the first run must be
    // refreshed correctly after a run that took the other branch.
    for (const double predicate : {1.0, -1.0, 1.0}) {
        SCOPED_TRACE(predicate > 0 ? "then" : "else");
        upload(p, {predicate});
        runAndWait(forwardPlan, stream);
        runAndWait(backwardPlan, stream);
        std::vector<double> expected(5);
        for (size_t i = 0; i < 5; ++i) {
            // The then branch is x * s with s = sigmoid(x), whose derivative is s + x * s * (1 -
            // s); at x = 0 that is 0.5. The else branch is 3x, with the constant derivative 3. A
            // known formula permits a tighter tolerance than finite differences.
            const double sigmoid = 1.0 / (1.0 + std::exp(-xs[i]));
            expected[i] = dys[i] * (predicate > 0 ? sigmoid + xs[i] * sigmoid * (1.0 - sigmoid) : 3.0);
        }
        expectClose(hostValues(xGrad), expected, 1e-5, "x_grad");
    }
}

// Matrix products rewritten for training: a bias folded into the GEMM, and an exact GELU of one
// pre-activation value, which the forward fuses into the product as an epilogue that also keeps that
// value; the backward reads it from the forward plan (the epilogue's auxiliary hand-over).
TEST(ForwardBackwardPairStamping, MatmulGradientsMatchFiniteDifferences) {
    // fusesGeluWithAux states what the rewrite must do with the case. The gradients have to be
    // right either way.
    struct MatmulCase {
        const char *label;
        std::function<Expression(const Expression &, const Expression &)> activation;
        uint64_t columns;
        bool fusesGeluWithAux;
    };
    const auto gelu = [](const Expression &product, const Expression &b) {
        // pre is one node used twice. Writing product + b in both places would make two nodes, and
        // the value the backward needs would no longer be a single one.
        const Expression pre = product + b;
        return pre * pre.normcdf();
    };
    // The auxiliary output needs rows of a multiple of 8 values: with 4 columns GELU stays unfused.
    const std::vector<MatmulCase> cases = {
        {"bias", [](const Expression &product, const Expression &b) { return product + b; }, 4, false},
        {"gelu over 8 columns", gelu, 8, true},
        {"gelu over 4 columns", gelu, 4, false},
    };
    Stream stream(0);
    for (const MatmulCase &c : cases) {
        SCOPED_TRACE(c.label);
        const Expression x = Expression::input("x"), w = Expression::input("w"), b = Expression::input("b");
        const FusedEquation forward =
            FusedEquation::compile(VexaTest::outputsOf({{"y", c.activation(Expression::matmul(x, w), b)}}), 0);
        const FusedEquation backward = forward.compileBackward({"x", "w", "b"}, std::string("dy"));
        const uint64_t n = c.columns;
        // The product of 3 x 5 and 5 x n is 3 x n, and b has n values added to each row, so each
        // element of b_grad sums over 3 rows.
        const std::vector<double> xs = randomValues(3 * 5, 61), ws = randomValues(5 * n, 62), bs = randomValues(n, 63);
        const std::vector<double> dys = randomValues(3 * n, 64);
        const Tensor xt = deviceValues(DataType::FP32, {3, 5}, xs), wt = deviceValues(DataType::FP32, {5, n}, ws);
        const Tensor bt = deviceValues(DataType::FP32, {n}, bs), dy = deviceValues(DataType::FP32, {3, n}, dys);
        // The rewrite is inspected without stamping. It is given the tensors because the decision
        // depends on their shapes: the same GELU expression is fused with 8 columns and left alone
        // with 4.
        const PhysicalOutputs rewritten = forward.physicalOutputsForTrainingBackward({{"x", xt}, {"w", wt}, {"b", bt}}, {});
        // The comparison works in both directions: the flag must be present on some node in the
        // fused case and on none in the others.
        EXPECT_EQ(std::any_of(rewritten.expression->nodes.begin(), rewritten.expression->nodes.end(),
                              [](const ExprNode &n) { return n.matmul_forward_epilogue_aux; }),
                  c.fusesGeluWithAux);
        auto [forwardPlan, backwardPlan] =
            backward.stampForwardBackwardPair({{"x", xt}, {"w", wt}, {"b", bt}, {"dy", dy}}, stream);
        runAndWait(forwardPlan, stream);
        runAndWait(backwardPlan, stream);
        const std::vector<double> dx = hostValues(backwardPlan.getOutputs().at("x_grad"));
        const std::vector<double> dw = hostValues(backwardPlan.getOutputs().at("w_grad"));
        const std::vector<double> db = hostValues(backwardPlan.getOutputs().at("b_grad"));
        // The same checks apply to fused and unfused cases, so a wrong hand-over in the fused one
        // shows up as a gradient error and not only as a structural difference.
        expectClose(dx, finiteDifferences(forwardPlan, stream, xt, xs, dys, 1e-2), 3e-3, "x_grad");
        expectClose(dw, finiteDifferences(forwardPlan, stream, wt, ws, dys, 1e-2), 3e-3, "w_grad");
        expectClose(db, finiteDifferences(forwardPlan, stream, bt, bs, dys, 1e-2), 3e-3, "b_grad");
    }
}

TEST(ForwardBackwardPairStamping, RefusesWhatItCannotPair) {
    Stream stream(0);
    const Expression x = Expression::input("x");
    const FusedEquation forward = FusedEquation::compile(VexaTest::outputsOf({{"y", x.sigmoid()}}), 0);
    const Tensor xt = deviceValues(DataType::FP32, {4}, randomValues(4, 1));
    // A forward equation has no record of a backward, so it cannot say what to retain and is
    // refused even though its input is complete.
    EXPECT_EQ(thrownText([&] { forward.stampForwardBackwardPair({{"x", xt}}, stream); }),
              "stampForwardBackwardPair is only valid on an equation returned by compileBackward().");
    const FusedEquation backward = forward.compileBackward({"x"}, std::string("dy"));
    // The map is checked for both halves of the pair: here the upstream gradient is absent, and in
    // the next case the forward's own input is. Each message names the missing tensor.
    EXPECT_EQ(thrownText([&] { backward.stampForwardBackwardPair({{"x", xt}}, stream); }),
              "stampForwardBackwardPair is missing upstream gradient input: dy");
    EXPECT_EQ(thrownText([&] { backward.stampForwardBackwardPair({{"dy", xt}}, stream); }),
              "stampForwardBackwardPair is missing required real-forward tensor input: x");
    // Alone, the backward refuses to stamp: it would have to recompute sigmoid(x).
    EXPECT_NE(thrownText([&] { backward.stamp({{"x", xt}, {"dy", xt}}, stream); })
                  .find("cannot be stamped, compiled for execution, or run standalone"),
              std::string::npos);
    // A backward equation cannot be differentiated again; gradients are derived from forward
    // equations only.
    EXPECT_EQ(thrownText([&] { backward.compileBackward({"x"}); }), "compileBackward is only valid on a forward equation.");
}

}  // namespace

namespace {

// The backward of a ragged log-softmax derived from its forward: over each value's last axis and
// over the values of each row, against central differences of the forward plan, over the four active
// values (as the forward, the backward writes only those).
TEST(ForwardBackwardPairStamping, RaggedLogSoftmaxGradientsMatchFiniteDifferences) {
    // There is room for 6 values of width 4, of which the offsets below make only 4 active, so
    // used and unused storage are told apart.
    const uint64_t capacity = 6, width = 4;
    const RowPartitionDescriptor partition(2, capacity, 0, DataType::UINT32);
    const RaggedExpression x = RaggedExpression::input(
        "x", RaggedTensorDescriptor(TensorDescriptor(DataType::FP32, {capacity, width}), partition));
    Stream stream(0);
    const std::vector<double> xs = randomValues(capacity * width, 41, DataType::FP32, -3, 3);
    const std::vector<double> dys = randomValues(capacity * width, 42);
    const Tensor xt = deviceValues(DataType::FP32, {capacity, width}, xs);
    const Tensor dy = deviceValues(DataType::FP32, {capacity, width}, dys);
    Tensor offsets(VexaTest::gpu0(), partition.getOffsetsDescriptor());
    // Two rows need three offsets: row 0 holds values 0 and 1, row 1 holds values 2 and 3. As
    // 32-bit words they take 3 * 4 = 12 bytes, the length copied below.
    const std::vector<uint32_t> words{0, 2, 4};
    ASSERT_EQ(cudaMemcpy(offsets.getMemPtr<void>(), words.data(), 12, cudaMemcpyHostToDevice), cudaSuccess);
    // The offsets are also given on the host side. These numbers must agree with the words just
    // copied to the device, since both describe the same partition.
    RowPartitionRuntime(offsets, partition).setHostOffsets({0, 2, 4});
    // The two passes normalize along different directions: across the 4 entries within one value,
    // or across the 2 values of a row for each entry separately.
    for (const bool overRows : {false, true}) {
        SCOPED_TRACE(overRows ? "over the values of each row" : "over each value's last axis");
        const Expression y = overRows ? x.segment_log_softmax().getValues() : x.log_softmax().getValues();
        // A ragged input is bound as two plain tensors, "x.values" and "x.offsets". Only the
        // values are differentiated, and the gradient's name follows the full input name.
        const FusedEquation backward =
            FusedEquation::compile(VexaTest::outputsOf({{"y", y}}), 0).compileBackward({"x.values"}, std::string("dy"));
        auto [forwardPlan, backwardPlan] =
            backward.stampForwardBackwardPair({{"x.values", xt}, {"x.offsets", offsets}, {"dy", dy}}, stream);
        runAndWait(forwardPlan, stream);
        runAndWait(backwardPlan, stream);
        std::vector<double> dx = hostValues(backwardPlan.getOutputs().at("x.values_grad"));
        std::vector<double> expected = finiteDifferences(forwardPlan, stream, xt, xs, dys, 1e-2);
        // Cuts both vectors to the first 4 * 4 = 16 of 24 numbers. The last 8 belong to the two
        // inactive values, whose gradient entries the backward leaves unwritten, so comparing them
        // would mean nothing.
        dx.resize(4 * width);
        expected.resize(4 * width);
        expectClose(dx, expected, 3e-3, "x.values_grad");
    }
}

}  // namespace
