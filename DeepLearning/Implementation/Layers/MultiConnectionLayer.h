// A layer object serving several parallel connections (lanes), each with its own tensors and stream.
#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

namespace VexaImplementation {

/// Connection i is a lane: previous layer i feeds feature input i, next layer i receives feature
/// output i, and backward error input i from next layer i yields error output i for previous layer
/// i, all on stream i. The n-th connectToPreviousLayer and the n-th connectToNextLayer form
/// connection n-1, previous side first. The single-tensor fields of Layer stay absent.
///
/// Within one backward pass every distinct error input arrives once: the waiting set empties as
/// they arrive and refills from the full set when the last one is in.
class MultiConnectionLayer : public Layer {
   public:
    MultiConnectionLayer() = default;

    void initialize() override;
    std::optional<Tensor> createFeatureOutputTensor() override;
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) override;
    void backward(std::optional<Tensor> errorInput, uint32_t batchSize) override;
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0) override;
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                 Stream stream, bool backPropagateError,
                                                 int connectionType = 0) override;
    void replaceErrorInput(std::optional<Tensor> oldErrorInput, std::optional<Tensor> newErrorInput) override;
    /// The single-connection form is replaced by the per-connection one.
    std::optional<Tensor> createErrorOutputTensor(bool backPropagateError) override;
    TensorPlacement getPlacement() override;
    bool isBackPropStub() override;

    /// Entry 0 of the matching list; the layer must have exactly one connection on that side.
    std::optional<Tensor> getFeatureInput() override;
    std::optional<Tensor> getFeatureOutput() override;
    std::optional<Tensor> getErrorInput() override;
    std::optional<Tensor> getErrorOutput() override;
    std::optional<Layer *> getNextLayer() override;
    Stream getStream() override;

    std::vector<Stream> getProcessingStreams() override { return streams; }
    std::vector<Stream> getSynchronizeStreams() override;
    uint64_t getFanIn() override { return 1; }
    /// Elements per example of the output over those of the input (at least 1).
    uint64_t getFanOut() override;
    uint64_t logicalByteCountForward(uint64_t validExampleCount) override;
    uint64_t logicalByteCountBackward(uint64_t validExampleCount) override;

    /// A clone of the first present feature input when a gradient must go back and the layer trains.
    virtual std::optional<Tensor> createErrorOutputTensor(bool backPropagateError, uint32_t connectionNumber);
    /// The last present tensor of each list must share one placement (and lie on the expected one).
    virtual void ensureNoDeviceCrossing(std::optional<TensorPlacement> expectedPlacement);
    void ensureNoDeviceCrossing() override { ensureNoDeviceCrossing(std::nullopt); }

    virtual std::vector<std::optional<Tensor>> getFeatureInputs() { return featureInputs; }
    virtual std::vector<std::optional<Tensor>> getFeatureOutputs() { return featureOutputs; }
    virtual std::vector<std::optional<Tensor>> getErrorInputs() { return errorInputs; }
    virtual std::vector<std::optional<Tensor>> getErrorOutputs() { return errorOutputs; }
    virtual std::vector<std::optional<Layer *>> getNextLayers() { return nextLayers; }
    virtual std::vector<Stream> getStreams() { return streams; }
    virtual std::vector<std::optional<Layer *>> getPreviousLayers() { return previousLayers; }

   protected:
    /// Per-connection work, enqueued on `stream`.
    virtual void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream,
                       uint32_t connectionNumber) = 0;
    virtual void backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                          Stream stream, uint32_t connectionNumber) = 0;

    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) override;
    void backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                  Stream stream) override;

    void compileImpl() override;

    /// The number of present entries.
    static uint32_t numPresentTensors(const std::vector<std::optional<Tensor>> &tensors);
    /// The first / last present entry, absent when there is none.
    static std::optional<Tensor> firstPresent(const std::vector<std::optional<Tensor>> &tensors);
    static std::optional<Tensor> lastPresent(const std::vector<std::optional<Tensor>> &tensors);

    std::set<uint64_t> allErrorInputTensorIds;
    std::set<uint64_t> stillWaitingForErrorInputTensors;
    std::vector<std::optional<Tensor>> featureInputs;
    std::vector<std::optional<Tensor>> featureOutputs;
    std::vector<std::optional<Tensor>> errorInputs;
    std::vector<std::optional<Tensor>> errorOutputs;
    std::vector<Stream> streams;
    std::vector<std::optional<Layer *>> nextLayers;
    std::vector<std::optional<Layer *>> previousLayers;
};

}  // namespace VexaImplementation
