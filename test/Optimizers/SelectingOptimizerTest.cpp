// Adafactor and Muon: which inner optimizer each chooses for which weights, its state shapes, one
// step of each path against a host reference, and setters that keep a rejected value out.
#include "DeepLearning/Implementation/Layers/Optimizers/Adafactor.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Adam.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Muon.h"
#include "OptimizerStepHarness.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace VexaImplementation;
using namespace OptimizerTest;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;

namespace {

Tensor gpuTensorSelectingOptimizer(std::vector<uint64_t> dims) {
    return Tensor(VexaTest::gpu0(), TensorDescriptor(DataType::FP32, std::move(dims)));
}

// Yields no shape both when the selected optimizer is absent or not a CustomOptimizer and when it
// has no state of that name. An optimizer that is not a SelectingOptimizer makes the reference
// cast throw.
std::optional<std::vector<uint64_t>> stateShape(const Optimizer &optimizer, const std::string &name) {
    const auto *inner = dynamic_cast<const CustomOptimizer *>(
        dynamic_cast<const SelectingOptimizer &>(optimizer).getSelectedOptimizer().get());
    if (inner == nullptr || !inner->getStateTensor(name)) return std::nullopt;
    return inner->getStateTensor(name)->getDimensions();
}

using Shape = std::vector<uint64_t>;

TEST(Adafactor, StateShapesFollowThePath) {
    struct Case {
        Shape weights;
        bool factor;
        bool factored;
        std::vector<std::pair<std::string, Shape>> states;
    };
    // The row state shrinks the last dimension to 1 and the column state the one before it, with
    // leading dimensions kept: {2, 3, 5} needs 6 + 10 values instead of 30. A vector, or a false
    // factor flag, leads to one state of the full weight shape.
    const std::vector<Case> cases = {
        {{4, 6}, true, true, {{"row_second_moment", {4, 1}}, {"column_second_moment", {1, 6}}}},
        {{6}, true, false, {{"second_moment", {6}}}},
        {{2, 3, 5}, true, true, {{"row_second_moment", {2, 3, 1}}, {"column_second_moment", {2, 1, 5}}}},
        {{4, 6}, false, false, {{"second_moment", {4, 6}}}},
    };
    Stream stream(0);
    for (const Case &c : cases) {
        Adafactor adafactor(1, 0.01f, 0.999f, 1e-30f, 0.0f, c.factor);
        adafactor.compile(gpuTensorSelectingOptimizer(c.weights), stream, true);
        EXPECT_EQ(adafactor.isFactoredPathSelected(), c.factored);
        for (const auto &[name, shape] : c.states) EXPECT_EQ(stateShape(adafactor, name), shape) << name;
        EXPECT_TRUE(adafactor.getWeightsGradient().has_value());
        // An optimizer can be compiled once; a second call is refused even for the same shape.
        EXPECT_TRUE(isFailedCheck(
            thrownText([&] { adafactor.compile(gpuTensorSelectingOptimizer(c.weights), stream, true); }), "!compiled"));
    }
}

TEST(Adafactor, FactoredStepMatchesTheHostRule) {
    constexpr double alpha = 0.01, beta2 = 0.9, epsilon = 1e-3, weightDecay = 0.1;
    constexpr uint64_t rows = 3, cols = 4;
    // One host step of the factored rule. It divides the summed gradient by the batch size, moves
    // the row and column averages of its squares, and rebuilds a second moment for each element
    // from the two.
    const auto reference = [](HostTensors &h, const std::vector<double> &gradient, uint32_t batch) {
        std::vector<double> g(gradient.size());
        for (size_t i = 0; i < g.size(); ++i) g[i] = gradient[i] / batch;
        std::vector<double> &r = h["row_second_moment"], &c = h["column_second_moment"];
        double oldRowMean = 0, squareMean = 0;
        // Has to run before the loop below overwrites r, because rowMean is built from the old row
        // averages.
        for (uint64_t i = 0; i < rows; ++i) oldRowMean += r[i] / rows;
        for (double x : g) squareMean += x * x / g.size();
        for (uint64_t i = 0; i < rows; ++i) {
            double mean = 0;
            for (uint64_t j = 0; j < cols; ++j) mean += g[i * cols + j] * g[i * cols + j] / cols;
            // In step 1 the first row of g is {-0.5625, 0.375, -1.125, -0.1875}. Its mean square
            // is about 0.4395, so r[0] goes from 0 to about 0.0439.
            r[i] = beta2 * r[i] + (1 - beta2) * mean;
        }
        for (uint64_t j = 0; j < cols; ++j) {
            double mean = 0;
            for (uint64_t i = 0; i < rows; ++i) mean += g[i * cols + j] * g[i * cols + j] / rows;
            c[j] = beta2 * c[j] + (1 - beta2) * mean;
        }
        // Equals the mean of the updated r up to rounding, since the mean of the row means is the
        // mean over all elements.
        const double rowMean = beta2 * oldRowMean + (1 - beta2) * squareMean;
        for (uint64_t i = 0; i < rows; ++i)
            for (uint64_t j = 0; j < cols; ++j) {
                double &w = h["weights"][i * cols + j];
                // Dividing by rowMean takes out the overall scale, which r and c both carry.
                // Epsilon enters twice, here and under the root below.
                const double v = r[i] / (rowMean + epsilon) * c[j];
                // Weight decay is applied to the weight itself and not mixed into the gradient, so
                // it bypasses the second moment. Here it removes 0.01 * 0.1 = 0.001 of the old
                // weight per step.
                w = w - alpha * weightDecay * w - alpha * g[i * cols + j] / std::sqrt(v + epsilon);
            }
    };
    // The harness compares full-shape states only, so the small states are checked through the weights.
    runStepCase({"adafactor factored",
                 [] { return std::make_shared<Adafactor>(1, 0.01f, 0.9f, 1e-3f, 0.1f, true); },
                 {rows, cols},
                 [reference, r = std::make_shared<HostTensors>()](HostTensors &h, const std::vector<double> &g, uint32_t b) {
                     // The averages live behind a shared pointer, so they survive from step to
                     // step and are shared by copies of this lambda. The first call sizes them and
                     // sets them to zero.
                     if (r->empty()) (*r)["row_second_moment"].assign(rows, 0.0), (*r)["column_second_moment"].assign(cols, 0.0);
                     HostTensors all = *r;
                     all["weights"] = h["weights"];
                     reference(all, g, b);
                     // Only the weights go back to the harness; the two averages return to the
                     // private map, where the next step finds them.
                     h["weights"] = all["weights"];
                     (*r)["row_second_moment"] = all["row_second_moment"];
                     (*r)["column_second_moment"] = all["column_second_moment"];
                 },
                 {},
                 DataType::FP32,
                 2,
                 1e-4});
}

TEST(Adafactor, SparseRowsUseTheUnfactoredPath) {
    Stream stream(0);
    Adafactor fresh(1, 0.01f, 0.999f, 1e-30f, 0.0f, true);
    // The shape is a matrix and the factor flag is set, so a dense compile would pick the factored
    // path. Asking for sparse rows overrides both.
    fresh.compileSparseRows(gpuTensorSelectingOptimizer({8, 4}), 2, stream);
    EXPECT_FALSE(fresh.isFactoredPathSelected());
    EXPECT_EQ(stateShape(fresh, "second_moment"), (Shape{8, 4}));
    EXPECT_TRUE(fresh.getSparseRowGradient().has_value());

    Adafactor dense(1, 0.01f, 0.999f, 1e-30f, 0.0f, true);
    dense.compile(gpuTensorSelectingOptimizer({8, 4}), stream, true);
    // Borrows a real gradient from the other optimizer, so the path already chosen is the only
    // reason left for the refusal.
    SparseRowGradient gradient = *fresh.getSparseRowGradient();
    EXPECT_EQ(
        thrownText([&] {
            dense.toSparseRowUpdateExpression(gpuTensorSelectingOptimizer({8, 4}), gradient);
        }),
        "Adafactor physical optimizer already selected the factored dense path and cannot switch to sparse-row mode.");
}

TEST(SelectingOptimizers, RejectedSettersKeepTheOldValue) {
    Adafactor adafactor(1, 0.01f, 0.999f, 1e-30f, 0.0f, true);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { adafactor.setAlpha(0.0f); }), "state.alpha > 0.0f"));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { adafactor.setBeta2(1.0f); }), "state.beta2 >= 0.0f && state.beta2 < 1.0f"));
    EXPECT_FLOAT_EQ(adafactor.getAlpha(), 0.01f);
    EXPECT_FLOAT_EQ(adafactor.getBeta2(), 0.999f);
    // Flags are reported as floats in the map, with 1 for true.
    EXPECT_FLOAT_EQ(adafactor.getAllHyperParameters().at("factorSecondMoment"), 1.0f);

    Muon muon(1, 0.02f, 0.95f, 1e-7f, 0.0f, false, {}, std::make_shared<Adam>(1, 0.01f, 0.9f, 0.999f, 1e-8f, false));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { muon.setBeta(1.0f); }), "state.beta >= 0.0f && state.beta < 1.0f"));
    EXPECT_FLOAT_EQ(muon.getBeta(), 0.95f);
    // No compile has run yet, so no inner optimizer is selected and there is nothing to ask for
    // scalars. The batch size of 4 is valid, so it cannot be the cause.
    EXPECT_TRUE(isFailedCheck(thrownText([&] { muon.denseUpdateRuntimeScalars(4, ""); }), "selectedOptimizer_ != nullptr"));
}

