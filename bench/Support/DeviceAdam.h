// An Adam optimizer compiled for one fp32 parameter on the device, the parameter filled with 0.5 and
// its gradient with 0.25, ready for updateWeights: the setup of the benchmarks that time Adam's step.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/Adam.h"

#include <cstdint>
#include <vector>

namespace VexaBench {

struct DeviceAdam {
    DeviceAdam(const std::vector<uint64_t> &dimensions, float alpha, float beta1, float beta2, float epsilon)
        : weights(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::GPU, 0),
                  VexaImplementation::TensorDescriptor(VexaImplementation::DataType::FP32, dimensions)),
          stream(0),
          adam(1, alpha, beta1, beta2, epsilon, false) {
        weights.fill(0.5, stream);
        adam.compile(weights, stream, true);
        VexaImplementation::Tensor gradient = *adam.getWeightsGradient();
        gradient.fill(0.25, stream);
        stream.synchronize();
    }
    VexaImplementation::Tensor weights;
    VexaImplementation::Stream stream;
    VexaImplementation::Adam adam;
};

}  // namespace VexaBench
