/*
 * Forwards compilation, expression building and updates to an inner optimizer, while this object
 * keeps its own weights, stream and compiled flag. Compiling runs in a fixed order: check and
 * store, select, compile the inner optimizer, copy its gradient handles, then set the flag. The
 * update calls depend on that flag, so they fail until one of the two compile methods has
 * finished.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/SelectingOptimizer.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace VexaImplementation {

void SelectingOptimizer::checkAndStore(const Tensor &weights, Stream &gradientUpdateStream) {
    VEXA_CHECK(!compiled);
    VEXA_CHECK(weights.isInitialized());
    VEXA_CHECK(gradientUpdateStream.isInitialized());
    this->weights = weights;
    this->gradientUpdateStream = gradientUpdateStream;
}

void SelectingOptimizer::compile(const Tensor &weights, Stream &gradientUpdateStream, bool standaloneUpdate) {
    checkAndStore(weights, gradientUpdateStream);
    selectForDenseWeights(weights);
    selectedOptimizer_->compile(weights, gradientUpdateStream, standaloneUpdate);
    // Has to follow the inner compile, because the gradient buffers copied here are those of the
    // compiled inner optimizer.
    mirrorSelectedOptimizerState();
    // Set last: if selection or the inner compile throws, this object still counts as uncompiled
    // and the update methods keep refusing.
    compiled = true;
}

SparseRowGradient SelectingOptimizer::compileSparseRows(const Tensor &weights, uint64_t maxSparseRows,
                                                        Stream &gradientUpdateStream) {
    checkAndStore(weights, gradientUpdateStream);
    selectForSparseRows();
    SparseRowGradient gradient = selectedOptimizer_->compileSparseRows(weights, maxSparseRows, gradientUpdateStream);
    mirrorSelectedOptimizerState();
    compiled = true;
    return gradient;
}

DenseOptimizerExpression SelectingOptimizer::toDenseUpdateExpression(const Tensor &weights, const Expression &gradient,
                                                                     const std::string &namePrefix) {
    // Selects but does not set compiled, so a caller that only asks for expressions cannot go on
    // to call updateWeights here.
    selectForDenseWeights(weights);
    return selectedOptimizer_->toDenseUpdateExpression(weights, gradient, namePrefix);
}

SparseRowOptimizerExpression SelectingOptimizer::toSparseRowUpdateExpression(const Tensor &weights,
                                                                             SparseRowGradient &gradient) {
    selectForSparseRows();
    return selectedOptimizer_->toSparseRowUpdateExpression(weights, gradient);
}

void SelectingOptimizer::updateWeights(uint32_t batchSize) {
    VEXA_CHECK(compiled);
    VEXA_CHECK(selectedOptimizer_ != nullptr);
    selectedOptimizer_->updateWeights(batchSize);
}

void SelectingOptimizer::updateSparseRows(uint32_t batchSize) {
    VEXA_CHECK(compiled);
    VEXA_CHECK(selectedOptimizer_ != nullptr);
    selectedOptimizer_->updateSparseRows(batchSize);
}

void SelectingOptimizer::mirrorSelectedOptimizerState() {
    // This method is public and may be called before a selection; the base members then keep their
    // values.
    if (selectedOptimizer_ == nullptr) return;
    weightsGradient = selectedOptimizer_->getWeightsGradient();
    sparseRowGradient = selectedOptimizer_->getSparseRowGradient();
}

}  // namespace VexaImplementation
