// Placements shared by the ragged runtime tests.
#pragma once

#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

namespace VexaTest {

// Device index is fixed at 0 for CPU memory.
inline VexaImplementation::TensorPlacement hostPlacement() {
    return VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU, 0);
}
// Callers passing no argument share GPU 0, which keeps a test's tensors on one device.
inline VexaImplementation::TensorPlacement gpuPlacement(int gpu = 0) {
    return VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::GPU, gpu);
}

}  // namespace VexaTest
