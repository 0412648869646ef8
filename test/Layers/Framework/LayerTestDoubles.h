// Test doubles for driving implementation layers without a stamped network.
#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

#include "Support/DeviceTensors.h"

#include <cuda_runtime_api.h>

#include <latch>
#include <optional>
#include <string>
#include <vector>

namespace VexaTest {

using VexaImplementation::DataType;
using VexaImplementation::Layer;
using VexaImplementation::Stream;
using VexaImplementation::Tensor;
using VexaImplementation::TensorDescriptor;

/// The order in which layers saw their calls.
struct CallLog {
    std::vector<std::string> entries;
};

/// A configurable single-connection layer. As a source it owns a preset output and a stream of its
/// own; in the middle of a chain it copies its input forward; backward it writes a constant into its
/// error output (when it has one) or copies its error input there.
class ProbeLayer : public Layer {
   public:
    ProbeLayer(std::string label, CallLog &log) : label(std::move(label)), log(log) {}

    /// Makes this layer a chain head: it hands out `output` and runs on `headStream`.
    void makeSource(Tensor output, Stream headStream) {
        sourceOutput = output;
        stream = headStream;
    }
    std::optional<Tensor> createFeatureOutputTensor() override {
        if (sourceOutput.has_value())
            return sourceOutput;
        return Layer::createFeatureOutputTensor();
    }
    bool hasFeatureInput() override { return readsFeatureInput; }
    /// An in-place layer writes its gradient into its error input: once connected, its error output
    /// is its error input, and its previous layer is told so.
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0) override {
        Layer::connectToNextLayer(nextLayer, driverConnectionType, nextLayerConnectionType);
        if (inPlaceGradient && errorInput.has_value() && errorOutput.has_value()) {
            previousLayer.value()->replaceErrorInput(errorOutput, errorInput);
            errorOutput = errorInput;
        }
    }
    std::string getType() override { return "Probe"; }
    bool isBackPropStub() override { return !wantsGradient && Layer::isBackPropStub(); }

    bool readsFeatureInput = true;
    /// A layer that wants its gradient (as a trainable one does) even without an error output.
    bool wantsGradient = false;
    bool inPlaceGradient = false;
    std::optional<double> gradientValue;
    /// When set, backward work first waits on the host until the latch opens.
    std::latch *backwardGate = nullptr;
    std::vector<std::optional<Tensor>> errorInputsSeen;
    std::vector<std::optional<Tensor>> replacementsSeen;

    void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) override {
        replacementsSeen.push_back(newErrorInput);
        Layer::replaceErrorInput(oldErrorInput, newErrorInput);
    }

   protected:
    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) override {
        log.entries.push_back(label + ".infer");
        if (inputTensor.has_value() && outputTensor.has_value() && inputTensor.value() != outputTensor.value())
            outputTensor->copyFromAsync(inputTensor.value(), stream);
    }
    void backProp(std::optional<Tensor>, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                  Stream stream) override {
        log.entries.push_back(label + ".backProp");
        errorInputsSeen.push_back(errorIn);
        if (backwardGate != nullptr)
            EXPECT_EQ(cudaLaunchHostFunc(
                          stream.getStream(), [](void *gate) { static_cast<std::latch *>(gate)->wait(); }, backwardGate),
                      cudaSuccess);
        if (!errorOut.has_value())
            return;
        if (gradientValue.has_value())
            errorOut->fill(gradientValue.value(), stream);
        else if (errorIn.has_value() && errorIn.value() != errorOut.value())
            errorOut->copyFromAsync(errorIn.value(), stream);
    }

   private:
    std::string label;
    CallLog &log;
    std::optional<Tensor> sourceOutput;
};

inline Tensor gpuTensor(DataType dataType, std::vector<uint64_t> dimensions) {
    return Tensor(gpu0(), TensorDescriptor(dataType, std::move(dimensions)));
}

}  // namespace VexaTest
