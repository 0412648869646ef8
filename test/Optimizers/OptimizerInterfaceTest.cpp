// The optimizer base: an optimizer offering only the standalone dense update refuses every fused
// and sparse form with its own sentence, and the name list used in optimizer messages.
#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace VexaImplementation;

namespace {

// Whatever is not overridden here is inherited from Optimizer, so the refusals tested below are
// the base's own. An override added to this class would hide the default it replaces.
class DenseOnlyOptimizer : public Optimizer {
   public:
    using Optimizer::Optimizer;
    void compile(const Tensor &, Stream &, bool) override {}
    void updateWeights(uint32_t) override {}
    ScalarMap updateHyperParameters(uint64_t, uint64_t, uint64_t) override { return {}; }
    ScalarMap getAllHyperParameters() override { return {}; }
    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<DenseOnlyOptimizer>(getId()); }
};

// A call that returns normally is recorded as a failure without throwing, so the caller's loop
// goes on to the next case. The message must match in full, and an exception that is not a
// runtime_error passes through to the test framework.
void expectRuntimeError(const std::function<void()> &call, const std::string &message) {
    try {
        call();
        ADD_FAILURE() << "expected: " << message;
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(error.what(), message);
    }
}

TEST(OptimizerInterface, OptionalUpdateShapesAreRefusedByDefault) {
    DenseOnlyOptimizer optimizer(17);
    EXPECT_FALSE(optimizer.supportsSparseRowGradients());
    EXPECT_FALSE(optimizer.supportsSparseRowUpdateFusion());
    EXPECT_FALSE(optimizer.supportsDenseUpdateFusion());
    EXPECT_EQ(optimizer.clone()->getId(), 17u);
    EXPECT_FALSE(optimizer.getWeightsGradient().has_value());

    Tensor weights;
    Stream stream;
    SparseRowGradient gradient;
    const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
        {[&] { optimizer.compileSparseRows(weights, 4, stream); }, "Optimizer does not support sparse row gradients."},
        {[&] { optimizer.updateSparseRows(8); }, "Optimizer does not support sparse row gradients."},
        {[&] { optimizer.toSparseRowUpdateExpression(weights, gradient); },
         "Optimizer does not support sparse-row update expressions."},
        {[&] { optimizer.toDenseUpdateExpression(weights, Expression::input("gradient"), ""); },
         "Optimizer does not support dense update expressions."},
        {[&] { optimizer.denseUpdateRuntimeScalars(8, ""); }, "Optimizer does not expose dense update runtime scalars."},
        {[&] { optimizer.sparseRowUpdateRuntimeScalars(8); },
         "Optimizer does not expose sparse-row update runtime scalars."},
    };
    for (const auto &[call, message] : refusals) expectRuntimeError(call, message);
    // The cast is needed because the three-argument compile in the derived class hides the base
    // overload without arguments. The expected logic_error is not a runtime_error, so
    // expectRuntimeError could not catch it.
    EXPECT_THROW(static_cast<Optimizer &>(optimizer).compile(), std::logic_error);
    // A key this optimizer does not report is accepted silently.
    EXPECT_NO_THROW(optimizer.restoreHyperParameters({{"epoch", 3.0f}}));
}

TEST(OptimizerInterface, ListOfStrings) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "<none>"}, {{""}, "<none>"}, {{"m", "v"}, "m, v"}, {{"", ""}, ", "}};
    for (const auto &[strings, joined] : cases) EXPECT_EQ(Optimizer::listOfStrings(strings), joined);
}

}  // namespace
