// The branch-terminating layer.
#include "DeepLearning/Implementation/Layers/Utility/Stub.h"

namespace VexaImplementation {

// Ends a branch: connecting a layer behind it is treated as unreachable, and infer only checks
// that an input arrived and that no output tensor exists.
void Stub::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int nextLayerConnectionType) {
    (void)nextLayer;
    (void)driverConnectionType;
    (void)nextLayerConnectionType;
    VEXA_UNREACHABLE();
}

void Stub::infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) {
    (void)stream;
    VEXA_CHECK(inputTensor.has_value());
    VEXA_CHECK(!outputTensor.has_value());
}

}  // namespace VexaImplementation
