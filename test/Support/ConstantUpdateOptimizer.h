// Test double of an optimizer: its update writes a constant into the weights on the gradient-update stream.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/Optimizer.h"

namespace VexaTest {

// Fills the weights with a fixed value at each update, so a test can tell from the weights that an
// update ran. compile stores the weights and stream that updateWeights later uses, so it must come
// first. The public counters record how often compile ran and which batch sizes arrived.
class ConstantUpdateOptimizer : public VexaImplementation::Optimizer {
   public:
    explicit ConstantUpdateOptimizer(double updatedValue = 5.0) : Optimizer(1), updatedValue(updatedValue) {}

    void compile(const VexaImplementation::Tensor &weights, VexaImplementation::Stream &stream,
                 bool standaloneUpdate) override {
        this->weights = weights;
        gradientUpdateStream = stream;
        if (standaloneUpdate)
            weightsGradient = weights.clone();
        compiled = true;
        ++compileCount;
    }
    void updateWeights(uint32_t batchSize) override {
        batchSizes.push_back(batchSize);
        weights.fill(updatedValue, gradientUpdateStream);
    }
    ScalarMap updateHyperParameters(uint64_t, uint64_t, uint64_t) override { return {}; }
    ScalarMap getAllHyperParameters() override { return {}; }
    // The copy takes over only the constant: its compile count starts at zero and its batch list
    // is empty.
    std::shared_ptr<Optimizer> clone() const override { return std::make_shared<ConstantUpdateOptimizer>(updatedValue); }

    VexaImplementation::Stream streamUsed() const { return gradientUpdateStream; }

    double updatedValue;
    int compileCount = 0;
    std::vector<uint32_t> batchSizes;
};

}  // namespace VexaTest
