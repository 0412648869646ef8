// The initializer binding.
#include "DeepLearning/Implementation/Initializers/Initializer.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace VexaImplementation {

// Binds the tensor and fans that derived initializers read later; the positive fans keep their sum
// usable as a divisor.
void Initializer::compile(const Tensor &tensor, uint64_t layerFanIn, uint64_t layerFanOut) {
    targetTensor = tensor;
    this->layerFanIn = layerFanIn;
    this->layerFanOut = layerFanOut;
    VEXA_CHECK(this->layerFanIn > 0);
    VEXA_CHECK(this->layerFanOut > 0);
}

// Reached only if a derived class does not override it.
std::shared_ptr<Initializer> Initializer::clone() { VEXA_UNREACHABLE(); }

}  // namespace VexaImplementation
