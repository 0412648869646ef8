// The base of optimizers that pass their work to one inner optimizer chosen on first use, by the
// shape of the weights and the kind of update asked for (Adafactor, Muon).
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"

#include <memory>

namespace VexaImplementation {

// Note [Inner optimizer selection]
// The first of compile, compileSparseRows, toDenseUpdateExpression and toSparseRowUpdateExpression
// chooses the inner optimizer (selectForDenseWeights or selectForSparseRows); the choice lasts for
// the object's life and a clone starts unselected. After the inner optimizer is compiled its
// gradient buffers are mirrored into this object's base members (the handles share memory), where
// the owning layer looks for any optimizer's.

class SelectingOptimizer : public Optimizer {
   public:
    using Optimizer::compile;
    /// Checks "!compiled", "weights.isInitialized()", "gradientUpdateStream.isInitialized()" before
    /// storing anything, then selects, compiles the inner optimizer and mirrors its buffers.
    void compile(const Tensor &weights, Stream &gradientUpdateStream, bool standaloneUpdate) override;
    SparseRowGradient compileSparseRows(const Tensor &weights, uint64_t maxSparseRows,
                                        Stream &gradientUpdateStream) override;
    DenseOptimizerExpression toDenseUpdateExpression(const Tensor &weights, const Expression &gradient,
                                                     const std::string &namePrefix) override;
    SparseRowOptimizerExpression toSparseRowUpdateExpression(const Tensor &weights, SparseRowGradient &gradient) override;
    /// Check "compiled", then "selectedOptimizer_ != nullptr", then forward.
    void updateWeights(uint32_t batchSize) override;
    void updateSparseRows(uint32_t batchSize) override;

    /// The inner optimizer; null before the first selection.
    const std::shared_ptr<Optimizer> &getSelectedOptimizer() const { return selectedOptimizer_; }
    void mirrorSelectedOptimizerState();

   protected:
    explicit SelectingOptimizer(uint64_t id) : Optimizer(id) {}
    /// Nothing when an inner optimizer exists; otherwise chooses one for a dense update of `weights`.
    virtual void selectForDenseWeights(const Tensor &weights) = 0;
    /// The same for a sparse-row update; may refuse a choice already made.
    virtual void selectForSparseRows() = 0;

    std::shared_ptr<Optimizer> selectedOptimizer_;

   private:
    void checkAndStore(const Tensor &weights, Stream &gradientUpdateStream);
};

}  // namespace VexaImplementation
