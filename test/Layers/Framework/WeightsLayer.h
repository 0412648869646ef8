// A trainable test layer whose parameter updates and reads are visible in its tensors.
#pragma once

#include "DeepLearning/Implementation/Initializers/UniformRandom.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

#include "Support/ConstantUpdateOptimizer.h"
#include "Support/DeviceTensors.h"

#include <gtest/gtest.h>

#include <latch>

namespace VexaTest {

using namespace VexaImplementation;
// Declared here as well, so that they win over a public class of the same name that a test file has
// brought into the global namespace.
using VexaImplementation::Tensor;
using VexaImplementation::TrainableLayer;

enum class Backward { Separate, FusedOnly, Neither };

/// One fp32 parameter "weights" of four values, initialized to 1, updated to 5 by its optimizer.
/// Forward copies the weights into the output (or passes its input on); the error output is a copy
/// of the weights too, so tests see which weights each step read.
class WeightsLayer : public TrainableLayer {
   public:
    WeightsLayer(Backward way, bool trainable = true, bool inferenceOnly = false)
        : TrainableLayer(gpu0(), inferenceOnly, 7), way(way) {
        weights = std::make_shared<PhysicalParameter>("weights", trainable, std::vector<uint64_t>{4}, DataType::FP32);
        weights->setInitializer(std::make_shared<ConstantInitializer>(1.0f));
        weights->setOptimizer(optimizer);
        addParameter(weights);
    }

    std::string getLayerType() override { return "WeightsLayer"; }
    uint64_t flopCountForward() override { return 0; }
    uint64_t flopCountBackward() override { return 0; }

    std::shared_ptr<ConstantUpdateOptimizer> optimizer = std::make_shared<ConstantUpdateOptimizer>(5.0);
    std::shared_ptr<PhysicalParameter> weights;
    std::latch *errorOutGate = nullptr;
    /// Forward writes the weights (four values) into the output; otherwise it copies its input.
    bool forwardWritesWeights = true;
    int computeErrorOutCalls = 0, accumulateCalls = 0, fusedCalls = 0;
    std::vector<bool> clearFlags;

   protected:
    void compileImpl() override {
        TrainableLayer::compileImpl();
        weights->compileStorage(buildParameterStorageContext());
        weights->compileInitializer(getFanIn(), 1);
        if (weights->isTrainable())
            weights->compileOptimizer(gradientUpdateStream, isInferenceOnly(), true);
        weights->initialize(streams[0]);
        // Every connection's stream reads the weights, so each one waits for their initial values.
        const Event initialized = streams[0].putEvent();
        for (Stream &stream : streams)
            stream.waitEvent(initialized);
    }
    void computeFeatureOut(uint32_t c) override {
        if (!featureOutputs[c].has_value())
            return;
        if (forwardWritesWeights)
            featureOutputs[c]->copyFromAsync(weights->getStorage().value(), streams[c]);
        else
            featureOutputs[c]->copyFromAsync(featureInputs[c].value(), streams[c]);
    }
    std::optional<ProducerCompletion> computeErrorOut(uint32_t c) override {
        ++computeErrorOutCalls;
        if (way != Backward::Separate)
            return TrainableLayer::computeErrorOut(c);
        writeErrorOut(c);
        return std::nullopt;
    }
    void accumulateWeightsGradient(uint32_t, bool clearGradientFirst) override {
        ++accumulateCalls;
        clearFlags.push_back(clearGradientFirst);
    }
    std::optional<ProducerCompletion> computeErrorOutAccumulateWeightsGradienFused(uint32_t c,
                                                                                   bool clearGradientFirst) override {
        if (way == Backward::Neither)
            return TrainableLayer::computeErrorOutAccumulateWeightsGradienFused(c, clearGradientFirst);
        ++fusedCalls;
        clearFlags.push_back(clearGradientFirst);
        if (errorOutputs[c].has_value())
            writeErrorOut(c);
        return std::nullopt;
    }

   private:
    void writeErrorOut(uint32_t c) {
        if (errorOutGate != nullptr)
            ASSERT_EQ(cudaLaunchHostFunc(
                          streams[c].getStream(), [](void *gate) { static_cast<std::latch *>(gate)->wait(); }, errorOutGate),
                      cudaSuccess);
        errorOutputs[c]->copyFromAsync(weights->getStorage().value(), streams[c]);
    }
    Backward way;
};

}  // namespace VexaTest