/// The orthogonalisation of the numRows x numCols matrix x, in double, as the iteration is written.
std::vector<double> newtonSchulz(std::vector<double> x, uint64_t rows, uint64_t cols, uint32_t iterations,
                                 double epsilon) {
    // A tall matrix is turned on its side so that the product of x and its transpose stays small:
    // 6x2 becomes 2x6 and gives a 2x2 matrix instead of a 6x6 one.
    const bool transposed = cols < rows;
    if (transposed) {
        std::vector<double> t(x.size());
        for (uint64_t i = 0; i < rows; ++i)
            for (uint64_t j = 0; j < cols; ++j) t[j * rows + i] = x[i * cols + j];
        x = t;
        // The swap must follow the copy, whose indices still use the original sizes.
        std::swap(rows, cols);
    }
    double norm = 0;
    for (double v : x) norm += v * v;
    norm = std::sqrt(norm);
    // Dividing by the Frobenius norm brings every singular value to 1 or below before the
    // iteration. Epsilon keeps an all-zero matrix at zero instead of dividing by 0.
    for (double &v : x) v /= norm + epsilon;
    const auto multiply = [](const std::vector<double> &a, const std::vector<double> &b, uint64_t n, uint64_t k, uint64_t m) {
        std::vector<double> c(n * m, 0.0);
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t l = 0; l < k; ++l)
                for (uint64_t j = 0; j < m; ++j) c[i * m + j] += a[i * k + l] * b[l * m + j];
        return c;
    };
    for (uint32_t it = 0; it < iterations; ++it) {
        std::vector<double> xt(x.size());
        for (uint64_t i = 0; i < rows; ++i)
            for (uint64_t j = 0; j < cols; ++j) xt[j * rows + i] = x[i * cols + j];
        const std::vector<double> a = multiply(x, xt, rows, cols, rows);
        const std::vector<double> a2 = multiply(a, a, rows, rows, rows);
        std::vector<double> poly(a.size());
        // Together with the last line of the loop, this maps each singular value s to 3.4445 s -
        // 4.775 s^3 + 2.0315 s^5 and leaves the singular vectors alone. So 0.1 rises to about 0.34
        // while 1 becomes 0.701: values are drawn towards 1 but do not settle on it exactly.
        for (size_t i = 0; i < a.size(); ++i) poly[i] = -4.775 * a[i] + 2.0315 * a2[i];
        const std::vector<double> px = multiply(poly, x, rows, rows, cols);
        for (size_t i = 0; i < x.size(); ++i) x[i] = 3.4445 * x[i] + px[i];
    }
    // rows and cols are still swapped here, so the same loop as above undoes the first
    // transposition.
    if (transposed) {
        std::vector<double> t(x.size());
        for (uint64_t i = 0; i < rows; ++i)
            for (uint64_t j = 0; j < cols; ++j) t[j * rows + i] = x[i * cols + j];
        x = t;
    }
    return x;
}

