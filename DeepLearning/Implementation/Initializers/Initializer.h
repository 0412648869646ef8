// The fill of new parameter storage with its first values.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <memory>

namespace VexaImplementation {

/// Bound by compile to the tensor it fills and the owning layer's fan-in and fan-out; initialize
/// enqueues a fill, and every call draws new values. Copied through clone().
class Initializer {
   public:
    Initializer() = default;
    virtual ~Initializer() = default;

    /// Binds the tensor (a handle sharing the parameter's memory) and the fans; both fans must be
    /// positive (they are stored before the check).
    virtual void compile(const Tensor &tensor, uint64_t layerFanIn, uint64_t layerFanOut);
    /// Enqueues the fill of the bound tensor on `stream` and returns without waiting.
    virtual void initialize(Stream stream) = 0;
    /// A new initializer of the same class with the same binding and fields.
    virtual std::shared_ptr<Initializer> clone();

    Tensor getTargetTensor() const { return targetTensor; }
    uint64_t getLayerFanIn() const { return layerFanIn; }
    uint64_t getLayerFanOut() const { return layerFanOut; }

   protected:
    Initializer(const Initializer &) = default;

    Tensor targetTensor;
    uint64_t layerFanIn = 0;
    uint64_t layerFanOut = 0;
};

}  // namespace VexaImplementation
