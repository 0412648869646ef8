// Adafactor: the gradient over the root of an exponential average of its square, with decoupled
// weight decay. For weights of rank 2 or more the average is factored into a row and a column
// average (two small states); otherwise, and for every sparse-row update, it is kept whole.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/CustomOptimizer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/SelectingOptimizer.h"

namespace VexaImplementation {

struct AdafactorRuntimeState {
    float alpha = 0.0f;
    /// Decay of the second-moment averages.
    float beta2 = 0.0f;
    /// Added inside the square roots and to the row-average denominator.
    float epsilon = 0.0f;
    float weightDecay = 0.0f;
    /// Use the factored path for weights of rank 2 or more.
    bool factorSecondMoment = true;
};

/// See Note [Inner optimizer selection].
class Adafactor : public SelectingOptimizer {
   public:
    using RuntimeState = AdafactorRuntimeState;

    /// Validates the values (failed checks of validateRuntimeState).
    Adafactor(uint64_t id, float alpha, float beta2, float epsilon, float weightDecay, bool factorSecondMoment);
    /// Fails "runtimeState_ != nullptr" for an empty state, then validates it.
    Adafactor(uint64_t id, std::shared_ptr<RuntimeState> state);

    /// "state.alpha > 0.0f", "state.beta2 >= 0.0f && state.beta2 < 1.0f", "state.epsilon > 0.0f",
    /// "state.weightDecay >= 0.0f", in this order.
    static void validateRuntimeState(const RuntimeState &state);

    float getAlpha() const { return runtimeState_->alpha; }
    float getBeta2() const { return runtimeState_->beta2; }
    float getEpsilon() const { return runtimeState_->epsilon; }
    float getWeightDecay() const { return runtimeState_->weightDecay; }
    bool getFactorSecondMoment() const { return runtimeState_->factorSecondMoment; }
    /// Each validates the whole state with the new value and stores it only when that passes.
    void setAlpha(float alpha);
    void setBeta2(float beta2);
    void setEpsilon(float epsilon);
    void setWeightDecay(float weightDecay);
    /// Matters only before the first selection.
    void setFactorSecondMoment(bool factorSecondMoment) { runtimeState_->factorSecondMoment = factorSecondMoment; }

    bool shouldUseFactoredPath(const Tensor &weights) const;
    bool isFactoredPathSelected() const { return factoredPathSelected_; }
    /// States "row_second_moment" (last dimension 1) and "column_second_moment" (second-to-last 1).
    std::shared_ptr<CustomOptimizer> makeFactoredOptimizer(const std::vector<uint64_t> &dims) const;
    /// State "second_moment" of the weights' shape; sparse rows supported.
    std::shared_ptr<CustomOptimizer> makeUnfactoredOptimizer() const;

    bool supportsSparseRowGradients() const override { return true; }
    bool supportsSparseRowUpdateFusion() const override { return true; }
    bool supportsDenseUpdateFusion() const override { return true; }
    ScalarMap denseUpdateRuntimeScalars(uint32_t batchSize, const std::string &namePrefix) override;
    ScalarMap sparseRowUpdateRuntimeScalars(uint32_t batchSize) override;
    ScalarMap updateHyperParameters(uint64_t epoch, uint64_t batch, uint64_t batchesPerEpoch) override;
    ScalarMap getAllHyperParameters() override;
    std::shared_ptr<Optimizer> clone() const override;

   protected:
    void selectForDenseWeights(const Tensor &weights) override;
    /// Refuses a switch from the factored dense path.
    void selectForSparseRows() override;

   private:
    std::shared_ptr<RuntimeState> runtimeState_;
    bool factoredPathSelected_ = false;
};

}  // namespace VexaImplementation