TEST(Muon, MatrixStepOrthogonalisesTheMomentum) {
    constexpr double alpha = 0.02, beta = 0.9, epsilon = 1e-7;
    // One wide and one tall shape cover both branches of newtonSchulz. With 0 iterations just the
    // momentum and the scaling by the norm are tested, which separates an error there from one in
    // the polynomial.
    for (const Shape &shape : std::vector<Shape>{{3, 5}, {6, 2}})
        for (uint32_t iterations : {0u, 5u}) {
            NewtonSchulzOrthogonalizationOptions options;
            options.iterations = iterations;
            auto t = std::make_shared<int>(0);
            runStepCase({"muon " + std::to_string(shape[0]) + "x" + std::to_string(shape[1]) + " iterations " +
                             std::to_string(iterations),
                         [options] {
                             return std::make_shared<Muon>(1, 0.02f, 0.9f, 1e-7f, 0.0f, false, options,
                                                           std::make_shared<Adam>(1, 0.01f, 0.9f, 0.999f, 1e-8f, false));
                         },
                         shape,
                         [=](HostTensors &h, const std::vector<double> &gradient, uint32_t batch) {
                             // The case lists no states, so the harness does not create this
                             // entry. The first call fills it with zeros and later calls leave it
                             // as it is.
                             h["momentum"].resize(gradient.size(), 0.0);
                             // The constants are narrowed to float to match the optimizer's
                             // arguments. In step 1 the first summed gradient is -2.25, so with
                             // batch 4 the momentum becomes 0.1 * -0.5625 = -0.05625.
                             for (size_t i = 0; i < gradient.size(); ++i)
                                 h["momentum"][i] = static_cast<float>(beta) * h["momentum"][i] +
                                                    static_cast<float>(1 - static_cast<float>(beta)) * gradient[i] / batch;
                             const std::vector<double> o = newtonSchulz(h["momentum"], shape[0], shape[1], iterations,
                                                                        static_cast<float>(epsilon));
                             for (size_t i = 0; i < o.size(); ++i) h["weights"][i] -= static_cast<float>(alpha) * o[i];
                         },
                         {},
                         DataType::FP32,
                         2,
                         1e-4});
        }
}

