/*
 * Follows a parameter to its optimizer and on to the gradient held there, checking each link so
 * that a missing one fails here instead of at a later dereference.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/NormalizationLayerSupport.h"

#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace VexaImplementation {

Tensor optimizerGradientOf(const std::shared_ptr<PhysicalParameter> &parameter) {
    VEXA_CHECK(parameter->hasOptimizer());
    const std::shared_ptr<Optimizer> optimizer = parameter->getOptimizer();
    VEXA_CHECK(optimizer != nullptr);
    const std::optional<Tensor> gradient = optimizer->getWeightsGradient();
    VEXA_CHECK(gradient.has_value());
    return gradient.value();
}

}  // namespace VexaImplementation
