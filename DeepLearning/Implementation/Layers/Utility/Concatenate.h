// The dense concatenate layer: two or more feature inputs joined along one axis.
#pragma once

#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/ConcatenateDeviceArrays.h"
#include "Utilities/TensorOperations/Misc/ConcatenateSpanCopy.h"

#include <set>

namespace VexaImplementation {

/// Every input arrives on its own port (the connection type is the port index), possibly on its own
/// stream; the last input of a batch fires one concatenate launch on stream 0, and the backward is
/// one split launch into every port's gradient. Axes are physical: axis 0 is the batch dimension.
///
/// The pointer and span-geometry arrays live on the device, built once at compile; along a non-batch
/// axis only the valid examples' slices are copied.
class Concatenate : public MultiConnectionLayer {
   public:
    Concatenate(uint32_t declaredInputCount, uint32_t axis);

    void initialize() override;
    /// Frees the device arrays and events; the layer ends neither running nor compiled.
    void cleanup() override;
    /// The inputs' shape with the axis dimension summed; refuses mismatched inputs.
    std::optional<Tensor> createFeatureOutputTensor() override;
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) override;
    void dropPartialForwardInputs() override;
    void backward(std::optional<Tensor> errorInput, uint32_t batchSize) override;
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0) override;
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                 Stream stream, bool backPropagateError,
                                                 int connectionType = 0) override;
    /// A withdrawn error input withdraws every port's error output (see Note [Concatenate gradient
    /// withdrawal]).
    void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) override;

    std::string getType() override { return "Concatenate"; }

    /// "{input[0]=[32,10,4], input[1]=<missing>}".
    std::string inputShapesToString() const;
    /// " for Concatenate layer id=<id>", then " name='<name>'" when named.
    std::string layerContext() const;

   protected:
    void compileImpl() override;
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream, uint32_t) override { VEXA_UNREACHABLE(); }
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream, uint32_t) override {
        VEXA_UNREACHABLE();
    }

   private:
    /// The outer slices that belong to `exampleCount` examples.
    uint64_t activeOuterSlicesFor(uint64_t exampleCount) const;
    const ConcatenateSpanGeometry *spanGeometry() const;

    uint32_t declaredInputCount;
    uint32_t axis;
    /// The launch arrays; the span geometry holds ConcatenateSpanGeometry records.
    ConcatenateDeviceArrays deviceArrays{"Concatenate"};
    uint64_t packedSliceBytes = 0;
    uint64_t outerSlicesPerExample = 1;
    std::set<uint64_t> allFeatureInputTensorIds;
    std::set<uint64_t> stillWaitingForFeatureInputTensors;
    std::optional<uint32_t> currentValidExampleCount;
    std::vector<Event> producerJoinEvents;
    Event splitCompletionEvent;
};

}  // namespace VexaImplementation
