// Drives an optimizer's standalone dense update on the emulated GPU and compares weights and state
// with a host reference in double after every step.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/CustomOptimizer.h"
#include "Support/DeviceTensors.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace OptimizerTest {

using VexaImplementation::DataType;
using VexaImplementation::Tensor;

/// The host mirror of one optimizer's tensors: "weights" and each state, flat.
using HostTensors = std::map<std::string, std::vector<double>>;

/// One reference step: updates `tensors` from the batch-summed gradient of a batch of `batchSize`.
using ReferenceStep = std::function<void(HostTensors &tensors, const std::vector<double> &gradientSum, uint32_t batchSize)>;

struct StepCase {
    std::string name;
    std::function<std::shared_ptr<VexaImplementation::Optimizer>()> make;
    std::vector<uint64_t> shape;
    ReferenceStep reference;
    /// States compared with the reference (each also initialised to zero there).
    std::vector<std::string> states;
    DataType weightsType = DataType::FP32;
    uint32_t steps = 3;
    double tolerance = 2e-5;
    bool zeroWeights = false;
};

inline uint64_t elementCount(const std::vector<uint64_t> &shape) {
    uint64_t count = 1;
    for (uint64_t d : shape) count *= d;
    return count;
}

/// Weights in about [-1, 1], with a zero and mixed signs.
inline std::vector<double> initialWeights(uint64_t count) {
    std::vector<double> values(count);
    for (uint64_t i = 0; i < count; ++i) values[i] = static_cast<double>(static_cast<int64_t>(i * 7 % 11) - 5) / 5.0;
    return values;
}

/// A batch-summed gradient that changes sign and size from step to step.
inline std::vector<double> gradientFor(uint64_t count, uint32_t step) {
    std::vector<double> values(count);
    for (uint64_t i = 0; i < count; ++i)
        values[i] = static_cast<double>(static_cast<int64_t>((i * 5 + step * 3) % 13) - 6) * 0.75;
    return values;
}

uint16_t floatToHalfBits(float value);
float halfBitsToFloat(uint16_t bits);

void writeTensor(Tensor tensor, const std::vector<double> &values);
std::vector<double> readTensorValues(const Tensor &tensor);

/// Compiles `c`'s optimizer for new weights, runs its steps with batch size 4 and compares after each.
void runStepCase(const StepCase &c);

}  // namespace OptimizerTest
