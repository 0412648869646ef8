/*
 * Runs Adafactor by choosing one of two inner optimizers, factored or whole, and forwarding the
 * work to it. The first dense or sparse-row selection fixes the choice, and later calls reuse it.
 * The outer object and the builders of the inner one share a single runtime state, so both read
 * the same values. Until a selection exists, the scalar and snapshot queries are answered directly
 * from that state.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/Adafactor.h"

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"
#include "DeepLearning/Implementation/Layers/Optimizers/ValidatedStateUpdate.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

using State = AdafactorRuntimeState;

// The lambda holds the shared state and reads it at each call, so a snapshot shows the current
// values. The flag is reported as 1 or 0 to fit beside the float entries.
CustomOptimizerHyperParameterSnapshotBuilder makeHyperParameterSnapshotBuilder(std::shared_ptr<State> state) {
    return [state]() -> Optimizer::ScalarMap {
        return {{"alpha", state->alpha},
                {"beta2", state->beta2},
                {"epsilon", state->epsilon},
                {"weightDecay", state->weightDecay},
                {"factorSecondMoment", state->factorSecondMoment ? 1.0f : 0.0f}};
    };
}

/// (w - alphaWeightDecay w) - alpha u in the weights' type.
Expression decayedStep(const OptimizerUpdateTerms &terms, const Expression &u) {
    // Decay is taken from the old weights and never passes through the second-moment average. With
    // w = 2, alphaWeightDecay = 0.001, alpha = 0.1 and u = 1 the result is 2 - 0.002 - 0.1 =
    // 1.898.
    const Expression w = terms.weights();
    return terms.asWeights((w - terms.scalar("alphaWeightDecay") * w) - terms.scalar("alpha") * u);
}

CustomOptimizerUpdateExpressionBuilder makeUnfactoredUpdateExpressionBuilder(std::shared_ptr<State> state) {
    return [state](const CustomOptimizerUpdateContext &context) -> CustomOptimizerUpdateExpression {
        const OptimizerUpdateTerms terms(context);
        const Expression beta2(static_cast<double>(state->beta2));
        const Expression oneMinusBeta2(static_cast<double>(1.0f - state->beta2));
        const Expression epsilon(static_cast<double>(state->epsilon));
        const Expression g = terms.meanGradient();
        // There is no bias correction, so early steps are enlarged: from an average of 0 with
        // beta2 = 0.9 and g = 2, v is 0.4 and the scaled gradient is about 3.16 instead of 1.
        const Expression v = beta2 * terms.state("second_moment") + (oneMinusBeta2 * g) * g;
        return {{"weights", decayedStep(terms, g / (v + epsilon).sqrt())}, {"second_moment", v}};
    };
}

CustomOptimizerUpdateExpressionBuilder makeFactoredUpdateExpressionBuilder(std::shared_ptr<State> state,
                                                                           std::vector<uint64_t> dims) {
    return [state, dims](const CustomOptimizerUpdateContext &context) -> CustomOptimizerUpdateExpression {
        // The row and column states were shaped from `dims`, so weights of another shape cannot be
        // combined with them and are refused.
        const std::vector<uint64_t> weightsDims = context.weightsTensor().getDimensions();
        if (weightsDims != dims)
            throw std::invalid_argument("Factored Adafactor update was built for different weight dimensions.");
        // Must come before the axes are computed: for rank 1 the unsigned `dims.size() - 2` would
        // wrap round to a huge axis.
        if (dims.size() < 2) throw std::invalid_argument("Factored Adafactor requires a rank-2 or higher weight tensor.");
        const OptimizerUpdateTerms terms(context);
        const uint64_t lastAxis = dims.size() - 1, rowAxis = dims.size() - 2;
        const Expression beta2(static_cast<double>(state->beta2));
        const Expression oneMinusBeta2(static_cast<double>(1.0f - state->beta2));
        const Expression epsilon(static_cast<double>(state->epsilon));
        const Expression g = terms.meanGradient();
        const Expression g2 = g * g;
        const auto mean = [](const Expression &x, std::vector<uint64_t> axes) {
            return x.reduce_mean(axes, {}, DataType::FP32);
        };
        const Expression row = terms.state("row_second_moment");
        // Averaging over the last axis leaves one value per row, and the column average below
        // leaves one per column. For weights {3, 4} the states are {3, 1} and {1, 4}, which
        // broadcast to {3, 4} when multiplied.
        const Expression newRow = beta2 * row + oneMinusBeta2 * mean(g2, {lastAxis});
        const Expression newColumn = beta2 * terms.state("column_second_moment") + oneMinusBeta2 * mean(g2, {rowAxis});
        // The mean of the new row average, formed from the old state so that it does not read newRow.
        const Expression newRowMean = beta2 * mean(row, {rowAxis}) + oneMinusBeta2 * mean(g2, {rowAxis, lastAxis});
        // Dividing by the mean of the rows keeps the product on the scale of the squared gradient.
        // With beta2 = 0, negligible epsilon and g2 = [[1, 3], [5, 7]], the rows are 2 and 6, the
        // columns 3 and 5 and the row mean 4, so the first entry is 2 / 4 * 3 = 1.5 and the last 6
        // / 4 * 5 = 7.5.
        const Expression v = (newRow / (newRowMean + epsilon)) * newColumn;
        return {{"weights", decayedStep(terms, g / (v + epsilon).sqrt())},
                {"row_second_moment", newRow},
                {"column_second_moment", newColumn}};
    };
}

// Lets the value constructor check the state inside its initializer list. It dereferences the
// pointer, so the pointer must not be null.
std::shared_ptr<State> validated(std::shared_ptr<State> state) {
    Adafactor::validateRuntimeState(*state);
    return state;
}

}  // namespace

Adafactor::Adafactor(uint64_t id, float alpha, float beta2, float epsilon, float weightDecay, bool factorSecondMoment)
    : SelectingOptimizer(id),
      runtimeState_(validated(std::make_shared<State>(State{alpha, beta2, epsilon, weightDecay, factorSecondMoment}))) {}

// The object shares the caller's state instead of copying it. The null check has to precede
// validation, which dereferences the pointer.
Adafactor::Adafactor(uint64_t id, std::shared_ptr<RuntimeState> state)
    : SelectingOptimizer(id), runtimeState_(std::move(state)) {
    VEXA_CHECK(runtimeState_ != nullptr);
    validateRuntimeState(*runtimeState_);
}

// A NaN fails these checks because its comparisons are false. Beta2 may be 0, which keeps no
// history, but not 1, which would give new squared gradients a weight of 0.
void Adafactor::validateRuntimeState(const RuntimeState &state) {
    VEXA_CHECK(state.alpha > 0.0f);
    VEXA_CHECK(state.beta2 >= 0.0f && state.beta2 < 1.0f);
    VEXA_CHECK(state.epsilon > 0.0f);
    VEXA_CHECK(state.weightDecay >= 0.0f);
}

void Adafactor::setAlpha(float alpha) {
    setValidatedField(*runtimeState_, &RuntimeState::alpha, alpha, validateRuntimeState);
}

// Beta2 is read when an update expression is built and becomes a constant in it, so a new value
// reaches only expressions built afterwards. The same holds for epsilon.
void Adafactor::setBeta2(float beta2) {
    setValidatedField(*runtimeState_, &RuntimeState::beta2, beta2, validateRuntimeState);
}

void Adafactor::setEpsilon(float epsilon) {
    setValidatedField(*runtimeState_, &RuntimeState::epsilon, epsilon, validateRuntimeState);
}

void Adafactor::setWeightDecay(float weightDecay) {
    setValidatedField(*runtimeState_, &RuntimeState::weightDecay, weightDecay, validateRuntimeState);
}

// A bias of shape {128} takes the whole average even with the flag set, since it has no second
// axis to factor over.
bool Adafactor::shouldUseFactoredPath(const Tensor &weights) const {
    return runtimeState_->factorSecondMoment && weights.getDimensions().size() >= 2;
}

// For dims {8, 3, 4} the row state is {8, 3, 1} and the column state {8, 1, 4}: 24 + 32 = 56
// values instead of 96. Leading dimensions are kept, so each trailing matrix is factored
// separately.
std::shared_ptr<CustomOptimizer> Adafactor::makeFactoredOptimizer(const std::vector<uint64_t> &dims) const {
    if (dims.size() < 2) throw std::invalid_argument("Factored Adafactor requires a rank-2 or higher weight tensor.");
    std::vector<uint64_t> rowShape = dims, columnShape = dims;
    rowShape.back() = 1;
    columnShape[dims.size() - 2] = 1;
    return std::make_shared<CustomOptimizer>(
        getId(),
        std::vector<CustomOptimizerStateSpec>{{"row_second_moment", DataType::FP32, rowShape, false},
                                              {"column_second_moment", DataType::FP32, columnShape, false}},
        makeFactoredUpdateExpressionBuilder(runtimeState_, dims), makeDecoupledDecayStepScalarBuilder(runtimeState_), false,
        CustomOptimizerHyperParameterUpdateBuilder{}, makeHyperParameterSnapshotBuilder(runtimeState_));
}

std::shared_ptr<CustomOptimizer> Adafactor::makeUnfactoredOptimizer() const {
    return std::make_shared<CustomOptimizer>(
        getId(), std::vector<CustomOptimizerStateSpec>{{"second_moment", DataType::FP32, std::nullopt, false}},
        makeUnfactoredUpdateExpressionBuilder(runtimeState_), makeDecoupledDecayStepScalarBuilder(runtimeState_), true,
        CustomOptimizerHyperParameterUpdateBuilder{}, makeHyperParameterSnapshotBuilder(runtimeState_));
}

// Only the first call decides. Later calls keep the existing optimizer whatever the rank of the
// weights or the current flag.
void Adafactor::selectForDenseWeights(const Tensor &weights) {
    if (selectedOptimizer_ != nullptr) return;
    factoredPathSelected_ = shouldUseFactoredPath(weights);
    selectedOptimizer_ = factoredPathSelected_ ? makeFactoredOptimizer(weights.getDimensions()) : makeUnfactoredOptimizer();
}

// When sparse rows come first, the whole average is fixed for later dense updates too. An
// unfactored optimizer chosen by a dense update is simply reused here.
void Adafactor::selectForSparseRows() {
    if (selectedOptimizer_ == nullptr) {
        selectedOptimizer_ = makeUnfactoredOptimizer();
        factoredPathSelected_ = false;
        return;
    }
    if (factoredPathSelected_)
        throw std::runtime_error(
            "Adafactor physical optimizer already selected the factored dense path and cannot switch to sparse-row mode.");
}

// The fallback uses the same scalar builder that both inner optimizers receive, so the scalars do
// not depend on whether a selection has been made.
Optimizer::ScalarMap Adafactor::denseUpdateRuntimeScalars(uint32_t batchSize, const std::string &namePrefix) {
    if (selectedOptimizer_ != nullptr) return selectedOptimizer_->denseUpdateRuntimeScalars(batchSize, namePrefix);
    return makeDecoupledDecayStepScalarBuilder(runtimeState_)(batchSize, namePrefix);
}

Optimizer::ScalarMap Adafactor::sparseRowUpdateRuntimeScalars(uint32_t batchSize) {
    if (selectedOptimizer_ != nullptr) return selectedOptimizer_->sparseRowUpdateRuntimeScalars(batchSize);
    return makeDecoupledDecayStepScalarBuilder(runtimeState_)(batchSize, "");
}

Optimizer::ScalarMap Adafactor::updateHyperParameters(uint64_t epoch, uint64_t batch, uint64_t batchesPerEpoch) {
    if (selectedOptimizer_ != nullptr) return selectedOptimizer_->updateHyperParameters(epoch, batch, batchesPerEpoch);
    return {};
}

Optimizer::ScalarMap Adafactor::getAllHyperParameters() {
    if (selectedOptimizer_ != nullptr) return selectedOptimizer_->getAllHyperParameters();
    return makeHyperParameterSnapshotBuilder(runtimeState_)();
}

// The state is copied, so setters on the clone leave this object alone. The selection is not
// passed on: the clone makes its own at first use.
std::shared_ptr<Optimizer> Adafactor::clone() const {
    return std::make_shared<Adafactor>(getId(), std::make_shared<State>(*runtimeState_));
}

}  // namespace VexaImplementation
