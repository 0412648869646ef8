// Muon: for a weight matrix, a momentum average of the gradient orthogonalised by Newton-Schulz
// iterations, with decoupled weight decay. Everything that is not a non-empty matrix, and every
// sparse-row update, goes to a clone of a fallback optimizer the caller supplies.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/CustomOptimizer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/SelectingOptimizer.h"
#include "Utilities/Expression/Builders/NewtonSchulzOrthogonalization.h"

namespace VexaImplementation {

struct MuonRuntimeState {
    float alpha = 0.0f;
    /// Momentum decay.
    float beta = 0.0f;
    /// Added to the Frobenius norm before the orthogonalisation.
    float epsilon = 0.0f;
    float weightDecay = 0.0f;
    /// Orthogonalise the Nesterov look-ahead instead of the momentum.
    bool nesterov = false;
};

/// See Note [Inner optimizer selection].
class Muon : public SelectingOptimizer {
   public:
    using RuntimeState = MuonRuntimeState;

    /// Validates the values, then requires a fallback ("fallbackOptimizer_ != nullptr").
    Muon(uint64_t id, float alpha, float beta, float epsilon, float weightDecay, bool nesterov,
         NewtonSchulzOrthogonalizationOptions options, std::shared_ptr<Optimizer> fallback);
    /// Requires the state ("runtimeState_ != nullptr"), validates it, then requires the fallback.
    Muon(uint64_t id, std::shared_ptr<RuntimeState> state, NewtonSchulzOrthogonalizationOptions options,
         std::shared_ptr<Optimizer> fallback);

    /// "state.alpha > 0.0f", "state.beta >= 0.0f && state.beta < 1.0f", "state.epsilon > 0.0f",
    /// "state.weightDecay >= 0.0f", in this order.
    static void validateRuntimeState(const RuntimeState &state);

    float getAlpha() const { return runtimeState_->alpha; }
    float getBeta() const { return runtimeState_->beta; }
    float getEpsilon() const { return runtimeState_->epsilon; }
    float getWeightDecay() const { return runtimeState_->weightDecay; }
    bool getNesterov() const { return runtimeState_->nesterov; }
    const NewtonSchulzOrthogonalizationOptions &getOrthogonalizationOptions() const { return orthogonalizationOptions_; }
    /// Each validates the whole state with the new value and stores it only when that passes.
    void setAlpha(float alpha);
    void setBeta(float beta);
    void setEpsilon(float epsilon);
    void setWeightDecay(float weightDecay);
    void setNesterov(bool nesterov) { runtimeState_->nesterov = nesterov; }

    /// Exactly two dimensions, both non-zero.
    bool shouldUseMuonMatrixPath(const Tensor &weights) const;
    bool isMatrixPathSelected() const { return matrixPathSelected_; }
    /// The matrix optimizer: state "momentum" of the weights' shape, dense updates only.
    std::shared_ptr<CustomOptimizer> makeMuonMatrixOptimizer() const;

    /// The fallback's answers, whatever is selected.
    bool supportsSparseRowGradients() const override { return fallbackOptimizer_->supportsSparseRowGradients(); }
    bool supportsSparseRowUpdateFusion() const override { return fallbackOptimizer_->supportsSparseRowUpdateFusion(); }
    bool supportsDenseUpdateFusion() const override { return fallbackOptimizer_->supportsDenseUpdateFusion(); }
    /// Both need a selection ("selectedOptimizer_ != nullptr").
    ScalarMap denseUpdateRuntimeScalars(uint32_t batchSize, const std::string &namePrefix) override;
    ScalarMap sparseRowUpdateRuntimeScalars(uint32_t batchSize) override;
    ScalarMap updateHyperParameters(uint64_t epoch, uint64_t batch, uint64_t batchesPerEpoch) override;
    ScalarMap getAllHyperParameters() override;
    void restoreHyperParameters(const ScalarMap &hyperParameters) override;
    std::shared_ptr<Optimizer> clone() const override;

   protected:
    void selectForDenseWeights(const Tensor &weights) override;
    void selectForSparseRows() override;

   private:
    std::shared_ptr<RuntimeState> runtimeState_;
    NewtonSchulzOrthogonalizationOptions orthogonalizationOptions_;
    std::shared_ptr<Optimizer> fallbackOptimizer_;
    bool matrixPathSelected_ = false;
};

}  // namespace VexaImplementation