TEST(Muon, OtherShapesAndSparseRowsUseTheFallback) {
    Stream stream(0);
    const auto fallback = std::make_shared<Adam>(3, 0.01f, 0.9f, 0.999f, 1e-8f, false);
    for (const Shape &shape : std::vector<Shape>{{5}, {2, 3, 4}, {3, 5}}) {
        Muon muon(1, 0.02f, 0.95f, 1e-7f, 0.0f, false, {}, fallback);
        muon.compile(gpuTensorSelectingOptimizer(shape), stream, true);
        // Exactly two dimensions select the matrix path; one or three go to Adam.
        const bool matrix = shape.size() == 2;
        EXPECT_EQ(muon.isMatrixPathSelected(), matrix);
        EXPECT_EQ(dynamic_cast<const Adam *>(muon.getSelectedOptimizer().get()) != nullptr, !matrix);
        // The map reflects the optimizer that was selected: Adam reports beta1 and beta2 but no
        // beta.
        EXPECT_EQ(muon.getAllHyperParameters().count("beta"), matrix ? 1u : 0u);
    }
    Muon sparse(1, 0.02f, 0.95f, 1e-7f, 0.0f, false, {}, fallback);
    EXPECT_TRUE(sparse.supportsSparseRowGradients());
    // The same {3, 5} shape took the matrix path in the dense loop above, so here it is the sparse
    // request that leads to the fallback.
    sparse.compileSparseRows(gpuTensorSelectingOptimizer({3, 5}), 2, stream);
    EXPECT_FALSE(sparse.isMatrixPathSelected());
    EXPECT_TRUE(sparse.getSparseRowGradient().has_value());
}

}  // namespace
