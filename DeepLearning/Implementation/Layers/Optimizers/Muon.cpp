/*
 * Picks one inner optimizer at the first selection call, either a CustomOptimizer assembled here
 * or a clone of the fallback, and forwards scalar and hyper-parameter calls to it from then on.
 * The matrix optimizer's builders hold the same shared state as the Muon object, so a new alpha
 * from a setter appears in the next step's scalars. Asking for runtime scalars before a selection
 * fails a check, while hyper-parameter reads then answer from the state.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/Muon.h"

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"
#include "DeepLearning/Implementation/Layers/Optimizers/ValidatedStateUpdate.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

using State = MuonRuntimeState;

CustomOptimizerHyperParameterSnapshotBuilder makeHyperParameterSnapshotBuilder(std::shared_ptr<State> state) {
    // The lambda reads the shared state when it is called, so a snapshot shows values set after
    // the builder was made.
    return [state]() -> Optimizer::ScalarMap {
        return {{"alpha", state->alpha},
                {"beta", state->beta},
                {"epsilon", state->epsilon},
                {"weightDecay", state->weightDecay},
                {"nesterov", state->nesterov ? 1.0f : 0.0f}};
    };
}

CustomOptimizerUpdateExpressionBuilder makeUpdateExpressionBuilder(std::shared_ptr<State> state,
                                                                   NewtonSchulzOrthogonalizationOptions options) {
    return [state, options](const CustomOptimizerUpdateContext &context) -> CustomOptimizerUpdateExpression {
        const std::vector<uint64_t> dims = context.weightsTensor().getDimensions();
        // makeMuonMatrixOptimizer is public and does not test the shape itself, so a vector or an
        // empty matrix is stopped here, before dims[1] is used for the orthogonalisation.
        if (dims.size() != 2 || dims[0] == 0 || dims[1] == 0)
            throw std::invalid_argument("Muon matrix update requires a rank-2 non-empty weight tensor.");
        const OptimizerUpdateTerms terms(context);
        // beta, like epsilon and nesterov below, is read when the expression is built and becomes
        // part of it; alpha and alphaWeightDecay arrive as runtime scalars at each step.
        const Expression beta(static_cast<double>(state->beta));
        const Expression oneMinusBeta(static_cast<double>(1.0f - state->beta));
        const Expression g = terms.meanGradient();
        const Expression momentum = beta * terms.state("momentum") + oneMinusBeta * g;
        // With beta 0.9, old momentum 1 and gradient 2, the momentum is 0.9 + 0.2 = 1.1 and the
        // look-ahead is 0.99 + 0.2 = 1.19. The stored state is the momentum in both modes; only
        // the input of the orthogonalisation differs.
        const Expression x = state->nesterov ? beta * momentum + oneMinusBeta * g : momentum;
        NewtonSchulzOrthogonalizationOptions stepOptions = options;
        // The state's epsilon and an fp32 result replace whatever the caller's options hold for
        // these two fields.
        stepOptions.epsilon = static_cast<double>(state->epsilon);
        stepOptions.outputDType = DataType::FP32;
        // Note [Tall matrices in the Muon step]
        // For a tall matrix (more rows than columns) the iteration on the transpose, transposed back,
        // equals the iteration X = aX + X(bA + cA^2) with A = X^T X on the matrix itself: the same
        // products over the smaller Gram matrix, in the same order. The fused compiler cannot yet
        // materialize the transpose of a tensor scaled by a full reduction (the normalisation step)
        // and refuses such a plan, so the step uses the untransposed form of the same iteration.
        if (dims[0] > dims[1]) stepOptions.transposeTallMatrices = false;
        const Expression orthogonal = newtonSchulzOrthogonalize(x, dims[0], dims[1], stepOptions);
        const Expression w = terms.weights();
        // The decay acts on the old weights and bypasses momentum and orthogonalisation: alpha 0.1
        // and weightDecay 0.01 remove 0.001 of each weight, whatever the gradient.
        const Expression newWeights = (w - terms.scalar("alphaWeightDecay") * w) - terms.scalar("alpha") * orthogonal;
        return {{"weights", terms.asWeights(newWeights)}, {"momentum", momentum}};
    };
}

// Returns its argument so that the check can run inside the delegating constructor's argument
// list, where bad values fail before the base or a member is constructed.
std::shared_ptr<State> validated(std::shared_ptr<State> state) {
    VEXA_CHECK(state != nullptr);
    Muon::validateRuntimeState(*state);
    return state;
}

}  // namespace

Muon::Muon(uint64_t id, float alpha, float beta, float epsilon, float weightDecay, bool nesterov,
           NewtonSchulzOrthogonalizationOptions options, std::shared_ptr<Optimizer> fallback)
    : Muon(id, validated(std::make_shared<State>(State{alpha, beta, epsilon, weightDecay, nesterov})), options,
           std::move(fallback)) {}

// The state is shared, not copied: a caller that keeps the pointer can change this optimizer's
// values without passing through the setters' checks.
Muon::Muon(uint64_t id, std::shared_ptr<RuntimeState> state, NewtonSchulzOrthogonalizationOptions options,
           std::shared_ptr<Optimizer> fallback)
    : SelectingOptimizer(id),
      runtimeState_(std::move(state)),
      orthogonalizationOptions_(options),
      fallbackOptimizer_(std::move(fallback)) {
    VEXA_CHECK(runtimeState_ != nullptr);
    validateRuntimeState(*runtimeState_);
    VEXA_CHECK(fallbackOptimizer_ != nullptr);
}

void Muon::validateRuntimeState(const RuntimeState &state) {
    // A NaN makes these comparisons false and so fails its check. beta must stay below 1 because
    // at 1 the gradient would get weight 0 and the momentum would never change.
    VEXA_CHECK(state.alpha > 0.0f);
    VEXA_CHECK(state.beta >= 0.0f && state.beta < 1.0f);
    VEXA_CHECK(state.epsilon > 0.0f);
    VEXA_CHECK(state.weightDecay >= 0.0f);
}

void Muon::setAlpha(float alpha) {
    setValidatedField(*runtimeState_, &RuntimeState::alpha, alpha, validateRuntimeState);
}

void Muon::setBeta(float beta) {
    setValidatedField(*runtimeState_, &RuntimeState::beta, beta, validateRuntimeState);
}

void Muon::setEpsilon(float epsilon) {
    setValidatedField(*runtimeState_, &RuntimeState::epsilon, epsilon, validateRuntimeState);
}

void Muon::setWeightDecay(float weightDecay) {
    setValidatedField(*runtimeState_, &RuntimeState::weightDecay, weightDecay, validateRuntimeState);
}

bool Muon::shouldUseMuonMatrixPath(const Tensor &weights) const {
    const std::vector<uint64_t> dims = weights.getDimensions();
    return dims.size() == 2 && dims[0] > 0 && dims[1] > 0;
}

std::shared_ptr<CustomOptimizer> Muon::makeMuonMatrixOptimizer() const {
    // The per-batch hook ignores epoch and batch and just returns the current values, so the
    // matrix path has no schedule of its own.
    return std::make_shared<CustomOptimizer>(
        getId(), std::vector<CustomOptimizerStateSpec>{{"momentum", DataType::FP32, std::nullopt, false}},
        makeUpdateExpressionBuilder(runtimeState_, orthogonalizationOptions_), makeDecoupledDecayStepScalarBuilder(runtimeState_),
        false,
        [state = runtimeState_](uint64_t, uint64_t, uint64_t) { return makeHyperParameterSnapshotBuilder(state)(); },
        makeHyperParameterSnapshotBuilder(runtimeState_));
}

void Muon::selectForDenseWeights(const Tensor &weights) {
    // The first selection is final: a later call returns here even if it brings weights of another
    // shape.
    if (selectedOptimizer_ != nullptr) return;
    matrixPathSelected_ = shouldUseMuonMatrixPath(weights);
    // The fallback is cloned rather than used directly, which leaves it as a template that clone()
    // can copy again.
    selectedOptimizer_ = matrixPathSelected_ ? makeMuonMatrixOptimizer() : fallbackOptimizer_->clone();
}

// The shape is not tested here, so even a non-empty matrix goes to the fallback when it is updated
// by rows.
void Muon::selectForSparseRows() {
    if (selectedOptimizer_ != nullptr) return;
    matrixPathSelected_ = false;
    selectedOptimizer_ = fallbackOptimizer_->clone();
}

Optimizer::ScalarMap Muon::denseUpdateRuntimeScalars(uint32_t batchSize, const std::string &namePrefix) {
    VEXA_CHECK(selectedOptimizer_ != nullptr);
    return selectedOptimizer_->denseUpdateRuntimeScalars(batchSize, namePrefix);
}

Optimizer::ScalarMap Muon::sparseRowUpdateRuntimeScalars(uint32_t batchSize) {
    VEXA_CHECK(selectedOptimizer_ != nullptr);
    return selectedOptimizer_->sparseRowUpdateRuntimeScalars(batchSize);
}

Optimizer::ScalarMap Muon::updateHyperParameters(uint64_t epoch, uint64_t batch, uint64_t batchesPerEpoch) {
    // Once the fallback is selected, the returned map has the fallback's keys and values, not the
    // Muon state's.
    if (selectedOptimizer_ != nullptr) return selectedOptimizer_->updateHyperParameters(epoch, batch, batchesPerEpoch);
    return makeHyperParameterSnapshotBuilder(runtimeState_)();
}

Optimizer::ScalarMap Muon::getAllHyperParameters() {
    if (selectedOptimizer_ != nullptr) return selectedOptimizer_->getAllHyperParameters();
    return makeHyperParameterSnapshotBuilder(runtimeState_)();
}

void Muon::restoreHyperParameters(const ScalarMap &hyperParameters) {
    if (selectedOptimizer_ != nullptr) selectedOptimizer_->restoreHyperParameters(hyperParameters);
}

// The state goes into a new record, so setters on the copy do not reach this object. The selection
// is not carried over; the copy makes its own.
std::shared_ptr<Optimizer> Muon::clone() const {
    // An empty clone of the fallback fails the constructor's "fallbackOptimizer_ != nullptr".
    return std::make_shared<Muon>(getId(), std::make_shared<State>(*runtimeState_), orthogonalizationOptions_,
                                  fallbackOptimizer_->clone());
}

}  // namespace VexaImplementation
